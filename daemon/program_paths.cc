#include "daemon/program_paths.h"

#include <filesystem>
#include <system_error>

#include "regex/regex.h"

namespace vs::daemon {

Result<std::string> ExecutablePath() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(Error{ec, "readlink /proc/self/exe"});
  return exe.string();
}

std::string RootDirFrom(std::string_view exePath) {
  // A slash or backslash and a final name of word characters, "-" and ".".
  static const regex::RegexpPtr exeName = regex::Comp(R"([\\\/][\w_\-\.]+$)");
  return exeName->RepStr(exePath, "");
}

Result<std::string> HomeDir(const char* env) {
  if (env == nullptr || *env == '\0') return Fail(TextError("$HOME is not defined"));
  return std::string(env);
}

}  // namespace vs::daemon
