/*
 * Runs a table of Range header values and file sizes through parseRange and checks either the span
 * it returns or the exact text of its refusal. Each row is a separate call, so rows share no state
 * and can be added anywhere. Several refused headers break more than one rule, and the message
 * expected there fixes which rule is tested first.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "serve/server.h"

using netdrift::serve::parseRange;

namespace {

// Expected for a comma anywhere as well as for a prefix other than exactly "bytes=", so
// "items=0-1" gets it with a single range.
constexpr const char* kMulti = "only one bytes range is supported";
// Also covers a missing dash: "bytes=5" is refused here though 5 alone would be a valid start.
constexpr const char* kSuffix = "suffix ranges are not supported";
constexpr const char* kStart = "invalid range start";
// An end past the file is no error if it fits in 64 bits: 9223372036854775807 is cut to 99 for
// size 100, while 99999999999999999999 gets this message.
constexpr const char* kEnd = "invalid range end";

}  // namespace

TEST(ParseRange, RulesApplyInOrder) {
  struct Case {
    const char* header;
    std::int64_t size;
    // A length, not an end offset: "bytes=90-500" with size 100 ends at byte 99, giving 99 - 90 +
    // 1 = 10.
    std::int64_t start, length;
    // True for every accepted header that isn't empty, even when the span is the whole file, as
    // with "bytes=0-" and size 1.
    bool partial;
    const char* err;  // null: success
    const char* why;
  } cases[] = {
      {"", 100, 0, 100, false, nullptr, "no header: the whole file"},
      {"", 0, 0, 0, false, nullptr, "no header on an empty file is not an error"},
      {"bytes=0-9", 100, 0, 10, true, nullptr, "a closed range"},
      {"bytes=90-", 100, 90, 10, true, nullptr, "an open range runs to the end"},
      {"bytes=90-500", 100, 90, 10, true, nullptr, "an end past the file is cut to the last byte"},
      {"bytes=0-9223372036854775807", 100, 0, 100, true, nullptr, "the largest end is still cut"},
      {"bytes=99-99", 100, 99, 1, true, nullptr, "the last byte alone"},
      {"bytes=+5-6", 100, 5, 2, true, nullptr, "a plus sign is part of an integer"},
      {"bytes=0-", 1, 0, 1, true, nullptr, "a one-byte file"},

      {"bytes=0-1,5-6", 100, 0, 0, false, kMulti, "several ranges"},
      {"bytes=0-1,", 100, 0, 0, false, kMulti, "a comma anywhere"},
      {"items=0-1", 100, 0, 0, false, kMulti, "another unit"},
      {"BYTES=0-1", 100, 0, 0, false, kMulti, "the unit is case-sensitive"},
      {" bytes=0-1", 100, 0, 0, false, kMulti, "no space before the unit"},
      {"bytes =0-1", 100, 0, 0, false, kMulti, "no space before the equals sign"},
      {"bytes=-10,x", 100, 0, 0, false, kMulti, "the comma rule comes before the suffix rule"},

      {"bytes=-10", 100, 0, 0, false, kSuffix, "a suffix range"},
      {"bytes=5", 100, 0, 0, false, kSuffix, "no dash"},
      {"bytes=", 100, 0, 0, false, kSuffix, "nothing after the unit"},
      {"bytes=-", 100, 0, 0, false, kSuffix, "a lone dash"},
      {"bytes=-5-10", 100, 0, 0, false, kSuffix, "the split is at the first dash"},

      {"bytes=100-", 100, 0, 0, false, kStart, "a start at the end"},
      {"bytes=100-5", 100, 0, 0, false, kStart, "the start is checked before the end"},
      {"bytes=0-", 0, 0, 0, false, kStart, "an empty file refuses every range"},
      {"bytes=x-1", 100, 0, 0, false, kStart, "not a number"},
      {"bytes= 5-6", 100, 0, 0, false, kStart, "no spaces around the start"},
      {"bytes=+-5", 100, 0, 0, false, kStart, "a sign without digits"},
      {"bytes=0x1-5", 100, 0, 0, false, kStart, "decimal only"},
      {"bytes=99999999999999999999-", 100, 0, 0, false, kStart, "beyond 64 bits"},

      {"bytes=10-5", 100, 0, 0, false, kEnd, "an end before the start"},
      {"bytes=5-x", 100, 0, 0, false, kEnd, "an end that is not a number"},
      {"bytes=5- 6", 100, 0, 0, false, kEnd, "no spaces around the end"},
      {"bytes=5--3", 100, 0, 0, false, kEnd, "a negative end"},
      {"bytes=0-99999999999999999999", 100, 0, 0, false, kEnd, "an end beyond 64 bits is refused, not cut"},
  };
  for (const auto& tc : cases) {
    auto r = parseRange(tc.header, tc.size);
    if (tc.err) {
      // Fatal, since the next line reads an error that only a refusal has; the rows after a
      // failing one are then not run.
      ASSERT_FALSE(r) << tc.why;
      EXPECT_EQ(r.error().message(), tc.err) << tc.why;
      // The zeros and false in a refused row are fillers that are never compared.
      continue;
    }
    ASSERT_TRUE(r) << tc.why << ": " << r.error().message();
    EXPECT_EQ(r->start, tc.start) << tc.why;
    EXPECT_EQ(r->length, tc.length) << tc.why;
    EXPECT_EQ(r->partial, tc.partial) << tc.why;
  }
}
