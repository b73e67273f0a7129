// --verbose of mount and serve: a line on standard error for every operation that failed with
// the service's error (what, where, what the caller was answered, why), for every call tried
// again and for every renewal of the tokens; never a token or the secret; without the flag
// none of it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/mount_fixture.h"
#include "support/eventually.h"
#include "support/ports.h"
#include "unit/httpd_test_client.h"

using namespace std::chrono_literals;
using netdrift::emulator::Emulator;
using netdrift::emulator::FaultKind;
using netdrift::httpd::testclient::RawClient;
using netdrift::testing::E2E;
using netdrift::testing::E2EMount;
using netdrift::testing::eventually;
using netdrift::testing::fault;
using netdrift::testing::MountOptions;
using netdrift::testing::Process;
using netdrift::testing::statusFault;

namespace {

// Neither the pair the run started with nor the one it renewed and stored, nor the secret.
void expectNoSecrets(const E2E& e2e, const std::string& text, const std::string& what) {
  auto stored = nlohmann::json::parse(e2e.readConfig());
  for (const std::string& secret : {e2e.tokens.accessToken, e2e.tokens.refreshToken, std::string("demo-secret"),
                                    stored.value("access_token", ""), stored.value("refresh_token", "")})
    EXPECT_TRUE(secret.empty() || text.find(secret) == std::string::npos) << what << " carries a secret";
  EXPECT_NE(stored.value("access_token", ""), e2e.tokens.accessToken) << "the run renewed the pair";
  EXPECT_EQ(text.find("access_token"), std::string::npos) << what << " carries a query";
}

// Whether standard error, once it holds `text`, holds it past its first `from` bytes: each
// case's text is its own, so a text found only before `from` is a fault of this run.
bool toldAfter(std::size_t from, const std::string& soFar, const std::string& text) {
  return soFar.find(text, from) != std::string::npos;
}

// A case of one operation: the fault it meets, what is done, and the line expected for it.
struct Case {
  const char* why;
  std::function<void(Emulator&)> arm;
  std::string action;  // a shell line (mount) or a request target (serve)
  std::string want;    // a part of the line
};

// The remote tree every case starts from.
void seed(E2E& e2e) {
  ASSERT_TRUE(e2e.emu().seedFile("/d/f.txt", "hello\n"));
  ASSERT_TRUE(e2e.emu().seedFile("/d/g.txt", "other\n"));
}

class E2EVerboseMount : public E2EMount {};

}  // namespace

TEST_F(E2EVerboseMount, TellsOfFailedOperationsRetriesAndRenewals) {
  seed(e2e);
  // No kernel cache: every step below reaches the service.
  ASSERT_TRUE(startMount(MountOptions{.flags = {"--verbose", "--attr-timeout", "0"}}));
  const std::string m = mnt->dir().string();
  auto failEvery = [](std::string endpoint) {
    return [endpoint](Emulator& e) { e.addFault(statusFault(endpoint, 400, "", 0)); };
  };
  Case cases[] = {
      {"a lookup whose listing fails", failEvery("list"), "stat " + m + "/d",
       "挂载 lookup /d 失败，应答 EIO：Baidu API HTTP 400 Bad Request: "},
      {"a read the byte host refuses", failEvery("bytes"), "cat " + m + "/d/f.txt",
       "挂载 read /d/f.txt 失败，应答 EIO：download /d/f.txt: HTTP 400 Bad Request: "},
      {"a removal the service refuses", failEvery("filemanager"), "rm " + m + "/d/f.txt",
       "挂载 unlink /d/f.txt 失败，应答 EIO：Baidu API HTTP 400 Bad Request: "},
      {"a rename names both paths", failEvery("filemanager"), "mv " + m + "/d/f.txt " + m + "/d/h.txt",
       "挂载 rename /d/f.txt -> /d/h.txt 失败，应答 EIO：Baidu API HTTP 400 Bad Request: "},
      {"a directory the service does not make", failEvery("create"), "mkdir " + m + "/d/new",
       "挂载 mkdir /d/new 失败，应答 EIO：Baidu API HTTP 400 Bad Request: "},
      {"a write whose upload fails", failEvery("precreate"), "echo new > " + m + "/d/w.txt",
       "挂载 flush /d/w.txt 失败，应答 EIO："},
      {"a busy service is asked again", [](Emulator& e) { e.addFault(statusFault("list", 503)); }, "ls " + m + "/d",
       "重试 GET /rest/2.0/xpan/file (list)：第 1 次尝试失败（HTTP 503 Service Unavailable），1 秒后进行第 2 次尝试"},
      {"an expired token is renewed", [](Emulator& e) { e.expireAccessTokens(); }, "ls " + m + "/d",
       "访问令牌已更新，有效期至 "},
  };
  for (const auto& tc : cases) {
    const std::size_t from = mnt->errorSoFar().size();
    tc.arm(e2e.emu());
    (void)sh(tc.action);
    EXPECT_TRUE(mnt->waitForError(tc.want) && toldAfter(from, mnt->errorSoFar(), tc.want))
        << tc.why << ": " << mnt->errorSoFar().substr(from);
    e2e.emu().clearFaults();
  }
  // Answers the mount gives of its own (a name not there, a directory not empty) are no failure
  // of the service: they get no line.
  const std::size_t from = mnt->errorSoFar().size();
  (void)sh("stat " + m + "/d/missing; rmdir " + m + "/d");
  e2e.emu().addFault(statusFault("list", 400, "", 0));
  (void)sh("ls " + m + "/e");
  ASSERT_TRUE(mnt->waitForError("挂载 lookup /e 失败"));
  e2e.emu().clearFaults();
  const std::string after = mnt->errorSoFar().substr(from);
  EXPECT_EQ(after.find("/d/missing"), std::string::npos) << after;
  EXPECT_EQ(after.find("rmdir"), std::string::npos) << after;

  auto r = mnt->stop();
  EXPECT_EQ(r.status, 0) << netdrift::testing::describe(r);
  expectNoSecrets(e2e, r.err, "the mount's standard error");
  // The log's lines (not the mount's other notices, such as a recovery file's) carry their time.
  for (std::size_t at = 0, nl; (nl = r.err.find('\n', at)) != std::string::npos; at = nl + 1) {
    const std::string line = r.err.substr(at, nl - at);
    if (line.find("挂载 ") == std::string::npos && line.find("重试 ") == std::string::npos &&
        line.find("访问令牌") == std::string::npos)
      continue;
    EXPECT_TRUE(line.size() > 20 && line[4] == '-' && line[7] == '-' && line[13] == ':' && line[19] == ' ')
        << "a line without its date and time: " << line;
  }
}

