// The upload command: a file or a whole directory tree, with exclude patterns.
#include <atomic>
#include <string>

#include <fmt/format.h>

#include "base/outside_text.h"
#include "cli/app.h"
#include "cli/output.h"
#include "cli/upload.h"
#include "transfer/upload_path.h"

namespace netdrift::cli {

using transfer::ClientUploadPath;
using transfer::uploadLocalPath;
using transfer::UploadPathOptions;
using transfer::UploadPathSummary;
using transfer::uploadProgressPath;

std::string uploadSkipText(const transfer::UploadSkip& skip) {
  using transfer::SkipReason;
  switch (skip.reason) {
    case SkipReason::Excluded: return "已被 --exclude 规则排除";
    case SkipReason::SymbolicLink: return "符号链接不会被跟随";
    case SkipReason::Unreadable: return "无法读取: " + skip.detail;
    case SkipReason::NoInformation: return "无法读取文件信息: " + skip.detail;
    case SkipReason::UnsupportedType: return "不支持的本地文件类型 " + skip.detail;
    case SkipReason::EmptyFile: return "百度开放 API 不支持空文件";
  }
  return skip.detail;
}

namespace {

struct UploadOptions {
  std::vector<std::string> excludes;
};

// The command's lines on standard error: one live progress line per file, closed by a newline
// at 100%, by the skip or failure line that follows it, or at the end of the run. Local names
// are data, so their control characters are shown escaped, never sent to the terminal.
class UploadPrinter {
 public:
  explicit UploadPrinter(std::string target) : target_(std::move(target)) {}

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

  void finish(const UploadPathSummary& s) {
    closeLine();
    if (s.directories > 0 || s.files > 0 || s.skipped > 0 || s.failed > 0) {
      write(fmt::format("完成：成功上传 {} 个文件（{}），处理 {} 个目录，跳过 {} 项，失败 {} 个文件\n", s.files,
                        formatBytes(s.bytes), s.directories, s.skipped, s.failed));
    }
  }

 private:
  void closeLine() {
    if (lineOpen_.exchange(false)) write("\n");
  }

  // Nothing useful can be done when the terminal has gone away and the upload goes on; a
  // closed pipe ends the process, as for any other tool.
  void write(const std::string& text) { writeStderr(text); }

  const std::string target_;  // the remote path as typed
  // Set by the workers' progress calls and read on the command's thread.
  std::atomic<bool> lineOpen_{false};
};

base::Status runUpload(Application& app, Command& self, const std::vector<std::string>& args,
                       const UploadOptions& opts) {
  auto c = app.client();
  if (!c) return base::fail(c.error());
  ClientUploadPath remote(**c);
  UploadPrinter printer(args[1]);
  UploadPathOptions options;
  options.excludes = opts.excludes;
  options.progress = [&printer](const std::string&, const std::string& remotePath, std::int64_t sent,
                                std::int64_t total) { printer.progress(remotePath, sent, total); };
  options.skipped = [&printer](const std::string& localPath, const transfer::UploadSkip& skip) {
    printer.skipped(localPath, skip);
  };
  options.failed = [&printer](const std::string&, const std::string&, const base::Error& err) { printer.failed(err); };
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
  cmd->run = [this, opts](Command& self, const std::vector<std::string>& args) {
    return runUpload(*this, self, args, *opts);
  };
  return cmd;
}

}  // namespace netdrift::cli
