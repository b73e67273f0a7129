#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "support/eventually.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using netdrift::emulator::Fault;
using netdrift::emulator::FaultKind;
using netdrift::testing::downloadLeftovers;
using netdrift::testing::E2E;
using netdrift::testing::eventually;
using netdrift::testing::fault;
using netdrift::testing::pattern;
using netdrift::testing::readFile;
using netdrift::testing::writeFile;

TEST(E2EFiles, CopyMoveReadBackByteForByte) {
  std::vector<size_t> sizes{0, 1, (1 << 20) + 1};
  // The 1 GiB round trip takes a while and several GiB of memory here; run it on request.
  if (std::getenv("NETDRIFT_E2E_LARGE")) sizes.push_back(size_t{1} << 30);
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    E2E e2e;
    const std::string content = pattern(size);
    ASSERT_TRUE(e2e.emu().seedFile("/src/file.bin", content));
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"cp", "/src/file.bin", "/src/copy.bin"}, {"mkdir", "/dst"}, {"mv", "/src/copy.bin", "/dst/moved.bin"}}) {
      auto r = e2e.run(args);
      ASSERT_EQ(r.status, 0) << args[0] << ": " << r.err;
      EXPECT_EQ(r.out, "");
    }
    auto cat = e2e.run({"cat", "/dst/moved.bin"});
    ASSERT_EQ(cat.status, 0) << cat.err;
    EXPECT_TRUE(cat.out == content) << "cat differs";
    const fs::path local = e2e.home() / "out" / "deeper" / "file.bin";
    auto dl = e2e.run({"download", "/dst/moved.bin", local.string()});
    ASSERT_EQ(dl.status, 0) << dl.err;
    EXPECT_TRUE(readFile(local) == content) << "download differs";
    EXPECT_EQ(fs::status(local).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(downloadLeftovers(local.parent_path()).empty());
    EXPECT_FALSE(e2e.emu().stat("/src/copy.bin").has_value());
  }
}

