// A bounded hand-off between producers and consumers. A push waits for room and a pop for an
// item; both end early when the caller's context ends, and close() lets the consumers drain
// what is queued and then stop.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace netdrift::base {

template <typename T>
class BoundedQueue {
 public:
  // With capacity 0 the queue holds nothing in line: a push returns only once a consumer has
  // taken its item, so the producer is never ahead of the consumers.
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits for room (with capacity 0: until a consumer takes the item). False, and the item
  // dropped, when `ctx` ended first or the queue was closed.
  bool push(const Context& ctx, T item) {
    auto wake = wakeOnEnd(ctx);
    std::unique_lock lk(mu_);
    changed_.wait(lk, [&] { return items_.size() < std::max<size_t>(capacity_, 1) || closed_ || ctx.done(); });
    if (closed_ || ctx.done()) return false;
    items_.push_back(std::move(item));
    const std::uint64_t ticket = ++pushed_;
    changed_.notify_all();
    if (capacity_ > 0) return true;
    changed_.wait(lk, [&] { return popped_ >= ticket || ctx.done(); });
    if (popped_ >= ticket) return true;
    // Not taken: with no room in line it is the one item queued, and it is withdrawn (unless
    // clear() dropped it already).
    if (!items_.empty()) items_.pop_back();
    --pushed_;
    changed_.notify_all();
    return false;
  }

  // The next item; nothing once the queue is closed and drained, or when `ctx` ended (what is
  // still queued is then left to other consumers or to the queue's end).
  std::optional<T> pop(const Context& ctx) {
    auto wake = wakeOnEnd(ctx);
    std::unique_lock lk(mu_);
    changed_.wait(lk, [&] { return !items_.empty() || closed_ || ctx.done(); });
    if (items_.empty() || ctx.done()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    ++popped_;
    changed_.notify_all();
    return item;
  }

  // Drops what is queued, destroying it outside the queue's lock.
  void clear() {
    std::deque<T> dropped;
    {
      std::lock_guard lk(mu_);
      dropped.swap(items_);
      changed_.notify_all();
    }
  }

  // No more pushes; consumers take what is queued, then get nothing.
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    changed_.notify_all();
  }

 private:
  std::unique_ptr<Context::Registration> wakeOnEnd(const Context& ctx) {
    return ctx.onDone([this] {
      std::lock_guard lk(mu_);
      changed_.notify_all();
    });
  }

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<T> items_;
  std::uint64_t pushed_ = 0, popped_ = 0;  // for a push that waits until its item is taken
  bool closed_ = false;
};

}  // namespace netdrift::base
