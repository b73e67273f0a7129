// Ranged downloads over several connections: cutting a file into ranges, fetching and putting
// them back together, retries of single ranges, and the reorder buffer's bound.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "baidu/ranged.h"
#include "emulator/emulator.h"
#include "support/emulator_client.h"

using namespace std::chrono_literals;
namespace baidu = netdrift::baidu;
namespace base = netdrift::base;
namespace emulator = netdrift::emulator;
using baidu::ByteRange;

namespace {

// Bytes that differ along the file, so that a range put in the wrong place shows.
std::string pattern(std::int64_t size) {
  std::string s(static_cast<size_t>(size), '\0');
  std::uint32_t x = 12345;
  for (auto& ch : s) {
    x = x * 1664525u + 1013904223u;
    ch = static_cast<char>(x >> 24);
  }
  return s;
}

// Collects fetched bytes at their offsets, as the download's file does.
class memorySink : public baidu::RangeSink {
 public:
  // The buffer has its full size from the start, so ranges can land in whatever order they finish,
  // and places never written stay zero, which the mismatch test relies on.
  explicit memorySink(std::int64_t size) : bytes(static_cast<size_t>(size), '\0') {}
  // Workers write concurrently, hence the lock. Nothing checks bounds: `offset + size` must not
  // pass the size given to the constructor.
  base::Status write(size_t, std::int64_t offset, const char* data, size_t size) override {
    std::lock_guard lk(mu);
    std::copy(data, data + size, bytes.begin() + offset);
    return {};
  }
  // Runs without `mu`, so a callback has to guard its own state, as the expiry test does with
  // `std::call_once`. Set `onEnd` before the fetch starts.
  void end(size_t index) override {
    if (onEnd) onEnd(index);
  }
  std::mutex mu;
  std::string bytes;
  std::function<void(size_t)> onEnd;
};

class Ranged : public ::testing::Test {
 protected:
  void SetUp() override {
    client = netdrift::testing::startEmulatorClient(emu);
    // A fatal failure in `SetUp` keeps the test body from running, so the tests can use `client`
    // without checking it.
    ASSERT_TRUE(client);
    options.connections = 4;
    options.retryPause = 1ms;
    options.readBuffer = 4096;
  }

  // Stores the content in the emulator, then asks for it through the client, so the tests fetch
  // with the metadata the service reports. As it returns a value it can't use `ASSERT_*`; after a
  // failed `Stat` it records the failure and returns an empty `File`.
  baidu::File seed(const std::string& path, const std::string& content) {
    auto entry = emu.seedFile(path, content);
    EXPECT_TRUE(entry) << entry.error().message();
    auto f = client->Stat(ctx, path);
    EXPECT_TRUE(f) << f.error().message();
    return f ? *f : baidu::File{};
  }

  // Declared before `client`, so it is destroyed after it and the client never outlives the server
  // it talks to.
  emulator::Emulator emu;
  std::shared_ptr<baidu::Client> client;
  base::Context ctx = base::Context::Background();
  baidu::FetchOptions options;
};

}  // namespace

TEST(RangeSplit, CoversTheFileInOrder) {
  struct Case {
    std::int64_t size, chunk;
    std::vector<ByteRange> want;
  } cases[] = {
      {0, 10, {}},
      {1, 10, {{0, 1}}},
      {9, 10, {{0, 9}}},
      {10, 10, {{0, 10}}},
      {11, 10, {{0, 10}, {10, 1}}},
      {30, 10, {{0, 10}, {10, 10}, {20, 10}}},
      {5, 0, {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}}},  // a chunk below 1 counts as 1
  };
  for (const auto& c : cases) EXPECT_EQ(baidu::splitRanges(c.size, c.chunk), c.want) << c.size << "/" << c.chunk;

  constexpr std::int64_t MiB = 1 << 20;
  EXPECT_EQ(baidu::rangeChunkSize(512 * MiB, 8, 4 * MiB, 64 * MiB), 32 * MiB);  // two per connection
  EXPECT_EQ(baidu::rangeChunkSize(10 * MiB, 8, 4 * MiB, 64 * MiB), 4 * MiB);    // no smaller than the least
  EXPECT_EQ(baidu::rangeChunkSize(8192 * MiB, 4, 4 * MiB, 64 * MiB), 64 * MiB);  // no larger than the most
}

