// A bounded pool for the tree transfers (upload and download): a fixed number of workers, each
// taking one file at a time from the walk, which waits while they are all busy.
#pragma once

#include <functional>

#include "base/context.h"
#include "base/worker_group.h"

namespace netdrift::transfer {

// Up to `count` file transfers at once, each on a worker of its own. With no backlog a file is
// handed over only when a worker takes it, so the walk is never more than the files in flight
// ahead; a backlog lets up to that many more wait in line.
class FilePool {
 public:
  FilePool(const base::Context& ctx, int count, size_t backlog = 0) : pool_(ctx, static_cast<size_t>(count), backlog) {}
  ~FilePool() { wait(); }
  FilePool(const FilePool&) = delete;
  FilePool& operator=(const FilePool&) = delete;

  // Waits until `job` has a place in line (without a backlog: until a worker takes it); false
  // when the context ended first (the job is dropped). Nothing more is taken after the
  // interrupt: a file handed over then would only fail.
  bool put(std::function<void()> job) {
    return pool_.submit([job = std::move(job)]() -> base::Status {
      job();
      return {};
    });
  }

  // Lets the workers end once the jobs they hold are done, and waits for them.
  void wait() { (void)pool_.shutdown(); }  // the jobs report their own failures

 private:
  base::Executor pool_;
};

}  // namespace netdrift::transfer
