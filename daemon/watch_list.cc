/*
 * Reduces folder arguments to plain names, using the same cleaning for the list of folders to
 * watch and for the notes about altered arguments, so that both agree on each name.
 */
#include "daemon/watch_list.h"

#include "output/report_escape.h"
#include "regex/regex.h"

namespace vs::daemon {
namespace {

constexpr std::string_view kWhy =
    " (a folder argument keeps only ASCII letters, digits, \"_\" and \"-\")";

}  // namespace

// The pattern is compiled once, on the first call, and reused after that.
std::string CleanArgument(std::string_view arg) {
  // Every run of characters that may not appear in a folder argument.
  static const regex::RegexpPtr junk = regex::Comp(R"([^\w_-]+)");
  return junk->RepStr(arg, "");
}

std::vector<std::string> WatchListFrom(const std::vector<std::string>& args) {
  std::vector<std::string> list(std::begin(kDefaultScanDirs), std::end(kDefaultScanDirs));
  for (const std::string& arg : args) {
    std::string cleaned = CleanArgument(arg);
    if (!cleaned.empty()) list.push_back(std::move(cleaned));
  }
  return list;
}

std::vector<std::string> ArgumentNotes(const std::vector<std::string>& args,
                                       std::string_view homeDir) {
  std::vector<std::string> notes;
  for (const std::string& arg : args) {
    const std::string cleaned = CleanArgument(arg);
    // An empty argument equals its cleaned form yet names no folder, so it must still get a note.
    if (cleaned == arg && !cleaned.empty()) continue;
    // The raw argument may hold a line feed or a quote of control bytes, so it is escaped; the
    // cleaned name has nothing left to escape.
    std::string line = "folder argument \"" + output::EscapeForReport(arg) + "\" ";
    if (cleaned.empty()) {
      line += "names no folder and is ignored";
    } else {
      line += "is watched as ";
      line += output::EscapeForReport(homeDir);
      line += "/" + cleaned;
    }
    line += kWhy;
    notes.push_back(std::move(line));
  }
  return notes;
}

}  // namespace vs::daemon
