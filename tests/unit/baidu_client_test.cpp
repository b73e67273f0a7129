/*
 * Drives the client's retry pipeline, token renewal, path mapping and error texts, mostly against
 * a loopback server whose answers each case scripts. Fixture points a client at that server and
 * gives it hooks that record pauses, saved tokens and, when shared is set, the order of lock,
 * load, save and unlock. A test scripts the answers, builds the client, calls quota() or
 * exchangeCode(), then compares the outcome with the requests the server received and with the
 * records. callPath() gives the request layer alone for hand-made requests, while PreparingClient
 * watches how long a save preparation is held.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "baidu/caller.h"
#include "baidu/client.h"
#include "baidu/session.h"
#include "support/eventually.h"
#include "support/scripted_server.h"

using namespace std::chrono_literals;
using netdrift::base::Context;
using netdrift::base::JSON;
using netdrift::testing::ScriptedAnswer;
using netdrift::testing::ScriptedServer;
namespace baidu = netdrift::baidu;
namespace base = netdrift::base;

namespace {

ScriptedAnswer status(int code, std::string body);
ScriptedAnswer ok(std::string body);

constexpr const char* kSecret = "fake-app-secret-0001";
constexpr const char* kOldAccess = "fake-access-old";
constexpr const char* kOldRefresh = "fake-refresh-old";

// The hooks capture this, so a client must not be used after its Fixture is gone, and shared has
// to be set before options() runs because the store hooks are added only then.
struct Fixture {
  ScriptedServer server;
  std::vector<int> pauses;  // attempt numbers after which the pipeline paused
  // Guards pauses, saved and the events, since the hooks run on whichever threads call the client.
  std::mutex mu;
  std::vector<std::pair<baidu::Token, base::Time>> saved;
  // Runs while the saver holds mu, after the pair is recorded: a failing save still shows up in
  // saved, and a replacement must not lock mu itself.
  std::function<base::Status()> saverResult = [] { return base::Status{}; };
  // Set before client(): the pair shared with other processes, as their configuration file
  // keeps it, and the order in which the client locked, read, saved and unlocked it.
  struct Shared {
    std::optional<baidu::StoredTokens> stored;  // empty: the store cannot be read
    // Checked before the lock event is recorded, so a refused lock leaves events empty.
    bool lockFails = false;
    std::vector<std::string> events;
  };
  std::unique_ptr<Shared> shared;

  // The default expiry is the zero time, with which the client uses the access token without
  // renewing it first. All three base addresses are the same server, so requests are told apart by
  // path alone.
  netdrift::config::Config config(std::string access = kOldAccess, base::Time expires = {},
                                  std::string refresh = kOldRefresh) {
    netdrift::config::Config cfg;
    cfg.clientID = "app";
    cfg.clientSecret = kSecret;
    cfg.accessToken = std::move(access);
    cfg.refreshToken = std::move(refresh);
    cfg.expiresAt = expires;
    cfg.apiBase = server.baseURL();
    cfg.oauthBase = server.baseURL();
    cfg.uploadBase = server.baseURL();
    cfg.applyDefaults();
    return cfg;
  }

  std::vector<baidu::Option> options() {
    std::vector<baidu::Option> options{baidu::withTokenSaver([this](const baidu::Token& t, const base::Time& at) {
                                         std::lock_guard lk(mu);
                                         saved.emplace_back(t, at);
                                         if (shared) shared->events.push_back("save");
                                         return saverResult();
                                       }),
                                       baidu::withRetryPause([this](int attempt) {
                                         std::lock_guard lk(mu);
                                         pauses.push_back(attempt);
                                         return std::chrono::milliseconds(1);
                                       })};
    if (shared) options.push_back(sharedTokens());
    return options;
  }

  std::shared_ptr<baidu::Client> client(std::string access = kOldAccess, base::Time expires = {},
                                        std::string refresh = kOldRefresh) {
    return baidu::Client::create(config(std::move(access), expires, std::move(refresh)), options());
  }

  // The call path alone, with the configuration and hooks of client(), for the cases that send
  // requests of their own making.
  struct CallPath {
    // Members are built in declaration order, not in the order of this list: options must come
    // first because session and caller are given it, and session before caller for the same
    // reason.
    CallPath(const netdrift::config::Config& cfg, baidu::ClientOptions o)
        : options(std::move(o)),
          session(base::HTTPClient::shared(), cfg, options),
          caller(base::HTTPClient::shared(), session, options) {}
    baidu::ClientOptions options;
    baidu::Session session;
    baidu::Caller caller;
  };
  std::unique_ptr<CallPath> callPath() {
    auto cfg = config();
    auto o = baidu::ClientOptions::fromConfig(cfg);
    // Applies the options by hand on top of those read from the configuration, so the recording
    // hooks are in place here too.
    for (const auto& option : options()) option(o);
    return std::make_unique<CallPath>(cfg, std::move(o));
  }

  baidu::Option sharedTokens() {
    auto lock = [this](const Context&) -> base::Result<std::shared_ptr<void>> {
      std::lock_guard lk(mu);
      if (shared->lockFails) return base::fail("lock config: open /cfg/config.json.lock: 只读文件系统");
      shared->events.push_back("lock");
      // A shared_ptr built with a deleter runs it even when the pointer is null, so the guard
      // needs no object: unlock is recorded when the client lets its last copy go. The deleter
      // takes mu anew, as the lock above ends with this call.
      return std::shared_ptr<void>(static_cast<void*>(nullptr), [this](void*) {
        std::lock_guard lk(mu);
        shared->events.push_back("unlock");
      });
    };
    auto load = [this]() -> base::Result<baidu::StoredTokens> {
      std::lock_guard lk(mu);
      shared->events.push_back("load");
      if (!shared->stored) return base::fail("parse config: unexpected end of input");
      return *shared->stored;
    };
    return baidu::withSharedTokens(lock, load);
  }

  void tokenAnswers(std::vector<ScriptedAnswer> answers) {
    server.script("GET", "/oauth/2.0/token", std::move(answers));
  }
  void quotaAnswers(std::vector<ScriptedAnswer> answers) { server.script("GET", "/api/quota", std::move(answers)); }
};

ScriptedAnswer status(int code, std::string body) {
  ScriptedAnswer a;
  a.status = code;
  a.body = std::move(body);
  return a;
}
ScriptedAnswer ok(std::string body) { return status(200, std::move(body)); }

// The total is 2^41 and needs more than 32 bits, so a narrowed field would show in the comparison.
const std::string kQuotaOK = R"({"errno":0,"total":2199023255552,"used":1073741824,"free":0,"expire":false})";
ScriptedAnswer dropped() {
  ScriptedAnswer a;
  a.dropConnection = true;
  return a;
}
// Headers promising a whole quota answer, then a few bytes and the connection gone.
ScriptedAnswer brokenBody() {
  ScriptedAnswer a;
  // Fails later than dropped(): the client has a 200 and a Content-Length for the whole text, then
  // gets 10 bytes. The error therefore arises while the body is read and not while the request is
  // sent.
  a.handler = [](netdrift::httpd::Request&, netdrift::httpd::ResponseWriter& w) {
    w.setHeader("Content-Length", std::to_string(kQuotaOK.size()));
    w.writeHeader(200);
    (void)w.write(kQuotaOK.substr(0, 10));
    w.abort();
  };
  return a;
}
std::string tokenBody(const std::string& access, const std::string& refresh, int expiresIn = 2592000) {
  JSON j = {{"access_token", access}, {"expires_in", expiresIn}, {"scope", "basic netdisk"}};
  // An empty refresh leaves the field out altogether, which stands for an answer that renews only
  // the access token.
  if (!refresh.empty()) j["refresh_token"] = refresh;
  return j.dump();
}

// No error text may carry the secret or a token.
void expectClean(const std::string& text) {
  for (const char* secret : {kSecret, kOldAccess, kOldRefresh, "fake-access-new", "fake-refresh-new"})
    EXPECT_EQ(text.find(secret), std::string::npos) << "error text leaks a secret";
}

}  // namespace

TEST(Pipeline, RetriesAndFinalErrors) {
  struct Case {
    const char* why;
    // An HTTP error quotes the last answer's body, trimmed, so three 503s end in "down". The
    // service's own error number is looked at only in a 2xx answer, and a single brokenBody()
    // serves all three attempts.
    std::vector<ScriptedAnswer> answers;
    // Numbers of the attempts followed by a pause: {0, 1} means three attempts, as the last is
    // followed by none.
    std::vector<int> wantPauses;
    std::string wantError;  // prefix; "" means success
  } cases[] = {
      {"three transport failures", {dropped(), dropped(), dropped()}, {0, 1}, "Baidu API request: Get \""},
      {"three 503s",
       {status(503, "  busy \n"), status(503, "busy"), status(503, " down\n")},
       {0, 1},
       "Baidu API HTTP 503 Service Unavailable: down"},
      {"429 then success", {status(429, ""), ok(kQuotaOK)}, {0}, ""},
      {"transport failure then 500 then success", {dropped(), status(500, ""), ok(kQuotaOK)}, {0, 1}, ""},
      {"a service error number outside 2xx is an HTTP error",
       {status(404, R"({"errno":7})")},
       {},
       R"(Baidu API HTTP 404 Not Found: {"errno":7})"},
      {"the same number in a 2xx answer is an API error",
       {ok(R"({"errno":7,"request_id":77})")},
       {},
       "Baidu API request failed (code=7, request_id=77)"},
      {"redirect statuses are not followed into success", {status(304, "")}, {}, "Baidu API HTTP 304 Not Modified: "},
      {"undecodable success", {ok(R"({"errno":0,"total":"lots"})")}, {}, "decode Baidu API response: "},
      {"a body broken off, then success", {brokenBody(), ok(kQuotaOK)}, {0}, ""},
      {"a body broken off every time", {brokenBody()}, {0, 1}, "read Baidu API response: "},
  };
  for (auto& tc : cases) {
    Fixture f;
    f.quotaAnswers(tc.answers);
    auto c = f.client();
    auto q = c->quota(Context::background());
    EXPECT_EQ(f.pauses, tc.wantPauses) << tc.why;
    if (tc.wantError.empty()) {
      ASSERT_TRUE(q) << tc.why << ": " << q.error().message();
      EXPECT_EQ(q->total, 2199023255552);
      EXPECT_EQ(q->used, 1073741824);
    } else {
      ASSERT_FALSE(q) << tc.why;
      // rfind(prefix, 0) matches only at position 0, so it is a starts-with test; the tail, such
      // as the text after Get, is left open.
      EXPECT_EQ(q.error().message().rfind(tc.wantError, 0), 0u) << tc.why << ": " << q.error().message();
      expectClean(q.error().message());
    }
  }
}

TEST(Pipeline, SendsTokenUserAgentAndForm) {
  Fixture f;
  f.server.json("POST", "/rest/2.0/xpan/file", R"({"errno":0})");
  auto c = f.callPath();
  base::Values query{{"method", {"create"}}, {"z", {"1 2"}}};
  base::Values form{{"path", {"/a b/c"}}, {"isdir", {"1"}}};
  ASSERT_TRUE(c->caller.request(Context::background(), "POST", f.server.baseURL() + "/rest/2.0/xpan/file", &query,
                                &form, nullptr));
  auto reqs = f.server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Keys go out sorted and the access token is added among them; a space in a value becomes "+",
  // so "1 2" is sent as "1+2".
  EXPECT_EQ(reqs[0].rawQuery, std::string("access_token=") + kOldAccess + "&method=create&z=1+2");
  EXPECT_EQ(reqs[0].header("User-Agent"), "pan.baidu.com");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // In the form body the slash is escaped as well: "/a b/c" becomes "%2Fa+b%2Fc", and isdir sorts
  // before path.
  EXPECT_EQ(reqs[0].body, "isdir=1&path=%2Fa+b%2Fc");
  EXPECT_EQ(query.count("access_token"), 0u) << "the caller's map must not change";
}

TEST(Pipeline, EmptySuccessBodyLeavesRecordUntouched) {
  Fixture f;
  // Nothing but white space counts as an empty answer: the request succeeds and the callback is
  // skipped instead of failing on text that is not JSON.
  f.quotaAnswers({ok("  \n")});
  bool called = false;
  auto c = f.callPath();
  ASSERT_TRUE(c->caller.request(Context::background(), "GET", f.server.baseURL() + "/api/quota", nullptr, nullptr,
                                [&](const JSON&) {
                                  called = true;
                                  return base::Status{};
                                }));
  EXPECT_FALSE(called);
}

TEST(Pipeline, CancelDuringPauseEndsAtOnce) {
  ScriptedServer server;
  server.script("GET", "/api/quota", {status(503, "")});
  // Built by hand because Fixture's pause of 1 ms would leave nothing to interrupt.
  netdrift::config::Config cfg;
  cfg.clientID = "app";
  cfg.clientSecret = kSecret;
  cfg.accessToken = kOldAccess;
  cfg.apiBase = server.baseURL();
  cfg.applyDefaults();
  std::promise<void> pausing;
  std::atomic<bool> told{false};
  // The real pauses of 1 s and 2 s, announced as each begins.
  auto c = baidu::Client::create(cfg, {baidu::withRetryPause([&](int attempt) {
                                   if (!told.exchange(true)) pausing.set_value();
                                   return baidu::defaultRetryPause(attempt);
                                 })});
  Context ctx = Context::background().withCancel();
  std::thread canceller([&] {
    EXPECT_EQ(pausing.get_future().wait_for(10s), std::future_status::ready) << "the busy answer brought no pause";
    ctx.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto q = c->quota(ctx);
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message(), "已取消");
  EXPECT_TRUE(base::is(q.error(), base::errCanceled()));
  // The shortest real pause is 1 s, so an end before 900 ms shows that the cancellation broke it
  // off; the pause did not simply run out.
  EXPECT_LT(took, 900ms);
}

TEST(Tokens, InvalidTokenAnswersRefreshAndRetryWithTheNewToken) {
  Fixture f;
  f.tokenAnswers({ok(tokenBody("fake-access-new", "fake-refresh-new"))});
  // The 111 arrives in a 200 answer and is taken as a refused token: the client renews and sends
  // the request again, where a number such as 7 ends the call.
  f.quotaAnswers({ok(R"({"errno":111,"errmsg":"expired"})"), ok(kQuotaOK)});
  auto c = f.client();  // zero expiry: the stored token is used as is
  auto q = c->quota(Context::background());
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_TRUE(f.pauses.empty()) << "a refresh is followed by an attempt without a pause";
  auto quota = f.server.requestsTo("/api/quota");
  ASSERT_EQ(quota.size(), 2u);
  EXPECT_EQ(quota[0].query["access_token"], std::vector<std::string>{kOldAccess});
  EXPECT_EQ(quota[1].query["access_token"], std::vector<std::string>{"fake-access-new"});
  auto token = f.server.requestsTo("/oauth/2.0/token");
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0].rawQuery, std::string("client_id=app&client_secret=") + kSecret +
                                   "&grant_type=refresh_token&refresh_token=" + kOldRefresh);
  EXPECT_NE(token[0].header("User-Agent"), "pan.baidu.com") << "the token call sends the client's own agent";
  ASSERT_EQ(f.saved.size(), 1u);
  EXPECT_EQ(f.saved[0].first.refreshToken, "fake-refresh-new");
  EXPECT_EQ(f.saved[0].first.scope, "basic netdisk");
  EXPECT_EQ(f.saved[0].first.expiresIn, 2592000);
  auto ahead = f.saved[0].second.unix() - base::Time::now().unix();
  // The expiry is stored 60 s early: 2592000 - 60 = 2591940 seconds ahead, with 5 s allowed for
  // the running time of the test.
  EXPECT_NEAR(static_cast<double>(ahead), 2592000.0 - 60.0, 5.0);
}

TEST(Tokens, RefreshOutcomes) {
  // In this table invalid_grant is the one code that gets advice to run netdrift auth in front of
  // its text. An error field wins both at 200 and at 400; without one, the 502 is reported with
  // its trimmed body.
  struct Case {
    const char* why;
    ScriptedAnswer tokenAnswer;
    std::string wantError;         // "" means the quota call succeeds
    std::string wantSavedRefresh;  // when it succeeds
  } cases[] = {
      {"answer without refresh token keeps the old one", ok(tokenBody("fake-access-new", "")), "", kOldRefresh},
      {"an error in a 200 answer wins over its token",
       ok(R"({"access_token":"fake-access-new","error":"invalid_grant","error_description":"refresh token used"})"),
       "刷新令牌已失效：请运行 netdrift auth (OAuth error invalid_grant: refresh token used)", ""},
      {"service error with 400", status(400, R"({"error":"expired_token","error_description":"gone"})"),
       "OAuth error expired_token: gone", ""},
      {"other status without error", status(502, " bad gateway \n"), "OAuth HTTP 502 Bad Gateway: bad gateway", ""},
      {"no access token", ok(R"({"refresh_token":"fake-refresh-new"})"), "OAuth response contains no access_token", ""},
      {"not a token", ok(R"({"access_token":5})"), "decode OAuth response: ", ""},
      {"transport failure", dropped(), "OAuth request: Get \"", ""},
  };
  for (auto& tc : cases) {
    Fixture f;
    f.tokenAnswers({tc.tokenAnswer});
    f.quotaAnswers({ok(kQuotaOK)});
    // An expired token: the call refreshes first.
    auto c = f.client(kOldAccess, base::Time::now().add(-1s));
    auto q = c->quota(Context::background());
    if (tc.wantError.empty()) {
      ASSERT_TRUE(q) << tc.why << ": " << q.error().message();
      ASSERT_EQ(f.saved.size(), 1u) << tc.why;
      EXPECT_EQ(f.saved[0].first.refreshToken, tc.wantSavedRefresh) << tc.why;
    } else {
      ASSERT_FALSE(q) << tc.why;
      EXPECT_EQ(q.error().message().rfind(tc.wantError, 0), 0u) << tc.why << ": " << q.error().message();
      EXPECT_TRUE(f.saved.empty()) << tc.why;
      EXPECT_TRUE(f.server.requestsTo("/api/quota").empty()) << tc.why;
      expectClean(q.error().message());
    }
  }
}

TEST(Tokens, OAuthErrorIsATypedPayload) {
  Fixture f;
  f.tokenAnswers({status(400, R"({"error":"invalid_grant","error_description":"x"})")});
  auto c = f.client("", {});
  auto q = c->quota(Context::background());
  ASSERT_FALSE(q);
  // Callers can branch on errorCode, the bare code from the service, without picking apart a
  // message that may carry added advice.
  const auto* oauth = base::as<baidu::OAuthError>(q.error());
  ASSERT_NE(oauth, nullptr);
  EXPECT_EQ(oauth->errorCode, "invalid_grant");
}

TEST(Tokens, ShortLifetimeIsAlreadyExpired) {
  Fixture f;
  f.tokenAnswers({ok(tokenBody("fake-access-new", "fake-refresh-new", 30))});
  f.quotaAnswers({ok(kQuotaOK)});
  auto c = f.client("", {});  // no access token: the first call refreshes
  ASSERT_TRUE(c->quota(Context::background()));
  ASSERT_TRUE(c->quota(Context::background()));
  // A lifetime of 30 s less the 60 s margin puts the expiry 30 s in the past. The fresh token
  // still serves the call that fetched it, but the second call has to renew again: two token
  // calls.
  EXPECT_EQ(f.server.requestsTo("/oauth/2.0/token").size(), 2u);
  ASSERT_EQ(f.saved.size(), 2u);
  EXPECT_TRUE(f.saved[0].second.before(base::Time::now()));
}

TEST(Tokens, InvalidTokenOnEveryAttempt) {
  Fixture f;
  f.tokenAnswers({ok(tokenBody("fake-access-new", "fake-refresh-new"))});
  f.quotaAnswers({ok(R"({"errno":-6})")});
  auto c = f.client();
  auto q = c->quota(Context::background());
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message(), "Baidu API request failed after token refresh");
  // The -6 counts as a refused token just like 111. Each of the three attempts is followed by a
  // renewal, the last one too, so token calls and quota calls both come to 3; the single scripted
  // answer is repeated for each.
  EXPECT_EQ(f.server.requestsTo("/oauth/2.0/token").size(), 3u);
  EXPECT_EQ(f.server.requestsTo("/api/quota").size(), 3u);
}

TEST(Tokens, MissingRefreshTokenAndSaverFailure) {
  {
    Fixture f;
    auto c = f.client("", {}, "");
    auto q = c->quota(Context::background());
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().message(), "refresh token is empty; run `netdrift auth`");
  }
  {
    Fixture f;
    const auto saveErr = base::Error::make("replace config: disk full");
    // Hands back one error object so that base::is() can recognise it later; the unchanged message
    // shows that nothing is wrapped around it.
    f.saverResult = [&] { return base::Status(base::fail(saveErr)); };
    f.tokenAnswers({ok(tokenBody("fake-access-new", "fake-refresh-new"))});
    f.quotaAnswers({ok(kQuotaOK)});
    auto c = f.client("", {});
    auto q = c->quota(Context::background());
    ASSERT_FALSE(q);
    EXPECT_TRUE(base::is(q.error(), saveErr));
    EXPECT_EQ(q.error().message(), "replace config: disk full");
    // The token is in force in memory even though saving it failed.
    EXPECT_EQ(c->token(), "fake-access-new");
  }
}

TEST(Tokens, ConcurrentInvalidTokenAnswersRefreshOnce) {
  Fixture f;
  std::atomic<int> refreshes{0};
  ScriptedAnswer token;
  // The counter goes up only when the old refresh token is sent, because the && stops before it
  // otherwise. A second use gets 400, so a client that renewed twice would show up as a failed
  // call.
  token.handler = [&](netdrift::httpd::Request& req, netdrift::httpd::ResponseWriter& w) {
    // A refresh token works once, as on the real service.
    if (req.query["refresh_token"] == std::vector<std::string>{kOldRefresh} && refreshes++ == 0) {
      netdrift::httpd::sendText(w, 200, "application/json", tokenBody("fake-access-new", "fake-refresh-new"));
    } else {
      netdrift::httpd::sendText(w, 400, "application/json", R"({"error":"invalid_grant","error_description":"used"})");
    }
  };
  f.tokenAnswers({token});
  constexpr int kCalls = 8;
  std::atomic<int> staleArrived{0};
  ScriptedAnswer quota;
  // Blocks each stale request inside the server until all eight are there, so the server has to
  // handle them at the same time.
  quota.handler = [&](netdrift::httpd::Request& req, netdrift::httpd::ResponseWriter& w) {
    bool fresh = req.query["access_token"] == std::vector<std::string>{"fake-access-new"};
    if (!fresh) {
      // Every call is refused only once all of them are on the wire with the old token, so that
      // they all want a refresh at once.
      ++staleArrived;
      EXPECT_TRUE(netdrift::testing::eventually([&] { return staleArrived.load() >= kCalls; }))
          << "only " << staleArrived.load() << " calls sent the old token";
    }
    netdrift::httpd::sendText(w, 200, "application/json", fresh ? kQuotaOK : R"({"errno":111})");
  };
  f.quotaAnswers({quota});
  auto c = f.client();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kCalls; ++i)
    threads.emplace_back([&] {
      if (!c->quota(Context::background())) failures++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // One call renews; the other seven must take over its token, since the old refresh token no
  // longer works.
  EXPECT_EQ(refreshes.load(), 1);
}

TEST(SharedTokens, ANewerStoredPairIsTakenOverInsteadOfRefreshing) {
  const base::Time now = base::Time::now();
  const base::Time expired = now.add(-1s);
  // Exact event orders: a renewal reads the store under the lock and saves before unlocking, while
  // taking over a pair writes nothing.
  const std::vector<std::string> taken{"lock", "load", "unlock"};
  const std::vector<std::string> refreshed{"lock", "load", "save", "unlock"};
  // In these cases the pair with the later expiry wins. A stored pair one hour ahead is used
  // without a token call; one expired for an hour loses to a pair expired for 1 s. When the stored
  // pair is later but expired too, its refresh token is the one spent. An unreadable store does
  // not stop the renewal, which goes on with the held pair.
  struct Case {
    const char* why;
    base::Time heldExpiry;
    std::vector<ScriptedAnswer> quota;
    std::optional<baidu::StoredTokens> stored;
    std::string wantRefreshWith;  // "": no token call
    std::string wantSent;         // the access token of the last quota call
    std::vector<std::string> wantEvents;
  } cases[] = {
      {"expired here, renewed by another process",
       expired,
       {ok(kQuotaOK)},
       baidu::StoredTokens{"fake-access-new", "fake-refresh-new", now.add(3600s)},
       "",
       "fake-access-new",
       taken},
      {"refused here, renewed by another process",
       {},
       {ok(R"({"errno":-6})"), ok(kQuotaOK)},
       baidu::StoredTokens{"fake-access-new", "fake-refresh-new", now.add(3600s)},
       "",
       "fake-access-new",
       taken},
      {"the stored pair is the one held",
       expired,
       {ok(kQuotaOK)},
       baidu::StoredTokens{kOldAccess, kOldRefresh, expired},
       kOldRefresh,
       "fake-access-new",
       refreshed},
      {"the stored pair is older than the one held",
       expired,
       {ok(kQuotaOK)},
       baidu::StoredTokens{"fake-access-older", "fake-refresh-older", now.add(-3600s)},
       kOldRefresh,
       "fake-access-new",
       refreshed},
      {"the stored pair is newer but expired as well: its refresh token is the live one",
       now.add(-3600s),
       {ok(kQuotaOK)},
       baidu::StoredTokens{"fake-access-mid", "fake-refresh-mid", expired},
       "fake-refresh-mid",
       "fake-access-new",
       refreshed},
      {"the store cannot be read", expired, {ok(kQuotaOK)}, std::nullopt, kOldRefresh, "fake-access-new", refreshed},
  };
  for (auto& tc : cases) {
    Fixture f;
    f.shared = std::make_unique<Fixture::Shared>();
    f.shared->stored = tc.stored;
    f.tokenAnswers({ok(tokenBody("fake-access-new", "fake-refresh-new"))});
    f.quotaAnswers(tc.quota);
    auto c = f.client(kOldAccess, tc.heldExpiry);
    auto q = c->quota(Context::background());
    ASSERT_TRUE(q) << tc.why << ": " << q.error().message();
    auto token = f.server.requestsTo("/oauth/2.0/token");
    if (tc.wantRefreshWith.empty()) {
      EXPECT_TRUE(token.empty()) << tc.why;
      EXPECT_TRUE(f.saved.empty()) << tc.why << ": a pair already stored is not written again";
    } else {
      ASSERT_EQ(token.size(), 1u) << tc.why;
      EXPECT_EQ(token[0].query["refresh_token"], std::vector<std::string>{tc.wantRefreshWith}) << tc.why;
    }
    auto quota = f.server.requestsTo("/api/quota");
    ASSERT_FALSE(quota.empty()) << tc.why;
    EXPECT_EQ(quota.back().query["access_token"], std::vector<std::string>{tc.wantSent}) << tc.why;
    EXPECT_EQ(f.shared->events, tc.wantEvents) << tc.why;
    EXPECT_EQ(c->token(), tc.wantSent) << tc.why;
  }
}

TEST(SharedTokens, TheLockGuardsEveryTokenCallAndItsSave) {
  {
    // A lock that cannot be taken spends nothing.
    Fixture f;
    f.shared = std::make_unique<Fixture::Shared>();
    f.shared->lockFails = true;
    f.quotaAnswers({ok(kQuotaOK)});
    auto c = f.client(kOldAccess, base::Time::now().add(-1s));
    auto q = c->quota(Context::background());
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().message(), "lock config: open /cfg/config.json.lock: 只读文件系统");
    EXPECT_TRUE(f.server.requestsTo("/oauth/2.0/token").empty());
    EXPECT_TRUE(f.shared->events.empty());
  }
  {
    // A usable token needs no lock.
    Fixture f;
    f.shared = std::make_unique<Fixture::Shared>();
    f.quotaAnswers({ok(kQuotaOK)});
    ASSERT_TRUE(f.client()->quota(Context::background()));
    EXPECT_TRUE(f.shared->events.empty());
  }
  {
    // The code exchange always spends its code, and saves under the lock.
    Fixture f;
    f.shared = std::make_unique<Fixture::Shared>();
    // Valid for another hour and so later than the empty pair held, yet it is not taken over: the
    // expected events have no load.
    f.shared->stored = baidu::StoredTokens{"fake-access-other", "fake-refresh-other", base::Time::now().add(3600s)};
    f.tokenAnswers({ok(tokenBody("fake-access-new", "fake-refresh-new"))});
    auto t = f.client("", {}, "")->exchangeCode(Context::background(), "fake-code", "oob");
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(f.shared->events, (std::vector<std::string>{"lock", "save", "unlock"}));
  }
}

// A renewal held up elsewhere (another process stopped while it holds the lock, or a slow token
// request of another thread) holds a caller up no longer than its context and the wait limit;
// the token in force stays readable meanwhile, and the next call once the lock is free renews.
TEST(SharedTokens, ARenewalHeldUpElsewhereBoundsTheWaitOfOtherCalls) {
  Fixture f;
  std::atomic<bool> lockFree{false};
  // The other process's lock: taken once free, waited for with the caller's context; a bound of
  // its own keeps a client that ignores the limit from waiting the test out.
  auto lock = [&](const Context& ctx) -> base::Result<std::shared_ptr<void>> {
    // After 3 s the lock is handed out as if free; the call would then renew and succeed, and the
    // check for errTokenBusy would fail instead of the test hanging.
    const auto giveUp = std::chrono::steady_clock::now() + 3s;
    while (!lockFree && std::chrono::steady_clock::now() < giveUp)
      if (ctx.waitFor(5ms)) return base::fail(*ctx.err());
    return std::shared_ptr<void>();
  };
  auto load = []() -> base::Result<baidu::StoredTokens> { return base::fail("parse config: unexpected end of input"); };
  ScriptedAnswer slowToken = ok(tokenBody("fake-access-new", "fake-refresh-new"));
  slowToken.delay = 1500ms;  // asked for only once the lock is free
  f.tokenAnswers({slowToken});
  f.quotaAnswers({ok(kQuotaOK)});
  // f.shared is unset, so options() adds only the saver and the pause; the lock and load of this
  // test are added after them.
  auto opts = f.options();
  opts.push_back(baidu::withSharedTokens(lock, load));
  // Sits between the other times: longer than the 50 ms before the cancellation, shorter than the
  // 1500 ms of the slow token answer, so each part can end in only one way.
  opts.push_back(baidu::withTokenWait(200ms));
  auto c = baidu::Client::create(f.config(kOldAccess, base::Time::now().add(-1s)), opts);

  // Another process holds the lock: the call gives up after the limit, having spent nothing.
  auto q = c->quota(Context::background());
  ASSERT_FALSE(q);
  EXPECT_TRUE(base::is(q.error(), baidu::errTokenBusy())) << q.error().message();
  EXPECT_TRUE(f.server.requestsTo("/oauth/2.0/token").empty());
  EXPECT_TRUE(f.server.requestsTo("/api/quota").empty());

  // An interrupt is no timeout: it ends the wait as the context's own end.
  auto ctx = Context::background().withCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  q = c->quota(ctx);
  canceller.join();
  ASSERT_FALSE(q);
  EXPECT_TRUE(base::is(q.error(), base::errCanceled())) << q.error().message();
  EXPECT_FALSE(base::is(q.error(), baidu::errTokenBusy()));

  // Free again: a slow renewal of one thread bounds the wait of the others, and leaves the
  // token in force readable.
  lockFree = true;
  std::optional<base::Status> first;
  // Takes longer than the 200 ms limit itself: the limit bounds waiting for another renewal, not
  // the token request of the thread that does the renewing.
  std::thread renewing(
      [&] { first = c->quota(Context::background()).has_value() ? base::Status{} : base::fail("quota"); });
  // Once the request has arrived, the renewal is held for 1.5 s, which leaves time for the two
  // checks on the old token and the busy error.
  EXPECT_TRUE(netdrift::testing::eventually([&] { return !f.server.requestsTo("/oauth/2.0/token").empty(); }));
  EXPECT_EQ(c->token(), kOldAccess);
  auto second = c->quota(Context::background());
  // Joined before the assertions, because an ASSERT that returns with the thread still joinable
  // would terminate the process; first is also only readable from here on.
  renewing.join();
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::is(second.error(), baidu::errTokenBusy())) << second.error().message();
  EXPECT_TRUE(first && *first) << "the renewing call itself goes through";
  EXPECT_EQ(c->token(), "fake-access-new");
  EXPECT_TRUE(c->quota(Context::background()));
}

// remotePath() cleans its input as a path from / and puts the root in front, so ".." cannot climb
// out: "../../etc" gives /apps/demo/etc. A path that already has the root gets it twice. apiPath()
// goes the other way and strips the root from a full path; the root itself and whatever is not
// below it become /. The match ends at a whole name, so /apps/demox is outside /apps/demo.
TEST(Paths, MappingUnderTheRoot) {
  struct Case {
    const char* root;
    const char* in;
    const char* remote;  // remotePath(in)
    const char* api;     // apiPath(in)
  } cases[] = {
      {"/apps/demo", "a/b", "/apps/demo/a/b", "/"},
      {"/apps/demo", "/a/b/", "/apps/demo/a/b", "/"},
      {"/apps/demo", "", "/apps/demo", "/"},
      {"/apps/demo", "/", "/apps/demo", "/"},
      {"/apps/demo", ".", "/apps/demo", "/"},
      {"/apps/demo", "../../etc", "/apps/demo/etc", "/"},
      {"/apps/demo", "../x", "/apps/demo/x", "/"},
      {"/apps/demo", "/apps/demo/a/b", "/apps/demo/apps/demo/a/b", "/a/b"},
      {"/apps/demo", "/apps/demo", "/apps/demo/apps/demo", "/"},
      {"/apps/demo", "/apps/demox/a", "/apps/demo/apps/demox/a", "/"},
      {"/apps/demo", "/other", "/apps/demo/other", "/"},
      {"/", "a//b/./c/..", "/a/b", "a/b"},
      {"/", "/x/../../y", "/y", "/y"},
      {"/apps//demo/./", "/", "/apps/demo", "/"},
      {"/apps//demo/./", "/apps/demo/x", "/apps/demo/apps/demo/x", "/x"},
  };
  for (const auto& tc : cases) {
    // No server address is set: both mappings work from the root alone, which is cleaned as well,
    // so /apps//demo/./ acts as /apps/demo.
    netdrift::config::Config cfg;
    cfg.root = tc.root;
    auto c = baidu::Client::create(cfg);
    EXPECT_EQ(c->remotePath(tc.in), tc.remote) << "root " << tc.root << " path " << tc.in;
    EXPECT_EQ(c->apiPath(tc.in), tc.api) << "root " << tc.root << " path " << tc.in;
  }
}

TEST(Errors, APIErrorText) {
  // error_code counts when errno is 0 or absent, and error_msg is preferred to errmsg. Numbers
  // with a known meaning put their text first; with neither that nor a service message, the
  // general sentence is used. A missing request_id prints the same as a null one. The 18-digit id
  // is above 2^53, so passing it through a double would change its digits.
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"errno":0,"error_code":42,"request_id":77})", "Baidu API request failed (code=42, request_id=77)"},
      {R"({"errno":2,"error_msg":"x","request_id":77})", "参数错误：x (code=2, request_id=77)"},
      {R"({"errno":2,"errmsg":"y"})", "参数错误：y (code=2, request_id=<nil>)"},
      {R"({"errno":2,"error_msg":"x","errmsg":"y","request_id":null})", "参数错误：x (code=2, request_id=<nil>)"},
      {R"({"errno":31066,"errmsg":"file does not exist","request_id":"346199097945924836"})",
       "文件不存在：file does not exist (code=31066, request_id=346199097945924836)"},
      {R"({"errno":-9,"request_id":165361853887776084})", "文件或目录不存在 (code=-9, request_id=165361853887776084)"},
      {R"({"error_code":31212,"error_msg":"service unavailable"})",
       "service unavailable (code=31212, request_id=<nil>)"},
      {R"({"errno":3,"request_id":1000000})", "Baidu API request failed (code=3, request_id=1000000)"},
  };
  for (const auto& tc : cases) EXPECT_EQ(baidu::APIError::fromBody(tc.body).text(), tc.want) << tc.body;
  // Text that is not JSON does not fail the parse; it yields an error with number 0.
  EXPECT_EQ(baidu::APIError::fromBody("not json").effectiveErrno(), 0);
  EXPECT_EQ((baidu::OAuthError{"invalid_client", "unknown client id"}.text()),
            "OAuth error invalid_client: unknown client id");
}

namespace {
// A client whose saver offers a preparation with the given outcome; counts what happened.
struct PreparingClient {
  Fixture f;
  int prepared = 0, released = 0, saves = 0;
  bool prepareFails = false;
  std::shared_ptr<baidu::Client> client;

  PreparingClient() {
    netdrift::config::Config cfg;
    cfg.clientID = "app";
    cfg.clientSecret = kSecret;
    cfg.accessToken = kOldAccess;
    cfg.refreshToken = kOldRefresh;
    cfg.expiresAt = base::Time::now().add(-1s);  // expired: the first call refreshes
    cfg.apiBase = cfg.oauthBase = cfg.uploadBase = f.server.baseURL();
    cfg.applyDefaults();
    client = baidu::Client::create(
        cfg, {baidu::withTokenSaver(
                  [this](const baidu::Token&, const base::Time&) {
                    ++saves;
                    // During the first save prepared is 1 and released must still be 0, so 0 == 1
                    // - 1. A preparation let go too early would make released 1.
                    EXPECT_EQ(released, prepared - 1) << "the preparation is held while the saver runs";
                    return base::Status{};
                  },
                  [this]() -> base::Result<baidu::PreparedSave> {
                    // Read at call time, so a test can set the flag after the client is built; a
                    // failed preparation is not counted.
                    if (prepareFails) return base::fail("create temporary config: no room");
                    ++prepared;
                    return baidu::PreparedSave(static_cast<void*>(nullptr), [this](void*) { ++released; });
                  }),
              baidu::withRetryPause([](int) { return std::chrono::milliseconds(1); })});
  }
};
}  // namespace

// A refresh token or a code works once, so the client makes room for the new pair before spending
// it. If that fails, no token call is sent and the old token stays in force. Otherwise the
// preparation is released exactly once, whether the save ran or the service refused.
TEST(Tokens, SavePreparationComesBeforeTheTokenIsSpent) {
  {
    PreparingClient p;
    p.prepareFails = true;
    p.f.quotaAnswers({ok(kQuotaOK)});
    auto q = p.client->quota(Context::background());
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().message(), "create temporary config: no room");
    EXPECT_TRUE(p.f.server.requestsTo("/oauth/2.0/token").empty()) << "the refresh token must not be spent";
    EXPECT_EQ(p.client->token(), kOldAccess);
  }
  {
    PreparingClient p;
    p.f.tokenAnswers({ok(tokenBody("fake-access-new", "fake-refresh-new"))});
    p.f.quotaAnswers({ok(kQuotaOK)});
    ASSERT_TRUE(p.client->quota(Context::background()));
    EXPECT_EQ(p.prepared, 1);
    EXPECT_EQ(p.saves, 1);
    EXPECT_EQ(p.released, 1);
  }
  {
    // A refresh that brings nothing lets the preparation go.
    PreparingClient p;
    p.f.tokenAnswers({status(400, R"({"error":"invalid_grant","error_description":"x"})")});
    ASSERT_FALSE(p.client->quota(Context::background()));
    EXPECT_EQ(p.prepared, 1);
    EXPECT_EQ(p.released, 1);
    EXPECT_EQ(p.saves, 0);
  }
  {
    // The code exchange spends a single-use code the same way.
    PreparingClient p;
    p.prepareFails = true;
    auto t = p.client->exchangeCode(Context::background(), "fake-code", "http://127.0.0.1:1/callback");
    ASSERT_FALSE(t);
    EXPECT_TRUE(p.f.server.requestsTo("/oauth/2.0/token").empty());
  }
}

TEST(Tokens, OutOfRangeLifetimesAreClamped) {
  // 10 * 366 * 86400 = 316224000 seconds, counting every year as a leap year. With the 60 s margin
  // the clamped cases expect 316223940.
  constexpr std::int64_t kTenYears = 10LL * 366 * 24 * 3600;
  struct Case {
    const char* why;
    // Kept as text and pasted into the answer, so the extreme values reach the client's JSON
    // parser digit for digit; the smallest one cannot be written as a plain C++ literal.
    std::string expiresIn;
    // A negative lifetime counts as 0, and the margin then gives -60. Taking the margin off the
    // most negative value directly would overflow.
    std::int64_t wantAhead;  // seconds from now, give or take a few
  } cases[] = {
      {"largest value", "9223372036854775807", kTenYears - 60},
      {"beyond any sensible lifetime", "4000000000000", kTenYears - 60},
      {"most negative value", "-9223372036854775808", -60},
      {"negative", "-5", -60},
  };
  for (const auto& tc : cases) {
    Fixture f;
    f.tokenAnswers({ok(R"({"access_token":"fake-access-new","refresh_token":"fake-refresh-new","expires_in":)" +
                       tc.expiresIn + "}")});
    f.quotaAnswers({ok(kQuotaOK)});
    auto c = f.client("", {});
    ASSERT_TRUE(c->quota(Context::background())) << tc.why;
    ASSERT_EQ(f.saved.size(), 1u) << tc.why;
    auto ahead = f.saved[0].second.unix() - base::Time::now().unix();
    EXPECT_NEAR(static_cast<double>(ahead), static_cast<double>(tc.wantAhead), 5.0) << tc.why;
    // RFC 3339 has four-digit years, and 4000000000000 seconds are more than 126000 years, so an
    // unclamped expiry would have no valid text.
    EXPECT_TRUE(f.saved[0].second.formatRFC3339Nano()) << tc.why << ": the expiry can be written";
  }
}
