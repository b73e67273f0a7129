#include "base/context.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/end_by_signal.h"

namespace netdrift::base {

const Error& errCanceled() {
  static const Error kError = Error::make("已取消");
  return kError;
}

const Error& errDeadlineExceeded() {
  static const Error kError = Error::make("已超时");
  return kError;
}

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::uint64_t nextID = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // The callback `finish` is running right now, so that a registration destroyed meanwhile on
  // another thread can wait for it: whatever the callback touches may die with the handle.
  std::uint64_t runningID = 0;
  std::thread::id runningThread;
  // A child keeps its parent alive: an intermediate context (a deadline, say) must keep
  // governing the child after the caller drops its own handle to it. Declared before
  // `parentLink` so the link unregisters while the parent still exists.
  std::shared_ptr<State> parent;
  std::unique_ptr<Registration> parentLink;
  std::unique_ptr<Registration> timerLink;  // withdraws the deadline when ended early
  Clock::time_point deadline;               // with deadlineID: this context's place with the
  std::uint64_t deadlineID = 0;             // deadline thread, 0 for none

  ~State();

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
      runningID = it->first;
      runningThread = std::this_thread::get_id();
      callbacks.erase(it);
      lk.unlock();
      fn();
      fn = nullptr;
      lk.lock();
      runningID = 0;
      cv.notify_all();
    }
  }
};

namespace {

// One thread for every deadline in the process, started with the first one and ending once none
// is left for a little while: a thread per deadline cost one for every request with a timeout.
class DeadlineThread {
 public:
  static DeadlineThread& get() {
    // Never destroyed: a deadline may still be withdrawn while the process ends.
    static auto* instance = new DeadlineThread;
    return *instance;
  }

  // Ends `state` with errDeadlineExceeded at `deadline`, unless withdrawn first.
  std::uint64_t add(Context::Clock::time_point deadline, std::weak_ptr<Context::State> state) {
    std::lock_guard lk(mu_);
    const std::uint64_t id = nextID_++;
    pending_.emplace(Key{deadline, id}, std::move(state));
    // A forked child has no thread of its parent's, only the memory saying that it runs.
    if (!running_ || owner_ != ::getpid()) {
      running_ = true;
      owner_ = ::getpid();
      std::thread([this] { run(); }).detach();
    }
    changed_.notify_all();
    return id;
  }

  void withdraw(Context::Clock::time_point deadline, std::uint64_t id) {
    std::lock_guard lk(mu_);
    if (pending_.erase(Key{deadline, id}) > 0) changed_.notify_all();
  }

 private:
  using Key = std::pair<Context::Clock::time_point, std::uint64_t>;
  static constexpr auto kLinger = std::chrono::milliseconds(100);

  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (pending_.empty()) {
        if (!changed_.wait_for(lk, kLinger, [this] { return !pending_.empty(); })) {
          running_ = false;
          return;
        }
      }
      const auto first = pending_.begin()->first.first;
      if (Context::Clock::now() < first) {
        changed_.wait_until(lk, first);
        continue;
      }
      std::weak_ptr<Context::State> due = std::move(pending_.begin()->second);
      pending_.erase(pending_.begin());
      // Without the lock: ending a context runs its callbacks, and the last reference to it
      // may go here, whose destruction withdraws again.
      lk.unlock();
      if (auto c = due.lock()) c->finish(errDeadlineExceeded());
      due.reset();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::map<Key, std::weak_ptr<Context::State>> pending_;
  std::uint64_t nextID_ = 1;
  bool running_ = false;
  pid_t owner_ = 0;  // the process whose thread runs
};

}  // namespace

Context::Registration::~Registration() {
  auto s = state_.lock();
  if (!s) return;
  std::unique_lock lk(s->mu);
  if (s->callbacks.erase(id_) > 0) return;
  if (s->runningID == id_ && s->runningThread != std::this_thread::get_id())
    s->cv.wait(lk, [&] { return s->runningID != id_; });
}

Context::State::~State() {
  if (deadlineID != 0) DeadlineThread::get().withdraw(deadline, deadlineID);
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
    id = state_->nextID++;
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
  s.deadline = deadline;
  s.deadlineID = DeadlineThread::get().add(deadline, child.state_);
  // Withdraw the deadline at once when the context ends for another reason.
  s.timerLink = child.onDone([deadline, id = s.deadlineID] { DeadlineThread::get().withdraw(deadline, id); });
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
