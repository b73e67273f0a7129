// The client's lines in the verbose log: one per call tried again (what failed, which attempt,
// the pause), one per renewal of the tokens, and never a token or the secret in any of them.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "baidu/trace.h"
#include "base/log.h"
#include "emulator/emulator.h"
#include "support/baidu_client.h"
#include "support/faults.h"
#include "support/pattern.h"
#include "support/scoped.h"

namespace baidu = netdrift::baidu;
namespace base = netdrift::base;
namespace emulator = netdrift::emulator;
using netdrift::base::Context;
using netdrift::testing::fault;
using netdrift::testing::statusFault;

namespace {

// Service gives this one value to both the emulator and the client, so the client's renewals are
// accepted, and the last checks of NoLineCarriesATokenOrTheSecret search the log for it.
constexpr const char* kSecret = "trace-app-secret-0001";

// The lines the log was given while it lives; the log is off again after it.
class CapturedLog {
 public:
  // The sink keeps a pointer to this object, which is why copying is deleted and why the
  // destructor takes the sink away again. Each line arrives as a view and is copied into a string
  // of its own, and the mutex lets lines come from other threads than the test's.
  CapturedLog() {
    base::setLogSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    });
  }
  ~CapturedLog() { base::setLogSink(nullptr); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Hands out a copy made under the lock, so a test can walk the lines while the sink may still
  // add to its own list.
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// An emulator with one token pair issued, plus clients that start from that pair. The emulator has
// to run before its address can be taken. A test that expires tokens before calling client()
// therefore gets a client whose first call is refused.
struct Service {
  Service() {
    emulator::Options o;
    o.clientSecret = kSecret;
    emu = std::make_unique<emulator::Emulator>(o);
    base = *emu->start();
    tokens = emu->issueTokens();
  }
  std::shared_ptr<baidu::Client> client() {
    return netdrift::testing::clientFor(base, [&](netdrift::testing::ClientSetup& s) {
      s.clientID = "demo-app";
      s.secret = kSecret;
      s.access = tokens.accessToken;
      s.refresh = tokens.refreshToken;
    });
  }
  std::unique_ptr<emulator::Emulator> emu;
  std::string base;
  emulator::TokenPair tokens;
};

// Searching backwards from position 0 can match only at the very start, so this is a prefix test
// that does not scan the rest of the string.
bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

TEST(Trace, CallNamesLeaveTheQueryOut) {
  // Both values travel in the query, but only the one under "method" may show up in the name: the
  // first case wants "(list)" and no trace of "tok".
  const base::Values list{{"method", {"list"}}, {"access_token", {"tok"}}};
  struct Case {
    const char* why;
    std::string method, endpoint;
    const base::Values* query;
    std::string want;
  } cases[] = {
      {"the host goes, the API method stays", "GET", "https://pan.baidu.com/rest/2.0/xpan/file", &list,
       "GET /rest/2.0/xpan/file (list)"},
      {"no query values", "GET", "http://127.0.0.1:8080/api/quota", nullptr, "GET /api/quota"},
      {"a query written into the endpoint is not shown", "POST", "http://h/x?access_token=tok#frag", nullptr,
       "POST /x"},
      {"an endpoint of a host alone", "GET", "http://h", nullptr, "GET /"},
  };
  for (const auto& tc : cases) EXPECT_EQ(baidu::callName(tc.method, tc.endpoint, tc.query), tc.want) << tc.why;
}

TEST(Trace, RetriesAndRenewalsAreOneLineEach) {
  struct Case {
    const char* why;
    std::function<void(emulator::Emulator&)> arm;
    std::vector<std::string> want;  // the start of each line, in order
  } cases[] = {
      {"a call that succeeds says nothing", [](emulator::Emulator&) {}, {}},
      {"a busy service",
       [](emulator::Emulator& e) { e.addFault(statusFault("quota", 503, "", 2)); },
       {"重试 GET /api/quota：第 1 次尝试失败（HTTP 503 Service Unavailable），1 毫秒后进行第 2 次尝试\n",
        "重试 GET /api/quota：第 2 次尝试失败（HTTP 503 Service Unavailable），1 毫秒后进行第 3 次尝试\n"}},
      {"too many requests",
       [](emulator::Emulator& e) { e.addFault(statusFault("quota", 429)); },
       {"重试 GET /api/quota：第 1 次尝试失败（HTTP 429 Too Many Requests），1 毫秒后进行第 2 次尝试\n"}},
      {"a connection dropped before the answer",
       [](emulator::Emulator& e) { e.addFault(fault("quota", emulator::FaultKind::DropBeforeBody)); },
       {"重试 GET /api/quota：第 1 次尝试失败（Get \"http://127.0.0.1:"}},
      {"an answer cut short",
       [](emulator::Emulator& e) {
         // Here the failure comes while the body is read, not when connecting, so the expected
         // line names the response read instead of the request's address.
         auto f = fault("quota", emulator::FaultKind::DropDuringBody);
         f.bytes = 3;
         e.addFault(f);
       },
       {"重试 GET /api/quota：第 1 次尝试失败（read Baidu API response: "}},
      {"a token the service refuses",
       [](emulator::Emulator& e) { e.addFault(fault("quota", emulator::FaultKind::InvalidToken)); },
       {"访问令牌已更新，有效期至 20"}},
      {"an expired token", [](emulator::Emulator& e) { e.expireAccessTokens(); }, {"访问令牌已更新，有效期至 20"}},
      {"a renewal the token endpoint refuses",
       [](emulator::Emulator& e) {
         // The expiry forces a renewal and the fault then refuses it. The single expected line
         // shows that a refused renewal is neither tried again nor followed by a retry of the
         // quota call.
         e.expireAccessTokens();
         e.addFault(
             statusFault("token", 400, R"({"error":"invalid_grant","error_description":"refresh token spent"})"));
       },
       {"访问令牌更新失败：刷新令牌已失效：请运行 netdrift auth (OAuth error invalid_grant: refresh token spent)\n"}},
  };
  for (const auto& tc : cases) {
    Service s;
    tc.arm(*s.emu);
    auto c = s.client();
    // Created after the faults are set and the client is built, so only the call's own lines are
    // counted. Being declared last it is also destroyed first, which takes the sink away before
    // the client and the emulator go.
    CapturedLog log;
    (void)c->quota(Context::background());
    auto lines = log.lines();
    // This must stop the test on a mismatch, since the loop below uses the index of a logged line
    // to read tc.want.
    ASSERT_EQ(lines.size(), tc.want.size()) << tc.why << ": " << ::testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(startsWith(lines[i], tc.want[i])) << tc.why << ": " << lines[i];
      // The first line break has to be the last character, which rules out both a missing one and
      // a message that spreads over two lines.
      EXPECT_EQ(lines[i].find('\n'), lines[i].size() - 1) << tc.why << ": one line";
      EXPECT_EQ(lines[i].find("access_token"), std::string::npos) << tc.why << ": the query is shown";
    }
  }
}

