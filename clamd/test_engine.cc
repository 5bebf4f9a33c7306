#include "clamd/test_engine.h"

#include <netinet/in.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/text.h"

namespace vs::clamd::testing {

std::string MakeTempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vs-clamd.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

void WriteMarkerDatabase(const std::string& dir) {
  std::ofstream(dir + "/vs-test.ndb") << "VsTest.Marker:0:*:" << HexEncode(kMarker) << "\n";
}

std::uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof in;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len) == 0) {
    port = ntohs(in.sin_port);
  }
  ::close(fd);
  return port;
}

TestEngine::TestEngine(const TestEngineOptions& options) : dir_(MakeTempDir()) {
  if (dir_.empty()) {
    failure_ = "mkdtemp failed";
    return;
  }
  ::mkdir((dir_ + "/db").c_str(), 0700);
  WriteMarkerDatabase(dir_ + "/db");
  if (!options.copyDatabaseFrom.empty()) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(options.copyDatabaseFrom, ec)) {
      std::filesystem::copy_file(entry.path(), dir_ + "/db/" + entry.path().filename().string(), ec);
    }
  }
  {
    std::ofstream conf(dir_ + "/clamd.conf");
    conf << "LocalSocket " << dir_ << "/clamd.sock\n"
         << "Foreground yes\n"
         << "DatabaseDirectory " << dir_ << "/db\n"
         << "LogFile " << dir_ << "/clamd.log\n";
    if (options.tcp) {
      port_ = FreePort();
      conf << "TCPSocket " << port_ << "\nTCPAddr 127.0.0.1\n";
    }
    conf << options.extraConfig;
  }
  Result<process::Child> child = process::Start({"clamd", "--config-file=" + dir_ + "/clamd.conf"});
  if (!child) {
    failure_ = child.error().message();
    return;
  }
  child_.emplace(std::move(*child));
  // Starting is the one wait that has to try again: the socket appears only
  // once the database is loaded. A tiny database takes milliseconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Ping(local(), {.connect = std::chrono::milliseconds(500)})) {
      ready_ = true;
      return;
    }
    if (auto ended = child_->WaitFor(std::chrono::milliseconds(20))) {
      std::ifstream log(dir_ + "/clamd.log");
      std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
      failure_ = "clamd ended: " + (ended->has_value() ? (*ended)->text() : ended->error().message()) +
                 "; its log:\n" + text;
      child_.reset();
      return;
    }
  }
  failure_ = "clamd never answered PING";
}

void TestEngine::Kill() {
  if (!child_) return;
  (void)child_->Signal(SIGKILL);
  (void)child_->Wait();
  child_.reset();
}

TestEngine::~TestEngine() {
  if (child_) {
    (void)child_->Signal(SIGTERM);
    (void)child_->WaitOrEnd(std::chrono::seconds(5));
  }
  std::error_code ignored;  // a test folder left behind is harmless
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

}  // namespace vs::clamd::testing
