/*
 * Prepares signature databases, archives and a configuration for tests and runs a real clamd on
 * them. The TestEngine constructor does its work in a fixed order: temporary folder, database,
 * configuration, process, then pings until the socket answers. It reports trouble through failure_
 * and leaves ready_ false instead of throwing, so a test must check ok() first. The destructor
 * stops the process before it removes the folder the process works in. Archives and versioned
 * databases are made by outside programs, python3 and sigtool.
 */
#include "clamd/test_engine.h"

#include <netinet/in.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/text.h"
#include "base/unique_fd.h"

namespace vs::clamd::testing {

namespace {

// /etc/clamav/clamd.conf as the clamav-daemon package (1.4.6) ships it, less
// where it listens, logs and finds its database, whether it detaches, and
// the user it runs as, which each test sets for itself. Note what is
// missing: AlertExceedsMax.
constexpr char kDebianShipped[] =
    "ScanMail true\nScanArchive true\nArchiveBlockEncrypted false\nMaxDirectoryRecursion 15\n"
    "FollowDirectorySymlinks false\nFollowFileSymlinks false\nReadTimeout 180\nMaxThreads 12\n"
    "MaxConnectionQueueLength 15\nLogClean false\nLogVerbose false\nPreludeEnable no\n"
    "PreludeAnalyzerName ClamAV\nOfficialDatabaseOnly false\nSelfCheck 3600\nDebug false\n"
    "ScanPE true\nMaxEmbeddedPE 10M\nScanOLE2 true\nScanPDF true\nScanHTML true\n"
    "MaxHTMLNormalize 10M\nMaxHTMLNoTags 2M\nMaxScriptNormalize 5M\nMaxZipTypeRcg 1M\nScanSWF true\n"
    "ExitOnOOM false\nLeaveTemporaryFiles false\nAlgorithmicDetection true\nScanELF true\n"
    "IdleTimeout 30\nCrossFilesystems true\nPhishingSignatures true\nPhishingScanURLs true\n"
    "PhishingAlwaysBlockSSLMismatch false\nPhishingAlwaysBlockCloak false\n"
    "PartitionIntersection false\nDetectPUA false\nScanPartialMessages false\n"
    "HeuristicScanPrecedence false\nStructuredDataDetection false\nCommandReadTimeout 30\n"
    "SendBufTimeout 200\nMaxQueue 100\nExtendedDetectionInfo true\nOLE2BlockMacros false\n"
    "AllowAllMatchScan true\nForceToDisk false\nDisableCertCheck false\nDisableCache false\n"
    "MaxScanTime 120000\nMaxScanSize 100M\nMaxFileSize 25M\nMaxRecursion 16\nMaxFiles 10000\n"
    "MaxPartitions 50\nMaxIconsPE 100\nPCREMatchLimit 10000\nPCRERecMatchLimit 5000\n"
    "PCREMaxFileSize 25M\nScanXMLDOCS true\nScanHWP3 true\nMaxRecHWP3 16\nStreamMaxLength 25M\n"
    "Bytecode true\nBytecodeSecurity TrustSigned\nBytecodeTimeout 60000\nOnAccessMaxFileSize 5M\n";

}  // namespace

Status WriteZip(const std::string& path, const std::vector<ZipMember>& members) {
  // Python's zipfile deflates the padding to almost nothing, so a member of
  // tens of MiB makes an archive of tens of KiB.
  std::vector<std::string> argv = {
      "python3", "-c",
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    for i in range(2, len(sys.argv), 3):\n"
      "        tail = bytes.fromhex(sys.argv[i + 2])\n"
      "        with z.open(sys.argv[i], 'w') as m:\n"
      "            left = int(sys.argv[i + 1]) - len(tail)\n"
      "            while left > 0:\n"
      "                n = min(left, 1 << 20)\n"
      "                m.write(b'a' * n)\n"
      "                left -= n\n"
      "            m.write(tail)\n",
      path};
  // The script reads its arguments in threes after the path: name, size, tail. The tail travels as
  // hex because an argument cannot hold a zero byte. A tail longer than `size` is written whole,
  // without padding.
  for (const ZipMember& m : members) {
    argv.insert(argv.end(), {m.name, std::to_string(m.size), HexEncode(m.tail)});
  }
  Result<process::ExitStatus> run = process::Run(argv);
  // A program that could not be run is told apart from one that ran and failed, whose exit status
  // goes into the message.
  if (!run) return Fail(run.error());
  if (!run->success()) return Fail(TextError("python3 zipfile for " + path + ": " + run->text()));
  return Ok();
}

std::string MakeTempDir() {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp replaces the X's in place, so the pattern has to be a writable string; it then holds
  // the folder's name. An empty TMPDIR counts as unset.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vs-clamd.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

// The fields are name, target type (0 for any file), offset (* for anywhere) and the text in hex:
// "A" with "ab" gives "A:0:*:6162".
std::string NdbLine(const std::string& name, const std::string& text) {
  return name + ":0:*:" + HexEncode(text) + "\n";
}

Status WriteVersionedDatabase(const std::string& dir, std::uint32_t number, const std::string& ndb) {
  const std::string work = MakeTempDir();
  if (work.empty()) return Fail(ErrnoError("mkdtemp"));
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // sigtool reads it.
  std::ofstream(work + "/daily.ndb") << ndb;
  std::ofstream(work + "/COPYING") << "test signatures of the virusscan tests\n";
  // sigtool asks for the builder's name on standard input.
  const std::string script =
      "cd \"$1\" && echo vs-test | sigtool --quiet --datadir=. --build=daily.cvd --unsigned "
      "--cvd-version=\"$2\" --no-cdiff >/dev/null 2>&1";
  // The second "sh" fills $0, so the folder is $1 and the number $2. Passing them as arguments
  // spares quoting them inside the script.
  Result<process::ExitStatus> run = process::Run({"sh", "-c", script, "sh", work, std::to_string(number)});
  std::error_code ec;
  if (run && run->success()) {
    // Renamed over any daily.cud of before, so an engine never sees half of it.
    std::filesystem::copy_file(work + "/daily.cvd", dir + "/.daily.cud.new",
                               std::filesystem::copy_options::overwrite_existing, ec);
    // The copy comes first because a rename replaces a file in one step only within one file
    // system, and the scratch folder may be on another.
    if (!ec) std::filesystem::rename(dir + "/.daily.cud.new", dir + "/daily.cud", ec);
  }
  std::error_code ignored;  // a scratch folder left behind is harmless
  // Removed before the results are looked at, so that the failure returns below clean up too. `ec`
  // keeps its value from the copy or rename.
  std::filesystem::remove_all(work, ignored);
  if (!run) return Fail(run.error());
  if (!run->success()) return Fail(TextError("sigtool --build for daily " + std::to_string(number) + ": " + run->text()));
  if (ec) return Fail(ErrnoError(ec.value(), "install daily.cud in " + dir));
  return Ok();
}

std::string ClamdMissing() {
  if (::access(kClamdProgram, X_OK) == 0) return "";
  return std::string(kClamdProgram) + " cannot be run (" + std::strerror(errno) +
         "): install the Debian package clamav-daemon";
}

void WriteMarkerDatabase(const std::string& dir) {
  // clamd itself adds the ".UNOFFICIAL" that kMarkerSignature ends in, since the database is not a
  // signed one.
  std::ofstream(dir + "/vs-test.ndb") << "VsTest.Marker:0:*:" << HexEncode(kMarker) << "\n";
}

std::uint16_t FreePort() {
  const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof in;
  std::uint16_t port = 0;
  // Binding to port 0 lets the kernel choose a port and getsockname reads it back. The socket
  // closes on return, which frees the port for clamd. The result is 0 if either call fails.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&in), sizeof in) == 0 &&
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&in), &len) == 0) {
    port = ntohs(in.sin_port);
  }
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
      // Without an overwrite option an existing file stays, so the marker database written above
      // is not replaced by one of the same name.
      std::filesystem::copy_file(entry.path(), dir_ + "/db/" + entry.path().filename().string(), ec);
    }
  }
  {
    // The enclosing block closes the stream, so the whole configuration is on disk before clamd
    // starts.
    std::ofstream conf(dir_ + "/clamd.conf");
    if (options.debian) conf << kDebianShipped;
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
  // Checked after the files are written, so the folder and its configuration exist even where
  // clamd is not installed.
  if (std::string missing = ClamdMissing(); !missing.empty()) {
    failure_ = std::move(missing);
    return;
  }
  Result<process::Child> child = process::Start({kClamdProgram, "--config-file=" + dir_ + "/clamd.conf"});
  if (!child) {
    failure_ = child.error().message();
    return;
  }
  child_.emplace(std::move(*child));
  // Starting is the one wait that has to try again: the socket appears only
  // once the database is loaded. A tiny database takes milliseconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    // The ping goes over the local socket, also when TCP is on.
    if (Ping(local(), {.connect = std::chrono::milliseconds(500)})) {
      ready_ = true;
      return;
    }
    // This wait is also the pause between pings. It notices an engine that ended early, for
    // example over a bad configuration line, so the test fails at once and not after the full
    // minute.
    if (auto ended = child_->WaitFor(std::chrono::milliseconds(20))) {
      std::ifstream log(dir_ + "/clamd.log");
      std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
      // The log is copied into the message because the destructor deletes the file with the
      // folder.
      failure_ = "clamd ended: " + (ended->has_value() ? (*ended)->text() : ended->error().message()) +
                 "; its log:\n" + text;
      // The process has ended, so neither Kill nor the destructor may signal it again.
      child_.reset();
      return;
    }
  }
  // The child is kept here; the destructor ends it.
  failure_ = "clamd never answered PING";
}

// Does nothing without a running child, so a second call is harmless. Afterwards pid() returns -1,
// while ok() still tells how the start went and the folder stays for the test to look at.
void TestEngine::Kill() {
  if (!child_) return;
  (void)child_->Signal(SIGKILL);
  (void)child_->Wait();
  child_.reset();
}

TestEngine::~TestEngine() {
  // SIGTERM gives clamd up to five seconds to shut down in order.
  if (child_) {
    (void)child_->Signal(SIGTERM);
    (void)child_->WaitOrEnd(std::chrono::seconds(5));
  }
  std::error_code ignored;  // a test folder left behind is harmless
  // dir_ is empty when the temporary folder could not be made, and then there is nothing to
  // remove.
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

}  // namespace vs::clamd::testing
