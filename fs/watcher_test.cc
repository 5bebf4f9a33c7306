// The watcher on real inotify in scratch folders: dispatch, the walk of new
// folders, closing and waiting.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "fs/fs.h"
#include "fs/watcher_test_util.h"

namespace vs::fs {
namespace {

using testing::Call;
using testing::Harness;
using testing::WaitUntil;

// Returns the scheduler state letter of thread `tid` of this process ('S':
// sleeping in a wait), or '?' when it can't be read.
char ThreadState(pid_t tid) {
  std::FILE* f = std::fopen(("/proc/self/task/" + std::to_string(tid) + "/stat").c_str(), "r");
  if (f == nullptr) return '?';
  char buf[512] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  const std::string stat(buf, n);
  // The name field before the state is put in parentheses and may itself hold spaces or ')', so
  // the search goes from the end. In "7 (a) b) S 1" the last ')' is the one after b, and the
  // letter two places on is S.
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

// The recorder is attached by each test, as the test needs it: some leave
// slots empty on purpose.
class WatcherTest : public ::testing::Test, protected Harness {
 protected:
  // The recorder stays unattached, so a test that wants calls recorded must fill the slots itself,
  // before it causes the events.
  WatcherTest() : Harness({}, /*attach=*/false) {}

  // The two folders are siblings: what happens in `outside` is no event in the watched tree until
  // something is moved across.
  std::string root = tmp.Mkdir("root");
  std::string outside = tmp.Mkdir("outside");

  // A failed ASSERT here leaves this helper, not the test that called it.
  void WatchRoot() { ASSERT_TRUE(w->WatchDir(root).has_value()); }
  // The callbacks are set before the watch starts, so that the first event already finds them.
  // `dirAddAnswer` is what OnDirAdd will return for each folder offered to it.
  void AttachAndWatchRoot(bool dirAddAnswer = true) {
    rec.Attach(*w, dirAddAnswer);
    WatchRoot();
  }
  // Gives calls.size() when there is no match. An absent call thus counts as later than those
  // present, and an "is before" check on it fails.
  static std::size_t IndexOf(const std::vector<Call>& calls, const std::string& slot, const std::string& path,
                             const std::string& op) {
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].slot == slot && calls[i].path == path && calls[i].op == op) return i;
    }
    return calls.size();
  }
};

// Each change waits for its "any" call before the next one is made, so the three operations stay
// separate events.
TEST_F(WatcherTest, FileInExistingFolderReportsCreateWriteChmodThenAny) {
  tmp.Mkdir("root/sub");
  AttachAndWatchRoot();
  const std::string f = tmp.Write("root/sub/f");
  ASSERT_TRUE(rec.WaitForCall("any", f, "CREATE"));
  tmp.Write("root/sub/f", "data");
  ASSERT_TRUE(rec.WaitForCall("any", f, "WRITE"));
  ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
  ASSERT_TRUE(rec.WaitForCall("any", f, "CHMOD"));
  // One snapshot serves all three comparisons, as an index means something only within the same
  // list. It is taken after the last "any" wait, when the calls that should precede it are in.
  const std::vector<Call> calls = rec.Calls();
  for (const char* op : {"CREATE", "WRITE", "CHMOD"}) {
    SCOPED_TRACE(op);
    const std::size_t file = IndexOf(calls, "file", f, op);
    EXPECT_LT(file, IndexOf(calls, "any", f, op));
  }
}

// The two files exist before the watch starts, so their first events are the removal and the move.
// Both go to OnRemove, and the op tells them apart: REMOVE for unlink, RENAME for a move out.
TEST_F(WatcherTest, RemovedAndMovedOutFilesGoToOnRemove) {
  const std::string gone = tmp.Write("root/gone");
  const std::string moved = tmp.Write("root/moved");
  AttachAndWatchRoot();
  ASSERT_EQ(::unlink(gone.c_str()), 0);
  ASSERT_TRUE(rec.WaitForCall("remove", gone, "REMOVE"));
  ASSERT_EQ(::rename(moved.c_str(), (outside + "/moved").c_str()), 0);
  ASSERT_TRUE(rec.WaitForCall("remove", moved, "RENAME"));
  // A file moved in looks like a new one: it arrives as CREATE, with no trace of its old path.
  const std::string in = tmp.Write("outside/in");
  ASSERT_EQ(::rename(in.c_str(), (root + "/in").c_str()), 0);
  ASSERT_TRUE(rec.WaitForCall("file", root + "/in", "CREATE"));
  EXPECT_TRUE(rec.WaitForCall("any", gone, "REMOVE"));
}

