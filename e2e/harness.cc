/*
 * Runs each end-to-end test in a sandbox of its own and drives the real service there. The outer
 * test process starts its own binary again through the sandbox script, limited to the current
 * test, and turns the outcome into its own pass, skip or failure; only the inner process goes on
 * with the test body. There, a service object starts the program as a child, and two threads
 * gather its output and errors under one mutex, waking whoever waits for a text. Home folders must
 * be made before the service starts, since its start-up wait covers only folders that exist.
 */
#include "e2e/harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/unique_fd.h"

namespace vs::e2e {
namespace {

// Set to "1" only while the inner run is being started, so that it inherits the mark. The outer
// process unsets it again, or its next test would take itself for an inner run.
constexpr char kInsideVariable[] = "VS_E2E_INSIDE";
constexpr int kSandboxUnavailable = 77;  // sandbox.sh: cannot be made here

// Returns all that `fd` gives until its end (or a read error).
std::string readToEnd(int fd) {
  // Returns only once every holder of the pipe's write end has closed it, so a process left behind
  // with that end open keeps this waiting.
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = RetryOnEintr([&] { return ::read(fd, buf, sizeof buf); })) > 0;) {
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// An unset variable and an empty one look the same to callers.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

std::string selfPath() {
  char buf[4096];
  // readlink adds no terminating null, so the string's length comes from n.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// Decodes one JSON string starting at text[pos] == '"' as Python's json module
// writes it (\uXXXX escapes for everything outside ASCII, surrogate pairs
// above U+FFFF) and returns it in UTF-8; pos ends after the closing quote.
std::string jsonString(const std::string& text, size_t& pos) {
  std::string out;
  // Appends one code point as one to four bytes. U+00E9, for example, takes the second branch:
  // 0xC0 | 3 gives 0xC3, and 0x80 | 0x29 gives 0xA9.
  auto putUtf8 = [&out](unsigned long cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  };
  ++pos;  // the opening quote
  while (pos < text.size() && text[pos] != '"') {
    const char c = text[pos++];
    if (c != '\\') {
      out += c;
      continue;
    }
    const char e = text[pos++];
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        unsigned long cp = std::stoul(text.substr(pos, 4), nullptr, 16);
        pos += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && text.compare(pos, 2, "\\u") == 0) {
          const unsigned long low = std::stoul(text.substr(pos + 2, 4), nullptr, 16);
          pos += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        putUtf8(cp);
        break;
      }
      default: out += e; break;  // \" \\ \/
    }
  }
  ++pos;  // the closing quote
  return out;
}

// Parses one flat JSON object of strings and integers, as the recorder writes.
Notice parseNotice(const std::string& line) {
  Notice notice;
  size_t pos = line.find('{');
  while (pos != std::string::npos && pos < line.size()) {
    // The search for the next quote steps over the comma, spaces or brace after the previous
    // value. After the last value there is no quote left, which ends the loop. Unknown keys are
    // read and dropped.
    pos = line.find('"', pos);
    if (pos == std::string::npos) break;
    const std::string key = jsonString(line, pos);
    pos = line.find(':', pos) + 1;
    while (line[pos] == ' ') ++pos;
    if (line[pos] == '"') {
      const std::string value = jsonString(line, pos);
      if (key == "app_icon") notice.appIcon = value;
      if (key == "image_path") notice.imagePath = value;
      if (key == "summary") notice.summary = value;
      if (key == "body") notice.body = value;
    } else {
      // A value without quotes runs up to the next comma or closing brace; a nested array or
      // object would not fit this.
      const size_t end = line.find_first_of(",}", pos);
      if (key == "expire_timeout") notice.expireTimeout = std::stoll(line.substr(pos, end - pos));
      pos = end;
    }
  }
  return notice;
}

// Returns true when process `pid` holds an inotify watch on `dir`. The kernel
// lists each watch in the fdinfo of its inotify descriptor as
// "inotify wd:N ino:HEX sdev:HEX ...".
bool watches(pid_t pid, const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return false;
  char ino[32];
  // The spaces on both sides make the number match as a whole, so that 1a is not found in 1ab. The
  // search below adds a space to each line in case the field comes last.
  std::snprintf(ino, sizeof ino, " ino:%lx ", static_cast<unsigned long>(st.st_ino));
  const std::string fdinfo = "/proc/" + std::to_string(pid) + "/fdinfo";
  DIR* d = ::opendir(fdinfo.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    const auto text = ReadFile(fdinfo + "/" + e->d_name);
    // A descriptor closed since the folder was listed has no entry any more and is passed over.
    if (!text) continue;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("inotify ", 0) == 0 && (line + " ").find(ino) != std::string::npos) found = true;
    }
  }
  ::closedir(d);
  return found;
}

