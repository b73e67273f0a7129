// The range policy: when a file is split at all, and into ranges of which size, for `download`
// (and the mount) and for `cat`.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "transfer/range_policy.h"

namespace netdrift::transfer {
namespace {

constexpr std::int64_t MiB = 1 << 20;

TEST(RangeChunkSize, TwoPerConnectionWithinTheBounds) {
  EXPECT_EQ(rangeChunkSize(512 * MiB, 8, 4 * MiB, 64 * MiB), 32 * MiB);  // two per connection
  EXPECT_EQ(rangeChunkSize(10 * MiB, 8, 4 * MiB, 64 * MiB), 4 * MiB);    // no smaller than the least
  EXPECT_EQ(rangeChunkSize(8192 * MiB, 4, 4 * MiB, 64 * MiB), 64 * MiB);  // no larger than the most
}

TEST(RangePolicy, WhenAndHowAFileIsSplit) {
  struct Case {
    std::int64_t size;
    int connections;
    size_t downloadCount;   // ranges for `download`, 0 for one stream
    std::int64_t downloadFirst;
    size_t catCount;        // ranges for `cat`
    const char* why;
  } cases[] = {
      {512 * MiB, 1, 0, 0, 0, "one connection asked for: one stream"},
      {8 * MiB - 1, 8, 0, 0, 0, "below two of the least range: one stream"},
      {8 * MiB, 8, 2, 4 * MiB, 2, "two of the least range: split"},
      {512 * MiB, 8, 16, 32 * MiB, 128, "cat keeps 4 MiB ranges, download two per connection"},
      {8192 * MiB, 4, 128, 64 * MiB, 2048, "download ranges stop at 64 MiB"},
      {9 * MiB, kMountConnections, 3, 4 * MiB, 3, "a staging download of the mount"},
  };
  for (const auto& c : cases) {
    const auto download = downloadRanges(c.size, c.connections);
    EXPECT_EQ(download.size(), c.downloadCount) << c.why;
    if (!download.empty()) {
      EXPECT_EQ(download.front().length, c.downloadFirst) << c.why;
      EXPECT_EQ(download.back().offset + download.back().length, c.size) << c.why;
    }
    const auto cat = catRanges(c.size, c.connections);
    EXPECT_EQ(cat.size(), c.catCount) << c.why;
    if (!cat.empty()) {
      EXPECT_EQ(cat.front().length, kMinRange) << c.why;
    }
  }
}

}  // namespace
}  // namespace netdrift::transfer