TEST_F(WatcherTest, OnAnyIsCalledForEveryBranchWithoutTheBranchCallbacks) {
  // OnAny is the one slot filled; the empty ones must neither stop the dispatch nor keep a new
  // folder from being added.
  w->OnAny = [this](const std::string& p, const std::string& op) { rec.Record("any", p, op); };
  WatchRoot();
  const std::string f = tmp.Write("root/f");
  ASSERT_TRUE(rec.WaitForCall("any", f, "CREATE"));
  const std::string d = tmp.Mkdir("root/d");
  ASSERT_TRUE(rec.WaitForCall("any", d, "CREATE"));
  ASSERT_EQ(::unlink(f.c_str()), 0);
  ASSERT_TRUE(rec.WaitForCall("any", f, "REMOVE"));
  // The folder was added by default: its events arrive.
  const std::string inner = tmp.Write("root/d/inner");
  EXPECT_TRUE(rec.WaitForCall("any", inner, "CREATE"));
}

TEST_F(WatcherTest, NewFolderIsOfferedToOnDirAddAndThenWatched) {
  AttachAndWatchRoot();
  const std::string d = tmp.Mkdir("root/new");
  ASSERT_TRUE(rec.WaitForCall("dir", d, "CREATE"));
  // The "dir" call is recorded before OnDirAdd has returned its answer, so this file may be made
  // before the folder has its watch. It must be reported in either case.
  const std::string f = tmp.Write("root/new/f");
  EXPECT_TRUE(rec.WaitForCall("file", f, "CREATE"));
}

// The tree is complete before the single rename, which raises one event in the root, for the top
// folder. The files below can become known only by walking it.
TEST_F(WatcherTest, TreeMovedInIsWalkedWhole) {
  tmp.Mkdir("outside/tree/a/b/c");
  tmp.Mkdir("outside/tree/empty");
  tmp.Write("outside/tree/top.txt", "x");
  tmp.Write("outside/tree/a/f1", "x");
  tmp.Write("outside/tree/a/b/c/deep.txt", "x");
  // A walk that followed this link would leave the scratch folder and list the whole file system.
  ASSERT_EQ(::symlink("/", tmp.Path("outside/tree/a/to-root").c_str()), 0);
  AttachAndWatchRoot();
  ASSERT_EQ(::rename(tmp.Path("outside/tree").c_str(), tmp.Path("root/tree").c_str()), 0);
  ASSERT_TRUE(rec.WaitForCall("dir", root + "/tree", "CREATE"));
  for (const char* rel : {"tree/top.txt", "tree/a/f1", "tree/a/b/c/deep.txt"}) {
    SCOPED_TRACE(rel);
    EXPECT_TRUE(rec.WaitForCall("file", root + "/" + rel, "CREATE"));
    EXPECT_TRUE(rec.WaitForCall("any", root + "/" + rel, "CREATE"));
  }
  // Every nested folder now has its own watch.
  for (const char* rel : {"tree/empty/later", "tree/a/b/c/later"}) {
    SCOPED_TRACE(rel);
    const std::string f = tmp.Write(std::string("root/") + rel);
    EXPECT_TRUE(rec.WaitForCall("file", f, "CREATE"));
  }
  ASSERT_TRUE(rec.Drain(root));
  EXPECT_EQ(rec.CountUnder("file", root + "/tree/a/to-root/"), 0u);  // the link was not followed
}

// A folder is listed in several reads of the kernel's entries once they
// outgrow one buffer (32 KiB: about 400 of these names); each read's entries
// must all come through.
TEST_F(WatcherTest, FolderOfThousandsOfFilesMovedInIsReportedWhole) {
  // At about 400 names a buffer, 2000 files need around five reads, so several buffer boundaries
  // are crossed.
  constexpr int kFiles = 2000;
  // Long names fill the buffer with fewer files.
  const std::string pad(60, 'n');
  tmp.Mkdir("outside/big");
  for (int i = 0; i < kFiles; ++i) tmp.Write("outside/big/" + pad + std::to_string(i), "x");
  AttachAndWatchRoot();
  ASSERT_EQ(::rename(tmp.Path("outside/big").c_str(), tmp.Path("root/big").c_str()), 0);
  // This counts calls, not distinct paths: one file reported twice could hide another that is
  // missing. The loop below therefore checks each path by itself.
  ASSERT_TRUE(rec.WaitFor([&](const std::vector<Call>& calls) {
    return std::count_if(calls.begin(), calls.end(), [](const Call& c) { return c.slot == "file"; }) >= kFiles;
  }));
  // Lets late duplicates arrive before the exact counts are taken.
  ASSERT_TRUE(rec.Drain(root));
  for (int i = 0; i < kFiles; ++i) {
    const std::string f = root + "/big/" + pad + std::to_string(i);
    ASSERT_EQ(rec.Count("file", f), 1u) << f;
  }
}

