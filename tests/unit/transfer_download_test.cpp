// Downloads against the emulator: a file in one stream or in ranges lands whole at its offsets,
// an answer of another length is refused with its counts, and a download to a local path
// replaces the file whole or leaves it as it was.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator/emulator.h"
#include "support/emulator_client.h"
#include "support/scoped.h"
#include "transfer/download.h"
#include "transfer/range_policy.h"

namespace netdrift::transfer {
namespace {

namespace fs = std::filesystem;
using netdrift::testing::TempDir;
constexpr std::int64_t kMiB = 1 << 20;

// Bytes that differ along the file, so that a range put in the wrong place shows.
std::string pattern(std::int64_t size) {
  std::string s(static_cast<size_t>(size), '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 31 + i / 65521);
  return s;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Downloads : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = netdrift::testing::startEmulatorClient(emu_);
    ASSERT_TRUE(client_);
  }

  // The entry as the client sees it; an empty one fails the test's later checks.
  baidu::File seed(const std::string& path, const std::string& content) {
    EXPECT_TRUE(emu_.seedFile(path, content)) << path;
    return client_->stat(ctx_, path).value_or(baidu::File{});
  }

  emulator::Emulator emu_;
  std::shared_ptr<baidu::Client> client_;
  base::Context ctx_ = base::Context::background();
  TempDir tmp_{"netdrift-download-"};
};

TEST_F(Downloads, OneStreamOrRangesLandWholeAtTheirOffsets) {
  struct Case {
    std::int64_t size;
    int connections;
    std::int64_t requests;
    const char* why;
  } cases[] = {
      {100, 4, 1, "a small file: one stream"},
      {9 * kMiB, 1, 1, "one connection: one stream"},
      {9 * kMiB, 4, 3, "ranges of 4 MiB, the last one shorter"},
  };
  for (const auto& c : cases) {
    const std::string content = pattern(c.size);
    const auto file = seed("/f.bin", content);
    const fs::path local = tmp_.path / "f.bin";
    const int fd = ::open(local.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const auto before = emu_.callCount("bytes");
    std::int64_t counted = 0;
    {
      auto d = Download::start(ctx_, *client_, file, downloadRanges(c.size, c.connections), c.connections);
      ASSERT_TRUE(d) << d.error().message();
      std::mutex mu;
      auto st = d->writeTo(fd, local.string(), [&](std::int64_t n) {
        std::lock_guard lk(mu);
        counted += n;
      });
      ASSERT_TRUE(st) << c.why << ": " << st.error().message();
    }
    ::close(fd);
    EXPECT_TRUE(readFile(local) == content) << c.why;
    EXPECT_EQ(counted, c.size) << c.why;
    EXPECT_EQ(emu_.callCount("bytes") - before, c.requests) << c.why;
  }
}

TEST_F(Downloads, AnAnswerOfAnotherLengthCarriesItsCounts) {
  const auto file = seed("/f.bin", std::string(1000, 'a'));
  struct Case {
    std::int64_t recordSize;
    bool emptyAnswer;
    std::string want;
    SizeMismatch counts;
  } cases[] = {
      {1000, true, "download /f.bin: the answer announces 0 bytes, expected 1000", {0, 1000, false}},
      {600, false, "download /f.bin: the answer announces 1000 bytes, expected 600", {1000, 600, false}},
  };
  for (const auto& c : cases) {
    if (c.emptyAnswer) {
      emulator::Fault empty;
      empty.endpoint = "bytes";
      empty.kind = emulator::FaultKind::EmptyBody;
      emu_.addFault(empty);
    }
    auto record = file;
    record.size = c.recordSize;
    auto d = Download::start(ctx_, *client_, record, {}, 1);
    ASSERT_TRUE(d) << d.error().message();
    const fs::path local = tmp_.path / "out";
    const int fd = ::open(local.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    auto st = d->writeTo(fd, local.string());
    ::close(fd);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    const auto* counts = base::as<SizeMismatch>(st.error());
    ASSERT_NE(counts, nullptr) << c.want;
    EXPECT_EQ(counts->got, c.counts.got) << c.want;
    EXPECT_EQ(counts->want, c.counts.want) << c.want;
    EXPECT_EQ(counts->beyond, c.counts.beyond) << c.want;
    EXPECT_EQ(readFile(local), "") << "nothing past the check is written";
  }
}

TEST_F(Downloads, ToALocalPathReplacesWholeOrNotAtAll) {
  seed("/f.bin", pattern(9 * kMiB));
  const fs::path local = tmp_.path / "sub" / "f.bin";
  fs::create_directories(local.parent_path());
  std::ofstream(local) << "old";

  // Cut off after the temporary file is there: the old file stays, the temporary one goes.
  emulator::Fault cut;
  cut.endpoint = "bytes";
  cut.kind = emulator::FaultKind::DropDuringBody;
  cut.bytes = 1000;
  emu_.addFault(cut);
  auto st = downloadFile(ctx_, *client_, "/f.bin", local.string(), DownloadOptions{});
  EXPECT_FALSE(st);
  EXPECT_EQ(readFile(local), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(local.parent_path()), fs::directory_iterator()), 1)
      << "no temporary file left";

  std::vector<std::string> events;
  std::mutex mu;
  DownloadOptions options;
  options.connections = 4;
  options.onStart = [&](const baidu::File& f) { events.push_back("start " + std::to_string(f.size)); };
  options.onBytes = [&](std::int64_t) {
    std::lock_guard lk(mu);
    if (events.back() != "bytes") events.push_back("bytes");
  };
  options.onCopied = [&] { events.push_back("copied"); };
  st = downloadFile(ctx_, *client_, "/f.bin", (tmp_.path / "new" / "f.bin").string(), options);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(readFile(tmp_.path / "new" / "f.bin") == pattern(9 * kMiB)) << "missing directories are made";
  EXPECT_EQ(events, (std::vector<std::string>{"start " + std::to_string(9 * kMiB), "bytes", "copied"}));
}

}  // namespace
}  // namespace netdrift::transfer
