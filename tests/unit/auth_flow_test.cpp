// The two authorization flows run in-process: the callback flow driven over real HTTP the way a
// browser drives it, the out-of-band flow fed from a scripted input. The token endpoint is a
// scripted loopback server.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "auth/auth.h"
#include "auth/url.h"
#include "base/http.h"
#include "support/eventually.h"
#include "support/ports.h"
#include "support/scripted_server.h"

using namespace std::chrono_literals;
namespace auth = netdrift::auth;
namespace baidu = netdrift::baidu;
namespace base = netdrift::base;
using netdrift::testing::ScriptedAnswer;
using netdrift::testing::ScriptedServer;

namespace {

constexpr const char* kSecret = "fake-app-secret-0003";
constexpr const char* kAccess = "fake-access-from-code";
constexpr const char* kRefresh = "fake-refresh-from-code";
const std::string kTokenBody = fmt::format(
    R"({{"access_token":"{}","refresh_token":"{}","expires_in":2592000,"scope":"basic netdisk"}})", kAccess, kRefresh);
// The page mixes 65 ASCII bytes with 13 Chinese characters of three UTF-8 bytes each, so size() is
// 65 + 39 = 104, the count the first test checks.
const std::string kSuccessPage =
    "<!doctype html><meta charset=utf-8><title>netdrift</title><p>授权成功，可以关闭此页面。</p>";

struct Answer {
  int status = 0;  // 0: no answer (connection refused or dropped)
  std::string body;
  std::string contentType;
  std::string nosniff;
};

// Sends one request through the shared client, which follows redirects, so a single call can pass
// from the authorize page to the callback. A failed send comes back as the default Answer with
// status 0, which lets tests check for a closed server without a separate error path.
Answer get(const std::string& url) {
  base::HTTPRequest req;
  req.url = url;
  auto resp = base::HTTPClient::shared().send(base::Context::background(), req);
  Answer a;
  if (!resp) return a;
  a.status = (*resp)->status();
  a.contentType = (*resp)->header("Content-Type");
  a.nosniff = (*resp)->header("X-Content-Type-Options");
  auto body = (*resp)->readAll(1 << 20);
  if (body) a.body = *body;
  return a;
}

std::string queryValue(const std::string& url, const std::string& key) {
  auto u = auth::parseURL(url);
  if (!u) return "";
  auto values = base::parseQuery(u->rawQuery);
  return values.count(key) && !values[key].empty() ? values[key][0] : "";
}

// One callback flow on a free loopback port, run on a thread of its own.
struct CallbackFlow {
  ScriptedServer oauth;
  std::shared_ptr<baidu::Client> client;
  std::mutex mu;
  std::condition_variable cv;
  std::string printed;
  std::vector<baidu::Token> saved;
  base::Context ctx = base::Context::background().withCancel();
  std::thread runner;
  // Stays empty until authorize() returns; address() watches it too, so that a flow that fails
  // before printing ends the wait instead of hanging the test.
  std::optional<base::Status> result;
  int port = netdrift::testing::freeLoopbackPort();

  CallbackFlow() {
    netdrift::config::Config cfg;
    cfg.clientID = "app";
    cfg.clientSecret = kSecret;
    cfg.oauthBase = oauth.baseURL();
    cfg.applyDefaults();
    // The saver captures this, so the flow must stay at one address while the client can still
    // call it; the mutex member already rules out copying and moving.
    client = baidu::Client::create(cfg, {baidu::withTokenSaver([this](const baidu::Token& t, const base::Time&) {
                                     std::lock_guard lk(mu);
                                     saved.push_back(t);
                                     return base::Status{};
                                   })});
    // The service's page approves at once and sends the browser back with a code.
    ScriptedAnswer approve;
    approve.handler = [](netdrift::httpd::Request& req, netdrift::httpd::ResponseWriter& w) {
      std::string redirect = req.query["redirect_uri"][0];
      w.setHeader("Location",
                  redirect + "?" + base::encodeValues({{"code", {"fake-code"}}, {"state", req.query["state"]}}));
      netdrift::httpd::sendText(w, 302, "text/plain", "");
    };
    oauth.script("GET", "/oauth/2.0/authorize", {approve});
  }
  // An ASSERT that returns early can leave the flow waiting for a callback. Cancelling first makes
  // authorize() return so that the join ends, and the join must happen because destroying a
  // joinable std::thread terminates the process. After finish(), or without start(), there is
  // nothing to join.
  ~CallbackFlow() {
    ctx.cancel();
    if (runner.joinable()) runner.join();
  }

