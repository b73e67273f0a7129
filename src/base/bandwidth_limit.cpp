/*
 * Meters bytes through a token bucket and turns rate text into the process-wide buckets.
 * parseBandwidthLimits yields the figures, setBandwidthLimits builds limiters from them and
 * publishes raw pointers, and transfers fetch those through uploadLimiter and downloadLimiter. A
 * caller takes bytes first and sleeps afterwards: reserve may drive the balance negative under the
 * mutex, while the wait itself happens outside it, so sleeping callers don't block others.
 */
#include "base/bandwidth_limit.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <vector>

namespace netdrift::base {

namespace {

// The bucket holds a tenth of a second: enough to keep a link busy between two waits, short
// enough that the rate holds over any second.
constexpr std::int64_t kBurstNanoseconds = 100'000'000;
constexpr std::int64_t kNanoPerUnit = 1'000'000'000;
// Below this a chunk costs more in calls than it smooths.
constexpr std::size_t kMinChunk = 256;
constexpr std::size_t kMaxChunk = 1 << 20;

std::atomic<BandwidthLimiter*> upLimiter{nullptr};
std::atomic<BandwidthLimiter*> downLimiter{nullptr};

}  // namespace

BandwidthLimiter::BandwidthLimiter(std::int64_t bytesPerSecond, Clock::time_point now)
    : rate_(std::max<std::int64_t>(bytesPerSecond, 1)),
      burst_(static_cast<__int128>(rate_) * kBurstNanoseconds),
      tokens_(burst_),
      last_(now) {}

std::size_t BandwidthLimiter::chunk() const {
  // At 524288 bytes per second this gives 52428 bytes; from 10 MiB per second up, the 1 MiB
  // ceiling applies.
  return std::clamp(static_cast<std::size_t>(burst_ / kNanoPerUnit), kMinChunk, kMaxChunk);
}

BandwidthLimiter::Clock::duration BandwidthLimiter::reserve(std::int64_t n, Clock::time_point now) {
  std::lock_guard lk(mu_);
  // Callers read the clock before taking the lock, so a `now` can arrive older than last_.
  // Skipping it keeps last_ from moving back and crediting the same time twice.
  if (now > last_) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_).count();
    // The 128-bit product matters: nanoseconds times a high rate overflows 64 bits. Idle time
    // earns no more than one full bucket.
    tokens_ = std::min(burst_, tokens_ + static_cast<__int128>(elapsed) * rate_);
    last_ = now;
  }
  tokens_ -= static_cast<__int128>(n) * kNanoPerUnit;
  if (tokens_ >= 0) return Clock::duration::zero();
  // Rounded up so that the caller never wakes before the debt is paid. At 1000 bytes per second a
  // full bucket holds 100 bytes; reserving 300 leaves a debt of 200 and a wait of 200 ms.
  const __int128 waitNs = (-tokens_ + rate_ - 1) / rate_;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(static_cast<std::int64_t>(waitNs)));
}

void BandwidthLimiter::refund(std::int64_t n) {
  std::lock_guard lk(mu_);
  tokens_ = std::min(burst_, tokens_ + static_cast<__int128>(n) * kNanoPerUnit);
}

Status BandwidthLimiter::take(const Context& ctx, std::int64_t n) {
  const auto wait = reserve(n, Clock::now());
  if (wait <= Clock::duration::zero()) return {};
  // The bytes are already charged here, so a wait that is cut short has to return them.
  if (ctx.waitFor(wait)) {
    // Nothing more moves for this caller: the others need not wait for its share.
    refund(n);
    if (auto e = ctx.err()) return fail(*e);
  }
  return {};
}

