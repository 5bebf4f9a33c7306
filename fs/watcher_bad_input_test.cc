// The watcher against awkward trees: odd names, trees deeper than PATH_MAX,
// link loops, unreadable folders, roots that are no folders.
#include <fcntl.h>
#include <limits.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "fs/fs.h"
#include "fs/watcher_test_util.h"

namespace vs::fs {
namespace {

constexpr uid_t kNobody = 65534;

// Every test here starts from a watcher with the recorder attached and an
// empty "root" folder.
class WatcherBadInput : public ::testing::Test, protected testing::Harness {
 protected:
  const std::string root = tmp.Mkdir("root");
};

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

TEST_F(WatcherBadInput, OddNamesArriveByteForByte) {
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
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY));
  for (int i = 0; i < depth && fd.valid(); ++i) {
    ASSERT_EQ(::mkdirat(fd.get(), name.c_str(), 0755), 0);
    fd = UniqueFd(::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY));
  }
  if (fd.valid()) (void)UniqueFd(::openat(fd.get(), "deepest", O_WRONLY | O_CREAT, 0644));
}

TEST_F(WatcherBadInput, TreeDeeperThanPathMaxIsWatchedAsFarAsPathsReach) {
  const std::string name(200, 'd');
  makeChain(root, name, 2 * PATH_MAX / 200);  // about twice PATH_MAX
  ASSERT_TRUE(w->WatchDir(root).has_value());
  std::string shallow = root;
  for (int i = 0; i < 10; ++i) shallow += "/" + name;
  const std::string f = shallow + "/f";
  ASSERT_TRUE(UniqueFd(::open(f.c_str(), O_WRONLY | O_CREAT, 0644)).valid());
  EXPECT_TRUE(rec.WaitForCall("file", f, "CREATE"));
  // A tree that deep moved in: walked as far as paths reach, without a hang.
  makeChain(tmp.Mkdir("outside"), name, 2 * PATH_MAX / 200);
  ASSERT_EQ(::rename(tmp.Path("outside").c_str(), (root + "/moved").c_str()), 0);
  ASSERT_TRUE(rec.WaitForCall("dir", root + "/moved", "CREATE"));
  EXPECT_TRUE(rec.Drain(root));
}

TEST_F(WatcherBadInput, LinkLoopsAreNeverFollowed) {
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

TEST_F(WatcherBadInput, UnreadableFoldersAreSkippedAndTheRestIsWatched) {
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

TEST_F(WatcherBadInput, RootThatIsAFileFailsAndStaysListed) {
  const std::string file = tmp.Write("file");
  const Status st = w->WatchDir(file);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().code, std::error_code(ENOTDIR, std::system_category()));
  EXPECT_EQ(w->Roots(), std::vector<std::string>{file});
  ASSERT_TRUE(w->CloseWatcher(file).has_value());
  w->Wait();
}

}  // namespace
}  // namespace vs::fs
