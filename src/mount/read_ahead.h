// Read-ahead for files read through the mount. Each read asks the service for exactly its
// bytes, which costs a request's latency per read: a program reading a file from start to end
// in 128 KiB reads would get a small fraction of the link. A handle that sees a read start where
// the previous one ended switches to a prefetch stream: the bytes after it, fetched as ranges
// over several connections, in blocks that grow (and with them the window ahead of the reader)
// up to a cap. A read outside the window ends the stream and goes back to one request per read.
//
// Memory: everything a read holds comes from the mount's one `ReadAheadBudget`. A stream holds
// at most its grant, taken when the stream starts: the blocks ahead of the reader, the block
// being read (the connections receive straight into the blocks) and its connections' receive
// buffers. A stream that cannot get the least grant is not started, and reads stay direct. A
// direct read holds its bytes and its connection's buffers, and a read across blocks the bytes
// it gathers, for as long as the read lasts; they wait for room when the budget is spent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "baidu/remote.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/worker_group.h"
#include "transfer/range_policy.h"
#include "transfer/ranged.h"

namespace netdrift::mount {

struct ReadAheadLimits {
  std::int64_t firstBlock = 256 << 10;  // the first blocks; the size doubles every `blocksAhead` blocks
  std::int64_t maxBlock = 4 << 20;
  size_t blocksAhead = 4;  // blocks fetched or held ahead of the one being read
  int connections = transfer::kMountConnections;
  // How a read, direct or ahead, is retried: attempts in a row that bring no byte, and the
  // pause after the first of them (doubled after each), as every ranged download does.
  int attempts = transfer::FetchOptions{}.attempts;
  std::chrono::milliseconds retryPause = transfer::FetchOptions{}.retryPause;
  // What one connection's response holds beside the bytes it receives into.
  std::int64_t connectionBytes = base::kResponseBufferBytes;

  // The most and the least a stream may hold.
  std::int64_t perStream() const { return streamBytes(maxBlock); }
  std::int64_t leastPerStream() const { return streamBytes(firstBlock); }
  std::int64_t streamBytes(std::int64_t block) const {
    return static_cast<std::int64_t>(blocksAhead + 1) * block + connections * connectionBytes;
  }
  // What a direct read of `length` bytes holds.
  std::int64_t directBytes(std::int64_t length) const { return length + connectionBytes; }
};

// The memory that the reads of one mount may hold together: the streams' grants and what each
// read under way holds. Streams take at most `bytes - readsReserve`, so that reads always find
// room once those before them have ended, however long the streams last. The streams'
// connections run on the budget's pool of workers, one for each connection that the streams'
// share can hold the buffers of; a stream is granted its connections with its bytes, so that
// its jobs always find a worker.
class ReadAheadBudget {
 public:
  ReadAheadBudget(std::int64_t bytes, std::int64_t readsReserve);

  // For a stream: up to `most` bytes, at least `least`, and `connections` of the workers; 0
  // when not even that much is left.
  std::int64_t take(std::int64_t most, std::int64_t least, int connections = 0);
  void give(std::int64_t bytes, int connections = 0);
  // The pool the streams' connections run on; its threads start as the streams first need them.
  base::Executor& connectionWorkers() { return workers_; }

  // Bytes a read holds until this is destroyed.
  class Held {
   public:
    Held() = default;
    Held(Held&& other) noexcept : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}
    Held& operator=(Held&&) = delete;
    Held(const Held&) = delete;
    ~Held();

   private:
    friend class ReadAheadBudget;
    Held(ReadAheadBudget* budget, std::int64_t bytes) : budget_(budget), bytes_(bytes) {}
    ReadAheadBudget* budget_ = nullptr;
    std::int64_t bytes_ = 0;
  };
  // For a read: `bytes`, once they are free (or no other read holds any, for a read larger than
  // the reserve), or the error of `ctx` when it ends first.
  base::Result<Held> hold(const base::Context& ctx, std::int64_t bytes);

  std::int64_t inUse() const;
  std::int64_t peakInUse() const;

 private:
  void release(std::int64_t bytes, bool stream);

  const std::int64_t total_, streamsMost_;
  const size_t connectionsMost_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::int64_t used_ = 0, streams_ = 0, peak_ = 0;
  size_t connections_ = 0;  // workers granted to streams
  base::Executor workers_;  // last: its workers end before what they use
};

class PrefetchStream;

// Where a read's bytes go: called once, with memory that stays valid only during the call.
using ReadSink = std::function<void(std::string_view bytes)>;

// The read-ahead state of one read handle. Reads may come from several threads at once: the
// stream is read under a lock, direct reads are made outside it.
class ReadAhead {
 public:
  ReadAhead(baidu::Remote& client, ReadAheadBudget& budget, ReadAheadLimits limits = {});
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

  baidu::Remote& client_;
  ReadAheadBudget& budget_;
  const ReadAheadLimits limits_;
  mutable std::mutex mu_;
  std::unique_ptr<PrefetchStream> stream_;
  std::int64_t lastEnd_ = -1;  // where the previous read ended
  int inARow_ = 0;             // reads so far that each began where the one before ended
  std::mutex versionMu_;
  std::shared_ptr<baidu::ContentVersion> version_;
  // The record that version_ belongs to.
  std::int64_t versionID_ = 0, versionSize_ = 0;
  std::string versionMD5_;
};

}  // namespace netdrift::mount
