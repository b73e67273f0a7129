#include "base/worker_group.h"

#include <algorithm>
#include <memory>
#include <system_error>

namespace netdrift::base {

WorkerGroup::WorkerGroup(const Context& parent) : ctx_(parent.withCancel()) {}

WorkerGroup::~WorkerGroup() {
  // Comes before the join, which would otherwise wait for workers that stop only when cancelled.
  ctx_.cancel();
  (void)wait();
}

void WorkerGroup::start(size_t count, const std::function<Status()>& work) {
  threads_.reserve(threads_.size() + count);
  for (size_t i = 0; i < count; ++i) {
    threads_.emplace_back([this, work] {
      auto st = work();
      if (st) return;
      {
        std::lock_guard lk(mu_);
        if (!first_) first_ = st.error();
      }
      ctx_.cancel();
    });
  }
}

std::optional<Error> WorkerGroup::wait() {
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  // A later wait with no new workers joins nothing and returns the same error.
  threads_.clear();
  std::lock_guard lk(mu_);
  return first_;
}

Executor::Executor(const Context& parent, size_t workers, size_t backlog)
    : most_(std::max<size_t>(workers, 1)), line_(backlog), group_(parent) {}

bool Executor::admit(bool wait) {
  std::lock_guard lk(mu_);
  if (closed_ || group_.context().done()) return false;
  if (idle_ <= queued_) {
    if (started_ < most_) {
      try {
        group_.start(1, [this] { return work(); });
        ++started_;
        ++idle_;  // counted free from its start, so that the next job does not start another
      } catch (const std::system_error&) {
        // No thread to spare: the job may still wait for a worker already there.
        if (!wait || started_ == 0) return false;
      }
    } else if (!wait) {
      return false;
    }
  }
  ++queued_;
  return true;
}

Status Executor::work() {
  for (bool counted = true;;) {
    if (!counted) {
      std::lock_guard lk(mu_);
      ++idle_;
    }
    // Nothing more is taken once the context ended: a job started then would only fail.
    auto job = line_.pop(group_.context());
    {
      std::lock_guard lk(mu_);
      --idle_;
      if (job) --queued_;
    }
    counted = false;
    if (!job) {
      // Jobs dropped unrun go now, rather than with the pool: what waits for them learns of it.
      if (group_.context().done()) line_.clear();
      return {};
    }
    if (auto st = (*job)(); !st) return st;
    // Free again before the job is let go, which is what tells its caller it has ended: a
    // caller that waited for it and submits again finds this worker rather than starting one.
    {
      std::lock_guard lk(mu_);
      ++idle_;
    }
    job.reset();
    counted = true;
  }
}

bool Executor::submit(Job job) {
  if (!admit(true)) return false;
  if (line_.push(group_.context(), std::move(job))) return true;
  std::lock_guard lk(mu_);
  --queued_;
  return false;
}

bool Executor::trySubmit(Job job) {
  if (!admit(false)) return false;
  if (line_.push(group_.context(), std::move(job))) return true;
  std::lock_guard lk(mu_);
  --queued_;
  return false;
}

std::optional<Error> Executor::shutdown() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  line_.close();
  return group_.wait();
}

size_t Executor::started() const {
  std::lock_guard lk(mu_);
  return started_;
}

namespace {

// One job of a group: it reports its end to the group when the executor lets go of it, whether
// it ran or was dropped from the line unrun.
struct GroupTicket {
  std::function<Status()> work;
  std::function<void(const Status&)> finish;
  Status result = fail(errCanceled());
  GroupTicket(std::function<Status()> w, std::function<void(const Status&)> f)
      : work(std::move(w)), finish(std::move(f)) {}
  GroupTicket(const GroupTicket&) = delete;
  GroupTicket& operator=(const GroupTicket&) = delete;
  ~GroupTicket() { finish(result); }
};

}  // namespace

JobGroup::JobGroup(Executor& executor, const Context& parent) : executor_(executor), ctx_(parent.withCancel()) {}

JobGroup::~JobGroup() {
  ctx_.cancel();
  (void)wait();
}

bool JobGroup::start(size_t count, const std::function<Status()>& work,
                     std::function<void(const std::optional<Error>&)> onEnd) {
  return submit(count, work, std::move(onEnd), true);
}

bool JobGroup::tryStart(const std::function<Status()>& work) { return submit(1, work, {}, false); }

bool JobGroup::submit(size_t count, const std::function<Status()>& work,
                      std::function<void(const std::optional<Error>&)> onEnd, bool wait) {
  {
    std::lock_guard lk(mu_);
    onEnd_ = std::move(onEnd);
    started_ = true;
    ++running_;  // start's own share, so that the group cannot end while jobs are still submitted
  }
  bool all = true;
  for (size_t i = 0; i < count; ++i) {
    {
      std::lock_guard lk(mu_);
      ++running_;
    }
    auto ticket = std::make_shared<GroupTicket>(work, [this](const Status& st) { finish(st); });
    Executor::Job job = [ticket] {
      ticket->result = ticket->work();
      return Status{};  // the group's error is its own, never the shared executor's
    };
    const bool taken = wait ? executor_.submit(std::move(job)) : executor_.trySubmit(std::move(job));
    if (!taken) {
      ticket->result = fail(wait ? "jobs: the worker pool takes no more" : "jobs: no worker free");
      all = false;
      break;
    }
  }
  finish({});
  return all;
}

void JobGroup::finish(const Status& st) {
  std::function<void(const std::optional<Error>&)> onEnd;
  std::optional<Error> first;
  bool more = false;
  {
    std::lock_guard lk(mu_);
    if (!st && !first_) first_ = st.error();
    // Under the lock: once the last job has ended, the group may be gone.
    if (!st) ctx_.cancel();
    more = --running_ > 0;
    if (!more) {
      onEnd = std::move(onEnd_);
      first = first_;
    }
  }
  if (more) return;
  if (onEnd) onEnd(first);
  std::lock_guard lk(mu_);
  ended_ = true;
  endedCv_.notify_all();
}

std::optional<Error> JobGroup::wait() {
  std::unique_lock lk(mu_);
  endedCv_.wait(lk, [&] { return ended_ || (running_ == 0 && !started_); });
  return first_;
}

}  // namespace netdrift::base
