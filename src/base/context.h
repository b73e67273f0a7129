// Cancellation contexts: carried down every call chain so that each blocking wait (a transfer,
// a pause between retries, a queue hand-out) ends promptly when the work is no longer wanted.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace netdrift::base {

// The error of a cancelled context, text "已取消".
const Error& errCanceled();
// The error of a context whose deadline passed, text "已超时".
const Error& errDeadlineExceeded();

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled.
  static Context background();

  // A child that ends when this context ends or when it is cancelled itself.
  Context withCancel() const;
  Context withDeadline(Clock::time_point deadline) const;
  Context withTimeout(Clock::duration timeout) const { return withDeadline(Clock::now() + timeout); }

  // Ends this context and all its children with errCanceled (no effect once ended).
  void cancel() const;

  bool done() const;
  // The reason the context ended, or nothing while it is live.
  std::optional<Error> err() const;

  // Blocks until the context ends or `timeout` elapses; true when the context ended.
  bool waitFor(Clock::duration timeout) const;

  // Runs `fn` once when the context ends (at once, on this thread, if it has ended already).
  // The returned handle unregisters the callback when destroyed; keep it alive while needed.
  // Destroying it while the callback runs on another thread waits for the callback to return,
  // so what the callback uses may be freed right after the handle.
  // Callbacks run on the cancelling thread and must be quick and must not block.
  class Registration;
  [[nodiscard]] std::unique_ptr<Registration> onDone(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

class Context::Registration {
 public:
  Registration(std::weak_ptr<State> s, std::uint64_t id) : state_(std::move(s)), id_(id) {}
  ~Registration();
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  std::weak_ptr<State> state_;
  std::uint64_t id_;
};

// Waits for `d` or until the context ends; then returns the context's error.
Status sleepContext(const Context& ctx, Context::Clock::duration d);

// Binds a context to SIGINT and SIGTERM: the first signal cancels it, and a second one ends the
// process at once by that signal, for work that could not be cancelled, unless a repeated
// signal handler takes it.
// The signals are blocked in every thread and taken by a watcher thread of their own, so
// this must run before any other thread starts.
class SignalBinding {
 public:
  explicit SignalBinding(Context ctx);
  ~SignalBinding();  // releases
  // Restores the default handling of the two signals in the calling thread.
  void release();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Called, on the signal watcher's thread, for each interrupt or termination signal after the
// first, while set: for work that must finish what it holds before the process may end (a
// mount's uploads). It returns false to let the signal end the process as it otherwise would.
// An empty handler restores that.
using RepeatedSignalHandler = std::function<bool()>;
void setRepeatedSignalHandler(RepeatedSignalHandler handler);

}  // namespace netdrift::base
