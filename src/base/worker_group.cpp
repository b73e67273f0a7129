/*
 * Runs workers on threads, cancels their shared context on an error and keeps the first error for
 * wait.
 */
#include "base/worker_group.h"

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

}  // namespace netdrift::base
