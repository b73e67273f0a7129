/*
 * Runs `netdrift quota` against the emulated service and checks the printed line, the exit status
 * and the tokens left in the config. Each scenario builds its own E2E, sets up its file, faults or
 * token state first and then runs the command, so nothing carries over. The emulator's call counts
 * and token checks show what happened behind the output, such as a single refresh shared by two
 * runs.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"

using netdrift::emulator::Fault;
using netdrift::emulator::FaultKind;
using netdrift::testing::E2E;
using netdrift::testing::E2EOptions;
using netdrift::testing::fault;
using netdrift::testing::statusFault;

namespace {
// Keeps tokens out of assertion messages: compares without printing the values.
void expectNoSecrets(const E2E& e2e, const std::string& text) {
  // An empty secret is skipped because find would report it in any text.
  for (const std::string& secret : {e2e.tokens.accessToken, e2e.tokens.refreshToken, std::string("demo-secret")})
    EXPECT_TRUE(secret.empty() || text.find(secret) == std::string::npos) << "output carries a secret";
}
}  // namespace

TEST(E2EQuota, PrintsUsedAndTotal) {
  E2E e2e;
  // 1536 bytes are 1.5 KiB, which is still shown as 0% of 2.0 TiB.
  ASSERT_TRUE(e2e.emu().seedFile("/a.bin", std::string(1536, 'x')));
  auto r = e2e.run({"quota"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "已用 1.5 KiB / 总计 2.0 TiB (0%)\n");
  EXPECT_EQ(r.err, "");
}

TEST(E2EQuota, RefreshesAnExpiredTokenThroughTheSaver) {
  E2EOptions opts;
  opts.expiredAccessToken = true;
  E2E e2e(opts);
  // Kept from before the run, to show afterwards that the refresh used it up.
  auto oldRefresh = e2e.tokens.refreshToken;
  auto r = e2e.run({"quota"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(e2e.emu().callCount("token"), 1);

  auto saved = nlohmann::json::parse(e2e.readConfig());
  std::string newAccess = saved.value("access_token", ""), newRefresh = saved.value("refresh_token", "");
  EXPECT_TRUE(e2e.emu().accessTokenValid(newAccess));
  EXPECT_TRUE(e2e.emu().refreshTokenValid(newRefresh));
  EXPECT_FALSE(e2e.emu().refreshTokenValid(oldRefresh)) << "a refresh token works once";
  EXPECT_NE(saved.value("expires_at", ""), "2000-01-01T00:00:00Z");
  struct stat st;
  ASSERT_EQ(stat(e2e.configPath().c_str(), &st), 0);
  // The mask drops the file type bits. The config holds tokens, so it must be readable by its
  // owner alone after being rewritten.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The next run uses the saved token without another refresh.
  r = e2e.run({"quota"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(e2e.emu().callCount("token"), 1);
  expectNoSecrets(e2e, r.out + r.err);
}

TEST(E2EQuota, RecoversFromTransientFailures) {
  struct Case {
    const char* why;
    Fault fault;
  } cases[] = {
      {"two 503 answers", statusFault("quota", 503, "", 2)},
      {"a dropped connection", fault("quota", FaultKind::DropBeforeBody)},
      {"a token the service no longer accepts",
       [] {
         Fault f = fault("quota", FaultKind::InvalidToken);
         f.errnoValue = -6;
         return f;
       }()},
  };
  for (const auto& tc : cases) {
    // A fresh E2E per case keeps an unused fault or a refreshed token out of the next one.
    E2E e2e;
    e2e.emu().addFault(tc.fault);
    auto r = e2e.run({"quota"});
    EXPECT_EQ(r.status, 0) << tc.why << ": " << r.err;
    EXPECT_EQ(r.out, "已用 0 B / 总计 2.0 TiB (0%)\n") << tc.why;
  }
}

TEST(E2EQuota, FailuresReachTheUserAsOneLine) {
  {
    E2E e2e;
    // Three failures, one more than the two that the recovery test above outlasts, so the error
    // reaches the user.
    e2e.emu().addFault(Fault{"quota", FaultKind::Status, 503, "busy", 0, {}, 111, 3});
    auto r = e2e.run({"quota"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "错误: Baidu API HTTP 503 Service Unavailable: busy\n");
  }
  {
    E2E e2e;
    e2e.emu().revokeTokens();
    auto r = e2e.run({"quota"});
    EXPECT_EQ(r.status, 1);
    // Only the beginning is compared, as the rest is the description sent with the OAuth error.
    EXPECT_EQ(r.err.rfind("错误: 刷新令牌已失效：请运行 netdrift auth (OAuth error invalid_grant: ", 0), 0u)
        << "refresh with a dead token";
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    expectNoSecrets(e2e, r.out + r.err);
  }
}
