#include "gate/request.h"

namespace vs::gate {
namespace {

class RefusalCategoryImpl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "virusscan-gate"; }
  std::string message(int value) const override {
    switch (static_cast<Refusal>(value)) {
      case Refusal::kUsage: return "usage: virusscan-gate setup | move PATH | restore NAME DEST";
      case Refusal::kBadPath: return "not an absolute path to a file";
      case Refusal::kCannotOpen: return "cannot be opened by the caller";
      case Refusal::kNotRegular: return "not a regular file";
      case Refusal::kChanged: return "not the file that was judged";
      case Refusal::kNotRemovable: return "the caller could not remove it";
      case Refusal::kNoCaller: return "must be run as root through sudo";
      case Refusal::kSystem: return "system error";
      case Refusal::kNotYours: return "another user's file";
      case Refusal::kInTheWay: return "something else is in the way";
    }
    return "refused";
  }
};

bool validPath(std::string_view path) {
  // argv cannot hold a NUL, but a caller of this function could pass one.
  if (path.empty() || path.front() != '/' || path.size() > kMaxPath ||
      path.find('\0') != std::string_view::npos) {
    return false;
  }
  const std::string_view last = path.substr(path.rfind('/') + 1);
  return !last.empty() && last != "." && last != "..";
}

bool validName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxName && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

const std::error_category& RefusalCategory() {
  static const RefusalCategoryImpl category;
  return category;
}

Error Refuse(Refusal refusal, std::string context) {
  return Error{std::error_code(static_cast<int>(refusal), RefusalCategory()), std::move(context)};
}

int ExitStatusOf(const Error& error) {
  if (error.code.category() == RefusalCategory()) return error.code.value();
  return static_cast<int>(Refusal::kSystem);
}

Result<Request> ParseRequest(const std::vector<std::string_view>& args) {
  if (args.empty()) return Fail(Refuse(Refusal::kUsage, "no action"));
  const std::string_view word = args[0];
  Request request;
  if (word == kSetupWord) {
    if (args.size() != 1) return Fail(Refuse(Refusal::kUsage, "setup takes no argument"));
    request.action = Action::kSetup;
    return request;
  }
  if (word == kMoveWord) {
    if (args.size() != 2) return Fail(Refuse(Refusal::kUsage, "move takes exactly one path"));
    if (!validPath(args[1])) return Fail(Refuse(Refusal::kBadPath, "path"));
    request.action = Action::kMove;
    request.path = std::string(args[1]);
    return request;
  }
  if (word == kRestoreWord) {
    if (args.size() != 3) return Fail(Refuse(Refusal::kUsage, "restore takes a name and a path"));
    if (!validName(args[1])) return Fail(Refuse(Refusal::kBadPath, "name in the quarantine"));
    if (!validPath(args[2])) return Fail(Refuse(Refusal::kBadPath, "destination"));
    request.action = Action::kRestore;
    request.name = std::string(args[1]);
    request.path = std::string(args[2]);
    return request;
  }
  return Fail(Refuse(Refusal::kUsage, "unknown action"));
}

PathParts SplitPath(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  PathParts parts;
  parts.folder = slash == 0 ? "/" : std::string(path.substr(0, slash));
  parts.name = std::string(path.substr(slash + 1));
  return parts;
}

}  // namespace vs::gate
