// The read-ahead of mount read handles: when it starts and stops, what it fetches, that every
// read gets the file's own bytes, and the memory caps per stream and for the whole mount.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "emulator/emulator.h"
#include "mount/read_ahead.h"
#include "support/emulator_client.h"
#include "support/eventually.h"
#include "support/faults.h"
#include "support/pattern.h"

using namespace std::chrono_literals;
namespace baidu = netdrift::baidu;
namespace base = netdrift::base;
namespace emulator = netdrift::emulator;
namespace mount = netdrift::mount;
using netdrift::testing::pattern;

namespace {

constexpr std::int64_t kKiB = 1024;

// Small blocks, so that a 1 MiB file shows the window growing to its cap.
mount::ReadAheadLimits smallLimits() {
  mount::ReadAheadLimits l;
  l.firstBlock = 16 * kKiB;
  l.maxBlock = 64 * kKiB;
  l.blocksAhead = 4;
  l.connections = 2;
  l.retryPause = 10ms;  // the pauses between tries, kept short here
  return l;
}

class ReadAhead : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = netdrift::testing::startEmulatorClient(emu_);
    ASSERT_TRUE(client_);
    record_ = seed("/f.bin", content_);
  }

  baidu::File seed(const std::string& path, const std::string& bytes) {
    EXPECT_TRUE(emu_.seedFile(path, bytes));
    auto f = client_->stat(ctx_, path);
    EXPECT_TRUE(f) << f.error().message();
    return f ? *f : baidu::File{};
  }

  // Reads like the kernel passes a read on: cut at the end of the file.
  std::string read(mount::ReadAhead& ra, std::int64_t offset, std::int64_t size) {
    const std::int64_t length = std::max<std::int64_t>(0, std::min(size, record_.size - offset));
    std::string buf(static_cast<size_t>(length), '\0');
    auto n = ra.read(ctx_, record_, offset, buf.data(), buf.size());
    EXPECT_TRUE(n) << n.error().message();
    buf.resize(n ? *n : 0);
    EXPECT_TRUE(buf == content_.substr(static_cast<size_t>(offset), static_cast<size_t>(length)))
        << "the bytes at " << offset << " differ";
    return buf;
  }

  std::int64_t requests() const { return emu_.callCount("bytes"); }

  emulator::Emulator emu_;
  std::shared_ptr<baidu::Client> client_;
  base::Context ctx_ = base::Context::background();
  const std::string content_ = pattern(1 << 20);
  baidu::File record_;
  mount::ReadAheadBudget budget_{64 << 20, 8 << 20};
};

}  // namespace

TEST_F(ReadAhead, ReadsOnTheirOwnAreOneRequestEach) {
  mount::ReadAhead ra(*client_, budget_, smallLimits());
  const auto before = requests();
  read(ra, 5000, 4096);
  EXPECT_EQ(requests() - before, 1);
  EXPECT_FALSE(ra.streaming());
  read(ra, 100, 10);      // backwards
  read(ra, 500000, 100);  // forwards, with a gap
  read(ra, 0, 1);
  EXPECT_EQ(requests() - before, 4);
  EXPECT_FALSE(ra.streaming());
  EXPECT_EQ(budget_.inUse(), 0);
}

