// A fixed group of worker threads under a child context of the caller's: the first error a
// worker returns cancels the others, and waiting for the group gives that error back. An
// executor puts such a group behind a bounded line of jobs.
#pragma once

#include <condition_variable>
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

// A pool of up to `workers` threads taking jobs in turn from a bounded line. A worker starts
// when a job finds none free, and then stays for the jobs after it, so that a pool sized for the
// worst case costs threads only for the work it has seen. The first error a job returns cancels
// the pool's context, which ends the jobs running under it and drops those still in line;
// shutdown gives that error back. A pool shared by callers that must not end one another's work
// runs their jobs through a JobGroup each.
class Executor {
 public:
  using Job = std::function<Status()>;

  // Up to `workers` threads; up to `backlog` jobs wait in line beyond those running (with none,
  // a submit returns only once a worker has taken its job).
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
  // The same only when a worker takes the job at once (one is free or can be started): false,
  // and the job dropped, otherwise. With a backlog the hand-over itself never waits.
  bool trySubmit(Job job);

  // Ends the jobs that run and drops those in line.
  void cancel() const { group_.context().cancel(); }

  // Takes no more jobs, lets the workers finish those in line and joins them: the first error
  // a job returned, if any. The parent's end is not reported here, as for the group.
  std::optional<Error> shutdown();

  // Worker threads started so far.
  size_t started() const;

 private:
  // Counts `job` as waiting for a worker and starts one when none is free; false when the job
  // should not go in line (shut down, or with `wait` false, nowhere to go at once).
  bool admit(bool wait);
  Status work();

  const size_t most_;
  mutable std::mutex mu_;  // guards what follows
  size_t started_ = 0;
  size_t idle_ = 0;    // workers waiting for a job
  size_t queued_ = 0;  // jobs submitted and not yet taken by a worker
  bool closed_ = false;
  BoundedQueue<Job> line_;
  WorkerGroup group_;  // after the line, so that its workers are joined before the line goes
};

// The jobs of one caller on an executor that others share: they run under a context of their
// own (a child of the caller's, cancelled at their first error), and the caller waits for these
// jobs only. A job's error ends its group, never the executor.
class JobGroup {
 public:
  JobGroup(Executor& executor, const Context& parent);
  // Cancels the group's context and waits for its jobs.
  ~JobGroup();
  JobGroup(const JobGroup&) = delete;
  JobGroup& operator=(const JobGroup&) = delete;

  const Context& context() const { return ctx_; }

  // Runs `work` as `count` jobs; once per group. `onEnd`, if given, is called once from the last of them to end
  // (or here, when none could start), with the group's first error; it runs before wait()
  // returns. False when the executor took fewer jobs than asked (it was shut down or ended):
  // those taken still run, and the group ends with an error.
  bool start(size_t count, const std::function<Status()>& work,
             std::function<void(const std::optional<Error>&)> onEnd = {});

  // Runs `work` as the group's one job if a worker is free (or the line has room) now; false
  // otherwise, and then nothing runs and the group ends with an error. Instead of start().
  bool tryStart(const std::function<Status()>& work);

  // Waits for the group's jobs; its first error, if any.
  std::optional<Error> wait();

 private:
  bool submit(size_t count, const std::function<Status()>& work, std::function<void(const std::optional<Error>&)> onEnd,
              bool wait);
  void finish(const Status& st);

  Executor& executor_;
  Context ctx_;
  std::mutex mu_;  // guards what follows
  std::condition_variable endedCv_;
  size_t running_ = 0;  // jobs not yet ended, and one for start() while it submits
  bool started_ = false, ended_ = false;
  std::optional<Error> first_;
  std::function<void(const std::optional<Error>&)> onEnd_;
};

}  // namespace netdrift::base
