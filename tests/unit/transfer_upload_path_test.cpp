// The tree upload against a recording client and real local trees: what is visited in which
// order, what reaches the service, what is skipped and why, how failures and an interrupt end
// the walk, and the progress reports of one file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "support/fake_remote.h"
#include "transfer/upload_path.h"

namespace netdrift::transfer {
namespace {

namespace fs = std::filesystem;

using Reports = std::vector<std::pair<std::int64_t, std::int64_t>>;

// A skip in the log: the reason's name, and its detail when it has one. The words the reader
// sees are the command's (cli's upload test).
std::string skipName(const UploadSkip& skip) {
  // The question mark survives only when a reason matches none of the cases below, so a reason
  // added without its own case shows up as "?" in a log comparison instead of leaving an unset
  // pointer.
  const char* name = "?";
  switch (skip.reason) {
    case SkipReason::Excluded:
      name = "excluded";
      break;
    case SkipReason::SymbolicLink:
      name = "symbolic link";
      break;
    case SkipReason::Unreadable:
      name = "unreadable";
      break;
    case SkipReason::NoInformation:
      name = "no information";
      break;
    case SkipReason::UnsupportedType:
      name = "unsupported type";
      break;
    case SkipReason::EmptyFile:
      name = "empty file";
      break;
    case SkipReason::Filtered:
      name = "filtered";
      break;
  }
  // A reason of Filtered with the detail "--max-size" gives "filtered --max-size". Without a
  // detail no trailing space is added, which matters because the tests compare whole log lines.
  return skip.detail.empty() ? name : std::string(name) + " " + skip.detail;
}

// Records every call, in one log with the walker's callbacks, so that tests can check the
// order of everything that happened.
class RecordingClient : public testing::FakeRemote {
 public:
  // Keeps a reference, not a copy, so the log must outlive the client. Sharing the fixture's
  // vector is what puts client calls and walker callbacks into one sequence.
  explicit RecordingClient(std::vector<std::string>& log) : log_(log) {}

  // Per local file name: the error its upload fails with.
  std::map<std::string, base::Error> uploadErrors;
  // Looked up by the full remote path as it is handed to ensureDirectory, unlike uploadErrors,
  // which is looked up by base name.
  std::map<std::string, base::Error> ensureErrors;  // per remote path
  std::optional<base::Error> mkdirAllError;
  // Progress reports the "service" makes, sent from a worker thread as the real client does;
  // when unset, one report of (size, size).
  std::optional<Reports> reports;
  // Per remote path: the bytes read from the file handed over.
  std::map<std::string, std::string> uploaded;
  // Runs at the start of each upload (for example to cancel the context).
  std::function<std::optional<base::Error>(const std::string& localPath)> beforeUpload;

  base::Status ensureDirectory(const base::Context&, std::string_view remotePath) override {
    // Logged before the error lookup, so a refused directory still appears in the log and a test
    // can show that the call was made.
    log_.push_back("ensure " + std::string(remotePath));
    if (auto it = ensureErrors.find(std::string(remotePath)); it != ensureErrors.end()) return base::fail(it->second);
    return {};
  }

  base::Status mkdirAll(const base::Context&, std::string_view remotePath) override {
    log_.push_back("mkdirall " + std::string(remotePath));
    if (mkdirAllError) return base::fail(*mkdirAllError);
    return {};
  }

  // Works in a fixed order: log the call, run the hook, return a scripted error, refuse an empty
  // file, read the bytes, then send progress. The early returns come before `uploaded` is written
  // and before any report is sent, so an entry in `uploaded` means that the announced number of
  // bytes was read.
  base::Result<baidu::File> upload(const base::Context&, const baidu::UploadSource& file, std::string_view remotePath,
                                   const baidu::UploadProgress& progress) override {
    const std::string& localPath = file.name;
    log_.push_back("upload " + localPath + " -> " + std::string(remotePath));
    if (beforeUpload) {
      if (auto err = beforeUpload(localPath)) return base::fail(*err);
    }
    // Only the last path component selects the scripted error, so two files of the same name in
    // different directories would both fail with it.
    const std::string name = fs::path(localPath).filename();
    if (auto it = uploadErrors.find(name); it != uploadErrors.end()) return base::fail(it->second);
    const std::int64_t size = file.size;
    if (size == 0) return base::fail("Baidu Netdisk API does not allow empty files");
    // What the service would get: the bytes of the descriptor, read by position as the client does.
    std::string content(static_cast<size_t>(size), '\0');
    // Reads the announced size from offset 0 and leaves the descriptor's own offset alone. A file
    // that holds fewer bytes than file.size ends in the short read error, while bytes beyond that
    // size would go unnoticed here.
    if (::pread(file.fd, content.data(), content.size(), 0) != static_cast<ssize_t>(size))
      return base::fail("read local file: short read");
    // Keyed by remote path, so a second upload to the same path replaces the first one's content.
    uploaded[std::string(remotePath)] = content;
    // An unset `reports` and an empty one differ: unset gives the default single report of (size,
    // size), while a list that is set but empty sends nothing at all.
    const Reports sent = reports.value_or(Reports{{size, size}});
    if (progress) {
      // The thread is joined before upload returns. The variables it captures by reference
      // therefore stay alive while it runs, and its reports have been delivered by the time the
      // caller looks at them.
      std::thread worker([&] {
        for (const auto& [done, total] : sent) progress(done, total);
      });
      worker.join();
    }
    return baidu::File{};
  }

  // Per remote directory: its entries; a directory not here answers with `listError`, else as
  // a missing directory does.
  std::map<std::string, std::vector<baidu::File>> remoteDirs;
  std::optional<base::Error> listError;

  using testing::FakeRemote::list;
  // An entry in remoteDirs wins over listError, so an entry with an empty vector stands for a
  // directory that exists and holds nothing. The using-declaration above keeps overloads of list
  // from the base class visible, which this override would otherwise hide.
  base::Result<std::vector<baidu::File>> list(const base::Context&, std::string_view remotePath) override {
    log_.push_back("list " + std::string(remotePath));
    if (auto it = remoteDirs.find(std::string(remotePath)); it != remoteDirs.end()) return it->second;
    if (listError) return base::fail(*listError);
    // Wraps baidu::errNotFound() so that a missing directory differs from a listing that failed
    // for another reason. The skipUnchanged tests expect the two to be handled differently: after
    // not-found the file is uploaded, after listError it is counted as failed.
    return base::fail(base::wrapText("remote path not found", baidu::errNotFound()));
  }

