/*
 * Gets an authorization code by way of the user's browser and trades it for tokens through the
 * client. In the callback flow a worker thread serves HTTP on the redirect URI's host while the
 * calling thread waits on the condition variable in CallbackFlow; the request handler runs the
 * exchange itself and delivers its status there. In the pasted flow the Reader is drained up to a
 * newline, the text is searched for a code, and the exchange names "oob" as the redirect URI. Both
 * flows send a fresh random state, but only the callback brings one back to compare.
 */
#include "auth/auth.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "auth/url.h"
#include "base/digest.h"
#include "base/format.h"
#include "base/html.h"
#include "base/outside_text.h"
#include "base/scope_guard.h"
#include "httpd/server.h"

namespace netdrift::auth {

namespace {

constexpr size_t kStateBytes = 24;
// The size of one read, not a limit on the pasted line: authorizeOOB appends reads until a
// newline.
constexpr size_t kReadBuffer = 4096;
constexpr auto kReadHeaderTimeout = std::chrono::seconds(10);
constexpr auto kShutdownGrace = std::chrono::seconds(2);

constexpr std::string_view kSuccessPage =
    "<!doctype html><meta charset=utf-8><title>netdrift</title><p>授权成功，可以关闭此页面。</p>";

// A missing key and an empty value both give "", so "code=" counts as no code; of a repeated
// parameter the first value is taken.
std::string firstValue(const base::Values& values, const std::string& key) {
  auto it = values.find(key);
  if (it == values.end() || it->second.empty()) return "";
  return it->second.front();
}

// Constant time in the contents, so that the answer's timing says nothing about how much of a
// guessed state was right.
bool sameState(const std::string& got, const std::string& want) {
  // The sizes must match first, since CRYPTO_memcmp reads want.size() bytes from both buffers. A
  // request without a state arrives here as "" and fails on size.
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

// The outcome of the first callback and the first serving error; later ones are dropped.
struct CallbackFlow {
  std::mutex mu;
  std::condition_variable cv;
  // Two levels: an engaged optional means a callback has finished, and the Status inside tells
  // whether it succeeded.
  std::optional<base::Status> outcome;
  std::optional<base::Error> serverErr;

  void deliver(base::Status result) {
    std::lock_guard lk(mu);
    if (!outcome) outcome = std::move(result);
    cv.notify_all();
  }
  void serverFailed(base::Error err) {
    std::lock_guard lk(mu);
    if (!serverErr) serverErr = std::move(err);
    cv.notify_all();
  }
};

// A redirect URI with an empty path sends the browser to "/", and only there: a browser's
// own requests (an icon) must not end the flow.
bool onRoute(const std::string& route, const std::string& path) {
  if (route.empty()) return path == "/";
  // "/cb/" accepts "/cb/" and "/cb/x"; "/cb" falls to the last line and accepts only itself.
  if (route.back() == '/') return path.compare(0, route.size(), route) == 0;
  return path == route;
}

// The state is checked before anything else in the query is used, so a request that lacks it never
// gets its code exchanged. The success branch leaves `result` as constructed, which is a success.
void handleCallback(httpd::Request& req, httpd::ResponseWriter& w, baidu::Client& client,
                    const std::string& redirectURI, const std::string& state, CallbackFlow& flow) {
  base::Status result;
  if (!sameState(firstValue(req.query, "state"), state)) {
    httpd::sendError(w, 400, "OAuth state mismatch");
    result = base::fail("OAuth state mismatch");
  } else if (std::string error = firstValue(req.query, "error"); !error.empty()) {
    std::string description = firstValue(req.query, "error_description");
    // The browser brought these from the service or from anyone who can reach the port.
    std::string message = base::outsideText(description.empty() ? error : description);
    httpd::sendError(w, 400, message);
    result = base::fail(message);
  } else if (std::string code = firstValue(req.query, "code"); code.empty()) {
    httpd::sendError(w, 400, "Authorization code is missing");
    result = base::fail("authorization code is missing");
  } else if (auto token = client.exchangeCode(req.ctx, code, redirectURI); !token) {
    httpd::sendError(w, 502, base::htmlEscape(token.error().message()));
    result = base::fail(token.error());
  } else {
    httpd::sendText(w, 200, "text/html; charset=utf-8", kSuccessPage);
  }
  // Comes after the page is handed to `w`, because delivery wakes authorize, which then starts
  // shutting the server down.
  flow.deliver(std::move(result));
}

}  // namespace

// Each call makes its own eventfd and has the context write to it on ending, so that one poll
// waits for the input and the context together. If no eventfd can be had, the poll is skipped and
// the read blocks, with the context checked only between reads.
Reader fdReader(const base::Context& ctx, int fd, std::string name) {
  return [ctx, fd, name = std::move(name)](char* buf, size_t size) -> base::Result<size_t> {
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::unique_ptr<base::Context::Registration> reg;
    if (wake >= 0) {
      reg = ctx.onDone([wake] {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
      });
    }
    base::Result<size_t> result = 0;
    for (;;) {
      if (ctx.done()) {
        result = base::fail(*ctx.err());
        break;
      }
      if (wake >= 0) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
          result = base::fail(fmt::format("read {}: {}", name, base::errnoText(errno)));
          break;
        }
        // Either the wake descriptor fired or a signal interrupted the poll; going round again
        // lets ctx.done() decide. A hang-up sets revents too and goes on to read, which reports
        // the end of input as 0.
        if (fds[0].revents == 0) continue;
      }
      ssize_t n = ::read(fd, buf, size);
      if (n >= 0) {
        result = static_cast<size_t>(n);
        break;
      }
      if (errno == EINTR || errno == EAGAIN) continue;
      result = base::fail(fmt::format("read {}: {}", name, base::errnoText(errno)));
      break;
    }
    // The registration goes before the descriptor: its callback writes to `wake`, and after close
    // that number could belong to another file.
    reg.reset();
    if (wake >= 0) ::close(wake);
    return result;
  };
}

