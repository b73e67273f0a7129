#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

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

// A job that holds its worker until `release` is set or its context ends.
Status holdUntil(const Context& ctx, const std::atomic<bool>& release) {
  while (!release && !ctx.done()) std::this_thread::yield();
  return {};
}

TEST(Executor, ShutdownRunsWhatIsInLineAndJoins) {
  // One worker held by the first job while the others queue behind it: a shutdown then must
  // wait for the whole line, not drop it or return while a worker still runs.
  for (size_t workers : {size_t{1}, size_t{3}}) {
    SCOPED_TRACE(workers);
    std::atomic<int> ran{0};
    std::atomic<bool> release{false};
    Executor pool(Context::background(), workers, 8);
    ASSERT_TRUE(pool.submit([&] {
      ++ran;
      return holdUntil(pool.context(), release);
    }));
    for (int i = 0; i < 8; ++i)
      ASSERT_TRUE(pool.submit([&]() -> Status {
        ++ran;
        return {};
      }));
    std::thread releaser([&] {
      std::this_thread::sleep_for(10ms);  // the shutdown is usually waiting by then
      release = true;
    });
    EXPECT_FALSE(pool.shutdown());
    EXPECT_EQ(ran, 9);
    releaser.join();
    EXPECT_FALSE(pool.submit([]() -> Status { return {}; })) << "a shut executor takes nothing more";
  }
}

TEST(Executor, CancelEndsABlockedSubmitAndDropsTheLine) {
  // No room in line and the only worker held: a submit blocks until cancel() ends it, the held
  // job ends with the context, and nothing dropped ever runs.
  Executor pool(Context::background(), 1);
  std::atomic<bool> never{false};
  std::atomic<bool> droppedRan{false};
  ASSERT_TRUE(pool.submit([&] { return holdUntil(pool.context(), never); }));
  std::atomic<int> submitted{-1};
  std::thread submitter([&] {
    submitted = pool.submit([&]() -> Status {
      droppedRan = true;
      return {};
    });
  });
  std::this_thread::sleep_for(10ms);  // usually blocked by then; the outcome is the same
  pool.cancel();
  submitter.join();
  EXPECT_EQ(submitted, 0);
  EXPECT_FALSE(pool.shutdown());
  EXPECT_FALSE(droppedRan);
}

TEST(Executor, FirstErrorEndsTheOthersAndIsReturned) {
  const Error refused = Error::make("part 2 refused");
  Executor pool(Context::background(), 2, 4);
  std::atomic<bool> never{false};
  std::atomic<int> ranAfter{0};
  ASSERT_TRUE(pool.submit([&] { return holdUntil(pool.context(), never); }));
  ASSERT_TRUE(pool.submit([&]() -> Status { return fail(refused); }));
  // Queued behind the failure: dropped once the context ended, or refused at submit.
  for (int i = 0; i < 4; ++i)
    (void)pool.submit([&]() -> Status {  // may be refused once the failure ended the pool
      if (!pool.context().done()) ++ranAfter;
      return {};
    });
  auto err = pool.shutdown();
  ASSERT_TRUE(err);
  EXPECT_TRUE(is(*err, refused)) << err->message();
  EXPECT_TRUE(pool.context().done());
  EXPECT_EQ(ranAfter, 0) << "a job ran after the failure had ended the pool";
}

TEST(Executor, TheParentsEndStopsIdleWorkersAndDestructionJoins) {
  Context parent = Context::background().withCancel();
  std::atomic<int> ran{0};
  {
    Executor pool(parent, 4, 2);
    ASSERT_TRUE(pool.submit([&]() -> Status {
      ++ran;
      return {};
    }));
    parent.cancel();
    EXPECT_TRUE(pool.context().done());
    EXPECT_FALSE(pool.submit([&]() -> Status {
      ++ran;
      return {};
    }));
  }  // the destructor joins every worker: none may touch `ran` after this
  EXPECT_LE(ran, 1);
}

}  // namespace
}  // namespace netdrift::base
