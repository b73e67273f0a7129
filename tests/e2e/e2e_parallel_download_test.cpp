// `download` and `cat` with --connections: the file comes in ranges over several connections and
// survives resets of single ranges. Also the flag's bounds and --progress. Failures and Ctrl-C
// are run over one stream and over connections alike in e2e_files_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "e2e/harness.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using netdrift::emulator::Fault;
using netdrift::emulator::FaultKind;
using netdrift::testing::downloadLeftovers;
using netdrift::testing::E2E;
using netdrift::testing::fault;
using netdrift::testing::pattern;
using netdrift::testing::readFile;

namespace {

constexpr size_t kMiB = 1 << 20;

}  // namespace

TEST(E2EParallelDownload, RangesSurviveResetsAndComeBackWhole) {
  E2E e2e;
  const std::string content = pattern(40 * kMiB);  // ten ranges of 4 MiB
  ASSERT_TRUE(e2e.emu().seedFile("/big.bin", content));
  Fault resets = fault("bytes", FaultKind::DropDuringBody, 6);
  resets.bytes = 1 * kMiB;
  resets.probability = 0.5;
  resets.seed = 7;

  for (const char* command : {"download", "cat"}) {
    e2e.emu().clearFaults();
    e2e.emu().addFault(resets);
    const auto before = e2e.emu().callCount("bytes");
    const fs::path local = e2e.home() / "big.bin";
    std::vector<std::string> args = {command, "--connections", "8", "/big.bin"};
    if (std::string(command) == "download") args.push_back(local.string());
    auto r = e2e.run(args);
    ASSERT_EQ(r.status, 0) << command << ": " << r.err;
    EXPECT_EQ(r.err, "") << command;
    const std::string got = std::string(command) == "download" ? readFile(local) : r.out;
    EXPECT_TRUE(got == content) << command << ": the bytes differ";
    EXPECT_GT(e2e.emu().callCount("bytes") - before, 10) << command << ": no range was fetched again";
    EXPECT_TRUE(downloadLeftovers(e2e.home()).empty()) << command;
  }
}

TEST(E2EParallelDownload, FlagsAndTheSingleStream) {
  E2E e2e;
  ASSERT_TRUE(e2e.emu().seedFile("/small.bin", pattern(1 * kMiB)));
  const fs::path local = e2e.home() / "small.bin";

  for (const char* n : {"0", "17", "-1"}) {
    auto r = e2e.run({"download", "--connections", n, "/small.bin", local.string()});
    EXPECT_EQ(r.status, 1) << n;
    EXPECT_EQ(r.err, "错误: --connections must be between 1 and 16\n") << n;
  }
  EXPECT_EQ(e2e.emu().callCount("bytes"), 0);

  // A file too small to be worth splitting goes as one stream, exactly as without the flag.
  auto r = e2e.run({"download", "--connections", "8", "/small.bin", local.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(e2e.emu().callCount("bytes"), 1);
  EXPECT_EQ(r.err, "");

  r = e2e.run({"download", "--progress", "/small.bin", local.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("\r下载 ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("1.0 MiB / 1.0 MiB (100.0%)"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.back(), '\n');
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}
