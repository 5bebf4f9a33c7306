/*
 * Runs argument vectors through ParseRequest and compares each outcome with a table: an accepted
 * row must give back its action, name and path, a refused one must map to the expected exit
 * status. Refusals are compared through ExitStatusOf, so what is pinned is the number a calling
 * process would see, not the error text. Smaller tests cover NUL bytes, the split of a path into
 * folder and name, and the uid parser.
 */
#include "gate/request.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gate/caller.h"

namespace vs::gate {
namespace {

// `action` is compared only when `status` is 0. A refused row still has to fill the field, and
// kSetup there means nothing.
struct RequestCase {
  const char* name;
  std::vector<std::string> args;
  int status;  // 0: accepted
  Action action;
};

// Exactly kMaxPath characters long, so "/" + kLong.substr(1) sits on the limit and passes, while
// "/" + kLong is one character over and is refused.
const std::string kLong(kMaxPath, 'a');
const std::string kLongName(kMaxName, 'n');

// Two refusal statuses are told apart: 64 for an unknown action word or a wrong number of
// arguments, 65 for a name or path of unacceptable form. So {"move"} gives 64, but {"move", ""}
// has the right count and gives 65.
std::vector<RequestCase> cases() {
  return {
      {"setup", {"setup"}, 0, Action::kSetup},
      {"move", {"move", "/home/u/a b\n--log=/etc/owned"}, 0, Action::kMove},  // one argument
      {"root_file", {"move", "/f"}, 0, Action::kMove},
      {"longest", {"move", "/" + kLong.substr(1)}, 0, Action::kMove},
      {"restore", {"restore", "x.zip.001", "/home/u/x.zip"}, 0, Action::kRestore},
      {"restore_longest_name", {"restore", kLongName, "/home/u/x"}, 0, Action::kRestore},
      {"no_action", {}, 64, Action::kSetup},
      {"unknown_word", {"scan", "/f"}, 64, Action::kSetup},
      {"check_is_gone", {"check", "/f"}, 64, Action::kSetup},  // root reads no file
      {"option_word", {"--log=/etc/owned"}, 64, Action::kSetup},
      {"setup_with_path", {"setup", "/etc"}, 64, Action::kSetup},
      {"move_without_path", {"move"}, 64, Action::kSetup},
      {"extra_path", {"move", "/a", "/b"}, 64, Action::kSetup},
      {"option_after_path", {"move", "/a", "--log=/etc/owned"}, 64, Action::kSetup},
      {"split_in_one_word", {"move", "/a --log=/etc/owned"}, 0, Action::kMove},  // a name, not options
      {"empty_path", {"move", ""}, 65, Action::kSetup},
      {"relative", {"move", "etc/shadow"}, 65, Action::kSetup},
      {"option_as_path", {"move", "--database=/tmp/db"}, 65, Action::kSetup},
      {"too_long", {"move", "/" + kLong}, 65, Action::kSetup},
      {"root_itself", {"move", "/"}, 65, Action::kSetup},
      {"trailing_slash", {"move", "/home/u/"}, 65, Action::kSetup},
      {"dot", {"move", "/home/u/."}, 65, Action::kSetup},
      {"dot_dot", {"move", "/home/u/.."}, 65, Action::kSetup},
      {"word_case", {"MOVE", "/f"}, 64, Action::kSetup},
      {"restore_without_dest", {"restore", "x"}, 64, Action::kSetup},
      {"restore_extra", {"restore", "x", "/a", "/b"}, 64, Action::kSetup},
      {"restore_name_with_slash", {"restore", "../etc/shadow", "/home/u/x"}, 65, Action::kSetup},
      {"restore_name_dot_dot", {"restore", "..", "/home/u/x"}, 65, Action::kSetup},
      {"restore_empty_name", {"restore", "", "/home/u/x"}, 65, Action::kSetup},
      {"restore_name_too_long", {"restore", kLongName + "n", "/home/u/x"}, 65, Action::kSetup},
      {"restore_relative_dest", {"restore", "x", "x"}, 65, Action::kSetup},
  };
}

TEST(ParseRequest, AcceptsOneActionWordAndItsArgumentsOnly) {
  for (const RequestCase& c : cases()) {
    SCOPED_TRACE(c.name);
    // These views borrow the strings of `c.args`, which live as long as the table the loop
    // iterates over.
    const std::vector<std::string_view> args(c.args.begin(), c.args.end());
    const Result<Request> got = ParseRequest(args);
    // Has to be an ASSERT: after a mismatch the lines below would read a value or an error that is
    // not there.
    ASSERT_EQ(got.has_value(), c.status == 0);
    if (!got) {
      EXPECT_EQ(ExitStatusOf(got.error()), c.status);
      continue;
    }
    EXPECT_EQ(got->action, c.action);
    if (c.action == Action::kMove) { EXPECT_EQ(got->path, c.args[1]); }
    if (c.action == Action::kRestore) {
      EXPECT_EQ(got->name, c.args[1]);
      EXPECT_EQ(got->path, c.args[2]);
    }
  }
}

TEST(ParseRequest, NulInsideAPathIsRefused) {
  // The explicit length keeps the NUL and the "b" after it; built from the literal alone, the
  // string would end at "/a".
  const std::string path("/a\0b", 4);
  EXPECT_FALSE(ParseRequest({"move", path}).has_value());
  // Dropping the leading slash leaves "a", NUL, "b", so the NUL is the only thing wrong with this
  // name.
  EXPECT_FALSE(ParseRequest({"restore", path.substr(1), "/x"}).has_value());
}

TEST(ExitStatusOf, OtherErrorsAreSystemErrors) {
  EXPECT_EQ(ExitStatusOf(ErrnoError(EIO, "read")), 71);
  EXPECT_EQ(ExitStatusOf(Refuse(Refusal::kChanged, "x")), 68);
}

TEST(SplitPath, GivesTheFolderAndTheName) {
  EXPECT_EQ(SplitPath("/f").folder, "/");
  EXPECT_EQ(SplitPath("/f").name, "f");
  EXPECT_EQ(SplitPath("/home/u/x y").folder, "/home/u");
  EXPECT_EQ(SplitPath("/home/u/x y").name, "x y");
}

TEST(ParseUid, TakesOnlyAPlainDecimalBelowTheUnchangedMarker) {
  struct UidCase {
    const char* name;
    const char* text;
    bool ok;
    uid_t want;
  };
  // With a 32-bit uid_t the marker is 4294967295, so 4294967294 is the largest uid accepted. A
  // null text must give no value, just as an empty one does.
  const UidCase uidCases[] = {
      {"unset", nullptr, false, 0},         {"empty", "", false, 0},
      {"root", "0", true, 0},               {"user", "1000", true, 1000},
      {"largest", "4294967294", true, 4294967294U},
      {"unchanged_marker", "4294967295", false, 0},  // (uid_t)-1 means "keep" to seteuid
      {"too_large", "99999999999", false, 0},        {"sign", "+1000", false, 0},
      {"negative", "-1", false, 0},                  {"space", "1000 ", false, 0},
      {"junk", "1000x", false, 0},
  };
  for (const UidCase& c : uidCases) {
    SCOPED_TRACE(c.name);
    const std::optional<uid_t> got = ParseUid(c.text);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) { EXPECT_EQ(*got, c.want); }
  }
}

}  // namespace
}  // namespace vs::gate
