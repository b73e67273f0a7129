#include "mount/read_ahead.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace netdrift::mount {

namespace {

// Every connection of a stream holds at least a response's buffers of the streams' share.
size_t connectionsFor(std::int64_t streamBytes) {
  return static_cast<size_t>(std::max<std::int64_t>(streamBytes / base::kResponseBufferBytes, 1));
}

}  // namespace

ReadAheadBudget::ReadAheadBudget(std::int64_t bytes, std::int64_t readsReserve)
    : total_(bytes),
      streamsMost_(bytes - std::clamp<std::int64_t>(readsReserve, 0, bytes)),
      connectionsMost_(connectionsFor(streamsMost_)),
      workers_(base::Context::background(), connectionsMost_) {}

std::int64_t ReadAheadBudget::take(std::int64_t most, std::int64_t least, int connections) {
  std::lock_guard lk(mu_);
  const std::int64_t grant = std::min({most, streamsMost_ - streams_, total_ - used_});
  if (grant < least || grant <= 0) return 0;
  const auto wanted = static_cast<size_t>(std::max(connections, 0));
  if (connections_ + wanted > connectionsMost_) return 0;
  connections_ += wanted;
  used_ += grant;
  streams_ += grant;
  peak_ = std::max(peak_, used_);
  return grant;
}

void ReadAheadBudget::give(std::int64_t bytes, int connections) {
  {
    std::lock_guard lk(mu_);
    connections_ -= static_cast<size_t>(std::max(connections, 0));
  }
  release(bytes, true);
}

void ReadAheadBudget::release(std::int64_t bytes, bool stream) {
  std::lock_guard lk(mu_);
  used_ -= bytes;
  if (stream) streams_ -= bytes;
  freed_.notify_all();
}

ReadAheadBudget::Held::~Held() {
  if (budget_) budget_->release(bytes_, false);
}

base::Result<ReadAheadBudget::Held> ReadAheadBudget::hold(const base::Context& ctx, std::int64_t bytes) {
  auto wake = ctx.onDone([this] {
    std::lock_guard lk(mu_);
    freed_.notify_all();
  });
  std::unique_lock lk(mu_);
  freed_.wait(lk, [&] { return used_ + bytes <= total_ || used_ == streams_ || ctx.done(); });
  if (auto err = ctx.err()) return base::fail(*err);
  used_ += bytes;
  peak_ = std::max(peak_, used_);
  return Held(this, bytes);
}

std::int64_t ReadAheadBudget::inUse() const {
  std::lock_guard lk(mu_);
  return used_;
}

std::int64_t ReadAheadBudget::peakInUse() const {
  std::lock_guard lk(mu_);
  return peak_;
}

namespace {

// The blocks from `start` to `size`: `blocksAhead` of the first size, then twice as large, and
// so on up to `largest`, so that the window grows as the reader keeps going.
std::vector<transfer::ByteRange> growingBlocks(std::int64_t start, std::int64_t size, const ReadAheadLimits& limits,
                                               std::int64_t largest) {
  std::vector<transfer::ByteRange> out;
  std::int64_t block = std::min(limits.firstBlock, largest);
  for (std::int64_t offset = start; offset < size;) {
    const std::int64_t length = std::min(block, size - offset);
    out.push_back({offset, length});
    offset += length;
    if (out.size() % limits.blocksAhead == 0) block = std::min(block * 2, largest);
  }
  return out;
}

// The bytes of one range, received straight into the memory of the read that asked for them.
class IntoBuffer final : public transfer::RangeSink {
 public:
  IntoBuffer(char* data, std::int64_t start, size_t size) : data_(data), start_(start), size_(size) {}
  base::Status write(size_t index, std::int64_t offset, const char* data, size_t size) override {
    auto to = place(index, offset);
    if (to.size() < size) return base::fail("read: bytes beyond the range asked for");
    std::memcpy(to.data(), data, size);
    return {};
  }
  std::span<char> place(size_t, std::int64_t offset) override {
    const auto at = static_cast<size_t>(offset - start_);
    return {data_ + at, size_ - at};
  }

 private:
  char* const data_;
  const std::int64_t start_;
  const size_t size_;
};

}  // namespace

