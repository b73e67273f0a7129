// The check command: a local tree and a remote one compared, a line for each file that only one
// side has or that differs, and the counts.
#include "transfer/check.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/outside_text.h"
#include "base/time.h"
#include "cli/app.h"
#include "cli/filter_flags.h"
#include "cli/output.h"

namespace netdrift::cli {

namespace {

struct CheckFlags {
  bool checksum = false;
  int transfers = 4;
  FilterFlags filters;
};

// Which argument is the local tree, as upload (local first) and download -r (remote first) take
// them: the first when it is there on this machine, else the second when it is.
base::Result<bool> localFirst(const std::vector<std::string>& args) {
  struct stat st {};
  if (::stat(args[0].c_str(), &st) == 0) return true;
  if (::stat(args[1].c_str(), &st) == 0) return false;
  return base::fail(fmt::format("check {} {}: neither is a local directory", base::escapeControls(args[0]),
                                base::escapeControls(args[1])));
}

std::string differenceText(const transfer::CheckDifference& d, bool localIsFirst) {
  using transfer::CheckDifferenceKind;
  switch (d.kind) {
    case CheckDifferenceKind::Size:
      return localIsFirst ? fmt::format("大小 {} ≠ {}", d.localSize, d.remoteSize)
                          : fmt::format("大小 {} ≠ {}", d.remoteSize, d.localSize);
    case CheckDifferenceKind::Content:
      return "内容的 MD5 不同";
    case CheckDifferenceKind::LocalDirectory:
      return "本地是目录，远端是文件";
    case CheckDifferenceKind::RemoteDirectory:
      return "本地是文件，远端是目录";
  }
  return {};
}

std::string summaryText(const transfer::CheckSummary& s, bool checksum) {
  std::string text = fmt::format("完成：比较 {} 个文件，相同 {} 个，不同 {} 个，仅在本地 {} 个，仅在远端 {} 个",
                                 s.compared, s.same, s.differ, s.onlyLocal, s.onlyRemote);
  if (checksum) text += fmt::format("，未校验 {} 个", s.unchecked);
  if (s.skipped > 0) text += fmt::format("，跳过 {} 项", s.skipped);
  if (s.failed > 0) text += fmt::format("，失败 {} 项", s.failed);
  return text + "\n";
}

base::Status runCheck(Application& app, Command& self, const std::vector<std::string>& args, const CheckFlags& flags) {
  auto filter = buildFilter(flags.filters, self.flagUses(), base::Time::now().unix());
  if (!filter) return base::fail(filter.error());
  auto first = localFirst(args);
  if (!first) return base::fail(first.error());
  const std::string& localDir = *first ? args[0] : args[1];
  const std::string& remoteDir = *first ? args[1] : args[0];
  auto c = app.client();
  if (!c) return base::fail(c.error());

  // The lines are the command's result, on standard output; remote names are shown escaped.
  // The check calls these one at a time, so that lines never interleave.
  auto line = [](std::string text) { (void)writeStdout(text); };
  transfer::CheckOptions options;
  options.filter = std::move(*filter);
  options.checksum = flags.checksum;
  options.transfers = flags.transfers;
  options.onlyLocal = [&](const std::string& rel) { line(fmt::format("仅在本地: {}\n", base::escapeControls(rel))); };
  options.onlyRemote = [&](const std::string& rel) { line(fmt::format("仅在远端: {}\n", base::escapeControls(rel))); };
  options.differs = [&, localIsFirst = *first](const std::string& rel, const transfer::CheckDifference& d) {
    line(fmt::format("不同: {} ({})\n", base::escapeControls(rel), differenceText(d, localIsFirst)));
  };
  options.unchecked = [&](const std::string& rel, const std::string&) {
    line(fmt::format("未校验: {} (远端没有给出内容的 MD5)\n", base::escapeControls(rel)));
  };
  options.skipped = [&](const std::string& rel, const std::string&) {
    line(fmt::format("跳过 {}: 不是普通文件或目录\n", base::escapeControls(rel)));
  };
  options.failed = [&](const std::string& rel, const base::Error& err) {
    line(fmt::format("失败: {}: {}\n", base::escapeControls(rel), base::escapeControlsKeepingLines(err.message())));
  };
  auto result = transfer::checkTrees(self.context(), *c, localDir, remoteDir, options);
  if (!result.status && result.summary == transfer::CheckSummary{}) return result.status;
  if (auto st = writeStdout(summaryText(result.summary, flags.checksum)); !st) return st;
  if (!result.status) return result.status;
  // The lines above say what differs; the exit status alone tells a script.
  if (!result.summary.allSame()) return base::fail(errShownFailure());
  return {};
}

}  // namespace

const base::Error& errShownFailure() {
  static const base::Error kError = base::Error::make("the trees differ");
  return kError;
}

std::unique_ptr<Command> Application::checkCommand() {
  auto cmd = std::make_unique<Command>("check <源路径> <目标路径>", "比较本地目录与远端目录，列出缺少或不同的文件",
                                       exactArgs(2));
  cmd->completes = Completes::LocalFiles;
  auto flags = std::make_shared<CheckFlags>();
  cmd->boolFlag(flags->checksum, "checksum", 0, "大小相同时再按 MD5 比较内容");
  cmd->intFlag(flags->transfers, "transfers", 0, "按内容比较时同时比较的文件数 (1-16)");
  cmd->stringArrayFlag(flags->filters.excludes, "exclude", 0, "两边都排除的 glob（可重复，支持 **）");
  addFilterFlagsBesideExclude(*cmd, flags->filters, "两边目录");
  cmd->run = [this, flags](Command& self, const std::vector<std::string>& args) {
    return runCheck(*this, self, args, *flags);
  };
  return cmd;
}

}  // namespace netdrift::cli
