// The filter flags as a command parses them, and the filter built from them: the rules in
// command-line order, the ages counted back from a given now, one clear line for a bad value.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/filter_flags.h"

namespace netdrift::cli {
namespace {

// Parses filter flags with a real Command and checks the transfer::Filter that buildFilter makes
// of them. Each test goes through parsed(), which builds a new command, runs it on the given flags
// and hands back the filter or its error; the tests then look at the rules, at the limits, at what
// admits() answers, or at the message. The time is passed in as a constant instead of being read
// from the clock, so ages turn into exact numbers.
constexpr std::int64_t kNow = 1'700'000'000;

// Parses `args` with a command that has the filter flags and builds the filter as the tree
// commands do.
base::Result<transfer::Filter> parsed(std::vector<std::string> args) {
  // The command writes into this local and the action captures it by reference. That holds because
  // execute runs the action before this function returns.
  FilterFlags flags;
  // Stays empty until the action runs, which separates "the command was not run" from "the filter
  // was refused".
  std::optional<base::Result<transfer::Filter>> built;
  auto root = std::make_unique<Command>("tool", "test tool");
  auto sub = std::make_unique<Command>("put <a>", "put", exactArgs(1));
  addFilterFlags(*sub, flags, "源目录");
  sub->run = [&](Command& self, const std::vector<std::string>&) -> base::Status {
    // The flag uses are passed along with the values because the order between --include and
    // --exclude matters. A refused filter is stored and the action still reports success, so the
    // error reaches the test through the return value.
    built = buildFilter(flags, self.flagUses(), kNow);
    return {};
  };
  root->addCommand(std::move(sub));
  // Callers pass only the flags. The command name goes in front and "x" at the end, as the one
  // positional that exactArgs(1) asks for.
  args.insert(args.begin(), "put");
  args.push_back("x");
  auto st = root->execute(base::Context::background(), args);
  // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function returning
  // void.
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
  if (!built) return base::fail("not run");
  return *built;
}

TEST(FilterFlags, IncludeAndExcludeKeepTheirCommandLineOrder) {
  struct Case {
    std::vector<std::string> args;
    std::vector<transfer::FilterRule> want;
  };
  // The rules of both flags end up in one list, interleaved as typed and not grouped by flag. In
  // the last row --min-size stands between two includes and adds no rule.
  const Case cases[] = {
      {{"--include", "keep.log", "--exclude", "*.log"}, {{true, "keep.log"}, {false, "*.log"}}},
      {{"--exclude", "*.log", "--include", "keep.log"}, {{false, "*.log"}, {true, "keep.log"}}},
      {{"--exclude=a", "--include", "b", "--exclude", "c", "--include=d"},
       {{false, "a"}, {true, "b"}, {false, "c"}, {true, "d"}}},
      {{"--include", "x", "--min-size", "1", "--include", "y"}, {{true, "x"}, {true, "y"}}},
  };
  for (const auto& c : cases) {
    auto f = parsed(c.args);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    ASSERT_EQ(f->rules().size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(f->rules()[i].include, c.want[i].include) << i;
      EXPECT_EQ(f->rules()[i].pattern, c.want[i].pattern) << i;
    }
  }
  // The order decides: the same two rules, the other way round, take the other answer.
  EXPECT_TRUE(parsed({"--include", "keep.log", "--exclude", "*.log"})->admits("keep.log", false, 1, kNow));
  // Both rules match keep.log, and the earlier one decides: here *.log excludes it before the
  // include is reached.
  EXPECT_FALSE(parsed({"--exclude", "*.log", "--include", "keep.log"})->admits("keep.log", false, 1, kNow));
}

TEST(FilterFlags, AgesCountBackFromNowOrNameATime) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::int64_t> from, to;
  };
  // --max-age sets the earliest time allowed and --min-age the latest, each as now minus the age:
  // 1h30m is 5400 seconds. A flag that is not given leaves its side unset. An absolute time is
  // converted to UTC, so 00:13:20+02:00 is 22:13:20Z the day before, which is kNow.
  const Case cases[] = {
      {{"--max-age", "30m"}, kNow - 1800, std::nullopt},
      {{"--max-age", "2h"}, kNow - 7200, std::nullopt},
      {{"--min-age", "7d"}, std::nullopt, kNow - 7 * 86400},
      {{"--min-age", "1w"}, std::nullopt, kNow - 7 * 86400},
      {{"--max-age", "1h30m"}, kNow - 5400, std::nullopt},
      {{"--max-age", "45s"}, kNow - 45, std::nullopt},
      {{"--max-age", "2023-11-14T22:13:20Z"}, 1'700'000'000, std::nullopt},
      {{"--min-age", "2023-11-15T00:13:20+02:00", "--max-age", "10d"}, kNow - 864000, 1'700'000'000},
  };
  for (const auto& c : cases) {
    auto f = parsed(c.args);
    ASSERT_TRUE(f.has_value()) << c.args[1] << ": " << f.error().message();
    EXPECT_EQ(f->limits().modifiedFrom, c.from) << c.args[1];
    EXPECT_EQ(f->limits().modifiedTo, c.to) << c.args[1];
  }
  // A file changed 10 minutes ago is within --max-age 30m and not yet --min-age 1h old.
  auto f = parsed({"--max-age", "30m", "--min-age", "5m"});
  // The window runs from kNow - 1800 to kNow - 300. A change 600 seconds ago lies inside it, 3600
  // is too old and 60 is too recent.
  EXPECT_TRUE(f->admits("a", false, 1, kNow - 600));
  EXPECT_FALSE(f->admits("a", false, 1, kNow - 3600));
  EXPECT_FALSE(f->admits("a", false, 1, kNow - 60));
}

TEST(FilterFlags, SizesTakeTheUsualSuffixes) {
  auto f = parsed({"--min-size", "1K", "--max-size", "2MiB"});
  ASSERT_TRUE(f.has_value()) << f.error().message();
  // K and MiB are both powers of 1024, and the lower-case g further down is accepted as well. Zero
  // is a valid size.
  EXPECT_EQ(f->limits().minSize, 1024);
  EXPECT_EQ(f->limits().maxSize, 2 * 1024 * 1024);
  EXPECT_EQ(parsed({"--max-size", "0"})->limits().maxSize, 0);
  // The shift is done in 64 bits because 10 * 2^30 does not fit in a 32-bit int.
  EXPECT_EQ(parsed({"--min-size", "10g"})->limits().minSize, std::int64_t{10} << 30);
}

TEST(FilterFlags, EachBadValueIsOneLine) {
  struct Case {
    std::vector<std::string> args;
    const char* want;
  };
  // A bare number is a size but not an age, so "7" is refused without a unit. The huge day count
  // is refused too: 10^17 days times 86400 is beyond 64 bits. The pairs are valid one by one but
  // leave nothing to take: at least 2d and at most 1d old would need a time both before kNow -
  // 172800 and after kNow - 86400.
  const Case cases[] = {
      {{"--min-size", "ten"}, "invalid --min-size \"ten\": want a size such as 512K, 10M or 2G"},
      {{"--max-size", "5X"}, "invalid --max-size \"5X\": want a size such as 512K, 10M or 2G"},
      {{"--max-size", "-1"}, "invalid --max-size \"-1\": want a size such as 512K, 10M or 2G"},
      {{"--max-age", "7"}, "invalid --max-age \"7\": want a duration such as 30m, 2h or 7d, or an RFC 3339 time"},
      {{"--min-age", "3y"}, "invalid --min-age \"3y\": want a duration such as 30m, 2h or 7d, or an RFC 3339 time"},
      {{"--max-age", "2024-13-01T00:00:00Z"},
       "invalid --max-age \"2024-13-01T00:00:00Z\": want a duration such as 30m, 2h or 7d, or an RFC 3339 time"},
      {{"--max-age", "99999999999999999d"},
       "invalid --max-age \"99999999999999999d\": want a duration such as 30m, 2h or 7d, or an RFC 3339 time"},
      {{"--min-size", "2M", "--max-size", "1M"}, "--min-size is above --max-size: no file would be taken"},
      {{"--min-age", "2d", "--max-age", "1d"}, "--min-age is beyond --max-age: no file would be taken"},
      {{"--include", ""}, "include pattern cannot be empty"},
      {{"--exclude", "ok", "--include", "[x"}, "invalid include pattern \"[x\": syntax error in pattern"},
  };
  for (const auto& c : cases) {
    auto f = parsed(c.args);
    ASSERT_FALSE(f.has_value()) << c.want;
    EXPECT_EQ(f.error().message(), c.want);
    EXPECT_EQ(f.error().message().find('\n'), std::string::npos);
  }
}

TEST(FilterFlags, TheReasonShownForAFilteredEntry) {
  // --include has its own wording, because an entry is dropped there for matching none of the
  // rules, while --max-size is named as the rule that excluded it.
  EXPECT_EQ(filteredText("--include"), "不匹配任何 --include 规则");
  EXPECT_EQ(filteredText("--max-size"), "已被 --max-size 规则排除");
}

}  // namespace
}  // namespace netdrift::cli