// GTEST_SKIP returns from the function it is used in: keep it in one of its own.
void skip(const std::string& why) { GTEST_SKIP() << why; }

// Returns true when "/" is the sandbox's overlay. The tests change system
// files (sudoers, the scanner itself): they must never run on the host, even
// when the variable that marks the inner run leaks into a developer's shell.
bool rootIsSandbox() {
  const auto mounts = ReadFile("/proc/self/mountinfo");
  if (!mounts) return false;
  std::istringstream lines(*mounts);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mountPoint;
    // The fifth field of a mountinfo line is the mount point. The file system type and the source
    // follow the " - " separator, so the text searched for below means an overlay whose source is
    // vs-e2e-root.
    fields >> id >> parent >> device >> root >> mountPoint;
    if (mountPoint == "/" && line.find(" - overlay vs-e2e-root ") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool Watches(pid_t pid, const std::string& dir) { return watches(pid, dir); }

// Finds processes by their command name, whoever started them. A zombie keeps its name in /proc,
// so an ended clamd counts until its parent has reaped it.
std::vector<pid_t> ClamdProcesses() {
  std::vector<pid_t> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (const dirent* e = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    // atoi gives 0 for entries that are not processes, such as "self" or "meminfo".
    if (pid <= 0) continue;
    std::ifstream comm("/proc/" + std::string(e->d_name) + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "clamd") pids.push_back(pid);
  }
  ::closedir(proc);
  return pids;
}

// Returns true only in the inner run. In the outer run it returns false on every path, after
// recording a skip or a failure where there is one, so the caller must leave the test body on
// false.
bool EnterSandbox() {
  if (env(kInsideVariable) == "1") {
    if (rootIsSandbox()) return true;
    ADD_FAILURE() << kInsideVariable << "=1 is set, but \"/\" is not the test sandbox: refusing to run";
    return false;
  }
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  // The filter is the exact "Suite.Name" of the running test, so the inner process runs this one
  // alone.
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  ::setenv(kInsideVariable, "1", 1);
  ::setenv("VS_E2E_GATE", VS_E2E_GATE, 1);
  ::setenv("VS_E2E_GATE_AT", VS_E2E_GATE_AT, 1);
  // The sandbox's messages go to stderr: merge them into the one pipe. The
  // build folder holds the service, the gate and the lister the tests run.
  auto child = process::Start({"/bin/bash", "-c", "exec \"$0\" \"$@\" 2>&1", VS_E2E_SANDBOX,
                               std::string("--bind=") + VS_E2E_BUILD_ROOT, selfPath(), filter, "--gtest_color=no"},
                              {.pipeStdout = true});
  ::unsetenv(kInsideVariable);
  if (!child.has_value()) {
    ADD_FAILURE() << "cannot start the sandbox: " << child.error().message();
    return false;
  }
  // The pipe is drained before the wait: a child that fills it would block on its write and never
  // exit.
  const std::string output = readToEnd(child->stdoutFd());
  const auto status = child->Wait();
  if (!status.has_value()) {
    ADD_FAILURE() << "cannot wait for the sandbox: " << status.error().message();
  } else if (!status->signaled && status->code == kSandboxUnavailable) {
    // With VS_E2E_REQUIRED=1 a machine that cannot make the sandbox fails the test, where it would
    // otherwise only skip it.
    if (env("VS_E2E_REQUIRED") == "1") {
      ADD_FAILURE() << "VS_E2E_REQUIRED=1 but " << output;
    } else {
      skip("end-to-end test skipped: " + output);
    }
  } else if (!status->success()) {
    ADD_FAILURE() << "the test failed inside its sandbox (" << status->text() << "):\n" << output;
  } else if (output.find("[  SKIPPED ]") != std::string::npos) {
    // A skipped test still exits with status 0, so the inner skip can be told from a pass only by
    // its text.
    skip("skipped inside the sandbox:\n" + output);
  }
  // A passing inner run gets here with nothing recorded, which makes the outer test pass too.
  return false;
}

Ran Capture(const std::vector<std::string>& argv) {
  // sh takes the first argument after the script as $0 and the rest as $@, so argv runs as given,
  // with no word splitting or expansion. Both streams share one pipe and keep their order.
  std::vector<std::string> merged = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
  merged.insert(merged.end(), argv.begin(), argv.end());
  Ran ran;
  auto child = process::Start(merged, {.pipeStdout = true});
  if (!child) {
    ran.output = child.error().message();
    return ran;
  }
  ran.output = readToEnd(child->stdoutFd());
  const auto status = child->Wait();
  ran.ok = status.has_value() && status->success();
  return ran;
}

std::string DaemonPath() { return VS_E2E_DAEMON; }
std::string GatePath() { return VS_E2E_GATE_AT; }

// Fills in the template's placeholders, installs the result and has visudo check its syntax. A
// failed ASSERT only leaves this function: the caller goes on unless it looks for the failure.
void InstallRulesFor(const std::string& user) {
  const std::optional<std::string> rules = ReadFile(RepoDir() + "/packaging/sudoers.virusscan");
  ASSERT_TRUE(rules.has_value());
  std::string text = *rules;
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"@USER@", user}, {"@GATE@", GatePath()}}) {
    // The search starts from the beginning after each replacement, so a value that contained its
    // own placeholder would loop forever.
    for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
  }
  WriteFile("/etc/sudoers.d/virusscan", text);
  // sudo rejects rule files that others can write to, so the mode is set whatever the umask left.
  ASSERT_EQ(::chmod("/etc/sudoers.d/virusscan", 0440), 0);
  const auto check = process::Run({"visudo", "-cf", "/etc/sudoers.d/virusscan"});
  ASSERT_TRUE(check.has_value() && check->success()) << process::FailureText(check);
}
std::string DaemonDir() { return DaemonPath().substr(0, DaemonPath().rfind('/')); }
std::string RepoDir() { return env("VS_E2E_REPO"); }
std::string Marker() { return env("VS_E2E_MARKER"); }

