// The setup commands: config writes the configuration file, auth obtains the first tokens.
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "auth/auth.h"
#include "cli/app.h"
#include "cli/output.h"
#include "config/config.h"

namespace netdrift::cli {

namespace {

struct configOptions {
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
};

struct authOptions {
  bool noOpen = false;
  bool oob = false;
};

void replaceUnlessEmpty(std::string& field, const std::string& value) {
  if (!value.empty()) field = value;
}

base::Status runConfig(application& app, Command& self, const std::vector<std::string>&, const configOptions& opts) {
  // A file that does not load contributes nothing, not even its tokens: what it holds cannot
  // be trusted to be what the user meant.
  // Held from the read to the write: a process that renews the token pair meanwhile would
  // otherwise have its new pair overwritten with the one read here, whose refresh token it
  // has just spent.
  std::unique_ptr<config::TokenLock> tokensHeld;
  if (::access(app.configPath.c_str(), F_OK) == 0) {
    auto held = config::TokenLock::Acquire(self.context(), app.configPath);
    if (!held) return base::fail(held.error());
    tokensHeld = std::move(*held);
  }
  config::Config cfg;
  auto loaded = config::Load(app.configPath);
  if (loaded) cfg = std::move(*loaded);

  replaceUnlessEmpty(cfg.ClientID, opts.clientID);
  replaceUnlessEmpty(cfg.ClientSecret, opts.clientSecret);
  replaceUnlessEmpty(cfg.RedirectURI, opts.redirectURI);
  replaceUnlessEmpty(cfg.Root, opts.root);
  replaceUnlessEmpty(cfg.UserAgent, opts.userAgent);
  replaceUnlessEmpty(cfg.APIBase, opts.apiBase);
  replaceUnlessEmpty(cfg.OAuthBase, opts.oauthBase);
  replaceUnlessEmpty(cfg.UploadBase, opts.uploadBase);
  if (opts.uploadParts != 0) cfg.UploadParts = opts.uploadParts;
  // 0 means "automatic", so only an explicit flag may set it back.
  if (self.changed("part-size")) cfg.PartSize = opts.partSize;

  if (!loaded) {
    // Whatever the old file held (tokens, endpoints) is about to be replaced: keep a copy
    // first. Only when the new record is going to be written; a failing save touches nothing.
    config::Config probe = cfg;
    probe.applyDefaults();
    if (probe.Validate(false)) {
      auto backup = config::Backup(app.configPath);
      if (!backup) return base::fail(backup.error());
      if (!backup->empty()) {
        // The load error is left out: a parse error may quote the file's text.
        writeStderr(fmt::format("警告: 配置文件 {} 无法加载，原文件已备份到 {}\n", app.configPath, *backup));
      }
    }
  }

  if (auto st = config::Save(app.configPath, cfg); !st) return st;
  return writeStdout(fmt::format("配置已保存到 {}\n", app.configPath));
}

base::Status runAuth(application& app, Command& self, const std::vector<std::string>&, const authOptions& opts) {
  auto loaded = config::Load(app.configPath);
  if (!loaded) return base::fail(loaded.error());

  // No token is required here; the file is written only once the exchange has produced
  // tokens, so a failed flow leaves it as it was.
  const std::string redirectURI = loaded->RedirectURI;
  auto client = app.clientSavingTokens(std::move(*loaded));

  const base::Context& ctx = self.context();
  const bool openBrowser = !opts.noOpen;
  base::Status st;
  if (opts.oob) {
    st = auth::AuthorizeOOB(ctx, *client, openBrowser, auth::fdReader(ctx, STDIN_FILENO, "/dev/stdin"),
                            auth::fileWriter(stdout));
  } else {
    st = auth::Authorize(ctx, *client, redirectURI, openBrowser);
  }
  if (!st) return st;
  return writeStdout("授权成功\n");
}

}  // namespace

std::unique_ptr<Command> application::configCommand() {
  auto cmd = std::make_unique<Command>("config", "创建或更新百度开放平台配置");
  auto opts = std::make_shared<configOptions>();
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
  cmd->run = [this, opts](Command& self, const std::vector<std::string>& args) {
    return runConfig(*this, self, args, *opts);
  };
  return cmd;
}

std::unique_ptr<Command> application::authCommand() {
  auto cmd = std::make_unique<Command>("auth", "通过 OAuth 授权百度网盘");
  auto opts = std::make_shared<authOptions>();
  cmd->boolFlag(opts->noOpen, "no-open", 0, "不自动打开浏览器");
  cmd->boolFlag(opts->oob, "oob", 0, "使用百度页面显示授权码，不启动本机回调服务");
  cmd->run = [this, opts](Command& self, const std::vector<std::string>& args) {
    return runAuth(*this, self, args, *opts);
  };
  return cmd;
}

}  // namespace netdrift::cli
