// The file pool of the tree transfers: never more jobs at once than its workers, never more
// waiting than its backlog, and nothing taken after the interrupt.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "transfer/file_pool.h"

namespace {

using namespace std::chrono_literals;
using netdrift::base::Context;
using netdrift::transfer::FilePool;

// Jobs that hold their worker until released, counting how many run and the most at once.
struct HeldJobs {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int running = 0, most = 0, started = 0;

  std::function<void()> job() {
    return [this] {
      std::unique_lock lk(mu);
      ++started;
      most = std::max(most, ++running);
      cv.notify_all();
      cv.wait(lk, [this] { return released; });
      --running;
    };
  }
  void release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
  void awaitStarted(int n) {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return started >= n; })) << started << " of " << n << " started";
  }
};

// With every worker held, the walk gets as far as the workers plus the backlog, and the next
// put waits; once released, everything runs, never more at once than the workers.
TEST(FilePool, PutsWaitBeyondTheWorkersAndTheBacklog) {
  for (size_t backlog : {size_t{0}, size_t{3}}) {
    SCOPED_TRACE(backlog);
    HeldJobs held;
    FilePool pool(Context::background(), 2, backlog);
    const int room = 2 + static_cast<int>(backlog);
    std::atomic<int> handedIn{0};
    std::thread walk([&] {
      for (int i = 0; i < room + 4; ++i) {
        ASSERT_TRUE(pool.put(held.job()));
        ++handedIn;
      }
    });
    held.awaitStarted(2);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (handedIn < room && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);  // time for a put beyond the room to get through, were it to
    EXPECT_EQ(handedIn.load(), room);
    held.release();
    walk.join();
    pool.wait();
    EXPECT_EQ(held.started, room + 4);
    EXPECT_EQ(held.most, 2);
  }
}

// The interrupt: a put waiting for room gives up, the jobs waiting in line never run, and the
// jobs under way end as they will.
TEST(FilePool, AnInterruptDropsWhatWaitsAndEndsThePuts) {
  HeldJobs held;
  Context ctx = Context::background().withCancel();
  FilePool pool(ctx, 2, 2);
  std::atomic<int> handedIn{0}, refused{0};
  std::thread walk([&] {
    for (int i = 0; i < 6; ++i) pool.put(held.job()) ? ++handedIn : ++refused;
  });
  held.awaitStarted(2);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (handedIn < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(handedIn.load(), 4) << "two under way, two in line";
  ctx.cancel();
  walk.join();
  EXPECT_EQ(refused.load(), 2) << "the fifth and sixth puts";
  held.release();
  pool.wait();
  EXPECT_EQ(held.started, 2) << "what waited in line was dropped";
}

}  // namespace
