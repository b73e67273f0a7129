/*
 * Pins down the exact text produced and accepted by the formatting, URL and UTF-8 helpers. Most
 * tests walk a table of inputs and expected outputs, with the edge cases spelled out as bytes.
 * Escaping and unescaping are checked separately, then encoding and parsing of query values are
 * run one after the other to show that they undo each other. Rejected input matters as much as
 * accepted input: malformed escapes, query pairs and byte sequences each have their own cases.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/format.h"
#include "base/url.h"
#include "base/utf8.h"

namespace netdrift::base {
namespace {

TEST(Quote, EscapesLikeStrconvQuote) {
  struct Case {
    std::string in;
    // The expected texts are raw strings, so \xff here is four characters, while in the input it
    // is a single byte.
    const char* want;
    const char* why;
  };
  const Case cases[] = {
      {"", R"("")", "empty"},
      {"abc", R"("abc")", "plain ASCII"},
      {"it's", R"("it's")", "single quote is not escaped"},
      {R"(a"b\c)", R"("a\"b\\c")", "quote and backslash"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")", "short escapes"},
      {"\x1b[0m", R"("\x1b[0m")", "other control as \\x"},
      {std::string("a\0b", 3), R"("a\x00b")", "NUL"},
      {"\x7f", R"("\x7f")", "DEL"},
      {"\xff", R"("\xff")", "invalid byte"},
      {"\xe4\xb8", R"("\xe4\xb8")", "truncated sequence, byte by byte"},
      {"\xc0\xaf", R"("\xc0\xaf")", "overlong encoding"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")", "encoded surrogate"},
      {"我的资源/文档.txt", R"("我的资源/文档.txt")", "printable Chinese kept"},
      {"😀", R"("😀")", "printable astral rune kept"},
      {"\u00e9", R"("é")", "Latin-1 letter kept"},
      {"\u00a0", R"("\u00a0")", "no-break space"},
      {"\u0085", R"("\u0085")", "C1 control"},
      {"\u00ad", R"("\u00ad")", "soft hyphen (format character)"},
      {"\u200b", R"("\u200b")", "zero-width space"},
      {"\u2028", R"("\u2028")", "line separator"},
      {"\u3000", R"("\u3000")", "ideographic space"},
      {"\ufeff", R"("\ufeff")", "byte order mark"},
      {"\ue000", R"("\ue000")", "private use"},
      {"\U000e0001", R"("\U000e0001")", "language tag, eight hex digits"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.why;
}

// The text has the fewest digits that read back as the same double: 0.5 needs one, 0.1 + 0.2 needs
// seventeen. Among these cases the exponent form starts at 1e6 and below 0.0001, with a sign and
// at least two exponent digits, so 999999 stays plain and 1e6 becomes 1e+06.
TEST(FormatNumber, MatchesDefaultFloatFormatting) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {42, "42"},
      {-42, "-42"},
      {0.5, "0.5"},
      {123456, "123456"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {-1e6, "-1e+06"},
      {1234567, "1.234567e+06"},
      {3.5e17, "3.5e+17"},
      {165361853887776084.0, "1.653618538877761e+17"},  // a request id: 16 digits already round-trip
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {0.00001, "1e-05"},
      {3.5e-5, "3.5e-05"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatNumber(c.in), c.want) << "value " << c.want;
}

// The two escapers differ in two characters: a space becomes + in a query but %20 in a path, and a
// slash is kept only in a path. Other text is escaped byte by byte, so one Chinese character gives
// three escapes.
TEST(QueryEscape, KeepsUnreservedAndUsesUpperCaseHex) {
  struct Case {
    const char* in;
    const char* query;
    const char* path;
  };
  const Case cases[] = {
      {"", "", ""},
      {"AZaz09-_.~", "AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b", "a%20b"},
      {"/apps/x y", "%2Fapps%2Fx+y", "/apps/x%20y"},
      {"?&=+%#", "%3F%26%3D%2B%25%23", "%3F%26%3D%2B%25%23"},
      {"中", "%E4%B8%AD", "%E4%B8%AD"},
      {"\n\xff", "%0A%FF", "%0A%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(queryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(pathEscape(c.in), c.path) << c.in;
  }
}

// A plus sign becomes a space only on request, and one that comes out of %2B stays a plus. An
// escape that is cut short or has a non-hex digit fails the whole input, not just that part.
TEST(Unescape, DecodesPercentAndOptionallyPlus) {
  struct Case {
    const char* in;
    bool plusAsSpace;
    bool ok;
    const char* want;
  };
  const Case cases[] = {
      {"", true, true, ""},
      {"a+b%20c", true, true, "a b c"},
      {"a+b%20c", false, true, "a+b c"},
      {"%e4%B8%ad", true, true, "中"},
      {"%2B", true, true, "+"},
      {"100%", true, false, ""},
      {"%4", true, false, ""},
      {"%zz", true, false, ""},
      {"a%4g", true, false, ""},
  };
  for (const auto& c : cases) {
    auto decoded = unescapeURL(c.in, c.plusAsSpace);
    // The fallback lets a failed decode be handled without reading a missing value; the text is
    // compared only where success is expected.
    const std::string out = decoded.value_or("");
    EXPECT_EQ(decoded.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(out, c.want) << c.in;
    }
  }
}

// Each value gets its own pair, in the order given under its key. A key with an empty list
// therefore writes nothing, while a key holding one empty string writes "k=".
TEST(EncodeValues, SortsKeysAndKeepsValueOrder) {
  struct Case {
    Values in;
    const char* want;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"method", {"list"}}}, "method=list"},
      {{{"b", {"2"}}, {"a", {"1", "x y"}}, {"c&d", {"="}}}, "a=1&a=x+y&b=2&c%26d=%3D"},
      {{{"B", {"1"}}, {"a", {"2"}}}, "B=1&a=2"},  // byte order: upper case first
      {{{"empty", {}}, {"k", {""}}}, "k="},
      {{{"path", {"/apps/我的"}}}, "path=%2Fapps%2F%E6%88%91%E7%9A%84"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeValues(c.in), c.want);
}

// A pair splits at its first equals sign, so a=1=2 gives the value 1=2, and a key without one gets
// an empty value. Empty pairs are skipped. A bad escape or a semicolon drops just that pair:
// a=1;b=2&c=3 keeps only c.
TEST(ParseQuery, SplitsPairsAndSkipsMalformedOnes) {
  struct Case {
    const char* in;
    Values want;
  };
  const Case cases[] = {
      {"", {}},
      {"a=1&b=2&a=3", {{"a", {"1", "3"}}, {"b", {"2"}}}},
      {"a", {{"a", {""}}}},
      {"&&a=1&", {{"a", {"1"}}}},
      {"a=1=2", {{"a", {"1=2"}}}},
      {"x+y=1%202", {{"x y", {"1 2"}}}},
      {"=v", {{"", {"v"}}}},
      {"a=%zz&b=1", {{"b", {"1"}}}},
      {"a=1;b=2&c=3", {{"c", {"3"}}}},
      {"code=abc%2Bdef&state=xyz", {{"code", {"abc+def"}}, {"state", {"xyz"}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseQuery(c.in), c.want) << c.in;
}

TEST(ParseQuery, RoundTripsEncodeValues) {
  // Each key needs at least one value for this to hold, since an empty list leaves no trace in the
  // encoded text.
  Values v{{"path", {"/a b/文件&.txt"}}, {"k", {"1", "", "+"}}};
  EXPECT_EQ(parseQuery(encodeValues(v)), v);
}

TEST(TrimSpace, RemovesAsciiWhiteSpaceAtBothEnds) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},       {" \t\r\n\v\f", ""}, {"  a b  ", "a b"},
      {"\na\n", "a"}, {"x", "x"},          {"\u3000a", "\u3000a"},  // not ASCII space
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want);
}

// Folding must apply to letters alone: setting bit 0x20 on everything would make @ (0x40) equal to
// the backquote (0x60).
TEST(EqualFold, IgnoresAsciiCaseOnly) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  const Case cases[] = {
      {"", "", true},    {"Access_Token", "access_token", true}, {"ABC", "abd", false}, {"abc", "abcd", false},
      {"[", "{", false},  // 0x5B and 0x7B differ by the case bit but are not letters
      {"@", "`", false},
  };
  for (const auto& c : cases) EXPECT_EQ(equalFold(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

// The return value is the number of bytes used, and 0 means empty or malformed input. For e4 b8 ad
// the payload bits are 4, 0x38 and 0x2D, which join to 0x4E2D. Overlong forms, surrogates such as
// ed a0 80 (0xD800) and values past the limit such as f4 90 80 80 (0x110000) are refused although
// their bit layout is regular.
TEST(DecodeRune, AcceptsValidAndRejectsMalformedSequences) {
  struct Case {
    std::string in;
    size_t len;
    char32_t rune;
    const char* why;
  };
  const Case cases[] = {
      {"a", 1, U'a', "ASCII"},
      {"\xc2\xa0", 2, 0xA0, "two bytes, smallest lead"},
      {"\xe4\xb8\xad", 3, 0x4E2D, "three bytes"},
      {"\xef\xbf\xbf", 3, 0xFFFF, "largest BMP"},
      {"\xf0\x9f\x98\x80", 4, 0x1F600, "four bytes"},
      {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF, "largest rune"},
      {"", 0, 0, "empty"},
      {"\x80", 0, 0, "lone continuation"},
      {"\xc0\x80", 0, 0, "overlong NUL"},
      {"\xc1\xbf", 0, 0, "overlong two-byte"},
      {"\xe0\x80\x80", 0, 0, "overlong three-byte"},
      {"\xf0\x80\x80\x80", 0, 0, "overlong four-byte"},
      {"\xed\xa0\x80", 0, 0, "surrogate"},
      {"\xf4\x90\x80\x80", 0, 0, "above U+10FFFF"},
      {"\xf5\x80\x80\x80", 0, 0, "invalid lead"},
      {"\xe4\xb8", 0, 0, "truncated"},
      {"\xe4\x28\xad", 0, 0, "bad continuation"},
  };
  for (const auto& c : cases) {
    char32_t r = 0;
    EXPECT_EQ(decodeRune(c.in, r), c.len) << c.why;
    // After a failure only the zero length is checked; the rune is not part of what is promised
    // here.
    if (c.len) {
      EXPECT_EQ(r, c.rune) << c.why;
    }
  }
}

}  // namespace
}  // namespace netdrift::base
