#include "serve/fetch_ahead.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "baidu/content_check.h"
#include "base/scope_guard.h"

namespace netdrift::serve {

bool AheadBudget::take(std::int64_t bytes) {
  std::lock_guard lk(mu_);
  if (bytes <= 0 || used_ + bytes > total_) return false;
  used_ += bytes;
  return true;
}

void AheadBudget::give(std::int64_t bytes) {
  std::lock_guard lk(mu_);
  used_ -= bytes;
}

std::int64_t AheadBudget::inUse() const {
  std::lock_guard lk(mu_);
  return used_;
}

std::vector<transfer::ByteRange> aheadBlocks(std::int64_t start, std::int64_t length, const AheadLimits& limits) {
  std::vector<transfer::ByteRange> out;
  std::int64_t block = std::max<std::int64_t>(std::min(limits.firstBlock, limits.block), 1);
  const auto perSize = static_cast<size_t>(std::max(limits.connections, 1));
  for (std::int64_t at = start, end = start + length; at < end;) {
    const std::int64_t n = std::min(block, end - at);
    out.push_back({at, n});
    at += n;
    if (out.size() % perSize == 0) block = std::min(block * 2, limits.block);
  }
  return out;
}

namespace {

// A worker for each connection of every share the budget can grant at once.
size_t workersFor(const AheadLimits& limits, std::int64_t budgetBytes) {
  const std::int64_t shares = std::max<std::int64_t>(budgetBytes / std::max<std::int64_t>(limits.perRequest(), 1), 0);
  return static_cast<size_t>(std::max<std::int64_t>(shares * limits.connections, 1));
}

}  // namespace

FetchAhead::FetchAhead(AheadLimits limits, std::int64_t budgetBytes)
    : limits_(limits),
      budget_(budgetBytes),
      workers_(base::Context::background(), workersFor(limits, budgetBytes), workersFor(limits, budgetBytes)) {}

AheadOutcome FetchAhead::send(const base::Context& ctx, baidu::Remote& client, const baidu::File& file,
                              std::int64_t start, std::int64_t length, const std::function<void()>& startAnswer,
                              const AheadWrite& write, std::optional<base::Error>& error) {
  const std::int64_t share = limits_.perRequest();
  if (!budget_.take(share)) return AheadOutcome::NoShare;
  base::ScopeGuard giveBack([&] { budget_.give(share); });

  const std::vector<transfer::ByteRange> ranges = aheadBlocks(start, length, limits_);
  transfer::ReorderBuffer blocks(ranges, limits_.window());
  // Every block must be of the version of the file that the first answer was: a file replaced
  // mid-way would otherwise splice two contents into one answer.
  baidu::ContentVersion version;
  transfer::FetchOptions options;
  options.connections = limits_.connections;
  options.version = &version;
  base::ScopeGuard notePeak([&] {
    std::lock_guard lk(mu_);
    peak_ = std::max(peak_, blocks.peakHeld());
  });
  // Declared after what its jobs use, so that it ends (cancelled and waited for) first.
  transfer::RangeFetch fetch(workers_, ctx, client, file, ranges, blocks, options, [&blocks](const base::Status& st) {
    if (!st) blocks.abandon(st.error());
  });

  bool answered = false;
  for (;;) {
    auto next = blocks.next(ctx);
    if (!next) {
      error = next.error();
      if (!answered) return AheadOutcome::Failed;
      return AheadOutcome::Sent;  // the answer ends short: its length told the client
    }
    if (!*next) return AheadOutcome::Sent;
    if (!answered) {
      startAnswer();
      answered = true;
    }
    const bool sent = write((*next)->bytes());
    blocks.recycle(std::move(**next));
    if (!sent) return AheadOutcome::Sent;
  }
}

size_t FetchAhead::peakBlocks() const {
  std::lock_guard lk(mu_);
  return peak_;
}

}  // namespace netdrift::serve
