// --bwlimit against the emulator: a limited transfer takes at least the time its limit
// implies, for the one-shot commands, serve and the mount (a lower bound only: how close it
// comes is measured by bench/bwlimit.sh), a wrong figure is one line, and an interrupt still
// ends a transfer that waits on the limit.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/mount_fixture.h"
#include "support/eventually.h"
#include "support/ports.h"
#include "unit/httpd_test_client.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using netdrift::testing::E2E;
using netdrift::testing::eventually;
using netdrift::testing::pattern;
using netdrift::testing::readFile;
using netdrift::testing::writeFile;

namespace {

constexpr size_t kSize = 3 << 20;

}  // namespace

TEST(E2EBandwidthLimit, ALimitedTransferTakesAtLeastWhatTheLimitImplies) {
  struct Case {
    const char* name;
    bool upload;
    std::vector<std::string> flags;
  };
  // 3 MiB at 2 MiB/s: over a second even after the bucket's first burst.
  const Case cases[] = {
      {"download, one figure", false, {"--bwlimit", "2M"}},
      {"download over 4 connections share it", false, {"--bwlimit", ":2M", "--connections", "4"}},
      {"upload, one figure", true, {"--bwlimit", "2M"}},
      {"upload side of UP:DOWN", true, {"--bwlimit", "2MiB:0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    E2E e2e;
    const std::string content = pattern(kSize, 7);
    const fs::path local = e2e.home() / "data.bin";
    std::vector<std::string> args{c.upload ? "upload" : "download"};
    if (c.upload) {
      writeFile(local, content);
      args.insert(args.end(), {local.string(), "/data.bin"});
    } else {
      ASSERT_TRUE(e2e.emu().seedFile("/data.bin", content));
      args.insert(args.end(), {"/data.bin", local.string()});
    }
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const auto start = std::chrono::steady_clock::now();
    auto r = e2e.run(args);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_GE(took, 1s);
    if (c.upload)
      EXPECT_TRUE(e2e.emu().readFile("/data.bin").value_or("") == content) << "the uploaded bytes differ";
    else
      EXPECT_TRUE(readFile(local) == content) << "the downloaded bytes differ";
  }
}

TEST(E2EBandwidthLimit, AWrongFigureIsOneLineBeforeAnythingElse) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"ls", "--bwlimit", "fast"}, "错误: --bwlimit: invalid rate \"fast\"\n"},
      {{"--bwlimit", "1M:2M:3M", "download", "/x", "x"},
       "错误: --bwlimit: invalid rate \"1M:2M:3M\": give RATE or UP:DOWN\n"},
      {{"upload", "--bwlimit=0.1", "/nowhere", "/x"},
       "错误: --bwlimit: invalid rate \"0.1\": below 1 byte per second\n"},
  };
  // No configuration at all: the figure is refused before the file is looked for.
  netdrift::testing::E2EOptions options;
  options.withTokens = false;
  E2E e2e(options);
  fs::remove(e2e.configPath());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto r = e2e.run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(E2EBandwidthLimit, InterruptEndsATransferWaitingOnTheLimit) {
  struct Case {
    const char* name;
    bool upload;
    const char* underWay;  // the call after which the bytes move
  };
  // 64 KiB/s: the transfer spends nearly all its time waiting on the limit, a download in its
  // reads and an upload inside the HTTP client's send callback.
  const Case cases[] = {{"download", false, "bytes"}, {"upload", true, "precreate"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    E2E e2e;
    const fs::path local = e2e.home() / "slow.bin";
    std::vector<std::string> args{c.upload ? "upload" : "download", "--bwlimit", "64k"};
    if (c.upload) {
      writeFile(local, pattern(kSize, 3));
      args.insert(args.end(), {local.string(), "/slow.bin"});
    } else {
      ASSERT_TRUE(e2e.emu().seedFile("/slow.bin", pattern(kSize, 3)));
      args.insert(args.end(), {"/slow.bin", local.string()});
    }
    auto p = e2e.start(args);
    ASSERT_TRUE(eventually([&] { return e2e.emu().callCount(c.underWay) >= 1; }, 20s));
    std::this_thread::sleep_for(300ms);
    const auto start = std::chrono::steady_clock::now();
    p->signal(SIGINT);
    auto r = p->wait(10s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("已取消"), std::string::npos) << r.err;
    if (c.upload)
      EXPECT_FALSE(e2e.emu().stat("/slow.bin").has_value());
    else
      EXPECT_FALSE(fs::exists(local));
  }
}

TEST(E2EBandwidthLimit, ServeHoldsItsAnswersToTheLimit) {
  E2E e2e;
  const std::string content = pattern(kSize, 5);
  ASSERT_TRUE(e2e.emu().seedFile("/data.bin", content));
  const auto port = netdrift::testing::freeLoopbackPort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto proc = e2e.start({"serve", "--addr", addr, "--bwlimit", "2M"});
  proc->readLine();
  ASSERT_TRUE(eventually([&] { return netdrift::httpd::testclient::RawClient(port).connected(); }));
  const auto start = std::chrono::steady_clock::now();
  netdrift::httpd::testclient::RawClient client(port);
  auto r = client.roundTrip("GET /data.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body == content) << "the served bytes differ";
  EXPECT_GE(took, 1s);
  proc->signal(SIGINT);
  EXPECT_EQ(proc->wait(20s).status, 0);
}

class E2EBandwidthLimitMount : public netdrift::testing::E2EMount {};

TEST_F(E2EBandwidthLimitMount, ReadsThroughTheMountHoldToTheLimit) {
  const std::string content = pattern(kSize, 9);
  ASSERT_TRUE(e2e.emu().seedFile("/data.bin", content));
  netdrift::testing::MountOptions options;
  options.flags = {"--bwlimit", "2M"};
  ASSERT_TRUE(startMount(options));
  const auto start = std::chrono::steady_clock::now();
  const std::string got = readFile(mnt->dir() / "data.bin");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(got == content) << "the bytes read differ";
  EXPECT_GE(took, 1s);
}
