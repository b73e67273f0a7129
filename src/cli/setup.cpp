// The setup commands: config writes the configuration file, auth obtains the first tokens.
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>

#include "auth/auth.h"
#include "cli/app.h"
#include "cli/config_show.h"
#include "cli/output.h"
#include "cli/targets.h"
#include "config/config.h"

namespace netdrift::cli {

namespace {

struct ConfigOptions {
  std::string clientID;
  std::string clientSecret;
  std::string redirectURI;
  std::string root;
  std::string userAgent;
  int uploadParts = 0;
  std::int64_t partSize = 0;
  std::string apiBase;
  std::string oauthBase;
  std::string uploadBase;
  bool show = false;
};

struct AuthOptions {
  bool noOpen = false;
  bool oob = false;
};

void replaceUnlessEmpty(std::string& field, const std::string& value) {
  if (!value.empty()) field = value;
}

base::Status runConfig(Application& app, Command& self, const std::vector<std::string>&, const ConfigOptions& opts) {
  if (opts.show) return showConfig(self, app.configPath);
  // A file that does not load contributes nothing, not even its tokens: what it holds cannot
  // be trusted to be what the user meant.
  // Held from the read to the write: a process that renews the token pair meanwhile would
  // otherwise have its new pair overwritten with the one read here, whose refresh token it
  // has just spent.
  std::unique_ptr<config::TokenLock> tokensHeld;
  if (::access(app.configPath.c_str(), F_OK) == 0) {
    auto held = config::TokenLock::acquire(self.context(), app.configPath, tokenLockWait("a configuration update"));
    if (!held) return base::fail(held.error());
    tokensHeld = std::move(*held);
  }
  config::Config cfg;
  auto loaded = config::load(app.configPath);
  if (loaded) cfg = std::move(*loaded);

  replaceUnlessEmpty(cfg.clientID, opts.clientID);
  replaceUnlessEmpty(cfg.clientSecret, opts.clientSecret);
  replaceUnlessEmpty(cfg.redirectURI, opts.redirectURI);
  replaceUnlessEmpty(cfg.root, opts.root);
  replaceUnlessEmpty(cfg.userAgent, opts.userAgent);
  replaceUnlessEmpty(cfg.apiBase, opts.apiBase);
  replaceUnlessEmpty(cfg.oauthBase, opts.oauthBase);
  replaceUnlessEmpty(cfg.uploadBase, opts.uploadBase);
  if (opts.uploadParts != 0) cfg.uploadParts = opts.uploadParts;
  // 0 means "automatic", so only an explicit flag may set it back.
  if (self.changed("part-size")) cfg.partSize = opts.partSize;

  if (!loaded) {
    // Whatever the old file held (tokens, endpoints) is about to be replaced: keep a copy
    // first. Only when the new record is going to be written; a failing save touches nothing.
    config::Config probe = cfg;
    probe.applyDefaults();
    if (probe.validate(false)) {
      auto backup = config::backup(app.configPath);
      if (!backup) return base::fail(backup.error());
      if (!backup->empty()) {
        // The load error is left out: a parse error may quote the file's text.
        writeStderr(fmt::format("警告: 配置文件 {} 无法加载，原文件已备份到 {}\n", app.configPath, *backup));
      }
    }
  }

  if (auto st = config::save(app.configPath, cfg); !st) return st;
  return writeStdout(fmt::format("配置已保存到 {}\n", app.configPath));
}

// A root configured before it exists is made once the tokens are there, so that the first
// command finds it. Only a root that is not there is made: whether it is, a listing tells.
base::Status makeRemoteRoot(const base::Context& ctx, baidu::Client& client) {
  const std::string root = client.remotePath("/");
  if (root == "/") return {};
  std::vector<baidu::SkippedEntry> skipped;
  auto listed = client.list(ctx, "/", skipped);
  if (listed) return {};
  if (!isMissingEntry(listed.error())) {
    return base::fail(base::wrapText(fmt::format("check remote root {}: {}; the tokens are stored: run `netdrift ls /` "
                                                 "to check it",
                                                 root, listed.error().message()),
                                     listed.error()));
  }
  auto made = client.mkdir(ctx, "/");
  if (made) return {};
  return base::fail(
      base::wrapText(fmt::format("create remote root {}: {}; the tokens are stored: run `netdrift mkdir /` "
                                 "to create it",
                                 root, made.error().message()),
                     made.error()));
}

base::Status runAuth(Application& app, Command& self, const std::vector<std::string>&, const AuthOptions& opts) {
  auto loaded = config::load(app.configPath);
  if (!loaded) return base::fail(loaded.error());

  // No token is required here; the file is written only once the exchange has produced
  // tokens, so a failed flow leaves it as it was.
  const std::string redirectURI = loaded->redirectURI;
  auto client = app.clientSavingTokens(std::move(*loaded));

  const base::Context& ctx = self.context();
  const bool openBrowser = !opts.noOpen;
  base::Status st;
  if (opts.oob) {
    st = auth::authorizeOOB(ctx, *client, openBrowser, auth::fdReader(ctx, STDIN_FILENO, "/dev/stdin"),
                            auth::fileWriter(stdout));
  } else {
    st = auth::authorize(ctx, *client, redirectURI, openBrowser);
  }
  if (!st) return st;
  if (auto made = makeRemoteRoot(ctx, *client); !made) return made;
  return writeStdout("授权成功\n");
}

}  // namespace

std::unique_ptr<Command> Application::configCommand() {
  auto cmd = std::make_unique<Command>("config", "创建或更新百度开放平台配置");
  auto opts = std::make_shared<ConfigOptions>();
  cmd->stringFlag(opts->clientID, "client-id", 0, "百度开放平台 AppKey");
  cmd->stringFlag(opts->clientSecret, "client-secret", 0, "百度开放平台 SecretKey");
  cmd->stringFlag(opts->redirectURI, "redirect-uri", 0, "OAuth 回调地址");
  cmd->stringFlag(opts->root, "root", 0, "挂载的网盘根路径");
  cmd->stringFlag(opts->userAgent, "user-agent", 0, "下载 User-Agent");
  cmd->intFlag(opts->uploadParts, "upload-parts", 0, "并发上传分片数 (1-32)");
  cmd->int64Flag(opts->partSize, "part-size", 0, "上传分片字节数，0 表示按会员等级自动");
  cmd->stringFlag(opts->apiBase, "api-base", 0, "API 服务地址（仅用于兼容服务或测试）");
  cmd->stringFlag(opts->oauthBase, "oauth-base", 0, "OAuth 服务地址（仅用于兼容服务或测试）");
  cmd->stringFlag(opts->uploadBase, "upload-base", 0, "上传服务地址（仅用于兼容服务或测试）");
  cmd->boolFlag(opts->show, "show", 0, "显示配置（密钥和令牌只显示是否设置），不做修改");
  cmd->run = [this, opts](Command& self, const std::vector<std::string>& args) {
    return runConfig(*this, self, args, *opts);
  };
  return cmd;
}

std::unique_ptr<Command> Application::authCommand() {
  auto cmd = std::make_unique<Command>("auth", "通过 OAuth 授权百度网盘");
  auto opts = std::make_shared<AuthOptions>();
  cmd->boolFlag(opts->noOpen, "no-open", 0, "不自动打开浏览器");
  cmd->boolFlag(opts->oob, "oob", 0, "使用百度页面显示授权码，不启动本机回调服务");
  cmd->run = [this, opts](Command& self, const std::vector<std::string>& args) {
    return runAuth(*this, self, args, *opts);
  };
  return cmd;
}

}  // namespace netdrift::cli
