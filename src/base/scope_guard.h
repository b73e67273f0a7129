// Work that runs when a scope ends, however it ends (closing a descriptor, removing a file,
// joining a thread), unless it is dismissed first.
#pragma once

#include <utility>

namespace netdrift::base {

template <typename F>
class [[nodiscard]] ScopeGuard {
 public:
  explicit ScopeGuard(F f) : f_(std::move(f)) {}
  ~ScopeGuard() {
    if (armed_) f_();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

  // The work will not run.
  void dismiss() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

template <typename F>
ScopeGuard(F) -> ScopeGuard<F>;

}  // namespace netdrift::base
