// `netdrift mount` run as a process against the emulator for end-to-end tests: started, waited
// for until the kernel lists the mount, and always unmounted again, also when a test fails or
// throws; with the helpers those tests share (real tools, the mount table, the remote tree,
// staging and recovery files, faults).
//
// Header-only so that both mount test files use it without a target of their own.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "support/eventually.h"
#include "support/process.h"

namespace netdrift::testing {

namespace mountfs = std::filesystem;

// Why this machine cannot mount FUSE file systems, or "" when it can.
inline std::string fuseUnavailable() {
  if (!mountfs::exists("/dev/fuse")) return "/dev/fuse is missing";
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return "/dev/fuse cannot be opened: " + std::string(std::strerror(errno));
  ::close(fd);
  return "";
}

// Quotes a word for sh.
inline std::string shq(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// A file descriptor closed on every way out, so that a failed assertion leaves the mount idle
// and its teardown quick.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// The errno of a system call's result: 0 when it succeeded.
inline int errnoOf(int rc) { return rc == 0 ? 0 : errno; }

// Creates or truncates `path`, writes `content` and closes it, as a program saving a file does:
// 0, or the errno of the first step that failed (on the mount, the close answers for the upload).
inline int createAndWrite(const mountfs::path& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  Fd file(fd);
  if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) return errno;
  return errnoOf(file.close());
}

// One line of /proc/self/mountinfo.
struct MountEntry {
  std::string mountPoint, options, fstype, source, superOptions;
};

inline std::string unescapeMountField(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The mount at exactly `dir` as the kernel lists it for this process, if there is one.
inline std::optional<MountEntry> findMount(const mountfs::path& dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  std::optional<MountEntry> found;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 6 || dash == f.end() || f.end() - dash < 4) continue;
    if (unescapeMountField(f[4]) != dir.string()) continue;
    // Mounts stacked on one point are listed in order; the last one is what the path shows.
    found = MountEntry{unescapeMountField(f[4]), f[5], dash[1], unescapeMountField(dash[2]), dash[3]};
  }
  return found;
}

inline bool hasMountOption(const std::string& options, const std::string& option) {
  std::istringstream in(options);
  for (std::string o; std::getline(in, o, ',');)
    if (o == option) return true;
  return false;
}

inline bool mountedHere(const mountfs::path& dir) {
  auto m = findMount(dir);
  return m && m->fstype == "fuse.netdrift";
}

// Detaches whatever is mounted at `dir`: through fusermount3 as a user would, and by the system
// call when that is not installed or fails.
inline void detachMount(const mountfs::path& dir) {
  if (!findMount(dir)) return;
  ProcessOptions opts;
  opts.timeout = std::chrono::seconds(20);
  if (mountfs::exists("/usr/bin/fusermount3")) runProcess({"/usr/bin/fusermount3", "-u", "-z", dir.string()}, opts);
  if (findMount(dir)) ::umount2(dir.c_str(), MNT_DETACH);
}

// True when a look at `path` answers "transport endpoint is not connected": the mount there
// lost its process.
inline bool notConnected(const mountfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOTCONN;
}

// True when the process has ended (and is waiting to be collected) or is gone; it is not reaped,
// so that Process::wait still collects its status and output.
inline bool processEnded(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  auto paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z' || stat[paren + 2] == 'X';
}

// Runs a shell command line with the tests' environment, in `cwd` when given. Messages come in
// the C locale, so that tools name errors the same way everywhere.
inline ProcessResult sh(const E2E& e2e, const std::string& script, const mountfs::path& cwd = {},
                        std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
  ProcessOptions opts;
  opts.env = e2e.env();
  opts.env["LANG"] = "C";
  opts.env["LC_ALL"] = "C";
  opts.timeout = timeout;
  std::string line = cwd.empty() ? script : "cd " + shq(cwd.string()) + " || exit 125\n" + script;
  return runProcess({"/bin/sh", "-c", line}, opts);
}

