// Ranged downloads over several connections at once. The service caps each download
// connection's throughput, so one stream is far below what the user's line carries; a file cut
// into byte ranges and fetched over N connections gets about N times the rate.
//
// The pieces: `splitRanges` cuts a file into ranges, `fetchRanges` runs the workers that fetch
// them (each range retried on its own and resumed where its bytes stopped), and a `RangeSink`
// takes the bytes: at their offset in a file, or through a `ReorderBuffer` that hands whole
// ranges back in order to one writer (standard output, a read-ahead window).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "baidu/content_check.h"
#include "baidu/remote.h"
#include "base/context.h"
#include "base/error.h"
#include "base/worker_group.h"

namespace netdrift::transfer {

struct ByteRange {
  std::int64_t offset = 0;
  std::int64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

// Consecutive ranges of `chunk` bytes from 0 to `size`, the last one shorter; none for size 0.
std::vector<ByteRange> splitRanges(std::int64_t size, std::int64_t chunk);

// Where fetched bytes go. The workers call it from several threads at once, for different
// ranges; the bytes of one range arrive in order, each call with the file offset of its bytes.
class RangeSink {
 public:
  virtual ~RangeSink() = default;
  // Before range `index` is requested; may wait (for room in a bounded buffer). Ranges begin in
  // increasing order of index.
  virtual base::Status begin(const base::Context& ctx, size_t index) {
    (void)ctx;
    (void)index;
    return {};
  }
  virtual base::Status write(size_t index, std::int64_t offset, const char* data, size_t size) = 0;
  // Memory where the bytes of range `index` from `offset` on may be received directly, saving
  // the worker's buffer and a copy; empty to have them passed to `write`. The worker then tells
  // how many arrived there with `received`.
  virtual std::span<char> place(size_t index, std::int64_t offset) {
    (void)index;
    (void)offset;
    return {};
  }
  virtual void received(size_t index, size_t size) {
    (void)index;
    (void)size;
  }
  // After the last byte of range `index`.
  virtual void end(size_t index) { (void)index; }
};

struct FetchOptions {
  int connections = 4;
  // Attempts per range in a row without a byte: a range that moves forward starts counting again.
  int attempts = 3;
  std::chrono::milliseconds retryPause{1000};  // doubled after each failed attempt
  size_t readBuffer = 256 << 10;               // per connection
  // Called with each batch of bytes delivered to the sink, from the workers.
  std::function<void(std::int64_t bytes)> onBytes;
  // The version of the file that the bytes must be of, when the caller's transfer spans more
  // than this fetch; otherwise the fetch keeps its own, from its first answer.
  baidu::ContentVersion* version = nullptr;
};

// Fetches `ranges` of `file` over `options.connections` workers, each taking the next range not
// yet started. A failed range is fetched again from its first missing byte (a refused link is
// replaced by the remote's `open` itself); every failure but the end of `ctx` is retried, except an
// answer of other bytes or of another version of the file, or a file the service no longer
// holds, which fails the fetch at once. The first
// error that remains ends the other workers and is returned; the end of `ctx` returns its error.
// With one connection the fetch runs on the caller's thread; with more, on workers of its own.
base::Status fetchRanges(const base::Context& ctx, baidu::Remote& client, const baidu::File& file,
                         const std::vector<ByteRange>& ranges, RangeSink& sink, const FetchOptions& options);

struct FetchRun;

// The same fetch with its workers run as jobs on `executor`, which others may share: it starts
// no thread of its own. `file`, `ranges` and `sink` must outlive it. `onEnd`, if given, is
// called once, from the last worker to end, with what fetchRanges would return. Destroying the
// fetch cancels its own jobs and waits for them, never for the executor's other work.
class RangeFetch {
 public:
  using EndHandler = std::function<void(const base::Status&)>;

  RangeFetch(base::Executor& executor, const base::Context& ctx, baidu::Remote& client, const baidu::File& file,
             const std::vector<ByteRange>& ranges, RangeSink& sink, const FetchOptions& options, EndHandler onEnd = {});
  ~RangeFetch();
  RangeFetch(const RangeFetch&) = delete;
  RangeFetch& operator=(const RangeFetch&) = delete;

  // Ends the fetch's jobs early.
  void cancel() const;
  // Waits for the fetch's jobs: what fetchRanges would return.
  base::Status wait();

 private:
  base::Status result(const std::optional<base::Error>& first) const;

  const base::Context ctx_;
  base::JobGroup jobs_;
  std::unique_ptr<FetchRun> run_;
};

// Whole ranges, handed back in order of index to one reader while the workers fill later ones.
// At most `window` ranges are held at once (being filled or waiting to be read): a worker's
// `begin` waits until its range is within `window` of the next one to be read. The memory bound
// is therefore `window` times the largest range, plus the one range the reader holds. `window`
// must be at least the number of workers, so that the lowest range being fetched is never kept
// waiting. The workers receive straight into the ranges' memory, which is used again once the
// reader gives a range back.
class ReorderBuffer final : public RangeSink {
 public:
  // The bytes of one range.
  struct Block {
    std::unique_ptr<char[]> data;
    size_t size = 0;
    std::string_view bytes() const { return {data.get(), size}; }
  };

  ReorderBuffer(std::vector<ByteRange> ranges, size_t window);

  base::Status begin(const base::Context& ctx, size_t index) override;
  base::Status write(size_t index, std::int64_t offset, const char* data, size_t size) override;
  std::span<char> place(size_t index, std::int64_t offset) override;
  void received(size_t index, size_t size) override;
  void end(size_t index) override;

  // Waits for the next range in order and hands over its bytes; std::nullopt after the last.
  // Fails with `ctx`'s error, or with the error given to `abandon`.
  base::Result<std::optional<Block>> next(const base::Context& ctx);
  // Takes back a block's memory for a later range.
  void recycle(Block b);
  // Ends every wait with `err` (the fetch failed): nothing more will arrive.
  void abandon(base::Error err);

  // The most ranges ever held at once, for checking the bound.
  size_t peakHeld() const;

 private:
  struct Slot {
    Block bytes;
    bool complete = false;
  };
  bool admitted(size_t index) const { return index < next_ + window_; }

  const std::vector<ByteRange> ranges_;
  const size_t window_;
  size_t largest_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::optional<Slot>> slots_;
  std::vector<std::unique_ptr<char[]>> spare_;  // memory of ranges given back, for the next ones
  size_t next_ = 0;
  size_t held_ = 0, peak_ = 0;
  std::optional<base::Error> abandoned_;
};

}  // namespace netdrift::transfer