  std::string redirectURI(const std::string& path = "/callback") const {
    return fmt::format("http://127.0.0.1:{}{}", port, path);
  }
  std::string callback(const std::string& query) const { return redirectURI() + "?" + query; }

  void start(const std::string& redirect) {
    // The redirect is copied into the closure because the caller's string may be a temporary that
    // is gone before the thread reads it.
    runner = std::thread([this, redirect] {
      auto st = auth::authorize(ctx, *client, redirect, false, [this](std::string_view text) {
        std::lock_guard lk(mu);
        printed += text;
        cv.notify_all();
      });
      // Locked only after authorize() has returned: the print callback takes the same
      // non-recursive mutex from inside that call and would otherwise deadlock.
      std::lock_guard lk(mu);
      result = st;
      cv.notify_all();
    });
  }
  // The printed address, once the server listens.
  std::string address() {
    std::unique_lock lk(mu);
    // The heading and the address each end in a line feed, so two of them mean the address is
    // whole even if the text comes in pieces.
    cv.wait(lk, [&] { return std::count(printed.begin(), printed.end(), '\n') >= 2 || result; });
    auto first = printed.find('\n');
    if (first == std::string::npos) return "";
    return printed.substr(first + 1, printed.find('\n', first + 1) - first - 1);
  }
  std::string state() { return queryValue(address(), "state"); }
  // Call once, after start(): the join makes sure result is set and visible before it is read, and
  // a second join would throw.
  base::Status finish() {
    runner.join();
    return *result;
  }
};

}  // namespace

TEST(Authorize, CompletesWhenTheBrowserFollowsTheApproval) {
  CallbackFlow flow;
  flow.oauth.json("GET", "/oauth/2.0/token", kTokenBody);
  flow.start(flow.redirectURI());
  std::string address = flow.address();
  EXPECT_EQ(flow.printed, "请在浏览器中授权：\n" + address + "\n");
  EXPECT_EQ(address, flow.client->authorizationURL(flow.redirectURI(), flow.state()));

  // One call plays the whole browser part: the authorize page on the scripted server answers 302,
  // the client follows it to the callback, and that request is answered only after the code
  // exchange.
  Answer page = get(address);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, kSuccessPage);
  EXPECT_EQ(page.body.size(), 104u);
  EXPECT_EQ(page.contentType, "text/html; charset=utf-8");

  auto st = flow.finish();
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(flow.saved.size(), 1u);
  EXPECT_EQ(flow.saved[0].accessToken, kAccess);
  auto exchange = flow.oauth.requestsTo("/oauth/2.0/token");
  ASSERT_EQ(exchange.size(), 1u);
  EXPECT_EQ(exchange[0].query["code"], std::vector<std::string>{"fake-code"});
  EXPECT_EQ(exchange[0].query["redirect_uri"], std::vector<std::string>{flow.redirectURI()});
  EXPECT_EQ(exchange[0].query["grant_type"], std::vector<std::string>{"authorization_code"});
  EXPECT_EQ(flow.printed.find(kAccess), std::string::npos);
  // The authorize page still answers and redirects; it is the callback address behind it that
  // refuses the connection, which get() reports as 0.
  EXPECT_EQ(get(address).status, 0) << "the server is gone once the flow has ended";
}