// An upload that waits in the queue is the mount's own call tried again: it is told as one.
TEST_F(E2EVerboseMount, ABackgroundUploadTriedAgainIsTold) {
  ASSERT_TRUE(startMount(MountOptions{
      .flags = {"--verbose", "--write-back", "100ms", "--cache-dir", (e2e.home() / "wb-cache").string()}}));
  e2e.emu().addFault(statusFault("precreate", 400));
  ASSERT_EQ(sh("echo queued > " + mnt->dir().string() + "/w.txt").status, 0);
  EXPECT_TRUE(
      mnt->waitForError("重试 后台上传 /w.txt：第 1 次尝试失败（upload /w.txt: Baidu API HTTP 400 Bad Request: "))
      << mnt->errorSoFar();
  EXPECT_TRUE(mnt->waitForError("2 秒后进行第 2 次尝试")) << mnt->errorSoFar();
  EXPECT_TRUE(eventually([&] { return e2e.emu().readFile("/w.txt").value_or("") == "queued\n"; }, 30s));
  auto r = mnt->stop();
  EXPECT_EQ(r.status, 0) << netdrift::testing::describe(r);
}

TEST_F(E2EVerboseMount, WithoutTheFlagNothingIsTold) {
  seed(e2e);
  ASSERT_TRUE(startMount(MountOptions{.flags = {"--attr-timeout", "0"}}));
  e2e.emu().addFault(statusFault("list", 503));
  e2e.emu().expireAccessTokens();
  EXPECT_EQ(sh("ls " + mnt->dir().string() + "/d").status, 0);
  e2e.emu().addFault(statusFault("bytes", 400, "", 0));
  EXPECT_NE(sh("cat " + mnt->dir().string() + "/d/f.txt").status, 0);
  auto r = mnt->stop();
  EXPECT_EQ(r.status, 0) << netdrift::testing::describe(r);
  EXPECT_EQ(r.err, "");
}