TEST(E2EFiles, ListingAndStat) {
  E2E e2e;
  e2e.extraEnv["TZ"] = "Asia/Shanghai";
  ASSERT_TRUE(e2e.emu().seedFile("/d/b.txt", "hello", 86400 * 365));
  ASSERT_TRUE(e2e.emu().seedFile("/d/a <&>.txt", std::string(1234567890123 % 1000, 'x'), 1700000000));
  ASSERT_TRUE(e2e.emu().mkdir("/d/sub"));
  ASSERT_TRUE(e2e.emu().mkdir("/empty"));

  auto ls = e2e.run({"ls", "/d"});
  ASSERT_EQ(ls.status, 0) << ls.err;
  std::vector<std::string> lines;
  for (size_t i = 0, j; (j = ls.out.find('\n', i)) != std::string::npos; i = j + 1)
    lines.push_back(ls.out.substr(i, j - i));
  ASSERT_EQ(lines.size(), 3u) << ls.out;
  EXPECT_EQ(lines[0].substr(0, 15), "d            0 ") << "directories first, size in 12 columns";
  EXPECT_EQ(lines[0].substr(34), " sub");
  EXPECT_EQ(lines[1], "-          123 2023-11-15 06:13:20 a <&>.txt") << "local time of the zone in TZ";
  EXPECT_EQ(lines[2], "-            5 1971-01-01 08:00:00 b.txt");

  auto empty = e2e.run({"ls", "--json", "/empty"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "null\n");
  EXPECT_EQ(e2e.run({"ls", "/empty"}).out, "");

  auto json = e2e.run({"ls", "/d", "--json"});
  ASSERT_EQ(json.status, 0);
  EXPECT_NE(json.out.find("\"server_filename\": \"a \\u003c\\u0026\\u003e.txt\""), std::string::npos) << json.out;
  EXPECT_EQ(nlohmann::json::parse(json.out).size(), 3u);

  auto root = e2e.run({"stat", "/"});
  ASSERT_EQ(root.status, 0);
  auto rec = nlohmann::json::parse(root.out);
  EXPECT_EQ(rec["path"], "/");
  EXPECT_EQ(rec["server_filename"], "/");
  EXPECT_EQ(rec["isdir"], 1);
  EXPECT_EQ(rec["fs_id"], 0);
  EXPECT_FALSE(rec.contains("dlink"));

  auto missing = e2e.run({"stat", "/d/missing"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "错误: remote path not found: /d/missing\n");
}

TEST(E2EFiles, ListsEveryPage) {
  E2E e2e;
  // Starting at 10000 keeps every number five digits long, from f10000 to f11000. The 1001 entries
  // are expected to take two list calls, so a client that stopped after the first would print too
  // few lines.
  for (int i = 0; i < 1001; ++i) ASSERT_TRUE(e2e.emu().seedFile("/many/f" + std::to_string(10000 + i), ""));
  auto ls = e2e.run({"ls", "/many"});
  ASSERT_EQ(ls.status, 0) << ls.err;
  EXPECT_EQ(std::count(ls.out.begin(), ls.out.end(), '\n'), 1001);
  EXPECT_EQ(e2e.emu().callCount("list"), 2);
}

TEST(E2EFiles, RemovalAndTheRoot) {
  E2E e2e;
  ASSERT_TRUE(e2e.emu().seedFile("/dir/f", "x"));
  ASSERT_TRUE(e2e.emu().seedFile("/file", "x"));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"rm", "/"}, 1, "错误: target is a directory; pass --recursive to delete it\n"},
      {{"rm", "-r", "/"}, 1, "错误: refusing to delete the configured remote root\n"},
      {{"mv", "/", "/x"}, 1, "错误: refusing to move the configured remote root\n"},
      {{"rm", "/dir"}, 1, "错误: target is a directory; pass --recursive to delete it\n"},
      {{"rm", "/nothing"}, 1, "错误: remote path not found: /nothing\n"},
      {{"rm", "-r", "/file"}, 0, ""},
      {{"rm", "--recursive", "/dir"}, 0, ""},
      {{"mv", "/dir", "/x"}, 1, ""},  // gone already: the service's refusal
  };
  // The cases share one store and run in table order: /dir must survive its refused rm before the
  // recursive one deletes it, and the last mv relies on it being gone.
  for (const auto& tc : cases) {
    auto r = e2e.run(tc.args);
    EXPECT_EQ(r.status, tc.status) << tc.args[1] << " " << r.err;
    // An empty err in a failing case means the wording is left open; in a successful case it means
    // stderr must be empty.
    if (!tc.err.empty() || tc.status == 0) {
      EXPECT_EQ(r.err, tc.err);
    }
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(e2e.emu().stat("/dir/f").has_value());
  EXPECT_FALSE(e2e.emu().stat("/file").has_value());
}

