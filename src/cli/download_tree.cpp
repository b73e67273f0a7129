/*
 * Runs a recursive download for the command line and reports it as text on standard error.
 * runDownloadTree copies the flags into transfer options, attaches a callback for each kind of
 * per-file outcome and passes both paths to transfer::downloadTree. The callbacks print lines
 * while the tree is worked through; the totals follow once the call has returned, and its status
 * becomes the command's result.
 */
#include "cli/download_tree.h"

#include <fmt/format.h>

#include "base/outside_text.h"
#include "cli/app.h"
#include "cli/output.h"

namespace netdrift::cli {

std::string downloadSkipText(const transfer::DownloadSkip& skip) {
  using transfer::DownloadSkipReason;
  switch (skip.reason) {
    case DownloadSkipReason::Excluded: return "已被 --exclude 规则排除";
    case DownloadSkipReason::UnsafeName: return "远端名称不能用作本地名称: " + skip.detail;
    case DownloadSkipReason::LocalNameRefused: return "本地文件系统不接受该名称: " + skip.detail;
  }
  // Reached only by a reason without a case above, where the detail alone has to explain the skip.
  return skip.detail;
}

std::string downloadSummaryText(const transfer::DownloadTreeSummary& s, bool withUnchanged) {
  if (withUnchanged) {
    return fmt::format("完成：成功下载 {} 个文件（{}），未改动 {} 个文件，处理 {} 个目录，跳过 {} 项，失败 {} 个文件\n",
                       s.files, formatBytes(s.bytes), s.unchanged, s.directories, s.skipped, s.failed);
  }
  return fmt::format("完成：成功下载 {} 个文件（{}），处理 {} 个目录，跳过 {} 项，失败 {} 个文件\n", s.files,
                     formatBytes(s.bytes), s.directories, s.skipped, s.failed);
}

base::Status runDownloadTree(const base::Context& ctx, baidu::Client& client, const std::vector<std::string>& args,
                             const DownloadTreeFlags& flags) {
  // Remote names are data: their control characters are shown escaped, never sent to the
  // terminal. The tree download calls these one at a time, so the lines never interleave.
  transfer::DownloadTreeOptions options;
  options.excludes = flags.excludes;
  options.transfers = flags.transfers;
  options.skipUnchanged = flags.skipUnchanged;
  options.downloaded = [](const std::string& rel, std::int64_t size) {
    writeStderr(fmt::format("已下载 {} ({})\n", base::escapeControls(rel), formatBytes(size)));
  };
  options.unchanged = [](const std::string& rel, std::int64_t) {
    writeStderr(fmt::format("未改动 {}\n", base::escapeControls(rel)));
  };
  // The reason text carries skip.detail unescaped, so it is escaped here along with the path.
  options.skipped = [](const std::string& rel, const transfer::DownloadSkip& skip) {
    writeStderr(fmt::format("跳过 {}: {}\n", base::escapeControls(rel), base::escapeControls(downloadSkipText(skip))));
  };
  // The path is ignored here, so the message itself has to name the file.
  options.failed = [](const std::string&, const base::Error& err) {
    writeStderr(fmt::format("失败: {}\n", base::escapeControlsKeepingLines(err.message())));
  };
  auto result = transfer::downloadTree(ctx, client, args[0], args[1], options);
  const auto& s = result.summary;
  // Totals are printed after a failed run too; only a run that counted nothing, not even a
  // directory, shows no summary.
  if (s.directories > 0 || s.files > 0 || s.skipped > 0 || s.failed > 0 || s.unchanged > 0)
    writeStderr(downloadSummaryText(s, flags.skipUnchanged));
  return result.status;
}

}  // namespace netdrift::cli
