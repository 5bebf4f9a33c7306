/*
 * Checks the watching stage's two path helpers on plain strings, with no watcher, thread or file
 * of its own. PlanWatching turns folder lists into plans under the fixed home "/home/u", and
 * ArrivingDownload classifies single paths against a download folder. The table loops trace each
 * row by its name or path, so a failure shows which row broke.
 */
#include "pipeline/watching.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace vs::pipeline {
namespace {

// `wantPaths` can be shorter than `list`, since rejected entries are skipped; an empty
// `wantDownloadDir` means no accepted entry was exactly "Downloads".
struct PlanCase {
  const char* name;
  std::vector<std::string> list;
  std::vector<std::string> wantPaths;
  std::string wantDownloadDir;
};

TEST(PlanWatching, JoinsUnderHomeAndPicksTheFirstDownloads) {
  const std::vector<PlanCase> cases = {
      {"defaults",
       {"Downloads", "Desktop", "Documents"},
       {"/home/u/Downloads", "/home/u/Desktop", "/home/u/Documents"},
       "/home/u/Downloads"},
      {"listed_twice_is_kept_twice",
       {"Downloads", "Desktop", "Desktop", "Downloads"},
       {"/home/u/Downloads", "/home/u/Desktop", "/home/u/Desktop", "/home/u/Downloads"},
       "/home/u/Downloads"},
      {"empty_entry_is_rejected",  // it would name the home folder itself
       {"", "Downloads"},
       {"/home/u/Downloads"},
       "/home/u/Downloads"},
      {"no_downloads", {"Desktop", "Music"}, {"/home/u/Desktop", "/home/u/Music"}, ""},
      {"only_the_exact_name", {"downloads", "Downloads2"},
       {"/home/u/downloads", "/home/u/Downloads2"}, ""},
      {"nested_entry", {".mozilla/extensions/x"}, {"/home/u/.mozilla/extensions/x"}, ""},
      {"escaping_entry", {"../other", "Downloads"}, {"/home/u/Downloads"}, "/home/u/Downloads"},
      {"nothing", {}, {}, ""},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    const WatchPlan plan = PlanWatching(c.list, "/home/u");
    // Comparing whole vectors pins the order and the kept duplicates too.
    EXPECT_EQ(plan.paths, c.wantPaths);
    EXPECT_EQ(plan.downloadDir, c.wantDownloadDir);
  }
}

// The folders whose files are scanned first: the download folder and the
// extension folders that start-up found below ~/.config; a folder argument
// (cleaned to letters, digits, "_" and "-") is never one.
TEST(PlanWatching, FirstAreTheDownloadsAndTheExtensionFolders) {
  // The second "Downloads" adds nothing, because downloadDir is already set by then.
  // ".configX/Extensions" stays out because the prefix tested is ".config/", slash included.
  const WatchPlan plan = PlanWatching({"Downloads", "Documents", "Downloads", "Projects",
                                       ".config/chromium/Default/Extensions", ".configX/Extensions"},
                                      "/home/u");
  EXPECT_EQ(plan.firstDirs, (std::vector<std::string>{"/home/u/Downloads",
                                                      "/home/u/.config/chromium/Default/Extensions"}));
  EXPECT_EQ(PlanWatching({"Desktop"}, "/home/u").firstDirs, std::vector<std::string>{});
}

// The folder match needs a '/' right after the prefix: "/home/u/Downloads" has 17 characters, and
// index 17 is '/' for film.mkv but '-' in "Downloads-old". The folder's own path is no longer than
// the prefix, so it fails earlier.
TEST(ArrivingDownload, IsAFileInDownloadsOrABrowsersPartialFile) {
  struct Case {
    const char* path;
    // Empty turns the folder match off, leaving the suffixes to decide.
    const char* downloadDir;
    bool want;
  };
  const Case cases[] = {
      {"/home/u/Downloads/film.mkv", "/home/u/Downloads", true},
      {"/home/u/Downloads/sub/a.zip", "/home/u/Downloads", true},
      {"/home/u/Downloads-old/a.zip", "/home/u/Downloads", false},  // another folder that shares the prefix
      {"/home/u/Downloads", "/home/u/Downloads", false},
      {"/home/u/Documents/report.odt", "/home/u/Downloads", false},
      {"/home/u/Desktop/x.iso.part", "/home/u/Downloads", true},
      {"/home/u/Desktop/x.iso.crdownload", "", true},
      {"/home/u/Desktop/notes.txt", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ArrivingDownload(c.path, c.downloadDir), c.want);
  }
}

}  // namespace
}  // namespace vs::pipeline
