// Processes that share one configuration share its token pair. The service's refresh token
// works once, so a process that renews the pair leaves every other one holding a spent
// refresh token: they take the renewed pair over from the file instead of refreshing again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "e2e/mount_fixture.h"
#include "e2e/stopped_renewal.h"
#include "support/eventually.h"

using namespace std::chrono_literals;
using netdrift::testing::E2E;
using netdrift::testing::E2EMount;
using netdrift::testing::E2EOptions;
using netdrift::testing::readFile;
using netdrift::testing::StoppedRenewal;

namespace {

// The pair the configuration holds now.
netdrift::emulator::TokenPair storedPair(const E2E& e2e) {
  auto j = nlohmann::json::parse(e2e.readConfig());
  return {j.value("access_token", ""), j.value("refresh_token", ""), 0};
}

void expectNoSecrets(const std::string& text, const std::vector<netdrift::emulator::TokenPair>& pairs) {
  for (const auto& p : pairs)
    for (const std::string& secret : {p.accessToken, p.refreshToken})
      EXPECT_TRUE(secret.empty() || text.find(secret) == std::string::npos) << "output carries a token";
  EXPECT_EQ(text.find("demo-secret"), std::string::npos) << "output carries the application secret";
}

class E2ETokenRefreshMount : public E2EMount {};

}  // namespace

TEST(E2ETokenRefresh, TwoProcessesRenewingAtOnceMakeOneTokenCall) {
  E2EOptions opts;
  opts.expiredAccessToken = true;  // both renew before their first call
  E2E e2e(opts);
  // The token answer is held back, so that the second process comes to renew while the
  // first one still waits for its new pair.
  auto slow = netdrift::testing::fault("token", netdrift::emulator::FaultKind::Delay);
  slow.delay = 400ms;
  e2e.emu().addFault(slow);

  auto first = e2e.start({"quota"});
  auto second = e2e.start({"quota"});
  auto a = first->wait();
  auto b = second->wait();
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(e2e.emu().callCount("token"), 1);
  EXPECT_EQ(e2e.emu().callCount("quota"), 2) << "neither was refused";
  const auto stored = storedPair(e2e);
  EXPECT_TRUE(e2e.emu().accessTokenValid(stored.accessToken));
  EXPECT_TRUE(e2e.emu().refreshTokenValid(stored.refreshToken)) << "the stored refresh token is the live one";
  expectNoSecrets(a.out + a.err + b.out + b.err, {e2e.tokens, stored});
}

TEST_F(E2ETokenRefreshMount, KeepsReadingAfterAnotherProcessRenewsThePair) {
  ASSERT_TRUE(e2e.emu().seedFile("/a.txt", "first file\n"));
  ASSERT_TRUE(e2e.emu().seedFile("/b.txt", "second file\n"));
  ASSERT_TRUE(e2e.emu().seedFile("/c.txt", "third file\n"));
  ASSERT_TRUE(startMount());
  EXPECT_EQ(readFile(*mnt / "a.txt"), "first file\n");

  // The token expires; a command renews it and spends the refresh token the mount holds.
  e2e.emu().expireAccessTokens();
  auto quota = e2e.run({"quota"});
  ASSERT_EQ(quota.status, 0) << netdrift::testing::describe(quota);
  ASSERT_FALSE(e2e.emu().refreshTokenValid(e2e.tokens.refreshToken));
  ASSERT_EQ(e2e.emu().callCount("token"), 1);
  const auto renewed = storedPair(e2e);

  // A file the mount has not opened yet needs a link: the mount's token is refused, and it
  // takes over the pair the command stored.
  auto r = sh("cat " + netdrift::testing::shq((*mnt / "b.txt").string()));
  EXPECT_EQ(r.status, 0) << netdrift::testing::describe(r);
  EXPECT_EQ(r.out, "second file\n");
  EXPECT_EQ(e2e.emu().callCount("token"), 1) << "the mount took the stored pair over instead of refreshing";

  // Every token revoked and a new pair stored, as `netdrift auth` does: the mount reads on.
  e2e.emu().revokeTokens();
  const auto authorized = e2e.emu().issueTokens();
  e2e.writeConfig(authorized, "2099-01-01T00:00:00Z");
  r = sh("cat " + netdrift::testing::shq((*mnt / "c.txt").string()));
  EXPECT_EQ(r.status, 0) << netdrift::testing::describe(r);
  EXPECT_EQ(r.out, "third file\n");
  EXPECT_EQ(e2e.emu().callCount("token"), 1);

  auto stopped = mnt->stop();
  EXPECT_EQ(stopped.status, 0) << netdrift::testing::describe(stopped);
  EXPECT_EQ(stopped.err, "");
  expectNoSecrets(quota.out + quota.err + stopped.out + stopped.err, {e2e.tokens, renewed, authorized});
}

