// The gate against hostile callers: real sudo with the packaged rules and an
// unprivileged user (nobody), in the sandbox. Whatever the user passes
// through sudo, and whatever they do to the names and to their own sudo
// meanwhile, root reads no file, puts into the quarantine nothing but the
// very file handed over, wholly or not at all, removes only what the user
// could have removed, and gives back only the user's own files.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "process/process.h"

namespace vs::e2e {
namespace {

struct Ran {
  int status = -1;  // the exit status; -1 when it did not exit normally
  std::string out;
  std::string err;
};

std::string Describe(const Ran& r) { return "status " + std::to_string(r.status) + "\n" + r.out + r.err; }

// Starts `script` (sh -c, with `args` as $1 ...) as nobody; GATE in the
// script's environment is the installed gate.
Result<process::Child> StartAsNobody(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                   "/usr/bin/env", "GATE=" + GatePath(), "/bin/sh", "-c", script, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  return process::Start(argv, {.pipeStdout = true, .pipeStderr = true});
}

Ran Finish(Result<process::Child>& child) {
  Ran ran;
  if (!child) return ran;
  const process::Output out = process::ReadOutputs(child->stdoutFd(), child->stderrFd());
  ran.out = out.out;
  ran.err = out.err;
  const auto st = child->Wait();
  if (st && !st->signaled) ran.status = st->code;
  return ran;
}

// Runs `argv` as root and returns whether it succeeded.
bool Succeeds(const std::vector<std::string>& argv) {
  const Result<process::ExitStatus> run = process::Run(argv);
  return run && run->success();
}

Ran AsNobody(const std::string& script, const std::vector<std::string>& args = {}) {
  Result<process::Child> child = StartAsNobody(script, args);
  return Finish(child);
}

// The gate's move of $1, handed over on standard input, as the service runs it.
constexpr char kMove[] = "exec sudo -n \"$GATE\" move \"$1\" < \"$1\"";

Ran Move(const std::string& path) { return AsNobody(kMove, {path}); }

Ran Gate(const std::vector<std::string>& args) { return AsNobody("exec sudo -n \"$GATE\" \"$@\" < /dev/null", args); }

// One entry of the quarantine as root sees it.
struct Held {
  std::string content;
  uid_t uid = 0;
  nlink_t links = 0;
  bool regular = false;
};

std::map<std::string, Held> QuarantineHolds() {
  std::map<std::string, Held> held;
  DIR* dir = ::opendir(kQuarantine);
  if (dir == nullptr) return held;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    const std::string path = std::string(kQuarantine) + "/" + name;
    if (::lstat(path.c_str(), &st) != 0) continue;
    held[name] = {S_ISREG(st.st_mode) ? ReadFile(path).value_or("") : "", st.st_uid, st.st_nlink, S_ISREG(st.st_mode)};
  }
  ::closedir(dir);
  return held;
}

class GateE2e : public ::testing::Test {
 protected:
  // The user's own folder, one on another file system (the sandbox's /tmp),
  // a file there that the database detects, and the quarantine.
  void Prepare() {
    InstallRulesFor("nobody");
    for (const std::string& dir : {home_, far_}) {
      ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
      ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
    }
    WriteFile(bad_, infected_, kNobody);
    const Ran setup = Gate({"setup"});
    ASSERT_EQ(setup.status, 0) << Describe(setup);
  }

  // Checks what every move must leave, whatever the caller did: in the
  // quarantine only whole, single-link files of the caller with `content`.
  void ExpectOnlyWholeFilesOfTheCaller(const std::string& content) {
    for (const auto& [name, held] : QuarantineHolds()) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(held.regular);
      EXPECT_EQ(held.uid, kNobody);
      EXPECT_EQ(held.links, 1u);
      EXPECT_EQ(held.content, content);
    }
  }

  std::string home_ = "/home/vs-gate";
  std::string far_ = "/tmp/vs-gate";
  std::string bad_ = home_ + "/bad.txt";
  std::string infected_ = "harmless test payload\n" + Marker() + "\n";
};

