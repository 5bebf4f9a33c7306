// Cuts a byte stream that arrives in pieces of any size into lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vs::output {

// Collects the lines of a byte stream that arrives in pieces of any size. A
// line cut by a piece boundary comes out whole, once its end arrives.
// Thread safety: confined to the one reader that feeds it.
class LineSplitter {
 public:
  // Appends `bytes` and returns every line it completed, each without its
  // line feed.
  std::vector<std::string> Feed(std::string_view bytes);
  // Returns the bytes after the last line feed, the stream's unterminated last
  // line, or nothing when there are none. Call once, at the end of the stream.
  std::optional<std::string> Finish();

 private:
  std::string pending_;
};

}  // namespace vs::output
