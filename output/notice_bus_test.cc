// What desktop notices do when there is nobody to show them: no session bus
// (the real notify-send, in an environment that names none), or a
// notification server that never answers.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "output/notice.h"
#include "process/process.h"
#include "test_support/test_util.h"

namespace vs::output {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vs::TempDir;
using test_support::WriteFile;

constexpr std::int64_t kT = 1'700'000'000'000;

// Binds a Unix socket at `path`; the descriptor is left open for the test.
void MakeSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  path.copy(addr.sun_path, path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << path;
}

TEST(SessionBusExpected, ByAddressRuntimeFoldersSocketOrDisplay) {
  TempDir withSocket, withFile, empty;
  MakeSocket(withSocket / "bus");
  WriteFile(withFile / "bus", "not a socket");
  struct Case {
    const char* name;
    const char* address;
    std::string runtimeDir;  // "-" for unset
    const char* display;
    bool want;
  };
  const Case cases[] = {
      {"address", "unix:path=/run/user/1000/bus", "-", nullptr, true},
      {"socket_in_runtime_dir", nullptr, withSocket.str(), nullptr, true},
      {"empty_address_but_socket", "", withSocket.str(), nullptr, true},
      {"display_to_autolaunch_through", nullptr, "-", ":0", true},
      {"file_named_bus", nullptr, withFile.str(), nullptr, false},
      {"runtime_dir_without_bus", nullptr, empty.str(), nullptr, false},
      {"nothing", nullptr, "-", nullptr, false},
      {"all_empty", "", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SessionBusExpected(c.address, c.runtimeDir == "-" ? nullptr : c.runtimeDir.c_str(),
                                 c.display),
              c.want);
  }
}

TEST(SaysNoSessionBus, KnowsNotifySendsOwnTexts) {
  struct Case {
    const char* err;
    bool noBus;
    bool noServer;
  };
  // What notify-send 0.8 prints in each situation.
  const Case cases[] = {
      {"Cannot autolaunch D-Bus without X11 $DISPLAY\n", true, false},
      {"Could not connect: No such file or directory\n", true, false},
      {"Could not connect: Connection refused\n", true, false},
      {"Failed to execute child process \xE2\x80\x9C" "dbus-launch\xE2\x80\x9D (No such file or directory)\n",
       true, false},
      // A bus without a notification server: nobody owns the name, or the
      // program of its .service file ends at once.
      {"GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: The name "
       "org.freedesktop.Notifications was not provided by any .service files\n",
       false, true},
      {"Error calling StartServiceByName for org.freedesktop.Notifications: Process "
       "org.freedesktop.Notifications exited with status 1\n",
       false, true},
      // A server that refuses or answers too late is there.
      {"GDBus.Error:org.freedesktop.DBus.Error.AccessDenied: Rejected send message\n", false, false},
      {"Timeout was reached\n", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(SaysNoSessionBus(c.err), c.noBus);
    EXPECT_EQ(SaysNoNotificationServer(c.err), c.noServer);
  }
}

// Sets the environment variables that lead D-Bus clients to a bus for the
// length of a test, and restores them after.
class BusEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kNames) {
      const char* value = ::getenv(name);
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
    ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);  // an empty folder: no bus socket
  }
  void TearDown() override {
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      if (saved_[i]) {
        ::setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(kNames[i]);
      }
    }
  }

  // Returns notices that collect their warnings in warnings_.
  DesktopNotices Make(const std::string& command, std::chrono::milliseconds waitLimit = std::chrono::seconds(2)) {
    return DesktopNotices({.rootDir = "/opt/vs",
                           .command = command,
                           .waitLimit = waitLimit,
                           .warn = [this](std::string_view w) { warnings_.emplace_back(w); }},
                          clock_);
  }

  // Sends one notice that the rate limit lets through.
  void SendOne(DesktopNotices& notices) {
    clock_.AdvanceMillis(10'000);
    EXPECT_TRUE(notices.Send(Notice::kStart, "/h/Downloads/a.zip"));
  }

  static constexpr const char* kNames[] = {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "DISPLAY",
                                           "WAYLAND_DISPLAY"};
  TempDir runtime_;
  ManualClock clock_;
  std::vector<std::string> warnings_;

 private:
  std::vector<std::optional<std::string>> saved_;
};

#define SKIP_WITHOUT_NOTIFY_SEND()                                                     \
  if (::access("/usr/bin/notify-send", X_OK) != 0) {                                   \
    GTEST_SKIP() << "/usr/bin/notify-send is missing (Debian package libnotify-bin)"; \
  }

TEST_F(BusEnvironment, NoBusNamedIsSaidOnceAtStart) {
  SKIP_WITHOUT_NOTIFY_SEND();
  clock_.SetMillis(kT);
  DesktopNotices notices = Make("/usr/bin/notify-send");
  EXPECT_THAT(warnings_, ElementsAre(HasSubstr("no D-Bus session bus")));
  // The real notify-send fails for want of a bus; that is not said again.
  SendOne(notices);
  SendOne(notices);
  notices.Flush();
  EXPECT_EQ(warnings_.size(), 1u);
}