TEST(Trace, PartUploadsAndDownloadLinksTriedAgain) {
  Service s;
  ASSERT_TRUE(s.emu->seedFile("/d/f.bin", netdrift::testing::pattern(1000)));
  auto c = s.client();
  auto file = c->stat(Context::background(), "/d/f.bin");
  ASSERT_TRUE(file) << file.error().message();
  {
    // A link the byte host no longer takes is dropped, and a fresh one asked for at once.
    s.emu->addFault(statusFault("bytes", 403));
    // Starts after the stat call, so the list can be compared whole with the one line that open
    // writes.
    CapturedLog log;
    auto body = c->open(Context::background(), *file, 0, 10);
    ASSERT_TRUE(body) << body.error().message();
    (*body)->close();
    EXPECT_EQ(log.lines(), std::vector<std::string>{"重试 下载 /d/f.bin：第 1 次尝试失败（下载链接答复 HTTP 403 "
                                                    "Forbidden，换用新链接），随即进行第 2 次尝试\n"});
  }
  {
    s.emu->addFault(statusFault("superfile2", 500, "part store down"));
    CapturedLog log;
    netdrift::testing::TempDir dir;
    auto up = c->uploadFile(Context::background(), dir.file("up.txt", "some bytes"), "/d/up.txt", nullptr);
    ASSERT_TRUE(up) << up.error().message();
    auto lines = log.lines();
    // One failure gives one line; the second attempt at the part succeeds and is not logged.
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(startsWith(lines[0], "重试 上传 /d/up.txt：第 1 次尝试失败（upload part 0: ")) << lines[0];
    EXPECT_NE(lines[0].find("part store down"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("1 毫秒后进行第 2 次尝试"), std::string::npos) << lines[0];
  }
}

TEST(Trace, NoLineCarriesATokenOrTheSecret) {
  Service s;
  // Every kind of line at once, with answers that echo the secrets back.
  s.emu->expireAccessTokens();
  // The answer echoes the access token the client started with, so a retry line that copied the
  // body unfiltered would fail the search at the end.
  s.emu->addFault(statusFault("quota", 503, std::string("busy ") + s.tokens.accessToken, 1));
  auto c = s.client();
  CapturedLog log;
  ASSERT_TRUE(c->quota(Context::background()));
  s.emu->revokeTokens();
  s.emu->addFault(statusFault("token", 400,
                              R"({"error":"invalid_grant","error_description":"bad refresh_token=)" +
                                  s.tokens.refreshToken + " " + kSecret + "\"}"));
  s.emu->expireAccessTokens();
  (void)c->quota(Context::background());
  // Joining the lines lets one search cover the whole log. The three checks that follow prove that
  // a renewal, a retry and a failed renewal were really logged; without them the searches for
  // secrets would also pass on an empty log.
  std::string all;
  for (const auto& l : log.lines()) all += l;
  EXPECT_NE(all.find("访问令牌已更新"), std::string::npos);
  EXPECT_NE(all.find("重试 GET /api/quota"), std::string::npos);
  EXPECT_NE(all.find("访问令牌更新失败"), std::string::npos);
  for (const std::string& secret : {s.tokens.accessToken, s.tokens.refreshToken, std::string(kSecret)})
    EXPECT_EQ(all.find(secret), std::string::npos) << "a line carries a secret";
  EXPECT_EQ(all.find("access_token"), std::string::npos) << "a line carries a query";
}