// The bytes after `start`, fetched ahead of the reader in order by a worker pool of its own.
// Reads must move forward through the window: `covers` tells whether one can be served here.
class PrefetchStream {
 public:
  PrefetchStream(baidu::Remote& client, const baidu::File& record, std::int64_t start, const ReadAheadLimits& limits,
                 ReadAheadBudget& budget, std::int64_t grant, std::shared_ptr<baidu::ContentVersion> version)
      : record_(record),
        version_(std::move(version)),
        budget_(budget),
        grant_(grant),
        connections_(limits.connections),
        blocksAhead_(limits.blocksAhead),
        ranges_(growingBlocks(start, record.size, limits, largestBlock(limits, grant))),
        buffer_(ranges_, limits.blocksAhead),
        currentStart_(start) {
    transfer::FetchOptions options;
    options.connections = limits.connections;
    options.attempts = limits.attempts;
    options.retryPause = limits.retryPause;
    options.version = version_.get();
    // The connections run as jobs on the mount's pool, which has a worker for every connection
    // the budget grants the streams: a stream starts no thread, and its jobs find a worker.
    fetch_ = std::make_unique<transfer::RangeFetch>(budget_.connectionWorkers(), base::Context::background(), client,
                                                    record_, ranges_, buffer_, options, [this](const base::Status& st) {
                                                      if (!st) buffer_.abandon(st.error());
                                                    });
  }

  // Ends and waits for this stream's own jobs only, then gives its grant back.
  ~PrefetchStream() {
    fetch_.reset();
    budget_.give(grant_, connections_);
  }

  bool sameFile(const baidu::File& record) const {
    return record.fsID == record_.fsID && record.size == record_.size && record.md5 == record_.md5;
  }

  // From the block being read to the last block the workers may fetch.
  bool covers(std::int64_t offset) const { return offset >= currentStart_ && offset < windowEnd(); }

  std::int64_t windowEnd() const {
    const size_t last = std::min(consumed_ + blocksAhead_, ranges_.size());
    if (last == 0) return currentStart_;
    return ranges_[last - 1].offset + ranges_[last - 1].length;
  }

  // Hands the bytes at `offset` to `sink` and returns how many there were (fewer at the end of
  // the file). Bytes that lie in one block go straight from it; a read across blocks is gathered
  // into memory of its own first, since a block passed is given back to the workers.
  base::Result<size_t> readTo(const base::Context& ctx, std::int64_t offset, size_t length, const ReadSink& sink) {
    auto found = reach(ctx, offset);
    if (!found) return base::fail(found.error());
    const auto from = static_cast<size_t>(offset - currentStart_);
    if (*found && length <= current_.size - from) {
      sink({current_.data.get() + from, length});
      return length;
    }
    auto held = budget_.hold(ctx, static_cast<std::int64_t>(length));
    if (!held) return base::fail(held.error());
    std::unique_ptr<char[]> gathered(new char[length]);  // uninitialised: only the bytes copied are handed on
    auto n = copy(ctx, offset, gathered.get(), length);
    if (!n) return base::fail(n.error());
    sink({gathered.get(), *n});
    return n;
  }

 private:
  // Makes the block holding `at` the one being read, giving back those before it. False when
  // `at` lies past the last block (the end of the file).
  base::Result<bool> reach(const base::Context& ctx, std::int64_t at) {
    while (at >= currentStart_ + static_cast<std::int64_t>(current_.size)) {
      if (consumed_ == ranges_.size()) return false;
      auto next = buffer_.next(ctx);
      if (!next) return base::fail(next.error());
      currentStart_ = ranges_[consumed_].offset;
      buffer_.recycle(std::exchange(current_, std::move(**next)));
      ++consumed_;
    }
    return true;
  }

  // Copies the bytes at `offset` into `buf`, through as many blocks as they span.
  base::Result<size_t> copy(const base::Context& ctx, std::int64_t offset, char* buf, size_t length) {
    size_t done = 0;
    while (done < length) {
      const std::int64_t at = offset + static_cast<std::int64_t>(done);
      auto found = reach(ctx, at);
      if (!found) return base::fail(found.error());
      if (!*found) break;
      const auto from = static_cast<size_t>(at - currentStart_);
      const size_t n = std::min(length - done, current_.size - from);
      std::memcpy(buf + done, current_.data.get() + from, n);
      done += n;
    }
    return done;
  }

  // The largest block the grant allows: `blocksAhead` blocks waiting and one being read, beside
  // the connections' own buffers.
  static std::int64_t largestBlock(const ReadAheadLimits& limits, std::int64_t grant) {
    const auto blocks = static_cast<std::int64_t>(limits.blocksAhead + 1);
    const std::int64_t forBlocks = grant - limits.connections * limits.connectionBytes;
    return std::clamp(forBlocks / blocks, std::int64_t{1}, limits.maxBlock);
  }

  const baidu::File record_;
  const std::shared_ptr<baidu::ContentVersion> version_;  // outlives the fetcher that uses it
  ReadAheadBudget& budget_;
  const std::int64_t grant_;
  const int connections_;  // the budget's connection workers this stream holds
  const size_t blocksAhead_;
  const std::vector<transfer::ByteRange> ranges_;
  transfer::ReorderBuffer buffer_;
  std::unique_ptr<transfer::RangeFetch> fetch_;  // after what its jobs use, so that it ends first
  transfer::ReorderBuffer::Block current_;       // the block being read
  std::int64_t currentStart_;
  size_t consumed_ = 0;  // blocks taken from the buffer
};

