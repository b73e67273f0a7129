// The commands that work on single remote paths. Each run action is one function below.
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "base/fd_io.h"
#include "base/outside_text.h"
#include "base/time.h"
#include "cli/app.h"
#include "cli/output.h"
#include "cli/progress.h"
#include "cli/sync.h"
#include "cli/targets.h"
#include "cli/terminal_width.h"
#include "cli/tree_download.h"
#include "transfer/download.h"
#include "transfer/range_policy.h"

namespace netdrift::cli {

namespace {

struct LsOptions {
  bool json = false;
};

struct RmOptions {
  bool recursive = false;
  bool dryRun = false;
};

// How `cat` and `download` move the bytes.
struct TransferOptions {
  int connections = 1;  // above 1: ranges over that many connections at once
  bool progress = false;
  DownloadTreeFlags tree;  // download only
  bool noResume = false;   // download only
};

// Both ends are allowed: 1 passes as the plain single stream, 0 and kMaxConnections + 1 are
// refused. runCat and runDownload call it before asking for a client, so a bad value fails before
// any other work.
base::Status checkConnections(int connections) {
  if (connections < 1 || connections > transfer::kMaxConnections)
    return base::fail(fmt::format("--connections must be between 1 and {}", transfer::kMaxConnections));
  return {};
}

base::Status writeAll(int fd, const char* data, size_t size, std::string_view name) {
  // base::writeAll gives 0 on success and an error number otherwise. For the two standard streams
  // endIfClosedPipe sees that number first, so the error is built only if that call returns.
  if (int err = base::writeAll(fd, std::string_view(data, size))) {
    if (fd == STDOUT_FILENO || fd == STDERR_FILENO) endIfClosedPipe(err);
    return base::fail(base::osError("write", name, err));
  }
  return {};
}

// A name as a terminal may show it: a control character (C0, DEL, C1) would move the cursor,
// change colours or split the line, so each shows as "?". Pipes get the name as it is.
std::string terminalName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  // Each turn moves past one control character or one ordinary byte. A control that takes several
  // bytes gives a single question mark; "a", ESC, "b" becomes "a?b". Other bytes are copied as
  // they are.
  for (size_t i = 0; i < name.size();) {
    if (const size_t control = base::controlCharacterAt(name, i); control > 0) {
      out.push_back('?');
      i += control;
    } else {
      out.push_back(name[i++]);
    }
  }
  return out;
}

// The progress line of one file's transfer on standard error: live and fitted to the terminal,
// or, when standard error is none, drawn once at the end as it always was.
std::unique_ptr<ProgressLine> transferProgress(const baidu::File& f) {
  auto write = [](std::string_view text) { writeStderr(text); };
  if (isatty(STDERR_FILENO) != 1) {
    ProgressLook look;
    look.live = false;
    auto line = std::make_unique<ProgressLine>(write, std::move(look));
    line->addPlanned(0, f.size);
    return line;
  }
  ProgressLook look;
  look.columns = stderrColumns;
  auto line = std::make_unique<ProgressLine>(write, std::move(look));
  line->setName(base::escapeControls(f.name()));
  line->addPlanned(0, f.size);
  return line;
}

base::Status runLs(Application& app, Command& self, const std::vector<std::string>& args, const LsOptions& opts) {
  auto c = app.client();
  if (!c) return base::fail(c.error());
  std::vector<baidu::SkippedEntry> skipped;
  const std::string path = args.empty() ? "/" : args[0];
  auto files = (*c)->list(self.context(), path, skipped);
  // A failed listing is not final: listedAlone gets the same path with the listing's error, and
  // whatever it returns, files or an error, replaces the first answer.
  if (!files) files = listedAlone(self.context(), **c, path, files.error());
  if (!files) return base::fail(files.error());
  // Warnings go to standard error, so neither output form is mixed with them, and skipped entries
  // don't make the command fail.
  for (const auto& entry : skipped)
    writeStderr(fmt::format("警告: 跳过无法显示的条目 {}: {}\n", base::quote(entry.name), entry.reason));
  if (opts.json) {
    // In slices: the text of a large directory is several times the size of its records.
    auto toStdout = [](std::string_view piece) {
      return writeAll(STDOUT_FILENO, piece.data(), piece.size(), "/dev/stdout");
    };
    if (auto st = baidu::writeFiles(*files, 2, 256 * 1024, toStdout); !st) return st;
    return toStdout("\n");
  }
  const bool terminal = isatty(STDOUT_FILENO) == 1;
  std::string out;
  for (const auto& f : *files) {
    // The size is right-aligned in 12 columns: 1536 gets eight spaces in front, while a number of
    // 13 digits or more is printed whole and shifts the rest of its line.
    out += fmt::format("{} {:>12} {} {}\n", f.isDirectory() ? "d" : "-", f.size, f.modTime().formatDateTime(),
                       terminal ? terminalName(f.name()) : f.name());
  }
  // A listing that did not reach its reader is a failure, as for the JSON form.
  return writeAll(STDOUT_FILENO, out.data(), out.size(), "/dev/stdout");
}

base::Status runStat(Application& app, Command& self, const std::vector<std::string>& args) {
  auto c = app.client();
  if (!c) return base::fail(c.error());
  // args[0] is read without a check here and in the functions below; they rely on exactArgs in the
  // command's definition.
  auto f = (*c)->stat(self.context(), args[0]);
  if (!f) return base::fail(f.error());
  return printJSON(f->toJSON());
}

base::Status runCat(Application& app, Command& self, const std::vector<std::string>& args,
                    const TransferOptions& opts) {
  if (auto st = checkConnections(opts.connections); !st) return st;
  auto c = app.client();
  if (!c) return base::fail(c.error());
  auto f = (*c)->stat(self.context(), args[0]);
  if (!f) return base::fail(f.error());
  // Standard output carries the bytes: the progress goes to standard error, and only when asked.
  auto progress = opts.progress ? transferProgress(*f) : nullptr;
  // Bytes count as progress only once standard output has taken them, so the line shows what was
  // delivered, not what was fetched. A failed write counts nothing, even if part of it went out.
  auto toStdout = [&progress](const char* data, size_t size) {
    auto st = writeAll(STDOUT_FILENO, data, size, "/dev/stdout");
    if (st && progress) progress->add(static_cast<std::int64_t>(size));
    return st;
  };
  base::Status copied;
  // An empty list from catRanges selects the single stream; otherwise copyInOrder gets the ranges
  // and the number of connections. Both hand their data to toStdout.
  if (auto ranges = transfer::catRanges(f->size, opts.connections); !ranges.empty()) {
    // writeAll writes to the descriptor, past stdio's buffer: text still held there would come out
    // after the file's bytes if it weren't flushed first.
    std::fflush(stdout);
    copied = transfer::copyInOrder(self.context(), **c, *f, ranges, opts.connections, toStdout);
  } else {
    auto download = transfer::Download::start(self.context(), **c, *f, {}, 1);
    if (!download) return base::fail(download.error());
    std::fflush(stdout);
    copied = download->copyTo(toStdout);
  }
  if (progress) progress->finish();
  return copied;
}

base::Status runMkdir(Application& app, Command& self, const std::vector<std::string>& args) {
  auto c = app.client();
  if (!c) return base::fail(c.error());
  auto made = (*c)->mkdir(self.context(), args[0]);
  if (!made) return base::fail(made.error());
  return {};
}

base::Status runRm(Application& app, Command& self, const std::vector<std::string>& args, const RmOptions& opts) {
  auto c = app.client();
  if (!c) return base::fail(c.error());
  // The entry is looked up first because the directory rule needs its kind; a path that can't be
  // looked up ends here, with no delete sent.
  auto f = (*c)->stat(self.context(), args[0]);
  if (!f) return base::fail(f.error());
  // Comes before the dry run, so that --dry-run refuses a directory without --recursive just as
  // the real command does.
  if (f->isDirectory() && !opts.recursive) return base::fail("target is a directory; pass --recursive to delete it");
  if (opts.dryRun) {
    // Names only the path given: for a directory, what lies under it is not listed.
    writeStderr(fmt::format("将删除 {}\n", base::escapeControls(args[0])));
    return {};
  }
  return (*c)->deletePath(self.context(), args[0]);
}

// The tree form fetches many files, each over one stream, and prints a line per file instead.
base::Status runDownloadTreeCommand(Application& app, Command& self, const std::vector<std::string>& args,
                                    const TransferOptions& opts) {
  // Values out of range were already refused by runDownload, so this stops 2 and above. An
  // explicit --connections 1 equals the default and passes.
  if (opts.connections != 1 || opts.progress) return base::fail("--connections and --progress apply to one file only");
  if (opts.tree.transfers < 1 || opts.tree.transfers > transfer::kMaxDownloadTransfers)
    return base::fail(fmt::format("--transfers must be between 1 and {}", transfer::kMaxDownloadTransfers));
  DownloadTreeFlags tree = opts.tree;
  // The current time is read once here, so a single moment serves the whole filter. Building it
  // before the client means a bad rule fails without needing one.
  auto filter = buildFilter(tree.filters, self.flagUses(), base::Time::now().unix());
  if (!filter) return base::fail(filter.error());
  tree.filter = std::move(*filter);
  auto c = app.client();
  if (!c) return base::fail(c.error());
  // Must follow the filter's assignment, since *tree.filter is read; it returns before
  // runDownloadTree, where the real transfers start.
  if (tree.dryRun) return dryRunDownloadTree(self.context(), **c, args[0], args[1], {*tree.filter, tree.skipUnchanged});
  return runDownloadTree(self.context(), **c, args, tree);
}

base::Status runDownload(Application& app, Command& self, const std::vector<std::string>& args,
                         const TransferOptions& opts) {
  if (auto st = checkConnections(opts.connections); !st) return st;
  // The tree form leaves here. What follows handles one file and refuses tree options instead of
  // ignoring them, so a forgotten -r shows at once.
  if (opts.tree.recursive) return runDownloadTreeCommand(app, self, args, opts);
  if (opts.tree.anyTreeFlag()) return base::fail("--transfers, --skip-unchanged and --exclude need -r");
  if (opts.tree.dryRun) return base::fail("--dry-run needs -r");
  if (opts.tree.filters.anyBeyondExclude())
    return base::fail("--include, --min-size, --max-size, --min-age and --max-age need -r");
  auto c = app.client();
  if (!c) return base::fail(c.error());
  std::unique_ptr<ProgressLine> progress;
  transfer::DownloadOptions options;
  options.connections = opts.connections;
  options.resume = opts.tree.resume;
  // On a terminal the line comes unasked; elsewhere --progress gives its last state alone.
  if (opts.progress || isatty(STDERR_FILENO) == 1) {
    // The callbacks hold a reference to the local pointer, which stays empty until onStart.
    // onBytes and onCopied dereference it unchecked, so downloadFile has to call onStart first.
    options.onStart = [&progress](const baidu::File& f) { progress = transferProgress(f); };
    options.onBytes = [&progress](std::int64_t n) { progress->add(n); };
    // finish is called again after downloadFile returns, so it has to bear a second call.
    options.onCopied = [&progress] { progress->finish(); };
  }
  // The path written to is what localTarget makes of args[1] and the source's own name, so *target
  // goes to downloadFile, not args[1]. A refusal returns before the transfer starts.
  auto target = localTarget(fmt::format("download {} to {}", args[0], args[1]), args[1], sourceName(args[0]));
  if (!target) return base::fail(target.error());
  auto st = transfer::downloadFile(self.context(), **c, args[0], *target, options);
  // An interrupted or failed transfer still ends its line before the error is shown.
  if (progress) progress->finish();
  return st;
}

// What mv or cp would do: the source must be there, as the operation itself would require.
base::Status dryRunManage(const base::Context& ctx, baidu::Remote& remote, const std::string& name,
                          const std::string& from, const std::string& to) {
  // The failure carries the command and the source as its prefix, such as "mv /a" for a source /a.
  // The target isn't looked up here.
  if (auto f = remote.stat(ctx, from); !f) return base::fail(base::wrap(fmt::format("{} {}", name, from), f.error()));
  writeStderr(fmt::format("将{} {} 到 {}\n", name == "mv" ? "移动" : "复制", base::escapeControls(from),
                          base::escapeControls(to)));
  return {};
}

}  // namespace