TEST_F(Ranged, ReassemblesFilesAroundTheChunkSize) {
  constexpr std::int64_t chunk = 64 << 10;
  // With a chunk of 65,536 these sizes give 1, 1, 1, 2 and 4 ranges; the last, 196,613 bytes, ends
  // in a range of 5 bytes.
  for (std::int64_t size : {std::int64_t{1}, chunk - 1, chunk, chunk + 1, 3 * chunk + 5}) {
    const std::string content = pattern(size);
    const auto file = seed("/f.bin", content);
    const auto ranges = baidu::splitRanges(size, chunk);
    memorySink sink(size);
    // The emulator counts on across the sizes, so only the difference belongs to this fetch.
    const auto before = emu.callCount("bytes");
    ASSERT_TRUE(baidu::FetchRanges(ctx, *client, file, ranges, sink, options)) << size;
    // Comparing inside `EXPECT_TRUE` keeps a mismatch from printing both binary strings.
    EXPECT_TRUE(sink.bytes == content) << size;
    EXPECT_EQ(emu.callCount("bytes") - before, static_cast<std::int64_t>(ranges.size())) << size;
  }
}

TEST_F(Ranged, ARangeThatFailsIsFetchedAgainFromWhereItStopped) {
  const std::int64_t size = 8 << 20;
  const std::string content = pattern(size);
  const auto file = seed("/f.bin", content);
  // Eight ranges of 1 MiB, so a reset after 300,000 bytes hits well inside a range.
  const auto ranges = baidu::splitRanges(size, 1 << 20);

  struct Case {
    const char* name;
    emulator::Fault fault;
    int retries;  // requests beyond one per range
  } cases[] = {
      {"reset mid-range", {.endpoint = "bytes", .kind = emulator::FaultKind::DropDuringBody, .bytes = 300000, .count = 3}, 3},
      {"reset before the body", {.endpoint = "bytes", .kind = emulator::FaultKind::DropBeforeBody, .count = 2}, 2},
      {"server error", {.endpoint = "bytes", .kind = emulator::FaultKind::Status, .status = 503, .count = 2}, 2},
      // The range's bytes all arrive; only the end of the answer is wrong.
      {"answer announces more than it sends", {.endpoint = "bytes", .kind = emulator::FaultKind::ShortBody, .bytes = 1000, .count = 2}, 0},
  };
  for (const auto& c : cases) {
    // The cases share one emulator; a fault not used up by one case would otherwise strike in the
    // next.
    emu.clearFaults();
    emu.addFault(c.fault);
    memorySink sink(size);
    const auto before = emu.callCount("bytes");
    ASSERT_TRUE(baidu::FetchRanges(ctx, *client, file, ranges, sink, options)) << c.name;
    EXPECT_TRUE(sink.bytes == content) << c.name;
    // libcurl may send a request that met a dropped reused connection once more by itself.
    EXPECT_GE(emu.callCount("bytes") - before, static_cast<std::int64_t>(ranges.size()) + c.retries) << c.name;
  }
}

TEST_F(Ranged, ALinkThatExpiresMidFileIsReplacedForTheRest) {
  const std::int64_t size = 4 << 20;
  const std::string content = pattern(size);
  const auto file = seed("/f.bin", content);
  const auto ranges = baidu::splitRanges(size, 256 << 10);
  memorySink sink(size);
  std::once_flag expired;
  // The service's links die after the first range; the cached one is refused from then on.
  sink.onEnd = [&](size_t) { std::call_once(expired, [&] { emu.advanceClock(24h); }); };
  const auto metasBefore = emu.callCount("filemetas");
  ASSERT_TRUE(baidu::FetchRanges(ctx, *client, file, ranges, sink, options));
  EXPECT_TRUE(sink.bytes == content);
  // One lookup gets the first link and at least one more its replacement, which shows that the
  // clock's jump really took effect.
  EXPECT_GE(emu.callCount("filemetas") - metasBefore, 2);
}

