// A cap on the bytes per second that the whole process moves, shared by all its connections:
// a token bucket that lets a burst of about a tenth of a second through and makes callers wait
// for the rest. Without a cap nothing of this runs: the HTTP client asks for the process's
// limiter and finds none.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace netdrift::base {

class BandwidthLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // `bytesPerSecond` above 0.
  explicit BandwidthLimiter(std::int64_t bytesPerSecond, Clock::time_point now = Clock::now());

  std::int64_t rate() const { return rate_; }
  // The most a caller should move between two waits, so that no one wait is long and
  // connections take turns: the burst, but never under a small floor.
  std::size_t chunk() const;

  // Counts `n` bytes as moved at `now` and returns how long the caller waits before moving
  // more: zero while the bucket holds them, else the time the debt takes to pay off at the rate.
  // Every caller's debt adds up, so callers that share the limiter share the rate.
  Clock::duration reserve(std::int64_t n, Clock::time_point now);
  // Gives back bytes reserved and then not moved.
  void refund(std::int64_t n);

  // Reserves `n` bytes and waits what that costs; the context's error when it ends first.
  Status take(const Context& ctx, std::int64_t n);

 private:
  // Bytes are counted in billionths, so that a second of nanoseconds at the rate is exact.
  std::int64_t rate_;
  __int128 burst_;
  std::mutex mu_;
  __int128 tokens_;  // below 0: a debt that later callers wait for
  Clock::time_point last_;
};

// The caps that --bwlimit gives: bytes per second sent and received, 0 for no cap.
struct BandwidthLimits {
  std::int64_t up = 0;
  std::int64_t down = 0;
  // One figure for both: both directions draw on one shared bucket.
  bool shared = false;
};

// "RATE" (one cap for both directions together) or "UP:DOWN" (either side empty or 0 for none).
// A rate is bytes per second, optionally with a fraction and K, M, G or T (powers of 1024;
// "KiB", "MB", "k" read the same), as in "512k", "10M" or "1.5MiB". "0" and "" set no cap.
Result<BandwidthLimits> parseBandwidthLimits(std::string_view text);

// The process's limiters; null when there is no cap. For a shared cap both are the same one.
void setBandwidthLimits(const BandwidthLimits& limits);
BandwidthLimiter* uploadLimiter();
BandwidthLimiter* downloadLimiter();

}  // namespace netdrift::base
