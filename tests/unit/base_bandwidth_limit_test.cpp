/*
 * Checks the bandwidth limiter as a token bucket whose burst is a tenth of a second of its rate,
 * then the parser for rate texts and the process-wide upload and download limiters. Most limiter
 * tests pass made-up times to reserve, which charges bytes at once and returns how long the caller
 * must wait, so the expected waits are exact and nothing sleeps. The cancellation test alone runs
 * on real time, since take really blocks. Parsed figures use 0 for no limit, which the setter
 * turns into a null limiter.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/bandwidth_limit.h"

namespace netdrift::base {
namespace {

using namespace std::chrono_literals;
using Clock = BandwidthLimiter::Clock;

// A fixed origin for the fake clock; later moments are written as offsets from it.
const Clock::time_point kStart{};

TEST(BandwidthLimiter, AFullBucketLetsATenthOfASecondThrough) {
  BandwidthLimiter limit(1000, kStart);
  EXPECT_EQ(limit.reserve(100, kStart), 0ns);
  // Past the burst the caller waits for what it took beyond the bucket.
  EXPECT_EQ(limit.reserve(1, kStart), 1ms);
}

TEST(BandwidthLimiter, CallersSharingTheLimitWaitForEachOthersBytes) {
  BandwidthLimiter limit(1000, kStart);
  EXPECT_EQ(limit.reserve(100, kStart), 0ns);
  EXPECT_EQ(limit.reserve(500, kStart), 500ms);
  // The second caller's bytes queue behind the first one's.
  EXPECT_EQ(limit.reserve(500, kStart), 1000ms);
  // Time pays the debt off at the rate.
  EXPECT_EQ(limit.reserve(0, kStart + 400ms), 600ms);
}

// The ten idle seconds would earn 10000 bytes at this rate, but the bucket stops at 100: the first
// 100 go free and the next 100 wait their full 100ms.
TEST(BandwidthLimiter, IdleTimeSavesNoMoreThanTheBurst) {
  BandwidthLimiter limit(1000, kStart);
  EXPECT_EQ(limit.reserve(100, kStart), 0ns);
  EXPECT_EQ(limit.reserve(100, kStart + 10s), 0ns);
  EXPECT_EQ(limit.reserve(100, kStart + 10s), 100ms);
}

// 300 bytes against a bucket of 100 leave a debt of 200, or 200ms. A time one second earlier must
// neither shrink that debt nor stretch it to 1200ms.
TEST(BandwidthLimiter, AClockThatStepsBackCreditsNothing) {
  BandwidthLimiter limit(1000, kStart + 1s);
  EXPECT_EQ(limit.reserve(300, kStart + 1s), 200ms);
  EXPECT_EQ(limit.reserve(0, kStart), 200ms);
}

// The 1100 bytes empty the bucket of 100 and leave a debt of 1000, which the refund cancels
// exactly.
TEST(BandwidthLimiter, RefundedBytesShortenTheOthersWait) {
  BandwidthLimiter limit(1000, kStart);
  EXPECT_EQ(limit.reserve(1100, kStart), 1000ms);
  limit.refund(1000);
  EXPECT_EQ(limit.reserve(0, kStart), 0ns);
  // A refund never fills the bucket beyond its burst.
  limit.refund(5000);
  EXPECT_EQ(limit.reserve(101, kStart), 1ms);
}

// A tenth of the rate, kept between 256 bytes and 1 MiB: 100 KiB/s gives 10 KiB, while 100 B/s
// would give 10 bytes and is raised to 256.
TEST(BandwidthLimiter, ChunksAreTheBurstWithinBounds) {
  EXPECT_EQ(BandwidthLimiter(10 << 20, kStart).chunk(), size_t{1 << 20});
  EXPECT_EQ(BandwidthLimiter(1 << 30, kStart).chunk(), size_t{1 << 20});
  EXPECT_EQ(BandwidthLimiter(100 << 10, kStart).chunk(), size_t{10 << 10});
  EXPECT_EQ(BandwidthLimiter(100, kStart).chunk(), size_t{256});
}

// Connections that move a chunk and then wait what the limiter says, over ten seconds of a
// fake clock: together they move the rate, give or take the one burst.
TEST(BandwidthLimiter, HoldsTheRateOverTenSecondsForAnyNumberOfConnections) {
  struct Case {
    std::int64_t rate;
    int connections;
    std::int64_t chunk;  // what each connection moves at a time
  };
  const Case cases[] = {
      {2 << 20, 1, 16 << 10}, {2 << 20, 4, 16 << 10},   {512 << 10, 8, 128 << 10},
      {1000, 3, 256},         {100 << 20, 16, 1 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " B/s, " << c.connections << " connections");
    BandwidthLimiter limit(c.rate, kStart);
    std::vector<Clock::time_point> next(static_cast<size_t>(c.connections), kStart);
    const Clock::time_point end = kStart + 10s;
    std::int64_t moved = 0;
    for (;;) {
      // The connection whose wait ends first moves next.
      auto it = std::min_element(next.begin(), next.end());
      // Taking the earliest connection keeps the times handed to the limiter from running
      // backwards, so once the earliest reaches the end, all have.
      if (*it >= end) break;
      moved += c.chunk;
      *it += limit.reserve(c.chunk, *it);
    }
    const double rate = static_cast<double>(moved) / 10.0;
    EXPECT_GE(rate, 0.98 * static_cast<double>(c.rate));
    // A chunk counts as moved before its wait, so each connection may overshoot by one chunk: 8
    // connections of 128 KiB add 1 MiB, spread over the ten seconds. The 2% covers the initial
    // burst, which is 1% of ten seconds' bytes.
    EXPECT_LE(rate, 1.02 * static_cast<double>(c.rate) + static_cast<double>(c.chunk * c.connections) / 10.0);
  }
}

TEST(BandwidthLimiter, AWaitEndsWithItsContext) {
  BandwidthLimiter limit(1);
  Context ctx = Context::background().withCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  // A wait of about twelve days unless the context ends it.
  auto st = limit.take(ctx, 1 << 20);
  // Joined before the assertions, because a failed ASSERT returns from the test and destroying a
  // joinable thread ends the process.
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "已取消");
  // The bytes that never moved are not charged to whoever comes next.
  EXPECT_LT(limit.reserve(1, Clock::now()), 10s);

  auto expired = limit.take(Context::background().withTimeout(10ms), 1 << 20);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message(), "已超时");
}

TEST(BandwidthLimits, Parse) {
  struct Case {
    std::string text;
    std::int64_t up, down;
    bool shared;
  };
  // Units are powers of 1024 in either case, so 1.5MiB is 3 << 19. A single nonzero figure is
  // shared by both directions; with a colon each side stands alone, and an empty side means 0.
  const Case cases[] = {
      {"", 0, 0, false},
      {"0", 0, 0, false},
      {"1000", 1000, 1000, true},
      {"512k", 512 << 10, 512 << 10, true},
      {"10M", 10 << 20, 10 << 20, true},
      {"10MB", 10 << 20, 10 << 20, true},
      {"1.5MiB", 3 << 19, 3 << 19, true},
      {"2g", std::int64_t{2} << 30, std::int64_t{2} << 30, true},
      {"1T", std::int64_t{1} << 40, std::int64_t{1} << 40, true},
      {"100B", 100, 100, true},
      {"0.5k", 512, 512, true},
      {".5k", 512, 512, true},
      {"1M:10M", 1 << 20, 10 << 20, false},
      {"1M:", 1 << 20, 0, false},
      {":10M", 0, 10 << 20, false},
      {"0:10M", 0, 10 << 20, false},
      {"1M:0", 1 << 20, 0, false},
      {":", 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseBandwidthLimits(c.text);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->up, c.up);
    EXPECT_EQ(got->down, c.down);
    EXPECT_EQ(got->shared, c.shared);
  }
}

TEST(BandwidthLimits, RefusesWhatIsNoRate) {
  struct Case {
    std::string text, error;
  };
  // Errors quote the whole text even when one side is at fault. 99999999T overflows 64 bits, and
  // 0.1 is refused rather than rounded down to 0, which would mean no limit.
  const Case cases[] = {
      {"fast", R"(invalid rate "fast")"},
      {"-1M", R"(invalid rate "-1M")"},
      {"10X", R"(invalid rate "10X")"},
      {"10 M", R"(invalid rate "10 M")"},
      {"1.2.3M", R"(invalid rate "1.2.3M")"},
      {".", R"(invalid rate ".")"},
      {"M", R"(invalid rate "M")"},
      {"1M:fast", R"(invalid rate "1M:fast")"},
      {"1M:2M:3M", R"(invalid rate "1M:2M:3M": give RATE or UP:DOWN)"},
      {"99999999T", R"(invalid rate "99999999T")"},
      {"0.1", R"(invalid rate "0.1": below 1 byte per second)"},
      {"1M:0.5", R"(invalid rate "1M:0.5": below 1 byte per second)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseBandwidthLimits(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(BandwidthLimits, OneFigureSharesOneLimiterBetweenTheDirections) {
  setBandwidthLimits({1 << 20, 1 << 20, true});
  ASSERT_NE(uploadLimiter(), nullptr);
  EXPECT_EQ(uploadLimiter(), downloadLimiter());

  setBandwidthLimits({1 << 20, 2 << 20, false});
  ASSERT_NE(uploadLimiter(), nullptr);
  ASSERT_NE(downloadLimiter(), nullptr);
  EXPECT_NE(uploadLimiter(), downloadLimiter());
  EXPECT_EQ(downloadLimiter()->rate(), 2 << 20);

  setBandwidthLimits({0, 2 << 20, false});
  EXPECT_EQ(uploadLimiter(), nullptr);
  // Also leaves the process without limits for tests that run afterwards.
  setBandwidthLimits({});
  EXPECT_EQ(uploadLimiter(), nullptr);
  EXPECT_EQ(downloadLimiter(), nullptr);
}

}  // namespace
}  // namespace netdrift::base
