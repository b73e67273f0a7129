// The filter of the tree commands: include and exclude rules in the order given, then the
// limits on a file's size and modification time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transfer/filter.h"

namespace netdrift::transfer {
namespace {

// Turns valid rules into a filter for the verdict tests. A refusal is recorded as a failure with
// its message, and a default filter is returned, so the caller's checks go on instead of reading a
// result that holds no value.
Filter make(const std::vector<FilterRule>& rules, const FilterLimits& limits = {}) {
  auto f = Filter::make(rules, limits);
  // An EXPECT is needed here: the ASSERT macros return without a value, which does not compile in
  // a function that returns a Filter.
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().message());
  return f ? *f : Filter();
}

// The rule's first member is true for an include and false for an exclude; the order in which
// rules are listed is the order in which they are tried.
FilterRule inc(std::string p) { return {true, std::move(p)}; }
FilterRule exc(std::string p) { return {false, std::move(p)}; }

TEST(Filter, TheFirstMatchingRuleDecidesAndAnIncludeLeavesOutWhatNoRuleNames) {
  using V = FilterVerdict;
  // One path put to one ordered rule list. The directory flag matters: with only "*.jpg" included,
  // the unmatched directory "photos" is admitted while the unmatched file "photos/a.png" is not.
  struct Case {
    std::vector<FilterRule> rules;
    const char* path;
    bool isDirectory;
    V want;
    const char* why;
  };
  // For keep.log included, then *.log excluded: d/keep.log stops at the first rule, d/other.log
  // passes it and is taken by the second, and d/a.txt matches neither, so the presence of an
  // include makes it NotIncluded rather than Admitted.
  const Case cases[] = {
      {{}, "a/b.txt", false, V::Admitted, "no rule takes everything"},
      {{exc("*.log")}, "x/a.log", false, V::Excluded, "exclude only, as before"},
      {{exc("*.log")}, "x/a.txt", false, V::Admitted, "exclude only: the rest is taken"},
      {{inc("*.jpg")}, "photos/a.jpg", false, V::Admitted, "included at any depth by base name"},
      {{inc("*.jpg")}, "photos/a.png", false, V::NotIncluded, "with an include, no match means out"},
      {{inc("*.jpg")}, "photos", true, V::Admitted, "a directory no rule names is still descended"},
      {{inc("keep.log"), exc("*.log")}, "d/keep.log", false, V::Admitted, "include before exclude wins"},
      {{inc("keep.log"), exc("*.log")}, "d/other.log", false, V::Excluded, "the exclude takes the rest"},
      {{inc("keep.log"), exc("*.log")}, "d/a.txt", false, V::NotIncluded, "neither: left out, an include given"},
      {{exc("*.log"), inc("keep.log")}, "d/keep.log", false, V::Excluded, "exclude before include wins"},
      {{exc("cache"), inc("**/*.jpg")}, "cache", true, V::Excluded, "an excluded directory is pruned"},
      {{exc("cache/**"), inc("**/*.jpg")}, "cache/a.jpg", false, V::Excluded, "an exclude of all below comes first"},
      {{exc("cache"), inc("**/*.jpg")}, "x/cache", false, V::Excluded, "a base-name exclude names files too"},
      {{inc("docs/**"), exc("*")}, "docs", true, V::Admitted, "docs/** names the directory itself"},
      {{inc("docs/**"), exc("*")}, "docs/a/b.md", false, V::Admitted, "and all below it"},
      {{inc("docs/**"), exc("*")}, "src", true, V::Excluded, "a catch-all exclude prunes other directories"},
      {{inc("docs/**"), exc("*")}, "top.md", false, V::Excluded, "and other files"},
      {{inc("a/*.txt"), inc("b/**")}, "a/x.txt", false, V::Admitted, "the first of two includes"},
      {{inc("a/*.txt"), inc("b/**")}, "b/c/d", false, V::Admitted, "the second of two includes"},
      {{inc("a/*.txt"), inc("b/**")}, "c/x.txt", false, V::NotIncluded, "anchored: c/x.txt is not a/*.txt"},
      {{inc("./src/"), exc("**")}, "src", true, V::Admitted, "include patterns are normalised as excludes"},
  };
  for (const auto& c : cases) {
    const Filter f = make(c.rules);
    // Size 10 and time 0 must play no part, since the filter is built with default limits; the
    // verdict has to come from the rules alone.
    EXPECT_EQ(f.verdict(c.path, c.isDirectory, 10, 0), c.want) << c.why;
    // The yes-or-no form must agree with the detailed verdict in every row, whatever the reason
    // for leaving a path out.
    EXPECT_EQ(f.admits(c.path, c.isDirectory, 10, 0), c.want == V::Admitted) << c.why;
  }
}

TEST(Filter, SizeAndTimeBoundsAreInclusiveAndHoldFilesOnly) {
  using V = FilterVerdict;
  FilterLimits limits;
  // Both ends belong to the range: sizes 100 and 1000 pass while 99 and 1001 fail, and times 5000
  // and 9000 pass while 4999 and 9001 fail.
  limits.minSize = 100;
  limits.maxSize = 1000;
  limits.modifiedFrom = 5000;
  limits.modifiedTo = 9000;
  struct Case {
    std::int64_t size;
    std::int64_t modTime;
    bool isDirectory;
    V want;
  };
  // Each refused row breaks one bound only, such as size 99 with time 6000, so the expected
  // verdict does not depend on the order in which the limits are checked.
  const Case cases[] = {
      {100, 5000, false, V::Admitted},  {1000, 9000, false, V::Admitted}, {99, 6000, false, V::TooSmall},
      {1001, 6000, false, V::TooLarge}, {500, 4999, false, V::TooOld},    {500, 9001, false, V::TooNew},
      {0, 0, true, V::Admitted},  // a directory has no size or age to keep to
  };
  const Filter f = make({}, limits);
  EXPECT_TRUE(f.limitsFiles());
  for (const auto& c : cases)
    EXPECT_EQ(f.verdict("d/x", c.isDirectory, c.size, c.modTime), c.want) << c.size << " " << c.modTime;
  // A rule that leaves a file out is reported before any limit.
  const Filter both = make({exc("*.tmp")}, limits);
  // Size 1 and time 1 also break the lower bounds, yet the name rule has to be the reason given.
  EXPECT_EQ(both.verdict("a.tmp", false, 1, 1), V::Excluded);
  // With a name that no rule excludes and a time within bounds, the same size is now reported as
  // the reason.
  EXPECT_EQ(both.verdict("a.txt", false, 1, 6000), V::TooSmall);
}

TEST(Filter, BadPatternsAreRefusedWithTheirFlagsName) {
  struct Case {
    std::vector<FilterRule> rules;
    const char* want;
  };
  // "/" and "./" hold text but count as empty, so emptiness is judged on the normalised pattern.
  // In the last row both "[]" and "[" are malformed, and the message must name "[]", the earlier
  // of the two.
  const Case cases[] = {
      {{inc("/")}, "include pattern cannot be empty"},
      {{exc("./")}, "exclude pattern cannot be empty"},
      {{inc("a/[b")}, "invalid include pattern \"a/[b\": syntax error in pattern"},
      {{exc("*.o"), inc("[]"), exc("[")}, "invalid include pattern \"[]\": syntax error in pattern"},
  };
  for (const auto& c : cases) {
    auto f = Filter::make(c.rules, {});
    ASSERT_FALSE(f.has_value()) << c.want;
    EXPECT_EQ(f.error().message(), c.want);
  }
}

// The age flags run opposite to the times they bound: a maximum age sets the earliest modification
// time allowed, so TooOld belongs to --max-age and TooNew to --min-age. An admitted path has no
// flag to blame, hence the empty text.
TEST(Filter, TheFlagOfEachVerdict) {
  EXPECT_EQ(filterFlagOf(FilterVerdict::Admitted), "");
  EXPECT_EQ(filterFlagOf(FilterVerdict::NotIncluded), "--include");
  EXPECT_EQ(filterFlagOf(FilterVerdict::TooOld), "--max-age");
  EXPECT_EQ(filterFlagOf(FilterVerdict::TooNew), "--min-age");
}

}  // namespace
}  // namespace netdrift::transfer