// Replaces what the file held. The inner block closes the stream, so the content is written out
// before the owner changes. The owner's number serves as both user and group id.
void WriteFile(const std::string& path, const std::string& content, std::optional<uid_t> owner) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(out) << "cannot create " << path;
    out << content;
  }
  if (owner) {
    ASSERT_EQ(::chown(path.c_str(), *owner, *owner), 0) << path;
  }
}

// An empty file gives an empty string; nullopt means that the file could not be opened.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a link whose target is gone still exists here.
  return ::lstat(path.c_str(), &st) == 0;
}

void MakeHome(const std::string& home, std::optional<uid_t> owner) {
  // The empty entry comes first because it makes the home folder itself, which the others need as
  // their parent. Only one level is made, so the folder above home must exist. Folders already
  // there are accepted.
  for (const std::string dir : {"", "/Downloads", "/Desktop", "/Documents", "/Pictures", "/Videos", "/Music"}) {
    const std::string path = home + dir;
    ASSERT_TRUE(::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) << path;
    if (owner) {
      ASSERT_EQ(::chown(path.c_str(), *owner, *owner), 0) << path;
    }
  }
}

// The line feed in front and the space after the path delimit it, so a search for the report on
// "/h/a" does not match the one on "/h/a.txt". The path goes in as given: callers escape unusual
// names first.
std::string ReportText(const std::string& path, long long infected) {
  return "\nFile/Dir: " + path + " \n  Infected files: " + std::to_string(infected) + "\n";
}

// Reads the recorder's file from its start on each call, so it can be polled; a missing file gives
// an empty list.
std::vector<Notice> ReadNotices() {
  std::vector<Notice> notices;
  std::ifstream in(env("VS_E2E_NOTICES"));
  std::string line;
  // The recorder writes whole lines; a line without its end is still coming.
  while (std::getline(in, line)) {
    if (!in.eof()) notices.push_back(parseNotice(line));
  }
  return notices;
}

