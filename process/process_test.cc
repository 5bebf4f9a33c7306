#include "process/process.h"

#include <signal.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vs::process