 private:
  std::vector<std::string>& log_;
};

// Gives each test a fresh temporary directory with the source tree in src_, leaving room beside it
// in top_ for files and links outside the tree. The client's calls and the skipped and failed
// callbacks share log_, so their relative order can be compared, while progress goes into its own
// list because it may arrive from other threads.
class UploadPath : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/netdrift-upload-path-XXXXXX";
    // mkdtemp replaces the X characters in tmpl itself, which is why the template is a local array
    // and not a string literal.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // Resolved because /tmp may itself be a link. The callbacks name entries below the resolved
    // root, so expected paths built from an unresolved src_ would not match them.
    top_ = fs::canonical(tmpl);
    src_ = top_ / "src";
    fs::create_directories(src_);
  }
  void TearDown() override {
    // The error code overloads keep a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    // Adds rights on top_ alone, not on what lies below it. A test that takes rights away from a
    // directory deeper in the tree has to give them back itself, or the removal that follows may
    // fail.
    fs::permissions(top_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(top_, ec);
  }

  // Creates missing parent directories and replaces an existing file. The temporary stream is
  // closed at the end of its statement, so the content is written out before the path is returned
  // and a stat or an upload can follow directly.
  fs::path file(const std::string& rel, const std::string& content) {
    const fs::path p = src_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  fs::path dir(const std::string& rel) {
    fs::create_directories(src_ / rel);
    return src_ / rel;
  }
  // The target is stored as given, without a check that it exists. A relative target is resolved
  // from the link's own directory, so link("a.txt", "to-file") leads to src/a.txt, and a name that
  // does not exist gives a dangling link.
  fs::path link(const std::string& target, const std::string& rel) {
    fs::create_symlink(target, src_ / rel);
    return src_ / rel;
  }
  fs::path fifo(const std::string& rel) {
    const fs::path p = src_ / rel;
    // EXPECT and not ASSERT, because the fatal form returns without a value and so cannot be used
    // in a function that returns a path.
    EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
    return p;
  }

  // Options whose callbacks append to the log.
  UploadPathOptions recordingOptions(std::vector<std::string> excludes = {}) {
    // The callbacks capture the fixture, so these options must not outlive it. Tests that need
    // more than the excludes take this object and set further fields, or replace a callback,
    // before calling uploadLocalPath.
    UploadPathOptions o;
    o.excludes = std::move(excludes);
    // With several transfers, progress for different files comes from several workers at once.
    o.progress = [this](const std::string& local, const std::string& remote, std::int64_t sent, std::int64_t total) {
      std::lock_guard lk(recordMu_);
      progress_.push_back({local + " -> " + remote, {sent, total}});
    };
    o.skipped = [this](const std::string& local, const UploadSkip& skip) {
      log_.push_back("skip " + local + ": " + skipName(skip));
    };
    o.failed = [this](const std::string& local, const std::string& remote, const base::Error& err) {
      log_.push_back("failed " + local + " -> " + remote + ": " + err.message());
    };
    return o;
  }

  // The short way for tests that need nothing but excludes. It runs on the fixture's context and
  // client, so errors scripted on client_ and a cancelled ctx_ take effect here too.
  UploadPathResult upload(const std::string& local, const std::string& remote, std::vector<std::string> excludes = {}) {
    return uploadLocalPath(ctx_, client_, local, remote, recordingOptions(std::move(excludes)));
  }

  // Builds a path in the spelling the callbacks are expected to use, which is the resolved source
  // root followed by the relative name.
  std::string under(const std::string& rel) const { return (src_ / rel).string(); }

  fs::path top_, src_;
  std::vector<std::string> log_;
  std::vector<std::pair<std::string, std::pair<std::int64_t, std::int64_t>>> progress_;
  std::mutex recordMu_;  // guards progress_
  // googletest builds a new fixture for each test, so an interrupt raised through this context in
  // one test does not reach the next.
  base::Context ctx_ = base::Context::background().withCancel();
  // Declared after log_, whose reference it keeps. Members are destroyed in reverse order, so the
  // log outlives the client.
  RecordingClient client_{log_};
};

// Five numbers of the same type in a row, so a swapped pair still compiles; the order is files,
// directories, skipped, failed, bytes. The unchanged count is not set here, and a test that
// expects one sets it on the returned value.
UploadPathSummary summaryOf(std::int64_t files, std::int64_t dirs, std::int64_t skipped, std::int64_t failed,
                            std::int64_t bytes) {
  UploadPathSummary s;
  s.files = files;
  s.directories = dirs;
  s.skipped = skipped;
  s.failed = failed;
  s.bytes = bytes;
  return s;
}

// Turns success into a fixed word so that one EXPECT_EQ covers both outcomes and prints the error
// text when they differ.
std::string textOf(const base::Status& st) { return st ? "<ok>" : st.error().message(); }

// The result is absolute for any spelling in the table, and ".." cannot climb above the root. In
// "/a/../../b" the first ".." cancels a, the second has nothing left to remove, and "/b" remains.
TEST(CleanUploadRemotePath, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},      {".", "/"},           {"/", "/"},    {"a/b/", "/a/b"}, {"/a//b/./c", "/a/b/c"},
      {"../x", "/x"}, {"/a/../../b", "/b"}, {"//x", "/x"}, {"a/..", "/"},    {"/backup", "/backup"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanUploadRemotePath(in), want) << "input \"" << in << "\"";
}

// Two outcomes are expected: the part below the cleaned target when the remote path lies under it,
// otherwise only the base name. With target "/back" the prefix to match is "/back/", which
// "/backup/a.txt" does not start with, so "a.txt" is the answer.
TEST(UploadProgressPath, Table) {
  struct Case {
    const char* target;
    const char* remote;
    const char* want;
    const char* why;
  } cases[] = {
      {"/backup", "/backup/a/b.txt", "a/b.txt", "path below the target"},
      {"backup/", "/backup/a/b.txt", "a/b.txt", "target as typed is cleaned first"},
      {"/x/b.txt", "/x/b.txt", "b.txt", "the target is the file itself"},
      {"/", "/a/b.txt", "b.txt", "root target: the prefix // never matches"},
      {"", "/a/b.txt", "b.txt", "empty target is the root"},
      {"/back", "/backup/a.txt", "a.txt", "a name prefix is not a directory prefix"},
  };
  for (const auto& c : cases) EXPECT_EQ(uploadProgressPath(c.target, c.remote), c.want) << c.why;
}

// Only the type shows in the result. Permission bits in the input leave no trace, so a regular
// file of mode 0755 gives ten dashes. A character device is the one entry with two leading letters
// and is therefore eleven characters long.
TEST(UploadFileTypeString, Table) {
  const std::pair<mode_t, const char*> cases[] = {
      {S_IFIFO | 0644, "p---------"},  {S_IFSOCK, "S---------"}, {S_IFBLK, "D---------"},
      {S_IFCHR | 0600, "Dc---------"}, {S_IFDIR, "d---------"},  {S_IFLNK, "L---------"},
      {S_IFREG | 0755, "----------"},
  };
  for (const auto& [mode, want] : cases) EXPECT_EQ(uploadFileTypeString(mode), want) << std::oct << mode;
}

// For a single file the remote argument names the file itself and not a directory to put it in:
// "x/b.txt" becomes "/x/b.txt" and the local name a.txt appears nowhere in it.
TEST_F(UploadPath, SingleFileGoesToExactlyTheRemotePath) {
  const auto local = file("a.txt", "abc");
  auto r = upload(local, "x/b.txt");
  EXPECT_EQ(textOf(r.status), "<ok>");
  EXPECT_EQ(r.summary, summaryOf(1, 0, 0, 0, 3));
  EXPECT_EQ(log_, std::vector<std::string>{"upload " + local.string() + " -> /x/b.txt"}) << "no directory calls";
}

// The rule under test is one opening report of 0, then the client's reports, then a closing report
// only if the last one fell short of the total. For (3, 3) followed by (2, 3) the closing (3, 3)
// is expected even though the total was reached once before.
TEST_F(UploadPath, ProgressStartsAtZeroAndEndsAtTheSizeOnce) {
  struct Case {
    Reports fromClient;
    Reports want;
    const char* why;
  } cases[] = {
      {{{3, 3}}, {{0, 3}, {3, 3}}, "client reached the total: no duplicate 100%"},
      {{{1, 3}, {3, 3}}, {{0, 3}, {1, 3}, {3, 3}}, "reports pass on unchanged"},
      {{}, {{0, 3}, {3, 3}}, "no report at all: one final update"},
      {{{2, 3}}, {{0, 3}, {2, 3}, {3, 3}}, "last report short of the total: one final update"},
      {{{3, 3}, {2, 3}}, {{0, 3}, {3, 3}, {2, 3}, {3, 3}}, "only the last report counts"},
  };
  const auto local = file("a.txt", "abc");
  for (const auto& c : cases) {
    progress_.clear();
    // The assignment always sets the optional, so the case with an empty list makes the client
    // silent instead of falling back to its default report.
    client_.reports = c.fromClient;
    auto r = upload(local, "/x/a.txt");
    // Fatal, since the comparison of reports below says nothing useful about an upload that
    // failed.
    ASSERT_TRUE(r.status) << textOf(r.status);
    Reports got;
    for (const auto& [where, report] : progress_) {
      EXPECT_EQ(where, local.string() + " -> /x/a.txt");
      got.push_back(report);
    }
    EXPECT_EQ(got, c.want) << c.why;
  }
}

// A source named directly is treated differently from the same entry found in a tree. Here a link
// to a file is followed and an empty file reaches the client, whose refusal becomes the status; in
// the tree test below both are skips and the status stays ok.
TEST_F(UploadPath, SingleSourceCases) {
  const auto plain = file("a.txt", "abc");
  const auto empty = file("empty.txt", "");
  const auto pipe = fifo("pipe");
  const auto toFile = link("a.txt", "to-file");
  const auto missing = src_ / "missing";
  struct Case {
    std::string local;
    std::vector<std::string> excludes;
    std::string wantStatus;
    UploadPathSummary want;
    std::vector<std::string> wantLog;
    const char* why;
  } cases[] = {
      {plain,
       {"*.txt"},
       "<ok>",
       summaryOf(0, 0, 1, 0, 0),
       {"skip " + plain.string() + ": excluded"},
       "base name matches"},
      {plain,
       {"src/a.txt"},
       "<ok>",
       summaryOf(1, 0, 0, 0, 3),
       {"upload " + plain.string() + " -> /r"},
       "a pattern with a slash meets only the one-segment base name"},
      {empty,
       {},
       "upload " + empty.string() + " to /r: Baidu Netdisk API does not allow empty files",
       summaryOf(0, 0, 0, 0, 0),
       {"upload " + empty.string() + " -> /r"},
       "a single empty file is the client's to refuse, and is no counted failure"},
      {pipe, {}, "unsupported local file type: " + pipe.string(), summaryOf(0, 0, 0, 0, 0), {}, "named pipe"},
      {toFile,
       {},
       "<ok>",
       summaryOf(1, 0, 0, 0, 3),
       {"upload " + toFile.string() + " -> /r"},
       "a link to a file is followed as the source"},
      {missing,
       {},
       "stat local source: stat " + missing.string() + ": 文件或目录不存在",
       summaryOf(0, 0, 0, 0, 0),
       {},
       "missing source"},
      {plain,
       {"ok", "[abc"},
       "invalid exclude pattern \"[abc\": syntax error in pattern",
       summaryOf(0, 0, 0, 0, 0),
       {},
       "patterns are checked before the source"},
      {missing, {"/"}, "exclude pattern cannot be empty", summaryOf(0, 0, 0, 0, 0), {}, "empty pattern"},
  };
  for (const auto& c : cases) {
    log_.clear();
    progress_.clear();
    auto r = upload(c.local, "/r", c.excludes);
    EXPECT_EQ(textOf(r.status), c.wantStatus) << c.why;
    EXPECT_EQ(r.summary, c.want) << c.why;
    EXPECT_EQ(log_, c.wantLog) << c.why;
    // This covers the empty file too. It does reach the client, as its log line shows, yet not
    // even an opening report of 0 bytes is expected for it.
    if (r.summary.files == 0) {
      EXPECT_TRUE(progress_.empty()) << c.why;
    }
  }
}

// One tree with every kind of entry; the log is the order of everything that happened.
TEST_F(UploadPath, TreeVisitsInByteOrderAndSkipsWhatCannotBeUploaded) {
  // Order is by byte value: 'B' is 0x42 and 'a' is 0x61, so B.txt comes first, where a sort that
  // ignores case would put it second. Directories are sorted among the files by name, so in sub
  // the walk meets c.txt, then all of deeper, then empty.
  file("B.txt", "b");
  file("a.txt", "aa");
  // The whole directory is expected as a single skip of build, with no line for the file inside it
  // and no remote directory created.
  file("build/x.txt", "excluded with its directory");
  file("sub/c.txt", "cccc");
  file("sub/empty", "");
  file("sub/z.log", "excluded by base name at depth");
  dir("sub/deeper");
  file("sub/deeper/d.txt", "ddd");
  dir("sub/hollow");
  link("sub", "link-dir");
  link("a.txt", "link-file");
  link("nowhere", "link-dangling");
  fifo("pipe");
  const std::vector<std::string> want = {
      "mkdirall /dst",
      "upload " + under("B.txt") + " -> /dst/B.txt",
      "upload " + under("a.txt") + " -> /dst/a.txt",
      "skip " + under("build") + ": excluded",
      "skip " + under("link-dangling") + ": symbolic link",
      "skip " + under("link-dir") + ": symbolic link",
      "skip " + under("link-file") + ": symbolic link",
      "skip " + under("pipe") + ": unsupported type p---------",
      "ensure /dst/sub",
      "upload " + under("sub/c.txt") + " -> /dst/sub/c.txt",
      "ensure /dst/sub/deeper",
      "upload " + under("sub/deeper/d.txt") + " -> /dst/sub/deeper/d.txt",
      "skip " + under("sub/empty") + ": empty file",
      "ensure /dst/sub/hollow",
      "skip " + under("sub/z.log") + ": excluded",
  };
  const auto viaLink = fs::path(top_ / "via-link");
  fs::create_directory_symlink(src_, viaLink);
  // The callbacks name entries below the resolved root whichever way the source was typed.
  const fs::path cwd = fs::current_path();
  // The working directory belongs to the whole process. It is changed so that the relative source
  // "via-link/" resolves, and set back after the loop. The loop uses only non-fatal checks, so a
  // mismatch does not jump past that step.
  fs::current_path(top_);
  for (const std::string& source : {src_.string(), src_.string() + "/", viaLink.string(), std::string("via-link/")}) {
    log_.clear();
    progress_.clear();
    auto r = upload(source, "dst/", {"build", "*.log"});
    EXPECT_EQ(textOf(r.status), "<ok>") << source;
    // The four directories are /dst, sub, deeper and hollow. The seven skips are build, the three
    // links, the pipe, sub/empty and sub/z.log. Skipped files add nothing to the bytes, which
    // makes 10.
    EXPECT_EQ(r.summary, summaryOf(4, 4, 7, 0, 1 + 2 + 4 + 3)) << source;
    EXPECT_EQ(log_, want) << source;
    EXPECT_EQ(progress_.size(), 8u) << "two reports per file: " << source;
  }
  fs::current_path(cwd);
}

// The filter given in the options decides alone: its rules while the walk goes down, its limits
// once a file's information is read (after the checks that make a file unfit anyway), and the
// count announced before the walk is of what it takes.
TEST_F(UploadPath, AFilterLeavesOutWhatItsRulesAndLimitsDoNotTake) {
  file("a.txt", "aa");
  file("big.txt", std::string(50, 'b'));
  file("empty.txt", "");
  file("keep.log", "log");
  file("logs/x.log", "xx");
  file("notes/n.md", "nn");
  file("tmp/t.txt", "tt");
  // The order of the rules matters. keep.log also fits "*.log" but is expected to be taken, since
  // the rule that includes it stands first. notes/n.md fits no rule and is left out as
  // "--include", and big.txt with 50 bytes passes "*.txt" but exceeds the size limit of 10.
  auto filter = Filter::make({{true, "keep.log"}, {false, "*.log"}, {false, "tmp"}, {true, "*.txt"}},
                             FilterLimits{std::nullopt, 10, std::nullopt, std::nullopt});
  ASSERT_TRUE(filter.has_value());
  UploadPathOptions options = recordingOptions({"a.txt"});  // the filter holds instead of these
  options.filter = *filter;
  // Starts at -1 so that a planned callback that is not called cannot be mistaken for one that
  // announces zero files.
  std::int64_t plannedFiles = -1, plannedBytes = -1;
  options.planned = [&](std::int64_t files, std::int64_t bytes) {
    plannedFiles = files;
    plannedBytes = bytes;
  };
  auto r = uploadLocalPath(ctx_, client_, src_.string(), "/dst", options);
  EXPECT_EQ(textOf(r.status), "<ok>");
  const std::vector<std::string> want = {
      "mkdirall /dst",
      "upload " + under("a.txt") + " -> /dst/a.txt",
      "skip " + under("big.txt") + ": filtered --max-size",
      "skip " + under("empty.txt") + ": empty file",
      "upload " + under("keep.log") + " -> /dst/keep.log",
      "ensure /dst/logs",
      "skip " + under("logs/x.log") + ": excluded",
      "ensure /dst/notes",
      "skip " + under("notes/n.md") + ": filtered --include",
      "skip " + under("tmp") + ": excluded",
  };
  EXPECT_EQ(log_, want);
  // Only a.txt with 2 bytes and keep.log with 3 pass both the rules and the limits, so the
  // announced numbers equal what the summary reports as uploaded.
  EXPECT_EQ(plannedFiles, 2);
  EXPECT_EQ(plannedBytes, 5);
  // The directories are /dst, logs and notes. The last two are created although nothing in them is
  // taken, because no rule excludes the directories themselves, while tmp is excluded by name and
  // counts as one of the five skips.
  EXPECT_EQ(r.summary, summaryOf(2, 3, 5, 0, 5));

  // A single file is held to the same filter by its name.
  log_.clear();
  // Being filtered out is not an error even when it leaves nothing to do: the status is ok and the
  // client is not called.
  auto one = uploadLocalPath(ctx_, client_, under("notes/n.md"), "/one.md", options);
  EXPECT_EQ(textOf(one.status), "<ok>");
  EXPECT_EQ(log_, (std::vector<std::string>{"skip " + under("notes/n.md") + ": filtered --include"}));
}

// The root needs care when a name is joined to it, since "/" plus "/f.txt" must not become
// "//f.txt". The empty string and "." are further spellings of the root.
TEST_F(UploadPath, RemoteRootSpellings) {
  file("f.txt", "f");
  struct Case {
    const char* remote;
    const char* mkdirAll;
    const char* uploaded;
  } cases[] = {
      {"", "/", "/f.txt"},           {".", "/", "/f.txt"}, {"/", "/", "/f.txt"}, {"a/b/", "/a/b", "/a/b/f.txt"},
      {"/x/../y", "/y", "/y/f.txt"},
  };
  for (const auto& c : cases) {
    log_.clear();
    auto r = upload(src_, c.remote);
    ASSERT_TRUE(r.status) << textOf(r.status);
    EXPECT_EQ(log_, (std::vector<std::string>{std::string("mkdirall ") + c.mkdirAll,
                                              "upload " + under("f.txt") + " -> " + c.uploaded}))
        << "remote \"" << c.remote << "\"";
  }
}

// The target directory is created and counted even though there is nothing to put into it.
TEST_F(UploadPath, EmptySourceDirectoryCountsOnlyTheRoot) {
  auto r = upload(src_, "/e");
  EXPECT_EQ(textOf(r.status), "<ok>");
  EXPECT_EQ(r.summary, summaryOf(0, 1, 0, 0, 0));
  EXPECT_EQ(log_, std::vector<std::string>{"mkdirall /e"});
}

// Listing failures are injected through the walk: tests often run as root, which can list
// any directory whatever its permissions. None of the directory's files is uploaded, so the
// directory is a failure of the run, not a skip.
TEST_F(UploadPath, UnlistableDirectoryIsCreatedCountedAndFailed) {
  file("locked/inside.txt", "never seen");
  file("z.txt", "z");
  const std::string locked = under("locked");
  // Wraps the standard walk so that the locked directory is visited twice: first as an ordinary
  // entry, then, if the visitor agreed to descend, again with a listing error. The guard passes
  // through other paths, visits that already carry an error, and answers other than Continue. The
  // second answer goes back to the standard walk, and since inside.txt is missing from the
  // expected log, it must stop the descent.
  const UploadWalk walk = [&](const std::string& root, const UploadWalkVisit& visit) {
    return standardUploadWalk(
        root,
        [&](const std::string& path, const UploadWalkEntry* entry,
            const base::Error* err) -> base::Result<UploadWalkAction> {
          auto answer = visit(path, entry, err);
          if (path != locked || err != nullptr || !answer || *answer != UploadWalkAction::Continue) return answer;
          const base::Error listing = base::Error::make("open " + locked + ": 权限不够");
          return visit(path, entry, &listing);
        });
  };
  auto r = uploadLocalDirectory(ctx_, client_, src_, "/dst", walk, recordingOptions());
  const std::string failure = "upload " + locked + " to /dst/locked: open " + locked + ": 权限不够";
  EXPECT_EQ(textOf(r.status), "1 files failed to upload; first failure: " + failure);
  // One file of one byte for z.txt, two directories for /dst and /dst/locked, and one failure. The
  // directory counts both as created and as failed, because it was made remotely before its
  // listing failed.
  EXPECT_EQ(r.summary, summaryOf(1, 2, 0, 1, 1));
  EXPECT_EQ(log_, (std::vector<std::string>{
                      "mkdirall /dst",
                      "ensure /dst/locked",
                      "failed " + locked + " -> /dst/locked: " + failure,
                      "upload " + under("z.txt") + " -> /dst/z.txt",
                  }));
}

TEST_F(UploadPath, UnlistableDirectoryOnDisk) {
  if (::geteuid() == 0) GTEST_SKIP() << "root lists a directory of mode 0000; the injected walk above covers this";
  file("locked/inside.txt", "never seen");
  fs::permissions(src_ / "locked", fs::perms::none);
  auto r = upload(src_, "/dst");
  // Given back before the checks, so that the directory is accessible again whatever they find.
  // TearDown restores rights on top_ only and could not remove inside.txt from a directory without
  // any.
  fs::permissions(src_ / "locked", fs::perms::owner_all);
  const std::string failure = "upload " + under("locked") + " to /dst/locked: open " + under("locked") + ": 权限不够";
  EXPECT_EQ(textOf(r.status), "1 files failed to upload; first failure: " + failure);
  EXPECT_EQ(r.summary, summaryOf(0, 2, 0, 1, 0));
  EXPECT_EQ(log_, (std::vector<std::string>{
                      "mkdirall /dst",
                      "ensure /dst/locked",
                      "failed " + under("locked") + " -> /dst/locked: " + failure,
                  }));
}

// A tree deeper than the system's longest path: each directory is reached from its parent's
// open descriptor, so depth alone never makes a directory unreadable.
TEST_F(UploadPath, TreeDeeperThanTheLongestPathIsUploaded) {
  // A single component of 200 characters is within the usual limit of 255 for one name; only the
  // sum of the components is too long.
  const std::string name(200, 'd');
  constexpr int kDepth = 25;  // 25 * 201 bytes, past PATH_MAX (4096)
  // Holds one open descriptor per level, with fds[0] for src_ and fds[i] for the directory i
  // levels down. Each level is made and opened by its bare name relative to the one before,
  // because a call with the full path would fail with ENAMETOOLONG. The descriptors are needed
  // again for the removal at the end.
  std::vector<int> fds{::open(src_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  ASSERT_GE(fds.back(), 0);
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(::mkdirat(fds.back(), name.c_str(), 0755), 0);
    fds.push_back(::openat(fds.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(fds.back(), 0);
  }
  const int out = ::openat(fds.back(), "f.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(out, 0);
  ASSERT_EQ(::write(out, "deep", 4), 4);
  ::close(out);

  auto r = upload(src_, "/dst");
  std::string remote = "/dst";
  for (int i = 0; i < kDepth; ++i) remote += "/" + name;
  remote += "/f.txt";
  EXPECT_EQ(textOf(r.status), "<ok>");
  // The root /dst and the 25 nested directories make 26.
  EXPECT_EQ(r.summary, summaryOf(1, 1 + kDepth, 0, 0, 4));
  EXPECT_EQ(client_.uploaded[remote], "deep");

  // The fixture's removal goes by path, which is too long here.
  ::unlinkat(fds.back(), "f.txt", 0);
  // Goes from the deepest level up, since a directory can be removed only once it is empty. fds[i
  // - 1] is the parent of the directory that fds[i] has open, so each step removes a name from its
  // parent, and src_ is left empty for TearDown.
  for (int i = kDepth; i > 0; --i) {
    ::close(fds[i]);
    ::unlinkat(fds[i - 1], name.c_str(), AT_REMOVEDIR);
  }
  ::close(fds[0]);
}

// Between the walk's look at a file and its upload, the file is swapped for something else:
// the upload reads only the file that was examined, or fails with a line saying how it changed.
TEST_F(UploadPath, FileChangedAfterItWasExaminedIsAFailedUpload) {
  // The size matches f.txt on purpose: a check of the size alone would accept this file and upload
  // content from outside the tree.
  const fs::path outside = top_ / "outside.txt";
  std::ofstream(outside, std::ios::binary) << "XYZ";  // same size as the file, outside the tree
  struct Case {
    const char* why;
    std::function<void(const fs::path&)> change;
    const char* inTree;      // how the change reads in a walk, which never follows links
    const char* singleFile;  // ... and for a single source, whose links are followed
  } cases[] = {
      {"a link to a file outside the tree",
       [&](const fs::path& p) {
         fs::remove(p);
         fs::create_symlink(outside, p);
       },
       "it is now a symbolic link", "it is now another file"},
      {"a FIFO, whose open must not wait for a writer",
       [](const fs::path& p) {
         fs::remove(p);
         // The fatal check returns from this lambda only and not from the test, so the upload
         // still runs on and the checks after it are reached.
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       },
       "it is now of type p---------", "it is now of type p---------"},
      {"the file grew", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "def"; },
       "its size was 3 bytes and is now 6", "its size was 3 bytes and is now 6"},
      {"another file of the same size renamed over it",
       [](const fs::path& p) {
         // Written under another name while the original still exists, so the two have different
         // inodes. Removing the original first could let the new file get the same inode number,
         // and the identity check would then see no change.
         std::ofstream(p.string() + ".new", std::ios::binary) << "new";
         fs::rename(p.string() + ".new", p);
       },
       "it is now another file", "it is now another file"},
  };
  for (const auto& c : cases) {
    for (const bool tree : {true, false}) {
      SCOPED_TRACE(std::string(c.why) + (tree ? " (tree)" : " (single file)"));
      // Starts each round from an empty source, because the previous change may have left a link,
      // a FIFO or a longer file under the name.
      fs::remove_all(src_);
      const fs::path f = file("f.txt", "abc");
      log_.clear();
      client_.uploaded.clear();
      // The first progress report comes after the file was examined and before it is opened.
      UploadPathOptions options = recordingOptions();
      options.progress = [&](const std::string&, const std::string&, std::int64_t sent, std::int64_t) {
        if (sent == 0) c.change(f);
      };
      // Runs on its own thread so that a blocked open shows up as a timeout instead of hanging the
      // test. The lambda captures by reference, so the upload has to finish before this round's
      // variables go out of scope; both paths below see to that.
      auto running = std::async(std::launch::async, [&] {
        return uploadLocalPath(ctx_, client_, tree ? src_.string() : f.string(), tree ? "/dst" : "/dst/f.txt", options);
      });
      if (running.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // Hung in the open of the FIFO: a writer lets it go.
        const int w = ::open(f.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        // The write end stays open until the upload has returned. A non-blocking open for writing
        // fails when nobody has the FIFO open for reading, so w may be -1 and is checked before it
        // is closed.
        running.wait();
        if (w >= 0) ::close(w);
        ADD_FAILURE() << "the upload waited on the changed file";
        continue;
      }
      auto r = running.get();
      const std::string failure = "upload " + f.string() + " to /dst/f.txt: open local file: " + f.string() +
                                  " changed since it was examined: " + (tree ? c.inTree : c.singleFile);
      // The same failure text is expected either way. In a tree it is counted and wrapped into the
      // closing message; for a single file it is the status itself and the failed count stays 0.
      EXPECT_EQ(textOf(r.status), tree ? "1 files failed to upload; first failure: " + failure : failure);
      EXPECT_EQ(r.summary, tree ? summaryOf(0, 1, 0, 1, 0) : summaryOf(0, 0, 0, 0, 0));
      // The streamed message is evaluated only when the check fails, and then the map is not
      // empty, so begin() can be dereferenced.
      EXPECT_TRUE(client_.uploaded.empty()) << "uploaded: " << client_.uploaded.begin()->second;
      if (tree) {
        // There is no "upload" line between the two entries: the change is noticed when the file
        // is opened, before the client is called.
        EXPECT_EQ(log_,
                  (std::vector<std::string>{"mkdirall /dst", "failed " + f.string() + " -> /dst/f.txt: " + failure}));
      }
    }
  }
}

TEST(OpenUploadFile, OpensOnlyTheExaminedRegularFile) {
  char tmpl[] = "/tmp/netdrift-open-upload-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  std::ofstream(dir / "a.txt", std::ios::binary) << "abc";
  fs::create_symlink("a.txt", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a.txt").c_str(), &st), 0);
  // Size, mode, device and inode are the facts the opened file is compared with. The cases below
  // change one at a time, for example an inode one higher or a size of 2 where the file has 3
  // bytes. Those that pass a bare S_IFREG drop the permission bits, which are therefore not part
  // of the comparison.
  const LocalFileInfo seen{3, st.st_mode, st.st_dev, st.st_ino};
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  struct Case {
    const char* name;
    LocalFileInfo seen;
    bool followLinks;
    const char* want;  // the error after "<path> ", or "<ok>"
    const char* why;
  } cases[] = {
      {"a.txt", seen, false, "<ok>", "the examined file"},
      {"a.txt", LocalFileInfo{3, S_IFREG, 0, 0}, false, "<ok>", "a walk that knows no identity checks type and size"},
      {"link", seen, false, "changed since it was examined: it is now a symbolic link", "a link is never followed"},
      {"link", seen, true, "<ok>", "unless asked, and then it leads to the examined file"},
      {"fifo", seen, false, "changed since it was examined: it is now of type p---------",
       "a FIFO opens at once, without a writer, and is refused"},
      {"a.txt", LocalFileInfo{2, S_IFREG, 0, 0}, false,
       "changed since it was examined: its size was 2 bytes and is now 3", "size"},
      {"a.txt", LocalFileInfo{3, S_IFREG, st.st_dev, st.st_ino + 1}, false,
       "changed since it was examined: it is now another file", "identity"},
      {"gone", seen, false, "", "a missing file keeps the system's error"},
  };
  for (const auto& c : cases) {
    const std::string path = (dir / c.name).string();
    auto opened = openUploadFile(dirFd, c.name, path, c.seen, c.followLinks);
    // The expected text selects one of three checks: "<ok>" reads the file back, an empty text
    // expects the system's ENOENT message with its second "open", and anything else is a refusal
    // that follows the path.
    if (std::string(c.want) == "<ok>") {
      ASSERT_TRUE(opened) << c.why << ": " << opened.error().message();
      EXPECT_EQ(opened->size(), 3) << c.why;
      // One byte more than is read and filled with zeros, so the three bytes are terminated for
      // the string comparison.
      char buf[4] = {};
      EXPECT_EQ(::pread(opened->fd(), buf, 3, 0), 3) << c.why;
      EXPECT_STREQ(buf, "abc") << c.why;
      EXPECT_EQ(opened->modTime().unix(), st.st_mtim.tv_sec) << c.why;
    } else if (std::string(c.want).empty()) {
      ASSERT_FALSE(opened) << c.why;
      EXPECT_EQ(opened.error().message(), "open local file: open " + path + ": 文件或目录不存在") << c.why;
    } else {
      ASSERT_FALSE(opened) << c.why;
      EXPECT_EQ(opened.error().message(), "open local file: " + path + " " + c.want) << c.why;
    }
  }
  ::close(dirFd);
  fs::remove_all(dir);
}

TEST_F(UploadPath, FailedFilesAreCountedAndTheWalkGoesOn) {
  file("bad1.txt", "1");
  file("bad2.txt", "22");
  file("good.txt", "333");
  // Kept in a variable because the test later looks for this very error inside the returned
  // status, which has more text around it.
  const base::Error first = base::Error::make("boom one");
  client_.uploadErrors.emplace("bad1.txt", first);
  client_.uploadErrors.emplace("bad2.txt", base::Error::make("boom two"));
  auto r = upload(src_, "/dst");
  const std::string firstText = "upload " + under("bad1.txt") + " to /dst/bad1.txt: boom one";
  EXPECT_EQ(textOf(r.status), "2 files failed to upload; first failure: " + firstText);
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(base::is(r.status.error(), first)) << "the first failure stays recognisable";
  // Only good.txt counts as uploaded, so the bytes are 3 and not the 6 of all the files together.
  EXPECT_EQ(r.summary, summaryOf(1, 1, 0, 2, 3));
  EXPECT_EQ(log_, (std::vector<std::string>{
                      "mkdirall /dst",
                      "upload " + under("bad1.txt") + " -> /dst/bad1.txt",
                      "failed " + under("bad1.txt") + " -> /dst/bad1.txt: " + firstText,
                      "upload " + under("bad2.txt") + " -> /dst/bad2.txt",
                      "failed " + under("bad2.txt") + " -> /dst/bad2.txt: upload " + under("bad2.txt") +
                          " to /dst/bad2.txt: boom two",
                      "upload " + under("good.txt") + " -> /dst/good.txt",
                  }));
  // The failed files' lines were opened at 0% and never closed by the walker.
  ASSERT_EQ(progress_.size(), 4u);
  // The four reports are the opening (0, 1) of bad1.txt, the opening (0, 2) of bad2.txt, and the
  // (0, 3) and (3, 3) of good.txt. A closing report for a failed file would push these positions
  // out of line.
  EXPECT_EQ(progress_[0].second, std::make_pair(std::int64_t{0}, std::int64_t{1}));
  EXPECT_EQ(progress_[1].second, std::make_pair(std::int64_t{0}, std::int64_t{2}));
}

TEST_F(UploadPath, InterruptDuringAnUploadEndsTheWalkWithoutAFailure) {
  file("a.txt", "a");
  file("b.txt", "b");
  file("c.txt", "c");
  dir("d");
  // Cancels while b.txt is being uploaded and fails that upload with the context's own error. The
  // walk has to tell this from an ordinary failure: the failed count stays 0, no failed line is
  // logged, and the status is the bare cancellation without "upload ... to ..." in front.
  client_.beforeUpload = [&](const std::string& local) -> std::optional<base::Error> {
    if (fs::path(local).filename() != "b.txt") return std::nullopt;
    ctx_.cancel();
    return *ctx_.err();  // what the client's transfer gives back
  };
  auto r = upload(src_, "/dst");
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(base::is(r.status.error(), base::errCanceled())) << textOf(r.status);
  EXPECT_EQ(textOf(r.status), "已取消");
  EXPECT_EQ(r.summary, summaryOf(1, 1, 0, 0, 1));
  EXPECT_EQ(log_, (std::vector<std::string>{"mkdirall /dst", "upload " + under("a.txt") + " -> /dst/a.txt",
                                            "upload " + under("b.txt") + " -> /dst/b.txt"}))
      << "no failure reported, nothing visited after the interrupt";
}

// A directory that cannot be made ends the run at once, unlike a file that fails, so b is not
// visited. The check with sameAs, together with the name of the test, asks for the error as the
// client gave it. The one directory counted is /dst, since /dst/a was refused.
TEST_F(UploadPath, RemoteDirectoryErrorsEndTheWalkUnchanged) {
  file("a/x.txt", "x");
  file("b/y.txt", "y");
  const base::Error refused = base::Error::make("remote path exists and is not a directory: /dst/a");

  client_.ensureErrors.emplace("/dst/a", refused);
  auto r = upload(src_, "/dst");
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().sameAs(refused)) << textOf(r.status);
  EXPECT_EQ(r.summary, summaryOf(0, 1, 0, 0, 0));
  EXPECT_EQ(log_, (std::vector<std::string>{"mkdirall /dst", "ensure /dst/a"}));

  log_.clear();
  // The error for /dst/a is still set, but it plays no part in this run: creating the root fails
  // first and no entry is visited.
  client_.mkdirAllError = refused;
  r = upload(src_, "/dst");
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().sameAs(refused));
  EXPECT_EQ(r.summary, summaryOf(0, 0, 0, 0, 0)) << "nothing counted before the walk";
  EXPECT_EQ(log_, std::vector<std::string>{"mkdirall /dst"});
}

TEST_F(UploadPath, WalkAnswersForUnreadableEntries) {
  // A walk may report an unreadable file (not a directory): a skip, and the walk goes on.
  file("a.txt", "a");
  const base::Error unreadable = base::Error::make("lstat " + under("gone") + ": 文件或目录不存在");
  // Calls the visitor by hand in the shapes a walk may use: the root as a directory, then a path
  // with an error and no entry, then an entry whose information function fails. This reaches both
  // skips without needing such files on disk.
  const UploadWalk walk = [&](const std::string& root, const UploadWalkVisit& visit) -> base::Status {
    UploadWalkEntry rootEntry{"src", S_IFDIR, {}, {}};
    if (auto a = visit(root, &rootEntry, nullptr); !a) return base::fail(a.error());
    auto a = visit(root + "/gone", nullptr, &unreadable);
    // The result is tested before it is dereferenced, so an error answer is reported as a failed
    // check. Continue is required because anything else would cut the walk short.
    EXPECT_TRUE(a && *a == UploadWalkAction::Continue);
    UploadWalkEntry info{
        "noinfo", S_IFREG, [] { return base::Result<LocalFileInfo>(base::fail("lstat: denied")); }, {}};
    auto b = visit(root + "/noinfo", &info, nullptr);
    EXPECT_TRUE(b && *b == UploadWalkAction::Continue);
    return {};
  };
  auto r = uploadLocalDirectory(ctx_, client_, src_, "/dst", walk, recordingOptions());
  EXPECT_EQ(textOf(r.status), "<ok>");
  // Both entries are skips and the status stays ok, in contrast to a directory that cannot be
  // listed, which counts as a failure of the run.
  EXPECT_EQ(r.summary, summaryOf(0, 1, 2, 0, 0));
  EXPECT_EQ(log_,
            (std::vector<std::string>{"mkdirall /dst", "skip " + under("gone") + ": unreadable " + unreadable.message(),
                                      "skip " + under("noinfo") + ": no information lstat: denied"}));
}

TEST(StandardUploadWalk, MissingRootIsOneVisitWithTheError) {
  const std::string root = "/nonexistent-netdrift-walk-root";
  std::vector<std::string> seen;
  auto st =
      standardUploadWalk(root,
                         [&](const std::string& path, const UploadWalkEntry* entry,
                             const base::Error* err) -> base::Result<UploadWalkAction> {
                           seen.push_back(path + (entry ? " entry" : " no entry") + (err ? " " + err->message() : ""));
                           return UploadWalkAction::Continue;
                         });
  // The walk hands the error to the visitor and leaves the decision there. Since the visitor
  // answered Continue, the walk itself ends without an error.
  EXPECT_TRUE(st);
  EXPECT_EQ(seen, std::vector<std::string>{root + " no entry lstat " + root + ": 文件或目录不存在"});
}

TEST_F(UploadPath, StandardWalkStopsAtAnErrorAnswerAndSkipsSkippedDirectories) {
  file("a/1", "x");
  file("b/2", "x");
  file("c/3", "x");
  std::vector<std::string> seen;
  const base::Error stop = base::Error::make("stop");
  auto st = standardUploadWalk(
      src_,
      [&](const std::string& path, const UploadWalkEntry* entry, const base::Error*) -> base::Result<UploadWalkAction> {
        // The root is the one path no longer than src_ and is shown as ".". For the others the
        // extra 1 drops the slash after the root, so ".../src/b/2" becomes "b/2".
        const std::string rel = path.size() > src_.string().size() ? path.substr(src_.string().size() + 1) : ".";
        seen.push_back(rel + (entry && entry->isDirectory() ? "/" : ""));
        if (rel == "a") return UploadWalkAction::SkipDirectory;
        if (rel == "b/2") return base::fail(stop);
        return UploadWalkAction::Continue;
      });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().sameAs(stop));
  // a/1 is missing because a was answered with SkipDirectory, and c is missing because the error
  // at b/2 ended the walk. The error comes back unchanged as the walk's status.
  EXPECT_EQ(seen, (std::vector<std::string>{"./", "a/", "b/", "b/2"}));
}

// ---- several files at once ----

// A client for the pooled uploads: thread-safe, it counts the uploads in flight, and each
// upload waits on `hold` (a condition with a deadline) before it ends.
class PoolClient : public testing::FakeRemote {
 public:
  // Guards the counters and is held while `hold` is evaluated, so a condition may read them
  // without locking. A hold that locked this mutex again would block forever.
  std::mutex mu;
  std::condition_variable cv;
  // `most` is a high-water mark that does not fall, so a condition such as most >= 3 stays true
  // once it has been met. A condition on inFlight would leave the last files waiting for company:
  // of ten files run three at a time, the tenth is alone.
  int inFlight = 0, most = 0, started = 0;
  std::set<std::string> failing;  // local file names whose upload fails
  // Holds an upload (under `mu`) until it answers true; the waits end at a deadline regardless.
  std::function<bool(const std::string& name)> hold;
  bool keptPartSize = false;

  base::Status ensureDirectory(const base::Context&, std::string_view) override { return {}; }
  base::Status mkdirAll(const base::Context&, std::string_view) override { return {}; }
  using testing::FakeRemote::list;
  base::Result<std::vector<baidu::File>> list(const base::Context&, std::string_view) override {
    return std::vector<baidu::File>{};
  }
  void keepUploadPartSize(std::chrono::steady_clock::duration) override { keptPartSize = true; }

  base::Result<baidu::File> upload(const base::Context& ctx, const baidu::UploadSource& file, std::string_view,
                                   const baidu::UploadProgress&) override {
    const std::string name = fs::path(file.name).filename();
    // Wakes on the interrupt too, as the real transfer does. Registered before `mu` is taken:
    // on a context already ended it runs at once.
    auto wake = ctx.onDone([this] {
      // The lock closes a gap: a waiter that has just found its condition false but is not yet
      // asleep still holds `mu`, so the notification cannot slip in between and get lost. Without
      // it an interrupted upload could sit until the ten second deadline.
      std::lock_guard l(mu);
      cv.notify_all();
    });
    // Declared after wake, so on return the lock is released before wake is destroyed. The other
    // way round, wake would be destroyed while `mu` is held, the same mutex its callback takes.
    std::unique_lock lk(mu);
    ++started;
    most = std::max(most, ++inFlight);
    cv.notify_all();
    // The result of the wait is ignored. If the deadline passes, the upload carries on, and the
    // test fails on its counts instead of hanging.
    if (hold) cv.wait_for(lk, std::chrono::seconds(10), [&] { return hold(name) || ctx.done(); });
    --inFlight;
    cv.notify_all();
    // Checked before the scripted failures, so an upload that sees the interrupt reports the
    // cancellation even when its name is in `failing`.
    if (ctx.done()) return base::fail(*ctx.err());
    if (failing.count(name)) return base::fail("refused by the service");
    return baidu::File{};
  }
};

// Ten files a.00 … a.09 of 1 to 10 bytes.
void tenFiles(const fs::path& dir) {
  for (int i = 0; i < 10; ++i) {
    // File number i has i + 1 bytes, so a.04 has 5 and all ten have 55 together, the figures the
    // summaries below are built from.
    std::ofstream(dir / ("a.0" + std::to_string(i)), std::ios::binary) << std::string(static_cast<size_t>(i + 1), 'x');
  }
}

TEST_F(UploadPath, TransfersRunAtMostThatManyFilesAtOnce) {
  for (const int transfers : {1, 3, 8}) {
    SCOPED_TRACE(transfers);
    tenFiles(src_);
    // A new client for each round, because `most` and keptPartSize keep their values and would let
    // a later round pass on an earlier one's result.
    PoolClient client;
    // Each upload waits until as many are in flight as the pool allows: a pool that runs fewer
    // never gets there (and ends at the deadline); one that runs more shows it in `most`.
    client.hold = [&](const std::string&) { return client.most >= transfers; };
    UploadPathOptions options;
    options.transfers = transfers;
    std::vector<std::string> uploaded;
    options.uploaded = [&](const std::string& local, const std::string&, std::int64_t) { uploaded.push_back(local); };
    auto r = uploadLocalPath(ctx_, client, src_, "/dst", options);
    EXPECT_EQ(textOf(r.status), "<ok>");
    EXPECT_EQ(r.summary, summaryOf(10, 1, 0, 0, 55));
    EXPECT_EQ(client.most, transfers) << "the pool's bound, reached and never passed";
    EXPECT_EQ(uploaded.size(), 10u) << "one report per finished file";
    EXPECT_EQ(client.keptPartSize, transfers > 1) << "the part size is asked once per run only with several transfers";
  }
}

TEST_F(UploadPath, AFailedFileAmongEightAtOnceIsCountedAndTheOthersFinish) {
  tenFiles(src_);
  PoolClient client;
  client.failing = {"a.04"};
  // Every file is in flight before any ends, so the failure meets uploads under way.
  client.hold = [&](const std::string&) { return client.most >= 8; };
  UploadPathOptions options = recordingOptions();
  options.transfers = 8;
  auto r = uploadLocalPath(ctx_, client, src_, "/dst", options);
  const std::string failure = "upload " + under("a.04") + " to /dst/a.04: refused by the service";
  EXPECT_EQ(textOf(r.status), "1 files failed to upload; first failure: " + failure);
  // The missing 5 bytes are those of a.04. The other nine files are expected to finish although
  // one failed beside them.
  EXPECT_EQ(r.summary, summaryOf(9, 1, 0, 1, 55 - 5));
  // PoolClient writes nothing to the log, so the one line here comes from the failed callback.
  EXPECT_EQ(log_, (std::vector<std::string>{"failed " + under("a.04") + " -> /dst/a.04: " + failure}));
}

TEST_F(UploadPath, InterruptWithSeveralTransfersEndsEveryOneAndCountsWhatFinished) {
  tenFiles(src_);
  PoolClient client;
  // a.00 and a.01 finish at once; the others are held until the interrupt, which comes once
  // four of them are under way.
  client.hold = [&](const std::string& name) { return name == "a.00" || name == "a.01"; };
  std::thread interrupter([&] {
    std::unique_lock lk(client.mu);
    // Two finished files plus four held ones make six started, which is the only steady state with
    // four transfers. Waiting for both numbers ensures that a.00 and a.01 have left the in-flight
    // count before the interrupt comes.
    client.cv.wait_for(lk, std::chrono::seconds(10), [&] { return client.inFlight == 4 && client.started == 6; });
    // Released before cancelling, because the callbacks registered by the uploads take the same
    // mutex. One that ran on this thread with the lock still held would block forever.
    lk.unlock();
    ctx_.cancel();
  });
  UploadPathOptions options = recordingOptions();
  options.transfers = 4;
  auto r = uploadLocalPath(ctx_, client, src_, "/dst", options);
  // Joined before the checks, since destroying a std::thread that is still joinable ends the
  // program.
  interrupter.join();
  EXPECT_EQ(textOf(r.status), "已取消");
  EXPECT_EQ(r.summary, summaryOf(2, 1, 0, 0, 1 + 2)) << "the two finished files, no failure";
  EXPECT_EQ(client.started, 6) << "no file starts after the interrupt";
  EXPECT_EQ(client.inFlight, 0) << "every transfer ended before the upload returned";
  EXPECT_TRUE(log_.empty()) << "an interrupted file is not reported as failed";
}

// ---- files left alone when the remote one is the same ----

baidu::File remoteFile(const std::string& name, std::int64_t size, std::int64_t localMtime, bool dir = false) {
  // Fills the fields the comparison needs: name, size, modification time in seconds and the
  // directory flag.
  baidu::File f;
  f.serverFilename = name;
  f.size = size;
  f.localMtime = localMtime;
  f.isDir = dir ? 1 : 0;
  return f;
}

// Whole seconds, with the fraction dropped, to match the localMtime values made above. The time is
// read back from the disk after writing, so the test does not depend on the clock. If stat fails,
// the zeroed struct makes the result 0.
std::int64_t mtimeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mtim.tv_sec;
}

TEST_F(UploadPath, SkipUnchangedComparesSizeAndTimeOfTheRemoteFile) {
  const std::int64_t t = mtimeOf(file("same.txt", "abc"));
  file("larger.txt", "abcd");
  file("older.txt", "abc");
  file("dir.txt", "abc");
  file("new.txt", "abc");
  file("sub/same.txt", "xy");
  file("z.txt", "abc");  // after sub/ in byte order: its directory's listing is still held
  const std::int64_t subTime = mtimeOf(src_ / "sub" / "same.txt");
  client_.remoteDirs["/dst"] = {
      remoteFile("same.txt", 3, t),                                 // unchanged: not read, not uploaded
      remoteFile("larger.txt", 3, mtimeOf(src_ / "larger.txt")),    // the size differs
      remoteFile("older.txt", 3, mtimeOf(src_ / "older.txt") - 1),  // the time differs
      remoteFile("dir.txt", 3, mtimeOf(src_ / "dir.txt"), true),    // a directory at the name: its upload decides
      remoteFile("z.txt", 3, mtimeOf(src_ / "z.txt")),
      // new.txt: no remote entry
  };
  client_.remoteDirs["/dst/sub"] = {remoteFile("same.txt", 2, subTime)};
  UploadPathOptions options = recordingOptions();
  // This switch is what brings the "list" lines into the log; the earlier tests leave it alone and
  // expect no listing.
  options.skipUnchanged = true;
  options.unchanged = [&](const std::string& local, const std::string& remote, std::int64_t size) {
    log_.push_back("unchanged " + local + " -> " + remote + " " + std::to_string(size));
  };
  auto r = uploadLocalPath(ctx_, client_, src_, "/dst", options);
  EXPECT_EQ(textOf(r.status), "<ok>");
  // The four uploads are dir.txt, larger.txt, new.txt and older.txt with 3 + 4 + 3 + 3 = 13 bytes.
  // Unchanged files have a count of their own and add neither to the files, nor to the skips, nor
  // to the bytes.
  UploadPathSummary want = summaryOf(4, 2, 0, 0, 3 + 4 + 3 + 3);
  want.unchanged = 3;
  EXPECT_EQ(r.summary, want);
  EXPECT_EQ(log_, (std::vector<std::string>{
                      "mkdirall /dst",
                      "list /dst",
                      "upload " + under("dir.txt") + " -> /dst/dir.txt",
                      "upload " + under("larger.txt") + " -> /dst/larger.txt",
                      "upload " + under("new.txt") + " -> /dst/new.txt",
                      "upload " + under("older.txt") + " -> /dst/older.txt",
                      "unchanged " + under("same.txt") + " -> /dst/same.txt 3",
                      "ensure /dst/sub",
                      "list /dst/sub",
                      "unchanged " + under("sub/same.txt") + " -> /dst/sub/same.txt 2",
                      "unchanged " + under("z.txt") + " -> /dst/z.txt 3",
                  }))
      << "one listing per directory, the unchanged files never opened";
}

TEST_F(UploadPath, SkipUnchangedWhenTheRemoteDirectoryIsMissingOrCannotBeListed) {
  file("a.txt", "a");
  file("b/c.txt", "c");
  file("b/d.txt", "d");
  // The entry exists but is empty, so /dst lists successfully with nothing in it and a.txt is
  // uploaded. /dst/b has no entry and therefore gets the error set on the next line.
  client_.remoteDirs["/dst"] = {};
  client_.listError = base::Error::make("service unavailable");  // for /dst/b
  UploadPathOptions options = recordingOptions();
  options.skipUnchanged = true;
  auto r = uploadLocalPath(ctx_, client_, src_, "/dst", options);
  const std::string failure = "upload " + under("b/c.txt") + " to /dst/b/c.txt: list /dst/b: service unavailable";
  EXPECT_EQ(textOf(r.status), "2 files failed to upload; first failure: " + failure);
  // Both files in b fail with the error of the one listing, and neither reaches the client's
  // upload. The directory still counts because it was ensured before it was listed.
  EXPECT_EQ(r.summary, summaryOf(1, 2, 0, 2, 1));
  EXPECT_EQ(log_, (std::vector<std::string>{
                      "mkdirall /dst", "list /dst", "upload " + under("a.txt") + " -> /dst/a.txt", "ensure /dst/b",
                      "list /dst/b", "failed " + under("b/c.txt") + " -> /dst/b/c.txt: " + failure,
                      "failed " + under("b/d.txt") + " -> /dst/b/d.txt: upload " + under("b/d.txt") +
                          " to /dst/b/d.txt: list /dst/b: service unavailable"}))
      << "a directory whose listing failed is listed once, and its files are not uploaded blindly";

  // A single file whose remote directory does not exist yet is simply uploaded.
  log_.clear();
  // With no error set, a directory that has no entry answers as not found, which is what the next
  // part needs for /new.
  client_.listError.reset();
  const fs::path one = file("one.txt", "1");
  // The options still ask for unchanged files to be skipped, so the parent /new is listed first.
  // The missing directory then counts as having no such file, and no call is made to create it.
  r = uploadLocalPath(ctx_, client_, one, "/new/one.txt", options);
  EXPECT_EQ(textOf(r.status), "<ok>");
  EXPECT_EQ(r.summary, summaryOf(1, 0, 0, 0, 1));
  EXPECT_EQ(log_, (std::vector<std::string>{"list /new", "upload " + one.string() + " -> /new/one.txt"}));
}

}  // namespace
}  // namespace netdrift::transfer
