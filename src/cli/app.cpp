#include "cli/app.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/bandwidth_limit.h"
#include "base/format.h"
#include "base/user_dirs.h"
#include "cli/complete_remote.h"
#include "cli/output.h"
#include "config/config.h"

namespace netdrift::cli {

std::unique_ptr<Command> Application::command() {
  // No configuration directory is no error here: only commands that need the file fail,
  // with the missing-file message.
  auto path = config::defaultPath();
  configPath = path ? *path : std::string();

  auto root = std::make_unique<Command>("netdrift", "百度网盘命令行和 FUSE 挂载客户端");
  root->version = kVersion;
  root->persistentStringFlag(configPath, "config", 0, "配置文件路径");
  root->completeFilesFor("config");
  root->persistentStringFlag(bandwidthLimit, "bwlimit", 0,
                             "限制传输速度（字节每秒），如 512k、10M；上传:下载 分开限制，如 1M:10M（默认不限）");

  root->addCommand(configCommand());
  root->addCommand(authCommand());
  root->addCommand(lsCommand());
  root->addCommand(statCommand());
  root->addCommand(catCommand());
  root->addCommand(mkdirCommand());
  root->addCommand(rmCommand());
  root->addCommand(mvCommand());
  root->addCommand(cpCommand());
  root->addCommand(uploadCommand());
  root->addCommand(downloadCommand());
  root->addCommand(quotaCommand());
  root->addCommand(mountCommand());
  root->addCommand(serveCommand());
  completeRemoteArguments(*root);
  return root;
}

base::Status Application::applyBandwidthLimit() {
  if (bandwidthLimitApplied_) return {};
  auto limits = base::parseBandwidthLimits(bandwidthLimit);
  if (!limits) return base::fail(base::wrap("--bwlimit", limits.error()));
  // Without a cap the process keeps no limiter at all, so transfers pay nothing for it.
  if (limits->up > 0 || limits->down > 0) base::setBandwidthLimits(*limits);
  bandwidthLimitApplied_ = true;
  return {};
}

base::Result<std::shared_ptr<baidu::Client>> Application::client() {
  // Every command that moves bytes gets its client here.
  if (auto st = applyBandwidthLimit(); !st) return base::fail(st.error());
  auto loaded = config::load(configPath);
  if (!loaded) return base::fail(loaded.error());
  if (auto st = loaded->validate(true); !st) return base::fail(st.error());

  return clientSavingTokens(std::move(*loaded));
}

namespace {

// The token saver's state: the loaded record it writes into and the replacement of the file
// set up before the token request that the next save finishes.
struct TokenFile {
  std::string path;
  config::Config cfg;
  std::unique_ptr<config::PendingSave> pending;

  base::Result<baidu::PreparedSave> prepare(const std::shared_ptr<TokenFile>& self) {
    if (!pending) {
      auto p = config::PendingSave::prepare(path);
      if (!p) return base::fail(p.error());
      pending = std::move(*p);
    }
    // Dropped after the save, or when the request brought no token: then the temporary
    // file goes, rather than being left behind by a process that ends with an error.
    return baidu::PreparedSave(static_cast<void*>(nullptr), [self](void*) { self->pending.reset(); });
  }

  base::Status save(const baidu::Token& token, const base::Time& expiresAt) {
    cfg.accessToken = token.accessToken;
    cfg.refreshToken = token.refreshToken;
    cfg.expiresAt = expiresAt;
    base::Status st;
    if (pending) {
      auto p = std::move(pending);
      st = p->commit(cfg);
    } else {
      st = config::save(path, cfg);
    }
    if (st) return st;
    // The pair is issued and the old refresh token is spent: keep the pair somewhere the
    // user can find it instead of losing it with the process.
    auto cache = base::userCacheDir();
    auto recovery = cache ? config::saveRecovery(cfg, *cache) : base::Result<std::string>(base::fail(cache.error()));
    if (!recovery)
      return base::fail(base::wrapText(
          fmt::format("{}; keeping the new tokens failed too: {}", st.error().message(), recovery.error().message()),
          st.error()));
    return base::fail(base::wrapText(
        fmt::format("{}; the new tokens were saved to {}", st.error().message(), base::quote(*recovery)), st.error()));
  }
};

}  // namespace

std::shared_ptr<baidu::Client> Application::clientSavingTokens(config::Config loaded) {
  // The saver owns the record it writes into, so every save writes back what was loaded
  // plus the newest tokens.
  auto state = std::make_shared<TokenFile>();
  state->path = configPath;
  state->cfg = std::move(loaded);
  // The saver and its preparation hold the state; the state refers to itself only for the
  // moment a preparation is outstanding.
  baidu::TokenSaver saver = [state](const baidu::Token& token, const base::Time& expiresAt) {
    return state->save(token, expiresAt);
  };
  std::weak_ptr<TokenFile> weak = state;
  baidu::SavePreparer prepare = [weak]() -> base::Result<baidu::PreparedSave> {
    auto self = weak.lock();
    if (!self) return baidu::PreparedSave();
    return self->prepare(self);
  };
  // Other processes (a mount, `serve`, a command run meanwhile) renew the same pair: the
  // file is the place where a pair renewed elsewhere shows.
  baidu::SharedTokenLock lock = [path = configPath](const base::Context& ctx) -> base::Result<std::shared_ptr<void>> {
    auto held = config::TokenLock::acquire(ctx, path, tokenLockWait());
    if (!held) return base::fail(held.error());
    return std::shared_ptr<void>(std::move(*held));
  };
  baidu::SharedTokenLoader load = [path = configPath]() -> base::Result<baidu::StoredTokens> {
    auto stored = config::load(path);
    if (!stored) return base::fail(stored.error());
    return baidu::StoredTokens{stored->accessToken, stored->refreshToken, stored->expiresAt};
  };
  return baidu::Client::create(
      state->cfg, {baidu::withTokenSaver(std::move(saver), std::move(prepare)),
                   baidu::withSharedTokens(std::move(lock), std::move(load)), baidu::withTokenWait(tokenWait)});
}

config::LockWait tokenLockWait(std::string purpose) {
  config::LockWait wait;
  wait.purpose = std::move(purpose);
  wait.notice = [](const std::string& line) { writeStderr(line + "\n"); };
  return wait;
}

base::Status printJSON(const base::OrderedJSON& value) { return writeStdout(base::encodeJSON(value, 2) + "\n"); }

std::string formatBytes(std::int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  std::int64_t q = n / 1024;
  std::int64_t d = 1024;
  int u = 0;
  while (q >= 1024 && u < 5) {
    q /= 1024;
    d *= 1024;
    ++u;
  }
  // printf rounds the exact binary value, ties to even, as the sizes are meant to read.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %ciB", static_cast<double>(n) / static_cast<double>(d), "KMGTPE"[u]);
  return buf;
}

__int128 usedPercent(std::int64_t used, std::int64_t total) {
  if (total < 1) return 0;
  return static_cast<__int128>(used) * 100 / total;
}

}  // namespace netdrift::cli
