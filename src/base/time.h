// A point in time that keeps the zone offset it was read or made with, as the configuration
// file stores it, with the zero time (year 1, January 1, UTC) meaning "unknown".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace netdrift::base {

class Time {
 public:
  Time() = default;  // the zero time

  static Time now();  // the local clock, with the local offset
  static Time fromUnix(std::int64_t sec, std::int32_t nsec, std::int32_t offsetSeconds);

  bool isZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  bool before(const Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool after(const Time& o) const { return o.before(*this); }
  bool equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  Time add(std::chrono::nanoseconds d) const;

  std::int64_t unix() const { return sec_; }
  std::int32_t nanos() const { return nsec_; }
  std::int32_t offset() const { return offset_; }
  // The same instant shown with another offset (the local one for `inLocal`).
  Time withOffset(std::int32_t offsetSeconds) const { return fromUnix(sec_, nsec_, offsetSeconds); }
  Time inLocal() const;

  // RFC 3339 with fractional seconds trimmed of trailing zeros; fails for years outside 0–9999.
  Result<std::string> formatRFC3339Nano() const;
  // The date and the time of day in the time's own offset, as "YYYY-MM-DD hh:mm:ss".
  std::string formatDateTime() const;
  // IMF-fixdate in GMT, as HTTP headers write it.
  std::string formatHTTP() const;

  // Reads RFC 3339 with or without a fraction, keeping the offset it states.
  static Result<Time> parseRFC3339(std::string_view s);

 private:
  static constexpr std::int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  std::int64_t sec_ = kZeroUnix;
  std::int32_t nsec_ = 0;
  std::int32_t offset_ = 0;
};

// A duration as a flag gives it: a whole number with a unit, or several such in a row
// ("1s", "500ms", "2m", "1h30m"); "0" alone is none. Units: ms, s, m, h.
Result<std::chrono::milliseconds> parseDuration(std::string_view text);

}  // namespace netdrift::base
