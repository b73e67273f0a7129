// A bounded pool for the tree transfers (upload and download): a fixed number of workers, each
// taking one file at a time from the walk, which waits while they are all busy.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/worker_group.h"

namespace netdrift::transfer {

// Up to `count` file transfers at once, each on a worker of its own. A file is handed over only
// when a worker takes it, so the walk is never more than the files in flight ahead.
class FilePool {
 public:
  FilePool(const base::Context& ctx, int count) : group_(ctx) {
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

  // Waits until a worker takes `job`; false when the context ended first (the job is dropped).
  bool put(std::function<void()> job) {
    std::unique_lock lk(mu_);
    slot_ = std::move(job);
    cv_.notify_all();
    cv_.wait(lk, [this] { return !slot_ || group_.context().done(); });
    if (!slot_) return true;
    slot_.reset();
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
    cv_.wait(lk, [this] { return slot_ || closed_ || group_.context().done(); });
    if (!slot_ || group_.context().done()) return std::nullopt;
    auto job = std::move(slot_);
    slot_.reset();
    cv_.notify_all();
    return job;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::function<void()>> slot_;
  bool closed_ = false;
  base::WorkerGroup group_;
  std::unique_ptr<base::Context::Registration> wake_;
};

}  // namespace netdrift::transfer
