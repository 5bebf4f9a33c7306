// Set-up cost and burst completeness of the folder watcher, side by side with
// `inotifywait -r` and a bare floor loop (list folders, inotify_add_watch,
// nothing else: what the kernel costs), on generated trees of 10,000 and
// 50,000 folders (depth 3 to 4). Each contender runs in a child process of
// its own, so its peak memory (ru_maxrss) is its alone; set-up time is taken
// from spawn to "watches ready" for all alike, and each set-up is set
// against the floor's of the same repetition.
//
//   watcher_bench [--folders=10000,50000] [--files=20000] [--repeat=5] [--tmp=/tmp]
//                 [--rounds=10] [--round-folders=10000] [--before=OTHER/watcher_bench]
//                 [--limit=50] [--limit-folders=111] [--rescan-ms=30000]
//
// --before adds the watcher of another build of this program (its child
// mode) as one more contender everywhere. Then the burst goal: in each of
// --rounds rounds, 8 writers make --files files in a tree of --round-folders
// folders; printed per round and contender are the writers' time, the drain
// time (burst start to the last file reported), the files reported, our
// overflow count and each drain's ratio to inotifywait's. The rounds run
// twice: one watcher at a time (the order turning each round), and every
// watcher on the same burst at once, where the writers' speed, which a busy
// machine changes from one burst to the next, is the same for all. Last, the
// watch limit: in a user namespace of its own (never on the machine), the
// limit is lowered to --limit, a tree of --limit-folders folders is watched,
// and printed are the refused watches and how long a file in the deepest
// unwatched folder took to be reported.
//
// One run on a 15-core machine (load about 2), beside the build before the
// watcher's walk and burst work (--before), 10 rounds each:
//   set-up over the floor, 10,000 folders: ours 1.08, before 1.30, inotifywait 1.33;
//                          50,000 folders: ours 1.17, before 1.23, inotifywait 1.33
//   (two more runs, at load 7 and beside another benchmark: ours 0.95-1.08 and
//   1.01-1.18, before 1.24-1.44 and 1.13-1.18)
//   burst drain over inotifywait's, 90th percentile, one at a time: ours 1.13, before 1.34;
//                                    every watcher on one burst:    ours 1.00, before 1.28
//   overflows: none; every file reported in every round by all three. Our
//   drain ended with the writers in every round (ours keeps up; before
//   trailed them by 10-60 ms), so one at a time the ratio is the writers'
//   own speed from one burst to the next. Watch limit 50 with 111 folders:
//   62 watches refused; a file in an unwatched folder reported 30.0 s later
//   (the rescan interval).
//
// Compare figures only within one run: a busy machine is several times slower.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "fs/fs.h"

namespace {

using Clock = std::chrono::steady_clock;
std::string gBefore;  // --before: another build's watcher_bench, whose watcher runs beside ours
constexpr auto kQuiet = std::chrono::seconds(5);  // a burst is over after this long without a report
constexpr uint32_t kMask = IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE |
                           IN_DELETE_SELF | IN_MOVE_SELF;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// ---------------------------------------------------------------- tree

// Levels of 10, 100 and 1,000 folders, the rest spread over the third level.
std::vector<std::string> makeTree(const std::string& root, int folders) {
  std::vector<std::string> all;
  std::vector<std::string> level{root};
  for (int depth = 0; depth < 3; ++depth) {
    std::vector<std::string> next;
    for (const std::string& p : level) {
      for (int i = 0; i < 10; ++i) next.push_back(p + "/d" + std::to_string(i));
    }
    for (const std::string& p : next) ::mkdir(p.c_str(), 0755);
    all.insert(all.end(), next.begin(), next.end());
    level = std::move(next);
  }
  for (int i = 0; static_cast<int>(all.size()) < folders; ++i) {
    const std::string p = level[i % level.size()] + "/e" + std::to_string(i / level.size());
    ::mkdir(p.c_str(), 0755);
    all.push_back(p);
  }
  return all;
}

std::string burstName(const std::vector<std::string>& folders, int i) {
  return folders[(static_cast<std::size_t>(i) * 7919) % folders.size()] + "/burst-" + std::to_string(i);
}

void writeBurst(const std::vector<std::string>& folders, int files, int writers) {
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      for (int i = w; i < files; i += writers) {
        const int fd = ::open(burstName(folders, i).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) continue;
        (void)!::write(fd, "burst burst data", 16);
        ::close(fd);
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

void removeBurst(const std::vector<std::string>& folders, int files) {
  for (int i = 0; i < files; ++i) ::unlink(burstName(folders, i).c_str());
}

// ---------------------------------------------------------------- children

// Counts distinct burst files reported; Wait ends when all came or none came
// for kQuiet.
class Tally {
 public:
  explicit Tally(std::size_t expect) : expect_(expect) {}
  void Add(const std::string& path) {
    if (path.find("/burst-") == std::string::npos) return;
    std::lock_guard<std::mutex> lock(mu_);
    // Wakes the waiter only at the end: a wake per file would cost the
    // reporting thread a system call per event, which is the bench's cost,
    // not the watcher's.
    if (seen_.insert(path).second && seen_.size() >= expect_) cv_.notify_all();
  }
  std::size_t Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      const std::size_t before = seen_.size();
      if (before >= expect_) return before;
      cv_.wait_for(lock, kQuiet, [&] { return seen_.size() >= expect_; });
      if (seen_.size() == before) return before;  // nothing for kQuiet
    }
  }

 private:
  const std::size_t expect_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_set<std::string> seen_;
};

void addTree(int fd, const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> subs;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_type == DT_DIR && std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      subs.push_back(dir + "/" + e->d_name);
    }
  }
  ::closedir(d);
  for (const std::string& s : subs) {
    ::inotify_add_watch(fd, s.c_str(), kMask);
    addTree(fd, s);
  }
}

