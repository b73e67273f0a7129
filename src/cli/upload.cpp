// The upload command: a file or a whole directory tree, with exclude patterns.
#include "cli/upload.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "base/outside_text.h"
#include "cli/app.h"
#include "cli/output.h"
#include "cli/progress.h"
#include "cli/tree_summary.h"
#include "transfer/upload_path.h"
#include "transfer/upload_record.h"

namespace netdrift::cli {

using transfer::uploadLocalPath;
using transfer::UploadPathOptions;
using transfer::UploadPathSummary;
using transfer::uploadProgressPath;

std::string uploadSkipText(const transfer::UploadSkip& skip) {
  using transfer::SkipReason;
  switch (skip.reason) {
    case SkipReason::Excluded:
      return "已被 --exclude 规则排除";
    case SkipReason::SymbolicLink:
      return "符号链接不会被跟随";
    case SkipReason::Unreadable:
      return "无法读取: " + skip.detail;
    case SkipReason::NoInformation:
      return "无法读取文件信息: " + skip.detail;
    case SkipReason::UnsupportedType:
      return "不支持的本地文件类型 " + skip.detail;
    case SkipReason::EmptyFile:
      return "百度开放 API 不支持空文件";
  }
  return skip.detail;
}

namespace {

struct UploadOptions {
  std::vector<std::string> excludes;
  int transfers = 1;
  bool skipUnchanged = false;
};

// An interrupted upload's record that could not be continued: the file is sent from its start.
std::string resumeRefusedText(const std::string& localPath) {
  return fmt::format("上传记录已失效，重新上传: {}\n", base::escapeControls(localPath));
}

std::string unchangedText(const std::string& target, const std::string& remotePath) {
  return fmt::format("未改动 {}\n", base::escapeControls(uploadProgressPath(target, remotePath)));
}

// The command's lines on standard error: one live progress line per file, closed by a newline
// at 100%, by the skip or failure line that follows it, or at the end of the run. Local names
// are data, so their control characters are shown escaped, never sent to the terminal.
class UploadPrinter {
 public:
  UploadPrinter(std::string target, bool withUnchanged) : target_(std::move(target)), withUnchanged_(withUnchanged) {}

  // Called from the client's upload workers, one call at a time.
  void progress(const std::string& remotePath, std::int64_t sent, std::int64_t total) {
    const std::int64_t percent = total < 1 ? 0 : sent * 100 / total;
    std::string text = fmt::format("\r上传 {}: {}/{} bytes ({}%)",
                                   base::escapeControls(uploadProgressPath(target_, remotePath)), sent, total, percent);
    if (sent >= total) text += '\n';
    lineOpen_.store(sent < total);
    write(text);
  }

  void skipped(const std::string& localPath, const transfer::UploadSkip& skip) {
    closeLine();
    write(fmt::format("跳过 {}: {}\n", base::escapeControls(localPath), base::escapeControls(uploadSkipText(skip))));
  }

  void failed(const base::Error& err) {
    closeLine();
    write(fmt::format("失败: {}\n", base::escapeControlsKeepingLines(err.message())));
  }

  void unchanged(const std::string& remotePath) {
    closeLine();
    write(unchangedText(target_, remotePath));
  }

  void resumeRefused(const std::string& localPath) {
    closeLine();
    write(resumeRefusedText(localPath));
  }

  void finish(const UploadPathSummary& s) {
    closeLine();
    if (const auto c = TreeCounts::of(s); c.any()) write(treeSummaryText("上传", c, withUnchanged_));
  }

 private:
  void closeLine() {
    if (lineOpen_.exchange(false)) write("\n");
  }

  // Nothing useful can be done when the terminal has gone away and the upload goes on; a
  // closed pipe ends the process, as for any other tool.
  void write(const std::string& text) { writeStderr(text); }

  const std::string target_;  // the remote path as typed
  const bool withUnchanged_;
  // Set by the workers' progress calls and read on the command's thread.
  std::atomic<bool> lineOpen_{false};
};

// The lines of a run with several files at once, whose progress would interleave: one line per
// file when it is done, skipped or failed, and on a terminal one live line of the totals below
// them, redrawn at most ten times a second. Every call may come from any upload worker.
class PoolPrinter {
 public:
  using Clock = ProgressLine::Clock;

