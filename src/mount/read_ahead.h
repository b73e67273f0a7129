// Read-ahead for files read through the mount. Each read asks the service for exactly its
// bytes, which costs a request's latency per read: a program reading a file from start to end
// in 128 KiB reads would get a small fraction of the link. A handle that sees a read start where
// the previous one ended switches to a prefetch stream: the bytes after it, fetched as ranges
// over several connections, in blocks that grow (and with them the window ahead of the reader)
// up to a cap. A read outside the window ends the stream and goes back to one request per read.
//
// Memory: a stream holds at most its grant, taken from the mount's `ReadAheadBudget` when the
// stream starts: the blocks ahead of the reader and the block being read (the connections
// receive straight into the blocks). A stream that cannot get the least grant is not started,
// and reads stay direct.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "baidu/client.h"
#include "baidu/ranged.h"
#include "base/context.h"
#include "base/error.h"
#include "transfer/range_policy.h"

namespace netdrift::mount {

struct ReadAheadLimits {
  std::int64_t firstBlock = 256 << 10;  // the first blocks; the size doubles every `blocksAhead` blocks
  std::int64_t maxBlock = 4 << 20;
  size_t blocksAhead = 4;  // blocks fetched or held ahead of the one being read
  int connections = transfer::kMountConnections;
  // How a read, direct or ahead, is retried: attempts in a row that bring no byte, and the
  // pause after the first of them (doubled after each), as every ranged download does.
  int attempts = baidu::FetchOptions{}.attempts;
  std::chrono::milliseconds retryPause = baidu::FetchOptions{}.retryPause;

  // The most and the least a stream may hold.
  std::int64_t perStream() const { return streamBytes(maxBlock); }
  std::int64_t leastPerStream() const { return streamBytes(firstBlock); }
  std::int64_t streamBytes(std::int64_t block) const {
    return static_cast<std::int64_t>(blocksAhead + 1) * block;
  }
};

// The bytes that all read-ahead streams of one mount may hold together.
class ReadAheadBudget {
 public:
  explicit ReadAheadBudget(std::int64_t bytes) : total_(bytes) {}
  // Up to `most` bytes, at least `least`; 0 when not even that much is left.
  std::int64_t take(std::int64_t most, std::int64_t least);
  void give(std::int64_t bytes);
  std::int64_t inUse() const;
  std::int64_t peakInUse() const;

 private:
  const std::int64_t total_;
  mutable std::mutex mu_;
  std::int64_t used_ = 0, peak_ = 0;
};

class prefetchStream;

// Where a read's bytes go: called once, with memory that stays valid only during the call.
using ReadSink = std::function<void(std::string_view bytes)>;

// The read-ahead state of one read handle. Reads may come from several threads at once: the
// stream is read under a lock, direct reads are made outside it.
class ReadAhead {
 public:
  ReadAhead(baidu::Client& client, ReadAheadBudget& budget, ReadAheadLimits limits = {});
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Reads `length` bytes (already cut at the end of the file) at `offset` of `record`.
  base::Result<size_t> read(const base::Context& ctx, const baidu::File& record, std::int64_t offset, char* buf,
                            size_t length);
  // The same read, its bytes handed to `sink` (only when it succeeds). A read that lies in one
  // block of the window is handed over from the block itself, without a copy.
  base::Status readTo(const base::Context& ctx, const baidu::File& record, std::int64_t offset, size_t length,
                      const ReadSink& sink);

  // For tests: whether a stream runs, and the end of the bytes it has asked for or holds.
  bool streaming() const;
  std::int64_t windowEnd() const;

 private:
  base::Status direct(const base::Context& ctx, const baidu::File& record, std::int64_t offset, size_t length,
                      const ReadSink& sink);
  void startStreamLocked(const baidu::File& record, std::int64_t at);
  // Every read of a handle, direct or ahead, must be of the version of the file that its first
  // answer was.
  std::shared_ptr<baidu::ContentVersion> versionOf(const baidu::File& record);

  baidu::Client& client_;
  ReadAheadBudget& budget_;
  const ReadAheadLimits limits_;
  mutable std::mutex mu_;
  std::unique_ptr<prefetchStream> stream_;
  std::int64_t lastEnd_ = -1;  // where the previous read ended
  int inARow_ = 0;             // reads so far that each began where the one before ended
  std::mutex versionMu_;
  std::shared_ptr<baidu::ContentVersion> version_;
  // The record that version_ belongs to.
  std::int64_t versionID_ = 0, versionSize_ = 0;
  std::string versionMD5_;
};

}  // namespace netdrift::mount
