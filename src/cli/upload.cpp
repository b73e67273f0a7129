// The upload command: a file or a whole directory tree, with exclude patterns.
#include "cli/upload.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "base/outside_text.h"
#include "base/time.h"
#include "cli/app.h"
#include "cli/filter_flags.h"
#include "cli/output.h"
#include "cli/sync.h"
#include "cli/targets.h"
#include "cli/transfer_lines.h"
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
    case SkipReason::Filtered:
      return filteredText(skip.detail);
  }
  return skip.detail;
}

namespace {

struct UploadOptions {
  FilterFlags filters;
  int transfers = 1;
  bool skipUnchanged = false;
  bool verbose = false;
  bool dryRun = false;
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
  UploadPrinter(std::string target, bool withUnchanged, bool verbose)
      : target_(std::move(target)), withUnchanged_(withUnchanged), verbose_(verbose) {}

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
    if (!verbose_) return;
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
  const bool verbose_;  // a line for each file left alone
  // Set by the workers' progress calls and read on the command's thread.
  std::atomic<bool> lineOpen_{false};
};

// The lines of a run through TransferLines: several files at once, whose progress would
// interleave, or any upload on a terminal, where one live line shows it.
base::Status runUploadWithLines(Command& self, const std::vector<std::string>& args, baidu::Remote& remote,
                                UploadPathOptions& options, bool live, bool verbose) {
  TransferLines lines("上传", live, verbose);
  const std::string& target = args[1];
  auto shown = [&target](const std::string& remotePath) {
    return base::escapeControls(uploadProgressPath(target, remotePath));
  };
  if (live) options.planned = [&lines](std::int64_t files, std::int64_t bytes) { lines.planned(files, bytes); };
  options.progress = [&lines, shown](const std::string&, const std::string& remotePath, std::int64_t sent,
                                     std::int64_t total) {
    lines.progress(remotePath, shown(remotePath), sent, total);
  };
  options.uploaded = [&lines, shown](const std::string&, const std::string& remotePath, std::int64_t size) {
    lines.done(remotePath, fmt::format("已上传 {} ({})\n", shown(remotePath), formatBytes(size)), size);
  };
  options.unchanged = [&lines, &target](const std::string&, const std::string& remotePath, std::int64_t size) {
    lines.unchanged(unchangedText(target, remotePath), size, true);
  };
  options.skipped = [&lines](const std::string& localPath, const transfer::UploadSkip& skip) {
    lines.skipped(
        fmt::format("跳过 {}: {}\n", base::escapeControls(localPath), base::escapeControls(uploadSkipText(skip))));
  };
  options.failed = [&lines](const std::string&, const std::string& remotePath, const base::Error& err) {
    lines.failed(remotePath, fmt::format("失败: {}\n", base::escapeControlsKeepingLines(err.message())), true);
  };
  options.resumeRefused = [&lines](const std::string& localPath) { lines.skipped(resumeRefusedText(localPath)); };
  auto result = uploadLocalPath(self.context(), remote, args[0], args[1], options);
  const auto c = TreeCounts::of(result.summary);
  lines.finish(c.any() ? treeSummaryText("上传", c, options.skipUnchanged) : "");
  return result.status;
}

// A single file goes into a remote directory under its own name; a tree is uploaded to the
// target itself, and whatever else the source is, the tree upload reports.
base::Result<std::string> singleFileTarget(const base::Context& ctx, baidu::Remote& remote,
                                           const std::vector<std::string>& args) {
  struct stat st {};
  if (::stat(args[0].c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return args[1];
  return remoteTarget(ctx, remote, fmt::format("upload {} to {}", args[0], args[1]), args[1], sourceName(args[0]));
}

base::Status runUpload(Application& app, Command& self, const std::vector<std::string>& args,
                       const UploadOptions& opts) {
  if (opts.transfers < 1 || opts.transfers > transfer::kMaxUploadTransfers)
    return base::fail(fmt::format("--transfers must be between 1 and {}", transfer::kMaxUploadTransfers));
  auto filter = buildFilter(opts.filters, self.flagUses(), base::Time::now().unix());
  if (!filter) return base::fail(filter.error());
  auto c = app.client();
  if (!c) return base::fail(c.error());
  baidu::Remote& remote = **c;
  auto target = singleFileTarget(self.context(), remote, args);
  if (!target) return base::fail(target.error());
  const std::vector<std::string> placed{args[0], *target};
  if (opts.dryRun) return dryRunUpload(self.context(), remote, placed[0], placed[1], {*filter, opts.skipUnchanged});
  UploadPathOptions options;
  options.filter = std::move(*filter);
  options.transfers = opts.transfers;
  options.skipUnchanged = opts.skipUnchanged;
  options.resumeDir = transfer::defaultUploadRecordDir().value_or("");  // no cache directory: no records
  const bool live = isatty(STDERR_FILENO) == 1;
  if (live || opts.transfers > 1) return runUploadWithLines(self, placed, remote, options, live, opts.verbose);

  UploadPrinter printer(placed[1], opts.skipUnchanged, opts.verbose);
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
  auto result = uploadLocalPath(self.context(), remote, placed[0], placed[1], options);
  printer.finish(result.summary);
  return result.status;
}

}  // namespace

std::unique_ptr<Command> Application::uploadCommand() {
  auto cmd = std::make_unique<Command>("upload <本地路径> <远端路径>", "上传文件或递归上传目录", exactArgs(2));
  cmd->completes = Completes::LocalFiles;
  auto opts = std::make_shared<UploadOptions>();
  addFilterFlags(*cmd, opts->filters, "源目录");
  cmd->intFlag(opts->transfers, "transfers", 0, "同时上传的文件数 (1-16)");
  cmd->boolFlag(opts->skipUnchanged, "skip-unchanged", 0, "跳过远端大小与修改时间都相同的文件");
  cmd->boolFlag(opts->verbose, "verbose", 0, "为每个未改动的文件显示一行");
  cmd->boolFlag(opts->dryRun, "dry-run", 0, "只列出将要上传的文件，不做任何改动");
  cmd->run = [this, opts](Command& self, const std::vector<std::string>& args) {
    return runUpload(*this, self, args, *opts);
  };
  return cmd;
}

}  // namespace netdrift::cli
