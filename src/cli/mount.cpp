// The mount command: the remote tree as a local FUSE file system.
#include "mount/mount.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "base/time.h"
#include "base/user_dirs.h"
#include "cache/content_cache.h"
#include "cli/app.h"
#include "cli/output.h"
#include "cli/verbose.h"

namespace netdrift::cli {

namespace {

// Durations and sizes stay text here, so the defaults pass through the same parsers as typed
// values. With cacheSize and writeBack both at "0", no default cache directory is looked up.
struct MountOptions {
  bool readOnly = false;
  std::string attrTimeout = "1s";
  std::string dirCache = "0";
  std::string writeBack = "0";
  int transfers = 4;
  std::string cacheSize = "0";
  std::string cacheDir;
  bool verbose = false;
};

// Parses the durations and the size and checks the transfer count before it creates the client or
// the mountpoint, so a mistyped value fails without leaving a directory behind. Each parse error
// carries the name of its flag.
base::Status runMount(Application& app, Command& self, const std::vector<std::string>& args, const MountOptions& opts) {
  auto attrTimeout = base::parseDuration(opts.attrTimeout);
  if (!attrTimeout) return base::fail(base::wrap("--attr-timeout", attrTimeout.error()));
  auto dirCache = base::parseDuration(opts.dirCache);
  if (!dirCache) return base::fail(base::wrap("--dir-cache", dirCache.error()));
  auto writeBack = base::parseDuration(opts.writeBack);
  if (!writeBack) return base::fail(base::wrap("--write-back", writeBack.error()));
  if (opts.transfers < 1) return base::fail("--transfers: must be at least 1");
  auto cacheSize = cache::parseSize(opts.cacheSize);
  if (!cacheSize) return base::fail(base::wrap("--cache-size", cacheSize.error()));
  // A request held up by a renewal that another process does not finish fails instead of
  // hanging its caller; the next request tries again.
  app.tokenWait = kRequestTokenWait;
  // Switched on before app.client(), so that logging is already set up while the client is made.
  if (opts.verbose) logToStderr();
  auto c = app.client();
  if (!c) return base::fail(c.error());
  // Index 0 exists because mountCommand declares exactArgs(1).
  const std::string& mountpoint = args[0];
  if (auto made = base::makeDirectories(mountpoint, 0755); !made) return made;
  // Printed before mounting, so that it shows even when the mount fails.
  (void)writeStdout(fmt::format("正在挂载 {} ，按 Ctrl-C 卸载\n", mountpoint));
  mount::Options options{opts.readOnly, ""};
  // Captures nothing, so the callback stays valid however long the mount keeps it. As it goes
  // through writeStderr, a notice written to a closed pipe ends the whole process, mount included.
  options.notice = [](const std::string& line) { writeStderr(line + "\n"); };
  options.freshness.attributes = *attrTimeout;
  options.freshness.listings = *dirCache;
  options.directories = mount::LocalDirectories::fromEnvironment();
  options.cacheSize = *cacheSize;
  options.writeBack.delay = *writeBack;
  options.writeBack.transfers = opts.transfers;
  options.cacheDir = opts.cacheDir;
  // The cache and the upload queue live in one folder of the mount's own.
  if ((options.cacheSize > 0 || options.writeBack.delay.count() > 0) && options.cacheDir.empty()) {
    // The configuration path and the remote root go into the choice of folder, to tell one mount's
    // data from another's. A failure is reported under --cache-dir because a directory named there
    // makes this lookup unnecessary.
    auto dir = cache::defaultDirectory(std::getenv("XDG_CACHE_HOME"), std::getenv("HOME"), app.configPath,
                                       (*c)->remotePath("/"));
    if (!dir) return base::fail(base::wrap("--cache-dir", dir.error()));
    options.cacheDir = *dir;
  }
  return mount::mount(self.context(), *c, mountpoint, options);
}

}  // namespace

// The flags are bound to fields of `opts`, and the `run` closure shares ownership of it, so the
// values outlive this function. The closure also holds a plain pointer to the Application, which
// therefore has to outlive any run of the command.
std::unique_ptr<Command> Application::mountCommand() {
  auto cmd = std::make_unique<Command>("mount <挂载点>", "通过 FUSE 挂载百度网盘", exactArgs(1));
  cmd->completes = Completes::LocalFiles;
  auto opts = std::make_shared<MountOptions>();
  cmd->boolFlag(opts->readOnly, "read-only", 0, "只读挂载");
  cmd->stringFlag(opts->attrTimeout, "attr-timeout", 0, "内核缓存目录项和属性的时长（0 表示不缓存）");
  cmd->stringFlag(opts->dirCache, "dir-cache", 0, "目录列表缓存时长（默认 0：不缓存）");
  cmd->stringFlag(opts->cacheSize, "cache-size", 0, "在本地磁盘缓存文件内容的上限，如 512M、1G（默认 0：不缓存）");
  cmd->stringFlag(opts->cacheDir, "cache-dir", 0,
                  "文件内容缓存和等待上传文件的目录（默认在 $XDG_CACHE_HOME/netdrift/ 下）");
  cmd->stringFlag(opts->writeBack, "write-back", 0, "关闭文件后等待多久再上传（默认 0：关闭时上传并报告结果）");
  cmd->intFlag(opts->transfers, "transfers", 0, "同时进行的后台上传数（默认 4）");
  cmd->boolFlag(opts->verbose, "verbose", 0, kVerboseHelp);
  cmd->run = [this, opts](Command& self, const std::vector<std::string>& args) {
    return runMount(*this, self, args, *opts);
  };
  return cmd;
}

}  // namespace netdrift::cli