  PoolPrinter(std::string target, bool withUnchanged, bool live)
      : target_(std::move(target)), withUnchanged_(withUnchanged), live_(live), start_(Clock::now()) {}

  void planned(std::int64_t files, std::int64_t bytes) {
    std::lock_guard lk(mu_);
    files_ = files;
    bytes_ = bytes;
    drawLocked(true);
  }

  void progress(const std::string& remotePath, std::int64_t sent, std::int64_t total) {
    std::lock_guard lk(mu_);
    auto& [wasSent, size] = inFlight_[remotePath];
    done_ += sent - wasSent;
    wasSent = sent;
    size = total;
    drawLocked(false);
  }

  void uploaded(const std::string& remotePath, std::int64_t size) {
    std::lock_guard lk(mu_);
    settleLocked(remotePath, size);
    lineLocked(fmt::format("已上传 {} ({})\n", base::escapeControls(uploadProgressPath(target_, remotePath)),
                           formatBytes(size)));
  }

  void unchanged(const std::string& remotePath, std::int64_t size) {
    std::lock_guard lk(mu_);
    done_ += size;
    ++filesDone_;
    lineLocked(unchangedText(target_, remotePath));
  }

  void resumeRefused(const std::string& localPath) {
    std::lock_guard lk(mu_);
    lineLocked(resumeRefusedText(localPath));
  }

  void skipped(const std::string& localPath, const transfer::UploadSkip& skip) {
    std::lock_guard lk(mu_);
    lineLocked(
        fmt::format("跳过 {}: {}\n", base::escapeControls(localPath), base::escapeControls(uploadSkipText(skip))));
  }

  void failed(const std::string& remotePath, const base::Error& err) {
    std::lock_guard lk(mu_);
    // What the file still had to send will not come: the plan shrinks by it.
    const auto it = inFlight_.find(remotePath);
    if (it != inFlight_.end()) {
      bytes_ -= it->second.second - it->second.first;
      inFlight_.erase(it);
    }
    ++filesDone_;
    lineLocked(fmt::format("失败: {}\n", base::escapeControlsKeepingLines(err.message())));
  }

  void finish(const UploadPathSummary& s) {
    std::lock_guard lk(mu_);
    clearLocked();
    if (const auto c = TreeCounts::of(s); c.any()) writeStderr(treeSummaryText("上传", c, withUnchanged_));
  }

 private:
  // The file's last report stands for all of its bytes once it is done.
  void settleLocked(const std::string& remotePath, std::int64_t size) {
    const auto it = inFlight_.find(remotePath);
    const std::int64_t wasSent = it == inFlight_.end() ? 0 : it->second.first;
    done_ += size - wasSent;
    if (it != inFlight_.end()) inFlight_.erase(it);
    ++filesDone_;
  }

  // A finished line goes above the live one, which is drawn again below it.
  void lineLocked(const std::string& text) {
    clearLocked();
    writeStderr(text);
    drawLocked(true);
  }

  void clearLocked() {
    if (!live_ || lastWidth_ == 0) return;
    writeStderr("\r" + std::string(lastWidth_, ' ') + "\r");
    lastWidth_ = 0;
  }

  void drawLocked(bool now) {
    if (!live_) return;
    const auto at = Clock::now();
    if (!now && lastWidth_ > 0 && at - lastDraw_ < ProgressLine::kRedrawEvery) return;
    writeStderr(
        ProgressLine::redraw(ProgressLine::uploadText(done_, bytes_, filesDone_, files_, at - start_), lastWidth_));
    lastDraw_ = at;
  }

