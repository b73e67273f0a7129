#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/run_until_done.h"
#include "support/eventually.h"

namespace netdrift::base {
namespace {

using namespace std::chrono_literals;

// A loop that runs until told to stop, and counts how often it was told.
struct StoppableLoop {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  std::atomic<int> stops{0};
  std::atomic<bool> running{false};
  int ignoreStops = 0;  // stop requests that have no effect, like an unmount of a busy mount point

  void run() {
    running = true;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return stopped; });
  }
  void stop() {
    std::lock_guard lk(mu);
    if (++stops > ignoreStops) stopped = true;
    cv.notify_all();
  }
};

TEST(RunUntilDone, WorkThatReturnsOnItsOwnIsNotStopped) {
  int stops = 0;
  auto r = runUntilDone(
      Context::background(), [] {}, [&] { ++stops; });
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(stops, 0);
}

TEST(RunUntilDone, TheContextsEndStopsTheWork) {
  Context ctx = Context::background().withCancel();
  StoppableLoop loop;
  std::thread canceller([&] {
    EXPECT_TRUE(testing::eventually([&] { return loop.running.load(); }));
    ctx.cancel();
  });
  auto r = runUntilDone(
      ctx, [&] { loop.run(); }, [&] { loop.stop(); });
  canceller.join();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(loop.stops, 1);
}

// An unmount refused while the mount point is busy is asked for again until it works.
TEST(RunUntilDone, AStopWithoutEffectIsRepeated) {
  Context ctx = Context::background().withCancel();
  ctx.cancel();
  StoppableLoop loop;
  loop.ignoreStops = 2;
  auto r = runUntilDone(
      ctx, [&] { loop.run(); }, [&] { loop.stop(); }, 10ms);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(loop.stops, 3);
}

}  // namespace
}  // namespace netdrift::base
