#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/bounded_queue.h"

namespace netdrift::base {
namespace {

using namespace std::chrono_literals;

// Lets a thread just started reach its blocking call, so that what follows usually finds it
// waiting there; what the tests check holds either way.
void letItBlock() { std::this_thread::sleep_for(10ms); }

TEST(BoundedQueue, HandsOutInOrderAndEndsOnceClosedAndDrained) {
  BoundedQueue<int> q(3);
  const Context bg = Context::background();
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(q.push(bg, i));
  q.close();
  EXPECT_FALSE(q.push(bg, 4)) << "a closed queue takes nothing more";
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(q.pop(bg), i) << "what was queued before the close is still handed out";
  EXPECT_EQ(q.pop(bg), std::nullopt);
}

// A push blocked on a full queue (or, without room in line, on a consumer) must end with the
// caller's context, and its item must never reach a consumer afterwards.
TEST(BoundedQueue, CancellationEndsABlockedPushAndWithdrawsItsItem) {
  for (size_t capacity : {size_t{0}, size_t{2}}) {
    SCOPED_TRACE(capacity);
    BoundedQueue<int> q(capacity);
    const Context bg = Context::background();
    for (size_t i = 0; i < capacity; ++i) ASSERT_TRUE(q.push(bg, static_cast<int>(i)));
    Context ctx = bg.withCancel();
    std::atomic<int> result{-1};
    std::thread producer([&] { result = q.push(ctx, 99) ? 1 : 0; });
    letItBlock();
    ctx.cancel();
    producer.join();
    EXPECT_EQ(result, 0);
    q.close();
    std::vector<int> got;
    while (auto v = q.pop(bg)) got.push_back(*v);
    EXPECT_EQ(got.size(), capacity);
    for (int v : got) EXPECT_NE(v, 99);
  }
}

TEST(BoundedQueue, CancellationEndsABlockedPopAndLeavesTheItemsToOthers) {
  BoundedQueue<int> q(1);
  Context ctx = Context::background().withCancel();
  std::optional<int> got = 7;
  std::thread consumer([&] { got = q.pop(ctx); });
  letItBlock();
  ctx.cancel();
  consumer.join();
  EXPECT_EQ(got, std::nullopt);

  // A consumer whose context ended takes nothing, even with an item there.
  const Context bg = Context::background();
  ASSERT_TRUE(q.push(bg, 5));
  EXPECT_EQ(q.pop(ctx), std::nullopt);
  EXPECT_EQ(q.pop(bg), 5);
}

TEST(BoundedQueue, CloseWakesEveryBlockedConsumer) {
  BoundedQueue<int> q(1);
  const Context bg = Context::background();
  std::atomic<int> ended{0};
  std::vector<std::thread> consumers;
  for (int i = 0; i < 3; ++i)
    consumers.emplace_back([&] {
      while (q.pop(bg)) {
      }
      ++ended;
    });
  letItBlock();
  q.close();
  for (auto& t : consumers) t.join();
  EXPECT_EQ(ended, 3);
}

// Without room in line a push returns only once a consumer holds its item: the producer is
// never more than the consumers ahead.
TEST(BoundedQueue, WithoutRoomAPushReturnsOnlyOnceTaken) {
  BoundedQueue<int> q(0);
  const Context bg = Context::background();
  std::atomic<bool> returned{false};
  std::thread producer([&] {
    EXPECT_TRUE(q.push(bg, 1));
    returned = true;
  });
  letItBlock();
  EXPECT_FALSE(returned) << "the push returned with no consumer to take its item";
  EXPECT_EQ(q.pop(bg), 1);
  producer.join();
  EXPECT_TRUE(returned);
}

// Every item reaches exactly one consumer under contention (and under TSan, without a race).
TEST(BoundedQueue, ManyProducersAndConsumersLoseAndDuplicateNothing) {
  for (size_t capacity : {size_t{0}, size_t{1}, size_t{16}}) {
    SCOPED_TRACE(capacity);
    BoundedQueue<int> q(capacity);
    const Context bg = Context::background();
    constexpr int kPerProducer = 500;
    constexpr int kProducers = 3;
    std::vector<std::atomic<int>> seen(kPerProducer * kProducers);
    std::vector<std::thread> threads;
    for (int c = 0; c < 3; ++c)
      threads.emplace_back([&] {
        while (auto v = q.pop(bg)) ++seen[static_cast<size_t>(*v)];
      });
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) EXPECT_TRUE(q.push(bg, p * kPerProducer + i));
      });
    for (auto& t : producers) t.join();
    q.close();
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], 1) << "item " << i;
  }
}

}  // namespace
}  // namespace netdrift::base