// Nothing waits between the mkdir and the writes. Files made before the new folder has its watch
// must come from the walk, later ones from events, and none may fall between the two.
TEST_F(WatcherTest, FilesWrittenRightAfterMkdirAreAllReported) {
  AttachAndWatchRoot();
  constexpr int kFiles = 200;
  tmp.Mkdir("root/burst");
  for (int i = 0; i < kFiles; ++i) tmp.Write("root/burst/f" + std::to_string(i), "data");
  for (int i = 0; i < kFiles; ++i) {
    const std::string f = root + "/burst/f" + std::to_string(i);
    // No op is named, because how a file shows up depends on which side of the race it fell.
    ASSERT_TRUE(rec.WaitForCall("file", f)) << f;
  }
}

TEST_F(WatcherTest, OnDirAddFalseMeansNeitherAddNorWalk) {
  tmp.Mkdir("outside/tree/sub");
  tmp.Write("outside/tree/sub/old");
  AttachAndWatchRoot(/*dirAddAnswer=*/false);
  ASSERT_EQ(::rename(tmp.Path("outside/tree").c_str(), tmp.Path("root/tree").c_str()), 0);
  // Once this call is in, the folder has been offered; the file written next would show a watch
  // added in spite of the answer.
  ASSERT_TRUE(rec.WaitForCall("dir", root + "/tree", "CREATE"));
  tmp.Write("root/tree/new");
  ASSERT_TRUE(rec.Drain(root));
  EXPECT_EQ(rec.CountUnder("file", root + "/tree/"), 0u);
}

// A chmod of a known folder passes through OnDirAdd like a new folder does, but with op CHMOD. The
// file already inside must not be reported as if it had just appeared.
TEST_F(WatcherTest, EventOnExistingFolderAddsItAgainWithoutWalking) {
  const std::string sub = tmp.Mkdir("root/sub");
  const std::string old = tmp.Write("root/sub/old");
  AttachAndWatchRoot();
  ASSERT_EQ(::chmod(sub.c_str(), 0700), 0);
  ASSERT_TRUE(rec.WaitForCall("dir", sub, "CHMOD"));
  ASSERT_TRUE(rec.Drain(root));
  EXPECT_EQ(rec.Count("file", old), 0u);
  const std::string f = tmp.Write("root/sub/f");  // the re-add kept the watch
  EXPECT_TRUE(rec.WaitForCall("file", f, "CREATE"));
}

TEST_F(WatcherTest, LinkToOutsideFolderNeverPutsItUnderWatch) {
  const std::string target = tmp.Mkdir("outside/target");
  const std::string old = tmp.Write("outside/target/old");
  AttachAndWatchRoot();
  const std::string link = root + "/link";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // The link itself is an ordinary entry of the root and does reach OnAny; what must not happen is
  // that it is offered as a folder.
  ASSERT_TRUE(rec.WaitForCall("any", link, "CREATE"));
  ::utimensat(AT_FDCWD, link.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);  // an event on the link itself
  ASSERT_TRUE(rec.Drain(root));
  EXPECT_EQ(rec.Count("dir", link), 0u);
  // A walk through the link would have reported this file, which was there before.
  EXPECT_EQ(rec.Count("file", link + "/old"), 0u);
  // Nothing in the target is watched: a file there never arrives, while the
  // drain below shows the root's events are all in.
  tmp.Write("outside/target/new");
  ASSERT_TRUE(rec.Drain(root));
  EXPECT_EQ(rec.CountUnder("file", link + "/"), 0u);
  EXPECT_EQ(rec.CountUnder("any", link + "/"), 0u);
}

