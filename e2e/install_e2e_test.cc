// End to end, as a user who builds from source: inside the sandbox, this
// build is installed with `cmake --install` (as root, the default prefix),
// the installed rules template is filled in for one unprivileged user and
// checked by sudo itself, and the installed service, run as that user,
// quarantines a detected download through the installed gate.
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace vs::e2e {
namespace {

TEST(InstallE2e, ASourceInstallGivesARootGateAndRulesThatServeItsUser) {
  VS_E2E_ENTER_SANDBOX();
  ASSERT_TRUE(Capture({"useradd", "--create-home", "--user-group", "vs-src-user"}).ok);
  const passwd* pw = ::getpwnam("vs-src-user");
  ASSERT_NE(pw, nullptr);
  const uid_t uid = pw->pw_uid;
  ASSERT_EQ(pw->pw_gid, uid);  // the harness runs the service with gid = uid
  const std::string home = pw->pw_dir;

  // The install writes its manifest into the build folder, which the sandbox
  // shows read-only: an overlay on it takes that write instead.
  const std::string build = VS_E2E_BUILD_DIR;
  ASSERT_TRUE(Capture({"mkdir", "-p", "/tmp/build-upper", "/tmp/build-work"}).ok);
  const Ran overlay = Capture({"mount", "-t", "overlay", "vs-e2e-build", "-o",
                               "lowerdir=" + build + ",upperdir=/tmp/build-upper,workdir=/tmp/build-work", build});
  ASSERT_TRUE(overlay.ok) << overlay.output;
  const Ran installed = Capture({"cmake", "--install", build, "--prefix", "/usr/local"});
  ASSERT_TRUE(installed.ok) << installed.output;

  const std::string gate = "/usr/local/lib/virusscan/virusscan-gate";
  struct stat st {};
  ASSERT_EQ(::stat(gate.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  const std::string rules = ReadFile("/usr/local/share/virusscan/sudoers.virusscan").value_or("");
  EXPECT_EQ(rules.find("@GATE@"), std::string::npos) << rules;
  EXPECT_NE(rules.find("@USER@ ALL=(root) NOPASSWD: " + gate + "\n"), std::string::npos) << rules;

  // The rules, as the README installs them for one user.
  const Ran filled = Capture({"/bin/sh", "-c",
                              "sed 's/@USER@/vs-src-user/' /usr/local/share/virusscan/sudoers.virusscan "
                              "> /tmp/virusscan.sudoers && visudo -cf /tmp/virusscan.sudoers && "
                              "install -o root -g root -m 0440 /tmp/virusscan.sudoers /etc/sudoers.d/virusscan"});
  ASSERT_TRUE(filled.ok) << filled.output;
  EXPECT_TRUE(Capture({"sudo", "-l", "-U", "vs-src-user", gate, "move", "/x"}).ok);
  EXPECT_FALSE(Capture({"sudo", "-l", "-U", "vs-src-user", "/usr/bin/nice", "-n", "15", "clamscan", "/x"}).ok);
  EXPECT_FALSE(Capture({"sudo", "-l", "-U", "nobody", gate, "move", "/x"}).ok);

  // The installed service as that user: the gate quarantines a detected
  // download, and the start says nothing is missing.
  MakeHome(home, uid);
  const std::string file = home + "/Downloads/setup.exe";
  const std::string content = "harmless test payload\n" + Marker() + "\n";
  Daemon service(home, uid, {}, "/usr/local/lib/virusscan/virusscand");
  WriteFile(file, content, uid);
  ASSERT_TRUE(service.WaitForOutput(ReportText(file, 1))) << service.Output() << service.Errors();
  EXPECT_FALSE(Exists(file));
  EXPECT_EQ(ReadFile("/VirusScan/quarantine/setup.exe"), content);
  EXPECT_EQ(service.Errors().find("every scan will fail"), std::string::npos) << service.Errors();
}

}  // namespace
}  // namespace vs::e2e
