/*
 * Credits bytes for elapsed time and spends them on grants. With a positive rate, take and wait
 * both refill first, then compare the balance with the same slice, so they agree. The caller
 * supplies the time and does the sleeping; nothing here locks.
 */
#include "emulator/throttle.h"

#include <algorithm>

namespace netdrift::emulator {

namespace {

// At 1 MiB/s this gives 64 KiB, since a twentieth is only 52428; at 100000 it gives 25000. The
// final 1 keeps rates below 4 from a zero depth.
std::int64_t depthFor(std::int64_t rate) {
  if (rate <= 0) return 0;
  constexpr std::int64_t kFloor = 64 << 10;
  return std::max({rate / 20, std::min(kFloor, rate / 4), std::int64_t{1}});
}

}  // namespace

TokenBucket::TokenBucket(std::int64_t rate, Clock::time_point now)
    : rate_(std::max<std::int64_t>(rate, 0)),
      depth_(depthFor(rate)),
      tokens_(static_cast<double>(depth_)),
      last_(now) {}

void TokenBucket::setRate(std::int64_t rate, Clock::time_point now) {
  bool wasUnlimited = rate_ <= 0;
  // Must run before rate_ changes, so time already passed earns at the old rate.
  refill(now);
  last_ = std::max(last_, now);
  rate_ = std::max<std::int64_t>(rate, 0);
  depth_ = depthFor(rate_);
  // A link that was unlimited starts its pacing with a full bucket, as a fresh one would.
  tokens_ = wasUnlimited ? static_cast<double>(depth_) : std::min(tokens_, static_cast<double>(depth_));
}

void TokenBucket::refill(Clock::time_point now) {
  if (now > last_) {
    double earned = std::chrono::duration<double>(now - last_).count() * static_cast<double>(rate_);
    tokens_ = std::min(static_cast<double>(depth_), tokens_ + earned);
    last_ = now;
  }
}

std::int64_t TokenBucket::slice(std::int64_t want) const {
  // At least 1, so a passed check in take means a whole byte to grant.
  return std::min(want, std::max<std::int64_t>(depth_ / 8, 1));
}

std::int64_t TokenBucket::take(std::int64_t want, Clock::time_point now) {
  if (want <= 0) return 0;
  if (rate_ <= 0) return want;
  refill(now);
  if (tokens_ < static_cast<double>(slice(want))) return 0;
  // Truncation leaves the fraction of a byte in tokens_.
  std::int64_t granted = std::min(want, static_cast<std::int64_t>(tokens_));
  tokens_ -= static_cast<double>(granted);
  return granted;
}

TokenBucket::Clock::duration TokenBucket::wait(std::int64_t want, Clock::time_point now) {
  if (want <= 0 || rate_ <= 0) return Clock::duration::zero();
  refill(now);
  double missing = static_cast<double>(slice(want)) - tokens_;
  if (missing <= 0) return Clock::duration::zero();
  auto d = std::chrono::duration<double>(missing / static_cast<double>(rate_));
  // Rounded up, lest the caller wake a tick short.
  return std::chrono::ceil<Clock::duration>(d);
}

}  // namespace netdrift::emulator
