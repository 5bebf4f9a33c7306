// The path helpers: the confined join and the op text.
#include "fs/path.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>


namespace vs::fs {
namespace {

// One row of the join table. `ok` decides whether `want` is compared with the joined path or with
// the error's message, and `name` labels a failing row.
struct JoinCase {
  const char* name;
  std::vector<std::string> elems;
  bool ok;
  const char* want;  // the path, or the error text
};

// The refused rows cover different ways to miss "strictly inside". "a/.." cleans back to
// "/home/user" itself, which is equal and not below. "../user2" gives "/home/user2", which starts
// with the base's text but has no slash after it. "a/b" followed by "../c" gives "/home/user/a/c",
// inside the first element but outside the previous result "/home/user/a/b".
const JoinCase kJoinCases[] = {
    {"single_absolute", {"/home/user"}, true, "/home/user"},
    {"single_is_cleaned", {"/a//b/./c/../d/"}, true, "/a/b/d"},
    {"single_root", {"/"}, true, "/"},
    {"single_dotdot_above_root", {"/../x"}, true, "/x"},
    {"name", {"/home/user", "Downloads"}, true, "/home/user/Downloads"},
    {"nested", {"/home/user", "a/b"}, true, "/home/user/a/b"},
    {"dotdot_inside", {"/home/user", "a/../b"}, true, "/home/user/b"},
    {"absolute_is_appended", {"/home/user", "/etc"}, true, "/home/user/etc"},
    {"separators_collapse", {"/home/user", "a//b/"}, true, "/home/user/a/b"},
    {"three_dots_is_a_name", {"/home/user", "..."}, true, "/home/user/..."},
    {"dotted_name", {"/home/user", "..a"}, true, "/home/user/..a"},
    // Lexical: leaving and coming back ends inside, so it passes.
    {"out_and_back", {"/home/user", "../user/x"}, true, "/home/user/x"},
    {"base_trailing_slash", {"/home/user/", "x"}, true, "/home/user/x"},
    {"base_is_cleaned", {"/home/../home/user", "x"}, true, "/home/user/x"},
    {"three_elements", {"/home/user", "a", "b/c"}, true, "/home/user/a/b/c"},
    {"root_base", {"/", "tmp"}, true, "/tmp"},
    {"odd_bytes", {"/home/user", "new\nline \xff"}, true, "/home/user/new\nline \xff"},
    {"empty_element", {"/home/user", ""}, false, "path leaked outside of root"},
    {"dot", {"/home/user", "."}, false, "path leaked outside of root"},
    {"in_and_out", {"/home/user", "a/.."}, false, "path leaked outside of root"},
    {"slash_only", {"/home/user", "/"}, false, "path leaked outside of root"},
    {"parent", {"/home/user", ".."}, false, "path leaked outside of root"},
    {"sibling", {"/home/user", "../other"}, false, "path leaked outside of root"},
    {"sibling_with_same_prefix", {"/home/user", "../user2"}, false, "path leaked outside of root"},
    {"second_step_leaves", {"/home/user", "a", ".."}, false, "path leaked outside of root"},
    {"later_step_checked_against_previous", {"/home/user", "a/b", "../c"}, false,
     "path leaked outside of root"},
    {"root_base_dotdot", {"/", ".."}, false, "path leaked outside of root"},
    {"root_base_empty", {"/", ""}, false, "path leaked outside of root"},
    {"no_elements", {}, false, "no path elements"},
};

TEST(JoinPath, JoinsInsideTheBaseAndRefusesEverythingElse) {
  for (const JoinCase& c : kJoinCases) {
    SCOPED_TRACE(c.name);
    const Result<std::string> got = JoinPath(c.elems);
    // An ASSERT, because the lines below read the value or the error according to `c.ok`, and
    // reading the wrong one must not happen. It ends the test at that row, so later rows don't
    // run.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error().message());
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

// The expected paths are built from the real working folder, so the test doesn't depend on where
// it is started. They go through CleanAbsolute because in "/" the plain text would begin with two
// slashes.
TEST(JoinPath, RelativeFirstElementIsTakenAgainstTheWorkingFolder) {
  const std::string cwd = std::filesystem::current_path().native();
  const Result<std::string> single = JoinPath({"rel/./x"});
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(*single, internal::CleanAbsolute(cwd + "/rel/x"));
  const Result<std::string> joined = JoinPath({"rel", "y"});
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(*joined, internal::CleanAbsolute(cwd + "/rel/y"));
  // An empty first element stands for the working folder itself: the slash added after the folder
  // is cleaned off again. As a later element the same empty string is refused.
  const Result<std::string> empty = JoinPath({""});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, cwd);
}

// IsCleanAbsolute must agree with CleanAbsolute: a path it passes is used
// as it is, so one it wrongly passes would name another folder's watch.
TEST(IsCleanAbsolute, AgreesWithCleanAbsolute) {
  // Dots count only when they are the whole element, so "/a/...", "/a/.b" and "/a/b.." are clean
  // while "/a/." and "/a/.." are not.
  constexpr struct {
    const char* path;
    bool clean;
  } kCases[] = {
      {"/", true},          {"/a", true},        {"/a/b", true},       {"/a/...", true},
      {"/a/.b", true},      {"/a/b..", true},    {"/a/b/", false},     {"//a", false},
      {"/a//b", false},     {"/a/./b", false},   {"/a/../b", false},   {"/..", false},
      {"/.", false},        {"/a/.", false},     {"/a/..", false},     {"a/b", false},
      {"", false},          {"//", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(internal::IsCleanAbsolute(c.path), c.clean);
    // CleanAbsolute requires a leading slash, so "a/b" and "" are checked with IsCleanAbsolute
    // only. For "" the index reads the terminating NUL, which is in range.
    if (c.path[0] == '/') {
      // A path is clean exactly when cleaning leaves it unchanged, so the one flag in the table
      // checks both functions: "//" becomes "/" and must be reported as not clean.
      EXPECT_EQ(internal::CleanAbsolute(c.path) == c.path, c.clean);
    }
  }
}

// Adding the slash every time would turn "/" and "tmp" into "//tmp". The second name holds a
// newline and a byte that is not valid UTF-8, since names must pass through byte for byte.
TEST(ChildPath, JoinsWithOneSlashAlsoBelowTheRoot) {
  EXPECT_EQ(internal::ChildPath("/", "tmp"), "/tmp");
  EXPECT_EQ(internal::ChildPath("/home/user", "new\nline \xff"), "/home/user/new\nline \xff");
}

struct OpCase {
  const char* name;
  uint32_t mask;
  const char* want;
};

// Or-ing bits keeps no order, so "order_is_fixed" shows that the order of the words comes from
// OpText's own table. Flags outside that table, such as IN_ISDIR, add no word, and alone they give
// the "[no events]" text.
constexpr OpCase kOpCases[] = {
    {"create", IN_CREATE, "CREATE"},
    {"moved_to", IN_MOVED_TO, "CREATE"},
    {"delete", IN_DELETE, "REMOVE"},
    {"delete_self", IN_DELETE_SELF, "REMOVE"},
    {"modify", IN_MODIFY, "WRITE"},
    {"moved_from", IN_MOVED_FROM, "RENAME"},
    {"move_self", IN_MOVE_SELF, "RENAME"},
    {"attrib", IN_ATTRIB, "CHMOD"},
    {"create_write", IN_CREATE | IN_MODIFY, "CREATE|WRITE"},
    {"order_is_fixed", IN_ATTRIB | IN_MOVED_FROM | IN_MODIFY | IN_DELETE | IN_CREATE,
     "CREATE|REMOVE|WRITE|RENAME|CHMOD"},
    {"two_bits_one_word", IN_CREATE | IN_MOVED_TO, "CREATE"},
    {"folder_flag_ignored", IN_CREATE | IN_ISDIR, "CREATE"},
    {"empty", 0, "[no events]"},
    {"folder_flag_only", IN_ISDIR, "[no events]"},
    {"overflow", IN_Q_OVERFLOW, "[no events]"},
    {"ignored", IN_IGNORED, "[no events]"},
    {"unmount", IN_UNMOUNT, "[no events]"},
    {"unsubscribed_kinds", IN_CLOSE_WRITE | IN_OPEN | IN_ACCESS, "[no events]"},
};

// EXPECT lets the remaining rows run after a mismatch, and the trace names each row that failed.
TEST(OpText, DecodesEveryKindInTableOrder) {
  for (const OpCase& c : kOpCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OpText(c.mask), c.want);
  }
}

}  // namespace
}  // namespace vs::fs