TEST_F(ReadAhead, TheSecondReadInARowStartsAStreamWhoseWindowGrows) {
  const auto limits = smallLimits();
  mount::ReadAhead ra(*client_, budget_, limits);
  const auto before = requests();
  read(ra, 0, 4096);
  EXPECT_FALSE(ra.streaming());
  read(ra, 4096, 4096);
  EXPECT_TRUE(ra.streaming());
  EXPECT_EQ(ra.windowEnd(), 8192 + static_cast<std::int64_t>(limits.blocksAhead) * limits.firstBlock);

  std::int64_t offset = 8192;
  std::int64_t widest = 0;
  std::int64_t lastWindow = ra.windowEnd();
  while (offset < record_.size) {
    read(ra, offset, 4096);
    offset += 4096;
    if (ra.streaming()) {
      widest = std::max(widest, ra.windowEnd() - offset);
      EXPECT_GE(ra.windowEnd(), lastWindow);  // never shrinks behind the reader
      lastWindow = ra.windowEnd();
    }
  }
  // The window reaches its cap: `blocksAhead` blocks of the largest size ahead of the reader.
  EXPECT_GT(widest, static_cast<std::int64_t>(limits.blocksAhead - 1) * limits.maxBlock);
  EXPECT_LE(widest, static_cast<std::int64_t>(limits.blocksAhead + 1) * limits.maxBlock);
  // Two direct reads, then one request per block instead of one per read (254 more reads).
  const std::int64_t blocks = 4 + 4 + 4 + (record_.size - 8192 - 4 * 16 * kKiB - 4 * 32 * kKiB) / (64 * kKiB) + 1;
  EXPECT_LE(requests() - before, 2 + blocks + 1);
}

TEST_F(ReadAhead, SeeksInsideTheWindowKeepTheStreamAndOutsideDropIt) {
  const auto limits = smallLimits();
  struct Case {
    const char* name;
    std::int64_t seekTo;  // after reads at 0 and 4096 (the stream starts at 8192)
    bool keepsStreaming;
  } cases[] = {
      {"forward inside the window", 8192 + 3 * limits.firstBlock + 100, true},
      {"at the window's first byte", 8192, true},
      {"forward past the window", 8192 + 40 * limits.firstBlock, false},
      {"back before the stream", 0, false},
      {"back one byte before the stream", 8191, false},
  };
  for (const auto& c : cases) {
    mount::ReadAhead ra(*client_, budget_, limits);
    read(ra, 0, 4096);
    read(ra, 4096, 4096);
    ASSERT_TRUE(ra.streaming()) << c.name;
    read(ra, c.seekTo, 1000);
    EXPECT_EQ(ra.streaming(), c.keepsStreaming) << c.name;
    // Reading on from there is right either way, and a dropped stream starts again.
    read(ra, c.seekTo + 1000, 1000);
    read(ra, c.seekTo + 2000, 1000);
    EXPECT_TRUE(ra.streaming()) << c.name;
  }
  EXPECT_EQ(budget_.inUse(), 0);
}

// Reads handed on from the window: inside one block (from the block's own memory), across
// several blocks (gathered), and a direct read up to the end of the file, past the window;
// each handed on once, whole.
TEST_F(ReadAhead, EachReadIsHandedOnOnceWhetherInOneBlockOrAcrossSeveral) {
  const auto limits = smallLimits();
  mount::ReadAhead ra(*client_, budget_, limits);
  read(ra, 0, 4096);
  read(ra, 4096, 4096);
  ASSERT_TRUE(ra.streaming());
  struct Case {
    const char* name;
    std::int64_t offset, length;
  } cases[] = {
      {"inside the first block", 8192, 1000},
      {"across two blocks", 8192 + limits.firstBlock - 10, 20},
      {"across five blocks", 8192 + 2 * limits.firstBlock, 5 * limits.firstBlock},
      {"to the end of the file, past the window", record_.size - 3000, 3000},
  };
  for (const auto& c : cases) {
    int calls = 0;
    std::string got;
    auto st = ra.readTo(ctx_, record_, c.offset, static_cast<size_t>(c.length), [&](std::string_view bytes) {
      ++calls;
      got = bytes;
    });
    ASSERT_TRUE(st) << c.name << ": " << st.error().message();
    EXPECT_EQ(calls, 1) << c.name;
    EXPECT_TRUE(got == content_.substr(static_cast<size_t>(c.offset), static_cast<size_t>(c.length))) << c.name;
  }
}

