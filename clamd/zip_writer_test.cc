// The small DEFLATE encoder of the alert probe, read back by zlib (through
// Python): inputs that reach each of its paths, from no input at all to
// matches at the far end of the window and runs longer than one match.
#include "clamd/internal/zip_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "clamd/test_engine.h"
#include "process/process.h"

namespace vs::clamd::internal {
namespace {

// Returns what zlib makes of `deflated` (a raw stream), or the error text.
std::string Inflate(const std::string& deflated) {
  const std::string dir = testing::MakeTempDir();
  const std::string path = dir + "/in";
  std::ofstream(path, std::ios::binary) << deflated;
  const UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  Result<process::Child> child = process::Start(
      {"python3", "-c",
       "import sys, zlib\nsys.stdout.buffer.write(zlib.decompress(sys.stdin.buffer.read(), -15))\n"},
      {.pipeStdout = true, .pipeStderr = true, .stdinFd = in.get()});
  if (!child) return child.error().message();
  const process::Output out = process::ReadOutputs(child->stdoutFd(), child->stderrFd(), 1 << 20);
  const Result<process::ExitStatus> status = child->Wait();
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
  if (!status || !status->success()) return "zlib refused it: " + out.err;
  return out.out;
}

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rnd(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rnd() & 0xff);
  return out;
}

TEST(Deflate, ZlibReadsBackEveryInput) {
  const std::string block = RandomBytes(1000, 7);
  const struct {
    const char* name;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"one_byte", "x"},
      {"text", "the quick brown fox jumps over the lazy dog, and the lazy dog does not mind"},
      {"long_run", std::string(100000, 'a')},  // runs of 258, the longest match
      {"incompressible", RandomBytes(70000, 1)},  // literals 144-255 take nine bits
      {"far_repeat", block + RandomBytes(31000, 2) + block},  // a match near the window's end
      {"beyond_the_window", block + RandomBytes(40000, 3) + block},  // too far: literals
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string deflated = Deflate(c.data);
    EXPECT_EQ(Inflate(deflated), c.data);
  }
  EXPECT_LT(Deflate(std::string(100000, 'a')).size(), 1000u);
}

TEST(Crc32, MatchesTheCheckValue) {
  EXPECT_EQ(Crc32(""), 0u);
  EXPECT_EQ(Crc32("123456789"), 0xcbf43926u);  // the standard check value of CRC-32
}

}  // namespace
}  // namespace vs::clamd::internal
