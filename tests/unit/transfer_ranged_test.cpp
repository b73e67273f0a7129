// Ranged downloads over several connections: cutting a file into ranges, fetching and putting
// them back together, retries of single ranges, and the reorder buffer's bound.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "base/worker_group.h"
#include "emulator/emulator.h"
#include "support/emulator_client.h"
#include "support/eventually.h"
#include "support/pattern.h"
#include "support/scripted_server.h"
#include "transfer/ranged.h"

using namespace std::chrono_literals;
namespace baidu = netdrift::baidu;
namespace transfer = netdrift::transfer;
namespace base = netdrift::base;
namespace emulator = netdrift::emulator;
using transfer::ByteRange;

namespace {

using netdrift::testing::eventually;
// Bytes that differ along the file, so that a range put in the wrong place shows.
using netdrift::testing::pattern;

// Collects fetched bytes at their offsets, as the download's file does.
class MemorySink : public transfer::RangeSink {
 public:
  // The buffer has its full size from the start, so ranges can land in any order, and bytes never
  // written stay NUL, which lets a test see that nothing was stored there.
  explicit MemorySink(std::int64_t size) : bytes(static_cast<size_t>(size), '\0') {}
  // The offset counts from the start of the file, not of the range, so the index is not needed.
  // Several workers may write at once, hence the lock. There is no bounds check: offset plus size
  // must stay within the size given at construction.
  base::Status write(size_t, std::int64_t offset, const char* data, size_t size) override {
    std::lock_guard lk(mu);
    std::copy(data, data + size, bytes.begin() + offset);
    return {};
  }
  // The callback runs on the calling thread without the mutex held, so one that touches shared
  // state has to do its own locking.
  void end(size_t index) override {
    if (onEnd) onEnd(index);
  }
  std::mutex mu;
  std::string bytes;
  // May stay empty. It has to be set before the fetch starts, because end() reads it without the
  // lock.
  std::function<void(size_t)> onEnd;
};

// Each test gets its own emulator and client, so faults, call counts and clock changes do not
// carry over from one test to the next.
class Ranged : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = netdrift::testing::startEmulatorClient(emu_);
    ASSERT_TRUE(client_);
    options_.connections = 4;
    // A short pause keeps the tests that force retries quick.
    options_.retryPause = 1ms;
    options_.readBuffer = 4096;
  }

  // Stores the content, then asks the client for the entry, so the fetch works from the File as
  // the service reports it. If either step fails the test is marked failed, and an entry that
  // could not be read comes back as an empty File.
  baidu::File seed(const std::string& path, const std::string& content) {
    auto entry = emu_.seedFile(path, content);
    EXPECT_TRUE(entry) << entry.error().message();
    auto f = client_->stat(ctx_, path);
    EXPECT_TRUE(f) << f.error().message();
    return f ? *f : baidu::File{};
  }

  // Members are destroyed in reverse order, so the fixture lets go of the client before the
  // emulator it talks to is destroyed.
  emulator::Emulator emu_;
  std::shared_ptr<baidu::Client> client_;
  base::Context ctx_ = base::Context::background();
  transfer::FetchOptions options_;
};

}  // namespace

// Ranges are pairs of offset and length, back to back from 0. Only the last may be shorter: 11
// bytes in chunks of 10 give {0,10} and {10,1}, while 30 bytes give three full ranges and no empty
// fourth. An empty file gives no ranges.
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
  for (const auto& c : cases) EXPECT_EQ(transfer::splitRanges(c.size, c.chunk), c.want) << c.size << "/" << c.chunk;
}

TEST_F(Ranged, ReassemblesFilesAroundTheChunkSize) {
  constexpr std::int64_t kChunk = 64 << 10;
  // With chunks of 65536 bytes these sizes give 1, 1, 1, 2 and 4 ranges, the last one ending in a
  // range of 5 bytes.
  for (std::int64_t size : {std::int64_t{1}, kChunk - 1, kChunk, kChunk + 1, 3 * kChunk + 5}) {
    const std::string content = pattern(size);
    const auto file = seed("/f.bin", content);
    const auto ranges = transfer::splitRanges(size, kChunk);
    MemorySink sink(size);
    // The emulator's counter runs on through all rounds, so only the difference belongs to this
    // one.
    const auto before = emu_.callCount("bytes");
    ASSERT_TRUE(transfer::fetchRanges(ctx_, *client_, file, ranges, sink, options_)) << size;
    // Comparing inside EXPECT_TRUE keeps the whole binary content out of the failure output.
    EXPECT_TRUE(sink.bytes == content) << size;
    // Without faults each range costs exactly one request: no retry, and no extra probe of the
    // file.
    EXPECT_EQ(emu_.callCount("bytes") - before, static_cast<std::int64_t>(ranges.size())) << size;
  }
}

