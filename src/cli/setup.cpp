// The setup commands: config writes the configuration file, auth obtains the first tokens.
#include "cli/app.h"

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
};

struct authOptions {
  bool noOpen = false;
  bool oob = false;
};

base::Status runConfig(application&, Command&, const std::vector<std::string>&, const configOptions&) {
  return base::fail(notAvailable("config"));
}

base::Status runAuth(application&, Command&, const std::vector<std::string>&, const authOptions&) {
  return base::fail(notAvailable("auth"));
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
