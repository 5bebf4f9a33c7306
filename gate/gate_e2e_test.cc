// The gate against hostile callers: real sudo with the packaged rules, the
// real clamscan and an unprivileged user (nobody), in the sandbox. Whatever
// the user passes through sudo, root runs nothing but the gate's fixed
// commands, on files the user could open, and moves only what the user
// could have removed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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

// Runs `argv` as nobody, with standard input from `input` (the null device
// when empty).
Ran AsNobody(std::vector<std::string> argv, const std::string& input = "") {
  argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                             "/bin/sh", "-c", "exec \"$@\" < \"$0\"", input.empty() ? "/dev/null" : input});
  Ran ran;
  auto child = process::Start(argv, {.pipeStdout = true, .pipeStderr = true});
  if (!child) return ran;
  const process::Output out = process::ReadOutputs(child->stdoutFd(), child->stderrFd());
  ran.out = out.out;
  ran.err = out.err;
  const auto st = child->Wait();
  if (st && !st->signaled) ran.status = st->code;
  return ran;
}

Ran Gate(const std::vector<std::string>& args, const std::string& input = "") {
  std::vector<std::string> argv = {"sudo", "-n", GatePath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return AsNobody(argv, input);
}

std::string Describe(const Ran& r) { return "status " + std::to_string(r.status) + "\n" + r.out + r.err; }

class GateE2e : public ::testing::Test {
 protected:
  // The user's own folder, and a file there that the database detects.
  void Prepare() {
    InstallRulesFor("nobody");
    ASSERT_EQ(::mkdir(home_.c_str(), 0755), 0);
    ASSERT_EQ(::chown(home_.c_str(), kNobody, kNobody), 0);
    WriteFile(bad_, infected_, kNobody);
    const Ran setup = Gate({"setup"});
    ASSERT_EQ(setup.status, 0) << Describe(setup);
  }

  std::string home_ = "/home/vs-gate";
  std::string bad_ = home_ + "/bad.txt";
  std::string infected_ = "harmless test payload\n" + Marker() + "\n";
};

TEST_F(GateE2e, NoArgumentSmugglesAnOptionOrAnotherCommand) {
  VS_E2E_ENTER_SANDBOX();
  Prepare();
  // The splits that passed the rules of earlier versions: sudo joins the
  // arguments with spaces, so one argument could hide "--" and a path, and
  // clamscan then obeyed --log= as root. The rules allow only the gate now.
  const std::string split = "--exclude-dir=/VirusScan/quarantine --follow-dir-symlinks=0 --follow-file-symlinks=0 -- /";
  const std::vector<std::vector<std::string>> direct = {
      {"sudo", "-n", "nice", "-n", "15", "clamscan", "-r", "--alert-exceeds-max=yes", split, "--log=/etc/owned",
       "/etc/hostname"},
      {"sudo", "-n", "nice", "-n", "15", "clamscan", "-r", "--bell", "--move=/VirusScan/quarantine " + split,
       "--log=/etc/owned", "/etc/hostname"},
      {"sudo", "-n", "nice", "-n", "15", "clamscan", "-r", "--bell", "--move=/VirusScan/quarantine",
       "--exclude-dir=/VirusScan/quarantine", "--follow-dir-symlinks=0", "--follow-file-symlinks=0", "--",
       "/etc/hostname --log=/etc/owned"},
      {"sudo", "-n", "/usr/bin/nice", "id"},
      {"sudo", "-n", "/usr/bin/clamscan", "--log=/etc/owned", "/etc/hostname"},
  };
  for (const auto& argv : direct) {
    SCOPED_TRACE(argv.back());
    const Ran r = AsNobody(argv);
    EXPECT_NE(r.status, 0) << Describe(r);
    EXPECT_NE(r.err.find("sudo: a password is required"), std::string::npos) << Describe(r);
  }
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases = {
      {"log_after_path", {"check", "/etc/hostname", "--log=/etc/owned"}, 64},
      {"log_before_action", {"--log=/etc/owned", "check", "/etc/hostname"}, 64},
      {"database", {"check", "--database=/home/vs-gate", "/etc/shadow"}, 64},
      {"database_as_path", {"check", "--database=/home/vs-gate"}, 65},
      {"remove", {"check", "--remove"}, 65},
      {"copy", {"move", "--copy=/home/vs-gate"}, 65},
      {"extra_path", {"check", "/etc/hostname", "/etc/shadow"}, 64},
      {"relative", {"check", "etc/shadow"}, 65},
      {"empty", {"check", ""}, 65},
      {"no_action", {}, 64},
      {"setup_with_path", {"setup", "/etc"}, 64},
      {"over_long", {"check", "/" + std::string(5000, 'a')}, 65},
      // One argument is one path, whatever it holds: no such file.
      {"split_in_one_argument", {"check", "/etc/hostname " + split + " --log=/etc/owned"}, 66},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ran r = Gate(c.args);
    EXPECT_EQ(r.status, c.status) << Describe(r);
    EXPECT_TRUE(r.err.starts_with("virusscan-gate: ")) << Describe(r);
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << Describe(r);
    EXPECT_EQ(r.out, "");  // nothing ran
  }
  EXPECT_FALSE(Exists("/etc/owned"));
  // What sudo itself says of the rules.
  const auto listed = [](std::vector<std::string> command) {
    command.insert(command.begin(), {"sudo", "-l", "-U", "nobody"});
    const auto run = process::Run(command);
    return run && run->success();
  };
  EXPECT_TRUE(listed({GatePath(), "check", "/x"}));
  EXPECT_FALSE(listed({"/usr/bin/nice", "-n", "15", "clamscan", "/x"}));
  EXPECT_FALSE(listed({"/usr/bin/clamscan", "/x"}));
  EXPECT_FALSE(listed({"/usr/bin/chmod", "0664", "/VirusScan"}));
}

TEST_F(GateE2e, ReadsOnlyWhatTheCallerCouldOpen) {
  VS_E2E_ENTER_SANDBOX();
  Prepare();
  const Ran found = Gate({"check", bad_}, bad_);
  EXPECT_EQ(found.status, 1) << Describe(found);
  EXPECT_NE(found.out.find("stdin: VsE2e.Marker.UNOFFICIAL FOUND\n"), std::string::npos) << Describe(found);

  // Root's own files, reached by name, by a link and by a hard link.
  ASSERT_EQ(::mkdir("/root/private", 0700), 0);
  WriteFile("/root/private/secret.txt", infected_);
  ASSERT_EQ(::chmod("/root/private/secret.txt", 0600), 0);
  ASSERT_EQ(::symlink("/root/private/secret.txt", (home_ + "/link.txt").c_str()), 0);
  ASSERT_EQ(::link("/root/private/secret.txt", (home_ + "/hard.txt").c_str()), 0);
  ASSERT_EQ(::mkfifo((home_ + "/pipe").c_str(), 0666), 0);
  struct Case {
    const char* name;
    std::string path;
    int status;
  };
  const Case cases[] = {
      {"root_only_file", "/root/private/secret.txt", 66},
      {"link_as_the_file", home_ + "/link.txt", 67},
      {"hard_link_to_root_only", home_ + "/hard.txt", 66},
      {"fifo", home_ + "/pipe", 67},  // and no wait for a writer
      {"missing", home_ + "/none", 66},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ran r = Gate({"check", c.path});
    EXPECT_EQ(r.status, c.status) << Describe(r);
    EXPECT_EQ(r.out.find("FOUND"), std::string::npos) << Describe(r);
  }
  // Standard input that is not the file at the path: refused.
  WriteFile(home_ + "/other.txt", "plain\n", kNobody);
  EXPECT_EQ(Gate({"check", bad_}, home_ + "/other.txt").status, 68);
}

// A folder on the way swapped back and forth for a link to a root-only
// folder while the gate runs: it never reads what is behind the link.
TEST_F(GateE2e, AFolderSwappedForALinkDuringTheCheckLeadsNowhere) {
  VS_E2E_ENTER_SANDBOX();
  Prepare();
  ASSERT_EQ(::mkdir("/root/private", 0700), 0);
  WriteFile("/root/private/f.txt", infected_);
  const std::string real = home_ + "/real";
  const std::string swap = home_ + "/swap";
  const std::string path = home_ + "/d/f.txt";
  ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
  WriteFile(real + "/f.txt", "plain\n", kNobody);
  ASSERT_EQ(::symlink("/root/private", swap.c_str()), 0);
  ASSERT_EQ(::rename(real.c_str(), (home_ + "/d").c_str()), 0);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // RENAME_EXCHANGE keeps "d" present at every instant.
    while (!stop.load()) (void)::renameat2(AT_FDCWD, (home_ + "/d").c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
  });
  for (int i = 0; i < 40; ++i) {
    const Ran r = Gate({"check", path});
    EXPECT_TRUE(r.status == 0 || r.status == 66 || r.status == 67) << Describe(r);
    EXPECT_EQ(r.out.find("FOUND"), std::string::npos) << Describe(r);
  }
  stop.store(true);
  swapper.join();
}

