// Splits the input at NUL bytes into an argument vector and checks what the
// gate accepts: only one known action word, and for a file one absolute path
// within the length limit that names an entry of a folder (for a restore, a
// quarantine name that is one entry's name before it).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "gate/caller.h"
#include "gate/request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  for (std::size_t at = 0; at <= input.size();) {
    std::size_t end = input.find('\0', at);
    if (end == std::string_view::npos) end = input.size();
    args.push_back(input.substr(at, end - at));
    at = end + 1;
  }
  const vs::Result<vs::gate::Request> got = vs::gate::ParseRequest(args);
  if (got) {
    const vs::gate::Request& r = *got;
    if (r.action == vs::gate::Action::kSetup) {
      if (args.size() != 1 || !r.path.empty()) std::abort();
    } else {
      const bool restore = r.action == vs::gate::Action::kRestore;
      if (args.size() != (restore ? 3U : 2U) || r.path != args.back()) std::abort();
      if (restore && (r.name != args[1] || r.name.empty() || r.name.find('/') != std::string::npos ||
                      r.name == "." || r.name == ".." || r.name.size() > vs::gate::kMaxName)) {
        std::abort();
      }
      if (r.path.empty() || r.path.front() != '/' || r.path.size() > vs::gate::kMaxPath) std::abort();
      const vs::gate::PathParts parts = vs::gate::SplitPath(r.path);
      if (parts.name.empty() || parts.name == "." || parts.name == ".." ||
          parts.name.find('/') != std::string::npos) {
        std::abort();
      }
      // The path is the folder, a slash and the name ("/" for a path at the top).
      if (!r.path.ends_with("/" + parts.name)) std::abort();
      const std::string folder = r.path.substr(0, r.path.size() - parts.name.size() - 1);
      if (parts.folder != (folder.empty() ? std::string("/") : folder)) std::abort();
    }
  } else {
    const int status = vs::gate::ExitStatusOf(got.error());
    if (status != 64 && status != 65) std::abort();
  }
  // The uid parser never accepts what the set*id calls read as "unchanged".
  const std::string text(input.substr(0, 16));
  const std::optional<uid_t> uid = vs::gate::ParseUid(text.c_str());
  if (uid && *uid == static_cast<uid_t>(-1)) std::abort();
  return 0;
}