TEST_F(ReadAhead, TwoReadersOfOneFileKeepStreamsOfTheirOwn) {
  mount::ReadAhead a(*client_, budget_, smallLimits());
  mount::ReadAhead b(*client_, budget_, smallLimits());
  std::int64_t offsetA = 0, offsetB = 300000;
  for (int i = 0; i < 100; ++i) {
    read(a, offsetA, 3000);
    read(b, offsetB, 5000);
    offsetA += 3000;
    offsetB += 5000;
  }
  EXPECT_TRUE(a.streaming());
  EXPECT_TRUE(b.streaming());
}

TEST_F(ReadAhead, AStreamOfAnOlderVersionIsDropped) {
  mount::ReadAhead ra(*client_, budget_, smallLimits());
  read(ra, 0, 4096);
  read(ra, 4096, 4096);
  ASSERT_TRUE(ra.streaming());
  const std::string newer = pattern(1 << 20, 7);
  record_ = seed("/f.bin", newer);  // a new upload: a new fs_id
  std::string buf(4096, '\0');
  auto n = ra.read(ctx_, record_, 8192, buf.data(), buf.size());
  ASSERT_TRUE(n);
  EXPECT_TRUE(buf == newer.substr(8192, 4096));
}

TEST_F(ReadAhead, AFailedStreamFailsTheReadAndTheNextOneStartsOver) {
  mount::ReadAhead ra(*client_, budget_, smallLimits());
  read(ra, 0, 4096);
  read(ra, 4096, 4096);
  ASSERT_TRUE(ra.streaming());
  emu_.addFault({.endpoint = "bytes", .kind = emulator::FaultKind::Status, .status = 500, .body = "", .count = 0});
  std::int64_t offset = 8192;
  bool failed = false;
  for (std::string buf(4096, '\0'); offset < record_.size && !failed; offset += 4096)
    failed = !ra.read(ctx_, record_, offset, buf.data(), buf.size());
  EXPECT_TRUE(failed);
  EXPECT_FALSE(ra.streaming());
  EXPECT_EQ(budget_.inUse(), 0);
  emu_.clearFaults();
  read(ra, offset, 4096);
}

// A read lies inside the file's known size, so an answer that brings fewer bytes than asked (an
// empty 206 included) is not the end of the file: it is tried again, as a failed request or a
// dropped connection is, and only a failure that lasts through the tries fails the read. Both
// for reads on their own and for reads served from a stream.
TEST_F(ReadAhead, AFaultIsTriedAgainAndOnlyALastingOneFailsTheRead) {
  const auto limits = smallLimits();
  struct Case {
    const char* why;
    emulator::FaultKind kind;
    int status;           // for FaultKind::Status
    std::uint64_t bytes;  // for FaultKind::DropDuringBody
    int lastingRequests;  // of a 4096-byte read that fails on every request
  } cases[] = {
      {"an empty 206", emulator::FaultKind::EmptyBody, 0, 0, 3},
      {"a 503", emulator::FaultKind::Status, 503, 0, 3},
      {"a connection dropped before any byte", emulator::FaultKind::DropDuringBody, 0, 0, 3},
      // Each try resumes after the bytes that came: four bring 1000 each, the fifth 95 (a drop
      // always keeps the last byte back), then three bring nothing.
      {"a connection dropped after some bytes", emulator::FaultKind::DropDuringBody, 0, 1000, 8},
      // Each try asks once more with a fresh link.
      {"a refused link", emulator::FaultKind::ExpiredLink, 0, 0, 6},
  };
  ASSERT_EQ(limits.attempts, 3);
  auto arm = [&](const Case& c, int count) {
    emulator::Fault f = netdrift::testing::fault("bytes", c.kind, count);
    if (c.status != 0) f.status = c.status;
    f.bytes = c.bytes;
    emu_.addFault(f);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    {
      mount::ReadAhead ra(*client_, budget_, limits);
      read(ra, 0, 1);  // the link is known from here on
      arm(c, 1);
      const auto links = emu_.callCount("filemetas");
      read(ra, 300000, 4096);
      EXPECT_FALSE(ra.streaming());
      if (c.kind == emulator::FaultKind::ExpiredLink) {
        EXPECT_EQ(emu_.callCount("filemetas"), links + 1) << "a fresh link";
      }
      emu_.clearFaults();
    }
    {
      mount::ReadAhead ra(*client_, budget_, limits);
      arm(c, 0);
      const auto before = requests();
      std::string buf(4096, '\0');
      auto n = ra.read(ctx_, record_, 300000, buf.data(), buf.size());
      emu_.clearFaults();
      EXPECT_FALSE(n) << "never a short read: got " << (n ? *n : 0) << " bytes";
      EXPECT_EQ(requests() - before, c.lastingRequests) << "the bounded tries";
    }
    for (int count : {1, 0}) {
      mount::ReadAhead ra(*client_, budget_, limits);
      read(ra, 0, 4096);
      read(ra, 4096, 4096);
      ASSERT_TRUE(ra.streaming());
      arm(c, count);
      std::int64_t offset = 8192;
      bool failed = false;
      for (std::string buf(4096, '\0'); offset < record_.size && !failed; offset += 4096) {
        auto n = ra.read(ctx_, record_, offset, buf.data(), buf.size());
        if (!n) {
          failed = true;
        } else if (*n != buf.size() || buf != content_.substr(static_cast<size_t>(offset), 4096)) {
          ADD_FAILURE() << "the read at " << offset << " got " << *n << " bytes, or other bytes";
        }
      }
      emu_.clearFaults();
      EXPECT_EQ(failed, count == 0) << "with a fault count of " << count;
    }
  }
  EXPECT_EQ(budget_.inUse(), 0);
}

