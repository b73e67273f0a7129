/*
 * Runs a blocking call on its own thread while the caller sleeps on one condition variable, which
 * both the end of the call and the end of the context wake.
 */
#include "base/run_until_done.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace netdrift::base {

Result<bool> runUntilDone(const Context& ctx, const std::function<void()>& work, const std::function<void()>& stop,
                          std::optional<std::chrono::milliseconds> retryStop) {
  struct DoneFlag {
    std::mutex mu;
    std::condition_variable changed;
    bool done = false;
  };
  // Shared, so the worker can always leave, even once nobody waits.
  auto flag = std::make_shared<DoneFlag>();
  std::thread worker;
  try {
    worker = std::thread([&work, flag] {
      work();
      std::lock_guard lk(flag->mu);
      flag->done = true;
      flag->changed.notify_all();
    });
  } catch (const std::system_error& e) {
    return fail(systemErrorText(e));
  }

  bool onItsOwn;
  {
    auto wake = ctx.onDone([flag] {
      // Holding the mutex here keeps this wake-up from falling between the waiter's check of
      // ctx.done() and its sleep, where it would be lost.
      std::lock_guard lk(flag->mu);
      flag->changed.notify_all();
    });
    std::unique_lock lk(flag->mu);
    flag->changed.wait(lk, [&] { return flag->done || ctx.done(); });
    onItsOwn = flag->done;
  }
  if (!onItsOwn) {
    stop();
    if (retryStop) {
      std::unique_lock lk(flag->mu);
      while (!flag->changed.wait_for(lk, *retryStop, [&] { return flag->done; })) {
        // The worker needs this mutex to set done, so it is let go while stop runs.
        lk.unlock();
        stop();
        lk.lock();
      }
    }
  }
  worker.join();
  return onItsOwn;
}

}  // namespace netdrift::base