TEST_F(GateE2e, MovesOnlyTheJudgedFileThatTheCallerCouldRemove) {
  VS_E2E_ENTER_SANDBOX();
  Prepare();
  // Not the judged file, or none handed over: refused, nothing moved.
  WriteFile(home_ + "/other.txt", "plain\n", kNobody);
  EXPECT_EQ(Gate({"move", bad_}, home_ + "/other.txt").status, 68);
  EXPECT_EQ(Gate({"move", bad_}).status, 68);
  EXPECT_TRUE(Exists(bad_));

  // Files the caller may read but not remove, or that live on elsewhere.
  ASSERT_EQ(::mkdir("/srv/pub", 0755), 0);
  WriteFile("/srv/pub/readme.txt", infected_);
  ASSERT_EQ(::mkdir("/srv/sticky", 01777), 0);
  WriteFile("/srv/sticky/roots.txt", infected_);
  WriteFile(home_ + "/linked.txt", infected_, kNobody);
  ASSERT_EQ(::link((home_ + "/linked.txt").c_str(), (home_ + "/second.txt").c_str()), 0);
  for (const std::string& path : {std::string("/srv/pub/readme.txt"), std::string("/srv/sticky/roots.txt"),
                                  home_ + "/linked.txt"}) {
    SCOPED_TRACE(path);
    const Ran r = Gate({"move", path}, path);
    EXPECT_EQ(r.status, 69) << Describe(r);
    EXPECT_TRUE(Exists(path));
  }

  // The caller's own file: moved, the name kept; a clash gets a number.
  const Ran moved = Gate({"move", bad_}, bad_);
  EXPECT_EQ(moved.status, 0) << Describe(moved);
  EXPECT_EQ(moved.out, "moved to '/VirusScan/quarantine/bad.txt'\n");
  EXPECT_FALSE(Exists(bad_));
  EXPECT_EQ(ReadFile("/VirusScan/quarantine/bad.txt"), infected_);
  WriteFile(bad_, infected_ + "again\n", kNobody);
  EXPECT_EQ(Gate({"move", bad_}, bad_).out, "moved to '/VirusScan/quarantine/bad.txt.001'\n");

  // From another file system (the sandbox's /tmp): copied, then unlinked.
  const std::string far = "/tmp/vs-gate/far.txt";
  ASSERT_EQ(::mkdir("/tmp/vs-gate", 0755), 0);
  ASSERT_EQ(::chown("/tmp/vs-gate", kNobody, kNobody), 0);
  WriteFile(far, infected_, kNobody);
  const Ran copied = Gate({"move", far}, far);
  EXPECT_EQ(copied.status, 0) << Describe(copied);
  EXPECT_FALSE(Exists(far));
  EXPECT_EQ(ReadFile("/VirusScan/quarantine/far.txt"), infected_);

  // The set-up's modes: nobody but root can reach the quarantine.
  struct stat st {};
  ASSERT_EQ(::stat("/VirusScan", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  ASSERT_EQ(::stat("/VirusScan/quarantine", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02660u);
}

}  // namespace
}  // namespace vs::e2e