std::unique_ptr<Command> Application::lsCommand() {
  auto cmd = std::make_unique<Command>("ls [远端目录]", "列出远端目录", maximumArgs(1));
  // The flags are bound to this object and outlast this function. The run action shares ownership,
  // which keeps it alive; the other commands with flags do the same. The actions also capture
  // this, so the Application must outlive its commands.
  auto opts = std::make_shared<LsOptions>();
  cmd->boolFlag(opts->json, "json", 0, "输出 JSON");
  cmd->run = [this, opts](Command& self, const std::vector<std::string>& args) {
    return runLs(*this, self, args, *opts);
  };
  return cmd;
}

std::unique_ptr<Command> Application::statCommand() {
  auto cmd = std::make_unique<Command>("stat <远端路径>", "查看远端文件元数据", exactArgs(1));
  cmd->run = [this](Command& self, const std::vector<std::string>& args) { return runStat(*this, self, args); };
  return cmd;
}

std::unique_ptr<Command> Application::catCommand() {
  auto cmd = std::make_unique<Command>("cat <远端文件>", "输出远端文件", exactArgs(1));
  auto opts = std::make_shared<TransferOptions>();
  cmd->intFlag(opts->connections, "connections", 0, "同时使用的连接数 (1-16)，大于 1 时分段并行下载");
  cmd->boolFlag(opts->progress, "progress", 'P', "在标准错误上显示进度");
  cmd->run = [this, opts](Command& self, const std::vector<std::string>& args) {
    return runCat(*this, self, args, *opts);
  };
  return cmd;
}