TEST(Trace, APairAnotherProcessStoredIsTakenOverWithALine) {
  Service s;
  s.emu->expireAccessTokens();  // the pair this client holds is refused from now on
  // Issued after the expiry, so this pair is good while the one in s.tokens, which the client is
  // given below, is refused.
  const auto renewed = s.emu->issueTokens();
  // Succeeds with an empty pointer: there is no second process here, so nothing needs to be held.
  auto lock = [](const Context&) -> base::Result<std::shared_ptr<void>> { return std::shared_ptr<void>(); };
  auto load = [&]() -> base::Result<baidu::StoredTokens> {
    return baidu::StoredTokens{renewed.accessToken, renewed.refreshToken, base::Time::now().add(std::chrono::hours(1))};
  };
  auto c = netdrift::testing::clientFor(s.base, [&](netdrift::testing::ClientSetup& setup) {
    setup.clientID = "demo-app";
    setup.secret = kSecret;
    setup.access = s.tokens.accessToken;
    setup.refresh = s.tokens.refreshToken;
    setup.options = {baidu::withSharedTokens(lock, load)};
  });
  CapturedLog log;
  ASSERT_TRUE(c->quota(Context::background()));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  // The expiry depends on the clock, so it is checked only up to the first two digits of the year.
  EXPECT_TRUE(startsWith(lines[0], "访问令牌已由另一进程更新，改用配置文件中的新令牌，有效期至 20")) << lines[0];
  EXPECT_EQ(s.emu->callCount("token"), 0) << "taken over, not refreshed";
}
