#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/log.h"

namespace base = netdrift::base;

namespace {
// Leaves the log off for the next test, whatever this one did.
struct LogOff {
  ~LogOff() { base::setLogSink(nullptr); }
};
}  // namespace

TEST(Log, OffUntilASinkIsSet) {
  LogOff off;
  EXPECT_FALSE(base::logging());
  base::logLine("nobody hears this");  // no sink: nothing to call, nothing to crash
  std::vector<std::string> got;
  base::setLogSink([&](std::string_view line) { got.emplace_back(line); });
  EXPECT_TRUE(base::logging());
  base::logf("{} {}", "retry", 2);
  base::setLogSink(nullptr);
  EXPECT_FALSE(base::logging());
  base::logLine("after");
  EXPECT_EQ(got, std::vector<std::string>{"retry 2\n"});
}

TEST(Log, EveryCallIsExactlyOneLine) {
  LogOff off;
  struct Case {
    const char* why;
    std::string text, want;
  } cases[] = {
      {"plain", "访问令牌已更新", "访问令牌已更新\n"},
      {"an error joined of two", "first\nsecond", "first\\nsecond\n"},
      {"a path with a carriage return and an escape", "/a\rb\x1b[2J", "/a\\rb\\x1b[2J\n"},
      {"empty", "", "\n"},
  };
  for (const auto& tc : cases) {
    std::vector<std::string> got;
    base::setLogSink([&](std::string_view line) { got.emplace_back(line); });
    base::logLine(tc.text);
    EXPECT_EQ(got, std::vector<std::string>{tc.want}) << tc.why;
  }
}

TEST(Log, LinesOfConcurrentWritersNeverMix) {
  LogOff off;
  // A sink that writes a byte at a time, as a write(2) that returns short would: only the log's
  // own lock keeps two lines from interleaving.
  std::string out;
  base::setLogSink([&](std::string_view line) {
    for (char c : line) {
      out.push_back(c);
      std::this_thread::yield();
    }
  });
  constexpr int kThreads = 4, kLines = 50;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) base::logf("writer {} line {} ends here", t, i);
    });
  for (auto& w : writers) w.join();
  base::setLogSink(nullptr);
  int lines = 0;
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1, ++lines) {
    std::string line = out.substr(start, nl - start);
    int t = -1, i = -1;
    char tail[32] = {};
    ASSERT_EQ(std::sscanf(line.c_str(), "writer %d line %d %31[a-z ]", &t, &i, tail), 3) << line;
    EXPECT_STREQ(tail, "ends here") << line;
  }
  EXPECT_EQ(lines, kThreads * kLines);
  EXPECT_EQ(start, out.size());
}
