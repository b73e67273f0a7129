// The serve command: read-only HTTP access to the remote tree.
#include "cli/app.h"

namespace netdrift::cli {

namespace {

struct serveOptions {
  std::string addr = "127.0.0.1:8080";
};

base::Status runServe(application&, Command&, const std::vector<std::string>&, const serveOptions&) {
  return base::fail(notAvailable("serve"));
}

}  // namespace

std::unique_ptr<Command> application::serveCommand() {
  auto cmd = std::make_unique<Command>("serve", "启动只读 HTTP 文件服务");
  auto opts = std::make_shared<serveOptions>();
  cmd->stringFlag(opts->addr, "addr", 0, "监听地址");
  cmd->run = [this, opts](Command& self, const std::vector<std::string>& args) {
    return runServe(*this, self, args, *opts);
  };
  return cmd;
}

}  // namespace netdrift::cli