TEST(Authorize, CallbackAnswersDecideTheOutcome) {
  struct Case {
    const char* why;
    std::string query;  // "{state}" stands for the flow's state
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {"a wrong state", "state=0123&code=c", 400, "OAuth state mismatch\n", "OAuth state mismatch"},
      {"no state at all", "code=c", 400, "OAuth state mismatch\n", "OAuth state mismatch"},
      {"the service's error without a description", "state={state}&error=access_denied", 400, "access_denied\n",
       "access_denied"},
      {"the service's error with a description", "state={state}&error=access_denied&error_description=user+said+no",
       400, "user said no\n", "user said no"},
      {"no code", "state={state}", 400, "Authorization code is missing\n", "authorization code is missing"},
      {"an empty code", "state={state}&code=", 400, "Authorization code is missing\n", "authorization code is missing"},
      {"the first state counts", "state={state}&state=other&code=c&code=d", 200, kSuccessPage, ""},
  };
  for (const auto& tc : cases) {
    CallbackFlow flow;
    flow.oauth.json("GET", "/oauth/2.0/token", kTokenBody);
    flow.start(flow.redirectURI());
    std::string state = flow.state();
    std::string query = tc.query;
    // Only the first placeholder is replaced, 7 being the length of "{state}"; a later literal
    // such as state=other stays to act as the duplicate.
    if (auto at = query.find("{state}"); at != std::string::npos) query.replace(at, 7, state);

    Answer a = get(flow.callback(query));
    EXPECT_EQ(a.status, tc.status) << tc.why;
    EXPECT_EQ(a.body, tc.body) << tc.why;
    if (tc.status != 200) {
      EXPECT_EQ(a.contentType, "text/plain; charset=utf-8") << tc.why;
      EXPECT_EQ(a.nosniff, "nosniff") << tc.why;
    }
    auto st = flow.finish();
    if (tc.error.empty()) {
      EXPECT_TRUE(st) << tc.why << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << tc.why;
      EXPECT_EQ(st.error().message(), tc.error) << tc.why;
      EXPECT_TRUE(flow.saved.empty()) << tc.why << ": nothing is saved";
      EXPECT_TRUE(flow.oauth.requestsTo("/oauth/2.0/token").empty()) << tc.why << ": no exchange";
    }
  }
}

TEST(Authorize, AFailedExchangeIsShownEscapedWithStatus502) {
  CallbackFlow flow;
  ScriptedAnswer refused;
  refused.status = 400;
  refused.body = R"({"error":"invalid_grant","error_description":"code <expired> & \"gone\" 'now'"})";
  flow.oauth.script("GET", "/oauth/2.0/token", {refused});
  flow.start(flow.redirectURI());
  Answer a = get(flow.callback("code=fake-code&state=" + flow.state()));
  // The service's own 400 becomes 502 for the browser, because the failure lies behind the
  // callback server and not in the browser's request.
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body, "OAuth error invalid_grant: code &lt;expired&gt; &amp; &#34;gone&#34; &#39;now&#39;\n");
  EXPECT_EQ(a.contentType, "text/plain; charset=utf-8");
  auto st = flow.finish();
  ASSERT_FALSE(st);
  // Escaping belongs to the browser's answer alone; the status returned to the caller keeps the
  // service's text unchanged.
  EXPECT_EQ(st.error().message(), "OAuth error invalid_grant: code <expired> & \"gone\" 'now'");
  EXPECT_TRUE(flow.saved.empty());
}

