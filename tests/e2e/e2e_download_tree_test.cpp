// `download -r` against the emulator: a remote tree recreated below a local directory, files
// fetched one or several at a time; excludes, a file failing among others, re-runs that fetch
// nothing, remote names that must not become local paths outside the target or share one, and
// the leftovers of killed runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "support/scoped.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using netdrift::emulator::Fault;
using netdrift::emulator::FaultKind;
using netdrift::testing::downloadLeftovers;
using netdrift::testing::E2E;
using netdrift::testing::fault;
using netdrift::testing::pattern;
using netdrift::testing::readFile;
using netdrift::testing::statusFault;
using netdrift::testing::writeFile;

namespace {

constexpr std::int64_t kSeedTime = 1700000000;  // a time no local write would give

std::string summaryLine(int files, const std::string& bytes, int dirs, int skipped, int failed) {
  return "完成：成功下载 " + std::to_string(files) + " 个文件（" + bytes + "），处理 " + std::to_string(dirs) +
         " 个目录，跳过 " + std::to_string(skipped) + " 项，失败 " + std::to_string(failed) + " 个文件\n";
}

std::string unchangedSummary(int files, const std::string& bytes, int unchanged, int dirs, int skipped, int failed) {
  return "完成：成功下载 " + std::to_string(files) + " 个文件（" + bytes + "），未改动 " + std::to_string(unchanged) +
         " 个文件，处理 " + std::to_string(dirs) + " 个目录，跳过 " + std::to_string(skipped) + " 项，失败 " +
         std::to_string(failed) + " 个文件\n";
}

// The lines of standard error without the summary, sorted: with several transfers the order of
// the files is the workers'.
std::vector<std::string> sortedLines(const std::string& text, const std::string& summary) {
  std::string rest = text;
  if (const auto at = rest.find(summary); at != std::string::npos) rest.erase(at, summary.size());
  std::vector<std::string> lines;
  for (size_t start = 0; start < rest.size();) {
    const size_t end = rest.find('\n', start);
    lines.push_back(rest.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::int64_t modTimeOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return -1;
  return st.st_mtim.tv_sec;
}

// Every file below `dir`, relative, with the download temporaries among them.
std::vector<std::string> localFiles(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (!e.is_directory()) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// One entry of a listing as the service writes it; `path` is where the emulator keeps it.
std::string listingEntry(std::int64_t fsID, const std::string& path, const std::string& name, std::int64_t size,
                         bool isDir) {
  return "{\"fs_id\":" + std::to_string(fsID) + ",\"path\":\"" + path + "\",\"server_filename\":\"" + name +
         "\",\"size\":" + std::to_string(size) + ",\"isdir\":" + (isDir ? "1" : "0") +
         ",\"category\":6,\"server_mtime\":" + std::to_string(kSeedTime) + ",\"local_mtime\":0,\"md5\":\"x\"}";
}

}  // namespace

// Nested directories with Chinese names, an excluded subtree and an excluded file type, one and
// four at a time; each file as the service has it, with the service's time. A re-run with
// --skip-unchanged fetches nothing; a file whose local time changed is fetched again.
TEST(E2EDownloadTree, NestedTreeThenReRunThatMovesNothing) {
  for (const char* transfers : {"1", "4"}) {
    SCOPED_TRACE(transfers);
    E2E e2e;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"a.txt", "aaa"},
        {"子目录/文件.txt", pattern(300, 1)},
        {"子目录/深/c.bin", pattern(5000, 2)},
        {"z.txt", "zzzz"},
    };
    for (const auto& [name, content] : files) ASSERT_TRUE(e2e.emu().seedFile("/r/" + name, content, kSeedTime));
    ASSERT_TRUE(e2e.emu().seedFile("/r/build/out/x.o", "object", kSeedTime));
    ASSERT_TRUE(e2e.emu().seedFile("/r/子目录/trace.log", "log", kSeedTime));
    const fs::path local = e2e.home() / "out";

    auto r = e2e.run(
        {"download", "-r", "/r", local.string(), "--transfers", transfers, "--exclude", "build", "--exclude", "*.log"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    const std::string summary = summaryLine(4, "5.2 KiB", 3, 2, 0);
    EXPECT_EQ(r.err.size() >= summary.size() ? r.err.substr(r.err.size() - summary.size()) : r.err, summary) << r.err;
    EXPECT_EQ(sortedLines(r.err, summary),
              (std::vector<std::string>{"已下载 a.txt (3 B)", "已下载 z.txt (4 B)", "已下载 子目录/文件.txt (300 B)",
                                        "已下载 子目录/深/c.bin (4.9 KiB)", "跳过 build: 已被 --exclude 规则排除",
                                        "跳过 子目录/trace.log: 已被 --exclude 规则排除"}))
        << r.err;
    for (const auto& [name, content] : files) {
      EXPECT_TRUE(readFile(local / name) == content) << name;
      EXPECT_EQ(modTimeOf(local / name), kSeedTime) << name;
    }
    EXPECT_EQ(localFiles(local), (std::vector<std::string>{"a.txt", "z.txt", "子目录/文件.txt", "子目录/深/c.bin"}))
        << "nothing excluded, no temporary file";

    e2e.emu().clearLog();
    auto again = e2e.run({"download", "-r", "/r", local.string(), "--transfers", transfers, "--skip-unchanged",
                          "--exclude", "build", "--exclude", "*.log", "--verbose"});
    EXPECT_EQ(again.status, 0) << again.err;
    const std::string unchanged = unchangedSummary(0, "0 B", 4, 3, 2, 0);
    EXPECT_NE(again.err.find(unchanged), std::string::npos) << again.err;
    EXPECT_EQ(sortedLines(again.err, unchanged),
              (std::vector<std::string>{"未改动 a.txt", "未改动 z.txt", "未改动 子目录/文件.txt",
                                        "未改动 子目录/深/c.bin", "跳过 build: 已被 --exclude 规则排除",
                                        "跳过 子目录/trace.log: 已被 --exclude 规则排除"}))
        << again.err;
    EXPECT_EQ(e2e.emu().callCount("list"), 1 + 3) << "the lookup of /r, then one listing per directory";
    for (const char* none : {"filemetas", "download", "bytes"}) EXPECT_EQ(e2e.emu().callCount(none), 0) << none;

    // Without --verbose the files left alone are only counted.
    auto quiet = e2e.run({"download", "-r", "/r", local.string(), "--transfers", transfers, "--skip-unchanged",
                          "--exclude", "build", "--exclude", "*.log"});
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(sortedLines(quiet.err, unchanged),
              (std::vector<std::string>{"跳过 build: 已被 --exclude 规则排除",
                                        "跳过 子目录/trace.log: 已被 --exclude 规则排除"}))
        << quiet.err;

    // The size kept, the time changed: that file alone comes again, and gets the service's time back.
    fs::last_write_time(local / "z.txt", fs::last_write_time(local / "z.txt") + 5s);
    writeFile(local / "a.txt", "AAAA");  // the size changed
    auto changed = e2e.run({"download", "-r", "/r", local.string(), "--transfers", transfers, "--skip-unchanged",
                            "--exclude", "build", "--exclude", "*.log"});
    EXPECT_EQ(changed.status, 0) << changed.err;
    EXPECT_NE(changed.err.find(unchangedSummary(2, "7 B", 2, 3, 2, 0)), std::string::npos) << changed.err;
    EXPECT_EQ(readFile(local / "a.txt"), "aaa");
    EXPECT_EQ(modTimeOf(local / "z.txt"), kSeedTime);
  }
}

// The calls of a tree download: the links of a directory's files asked a hundred to a call, then
// per file one request at its link and one for its bytes, one at a time or several at once (the
// redirect then followed ahead of the transfer).
TEST(E2EDownloadTree, LinksAskedInBatchesAndOneRedirectPerFile) {
  for (const char* transfers : {"1", "4"}) {
    SCOPED_TRACE(transfers);
    E2E e2e;
    for (int i = 0; i < 150; ++i) ASSERT_TRUE(e2e.emu().seedFile("/r/f" + std::to_string(i), pattern(100 + i, i)));
    ASSERT_TRUE(e2e.emu().seedFile("/r/sub/g", "g"));
    const fs::path local = e2e.home() / "out";
    e2e.emu().clearLog();
    auto r = e2e.run({"download", "-r", "/r", local.string(), "--transfers", transfers});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(e2e.emu().callCount("filemetas"), 2 + 1) << "150 files in two calls, the subdirectory's one in a third";
    EXPECT_EQ(e2e.emu().callCount("download"), 151);
    EXPECT_EQ(e2e.emu().callCount("bytes"), 151);
    for (int i = 0; i < 150; ++i) ASSERT_TRUE(readFile(local / ("f" + std::to_string(i))) == pattern(100 + i, i)) << i;
    EXPECT_EQ(readFile(local / "sub/g"), "g");
  }
}

// Twelve files eight at a time, one of whose answers comes damaged midway: the others are all
// there, the damaged one is not (nor any temporary file), the run counts it and fails.
TEST(E2EDownloadTree, EightTransfersWithOneFileFailingMidway) {
  E2E e2e;
  for (int i = 0; i < 12; ++i)
    ASSERT_TRUE(
        e2e.emu().seedFile("/r/" + std::string(i < 6 ? "" : "sub/") + "f" + std::to_string(i), pattern(1000 + i, i)));
  Fault damage = fault("bytes", FaultKind::CorruptBody);
  damage.bytes = 100;
  e2e.emu().addFault(damage);
  const fs::path local = e2e.home() / "out";

  auto r = e2e.run({"download", "-r", "/r", local.string(), "--transfers", "8"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string summary = summaryLine(11, "10.8 KiB", 2, 0, 1);
  EXPECT_NE(r.err.find(summary), std::string::npos) << r.err;
  int downloaded = 0;
  std::string failed, error;
  for (const auto& line : sortedLines(r.err, summary)) {
    if (line.rfind("已下载 ", 0) == 0)
      ++downloaded;
    else if (line.rfind("失败: download /r/", 0) == 0)
      failed = line;
    else if (line.rfind("错误: 1 files failed to download; first failure: download /r/", 0) == 0)
      error = line;
    else
      ADD_FAILURE() << "unexpected line: " << line;
  }
  EXPECT_EQ(downloaded, 11) << r.err;
  EXPECT_FALSE(failed.empty()) << r.err;
  EXPECT_FALSE(error.empty()) << r.err;
  int present = 0;
  for (int i = 0; i < 12; ++i) {
    const std::string name = std::string(i < 6 ? "" : "sub/") + "f" + std::to_string(i);
    if (!fs::exists(local / name)) {
      EXPECT_NE(failed.find(name + " to "), std::string::npos) << "the missing file is the failed one: " << failed;
      continue;
    }
    ++present;
    EXPECT_TRUE(readFile(local / name) == pattern(1000 + i, i)) << name;
  }
  EXPECT_EQ(present, 11);
  EXPECT_TRUE(downloadLeftovers(local).empty());
  EXPECT_TRUE(downloadLeftovers(local / "sub").empty());
}

// Transfers cut off in the tree go on where they stopped, as a single download does.
TEST(E2EDownloadTree, CutTransfersGoOnWhereTheyStopped) {
  E2E e2e;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(e2e.emu().seedFile("/r/f" + std::to_string(i), pattern(200000 + i, i)));
  Fault drop = fault("bytes", FaultKind::DropDuringBody, 2);
  drop.bytes = 100000;
  e2e.emu().addFault(drop);
  const fs::path local = e2e.home() / "out";

  auto r = e2e.run({"download", "-r", "/r", local.string(), "--transfers", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(readFile(local / ("f" + std::to_string(i))) == pattern(200000 + i, i)) << i;
  EXPECT_EQ(e2e.emu().callCount("bytes"), 4 + 2) << "each cut transfer asked once for its rest";
  EXPECT_TRUE(downloadLeftovers(local).empty());
}

// Names the service may send that cannot be one entry below the target: each is reported and
// left out, the rest of the listing is downloaded, and nothing appears beside the target.
TEST(E2EDownloadTree, NamesThatCannotBeLocalAreSkipped) {
  E2E e2e;
  ASSERT_TRUE(e2e.emu().seedFile("/ok.txt", "fine", kSeedTime));
  const auto ok = e2e.emu().stat("/ok.txt");
  ASSERT_TRUE(ok);
  std::string longName;  // 270 bytes: more than a local file name may hold
  for (int i = 0; i < 90; ++i) longName += "名";
  struct Row {
    std::string jsonName;  // as the listing's JSON writes it
    int isDir;
    std::string shown;  // the path in the skip line
    std::string reason;
  };
  const std::vector<Row> rows = {
      {"..", 0, "..", "远端名称不能用作本地名称: "},
      {"..", 1, "..", "远端名称不能用作本地名称: "},
      {".", 1, ".", "远端名称不能用作本地名称: "},
      {"evil/../../x", 0, "evil/../../x", "远端名称不能用作本地名称: "},
      {"nul\\u0000name", 0, "nul\\x00name", "远端名称不能用作本地名称: "},
      {longName, 0, longName, "本地文件系统不接受该名称: stat "},  // the file system's own refusal
  };
  std::string list;
  for (const auto& row : rows) {
    if (!list.empty()) list += ",";
    list += "{\"fs_id\":" + std::to_string(ok->fsID) + ",\"path\":\"/" + row.jsonName + "\",\"server_filename\":\"" +
            row.jsonName + "\",\"size\":4,\"isdir\":" + std::to_string(row.isDir) +
            ",\"category\":6,\"server_mtime\":" + std::to_string(kSeedTime) + ",\"local_mtime\":0,\"md5\":\"x\"}";
  }
  list +=
      ",{\"fs_id\":" + std::to_string(ok->fsID) + ",\"path\":\"/ok.txt\",\"server_filename\":\"ok.txt\",\"size\":4," +
      "\"isdir\":0,\"category\":6,\"server_mtime\":" + std::to_string(kSeedTime) + ",\"local_mtime\":0,\"md5\":\"x\"}";
  e2e.emu().addFault(statusFault("list", 200, "{\"errno\":0,\"list\":[" + list + "],\"request_id\":1}"));
  const fs::path local = e2e.home() / "top" / "out";

  auto r = e2e.run({"download", "-r", "/", local.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string summary = summaryLine(1, "4 B", 1, static_cast<int>(rows.size()), 0);
  EXPECT_NE(r.err.find(summary), std::string::npos) << r.err;
  const auto lines = sortedLines(r.err, summary);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.shown);
    const std::string prefix = "跳过 " + row.shown + ": ";
    const auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.rfind(prefix, 0) == 0 && l.find(row.reason) != std::string::npos;
    });
    EXPECT_NE(it, lines.end()) << r.err;
  }
  EXPECT_EQ(readFile(local / "ok.txt"), "fine");
  EXPECT_EQ(localFiles(e2e.home() / "top"), (std::vector<std::string>{"out/ok.txt"})) << "nothing beside the target";
  EXPECT_FALSE(fs::exists(e2e.home() / "top" / "x"));
}

// Links already in the target lead elsewhere: the download neither writes through them nor
// replaces them, and says so; what they point at stays as it was.
TEST(E2EDownloadTree, LinksInTheTargetAreNotFollowed) {
  E2E e2e;
  ASSERT_TRUE(e2e.emu().seedFile("/r/sub/f", "remote"));
  ASSERT_TRUE(e2e.emu().seedFile("/r/link.txt", "remote"));
  ASSERT_TRUE(e2e.emu().seedFile("/r/plain", "remote"));
  const fs::path outside = e2e.home() / "outside";
  writeFile(outside / "kept", "mine");
  const fs::path local = e2e.home() / "out";
  fs::create_directories(local);
  fs::create_directory_symlink(outside, local / "sub");
  fs::create_symlink(outside / "kept", local / "link.txt");

  auto r = e2e.run({"download", "-r", "/r", local.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(summaryLine(1, "6 B", 1, 0, 2)), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("失败: refusing to download into " + (local / "sub").string() + ": it is a symbolic link\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("失败: refusing to download to " + (local / "link.txt").string() + ": it is a symbolic link\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(readFile(local / "plain"), "remote");
  EXPECT_TRUE(fs::is_symlink(local / "sub"));
  EXPECT_TRUE(fs::is_symlink(local / "link.txt"));
  EXPECT_EQ(localFiles(outside), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(readFile(outside / "kept"), "mine");
}

// The tree form's flags and the one-file form's are refused where they do not apply, before
// any call; a file given to -r is refused after its lookup.
TEST(E2EDownloadTree, FlagsOutOfPlaceAreRefused) {
  E2E e2e;
  ASSERT_TRUE(e2e.emu().seedFile("/f", "x"));
  const std::string local = (e2e.home() / "out").string();
  const struct {
    std::vector<std::string> args;
    std::string err;
  } rows[] = {
      {{"download", "/f", local, "--transfers", "4"}, "错误: --transfers, --skip-unchanged and --exclude need -r\n"},
      {{"download", "/f", local, "--skip-unchanged"}, "错误: --transfers, --skip-unchanged and --exclude need -r\n"},
      {{"download", "/f", local, "--exclude", "x"}, "错误: --transfers, --skip-unchanged and --exclude need -r\n"},
      {{"download", "-r", "/", local, "--transfers", "0"}, "错误: --transfers must be between 1 and 16\n"},
      {{"download", "-r", "/", local, "--transfers", "17"}, "错误: --transfers must be between 1 and 16\n"},
      {{"download", "-r", "/", local, "--progress"}, "错误: --connections and --progress apply to one file only\n"},
      {{"download", "-r", "/", local, "--exclude", "[a"},
       "错误: invalid exclude pattern \"[a\": syntax error in pattern\n"},
  };
  for (const auto& row : rows) {
    auto r = e2e.run(row.args);
    EXPECT_EQ(r.status, 1) << row.err;
    EXPECT_EQ(r.err, row.err);
  }
  EXPECT_TRUE(e2e.emu().requestLog().empty());
  EXPECT_FALSE(fs::exists(local));

  auto file = e2e.run({"download", "-r", "/f", local});
  EXPECT_EQ(file.status, 1);
  EXPECT_EQ(file.err, "错误: /f is not a directory; without -r a single file is downloaded\n");
  EXPECT_FALSE(fs::exists(local));
}

// An interrupt while four files are under way ends them all: no file is finished, none is
// started after it, and no temporary file is left.
TEST(E2EDownloadTree, InterruptEndsEveryTransfer) {
  E2E e2e;
  for (const char* name : {"a", "b", "c", "d", "e", "f"})
    ASSERT_TRUE(e2e.emu().seedFile(std::string("/r/") + name, name));
  Fault slow = fault("bytes", FaultKind::Delay, 0);
  slow.delay = 30s;
  e2e.emu().addFault(slow);
  const fs::path local = e2e.home() / "out";

  auto p = e2e.start({"download", "-r", "/r", local.string(), "--transfers", "4"});
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (e2e.emu().callCount("bytes") < 4 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(e2e.emu().callCount("bytes"), 4) << "four files under way at once";
  p->signal(SIGINT);
  auto r = p->wait(10s);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, summaryLine(0, "0 B", 1, 0, 0) + "错误: 已取消\n");
  EXPECT_EQ(e2e.emu().callCount("bytes"), 4) << "no file started after the interrupt";
  EXPECT_TRUE(localFiles(local).empty());
}

// A listing may hold two entries for one local name: one entry twice (a listing paged while the
// directory changed), two files alike, a file and a directory alike. The first in the service's
// order is downloaded; the second is reported and skipped, neither replacing nor mixing with it.
TEST(E2EDownloadTree, TwoEntriesForOneLocalNameKeepTheFirst) {
  for (const char* transfers : {"1", "4"}) {
    SCOPED_TRACE(transfers);
    E2E e2e;
    ASSERT_TRUE(e2e.emu().seedFile("/one", "first", kSeedTime));
    ASSERT_TRUE(e2e.emu().seedFile("/two", "second!", kSeedTime));
    ASSERT_TRUE(e2e.emu().seedFile("/d/inner", "in", kSeedTime));
    const auto one = e2e.emu().stat("/one"), two = e2e.emu().stat("/two"), d = e2e.emu().stat("/d");
    ASSERT_TRUE(one && two && d);
    const std::vector<std::string> entries = {
        listingEntry(one->fsID, "/one", "x", 5, false),    listingEntry(two->fsID, "/two", "x", 7, false),
        listingEntry(one->fsID, "/one", "same", 5, false), listingEntry(one->fsID, "/one", "same", 5, false),
        listingEntry(d->fsID, "/d", "d", 0, true),         listingEntry(two->fsID, "/two", "d", 7, false),
        listingEntry(one->fsID, "/one", "f", 5, false),    listingEntry(d->fsID, "/d", "f", 0, true),
    };
    std::string list;
    for (const auto& e : entries) list += (list.empty() ? "" : ",") + e;
    e2e.emu().addFault(statusFault("list", 200, "{\"errno\":0,\"list\":[" + list + "],\"request_id\":1}"));
    const fs::path local = e2e.home() / "out";

    auto r = e2e.run({"download", "-r", "/", local.string(), "--transfers", transfers});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string summary = summaryLine(4, "17 B", 2, 4, 0);
    EXPECT_NE(r.err.find(summary), std::string::npos) << r.err;
    const std::string why = ": 同一目录中已有同名的远端条目，只下载第一个";
    EXPECT_EQ(sortedLines(r.err, summary),
              (std::vector<std::string>{"已下载 d/inner (2 B)", "已下载 f (5 B)", "已下载 same (5 B)", "已下载 x (5 B)",
                                        "跳过 d" + why, "跳过 f" + why, "跳过 same" + why, "跳过 x" + why}))
        << r.err;
    EXPECT_EQ(localFiles(local), (std::vector<std::string>{"d/inner", "f", "same", "x"}));
    for (const char* name : {"x", "same", "f"}) EXPECT_EQ(readFile(local / name), "first") << name;
    EXPECT_EQ(readFile(local / "d" / "inner"), "in");
  }
}

// Temporary files that killed runs left in the directories a download writes are removed: only
// regular files of the download's own name, none that a live download holds locked (as a
// concurrent download does), none in directories this download does not write; links and
// directories of that name stay, and so does what a link leads to.
TEST(E2EDownloadTree, LeftoversOfKilledRunsAreRemovedWhereItWrites) {
  E2E e2e;
  ASSERT_TRUE(e2e.emu().seedFile("/r/a", "a"));
  ASSERT_TRUE(e2e.emu().seedFile("/r/sub/b", "b"));
  const fs::path local = e2e.home() / "out";
  const fs::path outside = e2e.home() / "outside";
  writeFile(outside / "kept", "mine");
  enum Kind { File, Locked, Link, Directory };
  const struct {
    std::string path;  // below `local`
    Kind kind;
    bool removed;
  } rows[] = {
      {".netdrift-download-Ab12Cd", File, true},        {"sub/.netdrift-download-Zz99Yy", File, true},
      {".netdrift-download-Lk00Lk", Locked, false},     {".netdrift-download-Ln00Ln", Link, false},
      {".netdrift-download-Dd00Dd", Directory, false},  {".netdrift-download-notes.txt", File, false},
      {"other/.netdrift-download-Ot00Ot", File, false},
  };
  std::vector<std::unique_ptr<netdrift::testing::OpenFile>> held;
  for (const auto& row : rows) {
    const fs::path p = local / row.path;
    fs::create_directories(p.parent_path());
    switch (row.kind) {
      case File:
        writeFile(p, "partial bytes");
        break;
      case Locked:
        writeFile(p, "bytes under way");
        held.push_back(std::make_unique<netdrift::testing::OpenFile>(p.string()));
        ASSERT_EQ(::flock(held.back()->fd, LOCK_EX | LOCK_NB), 0);
        break;
      case Link:
        fs::create_symlink(outside / "kept", p);
        break;
      case Directory:
        writeFile(p / "inside", "x");
        break;
    }
  }

  auto r = e2e.run({"download", "-r", "/r", local.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(summaryLine(2, "2 B", 2, 0, 0)), std::string::npos) << r.err;
  for (const auto& row : rows) EXPECT_EQ(!fs::exists(fs::symlink_status(local / row.path)), row.removed) << row.path;
  EXPECT_TRUE(fs::is_symlink(local / ".netdrift-download-Ln00Ln"));
  EXPECT_EQ(readFile(outside / "kept"), "mine");
  EXPECT_EQ(readFile(local / "a"), "a");
  EXPECT_EQ(readFile(local / "sub" / "b"), "b");
}
