// The watcher against awkward trees: odd names, trees deeper than PATH_MAX,
// link loops, unreadable folders, roots that are no folders, the watch limit.
#include <fcntl.h>
#include <limits.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "fs/fs.h"
#include "fs/watcher_test_util.h"
#include "process/process.h"

namespace vs::fs {
namespace {

using testing::Recorder;
using testing::TempDir;

constexpr uid_t kNobody = 65534;

struct NameCase {
  const char* name;
  std::string entry;
};

const NameCase kNameCases[] = {
    {"space", "with space"},
    {"newline", "new\nline"},
    {"quotes", "quote\"and'single"},
    {"leading_dash", "-leading-dash"},
    {"invalid_utf8", "bad\xff\xfe utf8"},
    {"longest", std::string(NAME_MAX, 'n')},
    {"tab_and_backslash", "tab\there\\"},
    {"glob_chars", "*?[x]"},
};

TEST(WatcherBadInput, OddNamesArriveByteForByte) {
  TempDir tmp;
  Recorder rec;
  auto w = Watcher();
  rec.Attach(*w);
  const std::string root = tmp.Mkdir("root");
  tmp.Mkdir("outside");
  for (const NameCase& c : kNameCases) tmp.Mkdir("root/pre" + c.entry.substr(0, NAME_MAX - 3));
  ASSERT_TRUE(w->WatchDir(root).has_value());
  for (const NameCase& c : kNameCases) {
    SCOPED_TRACE(c.name);
    // A file created in the root.
    const std::string file = tmp.Write("root/" + c.entry);
    EXPECT_TRUE(rec.WaitForCall("file", file, "CREATE"));
    // A file in a folder of that name that existed before the watch.
    const std::string pre = "root/pre" + c.entry.substr(0, NAME_MAX - 3);
    const std::string inPre = tmp.Write(pre + "/f");
    EXPECT_TRUE(rec.WaitForCall("file", inPre, "CREATE"));
    // A folder of that name moved in with a file inside.
    tmp.Mkdir("outside/" + c.entry);
    tmp.Write("outside/" + c.entry + "/inside");
    const std::string moved = root + "/m" + c.entry.substr(0, NAME_MAX - 1);
    ASSERT_EQ(::rename(tmp.Path("outside/" + c.entry).c_str(), moved.c_str()), 0);
    EXPECT_TRUE(rec.WaitForCall("file", moved + "/inside", "CREATE"));
  }
}

// Makes a chain of `depth` folders below `dir`, each named `name`, through
// relative calls (a path beyond PATH_MAX can't be named in one call).
void makeChain(const std::string& dir, const std::string& name, int depth) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < depth && fd >= 0; ++i) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
  }
  if (fd >= 0) {
    const int f = ::openat(fd, "deepest", O_WRONLY | O_CREAT, 0644);
    if (f >= 0) ::close(f);
    ::close(fd);
  }
}

TEST(WatcherBadInput, TreeDeeperThanPathMaxIsWatchedAsFarAsPathsReach) {
  TempDir tmp;
  Recorder rec;
  auto w = Watcher();
  rec.Attach(*w);
  const std::string root = tmp.Mkdir("root");
  const std::string name(200, 'd');
  makeChain(root, name, 2 * PATH_MAX / 200);  // about twice PATH_MAX
  ASSERT_TRUE(w->WatchDir(root).has_value());
  std::string shallow = root;
  for (int i = 0; i < 10; ++i) shallow += "/" + name;
  const std::string f = shallow + "/f";
  const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(rec.WaitForCall("file", f, "CREATE"));
  // A tree that deep moved in: walked as far as paths reach, without a hang.
  makeChain(tmp.Mkdir("outside"), name, 2 * PATH_MAX / 200);
  ASSERT_EQ(::rename(tmp.Path("outside").c_str(), (root + "/moved").c_str()), 0);
  ASSERT_TRUE(rec.WaitForCall("dir", root + "/moved", "CREATE"));
  EXPECT_TRUE(rec.Drain(root));
}

