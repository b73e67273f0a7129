/*
 * Runs the descriptor read and write helpers against real pipes and a temporary file. Writes
 * answer 0 or an errno, while reads answer a byte count or carry the errno as their error. The
 * tests cover transfers that the kernel cuts short, positioned access, failing descriptors and
 * reads interrupted by signals. Tests that would block on a pipe put the reader on its own thread
 * and look at its results only after joining it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "base/fd_io.h"
#include "support/eventually.h"
#include "support/scoped.h"

namespace netdrift::base {
namespace {

// Reads until end of file, which a pipe reports only once its write ends are closed. A read error
// also stops it, and shows up as missing data in the caller's comparison.
std::string drain(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = readSome(fd, buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

std::string bytes(size_t n) {
  std::string s(n, '\0');
  // The first term repeats every 256 bytes; the second adds one per 4096-byte page, so byte 0 is 0
  // and byte 4096 is 1. No two pages within 1 MiB are alike, and a lost or swapped page is
  // noticed.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + i / 4096);
  return s;
}

// A pipe takes 64 KiB at a time: a bigger write comes back short, and the rest must follow.
TEST(FdIO, WriteAllGoesOnAfterShortWrites) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const std::string data = bytes(1 << 20);
  std::string got;
  // The reader must run alongside the write: with nobody emptying the pipe, writing 1 MiB would
  // block for good.
  std::thread reader([&] {
    got = drain(fds[0]);
    ::close(fds[0]);
  });
  EXPECT_EQ(writeAll(fds[1], data), 0);
  ::close(fds[1]);
  reader.join();
  EXPECT_EQ(got, data);
}

TEST(FdIO, PositionedWritesAndReads) {
  testing::TempDir dir;
  const std::string path = (dir.path / "f").string();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Writing at offset 6 first leaves a gap that the six bytes of "hello " then fill exactly.
  ASSERT_EQ(pwriteAll(fd, "world", 6), 0);
  ASSERT_EQ(pwriteAll(fd, "hello ", 0), 0);

  struct Case {
    off_t offset;
    size_t size;
    std::string want;
    const char* why;
  };
  const Case cases[] = {
      {0, 11, "hello world", "the whole file, written in two places out of order"},
      {6, 5, "world", "a part at an offset"},
      {6, 100, "world", "fewer bytes than asked only at the end of the file"},
      {11, 4, "", "at the end"},
      {50, 4, "", "past the end"},
  };
  for (const auto& c : cases) {
    std::string buf(c.size, '\0');
    auto n = preadFull(fd, buf.data(), buf.size(), c.offset);
    ASSERT_TRUE(n) << c.why;
    EXPECT_EQ(buf.substr(0, *n), c.want) << c.why;
    auto some = preadSome(fd, buf.data(), buf.size(), c.offset);
    ASSERT_TRUE(some) << c.why;
    // A single read may rightly return less than asked, so only the upper bound is certain here.
    EXPECT_LE(*some, c.want.size()) << c.why;
  }
  ::close(fd);
}

// The callers word their own errors from the errno handed back.
TEST(FdIO, FailuresAnswerTheirErrno) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  char c;
  auto n = preadSome(fds[0], &c, 1, 0);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), ESPIPE) << "a pipe has no offsets";
  ::close(fds[0]);
  // By default SIGPIPE would end the process before the write could return EPIPE.
  auto oldPipe = ::signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(writeAll(fds[1], "x"), EPIPE) << "nobody reads any more";
  ::signal(SIGPIPE, oldPipe);
  ::close(fds[1]);

  EXPECT_EQ(writeAll(-1, "x"), EBADF);
  EXPECT_EQ(pwriteAll(-1, "x", 0), EBADF);
  EXPECT_EQ(readSome(-1, &c, 1).error(), EBADF);
  EXPECT_EQ(preadFull(-1, &c, 1, 0).error(), EBADF);
  EXPECT_EQ(writeAll(-1, ""), 0) << "nothing to write is no call at all";
}

std::atomic<int> interrupts{0};
void countInterrupt(int) { interrupts.fetch_add(1); }

// A signal that lands while the read waits must not end it: the read goes on to its data.
TEST(FdIO, ReadsGoOnAfterAnInterrupt) {
  struct sigaction sa {
  }, old{};
  sa.sa_handler = countInterrupt;  // no SA_RESTART: the kernel ends the read with EINTR
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);

  std::atomic<bool> reading{false};
  IOCount got = 0;
  char c = 0;
  std::thread reader([&] {
    reading = true;
    got = readSome(fds[0], &c, 1);
  });
  ASSERT_TRUE(testing::eventually([&] { return reading.load(); }));
  interrupts = 0;
  // Signals keep coming until several have been taken by the waiting reader.
  ASSERT_TRUE(testing::eventually([&] {
    ::pthread_kill(reader.native_handle(), SIGUSR1);
    // The flag is set just before the read, so an early signal may land outside it; asking for
    // five makes interrupts during the wait likely. Handler runs are counted, not sends, because
    // pending signals of one kind merge.
    return interrupts.load() >= 5;
  }));
  ASSERT_EQ(::write(fds[1], "z", 1), 1);
  reader.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(got) << "errno " << got.error();
  EXPECT_EQ(*got, 1u);
  EXPECT_EQ(c, 'z');
}

}  // namespace
}  // namespace netdrift::base
