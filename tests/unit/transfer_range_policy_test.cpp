// The range policy: when a file is split at all, and into ranges of which size, for `download`
// (and the mount) and for `cat`.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "transfer/range_policy.h"

namespace netdrift::transfer {
namespace {

constexpr std::int64_t kMiB = 1 << 20;

TEST(RangeChunkSize, TwoPerConnectionWithinTheBounds) {
  EXPECT_EQ(rangeChunkSize(512 * kMiB, 8, 4 * kMiB, 64 * kMiB), 32 * kMiB);   // two per connection
  EXPECT_EQ(rangeChunkSize(10 * kMiB, 8, 4 * kMiB, 64 * kMiB), 4 * kMiB);     // no smaller than the least
  EXPECT_EQ(rangeChunkSize(8192 * kMiB, 4, 4 * kMiB, 64 * kMiB), 64 * kMiB);  // no larger than the most
}

TEST(RangePolicy, WhenAndHowAFileIsSplit) {
  struct Case {
    std::int64_t size;
    int connections;
    size_t downloadCount;  // ranges for `download`, 0 for one stream
    std::int64_t downloadFirst;
    size_t catCount;  // ranges for `cat`
    const char* why;
  } cases[] = {
      {512 * kMiB, 1, 0, 0, 0, "one connection asked for: one stream"},
      {8 * kMiB - 1, 8, 0, 0, 0, "below two of the least range: one stream"},
      {8 * kMiB, 8, 2, 4 * kMiB, 2, "two of the least range: split"},
      {512 * kMiB, 8, 16, 32 * kMiB, 128, "cat keeps 4 MiB ranges, download two per connection"},
      {8192 * kMiB, 4, 128, 64 * kMiB, 2048, "download ranges stop at 64 MiB"},
      {9 * kMiB, kMountConnections, 3, 4 * kMiB, 3, "a staging download of the mount"},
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