// A route ending in a slash covers the paths below it, so /cb/ accepts /cb/deeper/still but not
// /cb. An empty route is served as / alone and does not take in every path: /favicon.ico still
// gets 404.
TEST(Authorize, OtherPathsGet404AndDoNotEndTheFlow) {
  struct Case {
    const char* route;         // the redirect URI's path
    const char* other;         // a path that is not the callback
    const char* alsoCallback;  // a path that is, besides the route itself
  } cases[] = {
      {"/callback", "/favicon.ico", nullptr},
      {"/callback", "/callback/x", nullptr},
      {"/cb/", "/cb", "/cb/deeper/still"},
      {"", "/favicon.ico", "/"},
  };
  for (const auto& tc : cases) {
    CallbackFlow flow;
    flow.oauth.json("GET", "/oauth/2.0/token", kTokenBody);
    flow.start(flow.redirectURI(tc.route));
    std::string state = flow.state();
    std::string base = flow.redirectURI("");
    // Asked before the callback, because an answered callback ends the flow; the later 200 then
    // shows that the 404 left it running.
    Answer icon = get(base + tc.other);
    EXPECT_EQ(icon.status, 404) << tc.route << " " << tc.other;
    EXPECT_EQ(icon.body, "404 page not found\n");
    EXPECT_EQ(icon.nosniff, "nosniff");

    std::string path = tc.alsoCallback ? tc.alsoCallback : tc.route;
    Answer done = get(base + path + "?code=fake-code&state=" + state);
    EXPECT_EQ(done.status, 200) << tc.route << " " << path;
    auto st = flow.finish();
    EXPECT_TRUE(st) << tc.route << ": " << st.error().message();
    auto exchange = flow.oauth.requestsTo("/oauth/2.0/token");
    ASSERT_EQ(exchange.size(), 1u);
    EXPECT_EQ(exchange[0].query["redirect_uri"], std::vector<std::string>{flow.redirectURI(tc.route)})
        << "the exchange names the redirect URI exactly as configured";
  }
}

TEST(Authorize, OnlyTheFirstOutcomeCountsAndWorkUnderWayMayFinish) {
  CallbackFlow flow;
  ScriptedAnswer slow;
  slow.body = kTokenBody;
  // Keeps the exchange open long enough for a second callback to be handled while the first still
  // waits for its token.
  slow.delay = 300ms;
  flow.oauth.script("GET", "/oauth/2.0/token", {slow});
  flow.start(flow.redirectURI());
  std::string state = flow.state();

  Answer first;
  // Writes first from its own thread, so first is read only after the join. Nothing between here
  // and the join may return early, or a joinable thread would be destroyed; hence EXPECT and not
  // ASSERT.
  std::thread exchanging([&] { first = get(flow.callback("code=fake-code&state=" + state)); });
  // The stray request must not be sent before the exchange is under way, or it would end the flow
  // before there is any work to finish.
  EXPECT_TRUE(netdrift::testing::eventually([&] { return !flow.oauth.requestsTo("/oauth/2.0/token").empty(); }))
      << "the exchange never reached the service";
  Answer stray = get(flow.callback("code=x&state=wrong"));
  EXPECT_EQ(stray.status, 400);
  exchanging.join();

  auto st = flow.finish();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "OAuth state mismatch") << "the stray request was handled first";
  EXPECT_EQ(first.status, 200) << "the exchange under way finished during the graceful shutdown";
  EXPECT_EQ(first.body, kSuccessPage);
}

TEST(Authorize, CancellationEndsTheWaitAndFreesThePort) {
  CallbackFlow flow;
  flow.start(flow.redirectURI());
  // Waiting for the address means the server listens already, so the cancellation meets the wait
  // for a callback and not the start-up.
  ASSERT_FALSE(flow.address().empty());
  flow.ctx.cancel();
  auto st = flow.finish();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::is(st.error(), base::errCanceled())) << st.error().message();
  EXPECT_EQ(get(flow.redirectURI()).status, 0);

  netdrift::httpd::Server again([](auto&, auto& w) { netdrift::httpd::sendText(w, 200, "text/plain", ""); });
  EXPECT_TRUE(again.listen(fmt::format("127.0.0.1:{}", flow.port))) << "the listening socket was closed";
}