namespace {

// `netdrift serve` with `flags` on a free loopback port.
struct Served {
  explicit Served(const std::vector<std::string>& flags) {
    port = netdrift::testing::freeLoopbackPort();
    std::vector<std::string> args = {"serve", "--addr", "127.0.0.1:" + std::to_string(port)};
    args.insert(args.end(), flags.begin(), flags.end());
    proc = e2e.start(args);
    (void)proc->readLine();
    eventually([&] { return RawClient(port).connected(); });
  }
  int ask(const std::string& method, const std::string& target) {
    RawClient c(port);
    auto r = c.roundTrip(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nDepth: 1\r\n\r\n", method == "HEAD");
    return r ? r->status : 0;
  }
  E2E e2e;
  std::uint16_t port = 0;
  std::unique_ptr<Process> proc;
};

}  // namespace

TEST(E2EVerboseServe, TellsOfFailedAnswersRetriesAndRenewals) {
  Served s({"--verbose", "--webdav"});
  seed(s.e2e);
  ASSERT_TRUE(s.e2e.emu().seedFile("/d/big.bin", std::string(100000, 'b')));
  auto failEvery = [](std::string endpoint) {
    return [endpoint](Emulator& e) { e.addFault(statusFault(endpoint, 400, "", 0)); };
  };
  Case cases[] = {
      {"a directory that cannot be listed", failEvery("list"), "GET /d/",
       "HTTP 服务 GET /d/ 失败，答复 502：Baidu API HTTP 400 Bad Request: "},
      {"a file the byte host refuses", failEvery("bytes"), "GET /d/f.txt",
       "HTTP 服务 GET /d/f.txt 失败，答复 502：download /d/f.txt: HTTP 400 Bad Request: "},
      {"a file whose bytes break off after its headers went out",
       [](Emulator& e) {
         auto f = fault("bytes", FaultKind::DropDuringBody);
         f.bytes = 1000;
         e.addFault(f);
       },
       "GET /d/big.bin", "HTTP 服务 GET /d/big.bin 的应答中断：answer ended after "},
      {"a WebDAV listing", failEvery("list"), "PROPFIND /d/",
       "HTTP 服务 PROPFIND /d/ 失败，答复 502：Baidu API HTTP 400 Bad Request: "},
      {"a busy service is asked again", [](Emulator& e) { e.addFault(statusFault("list", 503)); }, "GET /d/",
       "重试 GET /rest/2.0/xpan/file (list)：第 1 次尝试失败（HTTP 503 Service Unavailable），1 秒后进行第 2 次尝试"},
      {"a token the service refuses is renewed",
       [](Emulator& e) { e.addFault(fault("list", FaultKind::InvalidToken)); }, "GET /d/", "访问令牌已更新，有效期至 "},
      {"a renewal that fails",
       [](Emulator& e) {
         e.expireAccessTokens();
         e.addFault(statusFault("token", 400, R"({"error":"invalid_grant","error_description":"spent"})"));
       },
       "GET /d/", "访问令牌更新失败：刷新令牌已失效：请运行 netdrift auth (OAuth error invalid_grant: spent)"},
  };
  for (const auto& tc : cases) {
    const std::size_t from = s.proc->errorSoFar().size();
    tc.arm(s.e2e.emu());
    const auto space = tc.action.find(' ');
    (void)s.ask(tc.action.substr(0, space), tc.action.substr(space + 1));
    EXPECT_TRUE(s.proc->waitForError(tc.want) && toldAfter(from, s.proc->errorSoFar(), tc.want))
        << tc.why << ": " << s.proc->errorSoFar().substr(from);
    s.e2e.emu().clearFaults();
  }
  // A missing path is the client's mistake, not a failure of the service.
  const std::size_t from = s.proc->errorSoFar().size();
  EXPECT_EQ(s.ask("GET", "/d/missing"), 404);
  s.proc->signal(SIGINT);
  auto r = s.proc->wait(20s);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("/d/missing", from), std::string::npos) << r.err.substr(from);
  expectNoSecrets(s.e2e, r.err, "serve's standard error");
}

TEST(E2EVerboseServe, WithoutTheFlagNothingIsTold) {
  Served s({});
  seed(s.e2e);
  s.e2e.emu().addFault(statusFault("list", 503));
  s.e2e.emu().expireAccessTokens();
  EXPECT_EQ(s.ask("GET", "/d/"), 200);
  s.e2e.emu().addFault(statusFault("bytes", 400, "", 0));
  EXPECT_EQ(s.ask("GET", "/d/f.txt"), 502);
  s.proc->signal(SIGINT);
  auto r = s.proc->wait(20s);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

// A log that nobody reads any more ends no server: once the reader of standard error is gone
// the lines stop, and serving goes on.
TEST(E2EVerboseServe, AStandardErrorWithoutReaderEndsNothing) {
  E2E e2e;
  seed(e2e);
  const std::uint16_t port = netdrift::testing::freeLoopbackPort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  netdrift::testing::ProcessOptions opts;
  opts.env = e2e.env();
  // Standard error is a pipe whose reader ends at once.
  Process p({"/bin/bash", "-c", R"(exec "$0" serve --verbose --addr "$1" 2> >(exec true))", NETDRIFT_BINARY, addr},
            opts);
  ASSERT_EQ(p.readLine(), "HTTP 服务监听 http://" + addr);
  ASSERT_TRUE(eventually([&] { return RawClient(port).connected(); }));
  auto status = [&](const std::string& target) {
    RawClient c(port);
    auto r = c.roundTrip("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false);
    return r ? r->status : 0;
  };
  e2e.emu().addFault(statusFault("list", 400, "", 0));
  // Lines until the pipe has lost its reader, and more after.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(status("/d/"), 502) << "request " << i;
    std::this_thread::sleep_for(20ms);
  }
  e2e.emu().clearFaults();
  EXPECT_EQ(status("/d/f.txt"), 200);
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(20s).status, 0);
}
