// A fixed group of worker threads under a child context of the caller's: the first error a
// worker returns cancels the others, and waiting for the group gives that error back. An
// executor puts such a group behind a bounded line of jobs.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/bounded_queue.h"
#include "base/context.h"
#include "base/error.h"

namespace netdrift::base {

class WorkerGroup {
 public:
  explicit WorkerGroup(const Context& parent);
  // Cancels the group's context and waits for workers still running.
  ~WorkerGroup();
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;

  // The context the workers run under: ends with the parent, or at the first worker's error.
  const Context& context() const { return ctx_; }

  // Starts `count` workers, each running `work` until it returns.
  void start(size_t count, const std::function<Status()>& work);

  // Waits for every worker; the first error one of them returned, if any. The parent's end is
  // not reported here: a caller that cares asks its own context.
  std::optional<Error> wait();

 private:
  Context ctx_;
  std::mutex mu_;  // guards first_
  std::optional<Error> first_;
  std::vector<std::thread> threads_;
};

// A fixed pool of workers taking jobs in turn from a bounded line. The first error a job
// returns cancels the pool's context, which ends the jobs running under it and drops those
// still in line; shutdown gives that error back.
class Executor {
 public:
  using Job = std::function<Status()>;

  // `workers` threads; up to `backlog` jobs wait in line beyond those running (with none, a
  // submit returns only once a worker has taken its job).
  Executor(const Context& parent, size_t workers, size_t backlog = 0);
  // Shuts down: what is in line still runs unless the context ended.
  ~Executor() { (void)shutdown(); }
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // The context the jobs run under: ends with the parent, at the first error, or on cancel().
  const Context& context() const { return group_.context(); }

  // Waits for a place in line; false, and the job dropped, when the context ended or the
  // executor was shut down first.
  bool submit(Job job);

  // Ends the jobs that run and drops those in line.
  void cancel() const { group_.context().cancel(); }

  // Takes no more jobs, lets the workers finish those in line and joins them: the first error
  // a job returned, if any. The parent's end is not reported here, as for the group.
  std::optional<Error> shutdown();

 private:
  BoundedQueue<Job> line_;
  WorkerGroup group_;  // after the line, so that its workers are joined before the line goes
};

}  // namespace netdrift::base