std::unique_ptr<Command> Application::mkdirCommand() {
  auto cmd = std::make_unique<Command>("mkdir <远端目录>", "创建远端目录", exactArgs(1));
  cmd->run = [this](Command& self, const std::vector<std::string>& args) { return runMkdir(*this, self, args); };
  return cmd;
}

std::unique_ptr<Command> Application::rmCommand() {
  auto cmd = std::make_unique<Command>("rm <远端路径>", "删除远端文件或目录", exactArgs(1));
  auto opts = std::make_shared<RmOptions>();
  cmd->boolFlag(opts->recursive, "recursive", 'r', "递归删除目录");
  cmd->boolFlag(opts->dryRun, "dry-run", 0, "只显示将要删除的路径，不做任何改动");
  cmd->run = [this, opts](Command& self, const std::vector<std::string>& args) {
    return runRm(*this, self, args, *opts);
  };
  return cmd;
}

// mv and cp differ only in the name, the description and the client call passed in; target
// resolution and the dry run come from manageCommand.
std::unique_ptr<Command> Application::mvCommand() {
  return manageCommand("mv", "移动或重命名远端路径",
                       [](const base::Context& ctx, baidu::Client& c, const std::string& from, const std::string& to) {
                         return c.move(ctx, from, to);
                       });
}