// `config` rewrites the whole file: while another process renews the pair, it waits for the
// renewed pair instead of writing back the spent one it would have read.
TEST(E2ETokenRefresh, ConfigWaitsForARenewalInProgress) {
  E2E e2e;
  const std::string lockPath = e2e.configPath().string() + ".lock";
  const int held = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  auto config = e2e.start({"config", "--root", "/elsewhere"});
  // It waits on the lock: it has the lock file open (and never gets further while it is held).
  const bool waiting = netdrift::testing::eventually(
      [&] {
        std::error_code ec;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(config->pid()) + "/fd", ec))
          if (std::filesystem::read_symlink(fd.path(), ec) == lockPath) return true;
        return false;
      },
      5s);
  // The renewing process stores its new pair and lets go.
  const auto renewed = e2e.emu().issueTokens();
  e2e.writeConfig(renewed, "2099-01-01T00:00:00Z");
  ::close(held);
  auto r = config->wait();
  EXPECT_TRUE(waiting) << "config never took the lock";
  EXPECT_EQ(r.status, 0) << r.err;
  const auto stored = storedPair(e2e);
  EXPECT_EQ(stored.accessToken, renewed.accessToken) << "the renewed pair was overwritten";
  EXPECT_EQ(stored.refreshToken, renewed.refreshToken);
  EXPECT_EQ(nlohmann::json::parse(e2e.readConfig()).value("root", ""), "/elsewhere");
}

// A stopped renewal keeps the lock: another command says who holds it and what to do, and an
// interrupt still ends it; once the holder is gone the next command renews.
TEST(E2ETokenRefresh, AStoppedRenewalIsNamedAndLeavesCommandsCancellable) {
  E2EOptions opts;
  opts.expiredAccessToken = true;
  E2E e2e(opts);
  StoppedRenewal holder(e2e);
  ASSERT_TRUE(holder.started()) << "the first command never asked for a token";

  auto waiter = e2e.start({"quota"});
  EXPECT_TRUE(waiter->waitForError(holder.waitingLine(e2e), 10s)) << waiter->errorSoFar();
  waiter->signal(SIGINT);
  auto r = waiter->wait(10s);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("已取消"), std::string::npos) << r.err;
  EXPECT_EQ(e2e.emu().callCount("token"), 1) << "the waiter spent nothing";

  holder.end();
  auto after = e2e.run({"quota"});
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.err, "");
  expectNoSecrets(r.out + r.err + after.out + after.err, {e2e.tokens, storedPair(e2e)});
}

// The mount's requests do not hang on a stopped renewal elsewhere: they fail (EIO) after a
// bound, with one line naming the holder, and work again once the lock is free.
TEST_F(E2ETokenRefreshMount, AStoppedRenewalElsewhereFailsRequestsForAWhileOnly) {
  ASSERT_TRUE(e2e.emu().seedFile("/a.txt", "first file\n"));
  ASSERT_TRUE(e2e.emu().seedFile("/b.txt", "second file\n"));
  ASSERT_TRUE(startMount());
  EXPECT_EQ(readFile(*mnt / "a.txt"), "first file\n");

  e2e.emu().expireAccessTokens();
  StoppedRenewal holder(e2e);
  ASSERT_TRUE(holder.started()) << "the command never asked for a token";
  const std::string cat = "cat " + netdrift::testing::shq((*mnt / "b.txt").string());
  auto r = sh(cat, {}, 60s);
  EXPECT_NE(r.status, 0) << netdrift::testing::describe(r);
  EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << netdrift::testing::describe(r);
  EXPECT_TRUE(mnt->waitForError(holder.waitingLine(e2e))) << mnt->errorSoFar();

  holder.end();
  r = sh(cat, {}, 60s);
  EXPECT_EQ(r.status, 0) << netdrift::testing::describe(r);
  EXPECT_EQ(r.out, "second file\n");
  auto stopped = mnt->stop();
  EXPECT_EQ(stopped.status, 0) << netdrift::testing::describe(stopped);
}
