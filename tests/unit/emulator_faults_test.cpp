// Fault injection, the request log and the control interface, and the program's own contract.
#include <signal.h>

#include <functional>
#include <thread>

#include "emulator_fixture.h"
#include "support/eventually.h"
#include "support/faults.h"
#include "support/process.h"
#include "support/scoped.h"

namespace netdrift::emulator {
namespace {

using FaultsTest = EmulatorTest;

Reply quota(EmulatorTest& t) { return t.api("GET", "/api/quota", {}); }

// Holds the next quota answer back for 300 ms.
constexpr std::chrono::milliseconds kQuotaDelay{300};
// The delay comes from the shared constant, so the test that measures it and the fault that causes
// it can't drift apart.
void delayNextQuota(EmulatorTest& t) {
  Fault f = testing::fault("quota", FaultKind::Delay);
  f.delay = kQuotaDelay;
  t.emu->addFault(f);
}

// A fault with a count is used up only by calls to its own endpoint: uinfo passes untouched, two
// quota calls get 503 and the third is normal. The call count is 3 because faulted calls are
// counted too.
TEST_F(FaultsTest, CountedStatusFaultHitsTheNextCalls) {
  emu->addFault(testing::statusFault("quota", 503, "", 2));
  EXPECT_EQ(api("GET", "/rest/2.0/xpan/nas", {{"method", {"uinfo"}}}).status, 200) << "other endpoints unaffected";
  EXPECT_EQ(quota(*this).status, 503);
  EXPECT_EQ(quota(*this).status, 503);
  EXPECT_EQ(quota(*this).status, 200);
  EXPECT_EQ(emu->callCount("quota"), 3);

  // The endpoint "*" matches quota as well, and the given text replaces the usual JSON body.
  emu->addFault(testing::statusFault("*", 500, "plain failure"));
  Reply r = quota(*this);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "plain failure");
}

TEST_F(FaultsTest, ConnectionFaults) {
  auto e = emu->seedFile("/f.bin", std::string(100000, 'z'));
  ASSERT_TRUE(e);
  std::string link = linkFor(e->fsID);
  struct Case {
    std::string why;
    Fault fault;
    bool failed;        // the client sees a transport failure
    size_t bodyAtMost;  // bytes received at most, when it fails
  };
  auto make = [](FaultKind kind, std::uint64_t bytes) {
    Fault f = testing::fault("bytes", kind);
    f.bytes = bytes;
    return f;
  };
  const std::vector<Case> cases = {
      {"drop before the answer", make(FaultKind::DropBeforeBody, 0), true, 0},
      {"drop after the headers", make(FaultKind::DropDuringBody, 0), true, 0},
      {"drop during the body", make(FaultKind::DropDuringBody, 5000), true, 5000},
      {"short body", make(FaultKind::ShortBody, 10), true, 100000},
      {"empty body", make(FaultKind::EmptyBody, 0), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    emu->addFault(c.fault);
    // On a fresh connection: libcurl would silently resend a request whose reused connection
    // died before any answer, and the test would see the retry instead of the fault.
    Reply r = send("GET", link, {}, {{"User-Agent", "pan.baidu.com"}, {"Connection", "close"}});
    EXPECT_EQ(r.failed, c.failed);
    EXPECT_LE(r.body.size(), c.bodyAtMost);
    Reply after = fetch(link);
    EXPECT_FALSE(after.failed) << "a count of 1 is spent";
    EXPECT_EQ(after.body.size(), 100000u);
  }
  int dropped = 0;
  for (const auto& rec : emu->requestLog()) dropped += rec.endpoint == "bytes" && rec.faulted && rec.status == 0;
  EXPECT_EQ(dropped, 1) << "only the drop before the answer sent no status";

  // An empty answer to a range is still a 206 naming the range: what a reader must not take for
  // the end of the file.
  emu->addFault(make(FaultKind::EmptyBody, 0));
  Reply ranged = send("GET", link, {}, {{"User-Agent", "pan.baidu.com"}, {"Range", "bytes=10-99"}});
  EXPECT_FALSE(ranged.failed);
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, "");
  EXPECT_EQ(ranged.header("Content-Range"), "bytes 10-99/100000");

  // Bytes damaged on the way: the answer looks whole, with its usual headers, one byte changed.
  emu->addFault(make(FaultKind::CorruptBody, 70000));
  Reply corrupt = fetch(link);
  ASSERT_FALSE(corrupt.failed);
  std::string want(100000, 'z');
  want[70000] = 'Z';
  EXPECT_TRUE(corrupt.body == want);
  EXPECT_EQ(corrupt.header("Content-MD5"), e->md5) << "the digest of the stored content still";
}

TEST_F(FaultsTest, TokenAndLinkFaults) {
  Fault f = testing::fault("list", FaultKind::InvalidToken);
  f.errnoValue = 111;
  emu->addFault(f);
  EXPECT_EQ(api("GET", "/rest/2.0/xpan/file", {{"method", {"list"}}, {"dir", {"/"}}}).errnum(), 111);
  f.errnoValue = -6;
  emu->addFault(f);
  EXPECT_EQ(api("GET", "/rest/2.0/xpan/file", {{"method", {"list"}}, {"dir", {"/"}}}).errnum(), -6);
  EXPECT_EQ(api("GET", "/rest/2.0/xpan/file", {{"method", {"list"}}, {"dir", {"/"}}}).errnum(), 0);
  EXPECT_TRUE(emu->accessTokenValid(tok.accessToken)) << "the fault leaves the real token alone";

  auto e = emu->seedFile("/f", "abc");
  ASSERT_TRUE(e);
  f.endpoint = "filemetas";
  f.kind = FaultKind::ExpiredLink;
  emu->addFault(f);
  std::string stale = linkFor(e->fsID);
  EXPECT_EQ(fetch(stale).status, 404);
  EXPECT_EQ(fetch(linkFor(e->fsID)).status, 200);
}

TEST_F(FaultsTest, ProbabilityFaultsAreReproducible) {
  // Restarting the emulator gives both runs the same starting point, so the same seed has to
  // produce the same sequence of decisions.
  auto run = [&] {
    restart({});
    Fault f;
    f.endpoint = "quota";
    f.probability = 0.5;
    // A count of 0 means no limit: the fault stays active for all 20 calls, and probability alone
    // decides which of them fail.
    f.count = 0;
    f.seed = 42;
    emu->addFault(f);
    std::string pattern;
    for (int i = 0; i < 20; ++i) pattern += quota(*this).status == 503 ? 'x' : '.';
    return pattern;
  };
  std::string a = run(), b = run();
  EXPECT_EQ(a, b);
  // Two equal patterns would prove little if every call failed or none did. These checks require
  // both outcomes, and the fixed seed keeps them from depending on luck.
  EXPECT_NE(a.find('x'), std::string::npos);
  EXPECT_NE(a.find('.'), std::string::npos);
  // The unlimited fault of the second run is still active here, so the 200 below is certain only
  // after clearing.
  emu->clearFaults();
  EXPECT_EQ(quota(*this).status, 200);
}

TEST_F(FaultsTest, DelayHoldsTheAnswer) {
  delayNextQuota(*this);
  // The clock is read before the request is sent, so the measured time includes the whole delay.
  // Only a lower bound is checked, because a busy machine can make the call take longer.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(quota(*this).errnum(), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, kQuotaDelay);
}

// A request is recorded once it has been answered. One that arrived before the log was cleared
// stays out of it, as out of the counts, even when its answer comes after the clear: a test that
// clears the log after a call must not find that call's record there later.
TEST_F(FaultsTest, ClearingTheLogForgetsRequestsStillBeingAnswered) {
  delayNextQuota(*this);
  std::thread slow([&] { quota(*this); });
  // The count goes up on arrival and the record is written after the answer. Waiting for the count
  // places the clear between the two; clearing before the request arrived would leave it to be
  // counted and logged as a new one.
  ASSERT_TRUE(testing::eventually([&] { return emu->callCount("quota") == 1; }));
  emu->clearLog();
  // Without the join the checks below could run before the delayed answer and pass without testing
  // anything.
  slow.join();
  EXPECT_TRUE(emu->requestLog().empty());
  EXPECT_EQ(emu->callCount("quota"), 0);
  quota(*this);
  // Recorded once answered: the client may hold the whole answer a moment before the record.
  ASSERT_TRUE(testing::eventually([&] { return !emu->requestLog().empty(); }, std::chrono::seconds(5)));
  auto log = emu->requestLog();
  // Exactly one record: the log still works after a clear, and the earlier request has not turned
  // up late.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].endpoint, "quota");
  EXPECT_EQ(log[0].status, 200);
}

// The part endpoint takes its bodies from the spool; a fault must answer as on any endpoint,
// whether or not the handler reads the body, and leave no spooled body behind.
TEST_F(FaultsTest, PartEndpointFaults) {
  const std::string part(2 << 20, 'p');  // above the spool threshold
  Reply pre = api("POST", "/rest/2.0/xpan/file", {{"method", {"precreate"}}},
                  {{"path", {"/f.bin"}},
                   {"size", {std::to_string(part.size())}},
                   {"isdir", {"0"}},
                   {"autoinit", {"1"}},
                   {"block_list", {blockListOf(part, 4 << 20)}}});
  ASSERT_EQ(pre.errnum(), 0) << pre.body;
  const std::string id = pre.json()["uploadid"].get<std::string>();
  auto make = [](FaultKind kind) { return testing::fault("superfile2", kind); };
  struct Case {
    std::string why;
    Fault fault;
    bool failed;  // a transport failure, no answer
    int status;
    int errnum;
    std::string body;  // "" when the answer is the service's JSON
  };
  Fault plain = make(FaultKind::Status);
  plain.status = 500;
  plain.body = "internal failure";
  Fault delay = make(FaultKind::Delay);
  delay.delay = std::chrono::milliseconds(200);
  Fault expired = make(FaultKind::InvalidToken), unknown = make(FaultKind::InvalidToken);
  expired.errnoValue = 111;
  unknown.errnoValue = -6;
  const std::vector<Case> cases = {
      {"status with a body that is not JSON", plain, false, 500, 0, "internal failure"},
      {"drop before the answer", make(FaultKind::DropBeforeBody), true, 0, 0, ""},
      {"delay, then the usual answer", delay, false, 200, 0, ""},
      {"expired token", expired, false, 200, 111, ""},
      {"unknown token", unknown, false, 200, -6, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    emu->addFault(c.fault);
    // Every part goes on a connection of its own: libcurl quietly resends a request whose reused
    // connection died before any answer, and the test would see the resent request instead.
    const std::vector<std::pair<std::string, std::string>> alone = {{"Connection", "close"}};
    Reply r = uploadPart("/f.bin", id, 0, part, alone);
    EXPECT_EQ(r.failed, c.failed) << r.status << " " << r.body;
    if (!c.failed) {
      EXPECT_EQ(r.status, c.status);
      if (!c.body.empty()) {
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.header("Content-Type").rfind("text/plain", 0), 0u) << r.header("Content-Type");
      } else {
        auto j = r.json();
        EXPECT_EQ(r.errnum(), c.errnum) << r.body;
        EXPECT_FALSE(j.contains("errno")) << "the upload host answers with error_code: " << r.body;
        if (c.errnum == 0) {
          EXPECT_EQ(j["md5"], md5Of(part));
        }
      }
    }
    Reply after = uploadPart("/f.bin", id, 0, part, alone);
    EXPECT_EQ(after.status, 200) << "a count of 1 is spent: " << after.body;
    EXPECT_EQ(after.errnum(), 0);
  }
  EXPECT_TRUE(eventually([&] { return namesIn(emu->dataDir() + "/spool").empty(); })) << "spooled bodies stay behind";
}

TEST_F(FaultsTest, PartEndpointRefusesAccessTokensPastTheirLifetime) {
  struct Case {
    std::string why;
    std::function<void(Emulator&)> age;
  };
  const std::vector<Case> cases = {
      {"expired by the control", [](Emulator& e) { e.expireAccessTokens(); }},
      {"clock past the lifetime", [](Emulator& e) { e.advanceClock(std::chrono::seconds(3600 + 1)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Options o;
    o.tokenTTL = std::chrono::seconds(3600);
    restart(o);
    Reply pre = api("POST", "/rest/2.0/xpan/file", {{"method", {"precreate"}}},
                    {{"path", {"/t.bin"}},
                     {"size", {"3"}},
                     {"isdir", {"0"}},
                     {"autoinit", {"1"}},
                     {"block_list", {blockListOf("abc", 4 << 20)}}});
    ASSERT_EQ(pre.errnum(), 0) << pre.body;
    const std::string id = pre.json()["uploadid"].get<std::string>();
    c.age(*emu);
    Reply r = uploadPart("/t.bin", id, 0, "abc");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.errnum(), 111) << r.body;
    EXPECT_FALSE(r.json().contains("errno")) << r.body;
    EXPECT_EQ(r.body.find(tok.accessToken), std::string::npos);
  }
}

// Sends each kind of secret through a request, then searches both views of the log for it: the
// text served over HTTP and the query strings of the records in memory.
TEST_F(FaultsTest, LogRedactsSecrets) {
  std::string code = emu->issueCode("oob");
  send("GET", "/oauth/2.0/token?" + base::encodeValues({{"grant_type", {"authorization_code"}},
                                                        {"code", {code}},
                                                        {"client_id", {"demo-app"}},
                                                        {"client_secret", {"demo-secret"}},
                                                        {"redirect_uri", {"oob"}}}));
  // This uses the refresh token of the fixture, not one from the exchange above, so the value to
  // search for is known without reading a reply.
  send("GET", "/oauth/2.0/token?" + base::encodeValues({{"grant_type", {"refresh_token"}},
                                                        {"refresh_token", {tok.refreshToken}},
                                                        {"client_id", {"demo-app"}},
                                                        {"client_secret", {"demo-secret"}}}));
  quota(*this);
  Reply lines = send("GET", "/_emulator/log");
  EXPECT_EQ(lines.status, 200);
  std::string all = lines.body;
  for (const auto& r : emu->requestLog()) all += r.query + "\n";
  for (const std::string& secret : {code, tok.refreshToken, tok.accessToken, std::string("demo-secret")})
    EXPECT_EQ(all.find(secret), std::string::npos) << "a secret in the log";
  // An empty log would also contain no secrets. Finding the marker shows that the queries were
  // recorded and had something replaced.
  EXPECT_NE(all.find("REDACTED"), std::string::npos);
  auto log = emu->requestLog();
  ASSERT_GE(log.size(), 3u);
  // The order follows the calls above: index 0 is the code exchange, 1 the refresh and 2 the quota
  // call.
  EXPECT_EQ(log[0].endpoint, "token");
  EXPECT_EQ(log[2].endpoint, "quota");
  EXPECT_EQ(log[2].status, 200);
}

// Each control call is checked by its effect on the ordinary API or on the emulator object, so the
// HTTP interface and the direct methods are shown to act on the same state.
TEST_F(FaultsTest, ControlInterface) {
  std::string body = "seeded over http";
  Reply seeded = send("POST", "/_emulator/seed?path=/c/s.txt", {}, {}, &body);
  EXPECT_EQ(seeded.status, 200);
  EXPECT_EQ(*emu->readFile("/c/s.txt"), body);
  EXPECT_EQ(send("GET", "/_emulator/file?path=/c/s.txt").body, body);

  std::string fault = R"({"endpoint":"quota","kind":"status","status":429,"count":1})";
  // The count of 1 in the JSON is spent by the quota call below, which leaves the later calls
  // unaffected.
  EXPECT_EQ(send("POST", "/_emulator/fault", {}, {}, &fault).status, 200);
  EXPECT_EQ(quota(*this).status, 429);
  std::string bad = R"({"kind":"nonsense"})";
  // An unknown kind is refused outright, so a misspelt fault can't pass for one that was added.
  EXPECT_EQ(send("POST", "/_emulator/fault", {}, {}, &bad).status, 400);

  Reply pair = send("POST", "/_emulator/tokens");
  EXPECT_TRUE(emu->accessTokenValid(pair.json()["access_token"].get<std::string>()));
  std::string settings = R"({"vip_type":2})";
  EXPECT_EQ(send("POST", "/_emulator/settings", {}, {}, &settings).status, 200);
  EXPECT_EQ(api("GET", "/rest/2.0/xpan/nas", {{"method", {"uinfo"}}}).json()["vip_type"], 2);
  EXPECT_EQ(send("GET", "/_emulator/nonsense").status, 404);
  // The seven are seed, file, two fault calls, tokens, settings and the unknown path. Refused
  // requests count as well: the 400 and the 404 are among them.
  EXPECT_EQ(emu->callCount("control"), 7) << "control calls are counted apart";
}

TEST(EmulatorProgram, PrintsItsURLServesSeedAndExitsCleanlyOnSignal) {
  testing::TempDir tmp("emulator-prog-");
  const std::string dir = tmp.path.string();
  ASSERT_EQ(std::system(("mkdir -p " + dir + "/seed/d && printf abc > " + dir + "/seed/d/f.txt").c_str()), 0);
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    testing::Process p({NETDRIFT_EMULATOR_BINARY, "--seed", dir + "/seed", "--data", dir + "/data", "--vip-type", "1"});
    std::string url = p.readLine();
    ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
    base::HTTPRequest req;
    req.url = url + "/_emulator/stat?path=/d/f.txt";
    auto resp = base::HTTPClient::shared().send(base::Context::background(), req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ((*resp)->status(), 200);
    auto body = (*resp)->readAll(1 << 20);
    EXPECT_NE(body->find("\"size\":3"), std::string::npos) << *body;
    p.signal(sig);
    auto result = p.wait();
    EXPECT_EQ(result.status, 0) << result.err;
  }
}

TEST(EmulatorProgram, RefusesBadArguments) {
  // A path that nothing else can have made: a shared one once existed, and the emulator served.
  testing::TempDir dir;
  const std::vector<std::vector<std::string>> refused = {
      {"--vip-type", "7"},
      {"--seed", (dir.path / "missing").string()},
  };
  for (const auto& args : refused) {
    std::vector<std::string> argv{NETDRIFT_EMULATOR_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    // Refused at once: a kill at the time limit would be a status above 128.
    auto r = testing::runProcess(argv, testing::ProcessOptions{{}, "", std::chrono::milliseconds(20000)});
    EXPECT_NE(r.status, 0) << args[0];
    EXPECT_LT(r.status, 128) << args[0] << ": " << r.err;
  }
}

}  // namespace
}  // namespace netdrift::emulator