// The pauses between tries end with the read's context (the kernel's interrupt of the request).
TEST_F(ReadAhead, ARetriedReadEndsWhenItsContextEnds) {
  auto limits = smallLimits();
  limits.retryPause = 30s;
  mount::ReadAhead ra(*client_, budget_, limits);
  emu_.addFault(netdrift::testing::statusFault("bytes", 503, "", 0));
  const auto before = requests();
  const base::Context readCtx = ctx_.withCancel();
  bool failed = false;
  std::jthread reader([&] {
    std::string buf(4096, '\0');
    failed = !ra.read(readCtx, record_, 300000, buf.data(), buf.size());
  });
  ASSERT_TRUE(netdrift::testing::eventually([&] { return requests() > before; }));
  const auto cancelled = std::chrono::steady_clock::now();
  readCtx.cancel();
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 2s);
  EXPECT_TRUE(failed);
}

TEST_F(ReadAhead, ManyReadersStayWithinTheMountsBudget) {
  const auto limits = smallLimits();
  // Room for four full streams among 50 readers, and for a few reads of their own.
  const std::int64_t reserve = 4 * limits.directBytes(8192);
  mount::ReadAheadBudget small(4 * limits.perStream() + reserve, reserve);
  std::vector<std::string> contents;
  std::vector<baidu::File> records;
  for (int i = 0; i < 50; ++i) {
    contents.push_back(pattern(256 * kKiB, static_cast<std::uint32_t>(i + 1)));
    records.push_back(seed("/many/" + std::to_string(i), contents.back()));
  }
  std::atomic<int> wrong{0}, streamed{0};
  {
    std::vector<std::jthread> readers;
    for (int i = 0; i < 50; ++i) {
      readers.emplace_back([&, i] {
        mount::ReadAhead ra(*client_, small, limits);
        std::string got;
        char buf[8192];
        for (std::int64_t offset = 0; offset < records[i].size; offset += sizeof buf) {
          const auto length = static_cast<size_t>(std::min<std::int64_t>(sizeof buf, records[i].size - offset));
          auto n = ra.read(ctx_, records[i], offset, buf, length);
          if (!n) break;
          got.append(buf, *n);
          if (ra.streaming()) streamed.fetch_add(1);
        }
        if (got != contents[i]) wrong.fetch_add(1);
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(streamed.load(), 0);
  EXPECT_LE(small.peakInUse(), 4 * limits.perStream() + reserve);
  EXPECT_EQ(small.inUse(), 0);
}

// Reads that fetch on their own (no stream) hold their bytes and their connection's buffers
// from the same budget as the streams, and wait for room when it is spent: the mount's memory
// for reads is one figure, however many files are read at once.
TEST_F(ReadAhead, DirectReadsHoldTheirBuffersFromTheBudgetAndWaitForRoom) {
  const auto limits = smallLimits();
  constexpr size_t kRead = 64 * kKiB;
  const std::int64_t total = 2 * limits.directBytes(kRead);  // room for two such reads at once
  mount::ReadAheadBudget tight(total, total);                // and none for streams
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> readers;
    for (int r = 0; r < 8; ++r) {
      readers.emplace_back([&, r] {
        mount::ReadAhead ra(*client_, tight, limits);
        std::string buf(kRead, '\0');
        for (int i = 0; i < 12; ++i) {
          // Every other block, backwards: never a read in a row, so never a stream.
          const std::int64_t offset = ((11 - i) * 2 + r % 2) * static_cast<std::int64_t>(kRead) % record_.size;
          auto n = ra.read(ctx_, record_, offset, buf.data(), kRead);
          if (!n || *n != kRead || buf != content_.substr(static_cast<size_t>(offset), kRead)) wrong.fetch_add(1);
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GE(tight.peakInUse(), limits.directBytes(kRead)) << "the reads were counted";
  EXPECT_LE(tight.peakInUse(), total);
  EXPECT_EQ(tight.inUse(), 0);

  // With the budget spent, a read waits, and ends with its context.
  auto taken = tight.hold(ctx_, total);
  ASSERT_TRUE(taken);
  mount::ReadAhead ra(*client_, tight, limits);
  const base::Context readCtx = ctx_.withCancel();
  std::atomic<bool> done{false};
  std::string buf(kRead, '\0');
  base::Result<size_t> got = 0;
  std::jthread waiting([&] {
    got = ra.read(readCtx, record_, 0, buf.data(), kRead);
    done = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done.load()) << "no room, no read";
  readCtx.cancel();
  waiting.join();
  EXPECT_FALSE(got);
}

TEST(ReadAheadBudget, StreamsLeaveTheReadsTheirReserveAndAFreedShareWakesAWaitingRead) {
  mount::ReadAheadBudget b(100, 30);
  const auto ctx = base::Context::background();
  EXPECT_EQ(b.take(100, 10), 70) << "the streams stop short of the reserve";
  auto first = b.hold(ctx, 20);
  ASSERT_TRUE(first);
  EXPECT_EQ(b.inUse(), 90);
  std::atomic<bool> held{false};
  std::jthread second([&] {
    auto h = b.hold(ctx, 20);
    EXPECT_TRUE(h);
    held = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(held.load()) << "10 left for 20";
  b.give(70);
  second.join();
  EXPECT_TRUE(held.load());
  EXPECT_EQ(b.inUse(), 20) << "the second read's share went back with it";
  // A read larger than what is free goes ahead when no other read holds any.
  mount::ReadAheadBudget small(10, 10);
  EXPECT_TRUE(small.hold(ctx, 50));
  EXPECT_EQ(small.inUse(), 0);
}

TEST(ReadAheadBudget, GrantsWhatIsLeftDownToTheLeast) {
  mount::ReadAheadBudget b(100, 0);
  EXPECT_EQ(b.take(60, 10), 60);
  EXPECT_EQ(b.take(60, 10), 40);  // what is left
  EXPECT_EQ(b.take(60, 10), 0);   // nothing
  b.give(40);
  EXPECT_EQ(b.take(60, 50), 0);  // less than the least
  EXPECT_EQ(b.take(30, 10), 30);
  EXPECT_EQ(b.peakInUse(), 100);
}