TEST(Authorize, RefusesRedirectURIsItCannotServe) {
  int busyPort = netdrift::testing::freeLoopbackPort();
  netdrift::httpd::Server busy([](auto&, auto& w) { netdrift::httpd::sendText(w, 200, "text/plain", ""); });
  ASSERT_TRUE(busy.listen(fmt::format("127.0.0.1:{}", busyPort)));
  const std::string requires127 = "automatic auth requires an http://127.0.0.1 redirect_uri";
  // The cases fail at successive stages: the first five at the check of scheme and host, then one
  // at the parsing of the port, one at the missing port and one at the bind. The upper-case HTTP
  // of the last gets as far as the bind, so the scheme is compared without regard to case.
  struct Case {
    std::string redirect;
    std::string error;
  } cases[] = {
      {"http://localhost:53682/callback", requires127},
      {"https://127.0.0.1:53682/callback", requires127},
      {"http://127.0.0.2:53682/callback", requires127},
      {"http://[::1]:53682/callback", requires127},
      {"oob", requires127},
      {"http://127.0.0.1:port/callback",
       R"(parse redirect_uri: parse "http://127.0.0.1:port/callback": invalid port ":port" after host)"},
      {"http://127.0.0.1/callback",
       "listen for OAuth callback on 127.0.0.1: listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {fmt::format("HTTP://127.0.0.1:{}/callback", busyPort),
       fmt::format("listen for OAuth callback on 127.0.0.1:{0}: listen tcp 127.0.0.1:{0}: bind: 地址已被占用",
                   busyPort)},
  };
  for (const auto& tc : cases) {
    CallbackFlow flow;
    std::string printed;
    // Runs on the test thread, as a refusal returns at once; an address accepted by mistake would
    // wait here for a callback, because this context is never cancelled.
    auto st = auth::authorize(base::Context::background(), *flow.client, tc.redirect, false,
                              [&](std::string_view t) { printed += t; });
    ASSERT_FALSE(st) << tc.redirect;
    EXPECT_EQ(st.error().message(), tc.error) << tc.redirect;
    EXPECT_EQ(printed, "") << "nothing is printed before the server listens";
  }
}

namespace {

// Serves `text` in pieces of at most `piece` bytes, then the end (or `failure`).
auth::Reader scriptedInput(std::string text, size_t piece = 4096, std::optional<std::string> failure = {}) {
  // The position lives on the heap because the closure captures by value and a copied reader must
  // go on where the other stopped.
  auto pos = std::make_shared<size_t>(0);
  return [=](char* buf, size_t size) -> base::Result<size_t> {
    // An empty text reaches this on the first call, and a given failure repeats on each later
    // call.
    if (*pos >= text.size()) {
      if (failure) return base::fail(*failure);
      return size_t{0};
    }
    // The smallest of buffer, piece and rest: "fake-code\n" with a piece of 3 arrives as 3, 3, 3
    // and 1 bytes.
    size_t n = std::min({size, piece, text.size() - *pos});
    std::copy_n(text.data() + *pos, n, buf);
    *pos += n;
    return n;
  };
}

}  // namespace

TEST(AuthorizeOOB, ReadsOneLineAndExchangesItsCode) {
  struct Case {
    const char* why;
    std::string input;
    size_t piece;
    std::optional<std::string> failure;
    std::string code;  // expected exchanged code; empty for a failure
    std::string error;
  } cases[] = {
      {"the code and a line feed", "fake-code\n", 4096, {}, "fake-code", ""},
      {"the code without a line feed before the end", "fake-code", 4096, {}, "fake-code", ""},
      {"the pasted callback address",
       "http://127.0.0.1:53682/callback?code=fake-code&state=s\n",
       4096,
       {},
       "fake-code",
       ""},
      {"a line that arrives in pieces", "fake-code\n", 3, {}, "fake-code", ""},
      {"only the first line counts", "fake-code\nsecond line\n", 4096, {}, "fake-code", ""},
      {"an input at its end", "", 4096, {}, "", "authorization code is empty"},
      {"a line of spaces", "   \n", 4096, {}, "", "authorization code is empty"},
      {"two words", "fake code\n", 4096, {}, "", "authorization code contains whitespace"},
      {"a read failure", "fake-", 4096, std::string("read /dev/stdin: 输入输出错误"), "",
       "read authorization code: read /dev/stdin: 输入输出错误"},
  };
  for (const auto& tc : cases) {
    CallbackFlow flow;  // for its client and token endpoint only
    flow.oauth.json("GET", "/oauth/2.0/token", kTokenBody);
    std::string printed;
    auto st =
        auth::authorizeOOB(base::Context::background(), *flow.client, false,
                           scriptedInput(tc.input, tc.piece, tc.failure), [&](std::string_view t) { printed += t; });
    // The state is read from the printed second line and the expected link rebuilt from it, so the
    // whole prompt can be compared as one text, down to the missing line feed after it.
    std::string line = printed.substr(printed.find('\n') + 1);
    line = line.substr(0, line.find('\n'));
    std::string address = flow.client->authorizationURL("oob", queryValue(line, "state"));
    EXPECT_EQ(printed, "请在浏览器中授权：\n" + address + "\n\n授权后，将页面显示的授权码粘贴到这里：") << tc.why;
    EXPECT_EQ(queryValue(address, "state").size(), 48u) << tc.why << ": a state is sent";
    auto exchange = flow.oauth.requestsTo("/oauth/2.0/token");
    if (tc.error.empty()) {
      ASSERT_TRUE(st) << tc.why << ": " << st.error().message();
      ASSERT_EQ(exchange.size(), 1u) << tc.why;
      EXPECT_EQ(exchange[0].query["code"], std::vector<std::string>{tc.code}) << tc.why;
      EXPECT_EQ(exchange[0].query["redirect_uri"], std::vector<std::string>{"oob"}) << tc.why;
      EXPECT_EQ(flow.saved.size(), 1u) << tc.why;
    } else {
      ASSERT_FALSE(st) << tc.why;
      EXPECT_EQ(st.error().message(), tc.error) << tc.why;
      EXPECT_TRUE(exchange.empty()) << tc.why;
      EXPECT_TRUE(flow.saved.empty()) << tc.why;
    }
  }
}

TEST(AuthorizeOOB, AnInterruptEndsTheWaitForInput) {
  CallbackFlow flow;
  int fds[2];
  // Nothing is written and the write end stays open, so a read neither gets data nor sees the end:
  // only the context can end the wait.
  ASSERT_EQ(::pipe(fds), 0);
  base::Context ctx = base::Context::background().withCancel();
  std::optional<base::Status> result;
  std::promise<void> reading;
  std::atomic<bool> told{false};
  auto stdinReader = auth::fdReader(ctx, fds[0], "/dev/stdin");
  std::thread run([&] {
    result = auth::authorizeOOB(
        ctx, *flow.client, false,
        [&](char* buf, size_t size) {
          if (!told.exchange(true)) reading.set_value();
          return stdinReader(buf, size);
        },
        [](std::string_view) {});
  });
  // The interrupt comes while the flow waits for input that never arrives.
  EXPECT_EQ(reading.get_future().wait_for(10s), std::future_status::ready) << "the flow never asked for input";
  // Reached even when the wait above timed out, since that check does not return; otherwise the
  // thread would never be joined.
  ctx.cancel();
  run.join();
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_FALSE(*result);
  EXPECT_TRUE(base::is(result->error(), base::errCanceled())) << result->error().message();
  EXPECT_TRUE(flow.oauth.requestsTo("/oauth/2.0/token").empty());
}

TEST(FdReader, ReadsUntilTheEndAndNamesTheFileInErrors) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Three bytes fit in the pipe's buffer, so the write finishes with nobody reading yet. Closing
  // the write end afterwards makes the second read report the end instead of blocking.
  ASSERT_EQ(::write(fds[1], "abc", 3), 3);
  ::close(fds[1]);
  auto reader = auth::fdReader(base::Context::background(), fds[0], "/dev/stdin");
  char buf[16];
  auto n = reader(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "abc");
  n = reader(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  ::close(fds[0]);

  // A directory can be opened for reading, but read() on it fails with EISDIR, which gives a real
  // read error without a special device.
  int dir = ::open("/", O_RDONLY | O_DIRECTORY);
  auto fromDir = auth::fdReader(base::Context::background(), dir, "/dev/stdin")(buf, sizeof buf);
  ::close(dir);
  ASSERT_FALSE(fromDir);
  EXPECT_EQ(fromDir.error().message(), "read /dev/stdin: 是一个目录");
}
