// Which settled file the scan worker gets next. Files in the "first" folders
// (the download folder and the browser-extension folders, which a browser
// writes) go before files of other folders that are waiting, so a download
// is judged within one scan and one pause of settling, whatever backlog a
// copied tree left. Within each class the file that settled first goes
// first. A waiting file of another folder still goes after every few
// first-class ones, so a steady stream of downloads never starves the rest.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vs::settle {

// How many first-class files in a row may go ahead of a waiting file of
// another folder.
inline constexpr std::size_t kFirstInARow = 4;

enum class SettleClass { kFirst, kOther };

// Thread safety: compatible; Next changes the order's state, so its user
// calls it from one thread at a time (the tracker: under the hand-off
// queue's lock, from the settle loop or from the worker taking for
// itself); ClassOf reads only what the constructor set.
class SettleOrder {
 public:
  // `firstDirs` are absolute folder paths without a trailing slash.
  explicit SettleOrder(std::vector<std::string> firstDirs = {}, std::size_t firstInARow = kFirstInARow);

  // Returns kFirst when `path` is one of the first folders or lies below one
  // (a folder boundary: ~/Downloads2 is not below ~/Downloads).
  SettleClass ClassOf(std::string_view path) const;

  // Returns the class whose earliest settled file goes now, given which
  // classes have a settled file waiting (at least one must), and counts the
  // choice: after firstInARow first-class files handed over while another
  // waited, the other one goes.
  SettleClass Next(bool firstWaits, bool otherWaits);

 private:
  const std::vector<std::string> firstDirs_;
  const std::size_t firstInARow_;
  std::size_t run_ = 0;  // first-class files that went ahead of a waiting other one
};

}  // namespace vs::settle
