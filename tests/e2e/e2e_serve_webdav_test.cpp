// `netdrift serve --webdav` against the emulator, browsed by real WebDAV clients: rclone's webdav
// remote, cadaver and the kernel through davfs2. Each client lists the tree and copies it out,
// and the copies must be the remote bytes exactly. A client that is not installed skips.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/pattern.h"
#include "support/ports.h"
#include "support/process.h"
#include "unit/httpd_test_client.h"

using netdrift::httpd::testclient::RawClient;
using netdrift::testing::E2E;
using netdrift::testing::eventually;
using netdrift::testing::Process;
using netdrift::testing::ProcessOptions;
using netdrift::testing::ProcessResult;
using netdrift::testing::runProcess;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The remote tree every client copies: names with spaces, CJK and markup characters, an empty
// directory, and a file large enough to take several reads.
const std::map<std::string, std::string>& remoteFiles() {
  // Built on the first call and kept for the whole run, so the references handed out stay valid
  // and the 3 MiB pattern (3 << 20 = 3145728 bytes) is generated once.
  static const std::map<std::string, std::string> kFiles = {
      {"small.txt", "hello\n"},
      {"a b/c&d <e>.txt", "x y z"},
      {"文档/报告 一.txt", "中文内容\n"},
      {"media/big.bin", netdrift::testing::pattern(3 << 20)},
  };
  return kFiles;
}

// Every regular file below `dir`, by its path relative to it.
std::map<std::string, std::string> filesBelow(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // Directories are passed over, so an empty one never shows up in the result and a test that
  // cares must look for it itself. A `dir` that does not exist makes the iterator throw, which is
  // why callers first assert that the copy succeeded.
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = netdrift::testing::readFile(e.path());
  return out;
}

// Compares in two steps: the sets of names, which catches files both missing and extra, then the
// content of each file present on both sides. `who` names the client in the failure message.
void expectSameFiles(const std::map<std::string, std::string>& got, const std::string& who) {
  std::set<std::string> gotNames, wantNames;
  for (const auto& [k, v] : got) gotNames.insert(k);
  for (const auto& [k, v] : remoteFiles()) wantNames.insert(k);
  EXPECT_EQ(gotNames, wantNames) << who;
  for (const auto& [name, content] : remoteFiles()) {
    auto it = got.find(name);
    // A missing name has already failed the comparison of the sets; going on avoids dereferencing
    // end().
    if (it == got.end()) continue;
    // A plain == inside EXPECT_TRUE keeps a mismatch in big.bin from printing megabytes of binary,
    // as EXPECT_EQ would.
    EXPECT_TRUE(it->second == content) << who << ": " << name << " differs (" << it->second.size() << " bytes)";
  }
}

