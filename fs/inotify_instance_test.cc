// The read-ahead buffer's memory: only written pages are resident, and a
// release gives back exactly the whole pages inside the range.
#include "fs/inotify_instance.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace vs::fs::internal {
namespace {

// Returns which of the span's pages are resident (mincore).
std::vector<bool> Resident(const PageSpan& span, std::size_t page) {
  std::vector<unsigned char> bits(span.size() / page);
  EXPECT_EQ(::mincore(span.data(), span.size(), bits.data()), 0);
  std::vector<bool> out;
  for (const unsigned char b : bits) out.push_back((b & 1) != 0);
  return out;
}

TEST(PageSpan, ReleaseGivesBackTheWholePagesInsideTheRangeOnly) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  Result<PageSpan> span = PageSpan::Map(8 * page);
  ASSERT_TRUE(span.has_value()) << span.error().message();
  EXPECT_EQ(Resident(*span, page), std::vector<bool>(8, false));  // mapped, never written
  std::memset(span->data(), 'x', 6 * page);
  // From the middle of page 1 to the middle of page 5: pages 2, 3 and 4.
  span->Release(page + page / 2, 5 * page + page / 2);
  EXPECT_EQ(Resident(*span, page), (std::vector<bool>{true, true, false, false, false, true, false, false}));
  EXPECT_EQ(span->data()[2 * page], 0);  // a released page reads as zeros
  EXPECT_EQ(span->data()[page + page / 2], 'x');
  EXPECT_EQ(span->data()[5 * page], 'x');
  span->Release(7 * page, 100 * page);  // past the end: clipped, harmless
}

}  // namespace
}  // namespace vs::fs::internal