TEST_F(Ranged, ARangeThatFailsIsFetchedAgainFromWhereItStopped) {
  const std::int64_t size = 8 << 20;
  const std::string content = pattern(size);
  const auto file = seed("/f.bin", content);
  const auto ranges = transfer::splitRanges(size, 1 << 20);

  // A fault hits its first `count` requests and then stops, so the fetch can still succeed. With 8
  // ranges of 1 MiB, three resets after 300000 bytes, each well inside a range, mean at least 8 +
  // 3 = 11 requests.
  struct Case {
    const char* name;
    emulator::Fault fault;
    int retries;  // requests beyond one per range
  } cases[] = {
      {"reset mid-range",
       {.endpoint = "bytes", .kind = emulator::FaultKind::DropDuringBody, .bytes = 300000, .count = 3},
       3},
      {"reset before the body", {.endpoint = "bytes", .kind = emulator::FaultKind::DropBeforeBody, .count = 2}, 2},
      {"server error", {.endpoint = "bytes", .kind = emulator::FaultKind::Status, .status = 503, .count = 2}, 2},
      // The range's bytes all arrive; only the end of the answer is wrong.
      {"answer announces more than it sends",
       {.endpoint = "bytes", .kind = emulator::FaultKind::ShortBody, .bytes = 1000, .count = 2},
       0},
  };
  for (const auto& c : cases) {
    // Removes what the previous row may have left, so each row meets its own fault only.
    emu_.clearFaults();
    emu_.addFault(c.fault);
    // A new sink per row, as bytes kept from an earlier success would hide a gap.
    MemorySink sink(size);
    const auto before = emu_.callCount("bytes");
    ASSERT_TRUE(transfer::fetchRanges(ctx_, *client_, file, ranges, sink, options_)) << c.name;
    EXPECT_TRUE(sink.bytes == content) << c.name;
    // libcurl may send a request that met a dropped reused connection once more by itself.
    EXPECT_GE(emu_.callCount("bytes") - before, static_cast<std::int64_t>(ranges.size()) + c.retries) << c.name;
  }
}

TEST_F(Ranged, ALinkThatExpiresMidFileIsReplacedForTheRest) {
  const std::int64_t size = 4 << 20;
  const std::string content = pattern(size);
  const auto file = seed("/f.bin", content);
  // Sixteen ranges over four connections, so that work is left when the end of the first range
  // moves the clock.
  const auto ranges = transfer::splitRanges(size, 256 << 10);
  MemorySink sink(size);
  // Ranges can end on several workers at once, and the clock must jump only once; further jumps
  // could expire the replacement link too.
  std::once_flag expired;
  // The service's links die after the first range; the cached one is refused from then on.
  sink.onEnd = [&](size_t) { std::call_once(expired, [&] { emu_.advanceClock(24h); }); };
  const auto metasBefore = emu_.callCount("filemetas");
  ASSERT_TRUE(transfer::fetchRanges(ctx_, *client_, file, ranges, sink, options_));
  EXPECT_TRUE(sink.bytes == content);
  // At least one lookup for the first link and one for its replacement. Workers may ask more than
  // once between them, so there is no upper bound.
  EXPECT_GE(emu_.callCount("filemetas") - metasBefore, 2);
}

TEST_F(Ranged, ALastingFailureEndsTheFetchWithItsError) {
  const auto file = seed("/f.bin", pattern(1 << 20));
  // A count of 0 keeps the fault in force for every request, so no retry can succeed.
  emu_.addFault({.endpoint = "bytes", .kind = emulator::FaultKind::Status, .status = 500, .count = 0});
  MemorySink sink(1 << 20);
  auto st = transfer::fetchRanges(ctx_, *client_, file, transfer::splitRanges(1 << 20, 64 << 10), sink, options_);
  ASSERT_FALSE(st);
  // The text must name the operation, the remote path and the HTTP status, since that is what the
  // user gets to see.
  EXPECT_NE(st.error().message().find("download /f.bin: HTTP 500"), std::string::npos) << st.error().message();
  // Each range tried `attempts` times at most, and no range started after the failure.
  EXPECT_LE(emu_.callCount("bytes"), options_.connections * options_.attempts);
}

