// The serve command: read-only HTTP access to the remote tree.
#include <fmt/format.h>

#include <cstdio>

#include "base/format.h"
#include "cli/app.h"
#include "cli/output.h"
#include "serve/server.h"
#include "transfer/range_policy.h"

namespace netdrift::cli {

namespace {

struct ServeOptions {
  std::string addr = "127.0.0.1:8080";
  std::vector<std::string> allowHosts;
  int connections = 1;
};

base::Status runServe(Application& app, Command& self, const std::vector<std::string>&, const ServeOptions& opts) {
  for (const auto& host : opts.allowHosts)
    if (!serve::validHostEntry(host))
      return base::fail(fmt::format("--allow-host {}: not a host name or host:port", base::quote(host)));
  if (opts.connections < 1 || opts.connections > transfer::kMaxConnections)
    return base::fail(fmt::format("--connections must be between 1 and {}", transfer::kMaxConnections));
  // A request held up by a renewal that another process does not finish fails instead of
  // hanging its caller; the next request tries again.
  app.tokenWait = kRequestTokenWait;
  auto c = app.client();
  if (!c) return base::fail(c.error());
  // Printed before listening, so that it shows even when the address turns out to be taken.
  (void)writeStdout(fmt::format("HTTP 服务监听 http://{}\n", opts.addr));
  serve::Options options;
  options.errorLog = [](const std::string& line) { writeStderr(line + "\n"); };
  options.allowedHosts = opts.allowHosts;
  options.connections = opts.connections;
  auto server = serve::createServer(*c, opts.addr, options);
  auto st = server->listenAndServe(self.context());
  // A stop by signal is the normal end, even when requests outlived the grace period.
  if (!st && base::is(st.error(), base::errCanceled())) return {};
  return st;
}

}  // namespace

std::unique_ptr<Command> Application::serveCommand() {
  auto cmd = std::make_unique<Command>("serve", "启动只读 HTTP 文件服务");
  auto opts = std::make_shared<ServeOptions>();
  cmd->stringFlag(opts->addr, "addr", 0, "监听地址");
  cmd->stringArrayFlag(opts->allowHosts, "allow-host", 0, "另外接受的 Host 名（可重复，可带 :端口）");
  cmd->intFlag(opts->connections, "connections", 0, "大文件提前分段并行读取的连接数 (1-16)");
  cmd->run = [this, opts](Command& self, const std::vector<std::string>& args) {
    return runServe(*this, self, args, *opts);
  };
  return cmd;
}

}  // namespace netdrift::cli
