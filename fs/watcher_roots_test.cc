// Roots and folders that come and go: a root missing at the start, a root
// deleted or replaced, folders moved out of or across the tree.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "fs/fs.h"
#include "fs/watcher_test_util.h"

namespace vs::fs {
namespace {

using testing::Harness;
using testing::TempDir;
using testing::WaitUntil;

class WatcherRootsTest : public ::testing::Test, protected Harness {
 protected:
  std::string outside = tmp.Mkdir("outside");

  void Rename(const std::string& from, const std::string& to) {
    ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0) << from << " -> " << to;
  }
};

struct AppearCase {
  const char* name;
  const char* parent;  // below tmp; exists at the start ("" for none)
  const char* root;    // below tmp; missing at the start
  std::function<void(const TempDir&, const std::string& root)> make;
};

TEST_F(WatcherRootsTest, MissingRootIsAttachedWhenItAppears) {
  const AppearCase cases[] = {
      {"mkdir", "home", "home/Videos", [](const TempDir& t, const std::string&) { t.Mkdir("home/Videos"); }},
      {"parents_one_by_one", "", "a/b/c",
       [](const TempDir& t, const std::string&) {
         t.Mkdir("a");
         t.Mkdir("a/b");
         t.Mkdir("a/b/c");
       }},
      {"moved_in_with_content", "", "m/root",
       [](const TempDir& t, const std::string& root) {
         t.Mkdir("m");
         t.Mkdir("ready/sub");
         t.Write("ready/sub/early", "x");
         ASSERT_EQ(::rename(t.Path("ready").c_str(), root.c_str()), 0);
       }},
  };
  for (const AppearCase& c : cases) {
    SCOPED_TRACE(c.name);
    Harness fresh;
    auto& [t, r, watcher] = fresh;
    const std::string root = t.Path(c.root);
    if (*c.parent != '\0') t.Mkdir(c.parent);
    const Status st = watcher->WatchDir(root);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(watcher->Roots(), std::vector<std::string>{root});
    c.make(t, root);
    ASSERT_TRUE(WaitUntil([&] { return watcher->Stats().rootsAttached == 1; }));
    if (std::string(c.name) == "moved_in_with_content") {
      EXPECT_TRUE(r.WaitForCall("file", root + "/sub/early", "CREATE"));
    }
    EXPECT_TRUE(r.WaitForCall("file", t.Write(std::string(c.root) + "/later"), "CREATE"));
    // The folders above the root were watched for its creation only.
    const std::string above = root.substr(0, root.rfind('/'));
    t.Write(above.substr(t.path().size() + 1) + "/beside");
    ASSERT_TRUE(r.Drain(root));
    EXPECT_EQ(r.CountUnder("any", above + "/beside"), 0u);
  }
}

TEST_F(WatcherRootsTest, FilesAlreadyInARootThatAppearsAreReported) {
  const std::string root = tmp.Path("Downloads");
  ASSERT_FALSE(w->WatchDir(root).has_value());
  // Made with its content in one go, faster than any watch could be added.
  std::filesystem::create_directories(root + "/x/y");
  tmp.Write("Downloads/x/y/f", "data");
  EXPECT_TRUE(rec.WaitForCall("file", root + "/x/y/f"));
  EXPECT_TRUE(rec.WaitForCall("file", tmp.Write("Downloads/x/y/g"), "CREATE"));
}

TEST_F(WatcherRootsTest, DeletedAndRecreatedRootIsWatchedAgain) {
  const std::string root = tmp.Mkdir("root");
  tmp.Mkdir("root/sub");
  ASSERT_TRUE(w->WatchDir(root).has_value());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove_all(root);
    ASSERT_TRUE(rec.WaitForCall("remove", root, "REMOVE"));
    tmp.Mkdir("root/sub");
    tmp.Write("root/sub/early", "x");
    EXPECT_TRUE(WaitUntil([&] { return w->Stats().rootsAttached == 2u + round; }));
    EXPECT_TRUE(rec.WaitForCall("file", root + "/sub/early"));
    EXPECT_TRUE(rec.WaitForCall("file", tmp.Write("root/sub/later" + std::to_string(round)), "CREATE"));
    rec.Drain(root);
  }
  EXPECT_EQ(w->Roots(), std::vector<std::string>{root});
}

TEST_F(WatcherRootsTest, RootReplacedByAMoveIsWalkedAndTheOldOneForgotten) {
  const std::string root = tmp.Mkdir("root");
  tmp.Mkdir("root/deep/er");
  ASSERT_TRUE(w->WatchDir(root).has_value());
  tmp.Mkdir("fresh/sub");
  tmp.Write("fresh/sub/brought", "x");
  Rename(root, outside + "/old-root");
  Rename(tmp.Path("fresh"), root);
  EXPECT_TRUE(rec.WaitForCall("file", root + "/sub/brought", "CREATE"));
  EXPECT_TRUE(rec.WaitForCall("file", tmp.Write("root/sub/new"), "CREATE"));
  // The old tree's watches went with it: nothing there is reported, under
  // either path.
  tmp.Write("outside/old-root/deep/er/f");
  tmp.Write("outside/old-root/g");
  ASSERT_TRUE(rec.Drain(root));
  EXPECT_EQ(rec.CountUnder("any", root + "/deep/"), 0u);
  EXPECT_EQ(rec.Count("any", root + "/g"), 0u);
  EXPECT_EQ(rec.CountUnder("any", outside), 0u);
}

struct MoveCase {
  const char* name;
  const char* to;        // below tmp: where root/a is renamed to
  const char* seenSlot;  // the call that shows the move was handled
  const char* seenPath;  // below tmp
  const char* seenOp;
  bool inTree;  // files written below `to` are reported
};

// Every watch below a moved folder goes along with it: nothing is reported
// under its old path, nor outside the tree.
TEST_F(WatcherRootsTest, MovedFolderReportsUnderItsNewPathInTheTreeOnly) {
  const MoveCase cases[] = {
      {"moved_out", "outside/a", "remove", "root/a", "RENAME", false},
      {"renamed_inside", "root/z", "dir", "root/z", "CREATE", true},
  };
  for (const MoveCase& c : cases) {
    SCOPED_TRACE(c.name);
    Harness fresh;
    auto& [t, r, watcher] = fresh;
    const std::string root = t.Mkdir("root");
    t.Mkdir("root/a/b/c");
    t.Mkdir("outside");
    ASSERT_TRUE(watcher->WatchDir(root).has_value());
    Rename(root + "/a", t.Path(c.to));
    ASSERT_TRUE(r.WaitForCall(c.seenSlot, t.Path(c.seenPath), c.seenOp));
    for (const char* below : {"/f", "/b/f", "/b/c/f"}) {
      const std::string f = t.Write(c.to + std::string(below));
      if (c.inTree) { EXPECT_TRUE(r.WaitForCall("file", f, "CREATE")); }
    }
    std::filesystem::remove_all(t.Path(c.to + std::string("/b/c")));  // removals below it, too
    ASSERT_TRUE(r.Drain(root));
    EXPECT_EQ(r.CountUnder("any", root + "/a/"), 0u);
    EXPECT_EQ(r.CountUnder("any", t.Path("outside")), 0u);
  }
}

}  // namespace
}  // namespace vs::fs