TEST(E2EFiles, DownloadRecoversAFreshLinkAfterARefusal) {
  E2E e2e;
  ASSERT_TRUE(e2e.emu().seedFile("/f", "content"));
  Fault refused = fault("bytes", FaultKind::Status);
  refused.status = 403;
  e2e.emu().addFault(refused);
  auto r = e2e.run({"cat", "/f"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "content");
  // One lookup for the first link and another after the 403, which shows that the refused link was
  // not simply tried again.
  EXPECT_EQ(e2e.emu().callCount("filemetas"), 2);
}

namespace {

// The ways a download runs: the same failures must end the same way over one stream and over
// several connections. Over connections a failed range is fetched again, so a failure that ends
// the download must last (`faultCount` 0) where one stream, which asks again only for the rest
// of a stream cut off, gives up at the first.
struct DownloadMode {
  const char* name;
  std::vector<std::string> flags;
  int faultCount;
  bool ranged;
  int wires;  // requests on the wire once the download is under way
  std::chrono::milliseconds interruptWithin;
};

const DownloadMode kDownloadModes[] = {
    {"one stream", {}, 1, false, 1, 1000ms},
    {"8 connections", {"--connections", "8"}, 0, true, 8, 2000ms},
};

// A file large enough to be split into ranges when connections are asked for.
constexpr size_t kSplitSize = 16 << 20;

std::vector<std::string> downloadArgs(const DownloadMode& mode, const std::string& remote, const fs::path& local) {
  std::vector<std::string> args{"download"};
  args.insert(args.end(), mode.flags.begin(), mode.flags.end());
  args.push_back(remote);
  args.push_back(local.string());
  return args;
}

}  // namespace

TEST(E2EFiles, FailedDownloadKeepsTheOldFile) {
  struct Case {
    const char* why;
    Fault fault;
    const char* errorStart;
    bool resumedOverRanges;   // a range that ends short is asked again from where it ended
    bool resumedInOneStream;  // a stream cut off once is asked for the rest
  } cases[] = {
      // Once in one stream, on every request over ranges.
      {"connection dropped during the body",
       [] {
         Fault f = fault("bytes", FaultKind::DropDuringBody);
         f.bytes = 100000;
         return f;
       }(),
       "错误: ", false, true},
      {"body shorter than announced", fault("bytes", FaultKind::ShortBody), "错误: ", true, false},
      {"server error", netdrift::testing::statusFault("bytes", 500), "错误: download /big: HTTP 500", false, false},
      {"bytes changed on the way",
       [] {
         Fault f = fault("bytes", FaultKind::CorruptBody);
         f.bytes = 1000;
         return f;
       }(),
       "错误: download /big: corrupted transfer: ", false, false},
  };
  for (const auto& mode : kDownloadModes) {
    for (auto tc : cases) {
      SCOPED_TRACE(std::string(mode.name) + ", " + tc.why);
      E2E e2e;
      const std::string content = pattern(kSplitSize);
      ASSERT_TRUE(e2e.emu().seedFile("/big", content));
      const fs::path local = e2e.home() / "keep.bin";
      writeFile(local, "old content");
      tc.fault.count = mode.faultCount;
      e2e.emu().addFault(tc.fault);
      auto r = e2e.run(downloadArgs(mode, "/big", local));
      if (mode.ranged ? tc.resumedOverRanges : tc.resumedInOneStream) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(readFile(local) == content) << "the bytes differ";
        EXPECT_TRUE(downloadLeftovers(e2e.home()).empty());
        continue;
      }
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err.rfind(tc.errorStart, 0), 0u) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_EQ(r.err.find("access_token"), std::string::npos);
      EXPECT_TRUE(readFile(local) == "old content") << "the old file was replaced";
      EXPECT_TRUE(downloadLeftovers(e2e.home()).empty());
    }
  }
}

