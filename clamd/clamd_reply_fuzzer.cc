// Feeds arbitrary engine replies, configuration texts and addresses to the
// parsers. A reply is a verdict only in its exact forms: clean is exactly
// "fd[N]: OK" or "stream: OK", and a finding names a signature without
// spaces or control bytes; nothing else may pass, and nothing may crash.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "clamd/clamd.h"
#include "clamd/limits.h"

namespace {

bool exactClean(std::string_view reply, bool stream) {
  if (stream) return reply == "stream: OK";
  if (!reply.starts_with("fd[") || !reply.ends_with("]: OK")) return false;
  const std::string_view digits = reply.substr(3, reply.size() - 3 - 5);
  if (digits.empty()) return false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const bool stream : {false, true}) {
    const vs::Result<vs::clamd::ScanReply> reply = vs::clamd::ParseScanReply(text, stream);
    if (!reply) continue;
    if (!reply->found && !exactClean(text, stream)) std::abort();
    if (reply->found) {
      if (reply->signature.empty() || text.find(reply->signature + " FOUND") == std::string::npos) std::abort();
      for (const unsigned char c : reply->signature) {
        if (c <= 0x20 || c >= 0x7f) std::abort();
      }
    }
  }
  (void)vs::clamd::ParseLimits(text);
  if (const vs::Result<vs::clamd::Address> a = vs::clamd::ParseAddress(text); a) {
    // An address prints as a text that parses back to it ("h:03310" prints
    // as "h:3310").
    const vs::Result<vs::clamd::Address> again = vs::clamd::ParseAddress(a->text());
    if (!again || !(*again == *a)) std::abort();
  }
  return 0;
}
