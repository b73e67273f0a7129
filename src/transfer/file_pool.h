// A bounded pool for the tree transfers (upload and download): a fixed number of workers, each
// taking one file at a time from the walk, which waits while they are all busy.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/worker_group.h"

namespace netdrift::transfer {

// Up to `count` file transfers at once, each on a worker of its own. With no backlog a file is
// handed over only when a worker takes it, so the walk is never more than the files in flight
// ahead; a backlog lets up to that many more wait in line.
class FilePool {
 public:
  FilePool(const base::Context& ctx, int count, size_t backlog = 0) : backlog_(backlog), group_(ctx) {
    wake_ = group_.context().onDone([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    group_.start(static_cast<size_t>(count), [this]() -> base::Status {
      while (auto job = take()) (*job)();
      return {};
    });
  }
  ~FilePool() { wait(); }
  FilePool(const FilePool&) = delete;
  FilePool& operator=(const FilePool&) = delete;

  // Waits until `job` has a place in line (without a backlog: until a worker takes it); false
  // when the context ended first (the job is dropped).
  bool put(std::function<void()> job) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return queue_.size() < std::max<size_t>(backlog_, 1) || group_.context().done(); });
    if (group_.context().done()) return false;
    queue_.push_back(std::move(job));
    const std::uint64_t ticket = ++put_;
    cv_.notify_all();
    if (backlog_ > 0) return true;
    cv_.wait(lk, [this, ticket] { return taken_ >= ticket || group_.context().done(); });
    if (taken_ >= ticket) return true;
    queue_.clear();
    return false;
  }

  // Lets the workers end once the jobs they hold are done, and waits for them.
  void wait() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      cv_.notify_all();
    }
    (void)group_.wait();
  }

 private:
  // Nothing more is taken after the interrupt: a file handed over then would only fail.
  std::optional<std::function<void()>> take() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return !queue_.empty() || closed_ || group_.context().done(); });
    if (queue_.empty() || group_.context().done()) return std::nullopt;
    auto job = std::move(queue_.front());
    queue_.pop_front();
    ++taken_;
    cv_.notify_all();
    return job;
  }

  const size_t backlog_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::uint64_t put_ = 0, taken_ = 0;  // jobs handed in and taken, for a put that waits its turn
  bool closed_ = false;
  base::WorkerGroup group_;
  std::unique_ptr<base::Context::Registration> wake_;
};

}  // namespace netdrift::transfer