TEST(E2EFiles, CatOverOneStreamResumesACutAndRefusesChangedBytes) {
  struct Case {
    const char* why;
    FaultKind kind;
    bool whole;
  } cases[] = {
      {"connection dropped midway", FaultKind::DropDuringBody, true},
      {"a byte changed on the way", FaultKind::CorruptBody, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    E2E e2e;
    const std::string content = pattern(1 << 20);
    ASSERT_TRUE(e2e.emu().seedFile("/f", content));
    Fault f = fault("bytes", tc.kind);
    f.bytes = 300000;
    e2e.emu().addFault(f);
    auto r = e2e.run({"cat", "/f"});
    if (tc.whole) {
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(r.out == content) << "the bytes differ";
      EXPECT_EQ(e2e.emu().callCount("bytes"), 2) << "the rest asked for once";
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("错误: download /f: corrupted transfer: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

// A directory receives the file under its name; a directory of that name in it is not replaced.
TEST(E2EFiles, DownloadOntoADirectoryLandsInsideIt) {
  E2E e2e;
  ASSERT_TRUE(e2e.emu().seedFile("/f", "x"));
  fs::create_directories(e2e.home() / "target" / "inside");
  auto r = e2e.run({"download", "/f", (e2e.home() / "target").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(e2e.home() / "target" / "f"), "x");
  EXPECT_TRUE(fs::is_directory(e2e.home() / "target" / "inside"));

  fs::create_directories(e2e.home() / "other" / "f" / "inside");
  auto refused = e2e.run({"download", "/f", (e2e.home() / "other").string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err.rfind("错误: refusing to download to ", 0), 0u) << refused.err;
  EXPECT_TRUE(fs::is_directory(e2e.home() / "other" / "f" / "inside"));
  EXPECT_TRUE(downloadLeftovers(e2e.home() / "target").empty());
  EXPECT_TRUE(downloadLeftovers(e2e.home() / "other").empty());
}

TEST(E2EFiles, InterruptEndsATransferPromptly) {
  for (const auto& mode : kDownloadModes) {
    SCOPED_TRACE(mode.name);
    E2E e2e;
    ASSERT_TRUE(e2e.emu().seedFile("/slow", pattern(2 * kSplitSize)));
    Fault slow = fault("bytes", FaultKind::Delay, 0);
    slow.delay = 20s;
    e2e.emu().addFault(slow);
    const fs::path local = e2e.home() / "slow.bin";
    auto p = e2e.start(downloadArgs(mode, "/slow", local));
    // Wait until the download's requests are on the wire; ranges go into the part file, made
    // before the first is asked for.
    const fs::path part = local.string() + ".netdrift-part";
    ASSERT_TRUE(eventually([&] { return e2e.emu().callCount("bytes") >= mode.wires; }, 20s));
    if (mode.ranged) ASSERT_TRUE(fs::exists(part));
    const auto start = std::chrono::steady_clock::now();
    p->signal(SIGINT);
    auto r = p->wait(10s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, mode.interruptWithin);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("已取消"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(local));
    EXPECT_TRUE(downloadLeftovers(e2e.home()).empty());
    EXPECT_FALSE(fs::exists(part)) << "a part without a byte is not kept";
  }
}

namespace {

// The signals waiting for the process as a whole (ShdPnd in /proc/PID/status).
bool signalPending(pid_t pid, int sig) {
  std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    // The mask is hexadecimal with signal n at bit n - 1: SIGINT is 2, so a mask of 2 shifted
    // right by 1 gives 1. stoull skips the tab after the label.
    if (line.rfind("ShdPnd:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  }
  return false;
}

// The state letter of /proc/PID/stat: 'Z' once the process has ended and waits to be reaped.
char processState(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself contain spaces or ')', so the last ')'
  // is the reliable anchor. In "12 (cat) S 1" the state is two characters after it.
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

}  // namespace

// The first interrupt cancels the run; work that no cancellation reaches (here a write into a
// pipe that nobody reads) holds the process until a second interrupt ends it at once, by that
// signal, as it would have ended without the program's handling.
TEST(E2EFiles, ASecondInterruptEndsARunThatCannotBeCancelled) {
  E2E e2e;
  ASSERT_TRUE(e2e.emu().seedFile("/large.bin", pattern(1 << 20)));
  auto p = e2e.start({"cat", "/large.bin"});  // its output is not read until the end: the pipe fills
  const pid_t pid = p->pid();
  auto blockedInWrite = [pid] {
    // The main thread's system call, by number, while it is blocked in one.
    const std::string call = readFile("/proc/" + std::to_string(pid) + "/syscall");
    // Matches a write to descriptor 1. The space after 0x1 keeps descriptors such as 0x10 from
    // matching.
    return call.rfind(std::to_string(SYS_write) + " 0x1 ", 0) == 0;
  };
  ASSERT_TRUE(eventually(blockedInWrite)) << "never blocked writing its output";
  p->signal(SIGINT);
  // A standard signal is not queued twice: a second SIGINT sent while the first is still pending
  // would merge with it, and the process would see only one.
  ASSERT_TRUE(eventually([pid] { return !signalPending(pid, SIGINT); })) << "the first signal was never taken";
  EXPECT_TRUE(blockedInWrite()) << "the cancellation cannot reach a blocked write";
  EXPECT_NE(processState(pid), 'Z');
  p->signal(SIGINT);
  // Checked before wait(), because the zombie state lasts only until the process is reaped.
  EXPECT_TRUE(eventually([pid] { return processState(pid) == 'Z'; }, 5s)) << "the second signal did not end it";
  auto r = p->wait(10s);
  // 130, the shell's convention for death by SIGINT, as opposed to the status 1 of a cancelled
  // run.
  EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
}