// The floor: list folders and add watches; for the burst, count IN_CREATE
// names straight off the descriptor.
int runFloor(const std::string& dir, int expect) {
  const int fd = ::inotify_init1(IN_CLOEXEC);
  ::inotify_add_watch(fd, dir.c_str(), kMask);
  addTree(fd, dir);
  std::printf("READY\n");
  std::fflush(stdout);
  std::unordered_set<std::string> seen;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    if (static_cast<int>(seen.size()) >= expect) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kQuiet).count())) <= 0) break;
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    for (ssize_t pos = 0; pos < n;) {
      inotify_event ev;
      std::memcpy(&ev, buf.data() + pos, sizeof ev);
      if ((ev.mask & IN_CREATE) != 0 && ev.len > 0) {
        seen.insert(std::to_string(ev.wd) + "/" + (buf.data() + pos + sizeof ev));
      }
      pos += static_cast<ssize_t>(sizeof ev + ev.len);
    }
  }
  std::printf("COUNT %zu 0\n", seen.size());
  return 0;
}

int runOurs(const std::string& dir, int expect) {
  Tally tally(static_cast<std::size_t>(expect));
  auto w = vs::fs::Watcher();
  w->OnFileChange = [&](const std::string& p, const std::string&) { tally.Add(p); };
  if (!w->WatchDir(dir).has_value()) return 1;
  std::printf("READY\n");
  std::fflush(stdout);
  const std::size_t n = tally.Wait();
  std::printf("COUNT %zu %llu\n", n, static_cast<unsigned long long>(w->Stats().queueOverflows));
  std::fflush(stdout);
  (void)w->CloseWatcher("*", vs::fs::CloseMode::kNow);
  w.reset();
  return 0;
}

// ---------------------------------------------------------------- parent

struct Spawned {
  pid_t pid = -1;
  int out = -1;  // child's stdout
  int err = -1;  // child's stderr
};

Spawned spawn(const std::vector<std::string>& argv) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  return {pid, out[0], err[0]};
}

// Reads `fd` until a line containing `marker`; returns false at end of file.
bool readUntil(int fd, const std::string& marker, std::string* carry) {
  char buf[4096];
  while (carry->find(marker) == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    carry->append(buf, n);
  }
  return true;
}

struct Run {
  double setup = 0;        // seconds from spawn to ready
  double drain = 0;        // seconds from the burst's start until every file was reported
  double written = 0;      // seconds from the burst's start until the writers were done
  std::size_t reported = 0;
  unsigned long long overflows = 0;
  double peakMiB = 0;
  bool ok = false;
};

