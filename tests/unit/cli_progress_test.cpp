// The download's progress line: its text, and how often it is drawn, on a clock of the test's.
#include <gtest/gtest.h>

#include "cli/progress.h"

using namespace std::chrono_literals;
using netdrift::cli::ProgressLine;

TEST(ProgressLine, TextShowsBytesPercentRateAndTimeLeft) {
  constexpr std::int64_t kMiB = 1 << 20;
  struct Case {
    std::int64_t done, total;
    std::chrono::milliseconds elapsed;
    const char* want;
  } cases[] = {
      {0, 100 * kMiB, 0ms, "下载 0 B / 100.0 MiB (0.0%) 0 B/s 剩余 --:--"},
      {25 * kMiB, 100 * kMiB, 5s, "下载 25.0 MiB / 100.0 MiB (25.0%) 5.0 MiB/s 剩余 0:15"},
      {1 * kMiB, 4096 * kMiB, 1s, "下载 1.0 MiB / 4.0 GiB (0.0%) 1.0 MiB/s 剩余 1:08:15"},
      {100 * kMiB, 100 * kMiB, 10s, "下载 100.0 MiB / 100.0 MiB (100.0%) 10.0 MiB/s 剩余 0:00"},
      {0, 0, 1s, "下载 0 B / 0 B (100.0%) 0 B/s 剩余 0:00"},  // an empty file is done at once
  };
  for (const auto& c : cases) EXPECT_EQ(ProgressLine::text(c.done, c.total, c.elapsed), c.want);
}

TEST(ProgressLine, RedrawsAtMostTenTimesASecondAndEndsWithANewline) {
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  std::vector<std::string> drawn;
  ProgressLine line([&](std::string_view s) { drawn.emplace_back(s); }, 1000, [&] { return now; });

  line.add(10);  // the first bytes are shown at once
  ASSERT_EQ(drawn.size(), 1u);
  EXPECT_EQ(drawn[0].front(), '\r');
  for (int i = 0; i < 99; ++i) {  // 99 ms later: not yet
    now += 1ms;
    line.add(1);
  }
  EXPECT_EQ(drawn.size(), 1u);
  now += 1ms;
  line.add(1);
  EXPECT_EQ(drawn.size(), 2u);

  line.finish();
  ASSERT_EQ(drawn.size(), 4u);
  EXPECT_EQ(drawn[2], "\r" + ProgressLine::text(110, 1000, 100ms));
  EXPECT_EQ(drawn[3], "\n");
  line.finish();
  line.add(5);
  EXPECT_EQ(drawn.size(), 4u);  // nothing after the end
}

TEST(ProgressLine, AShorterLineBlanksTheRestOfTheLongerOne) {
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  std::vector<std::string> drawn;
  ProgressLine line([&](std::string_view s) { drawn.emplace_back(s); }, 10000, [&] { return now; });
  now += 10ms;
  line.add(5000);  // a high rate: "488.3 KiB/s"
  now += 100s;
  line.add(1);  // a low one: "50 B/s", shorter
  ASSERT_EQ(drawn.size(), 2u);
  const std::string plain = "\r" + ProgressLine::text(5001, 10000, 100010ms);
  ASSERT_GT(drawn[0].size(), plain.size());
  EXPECT_EQ(drawn[1].substr(0, plain.size()), plain);
  EXPECT_EQ(drawn[1].find_first_not_of(' ', plain.size()), std::string::npos);
  EXPECT_GT(drawn[1].size(), plain.size());
}
