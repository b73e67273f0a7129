#include "transfer/ranged.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "base/scope_guard.h"
#include "base/worker_group.h"

namespace netdrift::transfer {

std::vector<ByteRange> splitRanges(std::int64_t size, std::int64_t chunk) {
  std::vector<ByteRange> out;
  if (size <= 0) return out;
  chunk = std::max<std::int64_t>(chunk, 1);
  out.reserve(static_cast<size_t>((size + chunk - 1) / chunk));
  for (std::int64_t offset = 0; offset < size; offset += chunk)
    out.push_back(ByteRange{offset, std::min(chunk, size - offset)});
  return out;
}

// Shared by the workers of one fetch.
struct FetchRun {
  FetchRun(const base::Context& ctx, baidu::Remote& client, const baidu::File& file,
           const std::vector<ByteRange>& ranges, RangeSink& sink, const FetchOptions& options)
      : ctx(ctx),
        client(client),
        file(file),
        ranges(ranges),
        sink(sink),
        options(options),
        version(this->options.version ? this->options.version : &ownVersion) {}

  const base::Context& ctx;  // the workers' own, cancelled on the first lasting failure
  baidu::Remote& client;
  const baidu::File& file;
  const std::vector<ByteRange>& ranges;
  RangeSink& sink;
  const FetchOptions options;
  baidu::ContentVersion ownVersion;
  baidu::ContentVersion* version;

  std::atomic<size_t> nextRange{0};

  // One attempt at the rest of range `index`, from `got` bytes in: adds what arrived to `got`.
  // A failure of the sink is returned in `sinkError`, since it is not worth another attempt.
  base::Status attempt(size_t index, std::int64_t& got, std::vector<char>& buf, std::optional<base::Error>& sinkError) {
    const ByteRange& r = ranges[index];
    auto body = client.open(ctx, file, r.offset + got, r.length - got, version);
    if (!body) return base::fail(body.error());
    base::ScopeGuard closeOnExit([&b = **body] { b.close(); });
    while (got < r.length) {
      const std::span<char> direct = sink.place(index, r.offset + got);
      if (direct.empty() && buf.empty()) buf.resize(options.readBuffer);
      char* to = direct.empty() ? buf.data() : direct.data();
      const size_t room = direct.empty() ? buf.size() : direct.size();
      const auto want = static_cast<size_t>(std::min<std::int64_t>(r.length - got, static_cast<std::int64_t>(room)));
      auto n = (*body)->read(to, want);
      if (!n) return base::fail(n.error());
      if (*n == 0)
        return base::fail(fmt::format("download {}: bytes {}-{} ended after {} bytes", file.path, r.offset,
                                      r.offset + r.length - 1, got));
      if (!direct.empty()) {
        sink.received(index, *n);
      } else if (auto st = sink.write(index, r.offset + got, to, *n); !st) {
        sinkError = st.error();
        return st;
      }
      got += static_cast<std::int64_t>(*n);
      if (options.onBytes) options.onBytes(static_cast<std::int64_t>(*n));
    }
    // One more read lets the transfer see its end, so that its connection is kept for the next
    // range; a server that ignored the range sends more, which is simply not read.
    char probe;
    (void)(*body)->read(&probe, 1);
    return {};
  }

  base::Status fetchRange(size_t index, std::vector<char>& buf) {
    std::int64_t got = 0;
    int failures = 0;
    auto pause = options.retryPause;
    for (;;) {
      const std::int64_t before = got;
      std::optional<base::Error> sinkError;
      auto st = attempt(index, got, buf, sinkError);
      if (st) return {};
      if (sinkError) return st;
      if (auto err = ctx.err()) return base::fail(*err);
      // Asking again would bring the same wrong bytes, or mix two versions of the file.
      if (base::is(st.error(), baidu::errContentChanged()) || base::is(st.error(), baidu::errWrongRange()) ||
          base::is(st.error(), baidu::errVersionGone()))
        return st;
      // A connection lost after bytes came is tried again at once; a range that brings
      // nothing waits longer each time.
      if (got > before) {
        failures = 0;
        pause = options.retryPause;
        continue;
      }
      if (++failures >= options.attempts) return st;
      if (auto slept = base::sleepContext(ctx, pause); !slept) return slept;
      pause *= 2;
    }
  }

