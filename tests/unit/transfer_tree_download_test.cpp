// The tree download on its own: the names it refuses to make locally, whatever the listing let
// through; directories swapped for links while it runs; and the temporary files of downloads,
// which a sweep tells apart from those a live download holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/scope_guard.h"
#include "emulator/emulator.h"
#include "support/emulator_client.h"
#include "support/files.h"
#include "support/scoped.h"
#include "transfer/download_temp.h"
#include "transfer/tree_download.h"

namespace {

namespace fs = std::filesystem;
using netdrift::testing::TempDir;
using netdrift::transfer::createDownloadTemp;
using netdrift::transfer::isDownloadTempName;
using netdrift::transfer::removeDownloadLeftovers;
using netdrift::transfer::unsafeDownloadName;

using netdrift::testing::readFile;

// Every entry below `dir`, relative, directories too.
std::vector<std::string> entriesBelow(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TreeDownloadNames, OnlyNamesOfOneEntryBelowTheTargetPass) {
  const struct {
    std::string name;
    bool refused;
    const char* why;
  } rows[] = {
      {"", true, "no entry to make"},
      {".", true, "the directory itself"},
      {"..", true, "its parent: outside the target at the top"},
      {"a/b", true, "two entries, and '/../' could climb"},
      {"/", true, "a separator alone"},
      {std::string("a\0b", 3), true, "the system would cut the name at NUL"},
      {"...", false, "an ordinary name"},
      {"..a", false, "an ordinary name"},
      {".hidden", false, "an ordinary name"},
      {"文件.txt", false, "non-ASCII is fine"},
      {"a\\b", false, "a backslash is no separator here"},
  };
  for (const auto& row : rows) EXPECT_EQ(!unsafeDownloadName(row.name).empty(), row.refused) << row.why;
}

TEST(DownloadTempNames, OnlyTheDownloadsOwnPatternIsATemporaryFile) {
  const struct {
    std::string name;
    bool temporary;
  } rows[] = {
      {".netdrift-download-Ab12Cz", true},   {".netdrift-download-000000", true},
      {".netdrift-download-", false},        {".netdrift-download-Ab12C", false},
      {".netdrift-download-Ab12Cz7", false}, {".netdrift-download-Ab-2Cz", false},
      {".netdrift-download-notes", false},   {"netdrift-download-Ab12Cz", false},
      {".netdrift-write-Ab12Cz", false},     {"x.netdrift-download-Ab12Cz", false},
  };
  for (const auto& row : rows) EXPECT_EQ(isDownloadTempName(row.name), row.temporary) << row.name;
}

// A temporary file being written, made by path (the one-file download) or in an open
// directory (the tree download), is locked: a sweep of the directory leaves it, and takes
// only the look-alike no one holds.
TEST(DownloadTempFiles, ASweepSparesTheFilesOfLiveDownloads) {
  for (const bool atDirectory : {false, true}) {
    SCOPED_TRACE(atDirectory ? "in an open directory" : "by path");
    TempDir tmp{"netdrift-temp-"};
    const int dirFd = ::open(tmp.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd, 0);
    const netdrift::base::ScopeGuard closeDir([dirFd] { ::close(dirFd); });
    auto live = createDownloadTemp(atDirectory ? dirFd : AT_FDCWD, tmp.path.string());
    ASSERT_TRUE(live) << live.error().message();
    const std::string liveName = fs::path(live->path()).filename().string();
    EXPECT_TRUE(isDownloadTempName(liveName)) << liveName;
    tmp.file(".netdrift-download-Left00", "a killed run's bytes");

    EXPECT_EQ(removeDownloadLeftovers(dirFd), std::vector<std::string>{".netdrift-download-Left00"});
    EXPECT_EQ(entriesBelow(tmp.path), std::vector<std::string>{liveName});

    ASSERT_EQ(::write(live->fd(), "new", 3), 3);
    ASSERT_TRUE(live->commit(atDirectory ? "target" : (tmp.path / "target").string()));
    EXPECT_EQ(readFile(tmp.path / "target"), "new");
    EXPECT_TRUE(removeDownloadLeftovers(dirFd).empty());
    EXPECT_EQ(entriesBelow(tmp.path), std::vector<std::string>{"target"});
  }
}

// Another local user who may write in the target swaps a directory already checked for a
// link, in the middle of the download of its files: nothing is written through the link, and
// the files and directories still to come land in the directory that was checked.
TEST(TreeDownloadSwaps, ADirectorySwappedForALinkLeadsNowhere) {
  for (const int transfers : {1, 4}) {
    SCOPED_TRACE(transfers);
    netdrift::emulator::Emulator emu;
    auto client = netdrift::testing::startEmulatorClient(emu);
    ASSERT_TRUE(client);
    for (const char* path : {"/r/sub/a", "/r/sub/b", "/r/sub/deep/c"}) ASSERT_TRUE(emu.seedFile(path, path));
    TempDir tmp{"netdrift-swap-"};
    const fs::path target = tmp.path / "target";
    const fs::path outside = tmp.path / "outside";  // where the victim's files must never go
    fs::create_directories(outside);

    netdrift::transfer::DownloadTreeOptions options;
    options.transfers = transfers;
    options.downloaded = [&](const std::string& rel, std::int64_t) {
      if (rel != "sub/a") return;
      fs::rename(target / "sub", target / "moved");
      fs::create_directory_symlink(outside, target / "sub");
    };
    const auto ctx = netdrift::base::Context::background();
    auto result = netdrift::transfer::downloadTree(ctx, *client, "/r", target.string(), options);
    ASSERT_TRUE(result.status) << result.status.error().message();
    EXPECT_EQ(result.summary.files, 3);
    EXPECT_TRUE(entriesBelow(outside).empty()) << "written through the link";
    EXPECT_TRUE(fs::is_symlink(target / "sub"));
    EXPECT_EQ(entriesBelow(target / "moved"), (std::vector<std::string>{"a", "b", "deep", "deep/c"}));
    EXPECT_EQ(readFile(target / "moved" / "b"), "/r/sub/b");
    EXPECT_EQ(readFile(target / "moved" / "deep" / "c"), "/r/sub/deep/c");
  }
}

}  // namespace

