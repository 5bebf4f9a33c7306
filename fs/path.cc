/*
 * Rewrites paths as plain text into one spelling, so that they can be compared as strings, and
 * turns inotify bits into words. JoinPath makes its first element absolute, then appends, cleans
 * and checks each further one against the path built so far. The containment test and ChildPath
 * rely on clean input and don't check it. Symbolic links are not resolved, so ".." removes the
 * element written before it, wherever a link there leads.
 */
#include "fs/path.h"

#include <sys/inotify.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace vs::fs {

namespace internal {

std::string CleanAbsolute(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t end = i;
    while (end < path.size() && path[end] != '/') ++end;
    const std::string_view part = path.substr(i, end - i);
    i = end;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // `out` is empty or starts with "/" and never ends with one, so cutting at the last slash
      // drops exactly one element: "/a/b" becomes "/a", and "/a" becomes empty. On an empty `out`
      // this changes nothing, which keeps ".." from climbing above the root.
      out.resize(out.rfind('/') == std::string::npos ? 0 : out.rfind('/'));
      continue;
    }
    out += '/';
    out += part;
  }
  return out.empty() ? std::string("/") : out;
}

std::string ChildPath(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out += dir;
  if (dir != "/") out += '/';
  out += name;
  return out;
}

bool IsCleanAbsolute(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.size() == 1) return true;
  if (path.back() == '/') return false;
  // Every element between two slashes must be non-empty, "." and ".." being
  // the other two that cleaning changes.
  for (std::size_t i = 1; i <= path.size();) {
    const std::size_t end = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, end - i);
    if (part.empty() || part == "." || part == "..") return false;
    i = end + 1;
  }
  return true;
}

Result<std::string> MakeAbsolute(const std::string& path) {
  if (!path.empty() && path.front() == '/') return CleanAbsolute(path);
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return Fail(Error{ec, "getcwd"});
  return CleanAbsolute(cwd.native() + "/" + path);
}

bool StrictlyInside(std::string_view child, std::string_view parent) {
  // "/" already ends in the slash that the test below looks for after the parent, so "/tmp" would
  // fail there.
  if (parent == "/") return child.size() > 1;
  return child.size() > parent.size() && child.substr(0, parent.size()) == parent &&
         child[parent.size()] == '/';
}

}  // namespace internal

Result<std::string> JoinPath(const std::vector<std::string>& elems) {
  if (elems.empty()) return Fail(TextError("no path elements"));
  Result<std::string> first = internal::MakeAbsolute(elems.front());
  if (!first) return first;
  std::string path = std::move(*first);
  for (std::size_t i = 1; i < elems.size(); ++i) {
    std::string joined = internal::CleanAbsolute(path + "/" + elems[i]);
    // An element that cleans away, such as "" or "a/..", leaves `joined` equal to `path` and is
    // refused too.
    if (!internal::StrictlyInside(joined, path)) return Fail(TextError("path leaked outside of root"));
    path = std::move(joined);
  }
  return path;
}

std::string OpText(uint32_t inotifyMask) {
  static constexpr struct {
    uint32_t bits;
    std::string_view word;
  } kWords[] = {
      {IN_CREATE | IN_MOVED_TO, "CREATE"},     {IN_DELETE | IN_DELETE_SELF, "REMOVE"},
      {IN_MODIFY, "WRITE"},                    {IN_MOVED_FROM | IN_MOVE_SELF, "RENAME"},
      {IN_ATTRIB, "CHMOD"},
  };
  std::string out;
  for (const auto& w : kWords) {
    if ((inotifyMask & w.bits) == 0) continue;
    if (!out.empty()) out += '|';
    out += w.word;
  }
  return out.empty() ? std::string("[no events]") : out;
}

}  // namespace vs::fs
