// End to end, as a user who installs the Debian package: inside the sandbox
// (its overlay root takes every change), the package is built with CPack from
// this build's install rules, checked by lintian, installed with dpkg,
// checked, used to run the service on a scratch home until detected files are
// quarantined and listed, one of them restored through the lister, and purged
// again, which must leave nothing behind but the user's data.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace vs::e2e {
namespace {

namespace fs = std::filesystem;

// Every path below the folders a package may touch, except dpkg's own
// database and logs, which record that the package was there.
std::set<std::string> SystemFiles() {
  std::set<std::string> paths;
  for (const char* top : {"/usr", "/etc", "/var/lib", "/opt", "/lib"}) {
    std::error_code ec;
    if (fs::is_symlink(top, ec)) continue;  // /lib -> usr/lib on a merged-/usr system
    for (fs::recursive_directory_iterator it(top, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      const std::string p = it->path().string();
      if (p.starts_with("/var/lib/dpkg") || p.starts_with("/var/lib/clamav")) {
        if (it->is_directory(ec)) it.disable_recursion_pending();
        continue;
      }
      paths.insert(p);
    }
  }
  return paths;
}

std::vector<std::string> Difference(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::vector<std::string> out;
  for (const std::string& p : a) {
    if (!b.contains(p)) out.push_back(p);
  }
  return out;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += "  " + l + "\n";
  return out;
}

TEST(PackageE2e, InstallsRunsQuarantinesAndPurgesCleanly) {
  VS_E2E_ENTER_SANDBOX();
  // Two users for the sudo rules, made first: making users leaves backup
  // files in /etc that are not the package's doing.
  ASSERT_TRUE(Capture({"useradd", "--create-home", "vs-pkg-user"}).ok);
  ASSERT_TRUE(Capture({"useradd", "vs-pkg-other"}).ok);
  const std::set<std::string> before = SystemFiles();

  // Build the package from this build's install rules, into the sandbox's
  // /tmp. The install step writes its manifest into the build folder, which
  // the sandbox shows read-only: an overlay on it takes that write instead.
  const std::string buildDir = fs::path(VS_E2E_CPACK_CONFIG).parent_path().string();
  ASSERT_TRUE(Capture({"mkdir", "-p", "/tmp/build-upper", "/tmp/build-work"}).ok);
  const Ran overlay = Capture({"mount", "-t", "overlay", "vs-e2e-build", "-o",
                               "lowerdir=" + buildDir + ",upperdir=/tmp/build-upper,workdir=/tmp/build-work",
                               buildDir});
  ASSERT_TRUE(overlay.ok) << overlay.output;
  const Ran built = Capture({"cpack", "--config", VS_E2E_CPACK_CONFIG, "-B", "/tmp/pkg"});
  ASSERT_TRUE(built.ok) << built.output;
  std::string deb;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator("/tmp/pkg", ec)) {
    if (e.path().extension() == ".deb") deb = e.path().string();
  }
  ASSERT_FALSE(deb.empty()) << "no .deb in /tmp/pkg:\n" << built.output;
  // Debian's own checks: no error and no warning. Notes of the kinds
  // "information", "pedantic" and "experimental" do not fail it.
  const Ran linted = Capture({"lintian", "--fail-on", "error,warning", deb});
  EXPECT_TRUE(linted.ok) << linted.output;
  const Ran installed = Capture({"dpkg", "-i", deb});
  ASSERT_TRUE(installed.ok) << installed.output;

  // The installed files, the unit and the sudo rules for the package's group.
  const std::string daemon = "/usr/lib/virusscan/virusscand";
  const std::string unit = "/usr/lib/systemd/user/virusscan.service";
  const std::string gate = "/usr/lib/virusscan/virusscan-gate";
  const std::vector<std::string> files = {daemon, gate,
                                          "/usr/lib/virusscan/assets/blue.png",
                                          "/usr/lib/virusscan/assets/green.png",
                                          "/usr/lib/virusscan/assets/red.png",
                                          "/usr/bin/virusscan-quarantine",
                                          unit,
                                          "/usr/share/virusscan/sudoers.virusscan",
                                          "/usr/share/doc/virusscan/copyright",
                                          "/usr/share/doc/virusscan/changelog.gz",
                                          "/usr/share/man/man1/virusscan-quarantine.1.gz",
                                          "/usr/share/man/man8/virusscand.8.gz"};
  for (const std::string& path : files) {
    EXPECT_TRUE(Exists(path)) << path;
  }
  const std::string unitText = ReadFile(unit).value_or("");
  EXPECT_NE(unitText.find("\nExecStart=" + daemon + "\n"), std::string::npos) << unitText;
  // As the user's service manager would load it; it needs a runtime folder.
  ASSERT_TRUE(Capture({"install", "-d", "-m", "0700", "/run/vs-pkg-runtime"}).ok);
  const Ran verified = Capture(
      {"/usr/bin/env", "XDG_RUNTIME_DIR=/run/vs-pkg-runtime", "systemd-analyze", "--user", "verify", unit});
  EXPECT_TRUE(verified.ok) << verified.output;
  // A start that always fails is given up: the burst of starts, RestartSec
  // apart, fits in the interval. What it writes is the user's alone.
  const auto setting = [&](const std::string& key) {
    const std::size_t at = unitText.find("\n" + key + "=");
    if (at == std::string::npos) return std::string();
    const std::size_t from = at + key.size() + 2;
    return unitText.substr(from, unitText.find('\n', from) - from);
  };
  const auto micros = [](const std::string& span) -> long long {
    const Ran ran = Capture({"systemd-analyze", "timespan", span});
    const std::size_t at = ran.output.find("μs: ");
    return ran.ok && at != std::string::npos ? std::stoll(ran.output.substr(at + 5)) : -1;
  };
  const std::string burst = setting("StartLimitBurst");
  ASSERT_FALSE(burst.empty()) << unitText;
  EXPECT_GT(micros(setting("StartLimitIntervalSec")), std::stoll(burst) * micros(setting("RestartSec"))) << unitText;
  EXPECT_EQ(setting("UMask"), "0077");
  EXPECT_EQ(setting("KeyringMode"), "private");
  EXPECT_EQ(setting("NoNewPrivileges"), "");  // it would stop sudo

  // Hardened as every Debian package is (VS_HARDEN, the default but under a
  // sanitizer): PIE, stack protector, _FORTIFY_SOURCE, relro and bind-now.
  // Control-flow protection is not among Debian 12's flags.
  if (VS_E2E_HARDENED) {
    ASSERT_EQ(::access("/usr/bin/hardening-check", X_OK), 0) << "hardening-check is missing (Debian package devscripts)";
    const Ran hardened = Capture({"/usr/bin/hardening-check", "--nocfprotection", gate, daemon});
    EXPECT_TRUE(hardened.ok) << hardened.output;
  }

  // The gate is root's, and nobody else may change it.
  struct stat st {};
  ASSERT_EQ(::stat(gate.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(ReadFile("/usr/share/virusscan/sudoers.virusscan").value_or("").find("@GATE@"), std::string::npos);
  ASSERT_EQ(::stat("/etc/sudoers.d/virusscan", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0440u);
  EXPECT_EQ(st.st_uid, 0u);
  const Ran sudoers = Capture({"visudo", "-c"});
  EXPECT_TRUE(sudoers.ok) << sudoers.output;
  ASSERT_NE(::getgrnam("virusscan"), nullptr);
  // The one-line enabling of the README: a member of the group may run the
  // gate, a user outside it may not, and nobody may run clamscan or nice.
  ASSERT_TRUE(Capture({"usermod", "--append", "--groups", "virusscan", "vs-pkg-user"}).ok);
  auto may = [&](const std::string& user, std::vector<std::string> command) {
    command.insert(command.begin(), {"sudo", "-l", "-U", user});
    return Capture(command).ok;
  };
  const std::vector<std::string> check = {gate, "move", "/home/vs-pkg-user/Downloads/x -y"};
  EXPECT_TRUE(may("vs-pkg-user", check));
  EXPECT_FALSE(may("vs-pkg-other", check));
  EXPECT_FALSE(may("vs-pkg-user", {"/usr/bin/nice", "-n", "15", "clamscan", "--", "/"}));
  EXPECT_FALSE(may("vs-pkg-user", {"/usr/bin/clamscan", "/"}));
  // Joined, but the service runs with the groups of an older login, as a
  // user's service manager keeps them: it says so and what helps, not to
  // join the group. (Without any supplementary group sudo would read the
  // group database instead, so the stale list holds the user's own group.)
  {
    const passwd* member = ::getpwnam("vs-pkg-user");
    ASSERT_NE(member, nullptr);
    const std::string id = std::to_string(member->pw_uid), gid = std::to_string(member->pw_gid);
    MakeHome(member->pw_dir, member->pw_uid);
    Daemon stale(member->pw_dir, std::nullopt, {},
                 {.env = {},
                  .wrapper = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + gid, "--groups=" + gid},
                  .waitFor = {},
                  .exe = daemon});
    EXPECT_TRUE(stale.WaitForErrors("your account is in the group virusscan, but this service runs without it"))
        << stale.Errors();
    EXPECT_NE(stale.Errors().find("Log out of every session"), std::string::npos) << stale.Errors();
    EXPECT_EQ(stale.Errors().find("join the group"), std::string::npos) << stale.Errors();
  }

  // The installed service on a scratch home: detected downloads are
  // quarantined, recorded and listed with their restore commands. The second
  // is written once the first is in, so that the numbers are known.
  const std::string home = "/home/vs-pkg";
  MakeHome(home);
  const std::string file = home + "/Downloads/bad download.txt";
  const std::string second = home + "/Downloads/second.txt";
  const std::string content = "harmless test payload\n" + Marker() + "\n";
  const std::string record = home + "/.local/state/virusscan/quarantine.log";
  {
    Daemon service(home, std::nullopt, {}, daemon);
    WriteFile(file, content);
    ASSERT_TRUE(WaitUntil([&] { return Exists(record) && !Exists(file); })) << service.Output();
    EXPECT_EQ(ReadFile("/VirusScan/quarantine/bad download.txt"), content);
    WriteFile(second, content);
    // The record line is written after the move: wait for it.
    ASSERT_TRUE(WaitUntil([&] {
      const std::string lines = ReadFile(record).value_or("");
      return std::count(lines.begin(), lines.end(), '\n') == 2;
    })) << service.Output();
    EXPECT_EQ(ReadFile("/VirusScan/quarantine/second.txt"), content);
  }
  const std::vector<std::string> lister = {"/usr/bin/env", "HOME=" + home, "/usr/bin/virusscan-quarantine"};
  const Ran listed = Capture(lister);
  ASSERT_TRUE(listed.ok) << listed.output;
  for (const std::string& want :
       {std::string("2 files quarantined"), std::string("VsE2e.Marker.UNOFFICIAL"), "file:     " + file,
        "size:     " + std::to_string(content.size()) + " bytes",
        std::string("now:      /VirusScan/quarantine/bad download.txt"),
        std::string("state:    in the quarantine; put it back with: virusscan-quarantine restore 1")}) {
    EXPECT_NE(listed.output.find(want), std::string::npos) << want << "\nin:\n" << listed.output;
  }

  // The first one restored through the lister and the package's gate, outside the
  // watched folders; the listing then shows it restored.
  const std::string kept = home + "/kept.txt";
  std::vector<std::string> restore = lister;
  restore.insert(restore.end(), {"restore", "1", kept});
  const Ran restored = Capture(restore);
  ASSERT_TRUE(restored.ok) << restored.output;
  EXPECT_EQ(ReadFile(kept), content);
  EXPECT_FALSE(Exists("/VirusScan/quarantine/bad download.txt"));
  const Ran relisted = Capture(lister);
  EXPECT_NE(relisted.output.find("2 files quarantined, 1 of them restored since"), std::string::npos)
      << relisted.output;
  EXPECT_NE(relisted.output.find(" to " + kept + "\n"), std::string::npos) << relisted.output;

  // Purged, the package leaves the user's data and nothing else.
  const Ran purged = Capture({"dpkg", "--purge", "virusscan"});
  ASSERT_TRUE(purged.ok) << purged.output;
  EXPECT_EQ(::getgrnam("virusscan"), nullptr);
  EXPECT_FALSE(Exists("/etc/sudoers.d/virusscan"));
  const std::set<std::string> after = SystemFiles();
  EXPECT_EQ(Difference(after, before), std::vector<std::string>{})
      << "left behind:\n" << Join(Difference(after, before));
  EXPECT_EQ(Difference(before, after), std::vector<std::string>{})
      << "removed:\n" << Join(Difference(before, after));
  EXPECT_TRUE(Exists(record));
  EXPECT_TRUE(Exists(kept));
  EXPECT_TRUE(Exists("/VirusScan/quarantine/second.txt"));
}

}  // namespace
}  // namespace vs::e2e