  base::Status work() {
    std::vector<char> buf;  // only for sinks that offer no place of their own
    for (;;) {
      const size_t index = nextRange.fetch_add(1);
      if (index >= ranges.size() || ctx.done()) return {};
      if (auto st = sink.begin(ctx, index); !st) return st;
      if (auto st = fetchRange(index, buf); !st) return st;
      sink.end(index);
    }
  }
};

namespace {

size_t workersFor(const std::vector<ByteRange>& ranges, const FetchOptions& options) {
  return std::min(ranges.size(), static_cast<size_t>(std::max(options.connections, 1)));
}

}  // namespace

base::Status fetchRanges(const base::Context& ctx, baidu::Remote& client, const baidu::File& file,
                         const std::vector<ByteRange>& ranges, RangeSink& sink, const FetchOptions& options) {
  const size_t count = workersFor(ranges, options);
  if (count > 1) {
    base::Executor workers(ctx, count);
    RangeFetch fetch(workers, ctx, client, file, ranges, sink, options);
    return fetch.wait();
  }
  // One worker needs no thread: the caller's own does its work, under a context of its own as
  // every worker has.
  const base::Context workCtx = ctx.withCancel();
  FetchRun run{workCtx, client, file, ranges, sink, options};
  auto st = run.work();
  // The caller's end wins over the errors it caused in the worker.
  if (auto err = ctx.err()) return base::fail(*err);
  return st;
}

RangeFetch::RangeFetch(base::Executor& executor, const base::Context& ctx, baidu::Remote& client,
                       const baidu::File& file, const std::vector<ByteRange>& ranges, RangeSink& sink,
                       const FetchOptions& options, EndHandler onEnd)
    : ctx_(ctx),
      jobs_(executor, ctx),
      run_(std::make_unique<FetchRun>(jobs_.context(), client, file, ranges, sink, options)) {
  std::function<void(const std::optional<base::Error>&)> ended;
  if (onEnd)
    ended = [this, onEnd = std::move(onEnd)](const std::optional<base::Error>& first) { onEnd(result(first)); };
  (void)jobs_.start(
      workersFor(ranges, options), [run = run_.get()] { return run->work(); }, std::move(ended));
}

RangeFetch::~RangeFetch() {
  cancel();
  (void)jobs_.wait();
}

void RangeFetch::cancel() const { jobs_.context().cancel(); }

base::Status RangeFetch::wait() { return result(jobs_.wait()); }

base::Status RangeFetch::result(const std::optional<base::Error>& first) const {
  // The caller's end wins over the errors it caused in the workers.
  if (auto err = ctx_.err()) return base::fail(*err);
  if (first) return base::fail(*first);
  return {};
}

ReorderBuffer::ReorderBuffer(std::vector<ByteRange> ranges, size_t window)
    : ranges_(std::move(ranges)), window_(std::max<size_t>(window, 1)), slots_(ranges_.size()) {
  for (const auto& r : ranges_) largest_ = std::max(largest_, static_cast<size_t>(r.length));
}

base::Status ReorderBuffer::begin(const base::Context& ctx, size_t index) {
  auto wake = ctx.onDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return admitted(index) || abandoned_ || ctx.done(); });
  if (abandoned_) return base::fail(*abandoned_);
  if (auto err = ctx.err()) return base::fail(*err);
  auto& s = slots_[index].emplace();
  if (!spare_.empty()) {
    s.bytes.data = std::move(spare_.back());
    spare_.pop_back();
  } else {
    s.bytes.data.reset(new char[largest_]);  // left uninitialised: every byte is received before it is read
  }
  peak_ = std::max(peak_, ++held_);
  return {};
}

// The slot of a range being filled belongs to its one worker until `end`, which publishes it
// under the lock; the reader touches it only after that.
base::Status ReorderBuffer::write(size_t index, std::int64_t offset, const char* data, size_t size) {
  auto to = place(index, offset);
  if (to.size() < size)
    return base::fail(fmt::format("reorder buffer: bytes at {} do not continue range {}", offset, index));
  std::memcpy(to.data(), data, size);
  received(index, size);
  return {};
}

std::span<char> ReorderBuffer::place(size_t index, std::int64_t offset) {
  auto& s = slots_[index];
  const std::int64_t at = offset - ranges_[index].offset;
  // A resumed range continues exactly where its bytes stopped; anything else is a fault.
  if (!s || at != static_cast<std::int64_t>(s->bytes.size)) return {};
  return {s->bytes.data.get() + at, static_cast<size_t>(ranges_[index].length - at)};
}

void ReorderBuffer::received(size_t index, size_t size) { slots_[index]->bytes.size += size; }

void ReorderBuffer::end(size_t index) {
  std::lock_guard lk(mu_);
  if (slots_[index]) slots_[index]->complete = true;
  cv_.notify_all();
}

base::Result<std::optional<ReorderBuffer::Block>> ReorderBuffer::next(const base::Context& ctx) {
  auto wake = ctx.onDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  if (next_ >= slots_.size()) return std::optional<Block>{};
  cv_.wait(lk, [&] { return (slots_[next_] && slots_[next_]->complete) || abandoned_ || ctx.done(); });
  if (auto err = ctx.err()) return base::fail(*err);
  if (!(slots_[next_] && slots_[next_]->complete)) return base::fail(*abandoned_);
  Block b = std::move(slots_[next_]->bytes);
  slots_[next_].reset();
  ++next_;
  --held_;
  cv_.notify_all();
  return std::optional<Block>{std::move(b)};
}

void ReorderBuffer::recycle(Block b) {
  if (!b.data) return;
  std::lock_guard lk(mu_);
  spare_.push_back(std::move(b.data));
}

void ReorderBuffer::abandon(base::Error err) {
  std::lock_guard lk(mu_);
  if (!abandoned_) abandoned_ = std::move(err);
  cv_.notify_all();
}

size_t ReorderBuffer::peakHeld() const {
  std::lock_guard lk(mu_);
  return peak_;
}

}  // namespace netdrift::transfer