// A running `netdrift serve --webdav` over the tree above, on a free loopback port.
struct DAVServed {
  // The tree is seeded before the server starts, so the first listing is already complete. The
  // modification time 1700000000 is 2023-11-14 22:13:20 UTC, the very text the rclone test
  // expects.
  DAVServed() {
    for (const auto& [name, content] : remoteFiles()) EXPECT_TRUE(e2e.emu().seedFile("/" + name, content, 1700000000));
    EXPECT_TRUE(e2e.emu().mkdir("/empty"));
    port = netdrift::testing::freeLoopbackPort();
    proc = e2e.start({"serve", "--webdav", "--addr", "127.0.0.1:" + std::to_string(port)});
    line = proc->readLine();
    // The clients run with few or no retries of their own, so the constructor polls until the port
    // accepts a connection before a test goes on.
    eventually([&] { return RawClient(port).connected(); });
  }
  // SIGINT asks the server to stop and the wait gives it up to 20 seconds. This body runs before
  // any member is destroyed, so the emulator behind the server is still there while it shuts down.
  ~DAVServed() {
    proc->signal(SIGINT);
    (void)proc->wait(20s);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/", port); }

  // The clients' own settings and caches stay in the test's home, never the user's.
  ProcessOptions options(const std::string& input = "") const {
    ProcessOptions o;
    o.env = e2e.env();
    // rclone prints times in the local zone; fixing it to UTC makes the expected listing the same
    // on every machine.
    o.env["TZ"] = "UTC";
    // Becomes the client's standard input: cadaver reads its commands from it.
    o.input = input;
    o.timeout = 60s;
    return o;
  }

  // Declared first so that it is built first and destroyed last: `proc` is started through it and
  // must be gone before the emulator and the home directory are.
  E2E e2e;
  std::uint16_t port = 0;
  std::unique_ptr<Process> proc;
  std::string line;
};

// `extra` holds whole header lines, each with its own CRLF, because the CRLF added after it is the
// blank line that ends the header. A body is appended by the caller, as the PUT below does with
// "Content-Length: 3\r\n" and then "new".
std::string request(const std::string& method, const std::string& target, const std::string& extra = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

}  // namespace

TEST(E2EServeWebDAV, TheFlagTurnsWebDAVOn) {
  DAVServed s;
  RawClient c(s.port);
  auto options = c.roundTrip(request("OPTIONS", "/"));
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 200);
  // Class 1 is WebDAV without locking; class 2 would promise LOCK. The davfs2 mount below turns
  // its locks off to match.
  EXPECT_EQ(options->header("DAV"), "1");
  // Depth 1 asks for the collection itself and its direct children, so "/" is expected among the
  // hrefs but nothing from inside "a b" is looked for.
  auto listing = c.roundTrip(request("PROPFIND", "/", "Depth: 1\r\n"));
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->status, 207);
  // Hrefs are percent-encoded UTF-8 and a collection ends in a slash: the space becomes %20, and
  // each of the two characters of 文档 becomes three encoded bytes.
  for (const char* href : {"<D:href>/</D:href>", "<D:href>/a%20b/</D:href>", "<D:href>/small.txt</D:href>",
                           "<D:href>/%E6%96%87%E6%A1%A3/</D:href>", "<D:href>/empty/</D:href>"})
    EXPECT_NE(listing->body.find(href), std::string::npos) << href << "\n" << listing->body;
  EXPECT_EQ(listing->body.find("access_token"), std::string::npos);
  // The refusal alone would not prove that nothing was written, so the same file is fetched again
  // afterwards and must still hold its seeded content.
  auto put = c.roundTrip(request("PUT", "/small.txt", "Content-Length: 3\r\n") + "new");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 403);
  EXPECT_EQ(put->body, "read-only share\n");
  auto get = c.roundTrip(request("GET", "/small.txt"));
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, "hello\n") << "still the old content";
}

TEST(E2EServeWebDAV, RcloneListsAndCopiesByteExact) {
  std::string rclone = netdrift::testing::installedProgram("rclone");
  if (rclone.empty()) GTEST_SKIP() << "rclone is not installed";
  DAVServed s;
  fs::path config = s.e2e.home() / "rclone.conf";
  // An empty configuration of its own keeps rclone away from the user's; the remote is described
  // wholly by ":webdav:" and --webdav-url. One try at both retry levels lets a failed request fail
  // the test instead of being hidden by a second attempt.
  netdrift::testing::writeFile(config, "");
  std::vector<std::string> common = {
      "--config", config.string(), "--webdav-url", s.url(), "--low-level-retries", "1", "--retries", "1"};

  std::vector<std::string> lsl = {rclone, "lsl", ":webdav:"};
  lsl.insert(lsl.end(), common.begin(), common.end());
  auto listed = runProcess(lsl, s.options());
  ASSERT_EQ(listed.status, 0) << listed.err;
  std::set<std::string> lines;
  std::istringstream in(listed.out);
  // A line is a padded size, date, time with a fraction, then the path. Reading with >> drops the
  // padding, and getline takes the rest so that spaces in a name survive. "   6 2023-11-14
  // 22:13:20.000000000 small.txt" becomes "6 2023-11-14 22:13:20 small.txt": the time is cut to 8
  // characters and the path loses its separating space.
  for (std::string l; std::getline(in, l);) {
    std::istringstream words(l);
    std::string size, date, time, path;
    words >> size >> date >> time;
    std::getline(words, path);
    lines.insert(size + " " + date + " " + time.substr(0, 8) + " " + path.substr(1));
  }
  std::set<std::string> want;
  for (const auto& [name, content] : remoteFiles())
    want.insert(std::to_string(content.size()) + " 2023-11-14 22:13:20 " + name);
  EXPECT_EQ(lines, want) << listed.out;

  fs::path out = s.e2e.home() / "rclone-copy";
  std::vector<std::string> copy = {rclone, "copy", ":webdav:", out.string()};
  copy.insert(copy.end(), common.begin(), common.end());
  auto copied = runProcess(copy, s.options());
  ASSERT_EQ(copied.status, 0) << copied.err;
  expectSameFiles(filesBelow(out), "rclone copy");
}

