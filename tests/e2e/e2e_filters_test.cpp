// The filter flags of upload and download -r as a user gives them: include and exclude rules
// in command-line order, sizes and ages, and a bad value refused before anything is sent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace fs = std::filesystem;
using netdrift::testing::E2E;
using netdrift::testing::pattern;
using netdrift::testing::writeFile;

namespace {

// Passes --min-age 1d and fails --max-age 30d, the two age limits that the runs below set.
constexpr std::int64_t kOld = 1700000000;  // November 2023: older than any age given below

// One minute before now, in whole seconds: inside --max-age 30d and short of --min-age 1d, with
// room for a slow run. Set in the past so that no file carries a time still to come.
std::int64_t recently() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count() - 60;
}

// Sets the access and the modification time alike. The ASSERT ends only this helper: a failure is
// recorded against the test, but the caller goes on.
void setModTime(const fs::path& p, std::int64_t sec) {
  const struct timespec times[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// The newline fixes the end of the line and nothing fixes its start, so a message with more words
// after the reason does not match, while a prefix before `line` would.
bool has(const std::string& text, const std::string& line) { return text.find(line + "\n") != std::string::npos; }

// Every file below `dir`, as a path relative to it. Directories are left out, so an empty one goes
// unnoticed. The iterator throws when `dir` does not exist: call this only after a run that must
// have made it.
std::vector<std::string> localFiles(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (!e.is_directory()) out.push_back(fs::relative(e.path(), dir).string());
  // Directory iteration has no set order; sorting lets callers compare with a literal list.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(E2EFilters, UploadTakesWhatTheRulesInTheirOrderAndTheLimitsAdmit) {
  E2E e2e;
  const fs::path tree = e2e.home() / "tree";
  writeFile(tree / "docs" / "keep.log", "kept log");
  writeFile(tree / "docs" / "a.log", "other log");
  writeFile(tree / "docs" / "readme.md", "read me");
  writeFile(tree / "big.txt", pattern(3000, 1));
  writeFile(tree / "small.txt", "small");
  writeFile(tree / "old.txt", "old");
  writeFile(tree / "src" / "main.cpp", "int main() {}");
  setModTime(tree / "old.txt", kOld);

  // The order matters: keep.log matches both the first include and the later exclude of *.log, and
  // is sent because the earlier rule decides. With the two swapped it would be skipped like a.log.
  auto r = e2e.run({"upload", tree.string(), "/b", "--include", "keep.log", "--exclude", "*.log", "--include", "*.md",
                    "--include", "*.txt", "--max-size", "2K", "--max-age", "30d"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Skipped files of a tree are reported under its resolved path, which differs from `tree` if the
  // home directory is reached through a symbolic link.
  const std::string root = fs::canonical(tree).string();
  EXPECT_TRUE(has(r.err, "跳过 " + root + "/docs/a.log: 已被 --exclude 规则排除")) << r.err;
  EXPECT_TRUE(has(r.err, "跳过 " + root + "/big.txt: 已被 --max-size 规则排除")) << r.err;
  EXPECT_TRUE(has(r.err, "跳过 " + root + "/old.txt: 已被 --max-age 规则排除")) << r.err;
  EXPECT_TRUE(has(r.err, "跳过 " + root + "/src/main.cpp: 不匹配任何 --include 规则")) << r.err;
  for (const char* sent : {"/b/docs/keep.log", "/b/docs/readme.md", "/b/small.txt"})
    EXPECT_TRUE(e2e.emu().stat(sent).has_value()) << sent;
  for (const char* left : {"/b/docs/a.log", "/b/big.txt", "/b/old.txt", "/b/src/main.cpp"})
    EXPECT_FALSE(e2e.emu().stat(left).has_value()) << left;
  // A directory that no rule names is still gone through.
  EXPECT_TRUE(e2e.emu().stat("/b/src").has_value());
}

// Skipped entries are named relative to the remote root here, not by full path as in an upload. An
// excluded directory gets one line for itself: cache/a.jpg would pass the include, size and age
// limits, and only the rule on its parent keeps it out.
TEST(E2EFilters, DownloadTreeTakesWhatTheRulesAndTheLimitsAdmit) {
  E2E e2e;
  const std::int64_t recent = recently();
  ASSERT_TRUE(e2e.emu().seedFile("/r/cache/a.jpg", pattern(200, 1), kOld));
  ASSERT_TRUE(e2e.emu().seedFile("/r/photos/a.jpg", pattern(200, 2), kOld));
  ASSERT_TRUE(e2e.emu().seedFile("/r/photos/new.jpg", pattern(200, 3), recent));
  ASSERT_TRUE(e2e.emu().seedFile("/r/photos/tiny.jpg", "tiny", kOld));
  ASSERT_TRUE(e2e.emu().seedFile("/r/notes.txt", pattern(200, 4), kOld));
  const fs::path local = e2e.home() / "out";

  auto r = e2e.run({"download", "-r", "/r", local.string(), "--exclude", "cache", "--include", "*.jpg", "--min-size",
                    "100", "--min-age", "1d"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "跳过 cache: 已被 --exclude 规则排除")) << r.err;
  EXPECT_TRUE(has(r.err, "跳过 photos/new.jpg: 已被 --min-age 规则排除")) << r.err;
  EXPECT_TRUE(has(r.err, "跳过 photos/tiny.jpg: 已被 --min-size 规则排除")) << r.err;
  EXPECT_TRUE(has(r.err, "跳过 notes.txt: 不匹配任何 --include 规则")) << r.err;
  // The whole tree is compared, so a file that was skipped in the messages but written all the
  // same would show up.
  EXPECT_EQ(localFiles(local), (std::vector<std::string>{"photos/a.jpg"}));
}

TEST(E2EFilters, ABadValueEndsTheRunBeforeAnythingIsSent) {
  E2E e2e;
  writeFile(e2e.home() / "tree" / "f", "x");
  ASSERT_TRUE(e2e.emu().seedFile("/r/f", "x", kOld));
  const std::string tree = (e2e.home() / "tree").string();
  const std::string out = (e2e.home() / "out").string();
  struct Case {
    std::vector<std::string> args;
    const char* want;
  };
  // The second case has a good pattern before the bad one, so the message must pick out the right
  // flag. In the fourth both sizes are valid alone and only contradict each other. The last names
  // a single file without -r.
  const Case cases[] = {
      {{"upload", tree, "/u", "--max-age", "soon"},
       "错误: invalid --max-age \"soon\": want a duration such as 30m, 2h or 7d, or an RFC 3339 time\n"},
      {{"upload", tree, "/u", "--exclude", "ok", "--include", "[a"},
       "错误: invalid include pattern \"[a\": syntax error in pattern\n"},
      {{"download", "-r", "/r", out, "--min-size", "1Q"},
       "错误: invalid --min-size \"1Q\": want a size such as 512K, 10M or 2G\n"},
      {{"download", "-r", "/r", out, "--min-size", "2M", "--max-size", "1M"},
       "错误: --min-size is above --max-size: no file would be taken\n"},
      {{"download", "/r/f", out, "--include", "*.jpg"},
       "错误: --include, --min-size, --max-size, --min-age and --max-age need -r\n"},
  };
  for (const auto& c : cases) {
    // One emulator serves all the cases; emptying its log first makes the check below speak of
    // this run alone.
    e2e.emu().clearLog();
    auto r = e2e.run(c.args);
    EXPECT_EQ(r.status, 1) << c.want;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.want);
    EXPECT_TRUE(e2e.emu().requestLog().empty()) << c.want << ": nothing reached the service";
  }
  // Three of the cases name this directory as their target, and none may have created it.
  EXPECT_FALSE(fs::exists(out));
}

namespace {

// The paths of the lines that begin with `verb`, up to their size: "将上传 sub/x.txt (1 B)".
std::vector<std::string> pathsAfter(const std::string& text, const std::string& verb) {
  std::vector<std::string> out;
  for (size_t at = text.find(verb); at != std::string::npos; at = text.find(verb, at + 1)) {
    // Counts the verb only at the start of a line, not inside a path or another message.
    if (at != 0 && text[at - 1] != '\n') continue;
    const size_t from = at + verb.size();
    // Without a " (" after the path, find gives npos and substr takes the rest of the text, so a
    // malformed line fails the comparison instead of throwing.
    out.push_back(text.substr(from, text.find(" (", from) - from));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The files below remote `dir` whose content ends in `mark`, relative to `root`, sorted.
void remoteFilesMarked(E2E& e2e, const std::string& root, const std::string& dir, const std::string& mark,
                       std::vector<std::string>& out) {
  // A directory that cannot be listed adds nothing to `out`, so a missing destination reads as no
  // files copied.
  auto entries = e2e.emu().list(dir);
  if (!entries) return;
  // The size is checked before the subtraction, which would wrap around for content shorter than
  // `mark` and make substr throw.
  for (const auto& e : *entries) {
    if (e.isDir) {
      remoteFilesMarked(e2e, root, e.path, mark, out);
    } else if (const auto content = e2e.emu().readFile(e.path);
               content && content->size() >= mark.size() && content->substr(content->size() - mark.size()) == mark) {
      // Drops the root and its slash: "/r/sub/x.txt" under "/r" becomes "sub/x.txt". `root` must
      // therefore be passed without a trailing slash, and unchanged through the recursion.
      out.push_back(e.path.substr(root.size() + 1));
    }
  }
  std::sort(out.begin(), out.end());
}

}  // namespace

// Each dry run names exactly the files that its real run then copies, under every filter flag,
// and the real run copies only what the flags admit.
TEST(E2EFilters, ADryRunListsWhatTheRealRunThenCopies) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // SRC: the local tree; OUT: a local directory to fill
    const char* planned;
    const char* remoteRoot;  // where the real run's copies land, or empty for OUT
    std::vector<std::string> want;
  };
  const std::vector<std::string> filters = {"--exclude",  "*.log", "--include", "*.txt",
                                            "--max-size", "2K",    "--max-age", "30d"};
  const std::vector<Case> cases = {
      {"upload", {"upload", "SRC", "/up"}, "将上传 ", "/up", {"keep.txt", "sub/x.txt"}},
      {"download -r", {"download", "-r", "/r", "OUT"}, "将下载 ", "", {"keep.txt", "sub/x.txt"}},
      {"sync up", {"sync", "SRC", "/r"}, "将上传 ", "/r", {"keep.txt", "sub/x.txt"}},
      {"sync down", {"sync", "--from-remote", "/r", "OUT"}, "将下载 ", "", {"keep.txt", "sub/x.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    E2E e2e;
    const fs::path tree = e2e.home() / "tree";
    const std::int64_t recent = recently();
    for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{{"keep.txt", "keep"},
                                                                                        {"big.txt", pattern(3000, 1)},
                                                                                        {"old.txt", "old"},
                                                                                        {"notes.md", "md"},
                                                                                        {"sub/x.txt", "x"},
                                                                                        {"sub/y.log", "y"}}) {
      const std::int64_t time = name == "old.txt" ? kOld : recent;
      // The ending tells which side a file came from. The leading space in the marks matters:
      // "there" ends in "here", but " there" does not end in " here". The two sides also differ in
      // size by one byte, though their times are equal.
      ASSERT_TRUE(e2e.emu().seedFile("/r/" + name, content + " there", time));
      writeFile(tree / name, content + " here");
      setModTime(tree / name, time);
    }
    std::vector<std::string> args;
    for (const auto& a : c.args)
      args.push_back(a == "SRC" ? tree.string() : a == "OUT" ? (e2e.home() / "out").string() : a);
    args.insert(args.end(), filters.begin(), filters.end());
    std::vector<std::string> dry = args;
    dry.push_back("--dry-run");

    // The dry run goes first, while the destination is still as seeded; after the real run a sync
    // could find nothing left to copy.
    auto planned = e2e.run(dry);
    EXPECT_EQ(planned.status, 0) << planned.err;
    auto done = e2e.run(args);
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(pathsAfter(planned.err, c.planned), c.want) << planned.err;
    std::vector<std::string> copied;
    if (*c.remoteRoot != '\0') {
      // The destination of "sync up" already holds seeded files, so only those with the local
      // ending count as copied. A download starts without its directory, and all that is in it
      // afterwards was copied.
      remoteFilesMarked(e2e, c.remoteRoot, c.remoteRoot, " here", copied);
    } else {
      copied = localFiles(e2e.home() / "out");
    }
    EXPECT_EQ(copied, c.want) << done.err;
    // What the flags leave out on the destination is neither replaced nor deleted.
    if (std::string(c.name) == "sync up") {
      std::vector<std::string> untouched;
      remoteFilesMarked(e2e, "/r", "/r", " there", untouched);
      // One file for each reason to be left out: size, no matching include, age, and the exclude
      // rule.
      EXPECT_EQ(untouched, (std::vector<std::string>{"big.txt", "notes.md", "old.txt", "sub/y.log"}));
    }
  }
}

// One file named outright is held to the flags as well, by its own name.
TEST(E2EFilters, ADryRunOfOneFileLeftOutSaysSoAsTheRealRunDoes) {
  E2E e2e;
  const fs::path file = e2e.home() / "big.txt";
  writeFile(file, pattern(3000, 1));
  auto planned = e2e.run({"upload", file.string(), "/one", "--max-size", "2K", "--dry-run"});
  // Leaving out the only file named is no error: both runs end with status 0 and just report the
  // skip.
  EXPECT_EQ(planned.status, 0) << planned.err;
  auto done = e2e.run({"upload", file.string(), "/one", "--max-size", "2K"});
  EXPECT_EQ(done.status, 0) << done.err;
  const std::string line = "跳过 " + file.string() + ": 已被 --max-size 规则排除";
  EXPECT_TRUE(has(planned.err, line)) << planned.err;
  EXPECT_TRUE(has(done.err, line)) << done.err;
  EXPECT_EQ(planned.err.find("将上传"), std::string::npos) << planned.err;
  EXPECT_FALSE(e2e.emu().stat("/one").has_value());
}
