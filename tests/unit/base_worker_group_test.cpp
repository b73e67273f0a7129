#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "base/worker_group.h"

namespace netdrift::base {
namespace {

using namespace std::chrono_literals;

// Long enough never to be reached while a test runs.
constexpr auto kNever = 1h;

// A worker that waits for the group's end and returns what ended it.
Status waitForEnd(const Context& ctx) {
  ctx.waitFor(kNever);
  if (auto err = ctx.err()) return fail(*err);
  return {};
}

TEST(WorkerGroup, EveryWorkerRunsAndNoErrorLeavesTheContextLive) {
  WorkerGroup group(Context::background());
  std::atomic<int> ran{0};
  group.start(4, [&]() -> Status {
    ++ran;
    return {};
  });
  EXPECT_FALSE(group.wait());
  EXPECT_EQ(ran, 4);
  EXPECT_FALSE(group.context().done()) << "success must not look like a cancellation to the caller";
}

TEST(WorkerGroup, FirstErrorCancelsTheOthersAndIsTheOneReturned) {
  // One worker fails; the others only end through the cancellation, and their "context
  // canceled" must not replace the error that caused it.
  WorkerGroup group(Context::background());
  std::atomic<int> next{0};
  const Error boom = Error::make("part 3 refused");
  group.start(3, [&]() -> Status {
    if (next++ == 0) return fail(boom);
    return waitForEnd(group.context());
  });
  auto err = group.wait();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "part 3 refused");
  EXPECT_TRUE(group.context().done());
}

TEST(WorkerGroup, ParentEndReachesTheWorkers) {
  Context parent = Context::background().withCancel();
  WorkerGroup group(parent);
  std::atomic<int> started{0};
  group.start(2, [&]() -> Status {
    ++started;
    return waitForEnd(group.context());
  });
  parent.cancel();
  auto err = group.wait();
  ASSERT_TRUE(err);
  EXPECT_TRUE(is(*err, errCanceled()));
  EXPECT_EQ(started, 2);
}

TEST(WorkerGroup, DestructionWithoutWaitEndsBlockedWorkers) {
  std::atomic<int> ended{0};
  {
    WorkerGroup group(Context::background());
    group.start(2, [&]() -> Status {
      auto st = waitForEnd(group.context());
      ++ended;
      return st;
    });
  }
  EXPECT_EQ(ended, 2);
}

}  // namespace
}  // namespace netdrift::base
