// The tree download on its own: the names it refuses to make locally, whatever the listing let
// through, and directories swapped for links while it runs.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator/emulator.h"
#include "support/emulator_client.h"
#include "support/scoped.h"
#include "transfer/tree_download.h"

namespace {

namespace fs = std::filesystem;
using netdrift::testing::TempDir;
using netdrift::transfer::unsafeDownloadName;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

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