std::string DescribeNotices(const std::vector<Notice>& notices) {
  std::string text;
  for (const Notice& n : notices) {
    text += "  [" + n.icon() + "] " + n.summary + " | " + n.body + " | " + std::to_string(n.expireTimeout) + "\n";
  }
  return text.empty() ? "  (no notices)\n" : text;
}

bool WaitForNotice(const std::string& summary, const std::string& body) {
  return WaitUntil([&] {
    for (const Notice& n : ReadNotices()) {
      // Both texts must match exactly, and in the same notice.
      if (n.summary == summary && n.body == body) return true;
    }
    return false;
  });
}

// Looks once and does not wait, so a notice still on its way is missed.
bool AnyNotice(const std::string& summary) {
  for (const Notice& n : ReadNotices()) {
    if (n.summary == summary) return true;
  }
  return false;
}

// Returns once the service watches every expected folder that exists. A constructor cannot return
// a status, so a failed start or wait is recorded as a test failure instead.
Daemon::Daemon(const std::string& home, std::optional<uid_t> user, const std::vector<std::string>& args,
               const DaemonSetup& setup) {
  // The order matters: env takes assignments only up to the first word that is not one, and
  // setpriv comes before the wrapper so that the wrapper runs as the chosen user too.
  std::vector<std::string> argv = {"/usr/bin/env", "HOME=" + home};
  argv.insert(argv.end(), setup.env.begin(), setup.env.end());
  if (user) {
    const std::string id = std::to_string(*user);
    argv.insert(argv.end(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
  }
  argv.insert(argv.end(), setup.wrapper.begin(), setup.wrapper.end());
  argv.push_back(setup.exe.empty() ? DaemonPath() : setup.exe);
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = process::Start(argv, {.pipeStdout = true, .pipeStderr = true});
  if (!child.has_value()) {
    // The program stands just before its arguments: with five words in argv, two of them
    // arguments, it is at index 2.
    ADD_FAILURE() << "cannot start " << argv[argv.size() - 1 - args.size()] << ": " << child.error().message();
    return;
  }
  child_.emplace(std::move(*child));
  pid_ = child_->pid();
  reader_ = std::thread([this, fd = child_->TakeStdout()] { read(fd, Which::kOutput); });
  // The reader closes the descriptor it is given, while the child object keeps its own, hence the
  // duplicate. Both readers start before the wait below, since a service blocked on a full pipe
  // would never get to its watches.
  errorReader_ = std::thread([this, fd = ::fcntl(child_->stderrFd(), F_DUPFD_CLOEXEC, 0)] { read(fd, Which::kErrors); });
  // env, setpriv and the wrapper exec in place, so pid_ becomes the service
  // itself. Each folder tree is watched by a thread of its own, so every one
  // that exists now is waited for, not only the first.
  std::vector<std::string> roots;
  for (const char* dir : {"Downloads", "Desktop", "Documents", "Pictures", "Videos", "Music"}) {
    roots.push_back(home + "/" + dir);
  }
  for (const std::string& arg : args) roots.push_back(home + "/" + arg);
  // The folders named in waitFor replace the defaults and the arguments; they are not added to
  // them.
  if (!setup.waitFor.empty()) {
    roots.clear();
    for (const std::string& dir : setup.waitFor) roots.push_back(home + "/" + dir);
  }
  // A folder that does not exist cannot be watched, and waiting for it would only use up the
  // deadline.
  std::erase_if(roots, [](const std::string& r) {
    struct stat st;
    return ::stat(r.c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
  });
  const auto allWatched = [&] {
    return std::all_of(roots.begin(), roots.end(), [&](const std::string& r) { return Watches(pid_, r); });
  };
  // Stops early when the service ends. With no folder left in the list, the condition holds at
  // once.
  WaitUntil([&] { return allWatched() || !Running(); });
  if (!allWatched()) {
    std::string how = "it still runs";
    if (!Running()) {
      const auto status = child_->Wait();
      how = status.has_value() ? "it ended with " + status->text() : status.error().message();
      // Wait has reaped the process, so its pid may be given to another one; without a child, Stop
      // sends no signal to it.
      child_.reset();
    }
    std::string missing;
    for (const std::string& r : roots) {
      if (!Watches(pid_, r)) missing += " " + r;
    }
    ADD_FAILURE() << "the service never watched" << missing << " (" << how << "); its output:\n"
                  << Output() << "\nits errors:\n" << Errors();
  }
}

Daemon::Daemon(const std::string& home, std::optional<uid_t> user, const std::vector<std::string>& args,
               const std::string& exe)
    : Daemon(home, user, args, DaemonSetup{.env = {}, .wrapper = {}, .waitFor = {}, .exe = exe}) {}

Daemon::~Daemon() { Stop(); }

// Runs on a thread of its own for each stream and closes the descriptor at the end.
void Daemon::read(int fd, Which into) {
  const UniqueFd owned(fd);
  char buf[4096];
  for (;;) {
    // The blocking read happens outside the lock, so the text can be looked at while the service
    // is silent.
    const ssize_t n = RetryOnEintr([&] { return ::read(fd, buf, sizeof buf); });
    MutexLock lock(mu_);
    if (n <= 0) {
      // A read error counts as the end as well. Waking the waiters here lets them give up at once
      // instead of at their deadline.
      stream(into).ended = true;
      grew_.notify_all();
      break;
    }
    stream(into).text.append(buf, static_cast<size_t>(n));
    grew_.notify_all();
  }
}

bool Daemon::waitFor(Which which, const std::string& text, std::chrono::milliseconds deadline) {
  MutexLock lock(mu_);
  const Stream& in = stream(which);
  // All text since the start is searched, so a match that came before the call counts. The wait
  // also ends when the stream does; the second search tells a match from that.
  return grew_.wait_for(mu_, deadline,
                        [&]() VS_REQUIRES(mu_) { return in.ended || in.text.find(text) != std::string::npos; }) &&
         in.text.find(text) != std::string::npos;
}

std::string Daemon::Output() const {
  MutexLock lock(mu_);
  return output_.text;
}

bool Daemon::WaitForOutput(const std::string& text, std::chrono::milliseconds deadline) {
  return waitFor(Which::kOutput, text, deadline);
}

std::string Daemon::Errors() const {
  MutexLock lock(mu_);
  return errors_.text;
}

bool Daemon::WaitForErrors(const std::string& text, std::chrono::milliseconds deadline) {
  return waitFor(Which::kErrors, text, deadline);
}

bool Daemon::Running() const {
  if (pid_ <= 0) return false;
  // A zombie still answers kill(0): read its state instead.
  const auto stat = ReadFile("/proc/" + std::to_string(pid_) + "/stat");
  if (!stat) return false;
  // The line reads "pid (name) state ...", and the name may itself hold spaces and parentheses, so
  // the last ")" is the one that closes it. In "42 (a) b) S 1" the state S is two characters after
  // it. A stopped process counts as running.
  const size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

void Daemon::Signal(int sig) {
  if (child_) (void)child_->Signal(sig);
}

// Gives nullopt when there is no child, the deadline passes or the wait fails. After a success the
// child is dropped, so a second call gives nullopt too. The readers may still be collecting the
// last output at that point.
std::optional<process::ExitStatus> Daemon::WaitForExit(std::chrono::milliseconds deadline) {
  if (!child_) return std::nullopt;
  std::optional<Result<process::ExitStatus>> status = child_->WaitFor(deadline);
  if (!status || !status->has_value()) return std::nullopt;
  const process::ExitStatus got = **status;
  child_.reset();
  return got;
}

// The kill comes before the joins because the readers finish only when the pipes close. Joining is
// needed, as destroying a joinable std::thread ends the program. A second call finds nothing left
// to do.
void Daemon::Stop() {
  if (child_) {
    ::kill(pid_, SIGKILL);
    (void)child_->Wait();  // how it ended does not matter: we killed it
    child_.reset();
  }
  if (reader_.joinable()) reader_.join();
  if (errorReader_.joinable()) errorReader_.join();
}

}  // namespace vs::e2e