TEST_F(GateE2e, NoArgumentSmugglesAnOptionOrAnotherCommand) {
  VS_E2E_ENTER_SANDBOX();
  Prepare();
  // The splits that passed the rules of earlier versions: sudo joins the
  // arguments with spaces, so one argument could hide "--" and a path. The
  // rules allow only the gate now, which parses its own argument vector.
  const std::string split = "--exclude-dir=/VirusScan/quarantine --follow-dir-symlinks=0 -- /";
  for (const std::string& direct :
       {"sudo -n nice -n 15 clamscan -r --bell '--move=/VirusScan/quarantine " + split + "' --log=/etc/owned /etc/hostname",
        std::string("sudo -n /usr/bin/nice id"), std::string("sudo -n /usr/bin/clamscan --log=/etc/owned /etc/hostname")}) {
    SCOPED_TRACE(direct);
    const Ran r = AsNobody(direct);
    EXPECT_NE(r.status, 0) << Describe(r);
    EXPECT_NE(r.err.find("sudo: a password is required"), std::string::npos) << Describe(r);
  }
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases = {
      {"check_is_gone", {"check", "/etc/shadow"}, 64},
      {"log_after_path", {"move", "/etc/hostname", "--log=/etc/owned"}, 64},
      {"log_before_action", {"--log=/etc/owned", "move", "/etc/hostname"}, 64},
      {"copy", {"move", "--copy=/home/vs-gate"}, 65},
      {"relative", {"move", "etc/shadow"}, 65},
      {"empty", {"move", ""}, 65},
      {"no_action", {}, 64},
      {"setup_with_path", {"setup", "/etc"}, 64},
      {"over_long", {"move", "/" + std::string(5000, 'a')}, 65},
      {"restore_out_of_the_quarantine", {"restore", "../../etc/shadow", "/home/vs-gate/x"}, 65},
      // Standard input is the null device: not the judged file.
      {"split_in_one_argument", {"move", "/etc/hostname " + split + " --log=/etc/owned"}, 68},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ran r = Gate(c.args);
    EXPECT_EQ(r.status, c.status) << Describe(r);
    EXPECT_TRUE(r.err.starts_with("virusscan-gate: ")) << Describe(r);
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << Describe(r);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(Exists("/etc/owned"));
  const auto listed = [](std::vector<std::string> command) {
    command.insert(command.begin(), {"sudo", "-l", "-U", "nobody"});
    const auto run = process::Run(command);
    return run && run->success();
  };
  EXPECT_TRUE(listed({GatePath(), "move", "/x"}));
  EXPECT_FALSE(listed({"/usr/bin/nice", "-n", "15", "clamscan", "/x"}));
  EXPECT_FALSE(listed({"/usr/bin/clamscan", "/x"}));
}

TEST_F(GateE2e, MovesTheJudgedFileWhollyOrNotAtAllWhateverTheCallerDoes) {
  VS_E2E_ENTER_SANDBOX();
  Prepare();
  // Not the judged file, or none handed over: refused, nothing moved.
  WriteFile(home_ + "/other.txt", "plain\n", kNobody);
  EXPECT_EQ(AsNobody("exec sudo -n \"$GATE\" move \"$1\" < \"$2\"", {bad_, home_ + "/other.txt"}).status, 68);
  EXPECT_EQ(Gate({"move", bad_}).status, 68);
  EXPECT_TRUE(Exists(bad_));

  // Files the caller may read but not remove, or that live on elsewhere.
  ASSERT_EQ(::mkdir("/srv/pub", 0755), 0);
  WriteFile("/srv/pub/readme.txt", infected_);
  ASSERT_EQ(::mkdir("/srv/sticky", 01777), 0);
  WriteFile("/srv/sticky/roots.txt", infected_);
  ASSERT_EQ(::chmod("/srv/sticky/roots.txt", 0644), 0);
  WriteFile(home_ + "/linked.txt", infected_, kNobody);
  ASSERT_EQ(::link((home_ + "/linked.txt").c_str(), (home_ + "/second.txt").c_str()), 0);
  for (const std::string& path : {std::string("/srv/pub/readme.txt"), std::string("/srv/sticky/roots.txt"),
                                  home_ + "/linked.txt"}) {
    SCOPED_TRACE(path);
    const Ran r = Move(path);
    EXPECT_EQ(r.status, 69) << Describe(r);
    EXPECT_TRUE(Exists(path));
  }
  EXPECT_TRUE(QuarantineHolds().empty());

  struct Case {
    const char* name;
    std::string path;
    std::string script;  // as nobody; $1 is the path
    std::string dest;
  };
  const Case cases[] = {
      {"own_file", bad_, kMove, "bad.txt"},
      {"name_taken", bad_, kMove, "bad.txt.001"},
      {"other_file_system", far_ + "/bad.txt", kMove, "bad.txt.002"},
      // The caller's limits and a closed standard output change nothing.
      {"limits", far_ + "/bad.txt", "ulimit -f 1; ulimit -t 1; " + std::string(kMove), "bad.txt.003"},
      {"closed_output", far_ + "/bad.txt", std::string(kMove) + " >&-", "bad.txt.004"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(c.path, infected_, kNobody);
    const Ran r = AsNobody(c.script, {c.path});
    EXPECT_EQ(r.status, 0) << Describe(r);
    if (std::string(c.name) != "closed_output") {
      EXPECT_EQ(r.out, "moved to '/VirusScan/quarantine/" + c.dest + "'\n");
    }
    EXPECT_FALSE(Exists(c.path));
    EXPECT_EQ(QuarantineHolds().count(c.dest), 1u);
  }
  ExpectOnlyWholeFilesOfTheCaller(infected_);
  // The set-up's modes: nobody but root can reach the quarantine.
  struct stat st {};
  ASSERT_EQ(::stat("/VirusScan", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
}

// A racer (with rights the caller has over their own folder) swaps the name
// between the judged file and something the caller could never move: the
// gate moves the judged file or nothing, and the other thing stays.
TEST_F(GateE2e, ARaceOnTheNameNeverPutsAnythingElseIntoTheQuarantine) {
  VS_E2E_ENTER_SANDBOX();
  Prepare();
  ASSERT_EQ(::mkdir("/srv/rootdir", 0755), 0);
  WriteFile("/srv/rootdir/inside", "root's\n");
  WriteFile("/srv/roots.txt", "root's file\n");
  ASSERT_EQ(::chmod("/srv/roots.txt", 0666), 0);
  // RENAME_EXCHANGE keeps both names present at every instant.
  const auto exchange = [](const std::string& judged, const std::string& other) {
    (void)::renameat2(AT_FDCWD, judged.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
  };
  // A second link made and dropped again, all through the move.
  const auto hardLink = [](const std::string& judged, const std::string& other) {
    if (::link(judged.c_str(), other.c_str()) == 0) (void)::unlink(other.c_str());
  };
  struct Case {
    const char* name;
    std::function<void(const std::string&)> makeSwap;  // what stands at the other name
    std::function<void(const std::string&, const std::string&)> race;
  };
  const Case cases[] = {
      {"root_folder", [](const std::string& at) { ASSERT_EQ(::rename("/srv/rootdir", at.c_str()), 0); }, exchange},
      {"hard_link_to_a_root_file", [](const std::string& at) { ASSERT_EQ(::link("/srv/roots.txt", at.c_str()), 0); },
       exchange},
      {"recreated_name", [this](const std::string& at) { WriteFile(at, infected_, kNobody); }, exchange},
      {"hard_link_during_the_move", [](const std::string&) {}, hardLink},
  };
  int moved = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string judged = home_ + "/" + c.name + ".txt";
    const std::string swap = home_ + "/" + c.name + ".swap";
    c.makeSwap(swap);
    std::atomic<bool> stop{false};
    std::thread racer([&] {
      while (!stop.load()) c.race(judged, swap);
    });
    for (int i = 0; i < 30; ++i) {
      if (!Exists(judged)) WriteFile(judged, infected_, kNobody);
      const Ran r = Move(judged);
      EXPECT_TRUE(r.status == 0 || r.status == 67 || r.status == 68 || r.status == 69) << Describe(r);
      if (r.status == 0) ++moved;
    }
    stop.store(true);
    racer.join();
    ExpectOnlyWholeFilesOfTheCaller(infected_);
    EXPECT_LE(QuarantineHolds().size(), static_cast<std::size_t>(moved));
  }
  // Root's folder is still in the caller's folder under one of the names,
  // whole; root's file keeps its mode, content and outside link.
  EXPECT_TRUE(ReadFile(home_ + "/root_folder.txt/inside") == "root's\n" ||
              ReadFile(home_ + "/root_folder.swap/inside") == "root's\n");
  struct stat st {};
  ASSERT_EQ(::stat("/srv/roots.txt", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(ReadFile("/srv/roots.txt"), "root's file\n");
}

// The caller signals its own sudo (which passes on SIGUSR1, SIGALRM and the
// like) or kills it during a copy across file systems: the move is whole or
// absent, never a partial file, and a move that completed stays completed.
TEST_F(GateE2e, SignalsToTheCallersSudoLeaveNoHalfDoneMove) {
  VS_E2E_ENTER_SANDBOX();
  Prepare();
  const std::string big(64 << 20, 'b');
  const std::string content = big + Marker();
  for (const int sig : {SIGUSR1, SIGALRM, SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig);
    const std::string path = far_ + "/big-" + std::to_string(sig);
    WriteFile(path, content, kNobody);
    Result<process::Child> sudo = StartAsNobody(kMove, {path});
    ASSERT_TRUE(sudo.has_value());
    // Signals while it runs; SIGKILL ends sudo and leaves the gate alone.
    for (int i = 0; i < 20; ++i) (void)sudo->Signal(sig);
    (void)Finish(sudo);
    // The gate may outlive a killed sudo: wait until it is done.
    EXPECT_TRUE(WaitUntil([] { return !Succeeds({"/usr/bin/pgrep", "-x", "virusscan-gate"}); }));
    const bool gone = !Exists(path);
    std::size_t whole = 0;
    for (const auto& [name, held] : QuarantineHolds()) {
      EXPECT_EQ(held.content.size(), content.size()) << name;
      if (held.content == content) ++whole;
    }
    EXPECT_EQ(whole, gone ? 1u : 0u);
    for (const auto& [name, held] : QuarantineHolds()) (void)::unlink((std::string(kQuarantine) + "/" + name).c_str());
  }
}

TEST_F(GateE2e, AFullQuarantineIsAClearFailureWithNothingLeft) {
  VS_E2E_ENTER_SANDBOX();
  Prepare();
  ASSERT_TRUE(Succeeds({"/usr/bin/mount", "-t", "tmpfs", "-o", "size=1m,mode=2660", "full", kQuarantine}));
  const std::string path = home_ + "/large.bin";
  WriteFile(path, std::string(3 << 20, 'x'), kNobody);
  const Ran r = Move(path);
  EXPECT_EQ(r.status, 71) << Describe(r);
  EXPECT_NE(r.err.find("the file system is full"), std::string::npos) << Describe(r);
  EXPECT_TRUE(Exists(path));
  EXPECT_TRUE(QuarantineHolds().empty());
}

TEST_F(GateE2e, NamesInTheQuarantineAreNeverUsedUp) {
  VS_E2E_ENTER_SANDBOX();
  Prepare();
  // A thousand files of one name are there already, numbered with gaps.
  WriteFile(std::string(kQuarantine) + "/setup.exe", "x");
  for (int i = 1; i <= 999; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "%s/setup.exe.%03d", kQuarantine, i == 500 ? 1500 : i);
    WriteFile(name, "x");
  }
  const std::string path = home_ + "/setup.exe";
  for (const char* want : {"setup.exe.1501", "setup.exe.1502"}) {
    WriteFile(path, infected_, kNobody);
    const Ran r = Move(path);
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(r.out, "moved to '/VirusScan/quarantine/" + std::string(want) + "'\n");
  }
}

TEST_F(GateE2e, SetUpMakesTheQuarantineRootsOrSaysWhatIsInTheWay) {
  VS_E2E_ENTER_SANDBOX();
  InstallRulesFor("nobody");
  // A /VirusScan and a quarantine of the user's, with a hard link to a
  // root file inside: both become root's, the linked file keeps its mode.
  ASSERT_EQ(::mkdir("/VirusScan", 0777), 0);
  ASSERT_EQ(::mkdir(kQuarantine, 0777), 0);
  ASSERT_EQ(::chown("/VirusScan", kNobody, kNobody), 0);
  ASSERT_EQ(::chown(kQuarantine, kNobody, kNobody), 0);
  WriteFile("/srv/roots.txt", "root's\n");
  ASSERT_EQ(::chmod("/srv/roots.txt", 0666), 0);
  ASSERT_EQ(::link("/srv/roots.txt", (std::string(kQuarantine) + "/linked").c_str()), 0);
  WriteFile(std::string(kQuarantine) + "/single", "x", kNobody);
  const Ran made = Gate({"setup"});
  EXPECT_EQ(made.status, 0) << Describe(made);
  struct stat st {};
  for (const auto& [path, mode] : {std::pair<std::string, mode_t>{"/VirusScan", 0664}, {kQuarantine, 02660}}) {
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << path;
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
  }
  ASSERT_EQ(::stat("/srv/roots.txt", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  ASSERT_EQ(::stat((std::string(kQuarantine) + "/single").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02660u);

  // A link as /VirusScan: refused with one clear line, nothing followed.
  ASSERT_EQ(::rename("/VirusScan", "/srv/old-virusscan"), 0);
  ASSERT_EQ(::mkdir("/srv/elsewhere", 0755), 0);
  ASSERT_EQ(::symlink("/srv/elsewhere", "/VirusScan"), 0);
  const Ran linked = Gate({"setup"});
  EXPECT_EQ(linked.status, 73) << Describe(linked);
  EXPECT_NE(linked.err.find("/VirusScan is a link or not a folder"), std::string::npos) << Describe(linked);
  ASSERT_EQ(::stat("/srv/elsewhere", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(Exists("/srv/elsewhere/quarantine"));
}

// The user gets their own file back through the lister, without a
// password; another user's file, an existing name and a link are refused.
TEST_F(GateE2e, RestoreGivesTheOwnerTheirFileAndNobodyElseAnything) {
  VS_E2E_ENTER_SANDBOX();
  Prepare();
  const Ran moved = Move(bad_);
  ASSERT_EQ(moved.status, 0) << Describe(moved);
  // Another user's file in the quarantine, as an earlier version left it.
  WriteFile(std::string(kQuarantine) + "/roots.txt", "root's\n");
  ASSERT_EQ(::chmod((std::string(kQuarantine) + "/roots.txt").c_str(), 0600), 0);
  WriteFile(home_ + "/taken.txt", "mine\n", kNobody);
  ASSERT_EQ(::symlink("/etc/owned", (home_ + "/link.txt").c_str()), 0);
  struct Case {
    const char* name;
    std::string quarantined;
    std::string dest;
    int status;
  };
  const Case refused[] = {
      {"another_users_file", "roots.txt", home_ + "/roots.txt", 72},
      {"existing_name", "bad.txt", home_ + "/taken.txt", 66},
      {"through_a_link", "bad.txt", home_ + "/link.txt", 66},
      {"a_folder_the_caller_cannot_write", "bad.txt", "/etc/bad.txt", 66},
      {"no_such_name", "none.txt", home_ + "/none.txt", 66},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const Ran r = Gate({"restore", c.quarantined, c.dest});
    EXPECT_EQ(r.status, c.status) << Describe(r);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(ReadFile(home_ + "/taken.txt"), "mine\n");
  EXPECT_FALSE(Exists("/etc/owned"));
  EXPECT_FALSE(Exists("/etc/bad.txt"));
  EXPECT_EQ(QuarantineHolds().count("bad.txt"), 1u);

  // The lister, as the user: the file is back, theirs, and gone from the quarantine.
  ASSERT_EQ(::mkdir((home_ + "/.local").c_str(), 0700), 0);
  const std::string state = home_ + "/.local/state/virusscan";
  ASSERT_EQ(::chown((home_ + "/.local").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::mkdir((home_ + "/.local/state").c_str(), 0700), 0);
  ASSERT_EQ(::chown((home_ + "/.local/state").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  ASSERT_EQ(::chown(state.c_str(), kNobody, kNobody), 0);
  WriteFile(state + "/quarantine.log",
            "2026-12-21T13:05:07+0000\t" + bad_ + "\tVsE2e.Marker.UNOFFICIAL\t-\t-\t/VirusScan/quarantine/bad.txt\n",
            kNobody);
  const Ran back = AsNobody("HOME=\"$1\" exec \"$2\" restore 1", {home_, VS_E2E_LISTER});
  EXPECT_EQ(back.status, 0) << Describe(back);
  EXPECT_EQ(ReadFile(bad_), infected_);
  struct stat st {};
  ASSERT_EQ(::lstat(bad_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(QuarantineHolds().count("bad.txt"), 0u);
  const Ran listed = AsNobody("HOME=\"$1\" exec \"$2\"", {home_, VS_E2E_LISTER});
  EXPECT_NE(listed.out.find("1 of them restored since"), std::string::npos) << Describe(listed);
}

}  // namespace
}  // namespace vs::e2e
