#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/worker_group.h"
#include "support/eventually.h"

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

TEST(Executor, WorkersStartOnlyAsTheJobsNeedThemAndAreUsedAgain) {
  Executor pool(Context::background(), 2);
  EXPECT_EQ(pool.started(), 0u) << "an idle pool holds no thread";
  std::atomic<int> ended{0};
  ASSERT_TRUE(pool.submit([&]() -> Status {
    ++ended;
    return {};
  }));
  ASSERT_TRUE(netdrift::testing::eventually([&] { return ended == 1; }));
  EXPECT_EQ(pool.started(), 1u);
  // Rounds of two jobs at once: two workers, started once and then used for every round.
  for (int round = 0; round < 5; ++round) {
    std::atomic<bool> release{false};
    for (int i = 0; i < 2; ++i)
      ASSERT_TRUE(pool.submit([&] {
        auto st = holdUntil(pool.context(), release);
        ++ended;
        return st;
      }));
    EXPECT_EQ(pool.started(), 2u);
    release = true;
    ASSERT_TRUE(netdrift::testing::eventually([&] { return ended == 3 + 2 * round; }));
  }
  EXPECT_FALSE(pool.shutdown());
  EXPECT_EQ(pool.started(), 2u);
}

TEST(Executor, TrySubmitRefusesWhenNoWorkerIsFreeEvenWithRoomInLine) {
  struct Case {
    size_t backlog;
    int acceptedWhileHeld;  // jobs taken beyond the one holding the only worker
  };
  for (const Case& c : {Case{0, 0}, Case{2, 0}}) {
    SCOPED_TRACE(c.backlog);
    Executor pool(Context::background(), 1, c.backlog);
    std::atomic<bool> release{false};
    std::atomic<int> ran{0};
    ASSERT_TRUE(pool.trySubmit([&] {
      ++ran;
      return holdUntil(pool.context(), release);
    }));
    int accepted = 0;
    for (int i = 0; i < 4; ++i)
      accepted += pool.trySubmit([&]() -> Status {
        ++ran;
        return {};
      });
    EXPECT_EQ(accepted, c.acceptedWhileHeld);
    release = true;
    // Once the worker is back, a job finds it again.
    EXPECT_TRUE(netdrift::testing::eventually([&] {
      return ran == 1 + c.acceptedWhileHeld && pool.trySubmit([&]() -> Status {
        ++ran;
        return {};
      });
    }));
    EXPECT_FALSE(pool.shutdown());
    EXPECT_EQ(ran, 2 + c.acceptedWhileHeld) << "a refused job must never run";
  }
}

TEST(JobGroup, AnErrorEndsItsOwnGroupOnlyAndTheEndHandlerRunsOnceBeforeTheWaitReturns) {
  Executor pool(Context::background(), 4);
  JobGroup failing(pool, Context::background());
  JobGroup other(pool, Context::background());
  std::atomic<bool> release{false};
  std::atomic<int> otherRan{0};
  ASSERT_TRUE(other.start(2, [&] {
    ++otherRan;
    return holdUntil(other.context(), release);
  }));
  std::atomic<int> ends{0};
  std::optional<Error> seen;
  std::atomic<int> next{0};
  ASSERT_TRUE(failing.start(
      2,
      [&]() -> Status {
        if (next++ == 0) return fail(Error::make("range 4 refused"));
        return waitForEnd(failing.context());
      },
      [&](const std::optional<Error>& first) {
        seen = first;
        ++ends;
      }));
  auto err = failing.wait();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "range 4 refused");
  EXPECT_EQ(ends, 1);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->message(), "range 4 refused");
  EXPECT_FALSE(pool.context().done()) << "one group's error ended the shared pool";
  EXPECT_FALSE(other.context().done()) << "one group's error ended another group";
  release = true;
  EXPECT_FALSE(other.wait());
  EXPECT_EQ(otherRan, 2);
}

TEST(JobGroup, DestroyingAGroupWaitsForItsOwnJobsOnly) {
  Executor pool(Context::background(), 3);
  JobGroup busy(pool, Context::background());
  std::atomic<bool> release{false};
  ASSERT_TRUE(busy.start(1, [&] { return holdUntil(busy.context(), release); }));
  std::atomic<int> ended{0};
  {
    JobGroup leaving(pool, Context::background());
    ASSERT_TRUE(leaving.start(2, [&]() -> Status {
      auto st = waitForEnd(leaving.context());
      ++ended;
      return st;
    }));
  }  // returns although `busy` still holds its worker
  EXPECT_EQ(ended, 2);
  EXPECT_FALSE(busy.context().done());
  release = true;
  EXPECT_FALSE(busy.wait());
}

TEST(JobGroup, TryStartRunsNothingWhenNoWorkerIsFree) {
  Executor pool(Context::background(), 1);
  JobGroup holder(pool, Context::background());
  std::atomic<bool> release{false};
  ASSERT_TRUE(holder.tryStart([&] { return holdUntil(holder.context(), release); }));
  std::atomic<bool> ran{false};
  JobGroup refused(pool, Context::background());
  EXPECT_FALSE(refused.tryStart([&]() -> Status {
    ran = true;
    return {};
  }));
  EXPECT_TRUE(refused.wait()) << "a group whose job found no worker ends with an error";
  release = true;
  EXPECT_FALSE(holder.wait());
  EXPECT_FALSE(pool.shutdown());
  EXPECT_FALSE(ran) << "a refused job ran";
}

TEST(JobGroup, JobsDroppedFromTheLineStillEndTheGroup) {
  // The pool's end drops the jobs in line unrun: the group must still end, with an error,
  // rather than wait for them for ever.
  Executor pool(Context::background(), 1, 4);
  JobGroup group(pool, Context::background());
  std::atomic<int> ran{0};
  ASSERT_TRUE(group.start(3, [&]() -> Status {
    ++ran;
    return waitForEnd(pool.context());
  }));
  pool.cancel();
  auto err = group.wait();
  ASSERT_TRUE(err);
  EXPECT_TRUE(is(*err, errCanceled())) << err->message();
  EXPECT_LE(ran, 1);
  EXPECT_FALSE(JobGroup(pool, Context::background()).start(1, [] { return Status{}; }))
      << "an ended pool takes no more jobs";
}

}  // namespace
}  // namespace netdrift::base