Writer fileWriter(std::FILE* file) {
  return [file](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), file);
    std::fflush(file);
  };
}

base::Result<std::string> randomState() {
  auto state = base::secureRandomHex(kStateBytes);
  if (!state) return base::fail(base::wrap("generate OAuth state", state.error()));
  return state;
}

// "?code=abc&state=x" parses as a reference and gives "abc". A bare "abc" parses as a path without
// a query, so the trimmed text stands, as it does when parsing fails.
base::Result<std::string> parseAuthorizationCode(std::string_view text) {
  std::string_view trimmed = base::trimSpace(text);
  if (trimmed.empty()) return base::fail("authorization code is empty");
  std::string code(trimmed);
  if (auto u = parseURL(trimmed)) {
    if (std::string fromQuery = firstValue(base::parseQuery(u->rawQuery), "code"); !fromQuery.empty())
      code = std::move(fromQuery);
  }
  if (code.find_first_of(" \t\r\n") != std::string::npos) return base::fail("authorization code contains whitespace");
  return code;
}

base::Status authorize(const base::Context& ctx, baidu::Client& client, const std::string& redirectURI,
                       bool openBrowser) {
  return authorize(ctx, client, redirectURI, openBrowser, fileWriter(stdout));
}

base::Status authorize(const base::Context& ctx, baidu::Client& client, const std::string& redirectURI,
                       bool openBrowser, const Writer& output) {
  auto u = parseURL(redirectURI);
  if (!u) return base::fail(base::wrap("parse redirect_uri", u.error()));
  // The host is compared as text, so "localhost" is refused even where it resolves to the same
  // address.
  if (!base::equalFold(u->scheme, "http") || u->hostname() != "127.0.0.1")
    return base::fail("automatic auth requires an http://127.0.0.1 redirect_uri");
  auto state = randomState();
  if (!state) return base::fail(state.error());

  // The flow's state outlives the server, whose destructor waits for every handler to return.
  CallbackFlow flow;
  const std::string route = u->path;
  httpd::ServerOptions options;
  options.readHeaderTimeout = kReadHeaderTimeout;
  httpd::Server server(
      [&](httpd::Request& req, httpd::ResponseWriter& w) {
        if (!onRoute(route, req.path)) return httpd::sendError(w, 404, "404 page not found");
        handleCallback(req, w, client, redirectURI, *state, flow);
      },
      options);
  // Listening comes before the address is printed, so that a port already in use is an error at
  // once and the browser has somewhere to return to.
  if (auto st = server.listen(u->host); !st)
    return base::fail(base::wrap(fmt::format("listen for OAuth callback on {}", u->host), st.error()));

  std::thread worker([&] {
    // A stop ends serving without an error, so whatever comes back is a real failure.
    if (auto st = server.serve(); !st) flow.serverFailed(st.error());
  });
  // Runs on every way out from here on. The worker must be joined before its destructor, which
  // ends the program if the thread is still joinable, and serving has to be stopped first or the
  // join would wait for it.
  base::ScopeGuard cleanup([&] {
    server.close();
    worker.join();
  });

  output(fmt::format("请在浏览器中授权：\n{}\n", client.authorizationURL(redirectURI, *state)));
  if (openBrowser) (void)openURL(client.authorizationURL(redirectURI, *state));

  // The lock closes the gap between the waiter's check of ctx.done() and its going to sleep, where
  // a notification would be lost. `lk` is declared later and so released before this registration
  // is destroyed, which lets a callback blocked on the mutex get through.
  auto wakeOnDone = ctx.onDone([&] {
    std::lock_guard lk(flow.mu);
    flow.cv.notify_all();
  });
  std::unique_lock lk(flow.mu);
  flow.cv.wait(lk, [&] { return flow.outcome || flow.serverErr || ctx.done(); });
  // An exchange that completed has saved the tokens; its outcome is the truth even when an
  // interrupt arrived at the same moment.
  if (flow.outcome) {
    // Copied under the lock, then unlocked before the shutdown: another handler may still be in
    // deliver and needs the mutex to finish within the grace period.
    base::Status outcome = *flow.outcome;
    lk.unlock();
    (void)server.shutdown(ctx.withTimeout(kShutdownGrace));
    return outcome;
  }
  if (flow.serverErr) return base::fail(*flow.serverErr);
  // The wait ended with neither an outcome nor a serving error, so the context is done and its
  // error is set.
  return base::fail(*ctx.err());
}