TEST_F(BusEnvironment, ABusNamedButAbsentIsSaidOnceWhenNotifySendFindsNone) {
  SKIP_WITHOUT_NOTIFY_SEND();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + runtime_ / "gone").c_str(), 1);
  clock_.SetMillis(kT);
  DesktopNotices notices = Make("/usr/bin/notify-send");
  EXPECT_TRUE(warnings_.empty());
  SendOne(notices);
  SendOne(notices);
  notices.Flush();
  EXPECT_THAT(warnings_,
              ElementsAre("no D-Bus session bus: notify-send says \"Could not connect: No such file "
                          "or directory\"; desktop notices cannot be shown"));
}

// A session bus of the test's own, ended with it.
class PrivateBus {
 public:
  // Starts dbus-daemon with `dir` for its socket and service files, without
  // a notification server unless `recorder` asks for the notice recorder
  // (which the bus starts on the first notice), and with `policy` added to
  // what everyone may do.
  void Start(const TempDir& dir, const std::string& policy, bool recorder) {
    ASSERT_EQ(::access("/usr/bin/dbus-daemon", X_OK), 0) << "/usr/bin/dbus-daemon is missing (Debian package dbus)";
    WriteFile(dir / "bus.conf",
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>session</type><listen>unix:dir=" + dir.str() + "</listen><auth>EXTERNAL</auth>"
              "<servicedir>" + dir.str() + "</servicedir><policy context=\"default\">"
              "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>" +
              policy + "</policy></busconfig>\n");
    if (recorder) {
      WriteFile(dir / "recorder.service", "[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=/usr/bin/python3 " +
                                              std::string(VS_NOTICE_RECORDER) + " " + dir / "notices.jsonl\n");
    }
    auto child = process::Start({"/usr/bin/dbus-daemon", "--config-file=" + dir / "bus.conf", "--nofork",
                                 "--print-address=1"},
                                {.pipeStdout = true});
    ASSERT_TRUE(child.has_value()) << child.error().message();
    daemon_.emplace(std::move(*child));
    // The address comes as one line once the bus listens.
    char c = 0;
    while (::read(daemon_->stdoutFd(), &c, 1) == 1 && c != '\n') address_ += c;
    ASSERT_FALSE(address_.empty()) << "dbus-daemon printed no address";
  }
  ~PrivateBus() {
    if (daemon_) (void)daemon_->WaitOrEnd(std::chrono::milliseconds(0));
  }
  const std::string& address() const { return address_; }

 private:
  std::optional<process::Child> daemon_;
  std::string address_;
};

// A bus without a notification server, then one whose policy refuses the
// notice: each cause is said once, in its own words, with what notify-send
// said, however many notices follow.
TEST_F(BusEnvironment, NoNotificationServerAndARefusedNoticeAreEachSaidOnce) {
  SKIP_WITHOUT_NOTIFY_SEND();
  TempDir emptyDir, refusingDir;
  PrivateBus empty, refusing;
  ASSERT_NO_FATAL_FAILURE(empty.Start(emptyDir, "", false));
  ASSERT_NO_FATAL_FAILURE(refusing.Start(refusingDir,
                                         "<deny send_destination=\"org.freedesktop.Notifications\" "
                                         "send_interface=\"org.freedesktop.Notifications\" send_member=\"Notify\"/>",
                                         true));
  clock_.SetMillis(kT);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", empty.address().c_str(), 1);
  // Long enough for the bus to start the recorder on a loaded machine.
  DesktopNotices notices = Make("/usr/bin/notify-send", std::chrono::seconds(20));
  for (const PrivateBus* bus : {&empty, &refusing}) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);  // read by each notify-send started
    SendOne(notices);
    SendOne(notices);
    notices.Flush();
  }
  EXPECT_THAT(warnings_,
              ElementsAre("no notification server on the session bus: notify-send says \"GDBus.Error:org.freedesktop."
                          "DBus.Error.ServiceUnknown: The name org.freedesktop.Notifications was not provided by any "
                          ".service files\"; desktop notices cannot be shown until one runs (a desktop session "
                          "starts one)",
                          AllOf(StartsWith("a desktop notice was refused (notify-send: exit status 1, "
                                           "\"GDBus.Error:org.freedesktop.DBus.Error.AccessDenied: "),
                                EndsWith("\"); later refusals are not told"))));
}

// A stand-in, because the point is a notify-send that never ends: the real
// one gives up after 25 s, which is exactly the stall this guards against.
// It ignores SIGTERM too, so only the SIGKILL that follows ends it.
TEST_F(BusEnvironment, ANotifySendThatHangsIsEndedAndSaidOnce) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  TempDir bin;
  WriteFile(bin / "notify-send", "#!/bin/sh\ntrap '' TERM\nexec sleep 600\n", 0755);
  clock_.SetMillis(kT);
  DesktopNotices notices = Make(bin / "notify-send", std::chrono::milliseconds(50));
  SendOne(notices);
  SendOne(notices);
  notices.Flush();  // returns: each hung child was ended
  EXPECT_THAT(warnings_, ElementsAre(HasSubstr("did not answer within 50 ms")));
}

}  // namespace
}  // namespace vs::output