TEST(E2EServeWebDAV, CadaverListsAndGets) {
  std::string cadaver = netdrift::testing::installedProgram("cadaver");
  if (cadaver.empty()) GTEST_SKIP() << "cadaver is not installed";
  DAVServed s;
  fs::path local = s.e2e.home() / "got";
  fs::create_directories(local);
  // Quotes hold the name with a space together. The first cd is relative and the second absolute,
  // and since the put runs in /media, its target is /media/new.txt, the path checked at the end.
  std::string script = fmt::format(
      "ls\ncd 文档\nls\nget \"报告 一.txt\" {}/report.txt\ncd /media\nget big.bin {}/big.bin\nput {}/report.txt "
      "new.txt\n"
      "quit\n",
      local.string(), local.string(), local.string());
  auto r = runProcess({cadaver, s.url()}, s.options(script));
  // The refused put does not change cadaver's exit status, so the refusal has to be looked for in
  // its output.
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const char* shown : {"small.txt", "a b", "文档", "empty", "报告 一.txt"})
    EXPECT_NE(r.out.find(shown), std::string::npos) << shown << " not listed:\n" << r.out;
  EXPECT_TRUE(netdrift::testing::readFile(local / "report.txt") == remoteFiles().at("文档/报告 一.txt"));
  EXPECT_TRUE(netdrift::testing::readFile(local / "big.bin") == remoteFiles().at("media/big.bin"));
  // Both streams are searched together, so it does not matter which one cadaver reports the error
  // on.
  EXPECT_NE((r.out + r.err).find("403 Forbidden"), std::string::npos) << "the upload is refused:\n" << r.out << r.err;
  EXPECT_FALSE(s.e2e.emu().stat("/media/new.txt"));
}

namespace {

// Looks for `dir` as the second field, the mount point, of a line in the kernel's table. The
// kernel writes a space there as \040, so `dir` has to be a path without spaces, spelled as it was
// given to mount.
bool mounted(const fs::path& dir) {
  std::ifstream in("/proc/self/mounts");
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string source, target;
    words >> source >> target;
    if (target == dir.string()) return true;
  }
  return false;
}

