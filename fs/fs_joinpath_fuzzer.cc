// Feeds JoinPath lists of elements cut from the input at '\n' and checks what
// must hold for every input: a result is clean, absolute and strictly inside
// the base; a refusal carries the leak text; the join of a prefix of a
// joinable list is joinable too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fs/fs.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool isClean(const std::string& p) {
  if (p.empty() || p.front() != '/') return false;
  if (p == "/") return true;
  if (p.back() == '/') return false;
  std::size_t i = 1;
  while (i <= p.size()) {
    const std::size_t end = std::min(p.find('/', i), p.size());
    const std::string_view part(p.data() + i, end - i);
    if (part.empty() || part == "." || part == "..") return false;
    i = end + 1;
  }
  return true;
}

bool strictlyInside(const std::string& child, const std::string& base) {
  if (base == "/") return child.size() > 1;
  return child.size() > base.size() && child.compare(0, base.size(), base) == 0 && child[base.size()] == '/';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> elems;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // An absolute first element keeps the working folder out of the picture.
  elems.emplace_back("/");
  for (std::size_t pos = 0; elems.size() < 8;) {
    const std::size_t nl = in.find('\n', pos);
    elems.back() += std::string(in.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (nl == std::string_view::npos) break;
    elems.emplace_back();
    pos = nl + 1;
  }
  const vs::Result<std::string> base = vs::fs::JoinPath({elems.front()});
  check(base.has_value() && isClean(*base));
  const vs::Result<std::string> got = vs::fs::JoinPath(elems);
  if (elems.size() == 1) {
    check(got.has_value() && *got == *base);
    return 0;
  }
  if (!got.has_value()) {
    check(got.error().message() == "path leaked outside of root");
    return 0;
  }
  check(isClean(*got));
  check(strictlyInside(*got, *base));
  const std::vector<std::string> prefix(elems.begin(), elems.end() - 1);
  const vs::Result<std::string> before = vs::fs::JoinPath(prefix);
  check(before.has_value() && strictlyInside(*got, *before));
  return 0;
}