  const std::string target_;
  const bool withUnchanged_;
  const bool live_;  // standard error is a terminal
  const Clock::time_point start_;
  std::mutex mu_;                       // guards everything below and the order of the lines
  std::int64_t files_ = 0, bytes_ = 0;  // planned
  std::int64_t filesDone_ = 0, done_ = 0;
  // Per file under way: bytes sent so far and its size.
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> inFlight_;
  Clock::time_point lastDraw_{};
  size_t lastWidth_ = 0;  // 0: no live line on the screen
};

base::Status runPooledUpload(Command& self, const std::vector<std::string>& args, baidu::Remote& remote,
                             UploadPathOptions& options) {
  PoolPrinter printer(args[1], options.skipUnchanged, isatty(STDERR_FILENO) == 1);
  if (isatty(STDERR_FILENO) == 1)
    options.planned = [&printer](std::int64_t files, std::int64_t bytes) { printer.planned(files, bytes); };
  options.progress = [&printer](const std::string&, const std::string& remotePath, std::int64_t sent,
                                std::int64_t total) { printer.progress(remotePath, sent, total); };
  options.uploaded = [&printer](const std::string&, const std::string& remotePath, std::int64_t size) {
    printer.uploaded(remotePath, size);
  };
  options.unchanged = [&printer](const std::string&, const std::string& remotePath, std::int64_t size) {
    printer.unchanged(remotePath, size);
  };
  options.skipped = [&printer](const std::string& localPath, const transfer::UploadSkip& skip) {
    printer.skipped(localPath, skip);
  };
  options.failed = [&printer](const std::string&, const std::string& remotePath, const base::Error& err) {
    printer.failed(remotePath, err);
  };
  options.resumeRefused = [&printer](const std::string& localPath) { printer.resumeRefused(localPath); };
  auto result = uploadLocalPath(self.context(), remote, args[0], args[1], options);
  printer.finish(result.summary);
  return result.status;
}

base::Status runUpload(Application& app, Command& self, const std::vector<std::string>& args,
                       const UploadOptions& opts) {
  if (opts.transfers < 1 || opts.transfers > transfer::kMaxUploadTransfers)
    return base::fail(fmt::format("--transfers must be between 1 and {}", transfer::kMaxUploadTransfers));
  auto c = app.client();
  if (!c) return base::fail(c.error());
  baidu::Remote& remote = **c;
  UploadPathOptions options;
  options.excludes = opts.excludes;
  options.transfers = opts.transfers;
  options.skipUnchanged = opts.skipUnchanged;
  options.resumeDir = transfer::defaultUploadRecordDir().value_or("");  // no cache directory: no records
  if (opts.transfers > 1) return runPooledUpload(self, args, remote, options);

  UploadPrinter printer(args[1], opts.skipUnchanged);
  options.progress = [&printer](const std::string&, const std::string& remotePath, std::int64_t sent,
                                std::int64_t total) { printer.progress(remotePath, sent, total); };
  options.skipped = [&printer](const std::string& localPath, const transfer::UploadSkip& skip) {
    printer.skipped(localPath, skip);
  };
  options.failed = [&printer](const std::string&, const std::string&, const base::Error& err) { printer.failed(err); };
  options.unchanged = [&printer](const std::string&, const std::string& remotePath, std::int64_t) {
    printer.unchanged(remotePath);
  };
  options.resumeRefused = [&printer](const std::string& localPath) { printer.resumeRefused(localPath); };
  auto result = uploadLocalPath(self.context(), remote, args[0], args[1], options);
  printer.finish(result.summary);
  return result.status;
}

}  // namespace

std::unique_ptr<Command> Application::uploadCommand() {
  auto cmd = std::make_unique<Command>("upload <本地路径> <远端路径>", "上传文件或递归上传目录", exactArgs(2));
  cmd->completes = Completes::LocalFiles;
  auto opts = std::make_shared<UploadOptions>();
  cmd->stringArrayFlag(opts->excludes, "exclude", 0, "排除源目录中的 glob（可重复，支持 **）");
  cmd->intFlag(opts->transfers, "transfers", 0, "同时上传的文件数 (1-16)");
  cmd->boolFlag(opts->skipUnchanged, "skip-unchanged", 0, "跳过远端大小与修改时间都相同的文件");
  cmd->run = [this, opts](Command& self, const std::vector<std::string>& args) {
    return runUpload(*this, self, args, *opts);
  };
  return cmd;
}

}  // namespace netdrift::cli
