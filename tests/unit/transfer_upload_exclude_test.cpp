/*
 * Checks how upload exclude patterns are validated, cleaned and matched, from the glob of a single
 * path segment up to whole paths. A typed pattern goes through normalizeUploadExcludes first, and
 * only its cleaned result is meant for matchesUploadExclude, which compares it with a path
 * relative to the root of the upload. The lower layers, validateSegmentGlob, segmentGlobMatches
 * and matchUploadPathSegments, are also called directly, so that a failure points at the layer at
 * fault. Tables of rows carry the rules, and the tests share no state. Two tests use inputs built
 * to make a naive backtracking matcher explode.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "transfer/upload_exclude.h"

namespace netdrift::transfer {
namespace {

// "*" followed by `stars` times "a*" and a final "b": a glob that makes a backtracking matcher
// without a bound try every way of sharing a run of "a" among the stars.
std::string manyStars(int stars) {
  // manyStars(2) gives "*a*a*b", which takes names with at least two "a" before a final "b". A
  // name of "a" alone fails only at that last "b", after the stars have had their chance to share
  // the run.
  std::string g = "*";
  for (int i = 0; i < stars; ++i) g += "a*";
  return g + "b";
}

// A glob is judged without any name to match, so a fault must be found even behind parts that are
// fine: in "[a]b[" the first set is good and the lone "[" at the end still makes the whole glob
// malformed.
TEST(SegmentGlob, ValidatesTheWholeGlob) {
  struct Case {
    std::string glob;
    bool valid;
    const char* why;
  };
  // Each "\\" below is one backslash in the glob, so "[a\\-z]" is the set of a, - and z, while
  // "[a-z]" would be a range. In "[a-b-c]" the range a-b is complete, so the next "-" would have
  // to begin an item, which only an escaped one may do.
  const Case cases[] = {
      {"", true, "an empty glob is well formed"},
      {"plain.txt", true, "no special characters"},
      {"*?*", true, "stars and question marks need no partner"},
      {"]", true, "a lone ] is an ordinary character"},
      {"a]b", true, "a lone ] inside a name"},
      {"[[]", true, "[ inside a set is an ordinary item"},
      {"[!a]", true, "! is an ordinary item, not a negation"},
      {"[^^]", true, "^ after the negating ^ is an item"},
      {"[z-a]", true, "a reversed range is accepted and takes nothing"},
      {"[\\]]", true, "an escaped ] is an item"},
      {"[\\-]", true, "an escaped - is an item"},
      {"[a\\-z]", true, "an escaped - between items is not a range"},
      {"[a-\\]]", true, "an escaped ] ends a range"},
      {"[中-龥]", true, "multi-byte range ends"},
      {"\\*", true, "an escaped star"},
      {"\xff", true, "invalid UTF-8 outside a set is a literal byte"},
      {"\\\xff", true, "an escaped invalid byte outside a set"},
      {"[abc", false, "unclosed set"},
      {"[^abc", false, "unclosed negated set"},
      {"[", false, "a lone ["},
      {"[]", false, "empty set"},
      {"[^]", false, "empty negated set"},
      {"[]a]", false, "a set cannot begin with ]"},
      {"[-a]", false, "an item cannot begin with an unescaped -"},
      {"[a-]", false, "a range missing its second end before ]"},
      {"[a-", false, "a range missing its second end at the end"},
      {"[a--]", false, "a range cannot end in an unescaped -"},
      {"[a-b-c]", false, "an item after a range cannot begin with -"},
      {"[^a-]", false, "the same rule inside a negated set"},
      {"a\\", false, "a backslash at the very end"},
      {"[\\", false, "a backslash at the end inside a set"},
      {"[a\\]", false, "the escaped ] leaves the set unclosed"},
      {"[\xff]", false, "invalid UTF-8 inside a set"},
      {"[a-\xe4]", false, "a truncated sequence as a range end"},
      {"a[", false, "checked even though the literal before it could already fail"},
      {"*x[a", false, "checked even after stars"},
      {"[a]b[", false, "checked after a good set"},
  };
  for (const auto& c : cases) {
    auto got = validateSegmentGlob(c.glob);
    EXPECT_EQ(got.has_value(), c.valid) << base::quote(c.glob) << ": " << c.why;
    // The text and the identity of the error are checked separately: the text ends up inside the
    // longer message of normalizeUploadExcludes, while base::is is how code tells this failure
    // from others.
    if (!got) {
      EXPECT_EQ(got.error().message(), "syntax error in pattern") << base::quote(c.glob);
      EXPECT_TRUE(base::is(got.error(), errBadPattern())) << base::quote(c.glob);
      // The matcher has no error to return, so a malformed glob must give false by itself, even
      // for a caller that never validated it.
      EXPECT_FALSE(segmentGlobMatches(c.glob, "a")) << base::quote(c.glob) << ": malformed matches nothing";
    }
  }
}

// The glob must cover the name from its first character to its last. A character is a code point
// where the bytes are valid UTF-8, and a single byte where they are not.
TEST(SegmentGlob, MatchesWholeNames) {
  struct Case {
    std::string glob;
    std::string name;
    bool want;
    const char* why;
  };
  // For "a*b*c" against "abcbc", the second star first takes nothing and "c" fits the third
  // character, but "bc" is left over; the star then grows to "cb" and "c" fits the end. One
  // literal below is written in two pieces because "c" is a hex digit: joined to "\xfe" it would
  // be read as part of the escape.
  const Case cases[] = {
      {"", "", true, "empty against empty"},
      {"", "a", false, "the whole name must be covered"},
      {"abc", "abc", true, "literal"},
      {"abc", "abcd", false, "no prefix match"},
      {"abc", "ABC", false, "case-sensitive"},
      {"*", "", true, "a star takes nothing"},
      {"*", "anything", true, "a star takes everything"},
      {"a*", "ba", false, "anchored at the start"},
      {"*a", "baa", true, "the star must give back the last a"},
      {"a*b*c", "abcbc", true, "the last star has to backtrack past a false c"},
      {"a*b*c", "abcbd", false, "backtracking still fails"},
      {"a**b", "axyb", true, "a double star inside a segment acts as one star"},
      {"***", "", true, "a run of stars takes nothing"},
      {"?", "a", true, "one character"},
      {"?", "", false, "? needs a character"},
      {"??", "a", false, "? takes exactly one"},
      {"?", "中", true, "? takes a whole three-byte code point"},
      {"??", "中", false, "a code point is not split"},
      {"*??", "中", false, "a star does not stop inside a code point"},
      {"*?", "中文", true, "a star then ? over code points"},
      {"[abc]", "b", true, "set"},
      {"[abc]", "d", false, "set miss"},
      {"[abc]", "", false, "a set needs a character"},
      {"[a-c]x", "bx", true, "range"},
      {"[a-cx-z]", "y", true, "second range"},
      {"[a-c]", "d", false, "above the range"},
      {"[^a-c]", "d", true, "negated range"},
      {"[^a-c]", "b", false, "negated range miss"},
      {"[!a]b", "!b", true, "! is a member"},
      {"[!a]b", "ab", true, "! does not negate"},
      {"[!a]b", "cb", false, "c is not in {!, a}"},
      {"[^^]", "^", false, "negated ^"},
      {"[^^]", "a", true, "anything but ^"},
      {"[z-a]", "m", false, "a reversed range takes nothing"},
      {"[^z-a]", "m", true, "so its negation takes everything"},
      {"[中-龥]", "文", true, "range by code point"},
      {"[中-龥]", "a", false, "ASCII below the range"},
      {"[^中]", "文", true, "negated multi-byte set takes a whole code point"},
      {"[^中]?", "文", false, "and only one"},
      {"[\\]]", "]", true, "escaped ] in a set"},
      {"[\\-]", "-", true, "escaped - in a set"},
      {"[a\\-z]", "-", true, "escaped - is an item"},
      {"[a\\-z]", "m", false, "not a range"},
      {"[\\a]", "a", true, "an escaped ordinary character is itself"},
      {"]", "]", true, "lone ]"},
      {"\\*", "*", true, "escaped star is literal"},
      {"\\*", "a", false, "escaped star takes nothing else"},
      {"\\?", "?", true, "escaped ? is literal"},
      {"\\[a]", "[a]", true, "escaped [ opens no set"},
      {"\\\\", "\\", true, "escaped backslash"},
      {"\\中", "中", true, "escape of a multi-byte character"},
      {"\xff", "\xff", true, "an invalid byte matches itself"},
      {"\xfe", "\xff", false, "and only itself"},
      {"\xe4", "中", false, "a lone lead byte is not the start of a code point"},
      {"\xe4?", "中", false, "so nothing can take the rest of it"},
      {"?", "\xff", true, "? takes one invalid byte"},
      {"?", "\xe4\xb8", false, "a truncated sequence is two characters"},
      {"??", "\xe4\xb8", true, "one byte each"},
      {"a*c",
       "a\xff\xfe"
       "c",
       true, "a star crosses invalid bytes"},
      {"[^a]", "\xff", true, "an invalid byte is outside every set"},
      {"[\x01-\xf4\x8f\xbf\xbf]", "\xff", false, "even the set of every code point"},
      {"[\x01-\xf4\x8f\xbf\xbf]", "\xf4\x8f\xbf\xbf", true, "which takes the last code point"},
  };
  for (const auto& c : cases) {
    // A malformed glob matches nothing, so without this check a typing mistake in a row that
    // expects false would pass for the wrong reason.
    ASSERT_TRUE(validateSegmentGlob(c.glob)) << base::quote(c.glob);
    EXPECT_EQ(segmentGlobMatches(c.glob, c.name), c.want)
        << base::quote(c.glob) << " against " << base::quote(c.name) << ": " << c.why;
  }
}

// An unbounded backtracking matcher would try on the order of C(200, 40) ways here and never
// end within the test timeout; with backtracking over the last star only it is immediate.
TEST(SegmentGlob, ManyStarsDoNotBacktrackExponentially) {
  const std::string name(200, 'a');
  // The name holds no "b", so the answer is false however the stars share it, and the matcher has
  // to find that out by running out of options.
  EXPECT_FALSE(segmentGlobMatches(manyStars(40), name));
  // The same glob must still match once the "b" is there; a matcher that stayed fast by giving up
  // early would fail here.
  EXPECT_TRUE(segmentGlobMatches(manyStars(40), name + "b"));
}

// Cleaning drops one leading "./", then the slashes around the pattern, and only then looks for
// emptiness and syntax errors. Values keep their order and duplicates stay, so five spellings of
// "build" give five equal entries.
TEST(NormalizeUploadExcludes, CleansAndValidates) {
  struct Case {
    std::vector<std::string> raw;
    std::vector<std::string> want;  // when err is empty
    // The complete message is compared, including the quoting of the pattern; an empty text here
    // means the row must succeed.
    std::string err;
    const char* why;
  };
  const std::string empty = "exclude pattern cannot be empty";
  const Case cases[] = {
      {{}, {}, "", "no values: nothing is excluded"},
      {{""}, {}, empty, "the empty text"},
      {{"/"}, {}, empty, "only a slash"},
      {{"./"}, {}, empty, "only the ./ prefix"},
      {{"//"}, {}, empty, "only slashes"},
      {{".//"}, {}, empty, "the prefix, then slashes"},
      {{"./build", "/build", "build/", "build", "//build//"},
       {"build", "build", "build", "build", "build"},
       "",
       "prefix and surrounding slashes removed"},
      {{"././x"}, {"./x"}, "", "./ is dropped once only, and ./x is accepted"},
      {{"a//b"}, {"a//b"}, "", "inner slashes stay as typed"},
      {{"a/../b"}, {"a/../b"}, "", "no further cleaning"},
      {{"**", "a/**", "**/b", "a/**/**/b"}, {"**", "a/**", "**/b", "a/**/**/b"}, "", "** segments accepted"},
      {{"[abc"}, {}, R"(invalid exclude pattern "[abc": syntax error in pattern)", "unclosed set"},
      {{"a/[b"}, {}, R"(invalid exclude pattern "a/[b": syntax error in pattern)", "the whole pattern is quoted"},
      {{"/a/[b/"}, {}, R"(invalid exclude pattern "a/[b": syntax error in pattern)", "quoted as cleaned"},
      {{"[]a]"}, {}, R"(invalid exclude pattern "[]a]": syntax error in pattern)", "set beginning with ]"},
      {{"[a-]"}, {}, R"(invalid exclude pattern "[a-]": syntax error in pattern)", "set ending with -"},
      {{"[]"}, {}, R"(invalid exclude pattern "[]": syntax error in pattern)", "empty set"},
      {{"[^]"}, {}, R"(invalid exclude pattern "[^]": syntax error in pattern)", "empty negated set"},
      {{"a\\"}, {}, R"(invalid exclude pattern "a\\": syntax error in pattern)", "trailing backslash, doubled"},
      {{"x/a\\/y"},
       {},
       R"(invalid exclude pattern "x/a\\/y": syntax error in pattern)",
       "a backslash before / ends its segment"},
      {{"ok/**/[b", "[c"},
       {},
       R"(invalid exclude pattern "ok/**/[b": syntax error in pattern)",
       "a later segment is checked; the first bad value is reported"},
      {{"[a", ""}, {}, R"(invalid exclude pattern "[a": syntax error in pattern)", "later values are not examined"},
      {{"", "[a"}, {}, empty, "the first failure wins"},
      {{"good", "/"}, {}, empty, "one bad value fails the whole list"},
      {{"文档/[中"}, {}, R"(invalid exclude pattern "文档/[中": syntax error in pattern)", "Chinese stays unescaped"},
  };
  for (const auto& c : cases) {
    auto got = normalizeUploadExcludes(c.raw);
    if (c.err.empty()) {
      // ASSERT leaves the test at once, so the value below is never read from a failed result, nor
      // the error from a good one; the rows after a failure are not run.
      ASSERT_TRUE(got) << c.why << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.why;
    } else {
      ASSERT_FALSE(got) << c.why;
      EXPECT_EQ(got.error().message(), c.err) << c.why;
    }
  }
}

// Putting the pattern into the message must not hide the cause: errBadPattern is still found in
// the wrapped error. An empty pattern is a different failure and must not be taken for a syntax
// error.
TEST(NormalizeUploadExcludes, SyntaxErrorStaysRecognisable) {
  auto got = normalizeUploadExcludes({"a/[b"});
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::is(got.error(), errBadPattern()));

  auto emptyErr = normalizeUploadExcludes({"/"});
  ASSERT_FALSE(emptyErr);
  EXPECT_FALSE(base::is(emptyErr.error(), errBadPattern()));
}

// A slash left inside the cleaned pattern decides the rule. Without one, the pattern is held
// against the base name at any depth; with one, it must cover the whole path, segment by segment,
// from the root.
TEST(MatchesUploadExclude, FollowsTheBaseNameAndAnchoredRules) {
  struct Case {
    std::string pattern;  // as typed; normalised before matching
    std::vector<std::string> matches;
    std::vector<std::string> misses;
    const char* why;
  };
  const Case cases[] = {
      {"build",
       {"build", "src/build", "a/b/build"},
       {"builds", "build/x", "abuild"},
       "no slash: the base name at any depth, and only the base name"},
      {"**", {"a", "a/b", "a/b/c.txt"}, {}, "no slash: one star against the base name"},
      {"*.log", {"a.log", "logs/b.log", "x/y/c.log"}, {"a.log.1", "a.log/x"}, "base-name glob"},
      {"build/*.o", {"build/a.o"}, {"src/build/a.o", "build/sub/a.o", "build"}, "anchored at the root"},
      {"/build/*.o/", {"build/a.o"}, {"src/build/a.o"}, "typed with slashes around"},
      {"**/*.o", {"a.o", "x/a.o", "x/y/a.o"}, {"a.oo", "x/a.oo"}, "leading ** takes zero or more"},
      {"docs/**", {"docs", "docs/a", "docs/a/b"}, {"doc", "x/docs/a", "docsx/a"}, "trailing ** takes zero or more"},
      {"a/**/b", {"a/b", "a/x/b", "a/x/y/b"}, {"a/xb", "c/a/b", "a/x/b/c"}, "inner ** takes zero or more"},
      {"a/**/**/b", {"a/b", "a/x/b", "a/x/y/z/b"}, {"a/x/c"}, "adjacent ** act as one"},
      {"**/x/**", {"x", "x/y", "a/x", "a/b/x/c/d"}, {"a/b", "xx/a"}, "** on both sides"},
      {"*/x", {"d/x"}, {"x", "d/e/x"}, "a star segment takes exactly one segment"},
      {"a/*", {"a/b"}, {"a", "a/b/c"}, "a star segment needs a segment"},
      {"[!a]b", {"!b", "ab", "d/ab"}, {"cb"}, "! is an ordinary member"},
      {"[^a]b", {"cb"}, {"ab"}, "^ negates"},
      {"a?c", {"abc", "a中c", "x/a中c"}, {"ac", "a中文c"}, "? is one code point"},
      {"*.JPG", {"a.JPG"}, {"a.jpg"}, "case-sensitive"},
      {"a//b", {}, {"a/b", "a/x/b"}, "an empty segment matches no segment of a path"},
      {"././x", {}, {"x", "a/x"}, "a . segment matches nothing"},
      {"文档/*.txt", {"文档/说明.txt"}, {"其他/说明.txt"}, "UTF-8 segments"},
      {"a/b*", {"a/b", "a/bc"}, {"a/cb", "x/a/b"}, "glob in the last segment"},
      {"[ab]/c", {"a/c", "b/c"}, {"c/c"}, "glob in the first segment"},
      {"a\\*/b", {"a*/b"}, {"ax/b"}, "escapes in anchored segments"},
  };
  for (const auto& c : cases) {
    // Each row is matched with its own pattern alone, so a hit cannot come from another row.
    auto patterns = normalizeUploadExcludes({c.pattern});
    ASSERT_TRUE(patterns) << c.pattern;
    for (const auto& p : c.matches)
      EXPECT_TRUE(matchesUploadExclude(p, *patterns)) << c.pattern << " ~ " << p << ": " << c.why;
    for (const auto& p : c.misses)
      EXPECT_FALSE(matchesUploadExclude(p, *patterns)) << c.pattern << " !~ " << p << ": " << c.why;
  }
}

TEST(MatchesUploadExclude, TriesEveryPatternAndTrimsThePath) {
  // These are already in cleaned form and go to the matcher directly. One matching pattern is
  // enough, and the rows hit each position in the list in turn.
  const std::vector<std::string> patterns = {"*.tmp", "build/**", "node_modules"};
  struct Case {
    std::string path;
    bool want;
    const char* why;
  };
  const Case cases[] = {
      {"a/b.tmp", true, "first pattern"},
      {"build/out/x", true, "second pattern, after the first failed"},
      {"web/node_modules", true, "third pattern"},
      {"src/main.cpp", false, "none"},
      {"/build/out/", true, "leading and trailing slashes of the path are removed"},
      {"/x.tmp/", true, "and the base name is taken after trimming"},
  };
  for (const auto& c : cases) EXPECT_EQ(matchesUploadExclude(c.path, patterns), c.want) << c.path << ": " << c.why;
  EXPECT_FALSE(matchesUploadExclude("anything", {})) << "an empty list excludes nothing";
}

TEST(MatchUploadPathSegments, BoundaryShapes) {
  using Segs = std::vector<std::string_view>;
  // The segments are views, which is fine here because they point into string literals that
  // outlive the table.
  struct Case {
    Segs pattern;
    Segs path;
    bool want;
    const char* why;
  };
  // In the row of "**", "a" against three "a", the "**" has to take exactly two, leaving the last
  // for the literal. A pattern of only "**" matches an empty path, but any other segment needs one
  // to take.
  const Case cases[] = {
      {{}, {}, true, "both exhausted"},
      {{}, {"a"}, false, "path left over"},
      {{"a"}, {}, false, "pattern left over"},
      {{"**"}, {}, true, "** takes no segment"},
      {{"**", "**"}, {"a", "b"}, true, "two ** share the segments"},
      {{"**", "a"}, {"a", "a", "a"}, true, "** absorbs all but the last"},
      {{"a", "**"}, {"b"}, false, "the literal before ** must match"},
  };
  for (const auto& c : cases) EXPECT_EQ(matchUploadPathSegments(c.pattern, c.path), c.want) << c.why;
}

// 30 "**" segments interleaved with "a", ending in "b", against 40 "a" segments: the pattern
// cannot match, and without the memory the matcher would try every way of spreading the 40
// segments over the 30 "**" (beyond 10^20 ways). Past the bound the counting test answers
// false, which prunes such a search, so a matcher without the memory fails here quickly instead
// of running into the test timeout.
TEST(MatchUploadPathSegments, EachStateIsComputedOnce) {
  // The pattern ends up with 30 * 2 + 1 = 61 segments. Its final "b" appears nowhere in the path,
  // so no way of spreading the segments succeeds.
  std::vector<std::string_view> pattern;
  for (int i = 0; i < 30; ++i) {
    pattern.push_back("**");
    pattern.push_back("a");
  }
  pattern.push_back("b");
  const std::vector<std::string_view> path(40, "a");

  size_t tests = 0;
  // A state is a position in the pattern with a position in the path, both ends included: 62 * 41
  // = 2542 states here. With each state worked out once and at most one segment test in it, the
  // count cannot go beyond that.
  size_t bound = (pattern.size() + 1) * (path.size() + 1);
  // The count goes up before the comparison, so a search that goes too far leaves tests above the
  // bound for the checks below to see. tests and bound are captured by reference, which lets the
  // second run reset both and reuse this matcher.
  SegmentMatcher counting = [&](std::string_view glob, std::string_view name) {
    return ++tests <= bound && segmentGlobMatches(glob, name);
  };
  EXPECT_FALSE(matchUploadPathSegments(pattern, path, counting));
  // Guards the check that follows: if the given matcher were never called, the count would stay 0
  // and the bound would hold without proving anything.
  EXPECT_GT(tests, 0u);
  ASSERT_LE(tests, bound);

  // With "b" added the path has 41 segments and matches. Remembered failures must not block the
  // one way that works, and the bound grows to 62 * 42 = 2604 with the longer path.
  std::vector<std::string_view> matching = path;
  matching.push_back("b");
  tests = 0;
  bound = (pattern.size() + 1) * (matching.size() + 1);
  EXPECT_TRUE(matchUploadPathSegments(pattern, matching, counting));
  EXPECT_LE(tests, bound);

  // Both the typed pattern and the deep path end in a slash here; normalizing removes the first
  // and matchesUploadExclude trims the second, so the segments are the same as above. There is no
  // count on this way in, so a matcher without the memory would show up only as a test that does
  // not finish.
  std::string typed;
  for (auto s : pattern) typed += std::string(s) + "/";
  auto patterns = normalizeUploadExcludes({typed});
  ASSERT_TRUE(patterns);
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "a/";
  EXPECT_FALSE(matchesUploadExclude(deep, *patterns)) << "the same through the public entry";
  EXPECT_TRUE(matchesUploadExclude(deep + "b", *patterns));
}

}  // namespace
}  // namespace netdrift::transfer
