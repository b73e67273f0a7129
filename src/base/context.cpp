#include "base/context.h"
#include "base/end_by_signal.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace netdrift::base {

const Error& errCanceled() {
  static const Error kError = Error::make("context canceled");
  return kError;
}

const Error& errDeadlineExceeded() {
  static const Error kError = Error::make("context deadline exceeded");
  return kError;
}

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // The callback `finish` is running right now, so that a registration destroyed meanwhile on
  // another thread can wait for it: whatever the callback touches may die with the handle.
  std::uint64_t runningId = 0;
  std::thread::id runningThread;
  // A child keeps its parent alive: an intermediate context (a deadline, say) must keep
  // governing the child after the caller drops its own handle to it. Declared before
  // `parentLink` so the link unregisters while the parent still exists.
  std::shared_ptr<State> parent;
  std::unique_ptr<Registration> parentLink;
  std::unique_ptr<Registration> timerLink;  // stops the deadline watcher when ended early
  std::unique_ptr<std::thread> timer;       // deadline watcher, joined on destruction
  std::shared_ptr<std::atomic<bool>> timerStop;
  std::shared_ptr<std::condition_variable> timerCv;
  std::shared_ptr<std::mutex> timerMu;

  ~State() {
    if (timer) {
      {
        std::lock_guard lk(*timerMu);
        timerStop->store(true);
      }
      timerCv->notify_all();
      // The watcher itself may drop the last reference right after it expired the context.
      if (timer->get_id() == std::this_thread::get_id())
        timer->detach();
      else
        timer->join();
    }
  }

  void finish(const Error& why) {
    std::unique_lock lk(mu);
    if (err) return;
    err = why;
    cv.notify_all();
    // One at a time, taking each out under the lock, so that a registration destroyed while
    // earlier callbacks run is never called afterwards.
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      std::function<void()> fn = std::move(it->second);
      runningId = it->first;
      runningThread = std::this_thread::get_id();
      callbacks.erase(it);
      lk.unlock();
      fn();
      fn = nullptr;
      lk.lock();
      runningId = 0;
      cv.notify_all();
    }
  }
};

Context::Registration::~Registration() {
  auto s = state_.lock();
  if (!s) return;
  std::unique_lock lk(s->mu);
  if (s->callbacks.erase(id_) > 0) return;
  if (s->runningId == id_ && s->runningThread != std::this_thread::get_id())
    s->cv.wait(lk, [&] { return s->runningId != id_; });
}

Context Context::background() { return Context(std::make_shared<State>()); }

std::unique_ptr<Context::Registration> Context::onDone(std::function<void()> fn) const {
  std::uint64_t id;
  {
    std::unique_lock lk(state_->mu);
    if (state_->err) {
      lk.unlock();
      fn();
      return std::make_unique<Registration>(std::weak_ptr<State>(), 0);
    }
    id = state_->nextId++;
    state_->callbacks.emplace(id, std::move(fn));
  }
  return std::make_unique<Registration>(state_, id);
}

Context Context::withCancel() const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  std::weak_ptr<State> weak = child;
  child->parentLink = onDone([weak, parent = std::weak_ptr<State>(state_)] {
    auto c = weak.lock();
    auto p = parent.lock();
    if (c && p) {
      std::optional<Error> why;
      {
        std::lock_guard lk(p->mu);
        why = p->err;
      }
      c->finish(why ? *why : errCanceled());
    }
  });
  return Context(child);
}

Context Context::withDeadline(Clock::time_point deadline) const {
  Context child = withCancel();
  if (deadline <= Clock::now()) {
    child.state_->finish(errDeadlineExceeded());
    return child;
  }
  auto& s = *child.state_;
  s.timerStop = std::make_shared<std::atomic<bool>>(false);
  s.timerCv = std::make_shared<std::condition_variable>();
  s.timerMu = std::make_shared<std::mutex>();
  std::weak_ptr<State> weak = child.state_;
  s.timer = std::make_unique<std::thread>(
      [weak, deadline, stop = s.timerStop, cv = s.timerCv, mu = s.timerMu] {
        std::unique_lock lk(*mu);
        cv->wait_until(lk, deadline, [&] { return stop->load(); });
        if (stop->load()) return;
        lk.unlock();
        if (auto c = weak.lock()) c->finish(errDeadlineExceeded());
      });
  // End the watcher early once the context ends for another reason.
  s.timerLink = child.onDone([stop = s.timerStop, cv = s.timerCv, mu = s.timerMu] {
    {
      std::lock_guard lk(*mu);
      stop->store(true);
    }
    cv->notify_all();
  });
  return child;
}

void Context::cancel() const { state_->finish(errCanceled()); }

bool Context::done() const {
  std::lock_guard lk(state_->mu);
  return state_->err.has_value();
}

std::optional<Error> Context::err() const {
  std::lock_guard lk(state_->mu);
  return state_->err;
}

bool Context::waitFor(Clock::duration timeout) const {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, timeout, [&] { return state_->err.has_value(); });
}

Status sleepContext(const Context& ctx, Context::Clock::duration d) {
  if (ctx.waitFor(d)) return fail(*ctx.err());
  return {};
}

// ---- signals ----

namespace {

std::mutex repeatedMu;
RepeatedSignalHandler repeatedHandler;

bool handleRepeated() {
  RepeatedSignalHandler handler;
  {
    std::lock_guard lk(repeatedMu);
    handler = repeatedHandler;
  }
  return handler && handler();
}

}  // namespace

void setRepeatedSignalHandler(RepeatedSignalHandler handler) {
  std::lock_guard lk(repeatedMu);
  repeatedHandler = std::move(handler);
}

struct SignalBinding::Impl {
  explicit Impl(Context c) : ctx(std::move(c)) {}
  Context ctx;
  std::thread watcher;
  std::atomic<bool> released{false};
  sigset_t set{};
};

SignalBinding::SignalBinding(Context ctx) : impl_(std::make_unique<Impl>(std::move(ctx))) {
  sigemptyset(&impl_->set);
  sigaddset(&impl_->set, SIGINT);
  sigaddset(&impl_->set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &impl_->set, nullptr);
  Impl* impl = impl_.get();
  impl_->watcher = std::thread([impl] {
    bool cancelled = false;
    for (;;) {
      int sig = 0;
      if (sigwait(&impl->set, &sig) != 0) continue;
      if (impl->released.load()) return;
      // The first signal asks the work to end; a second one means that it did not (a write
      // into a full pipe, an open that waits, a cancellation that was missed): the process
      // ends at once, by that signal, as it would have without the binding.
      if (cancelled) {
        if (handleRepeated()) continue;
        endBySignal(sig);
      }
      cancelled = true;
      impl->ctx.cancel();
    }
  });
}

void SignalBinding::release() {
  if (impl_->released.exchange(true)) return;
  // Wake the watcher with a signal aimed at it alone, then restore the mask.
  pthread_kill(impl_->watcher.native_handle(), SIGTERM);
  impl_->watcher.join();
  pthread_sigmask(SIG_UNBLOCK, &impl_->set, nullptr);
}

// The watcher reads `impl_`, so it must be gone before `impl_` is freed.
SignalBinding::~SignalBinding() { release(); }

void endBySignal(int sig) {
  // Aimed at this thread with the default action restored and the signal unmasked here: the
  // process ends even though every other thread blocks it.
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  std::_Exit(128 + sig);
}

}  // namespace netdrift::base