ReadAhead::ReadAhead(baidu::Remote& client, ReadAheadBudget& budget, ReadAheadLimits limits)
    : client_(client), budget_(budget), limits_(limits) {}

ReadAhead::~ReadAhead() = default;

base::Result<size_t> ReadAhead::read(const base::Context& ctx, const baidu::File& record, std::int64_t offset,
                                     char* buf, size_t length) {
  size_t got = 0;
  auto st = readTo(ctx, record, offset, length, [&](std::string_view bytes) {
    if (!bytes.empty()) std::memcpy(buf, bytes.data(), bytes.size());
    got = bytes.size();
  });
  if (!st) return base::fail(st.error());
  return got;
}

base::Status ReadAhead::readTo(const base::Context& ctx, const baidu::File& record, std::int64_t offset, size_t length,
                               const ReadSink& sink) {
  bool sequential = false;
  {
    // The sink runs under the lock: the block it is given must not be given back meanwhile.
    std::lock_guard lk(mu_);
    if (stream_ && (!stream_->sameFile(record) || !stream_->covers(offset))) stream_.reset();
    if (stream_) {
      auto n = stream_->readTo(ctx, offset, length, sink);
      if (!n) {
        // The next read starts over with a request of its own.
        stream_.reset();
        inARow_ = 0;
        lastEnd_ = -1;
        return base::fail(n.error());
      }
      lastEnd_ = offset + static_cast<std::int64_t>(*n);
      return {};
    }
    inARow_ = offset == lastEnd_ ? inARow_ + 1 : 1;
    lastEnd_ = offset + static_cast<std::int64_t>(length);
    sequential = inARow_ >= 2;
  }
  bool whole = false;
  auto st = direct(ctx, record, offset, length, [&](std::string_view bytes) {
    whole = bytes.size() == length;
    sink(bytes);
  });
  if (st && sequential && whole) {
    std::lock_guard lk(mu_);
    const std::int64_t end = offset + static_cast<std::int64_t>(length);
    if (!stream_ && lastEnd_ == end) startStreamLocked(record, end);
  }
  return st;
}

void ReadAhead::startStreamLocked(const baidu::File& record, std::int64_t at) {
  if (at >= record.size) return;
  const std::int64_t grant = budget_.take(limits_.perStream(), limits_.leastPerStream(), limits_.connections);
  if (grant == 0) return;  // the mount's read-ahead memory is taken: reads stay direct
  stream_ = std::make_unique<PrefetchStream>(client_, record, at, limits_, budget_, grant, versionOf(record));
}

std::shared_ptr<baidu::ContentVersion> ReadAhead::versionOf(const baidu::File& record) {
  std::lock_guard lk(versionMu_);
  // A record with another id, size or checksum is another file (replaced): its own version.
  if (!version_ || versionID_ != record.fsID || versionSize_ != record.size || versionMD5_ != record.md5) {
    version_ = std::make_shared<baidu::ContentVersion>();
    versionID_ = record.fsID;
    versionSize_ = record.size;
    versionMD5_ = record.md5;
  }
  return version_;
}

base::Status ReadAhead::direct(const base::Context& ctx, const baidu::File& record, std::int64_t offset, size_t length,
                               const ReadSink& sink) {
  // The range lies inside the file's known size, so every byte of it must come: an answer that
  // ends early (even an empty one) is not the end of the file, and is resumed or tried again
  // like a failed request, until the attempts are spent.
  if (length == 0) {
    sink({});
    return {};
  }
  auto held = budget_.hold(ctx, limits_.directBytes(static_cast<std::int64_t>(length)));
  if (!held) return base::fail(held.error());
  std::unique_ptr<char[]> buf(new char[length]);  // uninitialised: handed on only when complete
  const std::vector<transfer::ByteRange> range{{offset, static_cast<std::int64_t>(length)}};
  IntoBuffer into(buf.get(), offset, length);
  transfer::FetchOptions options;
  options.connections = 1;
  options.attempts = limits_.attempts;
  options.retryPause = limits_.retryPause;
  const auto version = versionOf(record);
  options.version = version.get();
  if (auto st = transfer::fetchRanges(ctx, client_, record, range, into, options); !st) return st;
  sink({buf.get(), length});
  return {};
}

bool ReadAhead::streaming() const {
  std::lock_guard lk(mu_);
  return stream_ != nullptr;
}

std::int64_t ReadAhead::windowEnd() const {
  std::lock_guard lk(mu_);
  return stream_ ? stream_->windowEnd() : -1;
}

}  // namespace netdrift::mount
