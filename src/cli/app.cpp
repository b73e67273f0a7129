#include "cli/app.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "config/config.h"

namespace netdrift::cli {

std::unique_ptr<Command> application::command() {
  // No configuration directory is no error here: only commands that need the file fail,
  // with the missing-file message.
  auto path = config::DefaultPath();
  configPath = path ? *path : std::string();

  auto root = std::make_unique<Command>("netdrift", "百度网盘命令行和 FUSE 挂载客户端");
  root->version = kVersion;
  root->persistentStringFlag(configPath, "config", 0, "配置文件路径");
  root->completeFilesFor("config");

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
  return root;
}

base::Result<std::shared_ptr<baidu::Client>> application::client() {
  auto loaded = config::Load(configPath);
  if (!loaded) return base::fail(loaded.error());
  if (auto st = loaded->Validate(true); !st) return base::fail(st.error());

  return clientSavingTokens(std::move(*loaded));
}

std::shared_ptr<baidu::Client> application::clientSavingTokens(config::Config loaded) {
  // The saver owns the record it writes into, so every save writes back what was loaded
  // plus the newest tokens.
  auto cfg = std::make_shared<config::Config>(std::move(loaded));
  std::string path = configPath;
  baidu::TokenSaver saver = [cfg, path](const baidu::Token& token, const base::Time& expiresAt) -> base::Status {
    cfg->AccessToken = token.AccessToken;
    cfg->RefreshToken = token.RefreshToken;
    cfg->ExpiresAt = expiresAt;
    return config::Save(path, *cfg);
  };
  return baidu::Client::New(*cfg, {baidu::WithTokenSaver(std::move(saver))});
}

base::Status printJSON(const base::OrderedJson& value) {
  std::string text = base::encodeJSON(value, 2) + "\n";
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    return base::fail(fmt::format("write /dev/stdout: {}", std::strerror(errno)));
  return {};
}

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

base::Error notAvailable(const std::string& command) {
  return base::Error::New(command + ": not available in this build yet");
}

}  // namespace netdrift::cli