// A link given as the root is followed, unlike one found inside the tree. Paths are reported below
// the name that was passed in, not below the link's target.
TEST_F(WatcherTest, RootThatIsALinkIsFollowed) {
  const std::string target = tmp.Mkdir("outside/target");
  const std::string link = tmp.Path("link-root");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  rec.Attach(*w);
  ASSERT_TRUE(w->WatchDir(link).has_value());
  tmp.Mkdir("outside/target/sub");
  ASSERT_TRUE(rec.WaitForCall("dir", link + "/sub", "CREATE"));
  tmp.Write("outside/target/sub/f");
  EXPECT_TRUE(rec.WaitForCall("file", link + "/sub/f", "CREATE"));
}

// Deleting a root does not take it off the list; that is left to CloseWatcher.
TEST_F(WatcherTest, DeletedRootIsReportedAndStaysListed) {
  AttachAndWatchRoot();
  ASSERT_EQ(::rmdir(root.c_str()), 0);
  ASSERT_TRUE(rec.WaitForCall("remove", root, "REMOVE"));
  EXPECT_EQ(w->Roots(), std::vector<std::string>{root});
}

TEST_F(WatcherTest, MissingRootFailsStaysListedAndWaitBlocksUntilClosed) {
  const std::string missing = tmp.Path("missing");
  const Status st = w->WatchDir(missing);
  ASSERT_FALSE(st.has_value());
  // The failure carries the system's own error code, so callers can tell a missing root from other
  // errors.
  EXPECT_EQ(st.error().code, std::error_code(ENOENT, std::system_category()));
  EXPECT_EQ(w->Roots(), std::vector<std::string>{missing});
  std::atomic<bool> waited{false};
  std::atomic<pid_t> tid{0};
  std::thread waiter([&] {
    // Set before Wait, so that the test thread knows which thread's state to read; 0 means that it
    // has not started yet.
    tid = ::gettid();
    w->Wait();
    waited = true;
  });
  // The waiter has gone to sleep inside Wait without returning.
  ASSERT_TRUE(WaitUntil([&] { return tid.load() != 0 && ThreadState(tid) == 'S'; }));
  // Sleeping alone could also be a short pause on the way out; the flag shows that Wait has not
  // returned.
  EXPECT_FALSE(waited.load());
  // Closing the last listed root is what ends Wait, even for a root that was never attached.
  // Without it the join would block.
  ASSERT_TRUE(w->CloseWatcher(missing).has_value());
  waiter.join();
  EXPECT_TRUE(waited.load());
  EXPECT_TRUE(w->Roots().empty());
}

TEST_F(WatcherTest, WaitReturnsAtOnceWhenNothingIsWatched) {
  // On a thread of its own, so that a Wait that blocks fails the test by the
  // deadline instead of hanging it.
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    w->Wait();
    returned.store(true);
  });
  const bool inTime = WaitUntil([&] { return returned.load(); });
  if (!inTime) {
    WatchRoot();  // a root watched and closed again ends the wait, so the thread can be joined
    ASSERT_TRUE(w->CloseWatcher(root).has_value());
  }
  waiter.join();
  EXPECT_TRUE(inTime) << "Wait blocked with nothing watched";
}

// Watching the same root again starts a second notifier with its own thread, while the list keeps
// one entry for the path.
TEST_F(WatcherTest, RootWatchedTwiceDeliversTwiceAndListsOnce) {
  AttachAndWatchRoot();
  WatchRoot();
  EXPECT_EQ(w->Roots(), std::vector<std::string>{root});
  EXPECT_EQ(w->Stats().eventThreads, 2u);
  const std::string f = tmp.Write("root/f");
  // An empty new file gives one "file" call per notifier, so two calls mean that both delivered
  // it.
  ASSERT_TRUE(rec.WaitFor([&](const std::vector<Call>& calls) {
    return std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.slot == "file" && c.path == f; }) == 2;
  }));
  ASSERT_TRUE(w->CloseWatcher(root).has_value());
  // A close without a mode lets the thread run until its next event. This write is that event;
  // without it the count would stay at 2.
  tmp.Write("root/g");
  // Only the listed (later) notifier was closed; the other keeps running.
  EXPECT_TRUE(WaitUntil([&] { return w->Stats().eventThreads == 1; }));
  // Written after the count has dropped to 1, so the call can come only from the notifier still
  // running.
  const std::string h = tmp.Write("root/h");
  EXPECT_TRUE(rec.WaitForCall("file", h));
}

