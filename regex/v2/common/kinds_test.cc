/*
 * Pins down the table that NewRegistry builds, then the sharing of ByteString buffers. The
 * registry tests check names and their order first, then which names have equal descriptors and
 * which must differ, and last look-up misses and equality between whole registries. Most build
 * their own registry, while one compares the package's registry with a fresh build.
 */
#include "regex/v2/common/kinds.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "regex/v2/common/internal/var_type.h"

namespace vs::regex::v2::common {
namespace {

TEST(Registry, HoldsSixtyTwoDistinctNamesInFilingOrder) {
  const Registry r = NewRegistry();
  ASSERT_EQ(r.size(), 62u);
  std::set<std::string> names;
  for (const Registry::Entry& e : r.Entries()) names.insert(e.name);
  EXPECT_EQ(names.size(), 62u);

  // The heads of the groups, in the order they are filed.
  const std::vector<std::string> want = {"[]any", "array", "[][]byte", "map[string]any", "map",
                                         "int", "int64", "float64", "float32", "string",
                                         "[]byte", "byteArray", "byte", "int32", "rune",
                                         "func()", "bool"};
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i]);
    EXPECT_EQ(r.Entries()[i].name, want[i]);
  }
  // Positions 0 to 26 hold the 27 names filed singly, so the maps take 27 to 43 and the lists 44
  // to 61.
  EXPECT_EQ(r.Entries()[27].name, "map[byte]any");    // first of the 17 maps
  EXPECT_EQ(r.Entries()[43].name, "map[complex64]any");
  EXPECT_EQ(r.Entries()[44].name, "[]string");        // first of the 18 lists
  EXPECT_EQ(r.Entries()[61].name, "[]complex64");
}

TEST(Registry, SharedDescriptors) {
  const Registry r = NewRegistry();
  struct Case {
    const char* name;
    const char* a;
    const char* b;
  };
  // One pair for each of the nine second names that the count of distinct descriptors below relies
  // on.
  const Case cases[] = {
      {"array_alias", "array", "[]any"},
      {"map_alias", "map", "map[string]any"},
      {"byteArray_alias", "byteArray", "[]byte"},
      {"byte_is_uint8", "byte", "uint8"},
      {"bytes_are_list_of_uint8", "[]byte", "[]uint8"},
      {"map_byte_is_map_uint8", "map[byte]any", "map[uint8]any"},
      {"rune_is_int32", "rune", "int32"},
      {"list_rune_is_list_int32", "[]rune", "[]int32"},
      {"map_rune_is_map_int32", "map[rune]any", "map[int32]any"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.At(c.a), r.At(c.b));
  }
  // Nothing else shares: 62 names, 9 of them second names, 53 descriptors.
  std::set<TypeId> distinct;
  for (const Registry::Entry& e : r.Entries()) distinct.insert(e.type);
  EXPECT_EQ(distinct.size(), 53u);
}

TEST(Registry, DistinctKindsOfTheSameWidth) {
  const Registry r = NewRegistry();
  const char* wide[] = {"int", "int64", "uint", "uint64", "uintptr"};
  for (const char* a : wide) {
    for (const char* b : wide) {
      // Compares text, not pointers, to skip a name paired with itself; 20 ordered pairs remain.
      if (std::string(a) == b) continue;
      SCOPED_TRACE(std::string(a) + " vs " + b);
      EXPECT_NE(r.At(a), r.At(b));
    }
  }
  EXPECT_EQ(r.At("int"), TypeOf<Int>());
  EXPECT_EQ(r.At("[]byte"), TypeOf<ByteString>());
  EXPECT_EQ(r.At("func()"), TypeOf<std::function<void()>>());
}

TEST(Registry, FindOfAnUnfiledNameIsEmpty) {
  const Registry r = NewRegistry();
  // Look-up is by exact spelling, so another way of writing a filed kind finds nothing.
  EXPECT_FALSE(r.Find("[]interface {}").has_value());
  EXPECT_FALSE(r.Find("").has_value());
}

TEST(Registry, EveryBuildIsEqual) {
  EXPECT_EQ(NewRegistry(), NewRegistry());
  Registry shorter = NewRegistry();
  Registry other;
  other.File("int", TypeOf<Int>());
  // One entry against 62, so the sizes alone decide and no entry is compared.
  EXPECT_FALSE(other == shorter);
}

// Order and descriptors must both match, as registry equality covers the two.
TEST(Registry, PackageRegistryIsTheTable) { EXPECT_EQ(varType(), NewRegistry()); }

TEST(ByteString, CopiesShareTheBuffer) {
  ByteString a("abc");
  ByteString b = a;  // NOLINT(performance-unnecessary-copy-initialization): the copy is the point
  b[0] = 'x';
  EXPECT_EQ(a.view(), "xbc");
  EXPECT_TRUE(a.SharesWith(b));
  // The temporary has equal bytes in a buffer of its own: SharesWith compares buffers, while the
  // equality below compares contents.
  EXPECT_FALSE(a.SharesWith(ByteString("xbc")));
  EXPECT_EQ(a, ByteString("xbc"));
}

}  // namespace
}  // namespace vs::regex::v2::common
