#include "base/worker_group.h"

namespace netdrift::base {

WorkerGroup::WorkerGroup(const Context& parent) : ctx_(parent.withCancel()) {}

WorkerGroup::~WorkerGroup() {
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
  threads_.clear();
  std::lock_guard lk(mu_);
  return first_;
}

Executor::Executor(const Context& parent, size_t workers, size_t backlog) : line_(backlog), group_(parent) {
  group_.start(workers, [this]() -> Status {
    // Nothing more is taken once the context ended: a job started then would only fail.
    while (auto job = line_.pop(group_.context()))
      if (auto st = (*job)(); !st) return st;
    return {};
  });
}

bool Executor::submit(Job job) { return line_.push(group_.context(), std::move(job)); }

std::optional<Error> Executor::shutdown() {
  line_.close();
  return group_.wait();
}

}  // namespace netdrift::base
