// A fixed group of worker threads under a child context of the caller's: the first error a
// worker returns cancels the others, and waiting for the group gives that error back.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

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

}  // namespace netdrift::base
