// Large file answers fetched ahead over several connections. The service caps each download
// connection, so a player reading one film over one connection gets a fraction of the line; the
// answer's bytes are cut into blocks, fetched over N connections at once and sent to the client
// in order, as the mount's read-ahead does.
//
// Memory: a request holds at most `window()` blocks being fetched or waiting to be sent, the one
// being sent, and each connection's response buffers (AheadLimits::perRequest). The server's
// requests together hold at most the budget's bytes: a request that cannot get its whole share
// is answered over one connection, as without fetching ahead. A new request (a seek is one,
// with its Range) starts its own fetch from its own first byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "baidu/remote.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/worker_group.h"
#include "transfer/ranged.h"

namespace netdrift::serve {

// Answers shorter than this go over one connection: a few blocks gain nothing from more, and a
// player's small range requests (a container's index, a seek's first look) stay one request.
inline constexpr std::int64_t kAheadFrom = 8 << 20;
// The bytes of one ranged request: large enough that a request's latency is small beside its
// transfer on a capped link, small enough that a seek discards little.
inline constexpr std::int64_t kAheadBlock = 2 << 20;
// The first blocks of an answer: its first byte goes out once the first block is in, and a
// player's first frame after a seek waits for that, so they start small and double up to
// kAheadBlock.
inline constexpr std::int64_t kAheadFirstBlock = 256 << 10;
// What all the answers fetched ahead hold together.
inline constexpr std::int64_t kAheadBudget = 256 << 20;

struct AheadLimits {
  int connections = 1;
  std::int64_t firstBlock = kAheadFirstBlock;
  std::int64_t block = kAheadBlock;
  // Blocks fetched or waiting ahead of the one being sent: one per connection, and one more so
  // that a connection that finishes finds its next block admitted while the sender catches up.
  size_t window() const { return static_cast<size_t>(connections) + 1; }
  // The most one answer holds: every block's memory is the largest block's.
  std::int64_t perRequest() const {
    return static_cast<std::int64_t>(window() + 1) * block + connections * base::kResponseBufferBytes;
  }
};

// The blocks of `length` bytes from `start`: `connections` blocks of the first size, then as
// many twice as large, and so on up to the block size; the last one shorter.
std::vector<transfer::ByteRange> aheadBlocks(std::int64_t start, std::int64_t length, const AheadLimits& limits);

// The memory the answers fetched ahead share; a share is taken whole or not at all.
class AheadBudget {
 public:
  explicit AheadBudget(std::int64_t bytes) : total_(bytes) {}
  bool take(std::int64_t bytes);
  void give(std::int64_t bytes);
  std::int64_t inUse() const;

 private:
  const std::int64_t total_;
  mutable std::mutex mu_;
  std::int64_t used_ = 0;
};

// Writes bytes to the client; false when it went away.
using AheadWrite = std::function<bool(std::string_view bytes)>;

// What happened to an answer offered for fetching ahead.
enum class AheadOutcome {
  NoShare,  // the budget had no share left: nothing was sent, answer it over one connection
  Failed,   // the first block could not be fetched: nothing was sent, `error` tells why
  Sent,     // the headers went out and the bytes followed, all of them or (a failure) fewer
};

// The answers of one server fetched ahead: their budget and the pool their connections run on,
// with a worker for every connection the budget's shares can hold, so that jobs never wait.
class FetchAhead {
 public:
  FetchAhead(AheadLimits limits, std::int64_t budgetBytes);
  FetchAhead(const FetchAhead&) = delete;
  FetchAhead& operator=(const FetchAhead&) = delete;

  const AheadLimits& limits() const { return limits_; }
  const AheadBudget& budget() const { return budget_; }

  // Sends `length` bytes of `file` from `start`: once the first block has arrived, calls
  // `startAnswer` (the headers) and then `write` with each block in order. Every block must be
  // of the version of the file that the first answer was; a block that fails after its
  // attempts ends the answer short. `error` is set for Failed, and for an answer ended short.
  AheadOutcome send(const base::Context& ctx, baidu::Remote& client, const baidu::File& file, std::int64_t start,
                    std::int64_t length, const std::function<void()>& startAnswer, const AheadWrite& write,
                    std::optional<base::Error>& error);

  // The most blocks one answer held at once so far, for checking the bound.
  size_t peakBlocks() const;

 private:
  const AheadLimits limits_;
  AheadBudget budget_;
  mutable std::mutex mu_;
  size_t peak_ = 0;
  base::Executor workers_;  // last: its workers end before what they use
};

}  // namespace netdrift::serve