inline std::string describe(const ProcessResult& r) {
  return "status " + std::to_string(r.status) + ", stdout [" + r.out.substr(0, 2000) + "], stderr [" +
         r.err.substr(0, 2000) + "]";
}

// Tears a mount down when the test process dies without doing so itself (a crash, a sanitizer's
// abort, a time limit's kill): a process of its own, detached from the test's process tree so
// that whatever kills the tree misses it, waits for the end of a pipe whose only writer is the
// test process. A dismissal ends it quietly.
class OrphanGuard {
 public:
  OrphanGuard(const mountfs::path& dir, pid_t command) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // Everything the child uses is made before the fork: it may only make system calls.
    const std::string path = dir.string();
    const char* fusermount = "/usr/bin/fusermount3";
    const char* argv[] = {fusermount, "-u", "-z", path.c_str(), nullptr};
    pid_t child = ::fork();
    if (child == 0) {
      if (::fork() != 0) ::_exit(0);
      ::setsid();
      // Holding the test's output open would keep a runner that reads it to the end waiting.
      int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
      for (int fd = 3; fd < 65536; ++fd)
        if (fd != fds[0]) ::close(fd);
      char c = 0;
      ssize_t n;
      do n = ::read(fds[0], &c, 1);
      while (n < 0 && errno == EINTR);
      if (n == 1) ::_exit(0);
      const bool detached = ::umount2(path.c_str(), MNT_DETACH) == 0;
      ::kill(command, SIGKILL);
      if (!detached) ::execv(fusermount, const_cast<char* const*>(argv));
      ::_exit(0);
    }
    ::close(fds[0]);
    if (child < 0) {
      ::close(fds[1]);
      return;
    }
    ::waitpid(child, nullptr, 0);
    fd_ = fds[1];
  }
  ~OrphanGuard() { dismiss(); }
  OrphanGuard(const OrphanGuard&) = delete;
  OrphanGuard& operator=(const OrphanGuard&) = delete;

  void dismiss() {
    if (fd_ < 0) return;
    (void)!::write(fd_, "q", 1);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct MountOptions {
  bool readOnly = false;
  // More flags of the command (--attr-timeout, --dir-cache).
  std::vector<std::string> flags;
  // The mount point relative to the temporary home, as typed on the command line.
  std::string mountPoint = "mnt";
  // After this the mount is torn down by force (lazy unmount, the command killed), so that a
  // file operation hung on the mount ends with an error instead of outliving the test.
  std::chrono::seconds watchdog{240};
};

// A running `netdrift mount`. The destructor ends it and makes sure nothing stays mounted.
class Mounted {
 public:
  Mounted(E2E& e2e, MountOptions options) : options_(std::move(options)) {
    // The kernel lists the mount point resolved and without a trailing slash.
    dir_ = (mountfs::canonical(e2e.home()) / options_.mountPoint).lexically_normal();
    if (!dir_.has_filename()) dir_ = dir_.parent_path();
    std::vector<std::string> args{"mount", (e2e.home() / options_.mountPoint).string()};
    typed_ = args[1];
    if (options_.readOnly) args.push_back("--read-only");
    args.insert(args.end(), options_.flags.begin(), options_.flags.end());
    proc_ = e2e.start(args);
    pid_ = proc_->pid();
    orphanGuard_ = std::make_unique<OrphanGuard>(dir_, pid_);
    watchdog_ = std::thread([this] { guard(); });
  }

  ~Mounted() {
    stop();
    if (leftStale_ && notConnected(dir_)) detachMount(dir_);
  }
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;

  // Waits until the kernel lists the mount and it answers. A stale mount that a killed command
  // left there is listed too, until this command detaches it, but answers "not connected": it
  // must not pass for this command's mount. The answer is asked first: once the stale mount has
  // answered otherwise it is gone for good, so a mount listed after that is this command's.
  // On failure says why, with what the command printed.
  ::testing::AssertionResult waitMounted(std::chrono::milliseconds within = std::chrono::seconds(30)) {
    line_ = proc_->readLine(within);
    auto live = [&] { return !notConnected(dir_) && mountedHere(dir_); };
    bool ok = eventually([&] { return live() || processEnded(pid_); }, within);
    if (ok && live()) return ::testing::AssertionSuccess();
    auto r = stop(SIGINT, std::chrono::seconds(5));
    return ::testing::AssertionFailure() << "the mount did not appear at " << dir_ << " (first line [" << line_ << "], "
                                         << describe(r) << ")";
  }

  const mountfs::path& dir() const { return dir_; }
  mountfs::path operator/(const mountfs::path& relative) const { return dir_ / relative; }
  const std::string& typedMountPoint() const { return typed_; }
  const std::string& firstLine() const { return line_; }
  pid_t pid() const { return pid_; }
  bool ended() const { return processEnded(pid_); }
  // Waits until the command has written `text` to standard error.
  bool waitForError(const std::string& text) { return proc_->waitForError(text); }
  const std::string& errorSoFar() const { return proc_->errorSoFar(); }

  // Ends the command with `sig` and collects its exit status and output. When it has not ended
  // within `within`, the mount is detached and the command killed. Later calls return the first
  // result.
  ProcessResult stop(int sig = SIGINT, std::chrono::milliseconds within = std::chrono::seconds(60)) {
    if (result_) return *result_;
    stopWatchdog();
    if (!processEnded(pid_)) proc_->signal(sig);
    return finish(within);
  }

  // Kills the command outright, as a crash or the OOM killer would, and leaves its mount behind
  // stale ("transport endpoint is not connected") for the test to mount over again. A stale
  // mount still there when this object goes is detached then.
  ProcessResult killLeavingMount(std::chrono::milliseconds within = std::chrono::seconds(10)) {
    if (result_) return *result_;
    stopWatchdog();
    leftStale_ = true;
    proc_->signal(SIGKILL);
    if (!eventually([&] { return processEnded(pid_); }, within)) ADD_FAILURE() << "netdrift mount outlived SIGKILL";
    result_ = proc_->wait(std::chrono::seconds(10));
    return *result_;
  }

  // Waits for the command to end by itself (after the file system was unmounted from outside).
  ProcessResult waitExit(std::chrono::milliseconds within = std::chrono::seconds(60)) {
    if (result_) return *result_;
    stopWatchdog();
    return finish(within);
  }

 private:
  ProcessResult finish(std::chrono::milliseconds within) {
    bool ended = eventually([&] { return processEnded(pid_); }, within);
    if (!ended) {
      ADD_FAILURE() << "netdrift mount did not end within " << within.count() << " ms; detaching the mount";
      detachMount(dir_);
    }
    result_ = proc_->wait(std::chrono::seconds(10));
    // A command that died or was killed leaves its mount behind, answering "not connected".
    if (findMount(dir_)) {
      if (ended) ADD_FAILURE() << "netdrift mount ended but left " << dir_ << " mounted";
      detachMount(dir_);
    }
    EXPECT_FALSE(findMount(dir_)) << dir_ << " is still mounted";
    orphanGuard_->dismiss();
    if (watchdogFired_) ADD_FAILURE() << "the mount was torn down by force after " << options_.watchdog.count() << " s";
    return *result_;
  }

  void guard() {
    std::unique_lock lk(mu_);
    if (cv_.wait_for(lk, options_.watchdog, [&] { return quit_; })) return;
    watchdogFired_ = true;
    detachMount(dir_);
    ::kill(pid_, SIGKILL);
  }

  void stopWatchdog() {
    {
      std::lock_guard lk(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
  }

  MountOptions options_;
  mountfs::path dir_;
  std::string typed_, line_;
  std::unique_ptr<Process> proc_;
  pid_t pid_ = -1;
  std::unique_ptr<OrphanGuard> orphanGuard_;
  std::optional<ProcessResult> result_;
  std::thread watchdog_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  bool watchdogFired_ = false;
  bool leftStale_ = false;
};

// The base of the mount tests: skips where FUSE is not available, owns the emulator and a
// temporary home, and the mount, which is ended before the home is removed.
class E2EMount : public ::testing::Test {
 protected:
  explicit E2EMount(E2EOptions options = {}) : e2e(std::move(options)) {}

  void SetUp() override {
    if (auto why = fuseUnavailable(); !why.empty()) GTEST_SKIP() << "FUSE is not available: " << why;
  }

  // Starts `netdrift mount` and waits for the mount; use as ASSERT_TRUE(startMount()).
  ::testing::AssertionResult startMount(MountOptions options = {}) {
    mnt = std::make_unique<Mounted>(e2e, std::move(options));
    return mnt->waitMounted();
  }

  ProcessResult sh(const std::string& script, const mountfs::path& cwd = {},
                   std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
    return netdrift::testing::sh(e2e, script, cwd, timeout);
  }

  mountfs::path tmpDir() const { return e2e.home() / "tmp"; }
  mountfs::path recoveryDir() const { return e2e.home() / ".cache" / "netdrift" / "failed-writes"; }

  static std::vector<mountfs::path> filesIn(const mountfs::path& dir, const std::string& prefix = "") {
    std::vector<mountfs::path> out;
    std::error_code ec;
    for (const auto& e : mountfs::directory_iterator(dir, ec))
      if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<mountfs::path> stagingFiles() const { return filesIn(tmpDir(), "netdrift-write-"); }
  std::vector<mountfs::path> recoveryFiles() const { return filesIn(recoveryDir()); }

  // The remote tree under `dir` (user view with the default root): "path" for a directory
  // with a trailing "/", "path=content" for a file; sorted.
  std::vector<std::string> remoteTree(const std::string& dir = "/") {
    std::vector<std::string> out;
    auto entries = e2e.emu().list(dir);
    if (!entries) return {"<cannot list " + dir + ": " + entries.error().message() + ">"};
    for (const auto& e : *entries) {
      if (e.isDir) {
        out.push_back(e.path + "/");
        for (auto& s : remoteTree(e.path)) out.push_back(std::move(s));
      } else {
        auto content = e2e.emu().readFile(e.path);
        out.push_back(e.path + "=" + (content ? *content : "<unreadable>"));
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The same form for a local tree (the mount or a reference directory), paths given as
  // `prefix` followed by the path below `dir`.
  static std::vector<std::string> localTree(const mountfs::path& dir, const std::string& prefix = "") {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = mountfs::recursive_directory_iterator(dir, ec); !ec && it != mountfs::recursive_directory_iterator();
         it.increment(ec)) {
      std::string rel = prefix + "/" + mountfs::relative(it->path(), dir).string();
      if (it->is_directory())
        out.push_back(rel + "/");
      else
        out.push_back(rel + "=" + readFile(it->path()));
    }
    if (ec) out.push_back("<cannot walk " + dir.string() + ": " + ec.message() + ">");
    std::sort(out.begin(), out.end());
    return out;
  }

  // Arms `count` failures of an endpoint with an HTTP status that the client does not retry
  // (0: until the faults are cleared).
  void failEndpoint(const std::string& endpoint, int count, int status = 400) {
    e2e.emu().addFault(statusFault(endpoint, status, "", count));
  }
  void delayEndpoint(const std::string& endpoint, std::chrono::milliseconds delay, int count = 1) {
    emulator::Fault f = fault(endpoint, emulator::FaultKind::Delay, count);
    f.delay = delay;
    e2e.emu().addFault(f);
  }

  E2E e2e;
  std::unique_ptr<Mounted> mnt;  // declared after e2e: ended before the home is removed
};

}  // namespace netdrift::testing