base::Status authorizeOOB(const base::Context& ctx, baidu::Client& client, bool openBrowser, const Reader& input,
                          const Writer& output) {
  auto state = randomState();
  if (!state) return base::fail(state.error());
  const std::string address = client.authorizationURL("oob", *state);
  output(fmt::format("请在浏览器中授权：\n{}\n\n授权后，将页面显示的授权码粘贴到这里：", address));
  if (openBrowser) (void)openURL(address);

  std::string line;
  char buf[kReadBuffer];
  for (;;) {
    auto n = input(buf, sizeof buf);
    if (!n) {
      if (ctx.done()) return base::fail(*ctx.err());
      return base::fail(base::wrap("read authorization code", n.error()));
    }
    // The end of the input closes the line as a newline does; if nothing was typed,
    // parseAuthorizationCode reports the empty text.
    if (*n == 0) break;
    std::string_view got(buf, *n);
    if (size_t nl = got.find('\n'); nl != std::string_view::npos) {
      line.append(got.substr(0, nl + 1));
      break;
    }
    line.append(got);
  }
  // A Reader may return text although the context has ended meanwhile; the code is then left
  // unexchanged.
  if (ctx.done()) return base::fail(*ctx.err());

  auto code = parseAuthorizationCode(line);
  if (!code) return base::fail(code.error());
  auto token = client.exchangeCode(ctx, *code, "oob");
  if (!token) return base::fail(token.error());
  return {};
}

}  // namespace netdrift::auth
