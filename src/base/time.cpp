/*
 * Turns instants into text and back, and reads durations. An instant is counted in seconds and
 * nanoseconds from 1970 in UTC, and its offset only changes how it is shown: the local formats add
 * it before toCivil splits the seconds into a date, and the parser subtracts it again. fromUnix
 * stores its arguments unchecked, so add and the parser bring the nanoseconds into 0 to 999999999
 * themselves.
 */
#include "base/time.h"

#include <fmt/format.h>

#include <charconv>
#include <ctime>
#include <utility>

#include "base/outside_text.h"

namespace netdrift::base {

namespace {
using namespace std::chrono;

struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second, weekday;
};

// Floor division: seconds before 1970 must land on the day they belong to, not the one after.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 to the proleptic Gregorian calendar, in 64-bit arithmetic so that
// instants far outside the calendar's usual range still give their true (unformattable) year
// instead of wrapping into a valid-looking one.
Civil toCivil(std::int64_t localSec) {
  std::int64_t days = floorDiv(localSec, 86400);
  std::int64_t rem = localSec - days * 86400;
  // Day zero moves to 1 March of year 0, which puts the leap day last in its year, so one formula
  // gives the month lengths. An era is the calendar's 400-year cycle of 146097 days. For day 0, z
  // is 719468, era 4, doe 135080, yoe 369 and doy 306; mp is then 10, which makes 1 January, and y
  // is 369 + 1600 + 1 = 1970.
  std::int64_t z = days + 719468;
  std::int64_t era = floorDiv(z, 146097);
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  // This is (days + 4) modulo 7, with 0 for Sunday as in formatHTTP's table. Day -5 gives -5 + 7 +
  // 4 = 6, a Saturday.
  std::int64_t wd = days - floorDiv(days + 4, 7) * 7 + 4;  // 1970-01-01 was a Thursday
  return Civil{y,
               static_cast<unsigned>(m),
               static_cast<unsigned>(d),
               static_cast<unsigned>(rem / 3600),
               static_cast<unsigned>(rem % 3600 / 60),
               static_cast<unsigned>(rem % 60),
               static_cast<unsigned>(wd)};
}

// Asked for each instant anew, since daylight saving time can change a zone's offset within a
// year.
std::int32_t localOffsetAt(std::int64_t sec) {
  std::time_t t = static_cast<std::time_t>(sec);
  std::tm tm{};
  localtime_r(&t, &tm);
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}
}  // namespace

Time Time::fromUnix(std::int64_t sec, std::int32_t nsec, std::int32_t offsetSeconds) {
  Time t;
  t.sec_ = sec;
  t.nsec_ = nsec;
  t.offset_ = offsetSeconds;
  return t;
}

Time Time::now() {
  auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  std::int64_t sec = ns / 1000000000;
  return fromUnix(sec, static_cast<std::int32_t>(ns % 1000000000), localOffsetAt(sec));
}

Time Time::inLocal() const { return withOffset(localOffsetAt(sec_)); }

Time Time::add(nanoseconds d) const {
  // Division truncates toward zero, so the remainder has the sign of d and one correction by a
  // second is enough. 1.2 s plus -0.5 s makes total -300000000, which becomes 700000000 with one
  // second borrowed: 0.7 s.
  std::int64_t total = nsec_ + d.count() % 1000000000;
  std::int64_t sec = sec_ + d.count() / 1000000000;
  if (total < 0) {
    total += 1000000000;
    sec -= 1;
  } else if (total >= 1000000000) {
    total -= 1000000000;
    sec += 1;
  }
  return fromUnix(sec, static_cast<std::int32_t>(total), offset_);
}