TEST_F(Ranged, CancellationEndsEveryWorkerPromptly) {
  const auto file = seed("/f.bin", pattern(4 << 20));
  // Every range hangs before its answer, so only the cancellation can end the fetch.
  emu_.addFault({.endpoint = "bytes", .kind = emulator::FaultKind::Delay, .delay = 30s, .count = 0});
  // A context derived for this test, so cancelling it leaves the fixture's own context usable.
  auto cancellable = ctx_.withCancel();
  MemorySink sink(4 << 20);
  // Cancelled once every worker waits on its range, so that each of them has to see it.
  std::thread canceller([&] {
    // The result is not looked at: if the count is not reached in time, the cancel still follows
    // and the fetch can still end.
    eventually([&] { return emu_.callCount("bytes") >= options_.connections; });
    cancellable.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto st = transfer::fetchRanges(cancellable, *client_, file, transfer::splitRanges(4 << 20, 1 << 20), sink, options_);
  // Joined before the first ASSERT, because a failed ASSERT returns from the test, and destroying
  // a thread that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::is(st.error(), base::errCanceled())) << st.error().message();
  // The limit lies far below the 30 s delay, so a worker that sat out its answer instead of seeing
  // the cancellation would fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(Ranged, TheReorderBufferHandsRangesBackInOrderWithinItsWindow) {
  const std::int64_t size = (1 << 20) + 123;
  const std::string content = pattern(size);
  const auto file = seed("/f.bin", content);
  const auto ranges = transfer::splitRanges(size, 16 << 10);  // 65 ranges
  // Larger than the four connections, so that the peak checked below can reach them, and far
  // smaller than the 65 ranges, so that the bound is really put to the test.
  constexpr size_t kWindow = 6;
  transfer::ReorderBuffer buffer(ranges, kWindow);
  base::Status fetched;
  // The fetch needs a thread of its own: 65 ranges do not fit into a window of 6, so the buffer
  // has to be drained while it is being filled.
  std::thread fetcher([&] {
    fetched = transfer::fetchRanges(ctx_, *client_, file, ranges, buffer, options_);
    // Hands the error to the reader, who would otherwise wait for a range that will not come.
    if (!fetched) buffer.abandon(fetched.error());
  });
  std::string out;
  for (;;) {
    // There are three outcomes: an error, a part, or success without a part, which marks the end
    // of the file. Hence the two levels of checking before the bytes are used.
    auto part = buffer.next(ctx_);
    ASSERT_TRUE(part) << part.error().message();
    if (!*part) break;
    out += (*part)->bytes();
    // Given back only after its bytes were copied to `out`, since the move leaves the part
    // unusable here.
    buffer.recycle(std::move(**part));
    std::this_thread::sleep_for(1ms);  // a slow reader lets the workers run ahead to the bound
  }
  fetcher.join();
  // `fetched` is written on the other thread without a lock; the join above is what makes reading
  // it here sound.
  ASSERT_TRUE(fetched);
  EXPECT_TRUE(out == content);
  EXPECT_LE(buffer.peakHeld(), kWindow);
  // The peak must also reach the number of connections, or the upper bound would hold just as well
  // for a fetch that ran its ranges one by one.
  EXPECT_GE(buffer.peakHeld(), static_cast<size_t>(options_.connections));
}

TEST_F(Ranged, TheReorderBufferPassesOnTheFetchsFailure) {
  const auto file = seed("/f.bin", pattern(1 << 20));
  emu_.addFault({.endpoint = "bytes", .kind = emulator::FaultKind::Status, .status = 500, .count = 0});
  const auto ranges = transfer::splitRanges(1 << 20, 64 << 10);
  transfer::ReorderBuffer buffer(ranges, 8);
  std::thread fetcher([&] {
    auto st = transfer::fetchRanges(ctx_, *client_, file, ranges, buffer, options_);
    if (!st) buffer.abandon(st.error());
  });
  // Every request fails, so not even the first part can be delivered, and this call has to return
  // the fetch's own error rather than block or report the end of the file.
  auto part = buffer.next(ctx_);
  fetcher.join();
  ASSERT_FALSE(part);
  EXPECT_NE(part.error().message().find("HTTP 500"), std::string::npos) << part.error().message();
}

TEST_F(Ranged, OneConnectionFetchesOnTheCallersOwnThread) {
  const std::int64_t size = (256 << 10) + 7;
  const std::string content = pattern(size);
  const auto file = seed("/f.bin", content);
  // Counts the writes that arrive on another thread than the one that built the sink, then stores
  // the bytes as its base does, so the content can still be compared.
  struct ThreadSink : MemorySink {
    using MemorySink::MemorySink;
    base::Status write(size_t index, std::int64_t offset, const char* data, size_t size) override {
      if (std::this_thread::get_id() != caller) ++elsewhere;
      return MemorySink::write(index, offset, data, size);
    }
    // Set while the sink is constructed, which happens on the test's thread, the same one that
    // calls fetchRanges.
    std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> elsewhere{0};
  } sink(size);
  options_.connections = 1;
  // 256 KiB + 7 bytes in ranges of 64 KiB make five ranges, so the check covers moving on from
  // range to range and not just the first.
  ASSERT_TRUE(transfer::fetchRanges(ctx_, *client_, file, transfer::splitRanges(size, 64 << 10), sink, options_));
  EXPECT_TRUE(sink.bytes == content);
  EXPECT_EQ(sink.elsewhere, 0) << "a single connection started a thread of its own";
}

TEST_F(Ranged, FetchesOnASharedPoolEndEachOnTheirOwn) {
  // One fetch stalls in its sink until it is ended; another on the same pool must still run to
  // its end, and ending the first must neither wait for the second nor touch it.
  const std::int64_t size = 1 << 20;
  const std::string content = pattern(size);
  const auto file = seed("/f.bin", content);
  const auto ranges = transfer::splitRanges(size, 64 << 10);
  // Room for both fetches at full width: the stalled one holds four of the eight places, which
  // leaves four for the other.
  base::Executor pool(ctx_, 2 * static_cast<size_t>(options_.connections));

  // Blocks every range before its first byte, so the fetch holds its workers until it is
  // cancelled.
  struct StallingSink : MemorySink {
    using MemorySink::MemorySink;
    base::Status begin(const base::Context& ctx, size_t) override {
      ++waiting;
      ctx.waitFor(1h);
      // The wait can end by time or by cancellation; the context's error tells which, and is
      // passed on as the range's failure.
      if (auto err = ctx.err()) return base::fail(*err);
      return {};
    }
    std::atomic<int> waiting{0};
  } stalled(size);
  // This and `stalledEnd` are declared before the fetch whose callback writes them, so they
  // outlive it even if an ASSERT leaves the test early.
  std::atomic<int> stalledEnds{0};
  base::Status stalledEnd;
  // Held by pointer so that the test can destroy it at a chosen moment, while the pool and the
  // other fetch live on.
  auto first = std::make_unique<transfer::RangeFetch>(pool, ctx_, *client_, file, ranges, stalled, options_,
                                                      [&](const base::Status& st) {
                                                        stalledEnd = st;
                                                        ++stalledEnds;
                                                      });
  // The second fetch starts only once all four workers of the first are known to be stuck;
  // otherwise it might finish before the pool is under any strain.
  ASSERT_TRUE(eventually([&] { return stalled.waiting == options_.connections; }));

  MemorySink sink(size);
  transfer::RangeFetch second(pool, ctx_, *client_, file, ranges, sink, options_);
  ASSERT_TRUE(second.wait());
  EXPECT_TRUE(sink.bytes == content);

  first.reset();  // cancels its own jobs and waits for them
  // The callback must run exactly once, although four workers were cancelled together. Reading it
  // right after reset() relies on the destructor having waited for the jobs.
  EXPECT_EQ(stalledEnds, 1);
  ASSERT_FALSE(stalledEnd);
  EXPECT_TRUE(base::is(stalledEnd.error(), base::errCanceled())) << stalledEnd.error().message();
  EXPECT_FALSE(pool.context().done()) << "ending one fetch ended the shared pool";
  EXPECT_LE(pool.started(), 2 * static_cast<size_t>(options_.connections));
}

// A byte host that answers the ranges of one file but, from its `from`-th answer on, answers
// as `lie` says: the checks must fail the fetch at once, never write the bytes it sent.
namespace {

// What the host is about to say about one range. `first` and `last` are both inclusive, as in the
// HTTP header, so a part has last - first + 1 bytes. The defaults describe one unchanging version
// of the file.
struct HostAnswer {
  int status = 206;
  std::int64_t first = 0, last = 0, total = 0;
  std::string etag = "\"v1\"";
  std::string md5 = std::string(32, 'a');
};

class HostileHost {
 public:
  HostileHost(std::string content, std::function<void(HostAnswer&)> lie, int from)
      : content_(std::move(content)), lie_(std::move(lie)), from_(from) {
    // The link lookup is answered with this host's own /bytes as download link, for the same file
    // number, 7, that `file` carries below.
    server.json("GET", "/rest/2.0/xpan/multimedia",
                R"({"errno":0,"list":[{"fs_id":7,"dlink":")" + server.baseURL() + R"(/bytes"}]})");
    netdrift::testing::ScriptedAnswer a;
    // The handler keeps `this`, so the host must stay where it was built for as long as the server
    // can call it.
    a.handler = [this](netdrift::httpd::Request& req, netdrift::httpd::ResponseWriter& w) { answer(req, w); };
    server.script("GET", "/bytes", {a});
    client = netdrift::testing::clientFor(server.baseURL());
    file.fsID = 7;
    file.path = "/f";
    file.size = static_cast<std::int64_t>(content_.size());
  }

  // Gives one entry per request for bytes, empty where the header was not sent, so its size also
  // tells how many requests were made.
  std::vector<std::string> ifRanges() {
    std::vector<std::string> out;
    for (const auto& r : server.requestsTo("/bytes")) out.push_back(r.header("If-Range"));
    return out;
  }

  netdrift::testing::ScriptedServer server;
  std::shared_ptr<baidu::Client> client;
  baidu::File file;

 private:
  // Builds the honest answer first, lets `lie_` change it, and derives headers and body from the
  // result. A false answer is therefore consistent in itself and can only be caught by comparing
  // it with the request, the listing or the earlier answers.
  void answer(netdrift::httpd::Request& req, netdrift::httpd::ResponseWriter& w) {
    HostAnswer a;
    a.total = static_cast<std::int64_t>(content_.size());
    const std::string range = req.header("Range");
    // Without a range that gives both ends, the whole file is sent with status 200.
    if (std::sscanf(range.c_str(), "bytes=%ld-%ld", &a.first, &a.last) != 2) {
      a.status = 200;
      a.first = 0;
      a.last = a.total - 1;
    }
    // The old value is compared, so with `from_` at 1 the first answer, counted as 0, stays honest
    // and the second is the first to be changed.
    if (served_++ >= from_) lie_(a);
    w.setHeader("ETag", a.etag);
    if (!a.md5.empty()) w.setHeader("Content-MD5", a.md5);
    if (a.status == 206) w.setHeader("Content-Range", fmt::format("bytes {}-{}/{}", a.first, a.last, a.total));
    // Cut by the possibly altered bounds: a request for 1000-1999 shifted by one gets the bytes
    // 1001-2000 under a header that says so.
    const std::string body = a.status == 206 ? content_.substr(a.first, a.last - a.first + 1) : content_;
    // For status 200 the length follows `total`, so a total of 3000 announces, and sends, 3000 of
    // the 4000 bytes.
    w.setHeader("Content-Length", std::to_string(a.status == 206 ? body.size() : a.total));
    w.writeHeader(a.status);
    (void)w.write(body.substr(0, std::min<size_t>(body.size(), a.status == 206 ? body.size() : a.total)));
  }

  std::string content_;
  std::function<void(HostAnswer&)> lie_;
  int from_;
  // Counts answers across connections, which may be served at the same time.
  std::atomic<int> served_{0};
};

}  // namespace

TEST(RangedChecks, AnswersOfOtherBytesOrAnotherVersionFailTheFetchAtOnce) {
  const std::string content = pattern(4000);
  struct Case {
    const char* why;
    std::function<void(HostAnswer&)> lie;
    const base::Error* want;  // null: the fetch succeeds
  } cases[] = {
      {"honest host", [](HostAnswer&) {}, nullptr},
      {"start shifted",
       [](HostAnswer& a) {
         // Both ends move, so the length stays 1000 and only the positions give the answer away.
         ++a.first;
         ++a.last;
       },
       &baidu::errWrongRange()},
      {"end cut short", [](HostAnswer& a) { --a.last; }, &baidu::errWrongRange()},
      {"total is not the listed size",
       [](HostAnswer& a) {
         a.total = 3000;
         // Keeps the range inside the smaller total. The second request ends at 1999, which is
         // below 2999, so there only the total is wrong.
         a.last = std::min(a.last, a.total - 1);
       },
       &baidu::errContentChanged()},
      {"ETag changed between ranges", [](HostAnswer& a) { a.etag = "\"v2\""; }, &baidu::errContentChanged()},
      {"Content-MD5 changed between ranges", [](HostAnswer& a) { a.md5 = std::string(32, 'b'); },
       &baidu::errContentChanged()},
      {"no Content-MD5 on a later range", [](HostAnswer& a) { a.md5.clear(); }, nullptr},
      {"whole file of another version after If-Range",
       [](HostAnswer& a) {
         a.status = 200;
         a.etag = "\"v2\"";
       },
       &baidu::errContentChanged()},
      {"whole file of another size",
       [](HostAnswer& a) {
         // The ETag stays the same here, so the size alone has to reveal the change.
         a.status = 200;
         a.total = 3000;
       },
       &baidu::errContentChanged()},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    HostileHost host(content, tc.lie, 1);  // the first range is always honest
    MemorySink sink(4000);
    transfer::FetchOptions options;
    options.connections = 1;  // ranges in order, so that the lie comes at a known request
    options.retryPause = 1ms;
    auto st = transfer::fetchRanges(base::Context::background(), *host.client, host.file,
                                    transfer::splitRanges(4000, 1000), sink, options);
    const auto ifRanges = host.ifRanges();
    if (!tc.want) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_TRUE(sink.bytes == content);
      // The first answer's validator goes with every later range.
      EXPECT_EQ(ifRanges, (std::vector<std::string>{"", "\"v1\"", "\"v1\"", "\"v1\""}));
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::is(st.error(), *tc.want)) << st.error().message();
    // One request for the honest first range and one for the changed answer. A mismatch, unlike a
    // dropped connection, must not be retried.
    EXPECT_EQ(ifRanges.size(), 2u) << "asked again after a mismatch";
    // The first 1000 bytes came from the honest answer; everything after them must still be the
    // NULs the sink started with.
    EXPECT_EQ(sink.bytes.substr(1000), std::string(3000, '\0')) << "bytes of a mismatched answer were written";
  }
}

TEST(RangedChecks, ContentRangeHeaders) {
  // Positions are inclusive and start at 0, so the last must be below the total: 5-5/6 is a valid
  // single byte, while 0-200/200 reaches one byte too far. An unknown total, written "*", is
  // refused because there is then nothing to hold against the listed size.
  struct Case {
    const char* header;
    bool valid;
  } cases[] = {
      {"bytes 0-99/200", true}, {" bytes 5-5/6 ", true},
      {"bytes 0-99/*", false},  {"bytes */200", false},
      {"bytes 9-3/200", false}, {"bytes 0-200/200", false},
      {"items 0-9/10", false},  {"bytes 0-9/10x", false},
      {"bytes -1-9/10", false}, {"", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(baidu::parseContentRange(tc.header).has_value(), tc.valid) << tc.header;
}

TEST(RangedChecks, ContentMD5Headers) {
  // A digest may come as 32 hex digits in either case or as base64, and both must give the same
  // lower-case hex. The 22 base64 characters before the padding carry 132 bits for a digest of
  // 128, so the last four have to be zero.
  struct Case {
    const char* header;
    const char* hex;  // "" for a header that cannot be checked
  } cases[] = {
      {"900150983cd24fb0d6963f7d28e17f72", "900150983cd24fb0d6963f7d28e17f72"},
      {" 900150983CD24FB0D6963F7D28E17F72 ", "900150983cd24fb0d6963f7d28e17f72"},
      {"kAFQmDzST7DWlj99KOF/cg==", "900150983cd24fb0d6963f7d28e17f72"},
      {"kAFQmDzST7DWlj99KOF/ch==", ""},  // spare bits set: not the text of any digest
      {"kAFQmDzST7DWlj99KOF/c===", ""},
      {"900150983cd24fb0d6963f7d28e17f7", ""},
      {"900150983cd24fb0d6963f7d28e17f7g", ""},
      {"", ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(baidu::contentMD5Hex(tc.header), tc.hex) << tc.header;
}
