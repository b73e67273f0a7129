#include "cli/tree_download.h"

#include <fmt/format.h>
#include <unistd.h>

#include "base/outside_text.h"
#include "cli/app.h"
#include "cli/output.h"
#include "cli/transfer_lines.h"
#include "cli/tree_summary.h"

namespace netdrift::cli {

std::string downloadSkipText(const transfer::DownloadSkip& skip) {
  using transfer::DownloadSkipReason;
  switch (skip.reason) {
    case DownloadSkipReason::Excluded:
      return "已被 --exclude 规则排除";
    case DownloadSkipReason::UnsafeName:
      return "远端名称不能用作本地名称: " + skip.detail;
    case DownloadSkipReason::LocalNameRefused:
      return "本地文件系统不接受该名称: " + skip.detail;
    case DownloadSkipReason::SameLocalName:
      return "同一目录中已有同名的远端条目，只下载第一个";
    case DownloadSkipReason::Filtered:
      return filteredText(skip.detail);
  }
  return skip.detail;
}

base::Status runDownloadTree(const base::Context& ctx, baidu::Client& client, const std::vector<std::string>& args,
                             const DownloadTreeFlags& flags) {
  // Remote names are data: their control characters are shown escaped, never sent to the
  // terminal. The tree download calls these one at a time, so the lines never interleave.
  TransferLines lines("下载", isatty(STDERR_FILENO) == 1, flags.verbose);
  transfer::DownloadTreeOptions options;
  options.excludes = flags.filters.excludes;
  options.filter = flags.filter;
  options.transfers = flags.transfers;
  options.skipUnchanged = flags.skipUnchanged;
  options.resume = flags.resume;
  // Above the live line, as the other lines of the run.
  options.notice = [&lines](const std::string& line) { lines.skipped(line + "\n"); };
  options.downloaded = [&lines](const std::string& rel, std::int64_t size) {
    lines.done(rel, fmt::format("已下载 {} ({})\n", base::escapeControls(rel), formatBytes(size)), size);
  };
  options.unchanged = [&lines](const std::string& rel, std::int64_t size) {
    lines.unchanged(fmt::format("未改动 {}\n", base::escapeControls(rel)), size, false);
  };
  options.skipped = [&lines](const std::string& rel, const transfer::DownloadSkip& skip) {
    lines.skipped(
        fmt::format("跳过 {}: {}\n", base::escapeControls(rel), base::escapeControls(downloadSkipText(skip))));
  };
  options.failed = [&lines](const std::string& rel, const base::Error& err) {
    lines.failed(rel, fmt::format("失败: {}\n", base::escapeControlsKeepingLines(err.message())), false);
  };
  if (lines.live()) {
    options.queued = [&lines](const std::string& rel, std::int64_t size) { lines.expect(rel, size); };
    options.arrived = [&lines](const std::string& rel, std::int64_t bytes, std::int64_t size) {
      lines.arrived(rel, base::escapeControls(rel), bytes, size);
    };
  }
  auto result = transfer::downloadTree(ctx, client, args[0], args[1], options);
  const auto c = TreeCounts::of(result.summary);
  lines.finish(c.any() ? treeSummaryText("下载", c, flags.skipUnchanged) : "");
  return result.status;
}

}  // namespace netdrift::cli