Result<std::string> Time::formatRFC3339Nano() const {
  Civil c = toCivil(sec_ + offset_);
  if (c.year < 0 || c.year > 9999) return fail("时间的年份超出 0 到 9999 的范围");
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  if (nsec_ != 0) {
    // Padding to nine digits first keeps leading zeros: 50000000 ns is "050000000", trimmed to
    // "05".
    std::string frac = fmt::format("{:09}", nsec_);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (offset_ == 0) {
    out += 'Z';
  } else {
    // The sign is written apart from the digits, so the divisions work on a positive number:
    // -19800 gives "-05:30".
    int off = offset_ < 0 ? -offset_ : offset_;
    out += fmt::format("{}{:02}:{:02}", offset_ < 0 ? '-' : '+', off / 3600, off % 3600 / 60);
  }
  return out;
}

std::string Time::formatDateTime() const {
  Civil c = toCivil(sec_ + offset_);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

std::string Time::formatHTTP() const {
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The offset is left out on purpose of the format, which states GMT.
  Civil c = toCivil(sec_);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", days[c.weekday], c.day, months[c.month - 1], c.year,
                     c.hour, c.minute, c.second);
}

Result<Time> Time::parseRFC3339(std::string_view s) {
  auto bad = [&] { return fail(fmt::format("时间 \"{}\" 不是 RFC 3339 格式", s)); };
  // Takes exactly n ASCII digits and checks the bounds itself, so a sign, a space or a short text
  // fails.
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int yy, mon, dd, hh, mi, sec;
  if (!digits(0, 4, yy) || s.size() < 19 || s[4] != '-' || !digits(5, 2, mon) || s[7] != '-' || !digits(8, 2, dd) ||
      s[10] != 'T' || !digits(11, 2, hh) || s[13] != ':' || !digits(14, 2, mi) || s[16] != ':' || !digits(17, 2, sec))
    return bad();
  if (mon < 1 || mon > 12 || dd < 1 || hh > 23 || mi > 59 || sec > 59) return bad();
  year_month_day ymd{year{yy}, month{static_cast<unsigned>(mon)}, day{static_cast<unsigned>(dd)}};
  // Refuses days that the month lacks, such as 30 February, or 29 February outside a leap year.
  if (!ymd.ok()) return bad();
  size_t pos = 19;
  std::int32_t nsec = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    size_t start = ++pos;
    std::int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The first digit counts 100000000 ns and each later one a tenth of that, so ".05" gives
      // 50000000. After nine digits scale is 0: more digits are read but dropped, not rounded.
      if (scale > 0) nsec += static_cast<std::int32_t>((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  std::int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om) || oh > 23 ||
        om > 59)
      return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  std::int64_t days = sys_days{ymd}.time_since_epoch().count();
  // The fields are local time, so the offset comes off: "1970-01-01T01:00:00+01:00" is 3600 - 3600
  // = 0.
  std::int64_t unixSec = days * 86400 + hh * 3600 + mi * 60 + sec - offset;
  return fromUnix(unixSec, nsec, offset);
}

Result<std::chrono::milliseconds> parseDuration(std::string_view text) {
  const auto invalid = [&] {
    return fail(fmt::format("invalid duration \"{}\": give a number with a unit (ms, s, m, h), as in 1s",
                            escapeControls(text)));
  };
  if (text == "0") return std::chrono::milliseconds(0);
  if (text.empty()) return invalid();
  std::int64_t total = 0;
  for (std::string_view rest = text; !rest.empty();) {
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    // from_chars accepts a minus sign, hence the check on n.
    if (ec != std::errc() || end == rest.data() || n < 0) return invalid();
    rest.remove_prefix(static_cast<size_t>(end - rest.data()));
    std::int64_t unit = 0;
    // "ms" must be tried before "m", or "5ms" would read as five minutes followed by a stray "s".
    for (auto [name, ms] :
         {std::pair<std::string_view, std::int64_t>{"ms", 1}, {"s", 1000}, {"m", 60000}, {"h", 3600000}}) {
      if (rest.starts_with(name)) {
        unit = ms;
        rest.remove_prefix(name.size());
        break;
      }
    }
    // Comparing by division keeps n * unit from overflowing. The parts add up: "1h30m" is 3600000
    // + 1800000 = 5400000.
    if (unit == 0 || n > (std::int64_t{1} << 40) / unit) return invalid();
    total += n * unit;
  }
  return std::chrono::milliseconds(total);
}

}  // namespace netdrift::base