// A davfs2 mount of the share, unmounted on every way out of the test.
class DAVMount {
 public:
  // The mount point has to exist before mount runs, and the configuration goes beside it, since
  // inside it the mount would cover it. A failure is not reported here: it stays in `result` for
  // the test to assert.
  DAVMount(const DAVServed& s, fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    fs::path conf = dir_.parent_path() / "davfs2.conf";
    // No password to ask for, no locks (the share refuses them). davfs2's default buffer for
    // the kernel's requests (16 KiB) is smaller than the directory reads of recent kernels,
    // which it then fails with EINVAL before it asks the server anything.
    netdrift::testing::writeFile(conf, "ask_auth 0\nuse_locks 0\nbuf_size 256\n");
    result = runProcess({netdrift::testing::installedProgram("mount"), "-t", "davfs", "-o", "ro,conf=" + conf.string(),
                         s.url(), dir_.string()},
                        s.options("\n\n"));
  }
  ~DAVMount() {
    // Asks the mount table rather than `result`, so a mount that failed needs no cleanup and one
    // that came up despite an error is still removed.
    if (!mounted(dir_)) return;
    (void)runProcess({netdrift::testing::installedProgram("umount"), dir_.string()},
                     ProcessOptions{{}, "", 30000ms, false});
    // If the directory is still mounted after 20 seconds, a lazy unmount (-l) detaches it from the
    // tree at once, even while something holds it busy.
    if (!eventually([&] { return !mounted(dir_); }, 20s))
      (void)runProcess({netdrift::testing::installedProgram("umount"), "-l", dir_.string()},
                       ProcessOptions{{}, "", 10000ms, false});
  }
  // A copy would try to unmount the same directory in its own destructor, while the first object
  // still relies on it.
  DAVMount(const DAVMount&) = delete;
  DAVMount& operator=(const DAVMount&) = delete;

  ProcessResult result;

 private:
  fs::path dir_;
};

}  // namespace

TEST(E2EServeWebDAV, DavfsMountCopiesOutWithMatchingSums) {
  if (netdrift::testing::installedProgram("mount.davfs").empty()) GTEST_SKIP() << "davfs2 is not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "mounting davfs needs root";
  DAVServed s;
  fs::path mnt = s.e2e.home() / "dav";
  // Declared after the server so that it is destroyed first: the unmount runs while the share
  // still answers.
  DAVMount m(s, mnt);
  ASSERT_EQ(m.result.status, 0) << m.result.out << m.result.err;
  // Without this, a mount that did not take would let the steps below read the bare local
  // directory.
  ASSERT_TRUE(mounted(mnt));

  auto ls = runProcess({netdrift::testing::installedProgram("ls"), "-lR", mnt.string()}, s.options());
  ASSERT_EQ(ls.status, 0) << ls.err;
  for (const char* shown : {"small.txt", "a b", "文档", "empty", "报告 一.txt", "big.bin", "c&d <e>.txt"})
    EXPECT_NE(ls.out.find(shown), std::string::npos) << shown << " not listed:\n" << ls.out;
  EXPECT_NE(ls.out.find(std::to_string(3 << 20)), std::string::npos) << "big.bin's size:\n" << ls.out;

  // `out` must not exist yet: cp -r then makes it the copy of the mount itself, whereas an
  // existing directory would receive a "dav" inside it.
  fs::path out = s.e2e.home() / "dav-copy";
  auto cp = runProcess({netdrift::testing::installedProgram("cp"), "-r", mnt.string(), out.string()}, s.options());
  ASSERT_EQ(cp.status, 0) << cp.err;
  auto copied = filesBelow(out);
  // davfs2 keeps its own lost+found at the top of every mount.
  copied.erase("lost+found");
  expectSameFiles(copied, "cp -r from davfs");
  // Checked on its own because filesBelow leaves directories out.
  EXPECT_TRUE(fs::is_directory(out / "empty"));

  // The files are read again, through the mount and from the copy. Only the first 32 characters,
  // the MD5 digest in hex, are compared, since the path after them differs.
  for (const auto& [name, content] : remoteFiles()) {
    auto a = runProcess({netdrift::testing::installedProgram("md5sum"), (mnt / name).string()}, s.options());
    auto b = runProcess({netdrift::testing::installedProgram("md5sum"), (out / name).string()}, s.options());
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.out.substr(0, 32), b.out.substr(0, 32)) << name;
  }
  // The shell opens the redirection itself, so its exit status tells whether the file could be
  // created.
  auto write = runProcess({netdrift::testing::installedProgram("sh"), "-c", "echo x > " + (mnt / "new.txt").string()},
                          s.options());
  EXPECT_NE(write.status, 0) << "a read-only mount";
}