TEST(WatcherBadInput, LinkLoopsAreNeverFollowed) {
  TempDir tmp;
  Recorder rec;
  auto w = Watcher();
  rec.Attach(*w);
  const std::string root = tmp.Mkdir("root");
  tmp.Mkdir("root/sub");
  tmp.Mkdir("beside");
  for (const auto& [link, target] : std::vector<std::pair<std::string, std::string>>{
           {"root/loopA", "loopB"}, {"root/loopB", "loopA"}, {"root/self", "."}, {"root/up", ".."},
           {"root/sub/back", "../.."}}) {
    ASSERT_EQ(::symlink(target.c_str(), tmp.Path(link).c_str()), 0) << link;
  }
  ASSERT_TRUE(w->WatchDir(root).has_value());
  tmp.Write("beside/f");  // reachable only through root/up
  ASSERT_TRUE(rec.Drain(root));
  EXPECT_EQ(rec.CountUnder("file", root + "/up/"), 0u);
  EXPECT_EQ(rec.CountUnder("file", root + "/sub/back/"), 0u);
  // A loop created later can't be examined: it is dispatched as a removal.
  const std::string loop = root + "/loopC";
  ASSERT_EQ(::symlink("loopC", loop.c_str()), 0);
  EXPECT_TRUE(rec.WaitForCall("remove", loop, "CREATE"));
  // A link to "/" is neither offered as a folder nor walked.
  const std::string toRoot = root + "/to-root";
  ASSERT_EQ(::symlink("/", toRoot.c_str()), 0);
  ASSERT_TRUE(rec.WaitForCall("any", toRoot, "CREATE"));
  ASSERT_TRUE(rec.Drain(root));
  EXPECT_EQ(rec.Count("dir", toRoot), 0u);
  EXPECT_EQ(rec.CountUnder("file", toRoot + "/"), 0u);
}

// Runs `fn` on a thread whose file-system uid is `nobody` when we are root,
// so permissions bite; the fsuid belongs to that one thread only.
template <class Fn>
void asUnprivileged(Fn fn) {
  std::thread t([&] {
    if (::geteuid() == 0) {
      ::setfsgid(kNobody);
      ::setfsuid(kNobody);
    }
    fn();
  });
  t.join();
}

TEST(WatcherBadInput, UnreadableFoldersAreSkippedAndTheRestIsWatched) {
  TempDir tmp;
  Recorder rec;
  auto w = Watcher();
  rec.Attach(*w);
  const std::string root = tmp.Mkdir("root");
  for (const char* d : {"root/a", "root/b-locked/inner", "root/c", "locked-root"}) tmp.Mkdir(d);
  ASSERT_EQ(::chmod(tmp.Path("root/b-locked").c_str(), 0), 0);
  ASSERT_EQ(::chmod(tmp.Path("locked-root").c_str(), 0), 0);
  Status watched = Ok(), lockedRoot = Ok();
  asUnprivileged([&] {
    watched = w->WatchDir(root);
    lockedRoot = w->WatchDir(tmp.Path("locked-root"));
  });
  ASSERT_TRUE(watched.has_value()) << watched.error().message();
  ASSERT_FALSE(lockedRoot.has_value());
  EXPECT_EQ(lockedRoot.error().code, std::error_code(EACCES, std::system_category()));
  EXPECT_EQ(w->Roots().size(), 2u);  // a root whose add failed stays listed
  for (const char* f : {"root/a/f", "root/c/f"}) {
    SCOPED_TRACE(f);
    EXPECT_TRUE(rec.WaitForCall("file", tmp.Write(f), "CREATE"));
  }
}

TEST(WatcherBadInput, RootThatIsAFileFailsAndStaysListed) {
  TempDir tmp;
  auto w = Watcher();
  const std::string file = tmp.Write("file");
  const Status st = w->WatchDir(file);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().code, std::error_code(ENOTDIR, std::system_category()));
  EXPECT_EQ(w->Roots(), std::vector<std::string>{file});
  ASSERT_TRUE(w->CloseWatcher(file).has_value());
  w->Wait();
}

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
  TempDir tmp;
  Recorder rec;
  // Rescans far apart, so that "no report yet" below can be checked; the
  // second watcher's come quickly.
  auto w = Watcher({.unwatchedRescanInterval = std::chrono::hours(1)});
  rec.Attach(*w);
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
    TempDir t2;
    Recorder r2;
    auto quick = Watcher({.unwatchedRescanInterval = std::chrono::milliseconds(200)});
    r2.Attach(*quick);
    const std::string root2 = t2.Mkdir("root");
    for (int i = 0; i < 20; ++i) t2.Mkdir("root/d" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "/x");
    ASSERT_TRUE(quick->WatchDir(root2).has_value());
    ASSERT_GT(quick->Stats().unwatchedFolders, 0u);
    const std::string late = t2.Write("root/d19/x/late", "x");
    EXPECT_TRUE(r2.WaitForCall("file", late, "WRITE"));
    t2.Mkdir("root/d19/x/new/deeper");
    const std::string deep = t2.Write("root/d19/x/new/deeper/f", "x");
    EXPECT_TRUE(r2.WaitForCall("file", deep, "WRITE"));
    EXPECT_GE(quick->Stats().unwatchedRescans, 1u);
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
