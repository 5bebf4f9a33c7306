#include "process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/unique_fd.h"

namespace vs::process {
namespace {

std::string ReadAll(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(Process, TellsExitStatusesAndSignalsApart) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {"success", {"true"}, true, ""},
      {"exit_code", {"sh", "-c", "exit 3"}, false, "exit status 3"},
      {"killed", {"sh", "-c", "kill -KILL $$"}, false, "signal: killed"},
      {"terminated", {"sh", "-c", "kill -TERM $$"}, false, "signal: terminated"},
      {"missing_program", {"no-such-program-xyz"}, false,
       "start no-such-program-xyz: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<ExitStatus> run = process::Run(c.argv);
    EXPECT_EQ(run.has_value() && run->success(), c.ok);
    EXPECT_EQ(FailureText(run), c.text);
  }
}

TEST(Process, ChildGetsDefaultSignalsEvenWhenTheParentIgnoresSigpipe) {
  // An ignored signal survives exec; a shell that starts with SIGPIPE ignored
  // cannot even un-ignore it, so `kill -PIPE $$` would do nothing.
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old{};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  const Result<ExitStatus> run = process::Run({"sh", "-c", "kill -PIPE $$"});
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(FailureText(run), "signal: broken pipe");
}

TEST(Process, CoreDumpIsNamed) {
  ExitStatus st;
  st.signaled = true;
  st.signal = SIGSEGV;
  st.coreDumped = true;
  EXPECT_EQ(st.text(), "signal: segmentation fault (core dumped)");
}

TEST(Process, PipesStdoutAndPassesArgumentsUnchanged) {
  // An argument with spaces, quotes and a leading dash arrives as one argument.
  const std::string odd = "-a 'b' \"c\" $HOME;`x`";
  Result<Child> child = Start({"printf", "%s|", odd, "two"}, {.pipeStdout = true});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  EXPECT_EQ(ReadAll(child->stdoutFd()), odd + "|two|");
  const Result<ExitStatus> st = child->Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->success());
}

TEST(Process, StdinIsTheNullDevice) {
  Result<Child> child = Start({"cat"}, {.pipeStdout = true});
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(ReadAll(child->stdoutFd()), "");  // cat sees end of input at once
  EXPECT_TRUE(child->Wait()->success());
}

TEST(Process, StdinCanBeADescriptorOfTheCaller) {
  // The child reads the caller's open file; the caller's descriptor stays
  // open and usable, also when it is close-on-exec.
  char path[] = "/tmp/vs-process-stdin-XXXXXX";
  const UniqueFd fd(::mkostemp(path, O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  ::unlink(path);
  ASSERT_EQ(::write(fd.get(), "held content", 12), 12);
  ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
  Result<Child> child = Start({"cat"}, {.pipeStdout = true, .stdinFd = fd.get()});
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(ReadAll(child->stdoutFd()), "held content");
  EXPECT_TRUE(child->Wait()->success());
  EXPECT_EQ(::fcntl(fd.get(), F_GETFD), FD_CLOEXEC);
}

TEST(Process, ReadsBothPipesAndBoundsStandardError) {
  // 100 KB on each stream: more than a pipe holds, so reading one stream to
  // its end before the other would stall the child.
  Result<Child> child =
      Start({"sh", "-c", "head -c 100000 /dev/zero | tr '\\0' o; head -c 100000 /dev/zero | tr '\\0' e >&2"},
            {.pipeStdout = true, .pipeStderr = true});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  const Output got = ReadOutputs(child->stdoutFd(), child->stderrFd(), 10);
  EXPECT_EQ(got.out, std::string(100000, 'o'));
  EXPECT_EQ(got.err, std::string(10, 'e'));
  EXPECT_TRUE(got.errTruncated);
  EXPECT_TRUE(child->Wait()->success());
}

TEST(Process, BoundedWaitsEndAChildThatDoesNotEnd) {
  Result<Child> child = Start({"sleep", "600"});
  ASSERT_TRUE(child.has_value());
  EXPECT_FALSE(child->WaitFor(std::chrono::milliseconds(10)).has_value());
  bool timedOut = false;
  const Result<ExitStatus> st = child->WaitOrEnd(std::chrono::milliseconds(10), &timedOut);
  EXPECT_TRUE(timedOut);
  EXPECT_EQ(FailureText(st), "signal: terminated");

  const Result<ExitStatus> bounded = RunBounded({"sleep", "600"}, std::chrono::milliseconds(10));
  ASSERT_FALSE(bounded.has_value());
  EXPECT_NE(bounded.error().message().find("sleep did not end within 10 ms"), std::string::npos)
      << bounded.error().message();
  // A child that ends in time is not disturbed.
  EXPECT_TRUE(RunBounded({"true"}, std::chrono::seconds(60))->success());
}

}  // namespace
}  // namespace vs::process
