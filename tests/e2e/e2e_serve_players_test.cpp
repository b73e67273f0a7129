// Video players through `netdrift serve` over a capped link of the emulator: ffprobe and ffmpeg
// read an mp4 whose index sits at its end, as ffmpeg writes it by default, so that probing it
// and seeking in it each need a byte range. Skips when ffmpeg is not installed.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/scope_guard.h"
#include "e2e/harness.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/ports.h"
#include "support/process.h"
#include "unit/httpd_test_client.h"

using netdrift::httpd::testclient::RawClient;
using netdrift::testing::E2E;
using netdrift::testing::eventually;
using netdrift::testing::ProcessOptions;
using netdrift::testing::ProcessResult;
using netdrift::testing::runProcess;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string program(const std::string& name) {
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"})
    if (fs::exists(fs::path(dir) / name)) return (fs::path(dir) / name).string();
  return "";
}

// Each download connection of the emulator moves this many bytes per second.
constexpr std::int64_t kCappedRate = 4 << 20;

// Six seconds of 320x240 noise at 25 frames per second with a key frame every second: noise
// keeps it large enough that serve fetches ahead both the whole film and the rest from the
// seek (8 MiB and more), and without faststart the index comes after the frames.
std::string makeFilm(const std::string& ffmpeg, const fs::path& dir) {
  const fs::path film = dir / "film.mp4";
  auto made = runProcess({ffmpeg,
                          "-hide_banner",
                          "-loglevel",
                          "error",
                          "-y",
                          "-f",
                          "lavfi",
                          "-i",
                          "testsrc=size=320x240:rate=25",
                          "-t",
                          "6",
                          "-vf",
                          "noise=alls=60:allf=t",
                          "-c:v",
                          "mpeg4",
                          "-q:v",
                          "2",
                          "-g",
                          "25",
                          film.string()});
  EXPECT_EQ(made.status, 0) << made.err;
  return made.status == 0 ? netdrift::testing::readFile(film) : "";
}

struct Logged {
  std::string target;
  int status = 0;
};

// The access log's lines: target and status of each.
std::vector<Logged> readAccessLog(const fs::path& file) {
  static const std::regex kLine(R"re(\S+ - \S+ \[[^\]]+\] "GET (\S+) HTTP/1\.1" (\d{3}) (\d+|-) \d+)re");
  std::vector<Logged> out;
  std::istringstream in(netdrift::testing::readFile(file));
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (!std::regex_match(l, m, kLine)) continue;
    out.push_back({m[1].str(), std::stoi(m[2].str())});
  }
  return out;
}

}  // namespace

// The probe reads the duration from the index at the end, and the seek to the third second
// starts its reading a third of the way in: both must come as ranges, not as a read from the
// start.
TEST(E2EServePlayers, ProbeAndSeekBecomeRangesOverACappedLink) {
  const std::string ffmpeg = program("ffmpeg"), ffprobe = program("ffprobe");
  if (ffmpeg.empty() || ffprobe.empty()) GTEST_SKIP() << "ffmpeg is not installed";
  const fs::path dir = fs::temp_directory_path() / fmt::format("netdrift-players-{}", ::getpid());
  fs::create_directories(dir);
  netdrift::base::ScopeGuard removeDir([&] { fs::remove_all(dir); });
  const std::string film = makeFilm(ffmpeg, dir);
  ASSERT_GT(film.size(), 12u << 20);

  for (const std::vector<std::string>& flags : {std::vector<std::string>{}, {"--connections", "4"}}) {
    SCOPED_TRACE(flags.empty() ? "one connection" : "four connections");
    const fs::path log = dir / "access.log";
    fs::remove(log);
    E2E e2e;
    ASSERT_TRUE(e2e.emu().seedFile("/film.mp4", film));
    e2e.emu().setRateLimit(kCappedRate);
    const std::uint16_t port = netdrift::testing::freeLoopbackPort();
    const std::string addr = fmt::format("127.0.0.1:{}", port);
    std::vector<std::string> args = {"serve", "--addr", addr, "--access-log", log.string()};
    args.insert(args.end(), flags.begin(), flags.end());
    auto proc = e2e.start(args);
    (void)proc->readLine();
    ASSERT_TRUE(eventually([&] { return RawClient(port).connected(); }));
    ProcessOptions opts;
    opts.env = e2e.env();  // no proxy of the caller's between the players and serve
    opts.timeout = 30s;

    // The query tells the two players' requests apart in the log; serve ignores it.
    const std::string url = fmt::format("http://{}/film.mp4", addr);
    auto probe = runProcess({ffprobe, "-v", "error", "-show_entries", "format=duration", "-of",
                             "default=noprint_wrappers=1:nokey=1", url + "?probe"},
                            opts);
    ASSERT_EQ(probe.status, 0) << probe.err;
    EXPECT_NEAR(std::atof(probe.out.c_str()), 6.0, 0.05) << probe.out;

    const fs::path frame = dir / "frame.pgm";
    const auto from = Clock::now();
    auto seek = runProcess({ffmpeg, "-hide_banner", "-loglevel", "error", "-y", "-ss", "2", "-i", url + "?seek",
                            "-frames:v", "1", frame.string()},
                           opts);
    const auto firstFrame = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from);
    ASSERT_EQ(seek.status, 0) << seek.err;
    EXPECT_GT(fs::file_size(frame), 320u * 240u) << "no whole frame";
    RecordProperty(flags.empty() ? "first_frame_ms_one" : "first_frame_ms_four", static_cast<int>(firstFrame.count()));

    proc->signal(SIGINT);
    EXPECT_EQ(proc->wait(20s).status, 0);
    const auto lines = readAccessLog(log);
    // ffmpeg asks for "bytes=0-" first and then for the index at the end, each a range of its
    // own; the seek asks once more, for the frames from its second on. Answered whole, they
    // would come back 200 and the film would be read from its start.
    for (const auto& [who, least] : {std::pair<std::string, int>{"probe", 2}, {"seek", 3}}) {
      int ranges = 0;
      for (const auto& l : lines) {
        if (l.target != "/film.mp4?" + who) continue;
        EXPECT_EQ(l.status, 206) << who;
        ranges += l.status == 206;
      }
      EXPECT_GE(ranges, least) << who;
    }
  }
}