std::unique_ptr<Command> Application::cpCommand() {
  return manageCommand("cp", "复制远端路径",
                       [](const base::Context& ctx, baidu::Client& c, const std::string& from, const std::string& to) {
                         return c.copy(ctx, from, to);
                       });
}

std::unique_ptr<Command> Application::manageCommand(const std::string& name, const std::string& description,
                                                    ManageOperation operation) {
  auto cmd = std::make_unique<Command>(name + " <源路径> <目标路径>", description, exactArgs(2));
  auto dryRun = std::make_shared<bool>(false);
  cmd->boolFlag(*dryRun, "dry-run", 0, "只显示将要进行的操作，不做任何改动");
  cmd->run = [this, name, operation, dryRun](Command& self, const std::vector<std::string>& args) -> base::Status {
    auto c = client();
    if (!c) return base::fail(c.error());
    // The target is resolved before the dry-run test, so the dry run prints the same path that the
    // operation would be given.
    auto target = remoteTarget(self.context(), **c, fmt::format("{} {} to {}", name, args[0], args[1]), args[1],
                               sourceName(args[0]));
    if (!target) return base::fail(target.error());
    if (*dryRun) return dryRunManage(self.context(), **c, name, args[0], *target);
    return operation(self.context(), **c, args[0], *target);
  };
  return cmd;
}

std::unique_ptr<Command> Application::downloadCommand() {
  auto cmd = std::make_unique<Command>("download <远端文件> <本地文件>", "下载远端文件", exactArgs(2));
  cmd->completes = Completes::LocalFiles;
  auto opts = std::make_shared<TransferOptions>();
  cmd->intFlag(opts->connections, "connections", 0, "同时使用的连接数 (1-16)，大于 1 时分段并行下载");
  cmd->boolFlag(opts->progress, "progress", 'P', "在标准错误上显示进度");
  cmd->boolFlag(opts->tree.recursive, "recursive", 'r', "递归下载远端目录到本地目录");
  // The range is enforced when the command runs, in runDownloadTreeCommand, not by this
  // registration.
  cmd->intFlag(opts->tree.transfers, "transfers", 0, "同时下载的文件数 (1-16)，需要 -r");
  cmd->boolFlag(opts->tree.skipUnchanged, "skip-unchanged", 0, "跳过本地大小与修改时间都相同的文件，需要 -r");
  cmd->boolFlag(opts->tree.verbose, "verbose", 0, "为每个未改动的文件显示一行，需要 -r");
  cmd->boolFlag(opts->tree.dryRun, "dry-run", 0, "只列出将要下载的文件，不做任何改动，需要 -r");
  addFilterFlags(*cmd, opts->tree.filters, "远端目录", "，需要 -r");
  cmd->boolFlag(opts->noResume, "no-resume", 0, "不续传：失败时不保留已下载的部分");
  cmd->run = [this, opts](Command& self, const std::vector<std::string>& args) {
    // The run functions work with the positive tree.resume, so the negative flag is turned round
    // before they start: without --no-resume, noResume is false and resume becomes true.
    opts->tree.resume = !opts->noResume;
    return runDownload(*this, self, args, *opts);
  };
  return cmd;
}

}  // namespace netdrift::cli