TEST_F(Ranged, ALastingFailureEndsTheFetchWithItsError) {
  const auto file = seed("/f.bin", pattern(1 << 20));
  // A count of 0 stands for a fault that doesn't run out, so retrying can't get past it.
  emu.addFault({.endpoint = "bytes", .kind = emulator::FaultKind::Status, .status = 500, .count = 0});
  memorySink sink(1 << 20);
  auto st = baidu::FetchRanges(ctx, *client, file, baidu::splitRanges(1 << 20, 64 << 10), sink, options);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("download /f.bin: HTTP 500"), std::string::npos) << st.error().message();
  // Each range tried `attempts` times at most, and no range started after the failure.
  EXPECT_LE(emu.callCount("bytes"), options.connections * options.attempts);
}

TEST_F(Ranged, CancellationEndsEveryWorkerPromptly) {
  const auto file = seed("/f.bin", pattern(4 << 20));
  // Every range hangs before its answer, so only the cancellation can end the fetch.
  emu.addFault({.endpoint = "bytes", .kind = emulator::FaultKind::Delay, .delay = 30s, .count = 0});
  // `FetchRanges` blocks this thread, so the cancellation has to come from another one, after a
  // pause that lets the requests get under way.
  auto cancellable = ctx.withCancel();
  memorySink sink(4 << 20);
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancellable.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto st = baidu::FetchRanges(cancellable, *client, file, baidu::splitRanges(4 << 20, 1 << 20), sink, options);
  // Join before any fatal assertion: returning with a joinable `std::thread` would terminate the
  // whole test program.
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::is(st.error(), base::ErrCanceled())) << st.error().message();
  // Well below the 30 s delay, so a fetch that sat out its hanging requests would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(Ranged, TheReorderBufferHandsRangesBackInOrderWithinItsWindow) {
  const std::int64_t size = (1 << 20) + 123;
  const std::string content = pattern(size);
  const auto file = seed("/f.bin", content);
  const auto ranges = baidu::splitRanges(size, 16 << 10);  // 65 ranges
  // Larger than the 4 connections, so every worker can hold a range at once, yet far below the 65
  // ranges, so the bound comes into play.
  constexpr size_t window = 6;
  baidu::reorderBuffer buffer(ranges, window);
  base::Status fetched;
  // The buffer is the sink of the fetch on this thread and the source of `next` on the test's own.
  // `fetched` is shared without a lock, so it may be read only after the join.
  std::thread fetcher([&] {
    fetched = baidu::FetchRanges(ctx, *client, file, ranges, buffer, options);
    // Hands the error to the reader, which otherwise would not learn that the ranges it waits for
    // aren't coming.
    if (!fetched) buffer.abandon(fetched.error());
  });
  std::string out;
  for (;;) {
    auto part = buffer.next(ctx);
    ASSERT_TRUE(part) << part.error().message();
    // A successful but empty part marks the end of the file; a failure is reported through `part`
    // itself.
    if (!*part) break;
    // Parts are appended without looking at their offsets, so the final comparison also proves
    // that they came in order.
    out += (*part)->bytes();
    // The part is moved away here, so its bytes must have been copied out before.
    buffer.recycle(std::move(**part));
    std::this_thread::sleep_for(1ms);  // a slow reader lets the workers run ahead to the bound
  }
  fetcher.join();
  ASSERT_TRUE(fetched);
  EXPECT_TRUE(out == content);
  EXPECT_LE(buffer.peakHeld(), window);
  EXPECT_GE(buffer.peakHeld(), static_cast<size_t>(options.connections));
}

TEST_F(Ranged, TheReorderBufferPassesOnTheFetchsFailure) {
  const auto file = seed("/f.bin", pattern(1 << 20));
  emu.addFault({.endpoint = "bytes", .kind = emulator::FaultKind::Status, .status = 500, .count = 0});
  const auto ranges = baidu::splitRanges(1 << 20, 64 << 10);
  baidu::reorderBuffer buffer(ranges, 8);
  std::thread fetcher([&] {
    auto st = baidu::FetchRanges(ctx, *client, file, ranges, buffer, options);
    if (!st) buffer.abandon(st.error());
  });
  // No range ever succeeds, so the very first call must already return the fetch's error.
  auto part = buffer.next(ctx);
  fetcher.join();
  ASSERT_FALSE(part);
  EXPECT_NE(part.error().message().find("HTTP 500"), std::string::npos) << part.error().message();
}
