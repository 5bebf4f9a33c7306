// End to end, as a desktop user of the source tree: the root step of
// scripts/start.sh, scripts/install-gate.sh, run by an unprivileged user
// through the real sudo and visudo, installs this build's gate and a rule
// that serves that user alone, and asks for nothing on a second run; and
// start.sh refuses root with the command that was meant.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace vs::e2e {
namespace {

constexpr char kGate[] = "/usr/local/lib/virusscan/virusscan-gate";
constexpr char kRules[] = "/etc/sudoers.d/virusscan";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(SetupScriptsE2e, InstallGateGivesTheUserTheGateAloneAndIsDoneOnce) {
  VS_E2E_ENTER_SANDBOX();
  ASSERT_TRUE(Capture({"useradd", "--create-home", "vs-desk"}).ok);
  // A fresh machine: the sandbox's own copy of the gate goes.
  ASSERT_TRUE(Capture({"rm", "-f", kGate, kRules}).ok);
  // Nobody can type a password here: the desktop user may run, without
  // one, just the commands the script runs as root.
  WriteFile("/etc/sudoers.d/vs-desk", "vs-desk ALL=(root) NOPASSWD: /usr/bin/install, /usr/sbin/visudo\n");
  ASSERT_EQ(::chmod("/etc/sudoers.d/vs-desk", 0440), 0);
  // Those two rules need no password either: the script's check must ask
  // about the gate itself.
  const std::string script = RepoDir() + "/scripts/install-gate.sh";
  const std::vector<std::string> asDesk = {"runuser", "-u", "vs-desk", "--", "bash", script, VS_E2E_BUILD_DIR};

  const Ran first = Capture(asDesk);
  ASSERT_TRUE(first.ok) << first.output;
  EXPECT_TRUE(Contains(first.output, "installing the gate as " + std::string(kGate))) << first.output;
  EXPECT_TRUE(Contains(first.output, "installing the sudo rules for vs-desk")) << first.output;
  struct stat st {};
  ASSERT_EQ(::stat(kGate, &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(ReadFile(kGate), ReadFile(std::string(VS_E2E_BUILD_DIR) + "/gate/virusscan-gate"));
  ASSERT_EQ(::stat(kRules, &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0440u);
  const Ran valid = Capture({"visudo", "-c"});
  EXPECT_TRUE(valid.ok) << valid.output;
  EXPECT_TRUE(Capture({"sudo", "-l", "-U", "vs-desk", kGate, "move", "/x"}).ok);
  EXPECT_FALSE(Capture({"sudo", "-l", "-U", "nobody", kGate, "move", "/x"}).ok);
  EXPECT_FALSE(Capture({"sudo", "-l", "-U", "vs-desk", "/usr/bin/nice", "-n", "15", "clamscan", "/x"}).ok);

  // Everything in place: nothing is installed again.
  const Ran second = Capture(asDesk);
  ASSERT_TRUE(second.ok) << second.output;
  EXPECT_FALSE(Contains(second.output, "installing")) << second.output;
  EXPECT_TRUE(Contains(second.output, "are in place")) << second.output;

  // Root needs no rules, and rules made for root would serve nobody.
  const Ran asRoot = Capture({"bash", script, VS_E2E_BUILD_DIR});
  EXPECT_FALSE(asRoot.ok);
  EXPECT_TRUE(Contains(asRoot.output, "run this as the desktop user")) << asRoot.output;
}

// Run as root, start.sh stops before it does anything, and names the
// command that watches the folders that were meant. (Inside the sandbox:
// run as anybody else, the script would go on and set the machine up.)
TEST(SetupScriptsE2e, StartRefusesRootWithTheRightCommand) {
  VS_E2E_ENTER_SANDBOX();
  const std::string start = RepoDir() + "/scripts/start.sh";
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> wants;
  };
  const Case cases[] = {
      {"through_sudo", {"SUDO_USER=vs-desk"}, {"not the folders of vs-desk", "Run it as vs-desk, without sudo",
                                               "  bash scripts/start.sh Projects\n"}},
      {"root_login", {"SUDO_USER="}, {"Log in as the desktop user", "  bash scripts/start.sh Projects\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {"/usr/bin/env"};
    argv.insert(argv.end(), c.env.begin(), c.env.end());
    argv.insert(argv.end(), {"bash", start, "Projects"});
    const Ran ran = Capture(argv);
    EXPECT_FALSE(ran.ok);
    for (const std::string& want : c.wants) {
      EXPECT_TRUE(Contains(ran.output, want)) << want << "\nin:\n" << ran.output;
    }
    EXPECT_FALSE(Contains(ran.output, "install-deps")) << ran.output;
  }
}

}  // namespace
}  // namespace vs::e2e