double reap(pid_t pid) {
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// One contender in a child process: "floor", "ours", "before" or
// "inotifywait", started and watching until Finish.
class Contender {
 public:
  Contender(std::string self, std::string who) : self_(std::move(self)), who_(std::move(who)) {}
  ~Contender() { Finish(); }
  Contender(const Contender&) = delete;
  Contender& operator=(const Contender&) = delete;

  // Starts the child watching `dir` for a burst of `expect` files (0: none)
  // and returns once its watches are set up (run.setup); false if it failed.
  bool Start(const std::string& dir, int expect) {
    const auto t0 = Clock::now();
    if (who_ == "inotifywait") {
      s_ = spawn({"inotifywait", "-m", "-r", "--format", "%w%f", "-e",
                  "modify,attrib,moved_from,moved_to,create,delete,delete_self,move_self", dir});
      if (!readUntil(s_.err, "Watches established", &carry_)) return false;
      tally_ = std::make_unique<Tally>(static_cast<std::size_t>(expect));
      reader_ = std::thread([this] {
        std::string line;
        char buf[65536];
        for (ssize_t n; (n = ::read(s_.out, buf, sizeof buf)) > 0;) {
          for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] != '\n') {
              line += buf[i];
              continue;
            }
            tally_->Add(line);
            line.clear();
          }
        }
      });
    } else {
      // "before": the watcher of another build of this program (--before).
      const std::string& program = who_ == "before" ? gBefore : self_;
      s_ = spawn({program, "--child=" + (who_ == "before" ? std::string("ours") : who_), "--dir=" + dir,
                  "--expect=" + std::to_string(expect)});
      if (!readUntil(s_.out, "READY", &carry_)) return false;
    }
    run.setup = secondsSince(t0);
    run.ok = true;
    return true;
  }

  // Waits until the child reported every file of the burst begun at
  // `burst` (or gave up: see Tally); sets run.drain and run.reported.
  void WaitDone(Clock::time_point burst) {
    if (tally_) {
      run.reported = tally_->Wait();
      run.drain = secondsSince(burst);
      return;
    }
    if (readUntil(s_.out, "COUNT", &carry_)) run.drain = secondsSince(burst);
  }

  // Ends the child; sets run.peakMiB and, for ours, the counts it printed.
  void Finish() {
    if (s_.pid < 0) return;
    if (tally_) {
      ::kill(s_.pid, SIGTERM);
    } else {
      char buf[4096];
      for (ssize_t n; (n = ::read(s_.out, buf, sizeof buf)) > 0;) carry_.append(buf, n);  // to the child's end
      const std::size_t at = carry_.find("COUNT");
      if (at != std::string::npos) std::sscanf(carry_.c_str() + at, "COUNT %zu %llu", &run.reported, &run.overflows);
    }
    run.peakMiB = reap(s_.pid);
    if (reader_.joinable()) reader_.join();
    ::close(s_.out);
    ::close(s_.err);
    s_ = {};
  }

  Run run;

 private:
  const std::string self_, who_;
  Spawned s_;
  std::string carry_;
  std::unique_ptr<Tally> tally_;  // inotifywait's reports, read by reader_
  std::thread reader_;
};

// Runs one contender alone. With writers > 0 a burst of `files` follows the
// set-up.
Run runOne(const std::string& self, const std::string& who, const std::string& dir,
           const std::vector<std::string>& folders, int files, int writers) {
  Contender c(self, who);
  if (!c.Start(dir, writers > 0 ? files : 0)) return Run{};
  if (writers > 0) {
    const auto burst = Clock::now();
    writeBurst(folders, files, writers);
    c.run.written = secondsSince(burst);
    c.WaitDone(burst);
  }
  c.Finish();
  if (writers > 0) removeBurst(folders, files);
  return c.run;
}

