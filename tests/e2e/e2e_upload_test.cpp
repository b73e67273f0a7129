// The upload command against the emulator: what a tree upload prints, what reaches the
// service, and that every uploaded file reads back byte for byte; part failures past the
// retries, and an interrupt in the middle of a transfer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using netdrift::emulator::Fault;
using netdrift::emulator::FaultKind;
using netdrift::testing::E2E;
using netdrift::testing::fault;
using netdrift::testing::pattern;
using netdrift::testing::ProcessOptions;
using netdrift::testing::readFile;
using netdrift::testing::runProcess;
using netdrift::testing::statusFault;
using netdrift::testing::writeFile;

namespace {

constexpr std::int64_t kPart = 4 << 20;  // the part size for the emulator's default membership

// Builds the exact bytes of one progress update. It opens with a carriage return and carries no
// line feed, so updates of a file join up directly and the callers add "\n" after the last one.
// The percentage is cut down, not rounded: 4194304 of 4194305 shows 99%, and 1 of 4194305 shows
// 0%. A total below 1 gives 0 and avoids the division.
std::string progressLine(const std::string& name, std::int64_t sent, std::int64_t total) {
  const std::int64_t percent = total < 1 ? 0 : sent * 100 / total;
  return "\r上传 " + name + ": " + std::to_string(sent) + "/" + std::to_string(total) + " bytes (" +
         std::to_string(percent) + "%)";
}

// The byte amount comes in as finished text such as "8.0 MiB", so each test states the rounding it
// expects. The line feed is part of the result, which lets a test put the final error line
// straight after it.
std::string summaryLine(int files, const std::string& bytes, int dirs, int skipped, int failed) {
  return "完成：成功上传 " + std::to_string(files) + " 个文件（" + bytes + "），处理 " + std::to_string(dirs) +
         " 个目录，跳过 " + std::to_string(skipped) + " 项，失败 " + std::to_string(failed) + " 个文件\n";
}

// Reads the remote file back both ways the program offers and compares it with `want`.
void expectReadsBack(E2E& e2e, const std::string& remote, const std::string& want) {
  // A fatal assertion in here leaves this helper alone and the calling test goes on, so the trace
  // names the remote path that failed.
  SCOPED_TRACE(remote);
  auto cat = e2e.run({"cat", remote});
  ASSERT_EQ(cat.status, 0) << cat.err;
  EXPECT_EQ(cat.out.size(), want.size());
  // Contents are compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a
  // mismatch, and these can be megabytes, or a gibibyte in the large test. The size check above
  // still gives a useful number.
  EXPECT_TRUE(cat.out == want) << "cat differs";
  const fs::path local = e2e.home() / "readback" / fs::path(remote).filename();
  auto dl = e2e.run({"download", remote, local.string()});
  ASSERT_EQ(dl.status, 0) << dl.err;
  EXPECT_TRUE(readFile(local) == want) << "download differs";
  // Two remote files with the same last element would share this local path, so the copy goes away
  // before another call. It also frees the disk space of a large read-back.
  fs::remove(local);
}

// Waits, up to a deadline, until the emulator has seen a call of `endpoint`.
bool waitForCall(E2E& e2e, const char* endpoint) {
  // The steady clock keeps the limit at ten seconds even if the wall clock is set meanwhile. The
  // count is read before the time, so a call already logged is reported even when the deadline has
  // passed.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (e2e.emu().callCount(endpoint) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace

// The sizes sit on the part boundary: top.bin fills one part exactly, and plus.bin needs a second
// part for its last byte. The whole of standard error is compared, so the order of the walk, the
// skip reasons and the counts are all fixed by this test.
TEST(E2EUpload, TreeWithSkipsUploadsAndReadsBack) {
  E2E e2e;
  const fs::path tree = e2e.home() / "tree";
  const std::string onePart = pattern(kPart, 1);
  const std::string onePartPlusOne = pattern(kPart + 1, 2);
  writeFile(tree / "top.bin", onePart);
  writeFile(tree / "nested" / "a" / "plus.bin", onePartPlusOne);
  writeFile(tree / "nested" / "a" / "b" / "small.txt", "hello");
  writeFile(tree / "nested" / "skip.log", "excluded by base name");
  writeFile(tree / "build" / "out.o", "excluded with its directory");
  writeFile(tree / "empty.txt", "");
  // The target is relative to the directory that holds the link, so it resolves to tree/nested.
  // Following it would send the nested files a second time under /backup/link.
  fs::create_directory_symlink("nested", tree / "link");
  // Opening a FIFO for reading normally blocks until a writer appears, so an upload that tried to
  // read this entry would hang. The expected skip line shows the type letter with no permission
  // bits, which is why 0600 does not appear there.
  ASSERT_EQ(::mkfifo((tree / "pipe").c_str(), 0600), 0);

  auto r = e2e.run({"upload", tree.string(), "/backup", "--exclude", "build", "--exclude", "*.log"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");

  // The command gets the path as written but reports the resolved one, so the expected lines need
  // the canonical form in case the home lies behind a symbolic link.
  const std::string root = fs::canonical(tree).string();
  // Entries come in name order and a directory is walked at its place: build, empty.txt, link,
  // then the content of nested, then pipe and top.bin. Inside nested/a the directory b precedes
  // plus.bin. This part ends at the first update of plus.bin, where the order stops being fixed.
  const std::string before = "跳过 " + root + "/build: 已被 --exclude 规则排除\n" + "跳过 " + root +
                             "/empty.txt: 百度开放 API 不支持空文件\n" + "跳过 " + root +
                             "/link: 符号链接不会被跟随\n" + progressLine("nested/a/b/small.txt", 0, 5) +
                             progressLine("nested/a/b/small.txt", 5, 5) + "\n" +
                             progressLine("nested/a/plus.bin", 0, kPart + 1);
  // The total is 4194304 + 4194305 + 5 bytes, shown as 8.0 MiB. Four directories count: the root,
  // nested, nested/a and nested/a/b. The five skips are build, empty.txt, link, skip.log and pipe;
  // the excluded build is not counted as a directory.
  const std::string after = progressLine("nested/a/plus.bin", kPart + 1, kPart + 1) + "\n" + "跳过 " + root +
                            "/nested/skip.log: 已被 --exclude 规则排除\n" + "跳过 " + root +
                            "/pipe: 不支持的本地文件类型 p---------\n" + progressLine("top.bin", 0, kPart) +
                            progressLine("top.bin", kPart, kPart) + "\n" + summaryLine(3, "8.0 MiB", 4, 5, 0);
  // The two parts of plus.bin go to two workers; either may finish first.
  const std::string firstPartFirst = before + progressLine("nested/a/plus.bin", kPart, kPart + 1) + after;
  // The second part of plus.bin holds a single byte, so when it finishes first the middle update
  // reads 1/4194305 at 0%.
  const std::string lastPartFirst = before + progressLine("nested/a/plus.bin", 1, kPart + 1) + after;
  EXPECT_TRUE(r.err == firstPartFirst || r.err == lastPartFirst) << r.err;

  for (const char* absent :
       {"/backup/build", "/backup/empty.txt", "/backup/link", "/backup/pipe", "/backup/nested/skip.log"}) {
    EXPECT_FALSE(e2e.emu().stat(absent).has_value()) << absent;
  }
  expectReadsBack(e2e, "/backup/top.bin", onePart);
  expectReadsBack(e2e, "/backup/nested/a/plus.bin", onePartPlusOne);
  expectReadsBack(e2e, "/backup/nested/a/b/small.txt", "hello");
}

// A tree that a download writes into holds its temporary files: those under way and those a
// killed run left. They are part of no file of the user's, and the upload passes over them
// without a word (a link of that name too); names that only resemble them are the user's and go.
TEST(E2EUpload, DownloadTemporaryFilesAreNeverSent) {
  E2E e2e;
  const fs::path tree = e2e.home() / "tree";
  writeFile(tree / "a.txt", "a");
  writeFile(tree / ".netdrift-download-Ab12Cd", "partial");
  writeFile(tree / "sub" / ".netdrift-download-Zz99Yy", "partial");
  fs::create_symlink("a.txt", tree / ".netdrift-download-Ln00Ln");
  // This ending is longer than those of the temporary files and has a dot in it. The next entry
  // does have the form of a temporary name, but it is a directory, so it is walked like any other.
  writeFile(tree / ".netdrift-download-notes.txt", "mine");
  writeFile(tree / ".netdrift-download-Dd00Dd" / "inside", "mine too");

  auto r = e2e.run({"upload", tree.string(), "/backup"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The three files sent are "a", "mine" and "mine too": 1 + 4 + 8 = 13 bytes. The directories are
  // the root, sub and the one with the temporary-looking name. Zero skips shows that the temporary
  // files are left out of the counts too.
  EXPECT_NE(r.err.find(summaryLine(3, "13 B", 3, 0, 0)), std::string::npos) << r.err;
  for (const char* unsaid : {"Ab12Cd", "Zz99Yy", "Ln00Ln"}) EXPECT_EQ(r.err.find(unsaid), std::string::npos) << r.err;
  for (const char* absent : {"/backup/.netdrift-download-Ab12Cd", "/backup/sub/.netdrift-download-Zz99Yy",
                             "/backup/.netdrift-download-Ln00Ln"})
    EXPECT_FALSE(e2e.emu().stat(absent).has_value()) << absent;
  // /backup/sub is expected although its one file is never sent: a directory is made on the
  // service even when nothing goes into it.
  for (const char* present : {"/backup/a.txt", "/backup/.netdrift-download-notes.txt",
                              "/backup/.netdrift-download-Dd00Dd/inside", "/backup/sub"})
    EXPECT_TRUE(e2e.emu().stat(present).has_value()) << present;
}

TEST(E2EUpload, SingleSmallFileExactOutput) {
  E2E e2e;
  const fs::path local = e2e.home() / "three.txt";
  writeFile(local, "abc");
  auto r = e2e.run({"upload", local.string(), "/x/b.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // The name shown is the last element of the remote path, not the local three.txt. A single file
  // counts no directory, hence the 0 in the summary.
  EXPECT_EQ(r.err, "\r上传 b.txt: 0/3 bytes (0%)\r上传 b.txt: 3/3 bytes (100%)\n" + summaryLine(1, "3 B", 0, 0, 0));
  expectReadsBack(e2e, "/x/b.txt", "abc");
}

// The file sub/a is the probe. If the value "a,b" were split at the comma, the pattern "a" would
// exclude it, and the run would upload nothing.
TEST(E2EUpload, ExcludeValuesAreKeptWholeAndTheRootShowsLastElements) {
  E2E e2e;
  const fs::path tree = e2e.home() / "tree";
  writeFile(tree / "a,b", "1");
  writeFile(tree / "c", "2");
  writeFile(tree / "sub" / "a", "3");
  auto r = e2e.run({"upload", tree.string(), "/", "--exclude", "a,b", "--exclude", "c"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string root = fs::canonical(tree).string();
  // With "/" as the destination the progress shows "a", where a tree sent to /backup shows the
  // path below its root, such as nested/a/plus.bin. The two directories are the root and sub.
  EXPECT_EQ(r.err, "跳过 " + root + "/a,b: 已被 --exclude 规则排除\n跳过 " + root + "/c: 已被 --exclude 规则排除\n" +
                       progressLine("a", 0, 1) + progressLine("a", 1, 1) + "\n" + summaryLine(1, "1 B", 2, 2, 0));
  EXPECT_EQ(e2e.emu().readFile("/sub/a").value_or("<missing>"), "3");
  EXPECT_FALSE(e2e.emu().stat("/c").has_value());
}

TEST(E2EUpload, InvalidExcludePatternEndsBeforeAnyOutput) {
  E2E e2e;
  writeFile(e2e.home() / "tree" / "f", "x");
  // The valid pattern comes first, so the test shows that a later bad one still stops the run
  // before the walk or any request begins.
  auto r = e2e.run({"upload", (e2e.home() / "tree").string(), "/r", "--exclude", "ok", "--exclude", "[abc"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "错误: invalid exclude pattern \"[abc\": syntax error in pattern\n");
  EXPECT_TRUE(e2e.emu().requestLog().empty()) << "nothing reached the service";
}

TEST(E2EUpload, MissingSourceAndEmptyDirectory) {
  E2E e2e;
  const fs::path missing = e2e.home() / "missing";
  auto r = e2e.run({"upload", missing.string(), "/r"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "错误: stat local source: stat " + missing.string() + ": 文件或目录不存在\n");

  fs::create_directories(e2e.home() / "hollow");
  r = e2e.run({"upload", (e2e.home() / "hollow").string(), "/h"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The empty root itself is the one directory counted, and the checks after this one confirm it
  // was created on the service.
  EXPECT_EQ(r.err, summaryLine(0, "0 B", 1, 0, 0));
  auto made = e2e.emu().stat("/h");
  ASSERT_TRUE(made.has_value());
  EXPECT_TRUE(made->isDir);
}

// The part pauses are the client's defaults (1+2+4+8+16 s): this test takes about 31 s.
TEST(E2EUpload, PartFailuresPastTheRetriesFailTheFile) {
  E2E e2e;
  const fs::path tree = e2e.home() / "tree";
  writeFile(tree / "f.txt", "data");
  // All six attempts have to meet this fault, hence the 0 as the last argument. The test of
  // escaped names leaves that argument out and expects a single file to fail.
  e2e.emu().addFault(statusFault("superfile2", 500, "boom", 0));

  auto r = e2e.run({"upload", tree.string(), "/r"});
  const std::string local = fs::canonical(tree).string() + "/f.txt";
  const std::string failure =
      "upload " + local +
      " to /r/f.txt: upload failed after 6 attempts: upload part 0: HTTP 500 Internal Server Error: boom";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The progress line has no line feed of its own, so one comes before the failure line. The same
  // failure text appears twice: when the file fails, and again as the first failure in the closing
  // error.
  EXPECT_EQ(r.err, progressLine("f.txt", 0, 4) + "\n失败: " + failure + "\n" + summaryLine(0, "0 B", 1, 0, 1) +
                       "错误: 1 files failed to upload; first failure: " + failure + "\n");
  // The first try plus one after each of the five pauses.
  EXPECT_EQ(e2e.emu().callCount("superfile2"), 6);
  EXPECT_FALSE(e2e.emu().stat("/r/f.txt").has_value());
  EXPECT_EQ(r.err.find("access_token"), std::string::npos);
}

// What the run reports is what the service holds: a file that the service's answers never
// name is a failed upload, and a file written while it is sent is not the file that was sent.
TEST(E2EUpload, AFileNotStoredAsSentFailsTheRun) {
  struct Case {
    const char* why;
    std::vector<Fault> faults;
    bool appendWhileSent;
    std::string wantError;  // after "upload LOCAL to /r/a.txt: "
    bool wantStored;
  };
  // The delay holds the part's answer open for 1.5 s. waitForCall polls every 10 ms, so the append
  // has ample time to land while the upload is still waiting.
  Fault slowPart = fault("superfile2", FaultKind::Delay);
  slowPart.delay = 1500ms;
  // The three cases separate recovery from failure. One missing record is made good and the run
  // succeeds; records missing from every answer use up the tries; a file that grew is refused
  // although its part was accepted.
  const std::vector<Case> cases = {
      {"one creation answered without the record", {fault("create", FaultKind::NoRecord)}, false, "", true},
      {"no answer names the file",
       {fault("*", FaultKind::NoRecord, 0)},
       false,
       "upload failed after 3 attempts: create /r/a.txt: Baidu answered without the created file's record",
       false},
      {"bytes appended while the part is sent", {slowPart}, true, "LOCAL changed while it was uploaded", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    E2E e2e;
    const fs::path local = e2e.home() / "a.txt";
    writeFile(local, "abc");
    for (const auto& f : tc.faults) e2e.emu().addFault(f);
    auto p = e2e.start({"upload", local.string(), "/r/a.txt"});
    if (tc.appendWhileSent) {
      // Appending before the part call is seen could let the program read the longer file from the
      // start, and then there would be no change to detect.
      ASSERT_TRUE(waitForCall(e2e, "superfile2")) << "the part upload never started";
      std::ofstream(local, std::ios::app) << "def";
    }
    auto r = p->wait(60s);
    if (tc.wantStored) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(e2e.emu().readFile("/r/a.txt").value_or("<missing>"), "abc");
      continue;
    }
    std::string want = tc.wantError;
    // The home directory differs from run to run, so the table holds the word LOCAL and the path
    // takes the place of its five letters here. The text of the second case has no such word and
    // stays as it is.
    if (auto at = want.find("LOCAL"); at != std::string::npos) want.replace(at, 5, local.string());
    EXPECT_EQ(r.status, 1);
    // The progress reaches 3/3 before the error: the part itself went through, and the failure
    // comes in the steps after it. A single file ends with one error line, without a failure line
    // or a summary.
    EXPECT_EQ(r.err, progressLine("a.txt", 0, 3) + progressLine("a.txt", 3, 3) + "\n错误: upload " + local.string() +
                         " to /r/a.txt: " + want + "\n");
    EXPECT_EQ(e2e.emu().callCount("superfile2"), 1) << "the part is sent once: the service completes a try from it";
    if (tc.appendWhileSent) EXPECT_FALSE(e2e.emu().stat("/r/a.txt").has_value());
  }
}

TEST(E2EUpload, InterruptEndsTheRunPromptly) {
  struct Case {
    const char* why;
    bool tree;
  } cases[] = {{"directory: the summary of what was done", true}, {"single file: the file's error, no summary", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    E2E e2e;
    const fs::path tree = e2e.home() / "tree";
    writeFile(tree / "a.txt", "a");
    writeFile(tree / "b.txt", "b");
    Fault slow = fault("superfile2", FaultKind::Delay, 0);
    // Thirty seconds is far beyond the one-second limit checked below, so a run that waited for
    // the pending answer before ending would fail the test.
    slow.delay = 30s;
    e2e.emu().addFault(slow);

    const std::string source = c.tree ? tree.string() : (tree / "a.txt").string();
    auto p = e2e.start({"upload", source, c.tree ? "/r" : "/r/a.txt"});
    // The signal must arrive during the transfer. Sent earlier, it could end the process before
    // the first progress line that both cases expect.
    ASSERT_TRUE(waitForCall(e2e, "superfile2")) << "the part upload never started";
    const auto start = std::chrono::steady_clock::now();
    p->signal(SIGINT);
    auto r = p->wait(10s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    if (c.tree) {
      // The file cut off counts neither as uploaded nor as failed, and b.txt has no progress line
      // because the walk stopped before it. The single file instead names itself in the error.
      EXPECT_EQ(r.err, progressLine("a.txt", 0, 1) + "\n" + summaryLine(0, "0 B", 1, 0, 0) + "错误: 已取消\n");
    } else {
      EXPECT_EQ(r.err, progressLine("a.txt", 0, 1) + "\n错误: upload " + source + " to /r/a.txt: 已取消\n");
    }
    EXPECT_FALSE(e2e.emu().stat("/r/a.txt").has_value());
    EXPECT_FALSE(e2e.emu().stat("/r/b.txt").has_value());
  }
}

// A directory that cannot be read leaves its files behind: a failure line, counted in the
// summary, and exit status 1. Root reads a directory whatever its mode, so a run as root gives
// up the two capabilities that let it.
TEST(E2EUpload, AnUnreadableDirectoryFailsTheRun) {
  E2E e2e;
  const fs::path tree = e2e.home() / "tree";
  writeFile(tree / "a.txt", "a");
  writeFile(tree / "locked" / "inside.txt", "never read");
  std::vector<std::string> argv;
  if (::geteuid() == 0) {
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs setpriv to run without CAP_DAC_OVERRIDE as root";
    // When root executes a program, its permitted capabilities come from the inheritable and the
    // bounding sets together. Both must lose the two entries, or the new process would get them
    // back and read the directory.
    argv = {"/usr/bin/setpriv", "--inh-caps=-dac_override,-dac_read_search",
            "--bounding-set=-dac_override,-dac_read_search"};
  }
  // The command is put together here because of the optional prefix, so the test environment has
  // to be passed on by hand through the options below.
  argv.insert(argv.end(), {NETDRIFT_BINARY, "upload", tree.string(), "/r"});
  // The mode changes after the file inside is written and after the possible skip above, so
  // neither is affected by a locked directory.
  fs::permissions(tree / "locked", fs::perms::none);
  ProcessOptions opts;
  opts.env = e2e.env();
  auto r = runProcess(argv, opts);
  // Access comes back before any assertion, so whatever lists or deletes the tree later can enter
  // the directory again, even when a check fails.
  fs::permissions(tree / "locked", fs::perms::owner_all);

  const std::string locked = fs::canonical(tree).string() + "/locked";
  const std::string failure = "upload " + locked + " to /r/locked: open " + locked + ": 权限不够";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The locked directory counts twice: as one of the two directories handled, and as the one
  // failure. The walk goes on past such a failure, and a.txt is uploaded all the same.
  EXPECT_EQ(r.err, progressLine("a.txt", 0, 1) + progressLine("a.txt", 1, 1) + "\n失败: " + failure + "\n" +
                       summaryLine(1, "1 B", 2, 0, 1) + "错误: 1 files failed to upload; first failure: " + failure +
                       "\n");
  EXPECT_EQ(e2e.emu().readFile("/r/a.txt").value_or("<missing>"), "a");
  EXPECT_FALSE(e2e.emu().stat("/r/locked/inside.txt").has_value());
}

// Local names are data: their control characters reach standard error escaped, in the
// progress, skip and failure lines and in the final error line alike.
TEST(E2EUpload, ControlCharactersInLocalNamesAreEscaped) {
  E2E e2e;
  const fs::path tree = e2e.home() / "tree";
  // A \x escape in C++ takes in every hexadecimal digit that follows it, so a new name must not
  // put a digit or a letter from a to f right after one.
  const std::string failing = "a\x1b]0;title\x07\tfail\n.bin";  // first in byte order: meets the fault
  const std::string uploaded = "b\x1b[31m\tred.txt";
  const std::string link = "c\x1b[2J\rlink";
  writeFile(tree / failing, "f");
  writeFile(tree / uploaded, "ok");
  fs::create_symlink(uploaded, tree / link);
  // This fault strikes one call, so the name that sorts first takes it and the second file goes
  // through. Renaming the files so that their order changes would swap the expected lines.
  e2e.emu().addFault(statusFault("precreate", 400, "refused"));

  auto r = e2e.run({"upload", tree.string(), "/r"});
  EXPECT_EQ(r.status, 1);
  const std::string root = fs::canonical(tree).string();
  const std::string failingShown = "a\\x1b]0;title\\x07\\tfail\\n.bin";
  const std::string uploadedShown = "b\\x1b[31m\\tred.txt";
  // The lines are searched for one by one because the failure text continues after the remote path
  // with details this test does not fix.
  for (const std::string& line : {progressLine(failingShown, 0, 1) + "\n失败: upload " + root + "/" + failingShown +
                                      " to /r/" + failingShown + ": ",
                                  progressLine(uploadedShown, 0, 2) + progressLine(uploadedShown, 2, 2) + "\n",
                                  "跳过 " + root + "/c\\x1b[2J\\rlink: 符号链接不会被跟随\n",
                                  "错误: 1 files failed to upload; first failure: upload " + root + "/" + failingShown +
                                      " to /r/" + failingShown}) {
    EXPECT_NE(r.err.find(line), std::string::npos) << "missing: " << line << "\nin: " << r.err;
  }
  // Carriage return and line feed are left out of this check, since the progress updates and the
  // line ends use them themselves.
  for (const char raw : {'\x1b', '\x07', '\t'}) EXPECT_EQ(r.err.find(raw), std::string::npos) << int(raw);
  // Escaping is for display alone: the service holds the file under its raw name, control
  // characters included.
  EXPECT_EQ(e2e.emu().readFile("/r/" + uploaded).value_or("<missing>"), "ok");
}

// About a minute and several GiB of disk and memory; run with NETDRIFT_E2E_LARGE=1.
TEST(E2EUpload, OneGibibyteRoundTrip) {
  // The size makes 256 parts of 4 MiB, and the content is held in memory as well as on disk.
  if (!std::getenv("NETDRIFT_E2E_LARGE")) GTEST_SKIP() << "set NETDRIFT_E2E_LARGE=1 to run";
  E2E e2e;
  const std::int64_t size = std::int64_t{1} << 30;
  const fs::path local = e2e.home() / "large.bin";
  const std::string content = pattern(static_cast<size_t>(size), 3);
  writeFile(local, content);
  auto r = e2e.run({"upload", local.string(), "/large.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Just the tail is compared. The updates between the first and the last depend on which part
  // finishes first, so the whole text cannot be predicted.
  EXPECT_EQ(r.err.substr(r.err.size() - summaryLine(1, "1.0 GiB", 0, 0, 0).size()), summaryLine(1, "1.0 GiB", 0, 0, 0));
  EXPECT_NE(r.err.find(progressLine("large.bin", size, size) + "\n"), std::string::npos);
  expectReadsBack(e2e, "/large.bin", content);
}

namespace {

// The lines of a run with several transfers that are not the summary, sorted: their order
// follows which file finishes first.
std::vector<std::string> sortedLines(const std::string& text, const std::string& summary) {
  std::vector<std::string> lines;
  std::string rest = text;
  // The summary ends in its own line feed, so cutting it out leaves no empty line behind, wherever
  // it stood. If the text does not contain it, nothing is cut and the actual summary stays among
  // the lines, where the callers' checks reject it.
  if (const auto at = rest.find(summary); at != std::string::npos) rest.erase(at, summary.size());
  for (size_t start = 0; start < rest.size();) {
    const size_t end = rest.find('\n', start);
    lines.push_back(rest.substr(start, end - start));
    // Text without a final line feed ends here. Without this break, npos + 1 would wrap round to 0
    // and the loop would start again from the beginning. With a final line feed the loop condition
    // ends it, and no empty element is added: "b\na\n" gives "a" and "b".
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The wording expected from runs with --skip-unchanged, which count the files left alone between
// those sent and the directories. Runs without the option are checked against summaryLine.
std::string unchangedSummary(int files, const std::string& bytes, int unchanged, int dirs, int skipped, int failed) {
  return "完成：成功上传 " + std::to_string(files) + " 个文件（" + bytes + "），未改动 " + std::to_string(unchanged) +
         " 个文件，处理 " + std::to_string(dirs) + " 个目录，跳过 " + std::to_string(skipped) + " 项，失败 " +
         std::to_string(failed) + " 个文件\n";
}

}  // namespace

// Twelve files eight at a time, one of whose names is a remote directory: the others finish
// and read back, the failure is counted, the membership level is asked once.
TEST(E2EUpload, EightTransfersWithOneFailedFile) {
  E2E e2e;
  const fs::path tree = e2e.home() / "tree";
  // Joining an empty element adds nothing but a separator, so f0 to f5 lie in the root and f6 to
  // f11 in sub. Each file has its own length, from 100 to 111 bytes, so a mix-up between parallel
  // transfers shows in the read-back.
  for (int i = 0; i < 12; ++i) writeFile(tree / (i < 6 ? "" : "sub") / ("f" + std::to_string(i)), pattern(100 + i, i));
  ASSERT_TRUE(e2e.emu().mkdir("/r/f3"));  // another type at the name

  auto r = e2e.run({"upload", tree.string(), "/r", "--transfers", "8"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // f3 is missing from the sum, which makes 1163 bytes, or 1.1 KiB. The directories are the root
  // and sub.
  const std::string summary = summaryLine(11, "1.1 KiB", 2, 0, 1);  // 11 × 100 bytes and 63 more
  EXPECT_NE(r.err.find(summary), std::string::npos) << r.err;
  const auto lines = sortedLines(r.err, summary);
  std::vector<std::string> uploaded;
  std::string failed, error;
  // With several transfers there are no progress updates, just one line per finished file. Any
  // line outside the three known kinds fails the test, so a stray update would be caught.
  for (const auto& line : lines) {
    if (line.rfind("已上传 ", 0) == 0)
      uploaded.push_back(line);
    else if (line.rfind("失败: ", 0) == 0)
      failed = line;
    else if (line.rfind("错误: ", 0) == 0)
      error = line;
    else
      ADD_FAILURE() << "unexpected line: " << line;
  }
  EXPECT_EQ(uploaded.size(), 11u) << r.err;
  EXPECT_EQ(uploaded.front(), "已上传 f0 (100 B)") << "the short name and the size";
  EXPECT_NE(failed.find("upload " + fs::canonical(tree).string() + "/f3 to /r/f3: "), std::string::npos) << failed;
  EXPECT_EQ(error.rfind("错误: 1 files failed to upload; first failure: upload ", 0), 0u) << error;
  EXPECT_EQ(e2e.emu().callCount("uinfo"), 1) << "the part size is asked once per run";
  for (int i = 0; i < 12; ++i) {
    if (i == 3) continue;
    const std::string remote = "/r/" + std::string(i < 6 ? "" : "sub/") + "f" + std::to_string(i);
    EXPECT_EQ(e2e.emu().readFile(remote).value_or("<missing>"), pattern(100 + i, i)) << remote;
  }
  // The failed upload must leave the directory that was in its way untouched.
  EXPECT_TRUE(e2e.emu().stat("/r/f3")->isDir);
}

// A tree uploaded, then uploaded again with --skip-unchanged: the second run lists each
// directory once, reads and sends nothing, and says so; a file changed since is sent again.
TEST(E2EUpload, ReRunWithSkipUnchangedMovesNothing) {
  // One transfer prints in the order of the walk and can be compared exactly. Four may finish in
  // any order, so their lines are sorted first.
  for (const char* transfers : {"1", "4"}) {
    SCOPED_TRACE(transfers);
    E2E e2e;
    const fs::path tree = e2e.home() / "tree";
    writeFile(tree / "a.txt", "aaa");
    writeFile(tree / "sub" / "b.txt", "bb");
    writeFile(tree / "sub" / "deep" / "c.txt", "c");
    writeFile(tree / "z.txt", "zzzz");
    auto first = e2e.run({"upload", tree.string(), "/r", "--transfers", transfers});
    ASSERT_EQ(first.status, 0) << first.err;

    // The remote root alone (every entry excluded), to tell its own lookups from the listings of
    // the tree.
    e2e.emu().clearLog();
    ASSERT_EQ(e2e.run({"upload", tree.string(), "/r", "--exclude", "*"}).status, 0);
    // Looking up the destination may cost listings of its own. Measuring them here lets the later
    // check count just the three added for the root, sub and sub/deep.
    const std::int64_t rootListings = e2e.emu().callCount("list");

    e2e.emu().clearLog();
    auto again = e2e.run({"upload", tree.string(), "/r", "--skip-unchanged", "--transfers", transfers, "--verbose"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "");
    const std::string summary = unchangedSummary(0, "0 B", 4, 3, 0, 0);
    if (std::string(transfers) == "1") {
      EXPECT_EQ(again.err, "未改动 a.txt\n未改动 sub/b.txt\n未改动 sub/deep/c.txt\n未改动 z.txt\n" + summary);
    } else {
      EXPECT_EQ(sortedLines(again.err, summary),
                (std::vector<std::string>{"未改动 a.txt", "未改动 sub/b.txt", "未改动 sub/deep/c.txt", "未改动 z.txt"}))
          << again.err;
    }
    EXPECT_EQ(e2e.emu().callCount("list"), rootListings + 3)
        << "one listing per directory: a directory its parent's listing shows is not looked up again";
    // No uinfo call means the part size is not even asked for when there is nothing to send.
    for (const char* none : {"precreate", "superfile2", "uinfo"}) EXPECT_EQ(e2e.emu().callCount(none), 0) << none;

    // Without --verbose the files left alone are only counted.
    auto quiet = e2e.run({"upload", tree.string(), "/r", "--skip-unchanged", "--transfers", transfers});
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err, summary);

    // A new time on one file (the size kept) sends that file only.
    const fs::file_time_type later = fs::last_write_time(tree / "z.txt") + std::chrono::seconds(5);
    // The time is set explicitly because the content stays the same. Five seconds is a clear step
    // even where times are compared in whole seconds.
    fs::last_write_time(tree / "z.txt", later);
    e2e.emu().clearLog();
    auto changed = e2e.run({"upload", tree.string(), "/r", "--skip-unchanged", "--transfers", transfers});
    EXPECT_EQ(changed.status, 0) << changed.err;
    // The other lines depend on the number of transfers, so only the summary is looked for: one
    // file of 4 bytes sent and three left alone.
    EXPECT_NE(changed.err.find(unchangedSummary(1, "4 B", 3, 3, 0, 0)), std::string::npos) << changed.err;
    EXPECT_EQ(e2e.emu().callCount("precreate"), 1);
    EXPECT_EQ(e2e.emu().callCount("uinfo"), 1);
  }
}

TEST(E2EUpload, TransfersOutOfRangeEndBeforeAnyCall) {
  E2E e2e;
  writeFile(e2e.home() / "f", "x");
  // These are the nearest values outside the range on either side. The source file exists, so it
  // cannot be the cause of the error.
  for (const char* n : {"0", "17"}) {
    auto r = e2e.run({"upload", (e2e.home() / "f").string(), "/f", "--transfers", n});
    EXPECT_EQ(r.status, 1) << n;
    EXPECT_EQ(r.err, "错误: --transfers must be between 1 and 16\n") << n;
  }
  EXPECT_TRUE(e2e.emu().requestLog().empty());
}

TEST(E2EUpload, InterruptWithSeveralTransfersEndsThemAll) {
  E2E e2e;
  const fs::path tree = e2e.home() / "tree";
  // Six files for four transfers leave two waiting when the signal comes. Each is one byte and so
  // a single part, which makes the count of part calls equal to the count of files under way.
  for (const char* name : {"a", "b", "c", "d", "e", "f"}) writeFile(tree / name, name);
  Fault slow = fault("superfile2", FaultKind::Delay, 0);
  slow.delay = 30s;
  e2e.emu().addFault(slow);

  auto p = e2e.start({"upload", tree.string(), "/r", "--transfers", "4"});
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // waitForCall would return at the first call, but here all four transfers have to be busy before
  // the interrupt. The long delay keeps the early ones from finishing meanwhile.
  while (e2e.emu().callCount("superfile2") < 4 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  // Exactly four, not at least four: a fifth call would mean that more files were under way than
  // --transfers allows.
  ASSERT_EQ(e2e.emu().callCount("superfile2"), 4) << "four parts under way at once";
  const auto start = std::chrono::steady_clock::now();
  p->signal(SIGINT);
  auto r = p->wait(10s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(r.status, 1);
  // With several transfers a file reports when it is done, so the interrupted ones leave no line
  // at all and, as with one transfer, are not counted as failed.
  EXPECT_EQ(r.err, summaryLine(0, "0 B", 1, 0, 0) + "错误: 已取消\n");
  EXPECT_EQ(e2e.emu().callCount("superfile2"), 4) << "no file started after the interrupt";
  EXPECT_FALSE(e2e.emu().stat("/r/a").has_value());
}
