/*
 * Checks a time value made of Unix seconds, nanoseconds and a UTC offset, along with the parsing
 * of durations. The instant and the offset are separate: the offset changes how a time is written
 * in its own zone, but not how it compares. Tables of known instants fix the text forms, a sweep
 * against the C library guards the calendar arithmetic, and a round trip ties formatting to
 * parsing. Many rows sit just beside a boundary, such as the epoch, a leap day or the last year
 * that fits four digits.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ctime>

#include "base/time.h"

namespace netdrift::base {
namespace {

constexpr std::int64_t kReference = 1136239445;  // 2006-01-02T15:04:05-07:00

TEST(Time, ZeroTimeIsYearOneUTC) {
  // A default-constructed time is the start of year 1, not the Unix epoch, so second 0 counts as a
  // set time. One nanosecond more is enough to stop being zero.
  Time zero;
  EXPECT_TRUE(zero.isZero());
  EXPECT_EQ(zero.formatRFC3339Nano().value(), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(Time::fromUnix(0, 0, 0).isZero());
  EXPECT_FALSE(Time().add(std::chrono::nanoseconds(1)).isZero());
}

TEST(Time, FormatsRFC3339Nano) {
  struct Case {
    std::int64_t sec;
    std::int32_t nsec;
    std::int32_t offset;
    const char* want;
    const char* why;
  };
  // Nanoseconds count forward from the second even before the epoch: second -1 with 500000000 is
  // half a second before 1970 and prints as 23:59:59.5. Year 0 is a leap year in this calendar, so
  // its first instant lies 366 days before year 1. With +08:00, 22:13:20 on the 14th becomes
  // 06:13:20 on the 15th.
  const Case cases[] = {
      {0, 0, 0, "1970-01-01T00:00:00Z", "epoch"},
      {kReference, 0, -7 * 3600, "2006-01-02T15:04:05-07:00", "negative offset"},
      {1700000000, 0, 8 * 3600, "2023-11-15T06:13:20+08:00", "offset moves the date"},
      {1700000000, 0, 19800, "2023-11-15T03:43:20+05:30", "half-hour offset"},
      {1700000000, 123456000, 0, "2023-11-14T22:13:20.123456Z", "fraction trimmed"},
      {1700000000, 1, 0, "2023-11-14T22:13:20.000000001Z", "leading zeros of the fraction kept"},
      {1700000000, 100000000, 0, "2023-11-14T22:13:20.1Z", "single digit fraction"},
      {-1, 0, 0, "1969-12-31T23:59:59Z", "one second before the epoch"},
      {-1, 500000000, 0, "1969-12-31T23:59:59.5Z", "fraction before the epoch"},
      {-86400, 0, 0, "1969-12-31T00:00:00Z", "exact day before the epoch"},
      {-86401, 0, 0, "1969-12-30T23:59:59Z", "just past a day boundary"},
      {0, 0, -3600, "1969-12-31T23:00:00-01:00", "offset crosses the epoch backwards"},
      {-2203891201, 0, 0, "1900-02-28T23:59:59Z", "1900 is not a leap year"},
      {-11670955200, 0, 0, "1600-02-29T12:00:00Z", "1600 is a leap year"},
      {-62135596800 - 366 * 86400, 0, 0, "0000-01-01T00:00:00Z", "year zero is writable"},
      {253402300799, 999999999, 0, "9999-12-31T23:59:59.999999999Z", "last writable instant"},
  };
  for (const auto& c : cases) {
    auto got = Time::fromUnix(c.sec, c.nsec, c.offset).formatRFC3339Nano();
    ASSERT_TRUE(got) << c.why << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.why;
  }
}

TEST(Time, YearsOutsideFourDigitsCannotBeFormatted) {
  struct Case {
    std::int64_t sec;
    std::int32_t offset;
    const char* why;
  };
  // The first two rows are one second outside the writable range. The third is still in 9999 in
  // UTC, but its +01:00 offset carries the local date into 10000, so the check has to use the
  // shifted time. The last two are about 1.15e18 seconds from the epoch, where a year narrowed too
  // early could land back in range.
  const Case cases[] = {
      {-62135596800 - 366 * 86400 - 1, 0, "year -1"},
      {253402300800, 0, "year 10000"},
      {253402300799, 3600, "year 10000 only in the time's own offset"},
      {INT64_C(1) << 60, 0, "far future must not wrap into a valid year"},
      {-(INT64_C(1) << 60), 0, "far past must not wrap into a valid year"},
  };
  for (const auto& c : cases) {
    auto got = Time::fromUnix(c.sec, 0, c.offset).formatRFC3339Nano();
    EXPECT_FALSE(got) << c.why << " gave " << (got ? *got : "");
  }
}

// Every field of the civil conversion against the C library, across both sides of the epoch.
TEST(Time, CivilFieldsAgreeWithGmtime) {
  // A step is 101123446 seconds, which is 1170 days and 35446 seconds, or a little over three
  // years. As it is no whole number of days or weeks, the time of day and the weekday change along
  // the way too. The sweep runs from the start of year 1 and stops before year 10000.
  for (std::int64_t sec = -62135596800; sec < 253402300800; sec += 7777777 * 13 + 12345) {
    std::time_t t = static_cast<std::time_t>(sec);
    std::tm tm{};
    ASSERT_NE(gmtime_r(&t, &tm), nullptr);
    // The C library counts years from 1900 and months from 0, hence the two corrections.
    std::string want = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                   tm.tm_hour, tm.tm_min, tm.tm_sec);
    ASSERT_EQ(Time::fromUnix(sec, 0, 0).formatRFC3339Nano().value(), want) << sec;
    // Indexed by tm_wday, where 0 is Sunday; the HTTP form begins with the three-letter weekday.
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    ASSERT_EQ(Time::fromUnix(sec, 0, 0).formatHTTP().substr(0, 3), days[tm.tm_wday]) << sec;
  }
}

TEST(Time, FormatsHTTPDateInGMT) {
  struct Case {
    std::int64_t sec;
    std::int32_t offset;
    const char* want;
  };
  // Day 0 is a Thursday. The row at -259200 is exactly three days earlier and must give Monday,
  // which a remainder left negative would miss.
  const Case cases[] = {
      {0, 0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {0, 8 * 3600, "Thu, 01 Jan 1970 00:00:00 GMT"},  // the offset is not shown
      {kReference, -7 * 3600, "Mon, 02 Jan 2006 22:04:05 GMT"},
      {-1, 0, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {-259200, 0, "Mon, 29 Dec 1969 00:00:00 GMT"},
      {1700000000, 0, "Tue, 14 Nov 2023 22:13:20 GMT"},
  };
  for (const auto& c : cases) EXPECT_EQ(Time::fromUnix(c.sec, 0, c.offset).formatHTTP(), c.want);
}

TEST(Time, FormatsDateAndTimeOfDayInItsOwnOffset) {
  // This and the next check use the same instant; only the offset moves the clock from 15:04:05 to
  // 22:04:05.
  EXPECT_EQ(Time::fromUnix(kReference, 0, -7 * 3600).formatDateTime(), "2006-01-02 15:04:05");
  EXPECT_EQ(Time::fromUnix(kReference, 0, 0).formatDateTime(), "2006-01-02 22:04:05");
  EXPECT_EQ(Time::fromUnix(-60, 0, 0).formatDateTime(), "1969-12-31 23:59:00");
  EXPECT_EQ(Time::fromUnix(0, 999999999, 0).formatDateTime(), "1970-01-01 00:00:00")
      << "fractions are cut, not rounded";
}

TEST(Time, ParsesRFC3339KeepingTheOffset) {
  struct Case {
    const char* in;
    std::int64_t sec;
    std::int32_t nsec;
    std::int32_t offset;
  };
  // The local time less the offset gives the seconds: 03:34:05 on the 3rd at +05:30 is 22:04:05 on
  // the 2nd in UTC. A fraction is scaled to nine digits, so .5 is 500000000. Before the epoch it
  // still counts forward, so 23:59:59.25 is second -1 plus 250000000.
  const Case cases[] = {
      {"2006-01-02T15:04:05-07:00", kReference, 0, -7 * 3600},
      {"2006-01-02T22:04:05Z", kReference, 0, 0},
      {"2006-01-02T22:04:05+00:00", kReference, 0, 0},
      {"2006-01-03T03:34:05+05:30", kReference, 0, 19800},
      {"2006-01-02T22:04:05.5Z", kReference, 500000000, 0},
      {"2006-01-02T22:04:05.000000001Z", kReference, 1, 0},
      {"2006-01-02T22:04:05.1234567891234Z", kReference, 123456789, 0},  // extra digits dropped
      {"1969-12-31T23:59:59.25Z", -1, 250000000, 0},
      {"0001-01-01T00:00:00Z", -62135596800, 0, 0},
      {"2024-02-29T00:00:00Z", 1709164800, 0, 0},
  };
  for (const auto& c : cases) {
    auto t = Time::parseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().message();
    EXPECT_EQ(t->unix(), c.sec) << c.in;
    EXPECT_EQ(t->nanos(), c.nsec) << c.in;
    EXPECT_EQ(t->offset(), c.offset) << c.in;
  }
  // Parsing the text of the zero time gives back a time that counts as zero, so an unset time
  // survives being stored as text.
  EXPECT_TRUE(Time::parseRFC3339("0001-01-01T00:00:00Z")->isZero());
}

TEST(Time, RejectsMalformedRFC3339) {
  // The form is strict. Fields have fixed widths, the day is checked against its month and year,
  // second 60 is refused although some clocks write it, and nothing may follow the zone, not even
  // a space.
  const char* cases[] = {
      "",
      "2006-01-02",
      "2006-01-02T15:04:05",   // no zone
      "2006-01-02 15:04:05Z",  // space instead of T
      "2006-01-02t15:04:05z",  // lower-case designators
      "2006-1-02T15:04:05Z",   // short month
      "2006-02-29T00:00:00Z",  // not a leap year
      "2006-04-31T00:00:00Z",  // day past the month's end
      "2006-13-01T00:00:00Z",
      "2006-01-00T00:00:00Z",
      "2006-01-02T24:00:00Z",
      "2006-01-02T15:60:00Z",
      "2006-01-02T15:04:60Z",
      "2006-01-02T15:04:05.Z",     // point without digits
      "2006-01-02T15:04:05+0700",  // offset without colon
      "2006-01-02T15:04:05+07",
      "2006-01-02T15:04:05+24:00",
      "2006-01-02T15:04:05+07:60",
      "2006-01-02T15:04:05Zjunk",
      "2006-01-02T15:04:05+07:00 ",
      "x006-01-02T15:04:05Z",
  };
  for (const char* c : cases) EXPECT_FALSE(Time::parseRFC3339(c)) << c;
}

TEST(Time, RoundTripsThroughText) {
  // The rows include a fraction with trailing zeros, a time just before the epoch and a negative
  // offset with half an hour, where the minutes must take the sign of the hours.
  const Time cases[] = {
      Time(),
      Time::fromUnix(kReference, 0, -7 * 3600),
      Time::fromUnix(1700000000, 120000000, 8 * 3600),
      Time::fromUnix(-1, 999999999, 19800),
      Time::fromUnix(-11670955200, 1, -9 * 3600 - 30 * 60),
  };
  for (const auto& t : cases) {
    std::string text = t.formatRFC3339Nano().value();
    auto back = Time::parseRFC3339(text);
    ASSERT_TRUE(back) << text;
    // equal() compares the instant alone, so the offset needs its own check on the next line.
    EXPECT_TRUE(back->equal(t)) << text;
    EXPECT_EQ(back->offset(), t.offset()) << text;
    EXPECT_EQ(back->formatRFC3339Nano().value(), text);
  }
}

TEST(Time, AddCarriesNanosecondsBothWays) {
  using std::chrono::nanoseconds;
  struct Case {
    std::int64_t sec;
    std::int32_t nsec;
    std::int64_t add;
    std::int64_t wantSec;
    std::int32_t wantNsec;
  };
  // The nanoseconds must end up between 0 and 999999999, borrowing a second where needed: 10.2 s
  // less 1.7 s is 8.5 s, kept as 8 and 500000000, and 0 less 1 ns is -1 and 999999999.
  const Case cases[] = {
      {0, 0, -1, -1, 999999999},
      {0, 999999999, 1, 1, 0},
      {10, 500000000, 1500000000, 12, 0},
      {10, 500000000, -1500000000, 9, 0},
      {10, 200000000, -1700000000, 8, 500000000},
      {-5, 0, -3000000000, -8, 0},
  };
  for (const auto& c : cases) {
    Time t = Time::fromUnix(c.sec, c.nsec, 3600).add(nanoseconds(c.add));
    EXPECT_EQ(t.unix(), c.wantSec) << c.sec << "+" << c.add;
    EXPECT_EQ(t.nanos(), c.wantNsec) << c.sec << "+" << c.add;
    EXPECT_EQ(t.offset(), 3600);
  }
}

TEST(Time, ComparesInstantsRegardlessOfOffset) {
  Time a = Time::fromUnix(100, 5, 0);
  // Changes only the offset. The wall clock reads eight hours later, yet the time is neither
  // before nor after a.
  Time sameInstant = a.withOffset(8 * 3600);
  // One nanosecond later than a, though its offset makes its wall clock read an hour earlier;
  // comparing local times would get the order wrong.
  Time later = Time::fromUnix(100, 6, -3600);
  EXPECT_TRUE(a.equal(sameInstant));
  EXPECT_TRUE(a.before(later));
  EXPECT_TRUE(later.after(a));
  EXPECT_FALSE(a.before(sameInstant));
  EXPECT_NE(a.formatRFC3339Nano().value(), sameInstant.formatRFC3339Nano().value());
}

TEST(Duration, FlagsTakeANumberWithAUnit) {
  struct Case {
    const char* text;
    long long wantMs;  // -1: refused
    const char* why;
  } cases[] = {
      {"0", 0, "none at all needs no unit"},
      {"1s", 1000, ""},
      {"500ms", 500, "ms is not m followed by s"},
      {"2m", 120000, ""},
      {"1h30m", 5400000, "units in a row add up"},
      {"0s", 0, ""},
      {"", -1, "empty"},
      {"5", -1, "a number without a unit is ambiguous"},
      {"1d", -1, "no such unit"},
      {"-1s", -1, "no negative durations"},
      {"1s ", -1, "trailing text"},
      {"99999999999999h", -1, "too long to hold"},
  };
  for (const auto& c : cases) {
    auto d = parseDuration(c.text);
    if (c.wantMs < 0) {
      EXPECT_FALSE(d) << c.text << ": " << c.why;
    } else {
      ASSERT_TRUE(d) << c.text << ": " << d.error().message();
      // The count is compared as it stands, so the duration has to be in milliseconds.
      EXPECT_EQ(d->count(), c.wantMs) << c.text << ": " << c.why;
    }
  }
}

}  // namespace
}  // namespace netdrift::base