namespace {

// One side of a limit: bytes per second, 0 for none.
Result<std::int64_t> parseRate(std::string_view text, std::string_view whole) {
  // Quotes the whole argument, not just the side being parsed, cut to 40 bytes.
  const auto invalid = [&] { return fail(fmt::format("invalid rate {:?}", std::string(whole.substr(0, 40)))); };
  if (text.empty()) return 0;
  size_t at = 0;
  double value = 0;
  bool digits = false;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    value = value * 10 + (text[at] - '0');
    digits = true;
  }
  if (at < text.size() && text[at] == '.') {
    double scale = 0.1;
    for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, scale /= 10) {
      value += (text[at] - '0') * scale;
      digits = true;
    }
  }
  // Rejects "." and a bare unit such as "M", which would otherwise read as zero.
  if (!digits) return invalid();
  std::string unit;
  for (char c : text.substr(at)) unit.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
  // A lone "B" stays, meaning plain bytes. "1.5MiB" goes from "MIB" to "MI" to "M", a shift of 20,
  // giving 1572864.
  if (unit.size() > 1 && unit.back() == 'B') unit.pop_back();
  if (unit.size() == 2 && unit.back() == 'I') unit.pop_back();
  static constexpr std::string_view kUnits = "KMGT";
  int shift = 0;
  if (unit.size() == 1 && kUnits.find(unit[0]) != std::string_view::npos)
    shift = 10 * (static_cast<int>(kUnits.find(unit[0])) + 1);
  else if (!unit.empty() && unit != "B")
    return invalid();
  const double bytes = std::floor(std::ldexp(value, shift));
  // Keeps the cast below within 64 bits; a digit run long enough to become infinity fails here
  // too.
  if (!(bytes < std::ldexp(1.0, 62))) return invalid();
  // A figure that rounds to nothing would read as "no limit": the opposite of what was asked.
  if (bytes < 1 && value > 0)
    return fail(fmt::format("invalid rate {:?}: below 1 byte per second", std::string(whole.substr(0, 40))));
  return static_cast<std::int64_t>(bytes);
}

}  // namespace

Result<BandwidthLimits> parseBandwidthLimits(std::string_view text) {
  const size_t colon = text.find(':');
  BandwidthLimits limits;
  if (colon == std::string_view::npos) {
    auto rate = parseRate(text, text);
    if (!rate) return fail(rate.error());
    limits.up = limits.down = *rate;
    // A zero rate creates no limiter, so there is nothing to share.
    limits.shared = *rate > 0;
    return limits;
  }
  if (text.find(':', colon + 1) != std::string_view::npos)
    return fail(fmt::format("invalid rate {:?}: give RATE or UP:DOWN", std::string(text.substr(0, 40))));
  auto up = parseRate(text.substr(0, colon), text);
  if (!up) return fail(up.error());
  auto down = parseRate(text.substr(colon + 1), text);
  if (!down) return fail(down.error());
  limits.up = *up;
  limits.down = *down;
  return limits;
}

void setBandwidthLimits(const BandwidthLimits& limits) {
  // Limiters are never freed: a transfer on another thread may still hold the old one.
  static std::mutex mu;
  static std::vector<std::unique_ptr<BandwidthLimiter>> kept;
  std::lock_guard lk(mu);
  const auto make = [&](std::int64_t rate) -> BandwidthLimiter* {
    if (rate <= 0) return nullptr;
    kept.push_back(std::make_unique<BandwidthLimiter>(rate));
    return kept.back().get();
  };
  BandwidthLimiter* up = make(limits.up);
  // One pointer for both directions makes uploads and downloads draw on the same balance.
  BandwidthLimiter* down = limits.shared ? up : make(limits.down);
  upLimiter.store(up);
  downLimiter.store(down);
}

// The acquire load pairs with the store in setBandwidthLimits, so a thread that sees the pointer
// also sees the constructed limiter.
BandwidthLimiter* uploadLimiter() { return upLimiter.load(std::memory_order_acquire); }
BandwidthLimiter* downloadLimiter() { return downLimiter.load(std::memory_order_acquire); }

}  // namespace netdrift::base
