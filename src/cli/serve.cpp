// The serve command: read-only HTTP access to the remote tree.
#include <fmt/format.h>

#include <cstdio>

#include "base/format.h"
#include "cli/app.h"
#include "cli/output.h"
#include "cli/verbose.h"
#include "httpd/tls.h"
#include "serve/access.h"
#include "serve/server.h"
#include "transfer/range_policy.h"

namespace netdrift::cli {

namespace {

struct ServeOptions {
  std::string addr = "127.0.0.1:8080";
  std::vector<std::string> allowHosts;
  bool webdav = false;
  std::string accessLog;
  std::string user;
  std::string passwordFile;
  std::string htpasswd;
  std::string cert;
  std::string key;
  int connections = 1;
  bool verbose = false;
};

// Whether only this machine can reach `addr`: a loopback address or the name localhost.
bool loopbackOnly(std::string_view addr) {
  std::string_view host = addr.substr(0, addr.rfind(':'));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host == "localhost" || host == "::1" || host.substr(0, 4) == "127.";
}

// Who may read, from the flags; none when no password was asked for.
base::Result<std::shared_ptr<const serve::Access>> accessFrom(const ServeOptions& opts) {
  if (!opts.htpasswd.empty()) {
    if (!opts.user.empty() || !opts.passwordFile.empty())
      return base::fail("--htpasswd: names its own users: give it without --user and --password-file");
    return serve::Access::fromHtpasswd(opts.htpasswd);
  }
  if (opts.user.empty() != opts.passwordFile.empty())
    return base::fail("--user and --password-file: give both or neither");
  if (opts.user.empty()) return std::shared_ptr<const serve::Access>();
  return serve::Access::fromPasswordFile(opts.user, opts.passwordFile);
}

base::Result<std::shared_ptr<const httpd::TlsContext>> tlsFrom(const ServeOptions& opts) {
  if (opts.cert.empty() != opts.key.empty()) return base::fail("--cert and --key: give both or neither");
  if (opts.cert.empty()) return std::shared_ptr<const httpd::TlsContext>();
  auto tls = httpd::TlsContext::load(opts.cert, opts.key);
  if (!tls) return base::fail(tls.error());
  return std::shared_ptr<const httpd::TlsContext>(std::move(*tls));
}

base::Status runServe(Application& app, Command& self, const std::vector<std::string>&, const ServeOptions& opts) {
  for (const auto& host : opts.allowHosts)
    if (!serve::validHostEntry(host))
      return base::fail(fmt::format("--allow-host {}: not a host name or host:port", base::quote(host)));
  auto access = accessFrom(opts);
  if (!access) return base::fail(access.error());
  auto tls = tlsFrom(opts);
  if (!tls) return base::fail(tls.error());
  if (opts.connections < 1 || opts.connections > transfer::kMaxConnections)
    return base::fail(fmt::format("--connections must be between 1 and {}", transfer::kMaxConnections));
  // A request held up by a renewal that another process does not finish fails instead of
  // hanging its caller; the next request tries again.
  app.tokenWait = kRequestTokenWait;
  if (opts.verbose) logToStderr();
  auto c = app.client();
  if (!c) return base::fail(c.error());
  serve::Options options;
  if (!opts.accessLog.empty()) {
    auto log = serve::AccessLog::open(opts.accessLog);
    if (!log) return base::fail(log.error());
    options.accessLog = *log;
  }
  // Printed before listening, so that it shows even when the address turns out to be taken.
  (void)writeStdout(fmt::format("HTTP 服务监听 http://{}\n", opts.addr));
  if (*access)
    for (const auto& warning : (*access)->warnings()) writeStderr(warning + "\n");
  if (!*access && !loopbackOnly(opts.addr))
    writeStderr(fmt::format(
        "警告：{} 不只本机可达，却没有设密码：能连上的人都能读取全部文件（见 --user、--htpasswd）\n", opts.addr));
  options.errorLog = [](const std::string& line) { writeStderr(line + "\n"); };
  options.allowedHosts = opts.allowHosts;
  options.access = *access;
  options.tls = *tls;
  // The real port, for an address that left it to the system.
  const char* scheme = *tls ? "https" : "http";
  options.onListening = [scheme](const std::string& bound) {
    (void)writeStdout(fmt::format("HTTP 服务已在 {}://{} 监听\n", scheme, bound));
  };
  options.webdav = opts.webdav;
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
  cmd->stringFlag(opts->accessLog, "access-log", 0, "访问日志文件（- 为标准输出）");
  cmd->stringArrayFlag(opts->allowHosts, "allow-host", 0, "另外接受的 Host 名（可重复，可带 :端口）");
  cmd->boolFlag(opts->webdav, "webdav", 0, "同时以只读 WebDAV 应答（PROPFIND、OPTIONS）");
  cmd->stringFlag(opts->user, "user", 0, "HTTP 基本认证的用户名（与 --password-file 同用）");
  cmd->stringFlag(opts->passwordFile, "password-file", 0, "密码文件（第一行是密码）");
  cmd->stringFlag(opts->htpasswd, "htpasswd", 0, "bcrypt 的 htpasswd 文件（htpasswd -B 生成）");
  cmd->stringFlag(opts->cert, "cert", 0, "TLS 证书文件（PEM，与 --key 同用）");
  cmd->stringFlag(opts->key, "key", 0, "TLS 私钥文件（PEM）");
  cmd->intFlag(opts->connections, "connections", 0, "大文件提前分段并行读取的连接数 (1-16)");
  cmd->boolFlag(opts->verbose, "verbose", 0, kVerboseHelp);
  cmd->run = [this, opts](Command& self, const std::vector<std::string>& args) {
    return runServe(*this, self, args, *opts);
  };
  return cmd;
}

}  // namespace netdrift::cli
