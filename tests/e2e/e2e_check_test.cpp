// `check` against the emulator: a local tree and a remote one compared by size, and with
// --checksum by the content's MD5 as the byte host sends it; either side given first; the calls
// it makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace fs = std::filesystem;
using netdrift::testing::E2E;
using netdrift::testing::pattern;
using netdrift::testing::writeFile;

namespace {

// Standard output's lines without the summary (the last line), sorted: with several transfers
// the order of the files is the workers'.
std::vector<std::string> findingLines(const std::string& out) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < out.size();) {
    const size_t end = out.find('\n', start);
    lines.push_back(out.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (!lines.empty()) lines.pop_back();
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string lastLine(const std::string& out) {
  if (out.size() < 2) return out;
  const size_t at = out.rfind('\n', out.size() - 2);
  return at == std::string::npos ? out : out.substr(at + 1);
}

// The same tree on both sides: remote under /r, local under out/.
void seedBoth(E2E& e2e, const fs::path& local, const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [name, content] : files) {
    ASSERT_TRUE(e2e.emu().seedFile("/r/" + name, content));
    writeFile(local / name, content);
  }
}

const std::vector<std::pair<std::string, std::string>> kTree = {
    {"a.txt", "aaa"},
    {"空.txt", ""},
    {"子目录/文件.txt", pattern(300, 1)},
    {"子目录/深/c.bin", pattern(5000, 2)},
};

struct Case {
  std::string name;
  std::function<void(E2E&, const fs::path&)> change;  // made after both sides hold kTree
  std::vector<std::string> extra;                     // flags
  int status;
  std::vector<std::string> lines;
  std::string summary;
};

// Each case starts from the same tree on both sides and changes one of them; the local tree is
// given first and, as download -r takes it, last.
TEST(E2ECheck, FindsWhatDiffersOnEitherSide) {
  const std::vector<Case> cases = {
      {"same trees", nullptr, {}, 0, {}, "完成：比较 4 个文件，相同 4 个，不同 0 个，仅在本地 0 个，仅在远端 0 个\n"},
      {"same trees by content",
       nullptr,
       {"--checksum"},
       0,
       {},
       "完成：比较 4 个文件，相同 4 个，不同 0 个，仅在本地 0 个，仅在远端 0 个，未校验 0 个\n"},
      {"only local",
       [](E2E&, const fs::path& local) {
         writeFile(local / "新.txt", "n");
         writeFile(local / "新目录/x/y.txt", "y");
       },
       {},
       1,
       {"仅在本地: 新.txt", "仅在本地: 新目录/x/y.txt"},
       "完成：比较 4 个文件，相同 4 个，不同 0 个，仅在本地 2 个，仅在远端 0 个\n"},
      {"only remote",
       [](E2E& e2e, const fs::path& local) {
         fs::remove(local / "a.txt");
         ASSERT_TRUE(e2e.emu().seedFile("/r/远端/z.txt", "z"));
       },
       {},
       1,
       {"仅在远端: a.txt", "仅在远端: 远端/z.txt"},
       "完成：比较 3 个文件，相同 3 个，不同 0 个，仅在本地 0 个，仅在远端 2 个\n"},
      {"size differs",
       [](E2E&, const fs::path& local) { writeFile(local / "子目录/文件.txt", pattern(301, 1)); },
       {},
       1,
       {"不同: 子目录/文件.txt (大小 301 ≠ 300)"},
       "完成：比较 4 个文件，相同 3 个，不同 1 个，仅在本地 0 个，仅在远端 0 个\n"},
      {"a directory against a file",
       [](E2E&, const fs::path& local) {
         fs::remove(local / "a.txt");
         writeFile(local / "a.txt/inner", "i");
       },
       {},
       1,
       {"不同: a.txt (本地是目录，远端是文件)"},
       "完成：比较 4 个文件，相同 3 个，不同 1 个，仅在本地 0 个，仅在远端 0 个\n"},
      {"a local link, left out as upload leaves it",
       [](E2E&, const fs::path& local) { fs::create_symlink("a.txt", local / "link"); },
       {},
       0,
       {"跳过 link: 不是普通文件或目录"},
       "完成：比较 4 个文件，相同 4 个，不同 0 个，仅在本地 0 个，仅在远端 0 个，跳过 1 项\n"},
      {"a changed byte of the same size, by size",
       [](E2E&, const fs::path& local) {
         std::string c = pattern(5000, 2);
         c[4321] ^= 1;
         writeFile(local / "子目录/深/c.bin", c);
       },
       {},
       0,
       {},
       "完成：比较 4 个文件，相同 4 个，不同 0 个，仅在本地 0 个，仅在远端 0 个\n"},
      {"a changed byte of the same size, by content",
       [](E2E&, const fs::path& local) {
         std::string c = pattern(5000, 2);
         c[4321] ^= 1;
         writeFile(local / "子目录/深/c.bin", c);
       },
       {"--checksum", "--transfers", "2"},
       1,
       {"不同: 子目录/深/c.bin (内容的 MD5 不同)"},
       "完成：比较 4 个文件，相同 3 个，不同 1 个，仅在本地 0 个，仅在远端 0 个，未校验 0 个\n"},
      {"excluded on both sides",
       [](E2E& e2e, const fs::path& local) {
         writeFile(local / "build/out.o", "o");
         ASSERT_TRUE(e2e.emu().seedFile("/r/子目录/trace.log", "log"));
         writeFile(local / "a.txt", "changed");
       },
       {"--exclude", "build", "--exclude", "*.log", "--exclude", "a.txt", "--checksum"},
       0,
       {},
       "完成：比较 3 个文件，相同 3 个，不同 0 个，仅在本地 0 个，仅在远端 0 个，未校验 0 个\n"},
      {"--include and --max-size on both sides, each file by its own side's size",
       [](E2E& e2e, const fs::path& local) {
         writeFile(local / "notes.md", "m");
         writeFile(local / "大.txt", pattern(2000, 3));
         ASSERT_TRUE(e2e.emu().seedFile("/r/子目录/trace.log", "log"));
         ASSERT_TRUE(e2e.emu().seedFile("/r/子目录/大.txt", pattern(3000, 4)));
         // Too large here, small there: only the remote one is compared.
         writeFile(local / "a.txt", pattern(1500, 5));
       },
       {"--exclude", "空.txt", "--include", "*.txt", "--max-size", "1K"},
       1,
       {"仅在远端: a.txt"},
       "完成：比较 1 个文件，相同 1 个，不同 0 个，仅在本地 0 个，仅在远端 1 个\n"},
  };
  for (const auto& c : cases) {
    for (const bool localFirst : {true, false}) {
      SCOPED_TRACE(c.name + (localFirst ? ", local first" : ", remote first"));
      E2E e2e;
      const fs::path local = e2e.home() / "out";
      seedBoth(e2e, local, kTree);
      if (c.change) c.change(e2e, local);
      std::vector<std::string> args = {"check"};
      if (localFirst) {
        args.insert(args.end(), {local.string(), "/r"});
      } else {
        args.insert(args.end(), {"/r", local.string()});
      }
      args.insert(args.end(), c.extra.begin(), c.extra.end());
      auto r = e2e.run(args);
      EXPECT_EQ(r.status, c.status) << r.out << r.err;
      EXPECT_EQ(r.err, "");
      std::vector<std::string> want = c.lines;
      // The sizes read in the order the trees were given.
      if (!localFirst)
        for (auto& l : want)
          if (l == "不同: 子目录/文件.txt (大小 301 ≠ 300)") l = "不同: 子目录/文件.txt (大小 300 ≠ 301)";
      EXPECT_EQ(findingLines(r.out), want) << r.out;
      EXPECT_EQ(lastLine(r.out), c.summary) << r.out;
    }
  }
}

// The content of 250 files of one directory and one of a subdirectory compared: their links
// asked a hundred to a call, one one-byte range for each, nothing else fetched; by size alone
// nothing but the listings.
TEST(E2ECheck, ChecksumAsksLinksInBatchesAndOneByteEach) {
  E2E e2e;
  const fs::path local = e2e.home() / "out";
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 250; ++i) files.emplace_back("f" + std::to_string(i), pattern(10 + i, i));
  files.emplace_back("sub/g", "g");
  seedBoth(e2e, local, files);

  e2e.emu().clearLog();
  auto bySize = e2e.run({"check", local.string(), "/r"});
  EXPECT_EQ(bySize.status, 0) << bySize.out << bySize.err;
  EXPECT_EQ(e2e.emu().callCount("list"), 1 + 2) << "the lookup of /r, then one listing per directory";
  for (const char* none : {"filemetas", "download", "bytes"}) EXPECT_EQ(e2e.emu().callCount(none), 0) << none;

  e2e.emu().clearLog();
  auto r = e2e.run({"check", local.string(), "/r", "--checksum", "--transfers", "8"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "完成：比较 251 个文件，相同 251 个，不同 0 个，仅在本地 0 个，仅在远端 0 个，未校验 0 个\n");
  EXPECT_EQ(e2e.emu().callCount("list"), 1 + 2);
  EXPECT_LE(e2e.emu().callCount("filemetas"), 250 / 100 + 2) << "links a hundred to a call, per directory";
  EXPECT_EQ(e2e.emu().callCount("bytes"), 251);
  EXPECT_LE(e2e.emu().callCount("download"), 251) << "at most one redirect per file";
}

// Arguments of which neither is here, or a tree that is not there, fail with the reason and no
// summary.
TEST(E2ECheck, RootsThatCannotBeComparedFail) {
  E2E e2e;
  ASSERT_TRUE(e2e.emu().seedFile("/r/a", "a"));
  auto neither = e2e.run({"check", "/netdrift-check-remote", (e2e.home() / "nowhere").string()});
  EXPECT_EQ(neither.status, 1);
  EXPECT_EQ(neither.out, "");
  EXPECT_NE(neither.err.find("neither is a local directory"), std::string::npos) << neither.err;

  fs::create_directories(e2e.home() / "out");
  auto missing = e2e.run({"check", (e2e.home() / "out").string(), "/missing"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("错误: "), std::string::npos) << missing.err;

  auto badTransfers = e2e.run({"check", (e2e.home() / "out").string(), "/r", "--checksum", "--transfers", "0"});
  EXPECT_EQ(badTransfers.status, 1);
  EXPECT_NE(badTransfers.err.find("--transfers must be between 1 and 16"), std::string::npos) << badTransfers.err;
}

}  // namespace
