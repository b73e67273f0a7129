// --bwlimit against the emulator: a limited transfer takes at least the time its limit
// implies (a lower bound only: how close it comes is measured by bench/bwlimit.sh), a wrong
// figure is one line, and an interrupt still ends a transfer that waits on the limit.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "support/eventually.h"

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
  E2E e2e;
  ASSERT_TRUE(e2e.emu().seedFile("/slow.bin", pattern(kSize, 3)));
  const fs::path local = e2e.home() / "slow.bin";
  // 64 KiB/s: the download spends nearly all its time waiting on the limit.
  auto p = e2e.start({"download", "--bwlimit", "64k", "/slow.bin", local.string()});
  ASSERT_TRUE(eventually([&] { return e2e.emu().callCount("bytes") >= 1; }, 20s));
  std::this_thread::sleep_for(300ms);
  const auto start = std::chrono::steady_clock::now();
  p->signal(SIGINT);
  auto r = p->wait(10s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("context canceled"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(local));
}