// Runs every contender in `who` on one burst at once: the same writes under
// the same load, so a drain ratio compares the watchers alone.
std::vector<Run> runTogether(const std::string& self, const std::vector<std::string>& who, const std::string& dir,
                             const std::vector<std::string>& folders, int files, int writers) {
  std::vector<std::unique_ptr<Contender>> all;
  for (const std::string& w : who) {
    all.push_back(std::make_unique<Contender>(self, w));
    if (!all.back()->Start(dir, files)) return std::vector<Run>(who.size());
  }
  const auto burst = Clock::now();
  std::vector<std::thread> waiters;
  for (auto& c : all) waiters.emplace_back([&c, burst] { c->WaitDone(burst); });
  writeBurst(folders, files, writers);
  const double written = secondsSince(burst);
  for (std::thread& t : waiters) t.join();
  std::vector<Run> out;
  for (auto& c : all) {
    c->Finish();
    c->run.written = written;
    out.push_back(c->run);
  }
  removeBurst(folders, files);
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The nearest-rank percentile `p` (0 < p <= 1): the smallest value that at
// least p of the values do not exceed.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

// The burst goal: 8 writers, `files` files, `rounds` rounds, watched by ours
// and `inotifywait -r` (and the --before build's watcher). One at a time
// (`together` false), each round's contenders face the same burst one after
// the other, in an order that turns each round; together, all of them watch
// one burst at once, so that the writers' own speed, which a busy machine
// changes from one burst to the next, is the same for each.
void burstRounds(const std::string& self, const std::string& tmp, int folders, int files, int rounds,
                 bool together) {
  if (rounds <= 0 || folders <= 0) return;
  std::string dir = tmp + "/watcher_bench.XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return;
  const std::vector<std::string> tree = makeTree(dir, folders);
  (void)runOne(self, "floor", dir, tree, files, 0);
  std::vector<std::string> who = {"ours", "inotifywait"};
  if (!gBefore.empty()) who.push_back("before");
  std::printf("\n== burst rounds, %s: %d files from 8 writers into %zu folders; drain = burst start to last "
              "file reported (written: until the writers were done)\n",
              together ? "every watcher on the same burst" : "one watcher at a time", files, tree.size());
  std::printf("%-5s", "");
  for (const std::string& w : who) std::printf(" | %-29s", w.c_str());
  std::printf(" | drain ratio to\n%-5s", "round");
  for (std::size_t c = 0; c < who.size(); ++c) std::printf(" | %8s %8s %6s %4s", "written", "drain", "files", "ovf");
  std::printf(" | inotifywait\n");
  std::vector<int> overflowRounds(who.size()), incomplete(who.size());
  std::vector<std::vector<double>> ratios(who.size());  // rounds inotifywait completed
  // Every round: where inotifywait lost events, its drain is the time until
  // its quiet wait gave up, which no watcher that reported everything exceeds.
  std::vector<std::vector<double>> allRatios(who.size());
  for (int k = 0; k < rounds; ++k) {
    std::vector<Run> got(who.size());
    if (together) {
      got = runTogether(self, who, dir, tree, files, 8);
    } else {
      for (std::size_t n = 0; n < who.size(); ++n) {
        const std::size_t c = (n + static_cast<std::size_t>(k)) % who.size();
        got[c] = runOne(self, who[c], dir, tree, files, 8);
      }
    }
    std::printf("%-5d", k + 1);
    for (std::size_t c = 0; c < who.size(); ++c) {
      overflowRounds[c] += got[c].overflows > 0;
      incomplete[c] += static_cast<int>(got[c].reported) != files;
      std::printf(" | %8.3f %8.3f %6zu %4llu", got[c].written, got[c].drain, got[c].reported, got[c].overflows);
    }
    // A round where inotifywait lost events ends with its quiet wait, not
    // with its last report: no ratio to judge by.
    const Run& theirs = got[1];
    const bool theirsComplete = static_cast<int>(theirs.reported) == files && theirs.drain > 0;
    std::printf(" |");
    for (std::size_t c = 0; c < who.size(); ++c) {
      if (c == 1) continue;
      const double ratio = theirsComplete ? got[c].drain / theirs.drain : 0;
      if (theirsComplete) ratios[c].push_back(ratio);
      if (theirs.drain > 0) allRatios[c].push_back(got[c].drain / theirs.drain);
      std::printf(" %s %.2f", who[c].c_str(), ratio);
    }
    std::printf("%s\n", theirsComplete ? "" : " (inotifywait lost events: not counted)");
    std::fflush(stdout);
  }
  for (std::size_t c = 0; c < who.size(); ++c) {
    std::printf("%s: overflow in %d of %d rounds, incomplete in %d\n", who[c].c_str(), overflowRounds[c], rounds,
                incomplete[c]);
  }
  for (std::size_t c = 0; c < who.size(); ++c) {
    if (c == 1) continue;
    std::printf("drain ratio %s/inotifywait over the %zu rounds inotifywait completed: median %.2f, 90th "
                "percentile %.2f (goal <= 1.2), max %.2f; over all %zu rounds: 90th percentile %.2f\n",
                who[c].c_str(), ratios[c].size(), median(ratios[c]), percentile(ratios[c], 0.9),
                percentile(ratios[c], 1.0), allRatios[c].size(), percentile(allRatios[c], 0.9));
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// The watch limit: a child in a user namespace of its own (root there) lowers
// the limit to `limit`, watches a tree of `folders` folders three levels deep,
// and reports how many folders were refused and how long a file written into
// the deepest unwatched folder took to be reported by the rescans.
int runLimit(const std::string& dir, int limit, int rescanMs) {
  {
    std::FILE* f = std::fopen("/proc/sys/user/max_inotify_watches", "w");
    if (f == nullptr) return 2;
    std::fprintf(f, "%d\n", limit);
    if (std::fclose(f) != 0) return 2;
  }
  Tally late(1);
  auto w = vs::fs::Watcher({.unwatchedRescanInterval = std::chrono::milliseconds(rescanMs)});
  w->OnFileChange = [&](const std::string& p, const std::string&) { late.Add(p); };
  if (!w->WatchDir(dir).has_value()) return 1;
  const vs::fs::WatcherStats st = w->Stats();
  // The last folder in walk order is refused for sure.
  std::string deepest = dir;
  for (;;) {
    std::vector<std::string> subs;
    for (const auto& e : std::filesystem::directory_iterator(deepest)) {
      if (e.is_directory()) subs.push_back(e.path());
    }
    if (subs.empty()) break;
    deepest = *std::max_element(subs.begin(), subs.end());
  }
  const auto t0 = Clock::now();
  const int fd = ::open((deepest + "/burst-late").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
  std::size_t got = 0;
  for (auto until = t0 + std::chrono::milliseconds(rescanMs) * 3; got == 0 && Clock::now() < until;) got = late.Wait();
  std::printf("LIMIT %llu %llu %.3f %zu\n", static_cast<unsigned long long>(st.refusedWatches),
              static_cast<unsigned long long>(st.unwatchedFolders), secondsSince(t0), got);
  std::fflush(stdout);
  return 0;
}

void limitFigures(const std::string& self, const std::string& tmp, int limit, int folders, int rescanMs) {
  if (limit <= 0 || folders <= 0) return;
  std::string dir = tmp + "/watcher_bench.XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return;
  int made = 0;
  for (int a = 0; made < folders; ++a) {
    const std::string top = dir + "/a" + std::to_string(a);
    ::mkdir(top.c_str(), 0755);
    ++made;
    for (int b = 0; b < 10 && made < folders; ++b, ++made) {
      const std::string mid = top + "/b" + std::to_string(b);
      ::mkdir(mid.c_str(), 0755);
      if (made + 1 < folders) ::mkdir((mid + "/c").c_str(), 0755), ++made;
    }
  }
  Spawned s = spawn({"unshare", "--user", "--map-root-user", self, "--child=limit", "--dir=" + dir,
                     "--limit=" + std::to_string(limit), "--rescan-ms=" + std::to_string(rescanMs)});
  std::string carry;
  char buf[4096];
  for (ssize_t n; (n = ::read(s.out, buf, sizeof buf)) > 0;) carry.append(buf, n);
  (void)reap(s.pid);
  ::close(s.out);
  ::close(s.err);
  unsigned long long refused = 0, unwatched = 0;
  double seconds = 0;
  std::size_t got = 0;
  const std::size_t at = carry.find("LIMIT");
  std::printf("\n== watch limit %d, %d folders, rescans every %.1f s\n", limit, made, rescanMs / 1000.0);
  if (at == std::string::npos ||
      std::sscanf(carry.c_str() + at, "LIMIT %llu %llu %lf %zu", &refused, &unwatched, &seconds, &got) != 4) {
    std::printf("not measured (no private user namespace here?)\n");
  } else {
    std::printf("refused watches %llu, unwatched folders %llu; a file in the deepest unwatched folder "
                "was reported after %.2f s%s\n",
                refused, unwatched, seconds, got ? "" : " (NOT reported)");
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

std::string flag(int argc, char** argv, const std::string& name, const std::string& fallback) {
  const std::string prefix = "--" + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return argv[i] + prefix.size();
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string child = flag(argc, argv, "child", "");
  if (!child.empty()) {
    const std::string dir = flag(argc, argv, "dir", "");
    const int expect = std::atoi(flag(argc, argv, "expect", "0").c_str());
    if (child == "limit") {
      return runLimit(dir, std::atoi(flag(argc, argv, "limit", "50").c_str()),
                      std::atoi(flag(argc, argv, "rescan-ms", "30000").c_str()));
    }
    return child == "floor" ? runFloor(dir, expect) : runOurs(dir, expect);
  }
  ::signal(SIGPIPE, SIG_IGN);
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
  const int files = std::atoi(flag(argc, argv, "files", "20000").c_str());
  const int repeat = std::max(1, std::atoi(flag(argc, argv, "repeat", "5").c_str()));
  const std::string tmp = flag(argc, argv, "tmp", "/tmp");
  std::vector<int> sizes;
  for (const std::string& s : {flag(argc, argv, "folders", "10000,50000")}) {
    for (std::size_t pos = 0; pos <= s.size();) {
      const std::size_t comma = std::min(s.find(',', pos), s.size());
      sizes.push_back(std::atoi(s.substr(pos, comma - pos).c_str()));
      pos = comma + 1;
    }
  }
  gBefore = flag(argc, argv, "before", "");
  std::vector<std::string> who = {"floor", "ours", "inotifywait"};
  if (!gBefore.empty()) who.push_back("before");
  for (int folders : sizes) {
    if (folders <= 0) continue;  // --folders= : the burst rounds only
    std::string dir = tmp + "/watcher_bench.XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) return 1;
    const std::vector<std::string> tree = makeTree(dir, folders);
    (void)runOne(self, "floor", dir, tree, files, 0);  // warm the dentry cache
    std::printf("\n== %zu folders (+ root), medians of %d set-ups (/floor: median of each set-up over the floor's "
                "in the same repetition); burst of %d files\n",
                tree.size(), repeat, files);
    std::vector<std::vector<double>> setups(who.size());
    for (int rep = 0; rep < repeat; ++rep) {
      for (std::size_t k = 0; k < who.size(); ++k) setups[k].push_back(runOne(self, who[k], dir, tree, files, 0).setup);
    }
    const double waitS = median(setups[2]);
    std::printf("%-12s %9s %9s %12s | %-22s %-22s\n", "", "set-up s", "/floor", "/inotifywait", "burst 1 writer",
                "burst 8 writers");
    for (std::size_t k = 0; k < who.size(); ++k) {
      const double s = median(setups[k]);
      // Each set-up against the floor's of the same repetition, then the
      // median of those ratios: a load that changes between repetitions
      // changes both sides of each ratio alike.
      std::vector<double> againstFloor;
      for (int rep = 0; rep < repeat; ++rep) againstFloor.push_back(setups[k][rep] / setups[0][rep]);
      std::string bursts;
      double peak = 0;
      for (int writers : {1, 8}) {
        const Run b = runOne(self, who[k], dir, tree, files, writers);
        peak = std::max(peak, b.peakMiB);
        char cell[64];
        std::snprintf(cell, sizeof cell, "%6zu/%d%s %-5s", b.reported, files, b.overflows ? " ovf" : "",
                      b.ok ? "" : "FAIL");
        bursts += std::string(cell) + " ";
      }
      std::printf("%-12s %9.3f %9.2f %12.2f | %s peak %.1f MiB\n", who[k].c_str(), s, median(againstFloor),
                  s / waitS, bursts.c_str(), peak);
      std::fflush(stdout);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  for (const bool together : {false, true}) {
    burstRounds(self, tmp, std::atoi(flag(argc, argv, "round-folders", "10000").c_str()), files,
                std::max(1, std::atoi(flag(argc, argv, "rounds", "10").c_str())), together);
  }
  limitFigures(self, tmp, std::atoi(flag(argc, argv, "limit", "50").c_str()),
               std::atoi(flag(argc, argv, "limit-folders", "111").c_str()),
               std::atoi(flag(argc, argv, "rescan-ms", "30000").c_str()));
  return 0;
}
