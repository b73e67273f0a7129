// The sync command: a tree copied one way with the tree transfers, then what the destination
// holds and the source does not deleted. Its plan also gives the dry runs of the transfers.
#include "cli/sync.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "base/outside_text.h"
#include "base/path.h"
#include "base/time.h"
#include "cli/app.h"
#include "cli/filter_flags.h"
#include "cli/output.h"
#include "cli/transfer_lines.h"
#include "cli/tree_download.h"
#include "cli/tree_summary.h"
#include "cli/upload.h"
#include "transfer/sync.h"
#include "transfer/tree_download.h"
#include "transfer/upload_path.h"

namespace netdrift::cli {

using transfer::SyncDirection;
using transfer::SyncPlan;

namespace {

// Filled by the flag parser and read by `runSync`. A `maxDelete` below 0 switches the limit off,
// while 0 is a real limit that tolerates no deletion at all.
struct SyncFlags {
  FilterFlags filters;
  int transfers = 1;
  bool fromRemote = false;
  bool dryRun = false;
  bool verbose = false;
  std::string backupDir;
  std::int64_t maxDelete = -1;  // no limit
};

// The word goes into plan lines, the live line's label and the summary, so a dry run and a real
// run name the copy alike.
const char* copyVerb(SyncDirection direction) { return direction == SyncDirection::Upload ? "上传" : "下载"; }

// Entry names come from the disk or the remote side and may hold control characters; escaped, they
// can neither break a line in two nor steer the terminal.
std::string shown(const std::string& rel) { return base::escapeControls(rel); }

// The tree transfers' summary with the deletions added before its line feed.
std::string withDeletions(std::string summary, std::size_t deleted) {
  // The summary ends in a line feed, which has to go for the deletion count to land on the same
  // line; the empty check comes first because `back()` on an empty string is undefined.
  if (!summary.empty() && summary.back() == '\n') summary.pop_back();
  return fmt::format("{}，删除 {} 项\n", summary, deleted);
}

// Puts a plan into the shape of a finished transfer's counts, so that `treeSummaryText` serves
// both. Two copies of 100 and 50 bytes become 2 files and 150 bytes; excluded entries count as
// skipped.
TreeCounts planCounts(const SyncPlan& plan) {
  TreeCounts c;
  c.files = static_cast<std::int64_t>(plan.copies.size());
  for (const auto& copy : plan.copies) c.bytes += copy.size;
  c.unchanged = plan.unchanged;
  c.directories = plan.directories;
  c.skipped = plan.excluded;
  return c;
}

// The lines of a dry run: each action it would take, then the summary the run would print.
void printPlan(const SyncPlan& plan, SyncDirection direction, bool withUnchanged, bool deletions) {
  // The text is gathered first and written with one call at the end.
  std::string out;
  for (const auto& copy : plan.copies)
    out += fmt::format("将{} {} ({})\n", copyVerb(direction), shown(copy.relativePath), formatBytes(copy.size));
  // The dry runs of plain uploads and downloads pass false here: those transfers delete nothing,
  // so neither deletion lines nor a deletion count may appear.
  if (deletions)
    for (const auto& d : plan.deletions)
      out += fmt::format("将删除 {}{}\n", shown(d.relativePath), d.directory ? "/" : "");
  const std::string summary = treeSummaryText(copyVerb(direction), planCounts(plan), withUnchanged);
  out += deletions ? withDeletions(summary, plan.deletions.size()) : summary;
  writeStderr(out);
}

// The counts of a copy and how it ended.
struct Copied {
  // `status` can be good while `counts.failed` is above 0, so a caller has to look at both before
  // it deletes anything.
  TreeCounts counts;
  base::Status status;
};

// Runs the copy by handing `transfer::uploadLocalPath` a set of callbacks that turn its events
// into lines. They hold `lines` and `remoteRoot` by reference, so both must outlive the call. The
// full remote path is the key that ties the progress, done and failed events of one file together;
// the shorter name is for display only.
Copied uploadTree(const base::Context& ctx, baidu::Remote& remote, TransferLines& lines, const std::string& local,
                  const std::string& remoteRoot, const SyncFlags& flags, const transfer::Filter& filter,
                  const transfer::KnownListing& known) {
  transfer::UploadPathOptions options;
  // Listings already fetched by the plan are passed on; after a failed plan this is an empty
  // value.
  options.known = known;
  options.filter = filter;
  options.transfers = flags.transfers;
  // Set without a flag: leaving unchanged files alone is part of what sync does, and they are
  // counted apart in the summary.
  options.skipUnchanged = true;
  // The planned totals only feed the live line, so without one the callback stays unset.
  if (lines.live()) options.planned = [&lines](std::int64_t files, std::int64_t bytes) { lines.planned(files, bytes); };
  auto name = [&remoteRoot](const std::string& remotePath) {
    return shown(transfer::uploadProgressPath(remoteRoot, remotePath));
  };
  options.progress = [&lines, name](const std::string&, const std::string& remotePath, std::int64_t sent,
                                    std::int64_t total) { lines.progress(remotePath, name(remotePath), sent, total); };
  options.uploaded = [&lines, name](const std::string&, const std::string& remotePath, std::int64_t size) {
    lines.done(remotePath, fmt::format("已上传 {} ({})\n", name(remotePath), formatBytes(size)), size);
  };
  options.unchanged = [&lines, name](const std::string&, const std::string& remotePath, std::int64_t size) {
    lines.unchanged(fmt::format("未改动 {}\n", name(remotePath)), size, true);
  };
  options.skipped = [&lines](const std::string& localPath, const transfer::UploadSkip& skip) {
    lines.skipped(fmt::format("跳过 {}: {}\n", shown(localPath), shown(uploadSkipText(skip))));
  };
  options.failed = [&lines](const std::string&, const std::string& remotePath, const base::Error& err) {
    // An error message may span several lines; these are kept while other control characters are
    // escaped.
    lines.failed(remotePath, fmt::format("失败: {}\n", base::escapeControlsKeepingLines(err.message())), true);
  };
  auto result = transfer::uploadLocalPath(ctx, remote, local, remoteRoot, options);
  return {TreeCounts::of(result.summary), result.status};
}

// The mirror of `uploadTree`, with the path relative to the tree's root as the key that joins the
// events of one file.
Copied downloadTree(const base::Context& ctx, baidu::Remote& remote, TransferLines& lines,
                    const std::string& remoteRoot, const std::string& local, const SyncFlags& flags,
                    const transfer::Filter& filter, const transfer::KnownListing& known) {
  transfer::DownloadTreeOptions options;
  options.known = known;
  options.filter = filter;
  options.transfers = flags.transfers;
  options.skipUnchanged = true;
  options.downloaded = [&lines](const std::string& rel, std::int64_t size) {
    lines.done(rel, fmt::format("已下载 {} ({})\n", shown(rel), formatBytes(size)), size);
  };
  options.unchanged = [&lines](const std::string& rel, std::int64_t size) {
    lines.unchanged(fmt::format("未改动 {}\n", shown(rel)), size, false);
  };
  options.skipped = [&lines](const std::string& rel, const transfer::DownloadSkip& skip) {
    lines.skipped(fmt::format("跳过 {}: {}\n", shown(rel), shown(downloadSkipText(skip))));
  };
  options.failed = [&lines](const std::string& rel, const base::Error& err) {
    lines.failed(rel, fmt::format("失败: {}\n", base::escapeControlsKeepingLines(err.message())), false);
  };
  // These two callbacks only move the live line; finished, skipped and failed files are reported
  // through the ones above whether or not it is drawn.
  if (lines.live()) {
    options.queued = [&lines](const std::string& rel, std::int64_t size) { lines.expect(rel, size); };
    options.arrived = [&lines](const std::string& rel, std::int64_t bytes, std::int64_t size) {
      lines.arrived(rel, shown(rel), bytes, size);
    };
  }
  auto result = transfer::downloadTree(ctx, remote, remoteRoot, local, options);
  return {TreeCounts::of(result.summary), result.status};
}

// Deletes what the plan found, after the copies all went well; each entry gets its line.
base::Status deleteExtra(const base::Context& ctx, baidu::Remote& remote, const SyncPlan& plan, SyncDirection direction,
                         const std::string& local, const std::string& remoteRoot, const SyncFlags& flags,
                         std::size_t& deleted) {
  auto line = [](const transfer::SyncDeletion& d) {
    writeStderr(fmt::format("已删除 {}{}\n", shown(d.relativePath), d.directory ? "/" : ""));
  };
  // `deleted` keeps the caller's 0 here.
  if (plan.deletions.empty()) return {};
  if (direction == SyncDirection::Upload) {
    // The remote entries go in a single call, so the lines and the count follow only once the
    // whole call has succeeded.
    if (auto st = transfer::deleteRemoteEntries(ctx, remote, remoteRoot, plan.deletions); !st) return st;
    for (const auto& d : plan.deletions) line(d);
    deleted = plan.deletions.size();
    return {};
  }
  // Local entries go one by one, in the plan's order, and the first failure stops the loop. If the
  // third of five fails, two lines have been printed and `deleted` is 2, which the caller's
  // summary then shows.
  for (const auto& d : plan.deletions) {
    if (auto st = transfer::deleteLocalEntry(local, d, flags.backupDir); !st) return st;
    line(d);
    ++deleted;
  }
  return {};
}

// Called before any planning, so a mistyped source ends the run before a destination is compared
// with it, copied to or deleted from. Only the source side is examined: `local` for an upload,
// `remoteRoot` for a download.
base::Status checkSource(const base::Context& ctx, baidu::Remote& remote, SyncDirection direction,
                         const std::string& local, const std::string& remoteRoot) {
  if (direction == SyncDirection::Upload) {
    struct stat st {};
    // `stat` follows symbolic links, so a link to a directory is accepted as a source.
    if (::stat(local.c_str(), &st) != 0) return base::fail(base::osError("stat", shown(local), errno));
    if (!S_ISDIR(st.st_mode)) return base::fail(fmt::format("{} is not a directory", shown(local)));
    return {};
  }
  auto root = remote.stat(ctx, remoteRoot);
  if (!root) return base::fail(root.error());
  if (!root->isDirectory()) return base::fail(fmt::format("{} is not a directory", shown(remoteRoot)));
  return {};
}

// A backup directory inside the destination would be one more entry to delete, or would be
// moved into itself.
base::Status checkBackupDir(const SyncFlags& flags, const std::vector<std::string>& args) {
  // `args[1]` is the local destination by now, because `runSync` has already refused this flag for
  // uploads.
  if (flags.backupDir.empty()) return {};
  std::error_code ec;
  // The weak form resolves links in the part of the path that exists and accepts a rest that does
  // not, so neither directory has to be there yet.
  const auto dest = std::filesystem::weakly_canonical(args[1], ec).lexically_normal();
  const auto backup = std::filesystem::weakly_canonical(flags.backupDir, ec).lexically_normal();
  // For a destination /a/b, the backup /a/b/old gives "old" and /a/b itself gives ".", both
  // refused; /a/c gives "../c", whose first element is "..", and passes.
  const auto rel = backup.lexically_relative(dest);
  if (!rel.empty() && *rel.begin() != "..") return base::fail("--backup-dir must not be the destination or inside it");
  return {};
}

// The order is the safeguard: check flags and source, plan, copy, and delete only when plan and
// copy both succeeded. Each early return before `deleteExtra` leaves the destination's extra
// entries in place.
base::Status runSync(Application& app, Command& self, const std::vector<std::string>& args, const SyncFlags& flags) {
  if (flags.transfers < 1 || flags.transfers > transfer::kMaxUploadTransfers)
    return base::fail(fmt::format("--transfers must be between 1 and {}", transfer::kMaxUploadTransfers));
  if (flags.maxDelete < -1) return base::fail("--max-delete must be 0 or more");
  const auto direction = flags.fromRemote ? SyncDirection::Download : SyncDirection::Upload;
  if (!flags.backupDir.empty() && direction == SyncDirection::Upload)
    return base::fail("--backup-dir applies to a local destination only; remote deletions go to the recycle bin");
  if (auto st = checkBackupDir(flags, args); !st) return st;
  // One filter, built once with a single current time, goes to both the plan and the copy, so the
  // two work from the same rules.
  auto filter = buildFilter(flags.filters, self.flagUses(), base::Time::now().unix());
  if (!filter) return base::fail(filter.error());
  auto c = app.client();
  if (!c) return base::fail(c.error());
  baidu::Remote& remote = **c;
  const base::Context& ctx = self.context();
  // Arguments are always source then destination, so which of them is the local path depends on
  // the direction.
  const std::string& local = flags.fromRemote ? args[1] : args[0];
  const std::string& remoteRoot = flags.fromRemote ? args[0] : args[1];
  if (auto st = checkSource(ctx, remote, direction, local, remoteRoot); !st) return st;

  transfer::SyncPlanOptions planOptions;
  planOptions.direction = direction;
  planOptions.filter = *filter;
  // Only a real run has a copy step to reuse the listings.
  planOptions.keepListings = !flags.dryRun;
  // A failed plan ends a dry run at once, but a real run still copies what it can and reports the
  // plan's error afterwards, without deleting.
  auto plan = transfer::planSync(ctx, remote, local, remoteRoot, planOptions);
  if (flags.dryRun) {
    if (!plan) return base::fail(plan.error());
    printPlan(*plan, direction, true, true);
    return {};
  }

  TransferLines lines(copyVerb(direction), isatty(STDERR_FILENO) == 1, flags.verbose);
  const transfer::KnownListing known = plan ? plan->listings : transfer::KnownListing();
  auto copied = direction == SyncDirection::Upload
                    ? uploadTree(ctx, remote, lines, local, remoteRoot, flags, *filter, known)
                    : downloadTree(ctx, remote, lines, remoteRoot, local, flags, *filter, known);
  // Ends the live line before the summary and messages below are written to the same stream.
  lines.finish("");
  const std::string summary = treeSummaryText(copyVerb(direction), copied.counts, true);
  // A cancelled run stops here, with neither summary nor deletions.
  if (ctx.done()) return copied.status;
  // A file that failed to copy may leave the destination's old entries as the only ones there, so
  // a single failure rules out every deletion.
  if (!copied.status || copied.counts.failed > 0) {
    writeStderr(withDeletions(summary, 0));
    writeStderr("有文件复制失败，未删除任何条目\n");
    // Failed files may leave the overall status good; the run must still end in an error.
    return copied.status ? base::fail("sync: some copies failed") : copied.status;
  }
  if (!plan) {
    writeStderr(withDeletions(summary, 0));
    writeStderr("有目录无法列出，未删除任何条目\n");
    return base::fail(plan.error());
  }
  // With a limit of 0, one planned deletion fails the run and none passes. The copies are already
  // made at this point and stay.
  if (flags.maxDelete >= 0 && plan->deletions.size() > static_cast<std::size_t>(flags.maxDelete)) {
    writeStderr(withDeletions(summary, 0));
    return base::fail(fmt::format("{} entries to delete, more than --max-delete {}: nothing deleted",
                                  plan->deletions.size(), flags.maxDelete));
  }
  std::size_t deleted = 0;
  auto st = deleteExtra(ctx, remote, *plan, direction, local, remoteRoot, flags, deleted);
  // Written before `st` is returned, so the deletions done before a failure are still counted.
  writeStderr(withDeletions(summary, deleted));
  return st;
}

// An unchanged file adds no bytes, since the bytes stand for what would be transferred.
TreeCounts singleFileCounts(bool unchanged, std::int64_t size) {
  TreeCounts c;
  if (unchanged) {
    c.unchanged = 1;
  } else {
    c.files = 1;
    c.bytes = size;
  }
  return c;
}

}  // namespace

// Handles a single file here and leaves a directory to `planSync`; other kinds, such as sockets,
// are refused.
base::Status dryRunUpload(const base::Context& ctx, baidu::Remote& remote, const std::string& localPath,
                          const std::string& remoteTarget, const DryRunTree& flags) {
  struct stat st {};
  if (::stat(localPath.c_str(), &st) != 0) return base::fail(base::osError("stat", shown(localPath), errno));
  if (S_ISREG(st.st_mode)) {
    // The real run holds the one file to the filter too, by its own name.
    const auto verdict = flags.filter.verdict(base::lastElement(localPath), false, st.st_size, st.st_mtim.tv_sec);
    if (verdict != transfer::FilterVerdict::Admitted) {
      TreeCounts left;
      left.skipped = 1;
      writeStderr(fmt::format("跳过 {}: {}\n", shown(localPath), filteredText(transfer::filterFlagOf(verdict))));
      writeStderr(treeSummaryText("上传", left, flags.skipUnchanged));
      return {};
    }
    bool same = false;
    if (flags.skipUnchanged) {
      // Unchanged means a remote file of the same size whose recorded local time equals this one's
      // in whole seconds. If the lookup fails, for instance because nothing is there yet, the file
      // is shown as one to upload.
      auto f = remote.stat(ctx, remoteTarget);
      same = f && !f->isDirectory() && f->size == st.st_size && f->localMtime == st.st_mtim.tv_sec;
    }
    // The name comes from the target, since that is what the file would be called remotely.
    const std::string name = shown(base::lastElement(remoteTarget));
    writeStderr(same ? fmt::format("未改动 {}\n", name)
                     : fmt::format("将上传 {} ({})\n", name, formatBytes(st.st_size)));
    writeStderr(treeSummaryText("上传", singleFileCounts(same, st.st_size), flags.skipUnchanged));
    return {};
  }
  if (!S_ISDIR(st.st_mode)) return base::fail(fmt::format("{} is neither a file nor a directory", shown(localPath)));
  transfer::SyncPlanOptions options;
  options.filter = flags.filter;
  options.skipUnchanged = flags.skipUnchanged;
  auto plan = transfer::planSync(ctx, remote, localPath, remoteTarget, options);
  if (!plan) return base::fail(plan.error());
  printPlan(*plan, SyncDirection::Upload, flags.skipUnchanged, false);
  return {};
}

// `localDir` is not checked, because for a download `checkSource` looks at the remote side alone.
base::Status dryRunDownloadTree(const base::Context& ctx, baidu::Remote& remote, const std::string& remoteDir,
                                const std::string& localDir, const DryRunTree& flags) {
  if (auto st = checkSource(ctx, remote, SyncDirection::Download, localDir, remoteDir); !st) return st;
  transfer::SyncPlanOptions options;
  options.direction = SyncDirection::Download;
  options.filter = flags.filter;
  options.skipUnchanged = flags.skipUnchanged;
  auto plan = transfer::planSync(ctx, remote, localDir, remoteDir, options);
  if (!plan) return base::fail(plan.error());
  printPlan(*plan, SyncDirection::Download, flags.skipUnchanged, false);
  return {};
}

std::unique_ptr<Command> Application::syncCommand() {
  // `exactArgs(2)` is what lets `runSync` and `checkBackupDir` index `args[0]` and `args[1]`
  // without a size check.
  auto cmd = std::make_unique<Command>("sync [--from-remote] <源目录> <目标目录>",
                                       "单向同步目录：默认本地到远端，--from-remote 时远端到本地", exactArgs(2));
  cmd->completes = Completes::LocalFiles;
  // Shared with the `run` closure, which keeps the flag values alive after this function returns.
  auto flags = std::make_shared<SyncFlags>();
  cmd->boolFlag(flags->fromRemote, "from-remote", 0, "源为远端目录，目标为本地目录（参数顺序同 download -r）");
  cmd->stringArrayFlag(flags->filters.excludes, "exclude", 0,
                       "两侧都排除的 glob（可重复，支持 **），被排除的条目不会被删除");
  addFilterFlagsBesideExclude(*cmd, flags->filters, "两侧目录", "，被滤掉的条目不会被删除");
  cmd->intFlag(flags->transfers, "transfers", 0, "同时传输的文件数 (1-16)");
  cmd->boolFlag(flags->dryRun, "dry-run", 0, "只列出将要进行的操作，不做任何改动");
  cmd->stringFlag(flags->backupDir, "backup-dir", 0, "本地目标中要删除的条目移到此目录（保持相对路径）");
  cmd->int64Flag(flags->maxDelete, "max-delete", 0, "要删除的条目多于 N 时不删除任何条目并失败");
  cmd->boolFlag(flags->verbose, "verbose", 0, "为每个未改动的文件显示一行");
  cmd->run = [this, flags](Command& self, const std::vector<std::string>& args) {
    return runSync(*this, self, args, *flags);
  };
  return cmd;
}

}  // namespace netdrift::cli