// What a progress line is told: each file to fetch before its bytes, then its bytes as they
// arrive, adding up to its size; files left alone are neither queued nor counted.
TEST(TreeDownloadProgress, QueuedFilesAndTheirBytesAddUp) {
  for (const int transfers : {1, 4}) {
    SCOPED_TRACE(transfers);
    netdrift::emulator::Emulator emu;
    auto client = netdrift::testing::startEmulatorClient(emu);
    ASSERT_TRUE(client);
    const std::map<std::string, std::string> files = {
        {"a", "aaa"}, {"sub/b", std::string(70000, 'b')}, {"sub/deep/c", "c"}};
    for (const auto& [rel, content] : files) ASSERT_TRUE(emu.seedFile("/r/" + rel, content));
    TempDir tmp{"netdrift-progress-"};

    std::mutex mu;
    std::map<std::string, std::int64_t> queued, arrived;
    netdrift::transfer::DownloadTreeOptions options;
    options.transfers = transfers;
    options.skipUnchanged = true;
    options.queued = [&](const std::string& rel, std::int64_t size) {
      std::lock_guard lk(mu);
      EXPECT_EQ(arrived.count(rel), 0u) << "queued after its bytes: " << rel;
      queued[rel] = size;
    };
    options.arrived = [&](const std::string& rel, std::int64_t bytes, std::int64_t size) {
      std::lock_guard lk(mu);
      EXPECT_EQ(queued[rel], size) << rel;
      arrived[rel] += bytes;
    };
    const auto ctx = netdrift::base::Context::background();
    auto result = netdrift::transfer::downloadTree(ctx, *client, "/r", tmp.path.string(), options);
    ASSERT_TRUE(result.status) << result.status.error().message();
    ASSERT_EQ(queued.size(), files.size());
    for (const auto& [rel, content] : files) {
      EXPECT_EQ(queued[rel], static_cast<std::int64_t>(content.size())) << rel;
      EXPECT_EQ(arrived[rel], static_cast<std::int64_t>(content.size())) << rel;
    }

    queued.clear();
    arrived.clear();
    result = netdrift::transfer::downloadTree(ctx, *client, "/r", tmp.path.string(), options);
    ASSERT_TRUE(result.status);
    EXPECT_EQ(result.summary.unchanged, 3);
    EXPECT_TRUE(queued.empty());
    EXPECT_TRUE(arrived.empty());
  }
}

// The filter in the options decides alone, on each remote entry's path, size and time as the
// listing gives them; a directory that no rule names is still gone down into.
TEST(TreeDownloadFilter, EachEntryIsJudgedByItsListing) {
  using netdrift::transfer::DownloadSkip;
  using netdrift::transfer::DownloadSkipReason;
  netdrift::emulator::Emulator emu;
  auto client = netdrift::testing::startEmulatorClient(emu);
  ASSERT_TRUE(client);
  ASSERT_TRUE(emu.seedFile("/r/a.jpg", std::string(100, 'a'), 2000));
  ASSERT_TRUE(emu.seedFile("/r/old.jpg", std::string(100, 'o'), 1000));
  ASSERT_TRUE(emu.seedFile("/r/small.jpg", "s", 2000));
  ASSERT_TRUE(emu.seedFile("/r/deep/b.jpg", std::string(100, 'b'), 2000));
  ASSERT_TRUE(emu.seedFile("/r/deep/b.txt", std::string(100, 't'), 2000));
  ASSERT_TRUE(emu.seedFile("/r/raw/c.jpg", std::string(100, 'c'), 2000));
  netdrift::transfer::FilterLimits limits;
  limits.minSize = 10;
  limits.modifiedFrom = 1500;
  auto filter = netdrift::transfer::Filter::make({{false, "raw"}, {true, "*.jpg"}}, limits);
  ASSERT_TRUE(filter);
  TempDir tmp{"netdrift-filter-"};
  netdrift::transfer::DownloadTreeOptions options;
  options.excludes = {"a.jpg"};  // the filter holds instead of these
  options.filter = *filter;
  std::map<std::string, DownloadSkip> skipped;
  options.skipped = [&](const std::string& rel, const DownloadSkip& skip) { skipped[rel] = skip; };
  auto result = netdrift::transfer::downloadTree(netdrift::base::Context::background(), *client, "/r",
                                                 tmp.path.string(), options);
  ASSERT_TRUE(result.status) << result.status.error().message();
  EXPECT_EQ(entriesBelow(tmp.path), (std::vector<std::string>{"a.jpg", "deep", "deep/b.jpg"}));
  const std::map<std::string, DownloadSkip> want = {
      {"deep/b.txt", {DownloadSkipReason::Filtered, "--include"}},
      {"old.jpg", {DownloadSkipReason::Filtered, "--max-age"}},
      {"raw", {DownloadSkipReason::Excluded, ""}},
      {"small.jpg", {DownloadSkipReason::Filtered, "--min-size"}},
  };
  EXPECT_EQ(skipped, want);
}