TEST_F(WatcherTest, CloseAllEmptiesTheListAndEachRootSeesOneMoreEvent) {
  for (const char* all : {"*", ""}) {
    SCOPED_TRACE(all);
    // A new harness per round starts with no threads and no recorded calls, and attaches its
    // recorder by itself.
    Harness fresh;
    auto& [t, r, watcher] = fresh;
    const std::string a = t.Mkdir("a"), b = t.Mkdir("b");
    ASSERT_TRUE(watcher->WatchDir(a).has_value());
    ASSERT_TRUE(watcher->WatchDir(b).has_value());
    ASSERT_TRUE(watcher->CloseWatcher(all).has_value());
    EXPECT_TRUE(watcher->Roots().empty());
    // Wait looks at the list, not at the threads: it returns here although both are still running,
    // as the next check shows.
    watcher->Wait();
    EXPECT_EQ(watcher->Stats().eventThreads, 2u);
    // One file in each folder gives each thread the one event it still reports before it ends.
    const std::string fa = t.Write("a/after-close");
    const std::string fb = t.Write("b/after-close");
    EXPECT_TRUE(r.WaitForCall("file", fa, "CREATE"));
    EXPECT_TRUE(r.WaitForCall("any", fb, "CREATE"));
    EXPECT_TRUE(WaitUntil([&] { return watcher->Stats().eventThreads == 0; }));
  }
}

TEST_F(WatcherTest, CloseNowEndsTheThreadWithoutAnotherEvent) {
  AttachAndWatchRoot();
  ASSERT_TRUE(w->CloseWatcher(root, CloseMode::kNow).has_value());
  EXPECT_TRUE(w->Roots().empty());
  // An event right after the close: a thread that took one more event (as
  // kAfterNextEvent does) would report it before ending.
  tmp.Write("root/after-close", "x");
  EXPECT_TRUE(WaitUntil([&] { return w->Stats().eventThreads == 0; }));
  // With no event thread left, nothing can be recorded after this check.
  EXPECT_TRUE(rec.Calls().empty());
}

TEST_F(WatcherTest, CloseTakesRelativePathsAndIgnoresUnknownRoots) {
  const std::filesystem::path before = std::filesystem::current_path();
  // Relative roots are resolved against the working directory, so it has to be the folder that
  // holds both.
  std::filesystem::current_path(tmp.path());
  EXPECT_TRUE(w->WatchDir("root").has_value());
  EXPECT_TRUE(w->WatchDir("./outside/").has_value());
  // The list holds absolute paths, without the "./" or the trailing slash, and not in the order of
  // the WatchDir calls.
  EXPECT_EQ(w->Roots(), (std::vector<std::string>{outside, root}));
  // Closing an unknown root succeeds and leaves the list as it was.
  EXPECT_TRUE(w->CloseWatcher("never-watched").has_value());
  EXPECT_EQ(w->Roots().size(), 2u);
  EXPECT_TRUE(w->CloseWatcher("root/").has_value());
  EXPECT_EQ(w->Roots(), std::vector<std::string>{outside});
  // The working directory belongs to the whole process and would otherwise leak into later tests.
  // A failed EXPECT does not return, so this line is still reached.
  std::filesystem::current_path(before);
}

TEST_F(WatcherTest, DestroyingTheWatcherInsideItsOwnCallbackIsSafe) {
  std::atomic<bool> destroyed{false};
  std::atomic<int> anyCalls{0};
  // The reset destroys the watcher whose slot holds this very function. The line after it still
  // uses the captures, so the function must stay alive until the call is over.
  w->OnFileChange = [&](const std::string&, const std::string&) {
    w.reset();  // the last reference: the destructor runs on this event thread
    destroyed = true;
  };
  w->OnAny = [&](const std::string&, const std::string&) { ++anyCalls; };
  WatchRoot();
  tmp.Write("root/f");
  ASSERT_TRUE(WaitUntil([&] { return destroyed.load(); }));
  // OnAny normally follows OnFileChange for the same event, so a dispatch that went on after the
  // reset would show up here.
  EXPECT_EQ(anyCalls.load(), 0);  // nothing is dispatched after destruction
}

TEST(CallbackSlot, EmptyUntilAssignedAndEmptiedByAnEmptyFunction) {
  CallbackSlot<int(int)> slot;
  EXPECT_FALSE(slot);
  slot = [](int x) { return x + 1; };
  ASSERT_TRUE(slot);
  // Load returns a holder that shares the function, so emptying the slot on the next line does not
  // destroy it. Dispatch relies on this when a callback is replaced while it runs.
  auto held = slot.Load();
  slot = nullptr;
  EXPECT_FALSE(slot);
  EXPECT_EQ((*held)(1), 2);  // a call in progress keeps its function
}

}  // namespace
}  // namespace vs::fs
