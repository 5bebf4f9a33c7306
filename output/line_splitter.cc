/*
 * Carries the unfinished end of the stream in pending_ from one Feed to the next, until a line
 * feed or Finish hands it out.
 */
#include "output/line_splitter.h"

namespace vs::output {

std::vector<std::string> LineSplitter::Feed(std::string_view bytes) {
  std::vector<std::string> lines;
  for (std::size_t lf; (lf = bytes.find('\n')) != std::string_view::npos;) {
    pending_.append(bytes.substr(0, lf));
    lines.push_back(std::move(pending_));
    // A moved-from string has unspecified content, so it is emptied explicitly.
    pending_.clear();
    bytes.remove_prefix(lf + 1);
  }
  pending_.append(bytes);
  return lines;
}

std::optional<std::string> LineSplitter::Finish() {
  if (pending_.empty()) return std::nullopt;
  std::string rest = std::move(pending_);
  pending_.clear();
  return rest;
}

}  // namespace vs::output
