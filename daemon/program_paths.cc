#include "daemon/program_paths.h"


#include "regex/regex.h"

namespace vs::daemon {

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
