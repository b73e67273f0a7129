// The download's progress line: its text, and how often it is drawn, on a clock of the test's.
#include <gtest/gtest.h>

#include "cli/progress.h"
#include "cli/terminal_width.h"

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

using netdrift::cli::fitName;
using netdrift::cli::ProgressFigures;
using netdrift::cli::terminalColumns;

TEST(TerminalWidth, ColumnsAndNamesCutInTheMiddle) {
  struct Case {
    const char* name;
    size_t columns;
    const char* want;
    size_t wantColumns;  // of the result
  } cases[] = {
      {"report.pdf", 20, "report.pdf", 10},                        // fits whole
      {"report.pdf", 10, "report.pdf", 10},                        // exactly
      {"annual-report-2026.pdf", 11, "annua…6.pdf", 11},           // start and end kept
      {"annual-report-2026.pdf", 2, "a…", 2},                      // the end gets the smaller half
      {"annual-report-2026.pdf", 1, "…", 1},                       //
      {"annual-report-2026.pdf", 0, "", 0},                        //
      {"年度报告最终版本.docx", 30, "年度报告最终版本.docx", 21},  // two columns per CJK character
      {"年度报告最终版本.docx", 10, "年度…docx", 9},               // a wide character is never split
      {"年度报告最终版本.docx", 11, "年度….docx", 10},             // the column left over stays empty
      {"ｆｕｌｌ", 4, "ｆ…", 3},                                   // fullwidth forms are wide too
      {"cafe\xcc\x81-menu.txt", 14, "cafe\xcc\x81-menu.txt", 13},  // a combining mark takes none
      {"bad\xff\xfename", 9, "bad\xff\xfename", 9},                // bytes of no character: one each
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(c.columns));
    const std::string got = fitName(c.name, c.columns);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(terminalColumns(got), c.wantColumns);
    EXPECT_LE(terminalColumns(got), c.columns);
  }
}

// The live line within a terminal's width, its last column left free: the figures that matter
// least go first and the name gets what is left.
TEST(ProgressLine, FittedLineKeepsToTheColumns) {
  constexpr std::int64_t kMiB = 1 << 20;
  const std::string longName = "a-rather-long-file-name-of-a-backup.tar.gz";
  struct Case {
    const char* why;
    ProgressFigures figures;
    size_t columns;
    const char* want;
  } cases[] = {
      {"wide: everything, the name whole",
       {"下载", "f.bin", 25 * kMiB, 100 * kMiB, 0, -1, 5s},
       80,
       "下载 f.bin 25.0 MiB / 100.0 MiB (25.0%) 5.0 MiB/s 剩余 0:15"},
      {"40 columns: the rate and the total go, the time left stays",
       {"下载", "f.bin", 25 * kMiB, 100 * kMiB, 0, -1, 5s},
       40,
       "下载 f.bin 25.0 MiB (25.0%) 剩余 0:15"},
      {"40 columns: a long name is cut in the middle, rather than to a stub beside the time left",
       {"下载", longName, 25 * kMiB, 100 * kMiB, 0, -1, 5s},
       40,
       "下载 a-rather…p.tar.gz 25.0 MiB (25.0%)"},
      {"40 columns: a tree keeps its files done over the time left",
       {"上传", "子目录/文件.txt", 3 * kMiB, 3 * kMiB, 3, 3, 2s},
       40,
       "上传 子目…txt 3.0 MiB (100.0%) 文件 3/3"},
      {"a tree without a name",
       {"下载", "", 3 * kMiB, 6 * kMiB, 1, 2, 3s},
       60,
       "下载 3.0 MiB / 6.0 MiB (50.0%) 文件 1/2 1.0 MiB/s 剩余 0:03"},
      {"very narrow: the percent alone, the name in what is left",
       {"下载", longName, 25 * kMiB, 100 * kMiB, 0, -1, 5s},
       20,
       "下载 a-r…gz (25.0%)"},
      {"narrower than anything: the line itself is cut",
       {"下载", "f.bin", 25 * kMiB, 100 * kMiB, 0, -1, 5s},
       8,
       "下…0%)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string got = ProgressLine::fitted(c.figures, c.columns);
    EXPECT_EQ(got, c.want);
    EXPECT_LT(terminalColumns(got), c.columns);
  }
}

// On a terminal the line is fitted at every draw; off one it is drawn once, at the end.
TEST(ProgressLine, LiveFittedOrDrawnOnceAtTheEnd) {
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  for (const bool live : {true, false}) {
    SCOPED_TRACE(live);
    std::vector<std::string> drawn;
    netdrift::cli::ProgressLook look;
    look.live = live;
    if (live) look.columns = [] { return size_t{30}; };
    ProgressLine line([&](std::string_view s) { drawn.emplace_back(s); }, look, [&] { return now; });
    line.addPlanned(0, 1000);
    line.setName("backup-of-the-whole-disk.img");
    for (int i = 0; i < 10; ++i) {
      now += 200ms;
      line.add(100);
    }
    line.finish();
    ASSERT_FALSE(drawn.empty());
    EXPECT_EQ(drawn.back(), "\n");
    EXPECT_EQ(drawn.size(), live ? 13u : 2u);  // live: the plan, ten batches, the end and its newline
    for (size_t i = 0; i + 1 < drawn.size(); ++i) {
      EXPECT_EQ(drawn[i].front(), '\r') << drawn[i];
      if (live) EXPECT_LT(terminalColumns(drawn[i].substr(1)), 30u) << drawn[i];
    }
    EXPECT_NE(drawn[drawn.size() - 2].find("(100.0%)"), std::string::npos) << drawn[drawn.size() - 2];
    if (!live) EXPECT_EQ(drawn[0], "\r" + ProgressLine::text(1000, 1000, 2s));
  }
}
