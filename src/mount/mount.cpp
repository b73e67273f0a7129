#define FUSE_USE_VERSION 312
#include "mount/mount.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fuse_lowlevel.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "base/bounded_queue.h"
#include "base/outside_text.h"
#include "base/path.h"
#include "base/run_until_done.h"
#include "base/scope_guard.h"
#include "mount/fuse_adapter.h"
#include "mount/fuse_texts.h"
#include "mount/pending_uploads.h"
#include "mount/write_back.h"
#include "mount/write_handle.h"

extern char** environ;

namespace netdrift::mount {

namespace {

// Enough workers that slow uploads and downloads do not hold up other requests.
constexpr int kMaxWorkers = 64;
// Allocations from this size up get pages of their own (see `mount`).
constexpr int kMappedFrom = 128 * 1024;
// How soon a busy mount point is tried again, and a second interrupt acted on.
constexpr auto kUnmountRetry = std::chrono::milliseconds(250);

// libfuse tells what went wrong only in log lines: the last one becomes the error's text, and
// none is printed (the program's only output while mounted is its failed-write line).
std::mutex logMu;
std::string lastLogLine;

void captureLog(enum fuse_log_level, const char* format, va_list ap) {
  char line[1024];
  std::vsnprintf(line, sizeof line, format, ap);
  std::string text = line;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.rfind("fuse: ", 0) == 0) text.erase(0, 6);
  std::lock_guard lk(logMu);
  lastLogLine = std::move(text);
}

std::string takeLogLine() {
  std::lock_guard lk(logMu);
  std::string text = fuseLogText(lastLogLine);
  lastLogLine.clear();
  return text;
}

// libfuse splits options at commas and takes backslashes as escapes.
std::string escapeOption(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == ',' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string mountOptions(const Options& opts) {
  std::string text = "fsname=" + escapeOption(opts.name.empty() ? "netdrift" : opts.name) + ",subtype=netdrift";
  if (opts.readOnly) text += ",ro";
  return text;
}

// Asks for an unmount; false when it did not happen (the mount point is busy). A lazy one
// detaches the mount at once, busy or not.
bool requestUnmount(const std::string& mountpoint, bool lazy = false) {
  if (::geteuid() == 0) return ::umount2(mountpoint.c_str(), lazy ? MNT_DETACH : 0) == 0;
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  bool unmounted = false;
  if (posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0) {
    std::vector<const char*> argv{"fusermount3", "-u", "-q"};
    if (lazy) argv.push_back("-z");
    argv.insert(argv.end(), {"--", mountpoint.c_str(), nullptr});
    pid_t pid = 0;
    if (posix_spawnp(&pid, "fusermount3", &actions, nullptr, const_cast<char* const*>(argv.data()), environ) == 0) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      unmounted = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  return unmounted;
}

// The end of a mount after the interrupt: unmount when the mount point is free, else say once
// what it waits for; a second interrupt detaches the mount once no upload is under way, so
// that the files still open in it keep working until closed and nothing written is lost.
class Unmounter {
 public:
  Unmounter(std::string mountpoint, const FileSystem& fs) : mountpoint_(std::move(mountpoint)), fs_(fs) {}

  // Called when the command's context ends, and again while serving goes on.
  void step() {
    if (gone_) return;
    if (detach_.load()) {
      if (fs_.uploadsInFlight() > 0)
        return explain("上传正在进行", "上传结束后即分离挂载；再按一次 Ctrl-C 将结束 netdrift");
      if (!requestUnmount(mountpoint_, /*lazy=*/true)) return;
      gone_ = true;
      if (fs_.openWriters() > 0)
        fs_.notice(fmt::format("netdrift: 已分离 {}；仍在写入的文件会在关闭时保存", base::escapeControls(mountpoint_)));
      return;
    }
    if (requestUnmount(mountpoint_)) {
      gone_ = true;
      return;
    }
    constexpr std::string_view kDetach = "或再按 Ctrl-C 分离挂载";
    if (const int writers = fs_.openWriters(); writers > 0)
      return explain(fmt::format("{} 个文件仍在写入", writers), fmt::format("关闭即可保存，{}", kDetach));
    if (fs_.uploadsInFlight() > 0) return explain("上传正在进行", fmt::format("等待上传结束，{}", kDetach));
    explain("挂载点正被使用（有程序打开了其中的文件，或以其中的目录为工作目录）",
            fmt::format("离开挂载点，{}", kDetach));
  }

  // The second interrupt: detach. A third ends the process (what is staged for writing is then
  // recovered by the next mount).
  bool repeated() { return !detach_.exchange(true); }

  // The mount was detached here, so the kernel may end the connection as aborted once the
  // last file in it is closed: that is the end asked for, not a failure.
  bool detached() const { return gone_ && detach_.load(); }

 private:
  void explain(const std::string& why, const std::string& what) {
    if (why == explained_) return;
    explained_ = why;
    fs_.notice(fmt::format("netdrift: 正在等待卸载 {}：{}；{}", base::escapeControls(mountpoint_), why, what));
  }

  const std::string mountpoint_;
  const FileSystem& fs_;
  std::atomic<bool> detach_{false};
  bool gone_ = false;  // unmounted or detached
  std::string explained_;
};

bool notConnected(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOTCONN;
}

// A mount whose process was killed stays in the mount table, and every look at it answers
// "transport endpoint is not connected", which also refuses a new mount there: it is detached
// first.
void detachStaleMount(const std::string& mountpoint, const FileSystem& fs) {
  if (!notConnected(mountpoint)) return;
  requestUnmount(mountpoint, /*lazy=*/true);
  if (notConnected(mountpoint)) return;  // the mount then names what is wrong
  fs.notice(
      fmt::format("netdrift: detached the stale mount at {} left by an ended mount", base::escapeControls(mountpoint)));
}

// The unsaved writes of mounts that ended without their release (killed, or cut off from the
// kernel) go where a failed upload's bytes go, one line each, naming the remote file when the
// staging file's record does. Those with nothing unsaved are only removed.
void recoverAbandonedWrites(const base::Context& ctx, const FileSystem& fs) {
  for (const auto& f : recoverAbandonedStagingFiles(ctx, fs.directories())) {
    if (!f.unsaved) continue;
    const std::string which = f.remotePath.empty() ? "" : " for " + base::escapeControls(f.remotePath);
    if (f.keptAt == f.stagedAt) {
      fs.notice(fmt::format(
          "netdrift: unsaved write of an ended mount{}: moving it to the recovery directory failed: {}; "
          "the bytes remain at {}",
          which, base::escapeControls(f.error ? f.error->message() : "not moved"), base::escapeControls(f.stagedAt)));
    } else if (f.remotePath.empty()) {
      fs.notice(fmt::format("netdrift: unsaved write of an ended mount found at {}; local recovery file: {}",
                            base::escapeControls(f.stagedAt), base::escapeControls(f.keptAt)));
    } else {
      fs.notice(fmt::format("netdrift: unsaved write of an ended mount{}; local recovery file: {}", which,
                            base::escapeControls(f.keptAt)));
    }
  }
}

fuse_session* newSession(FUSEAdapter& adapter, const Options& opts) {
  fuse_args args = FUSE_ARGS_INIT(0, nullptr);
  const std::string options = mountOptions(opts);
  fuse_session* se = nullptr;
  if (fuse_opt_add_arg(&args, "netdrift") == 0 && fuse_opt_add_arg(&args, "-o") == 0 &&
      fuse_opt_add_arg(&args, options.c_str()) == 0) {
    se = fuse_session_new(&args, &FUSEAdapter::operations(), sizeof(fuse_lowlevel_ops), &adapter);
  }
  fuse_opt_free_args(&args);
  return se;
}

int serve(fuse_session* se) {
  fuse_loop_config* config = fuse_loop_cfg_create();
  if (!config) return -ENOMEM;
  fuse_loop_cfg_set_max_threads(config, kMaxWorkers);
  fuse_loop_cfg_set_clone_fd(config, 0);
  const int code = fuse_session_loop_mt(se, config);
  fuse_loop_cfg_destroy(config);
  return code;
}

// What the mount holds on this machine: its waiting uploads, and what the cache says of itself.
std::string statsLine(const FileSystem& fs, const Options& opts) {
  std::string line = "netdrift: ";
  if (const auto* writeBack = fs.writeBack()) {
    const auto s = writeBack->stats();
    line += fmt::format("{} 个文件等待上传（{} 字节）", s.count, s.bytes);
  } else {
    line += "未启用延迟上传";
  }
  if (opts.cacheStats) line += "; " + opts.cacheStats();
  return line;
}

// SIGUSR1 asks for the stats line. The handler only wakes a thread of its own through a pipe,
// which is all a signal handler may do; the thread prints.
class StatsOnSignal {
 public:
  StatsOnSignal(const FileSystem& fs, const Options& opts) {
    if (::pipe2(fds_, O_CLOEXEC) != 0) return;
    wakeFd.store(fds_[1]);
    struct sigaction sa {};
    sa.sa_handler = [](int) {
      const int fd = wakeFd.load();
      if (fd >= 0) (void)!::write(fd, "s", 1);
    };
    ::sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGUSR1, &sa, &old_);
    thread_ = std::thread([this, &fs, &opts] {
      char c = 0;
      while (::read(fds_[0], &c, 1) == 1 && c == 's') fs.notice(statsLine(fs, opts));
    });
  }
  ~StatsOnSignal() {
    if (!thread_.joinable()) return;
    ::sigaction(SIGUSR1, &old_, nullptr);
    wakeFd.store(-1);
    (void)!::write(fds_[1], "q", 1);
    thread_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  StatsOnSignal(const StatsOnSignal&) = delete;
  StatsOnSignal& operator=(const StatsOnSignal&) = delete;

 private:
  static inline std::atomic<int> wakeFd{-1};
  int fds_[2] = {-1, -1};
  struct sigaction old_ {};
  std::thread thread_;
};

// The options with the content cache's part of the stats line, when there is a cache and the
// caller gave no part of its own.
Options withCacheStats(const Options& opts, const cache::ContentCache* contents) {
  Options shown = opts;
  if (!shown.cacheStats && contents)
    shown.cacheStats = [contents] {
      return fmt::format("缓存已用 {} / {} 字节，{} 个文件", contents->usedBytes(), contents->maxBytes(),
                         contents->files());
    };
  return shown;
}

base::Status startWriteBack(FileSystem& fs, const Options& opts) {
  if (opts.writeBack.delay.count() <= 0) return {};
  if (opts.cacheDir.empty()) return base::fail("write-back: no cache directory to keep the waiting uploads in");
  auto queue = PendingUploads::open(base::joinPath(opts.cacheDir, "pending"));
  if (!queue) return base::fail(queue.error());
  fs.startWriteBack(std::move(*queue), opts.writeBack);
  return {};
}

// After serving: the uploads that wait are sent now, and waited for until the queue is empty
// or a second interrupt leaves them for the next mount with this cache.
void finishWriteBack(FileSystem& fs) {
  auto* writeBack = fs.writeBack();
  if (!writeBack) return;
  const auto waiting = writeBack->stats().count;
  if (waiting == 0) return;
  // The first interrupt was taken by the unmount: from here on every one means "leave them".
  auto leave = base::Context::background().withCancel();
  base::setRepeatedSignalHandler([leave] {
    leave.cancel();
    return true;
  });
  fs.notice(fmt::format("netdrift: {} 个文件等待上传；再按 Ctrl-C 则留待下次挂载时上传", waiting));
  if (!writeBack->drain(leave)) {
    const auto left = writeBack->stats().count;
    fs.notice(fmt::format("netdrift: {} 个等待上传的文件留待下次挂载时上传", left));
  }
  base::setRepeatedSignalHandler({});
}

// Tells the kernel, from a thread of its own, to drop the pages of nodes whose content changed.
// Not from the request that learned of the change: the kernel may hold the very pages a read
// under way waits for, and would wait for that read to be answered.
class PageInvalidator {
 public:
  explicit PageInvalidator(fuse_session* se) : se_(se), worker_([this] { run(); }) {}
  ~PageInvalidator() {
    // What is still queued concerns a session that is ending: dropped, not sent.
    ids_.clear();
    ids_.close();
    worker_.join();
  }
  PageInvalidator(const PageInvalidator&) = delete;
  PageInvalidator& operator=(const PageInvalidator&) = delete;

  // Never waits: the caller is a request of the kernel's.
  void add(std::uint64_t id) { (void)ids_.push(base::Context::background(), id); }

 private:
  void run() {
    while (auto id = ids_.pop(base::Context::background())) {
      // An inode the kernel has forgotten answers ENOENT: nothing of it is cached.
      (void)fuse_lowlevel_notify_inval_inode(se_, *id, 0, 0);
    }
  }

  fuse_session* const se_;
  // Unbounded in effect: one id per changed node, and a request must not wait for room.
  base::BoundedQueue<std::uint64_t> ids_{std::numeric_limits<size_t>::max()};
  std::thread worker_;
};

std::shared_ptr<FileSystem> makeFileSystem(std::shared_ptr<baidu::Remote> client, const Options& opts,
                                           std::shared_ptr<cache::ContentCache> contents) {
  auto fs =
      std::make_shared<FileSystem>(std::move(client), opts.readOnly, opts.notice, opts.freshness, opts.directories);
  fs->setContentCache(std::move(contents));
  return fs;
}

}  // namespace

base::Result<std::shared_ptr<cache::ContentCache>> openContentCache(const Options& opts) {
  if (opts.cacheSize <= 0) return std::shared_ptr<cache::ContentCache>();
  if (opts.cacheDir.empty()) return base::fail("open cache: no folder given");
  auto opened = cache::ContentCache::open(opts.cacheDir, opts.cacheSize);
  if (!opened) return base::fail(opened.error());
  return std::shared_ptr<cache::ContentCache>(std::move(*opened));
}

std::shared_ptr<FileSystem> createFileSystem(std::shared_ptr<baidu::Remote> client, const Options& opts) {
  auto contents = openContentCache(opts);
  auto fs = makeFileSystem(std::move(client), opts, contents ? *contents : nullptr);
  if (!contents) fs->notice(fmt::format("netdrift: {}; reading without a cache", contents.error().message()));
  return fs;
}

base::Status mount(const base::Context& ctx, std::shared_ptr<baidu::Remote> client, const std::string& mountpoint,
                   const Options& opts) {
  // The reads' buffers are allocated and freed by different threads: from the allocator's
  // per-thread pools, freed ones would stay with the pool of the thread that made them while
  // others grow, and the process would hold far more than its read budget counts. Mapped each
  // on its own (from this size up, which the allocator would otherwise raise as it goes), they
  // go back to the system when freed.
  ::mallopt(M_MMAP_THRESHOLD, kMappedFrom);
  auto contents = openContentCache(opts);
  if (!contents) return base::fail(contents.error());
  auto fs = makeFileSystem(std::move(client), opts, std::move(*contents));
  base::ScopeGuard closeTree([&fs] { fs->close(); });  // on every way out
  detachStaleMount(mountpoint, *fs);
  recoverAbandonedWrites(ctx, *fs);
  if (auto started = startWriteBack(*fs, opts); !started) return started;
  const Options shown = withCacheStats(opts, fs->contentCache());
  StatsOnSignal stats(*fs, shown);
  if (ctx.done()) {  // stopped before it was mounted, as it would be right after
    finishWriteBack(*fs);
    return {};
  }
  fuse_set_log_func(captureLog);
  FUSEAdapter adapter(fs);
  fuse_session* se = newSession(adapter, opts);
  if (!se) return base::fail(fmt::format("mount {}: {}", mountpoint, takeLogLine()));
  if (fuse_session_mount(se, mountpoint.c_str()) != 0) {
    fuse_session_destroy(se);
    return base::fail(fmt::format("mount {}: {}", mountpoint, takeLogLine()));
  }

  // Only opens with contents kept leave pages in the kernel; without, every open is direct.
  std::unique_ptr<PageInvalidator> invalidator;
  if (fs->contentCache()) {
    invalidator = std::make_unique<PageInvalidator>(se);
    fs->setPageInvalidator([&invalidator](std::uint64_t id) { invalidator->add(id); });
  }
  int code = 0;
  Unmounter unmounter(mountpoint, adapter.fileSystem());
  base::setRepeatedSignalHandler([&unmounter] { return unmounter.repeated(); });
  auto ran = base::runUntilDone(
      ctx, [&] { code = serve(se); }, [&] { unmounter.step(); }, kUnmountRetry);
  base::setRepeatedSignalHandler({});
  fs->setPageInvalidator({});
  invalidator.reset();
  fuse_session_unmount(se);
  fuse_session_destroy(se);
  (void)adapter.releaseLeftovers();
  finishWriteBack(*fs);
  if (fs->writeBack() || shown.cacheStats) fs->notice(statsLine(*fs, shown));
  if (const std::size_t pending = fs->pendingEmptyFiles(); pending > 0)
    fs->notice(fmt::format("netdrift: {} empty {} created in the mount not kept: the service stores no empty files",
                           pending, pending == 1 ? "file" : "files"));
  if (!ran) return base::fail(fmt::format("serve {}: {}", mountpoint, ran.error().message()));
  if (code < 0 && !(unmounter.detached() && (code == -ECONNABORTED || code == -ENODEV)))
    return base::fail(fmt::format("serve {}: {}", mountpoint, base::errnoText(-code)));
  return {};
}

}  // namespace netdrift::mount
