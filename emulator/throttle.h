// Shaping the emulator's links like the service's: a token bucket that paces a download's bytes
// to a rate, refilled continuously so that the bytes flow in small even slices rather than in
// bursts of a second's worth.
#pragma once

#include <chrono>
#include <cstdint>

namespace netdrift::emulator {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  // A full bucket for `rate` bytes per second; a rate of 0 or below lets everything through.
  TokenBucket(std::int64_t rate, Clock::time_point now);

  // Takes a new rate from `now` on; the bytes already earned stay, up to the new depth.
  void setRate(std::int64_t rate, Clock::time_point now);
  std::int64_t rate() const { return rate_; }
  // The most that can go out at once after an idle spell: 1/20 s of the rate, and at least
  // 64 KiB (or a quarter second of a slow rate) so that a fast link is not paced in crumbs.
  std::int64_t depth() const { return depth_; }

  // Grants up to `want` bytes out of the bucket, but only once it holds at least a slice
  // (`want`, or an eighth of its depth if that is less): 0 means wait for `wait()`.
  std::int64_t take(std::int64_t want, Clock::time_point now);
  // How long until `take(want)` would grant something; zero when it would now.
  Clock::duration wait(std::int64_t want, Clock::time_point now);

 private:
  void refill(Clock::time_point now);
  std::int64_t slice(std::int64_t want) const;

  std::int64_t rate_ = 0;
  std::int64_t depth_ = 0;
  double tokens_ = 0;
  Clock::time_point last_;
};

}  // namespace netdrift::emulator
