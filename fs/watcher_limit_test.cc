// The watch limit (fs.inotify.max_user_watches) on real inotify: refused
// folders are counted, told once and covered by rescans.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "fs/fs.h"
#include "fs/watcher_test_util.h"
#include "process/process.h"

namespace vs::fs {
namespace {

using testing::WaitUntil;

// The watch limit is lowered in a private user namespace, where
// /proc/sys/user/max_inotify_watches applies to this process alone. The test
// runs itself again inside one.
constexpr char kInNamespace[] = "VS_FS_TEST_IN_USER_NAMESPACE";
constexpr int kLimit = 12;

void watchLimitScenario() {
  {
    std::ofstream limit("/proc/sys/user/max_inotify_watches");
    limit << kLimit;
    limit.close();
    if (!limit) GTEST_SKIP() << "can't lower max_inotify_watches here";
  }
  // Rescans far apart, so that "no report yet" below can be checked; the
  // second watcher's come quickly.
  testing::Harness slow({.unwatchedRescanInterval = std::chrono::hours(1)});
  auto& [tmp, rec, w] = slow;
  std::atomic<std::size_t> toldUnwatched{0};
  std::atomic<int> told{0};
  w->OnWatchLimit = [&](std::size_t n) {
    toldUnwatched = n;
    ++told;
  };
  const std::string root = tmp.Mkdir("root");
  for (int i = 0; i < 30; ++i) tmp.Mkdir("root/d" + std::string(i < 10 ? "0" : "") + std::to_string(i));
  ASSERT_TRUE(w->WatchDir(root).has_value());
  // The root and d00..d10 fit; d11..d29 are refused, counted and told once.
  constexpr std::size_t kRefused = 30u - (kLimit - 1);
  EXPECT_EQ(w->Stats().refusedWatches, kRefused);
  EXPECT_EQ(w->Stats().unwatchedFolders, kRefused);
  EXPECT_EQ(told.load(), 1);
  EXPECT_EQ(toldUnwatched.load(), kRefused);
  EXPECT_TRUE(rec.WaitForCall("file", tmp.Write("root/d00/f"), "CREATE"));
  EXPECT_TRUE(rec.WaitForCall("file", tmp.Write("root/d10/f"), "CREATE"));
  tmp.Write("root/d29/f");
  ASSERT_TRUE(rec.Drain(root));
  EXPECT_EQ(rec.Count("file", root + "/d29/f"), 0u);
  EXPECT_EQ(w->Stats().unwatchedRescans, 0u);
  w.reset();  // frees its watches for the next one

  // A quick rescan finds what changed in the unwatched folders, also below
  // them in a folder made since.
  {
    std::atomic<std::size_t> quickTold{0};  // outlives the watcher that calls back
    testing::Harness fast({.unwatchedRescanInterval = std::chrono::milliseconds(200)});
    auto& [t2, r2, quick] = fast;
    quick->OnWatchLimit = [&](std::size_t n) { quickTold = n; };
    const std::string root2 = t2.Mkdir("root");
    for (int i = 0; i < 20; ++i) t2.Mkdir("root/d" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "/x");
    ASSERT_TRUE(quick->WatchDir(root2).has_value());
    const std::size_t first = quick->Stats().unwatchedFolders;
    ASSERT_GT(first, 0u);
    EXPECT_EQ(quickTold.load(), first);
    const std::string late = t2.Write("root/d19/x/late", "x");
    EXPECT_TRUE(r2.WaitForCall("file", late, "WRITE"));
    t2.Mkdir("root/d19/x/new/deeper");
    const std::string deep = t2.Write("root/d19/x/new/deeper/f", "x");
    EXPECT_TRUE(r2.WaitForCall("file", deep, "WRITE"));
    EXPECT_GE(quick->Stats().unwatchedRescans, 1u);
    // The two folders the rescan found, refused too, raise the count told.
    EXPECT_TRUE(WaitUntil([&] { return quickTold.load() == first + 2; })) << quickTold.load();
    // With room for watches again (which the rescans also hand to folders
    // that waited for one), a nested folder made in an unwatched one is
    // covered, and the file already inside it is reported.
    for (const char* gone : {"root/d00/x", "root/d01/x"}) ASSERT_EQ(::rmdir(t2.Path(gone).c_str()), 0);
    ASSERT_TRUE(r2.WaitForCall("remove", root2 + "/d01/x"));
    t2.Mkdir("root/d18/x/room/inside");
    EXPECT_TRUE(r2.WaitForCall("file", t2.Write("root/d18/x/room/inside/f", "x"), "WRITE"));
    EXPECT_TRUE(r2.WaitForCall("file", t2.Write("root/d18/x/room/inside/g")));
    // An unchanged file stops being reported once the ctime margin (2 s)
    // lies behind it.
    const auto passes = [&] { return quick->Stats().unwatchedRescans; };
    const std::uint64_t now = passes();
    ASSERT_TRUE(WaitUntil([&] { return passes() >= now + 15; }));
    const std::size_t settled = r2.Count("file", late);
    ASSERT_TRUE(WaitUntil([&] { return passes() >= now + 20; }));
    EXPECT_EQ(r2.Count("file", late), settled);
  }
  w = Watcher();
  rec.Attach(*w);
  ASSERT_TRUE(w->WatchDir(root).has_value());
  // A freed watch is used by the next new folder.
  ASSERT_EQ(::rmdir(tmp.Path("root/d05").c_str()), 0);
  ASSERT_TRUE(rec.WaitForCall("remove", root + "/d05", "REMOVE"));
  ASSERT_TRUE(rec.Drain(root));
  const std::string fresh = tmp.Mkdir("root/fresh");
  ASSERT_TRUE(rec.WaitForCall("dir", fresh, "CREATE"));
  EXPECT_TRUE(rec.WaitForCall("file", tmp.Write("root/fresh/f"), "CREATE"));
  // With the limit reached again, a folder moved in gets no watch, but the
  // files it brings along are still reported.
  tmp.Mkdir("full");
  tmp.Write("full/a", "x");
  ASSERT_EQ(::rename(tmp.Path("full").c_str(), (root + "/full").c_str()), 0);
  EXPECT_TRUE(rec.WaitForCall("file", root + "/full/a", "CREATE"));
}

TEST(WatchLimit, RefusedFoldersAreCountedAndTheRestStillWorks) {
  if (std::getenv(kInNamespace) != nullptr) {
    watchLimitScenario();
    return;
  }
  const Result<process::ExitStatus> probe = process::Run({"unshare", "--user", "--map-root-user", "true"});
  if (!probe.has_value() || !probe->success()) GTEST_SKIP() << "no private user namespaces here";
  char exe[PATH_MAX] = {};
  ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  Result<process::Child> child = process::Start(
      {"unshare", "--user", "--map-root-user", "env", std::string(kInNamespace) + "=1", exe,
       "--gtest_filter=WatchLimit.RefusedFoldersAreCountedAndTheRestStillWorks"},
      {.pipeStdout = true});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(child->stdoutFd(), buf, sizeof buf)) > 0;) out.append(buf, n);
  const Result<process::ExitStatus> st = child->Wait();
  ASSERT_TRUE(st.has_value());
  if (out.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << out;
  EXPECT_TRUE(st->success()) << st->text() << "\n" << out;
}

}  // namespace
}  // namespace vs::fs
