// The emulator's links: download connections paced to a rate, every answer held back by a
// latency, both set at run time, and neither holding up a stop.
#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "emulator/throttle.h"
#include "emulator_fixture.h"
#include "support/faults.h"

namespace netdrift::emulator {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr std::int64_t kKiB = 1024, kMiB = 1024 * 1024;

// ---- the bucket on its own, on a clock the test moves ----

TEST(TokenBucketTest, BurstsAreAtMostItsDepthAtEveryRate) {
  struct Case {
    std::int64_t rate;
    std::int64_t depth;
    std::string why;
  };
  const std::vector<Case> cases = {
      {1000, 250, "a slow link bursts a quarter second at most, not 64 KiB (a minute)"},
      {100 * kKiB, 25 * kKiB, "below 256 KiB/s: a quarter second"},
      {1 * kMiB, 64 * kKiB, "64 KiB floor above 1/20 s"},
      {4 * kMiB, 4 * kMiB / 20, "1/20 s of the rate"},
      {1024 * kMiB, 1024 * kMiB / 20, "a fast link: still 1/20 s, never a whole second"},
  };
  const auto t0 = Clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TokenBucket b(c.rate, t0);
    EXPECT_EQ(b.depth(), c.depth);
    EXPECT_EQ(b.take(std::int64_t{1} << 40, t0), c.depth) << "a fresh bucket holds its depth";
    EXPECT_EQ(b.take(std::int64_t{1} << 40, t0 + 10s), c.depth) << "an idle spell earns no more than the depth";
  }
}

TEST(TokenBucketTest, PacesInSmallSlicesAtTheRate) {
  struct Case {
    std::int64_t rate;
    std::int64_t want;  // what the writer asks for each time
  };
  const std::vector<Case> cases = {{4 * kMiB, 512 * kKiB}, {64 * kKiB, 512 * kKiB}, {3000, 100}, {50 * kMiB, 4 * kKiB}};
  for (const auto& c : cases) {
    SCOPED_TRACE("rate " + std::to_string(c.rate) + ", asking " + std::to_string(c.want));
    const auto t0 = Clock::now();
    TokenBucket b(c.rate, t0);
    std::int64_t sent = 0, largest = 0, pieces = 0;
    Clock::duration longestWait{};
    // One simulated second of a writer that sleeps exactly as long as the bucket says.
    for (auto now = t0; now < t0 + 1s && pieces < 2000000;) {
      std::int64_t n = b.take(c.want, now);
      if (n > 0) {
        sent += n;
        largest = std::max(largest, n);
        ++pieces;
        continue;
      }
      auto d = b.wait(c.want, now);
      ASSERT_GT(d, Clock::duration::zero()) << "take refused, so the bucket must ask for a wait";
      longestWait = std::max(longestWait, d);
      now += d;
    }
    // The depth at the start plus a second's refill, less at most one slice not yet taken.
    const std::int64_t slice = std::min(c.want, std::max<std::int64_t>(b.depth() / 8, 1));
    EXPECT_LE(sent, c.rate + b.depth());
    EXPECT_GE(sent, c.rate + b.depth() - slice - 2);
    EXPECT_LE(largest, b.depth());
    EXPECT_LE(longestWait, 100ms) << "pauses of milliseconds: smooth, not second-sized bursts";
  }
}

TEST(TokenBucketTest, RateChangesTakeEffectAtOnce) {
  const auto t0 = Clock::now();
  TokenBucket b(0, t0);
  EXPECT_EQ(b.take(123 * kMiB, t0), 123 * kMiB) << "0 is unlimited";

  b.setRate(4 * kMiB, t0);
  EXPECT_EQ(b.take(10 * kMiB, t0), b.depth()) << "from unlimited: a full bucket, as a fresh one";
  EXPECT_EQ(b.take(10 * kMiB, t0), 0);

  b.setRate(4 * kMiB, t0 + 5s);
  b.setRate(1000, t0 + 5s);
  EXPECT_EQ(b.take(10 * kMiB, t0 + 5s), 250) << "a lower rate clips what was earned to its own depth";

  b.setRate(0, t0 + 5s);
  EXPECT_EQ(b.take(10 * kMiB, t0 + 5s), 10 * kMiB) << "lifting the limit frees everything at once";
}

// ---- the emulator's links ----

std::string randomContent(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (auto& ch : s) ch = static_cast<char>(rng());
  return s;
}

// One request read to its end by hand, so that the bytes before a failure and the moments of
// the answer's arrival are kept.
struct Transfer {
  int status = 0;
  std::string body;
  bool failed = false;
  Seconds headersAfter{};  // from the request to the answer's headers
  Seconds took{};          // from the request to the end of the body (or the failure)
};

Transfer get(const std::string& url, const std::string& range = "", std::function<void()> onHeaders = {},
             Clock::duration timeout = 120s) {
  base::HTTPRequest req;
  req.url = url;
  req.headers = {{"User-Agent", "pan.baidu.com"}, {"Connection", "close"}};
  if (!range.empty()) req.headers.emplace_back("Range", range);
  Transfer t;
  auto t0 = Clock::now();
  auto resp = base::HTTPClient::shared().send(base::Context::background().withTimeout(timeout), req);
  if (!resp) {
    t.failed = true;
    t.took = Clock::now() - t0;
    return t;
  }
  t.headersAfter = Clock::now() - t0;
  t.status = (*resp)->status();
  if (onHeaders) onHeaders();
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = (*resp)->read(buf.data(), buf.size());
    if (!n) {
      t.failed = true;
      break;
    }
    if (*n == 0) break;
    t.body.append(buf.data(), *n);
  }
  t.took = Clock::now() - t0;
  return t;
}

class LinksTest : public EmulatorTest {
 protected:
  // Restarts with a rate limit and stores one file; returns its download link, fetched before
  // the latency is set so that a long one does not hold back the fetching itself.
  std::string serve(const std::string& content, std::int64_t rateLimit, std::chrono::milliseconds latency = 0ms) {
    Options o;
    o.rateLimit = rateLimit;
    restart(o);
    auto e = emu->seedFile("/f.bin", content);
    if (!e) {
      ADD_FAILURE() << e.error().message();
      return "";
    }
    std::string link = linkFor(e->fsID);
    emu->setLatency(latency);
    return link;
  }
};

TEST_F(LinksTest, RateLimitPacesEachConnectionOnItsOwn) {
  const std::string content = randomContent(1 * kMiB, 1);
  const std::int64_t rate = 2 * kMiB;
  std::string link = serve(content, rate);
  // What even a full bucket at the start cannot avoid.
  const Seconds least{static_cast<double>(content.size() - rate / 20) / rate * 0.9};

  Transfer one = get(link);
  ASSERT_FALSE(one.failed);
  EXPECT_EQ(one.body, content);
  EXPECT_GE(one.took, least);

  // Eight at once: one limit shared among them would need four seconds and more.
  constexpr int kParallel = 8;
  std::vector<std::future<Transfer>> running;
  auto t0 = Clock::now();
  for (int i = 0; i < kParallel; ++i) running.push_back(std::async(std::launch::async, [&] { return get(link); }));
  for (auto& f : running) {
    Transfer t = f.get();
    EXPECT_FALSE(t.failed);
    EXPECT_TRUE(t.body == content) << "every connection gets every byte";
    EXPECT_GE(t.took, least) << "each connection is paced";
  }
  EXPECT_LT(Seconds(Clock::now() - t0), 2.5s) << "the limit is per connection, not shared";
}

TEST_F(LinksTest, AnswersStayExactUnderTheLimit) {
  const std::string content = randomContent(300000, 2);
  std::string link = serve(content, 1 * kMiB);
  struct Case {
    std::string why;
    std::string range;
    std::optional<Fault> fault;
    int status;
    std::string body;  // what arrives, up to a failure
    bool failed;
  };
  auto fault = [](FaultKind kind, std::uint64_t bytes) {
    Fault f = testing::fault("bytes", kind);
    f.bytes = bytes;
    return f;
  };
  const std::vector<Case> cases = {
      {"whole file", "", std::nullopt, 200, content, false},
      {"first byte only", "bytes=0-0", std::nullopt, 206, content.substr(0, 1), false},
      {"a range over many slices", "bytes=1000-250000", std::nullopt, 206, content.substr(1000, 249001), false},
      {"suffix", "bytes=-70000", std::nullopt, 206, content.substr(230000), false},
      {"last byte", "bytes=299999-", std::nullopt, 206, content.substr(299999), false},
      {"a drop still comes after exactly its bytes", "", fault(FaultKind::DropDuringBody, 123457), 200,
       content.substr(0, 123457), true},
      {"a drop inside a range counts from the range's start", "bytes=100000-", fault(FaultKind::DropDuringBody, 5000),
       206, content.substr(100000, 5000), true},
      {"a short body sends the whole body, then ends", "", fault(FaultKind::ShortBody, 10), 200, content, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.fault) emu->addFault(*c.fault);
    Transfer t = get(link, c.range);
    EXPECT_EQ(t.status, c.status);
    EXPECT_EQ(t.failed, c.failed);
    EXPECT_EQ(t.body.size(), c.body.size());
    EXPECT_TRUE(t.body == c.body) << "the bytes themselves";
  }
}

TEST_F(LinksTest, LatencyHoldsBackEveryAnswerButTheControlInterface) {
  const auto latency = 300ms;
  Options o;
  o.latency = latency;
  restart(o);
  auto e = emu->seedFile("/f.bin", "abc");
  ASSERT_TRUE(e);
  std::string link = linkFor(e->fsID);
  struct Case {
    std::string why;
    std::string url;
    int hops;  // answers on the way, each held back
  };
  const std::vector<Case> cases = {
      {"an API call", base + "/api/quota?access_token=" + tok.accessToken, 1},
      {"a download link: its redirect and the byte host", link, 2},
      {"an unknown path", base + "/nowhere", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Transfer t = get(c.url);
    EXPECT_FALSE(t.failed);
    EXPECT_GE(t.headersAfter, latency * c.hops);
  }

  emu->setLatency(10s);
  Transfer control = get(base + "/_emulator/link");
  EXPECT_EQ(control.status, 200);
  // Negative check, bounded: a held-back answer would take the whole ten seconds.
  EXPECT_LT(control.took, 5s) << "the control interface is not held back";
  emu->setLatency(0ms);
}

TEST_F(LinksTest, ControlInterfaceSetsTheLink) {
  struct Case {
    std::string body;
    int status;
    std::int64_t rate;  // the settings afterwards
    std::int64_t latencyMs;
  };
  const std::vector<Case> cases = {
      {R"({"rate_limit":2097152,"latency_ms":200})", 200, 2097152, 200},
      {R"({"latency_ms":50})", 200, 2097152, 50},  // a missing field stays as it was
      {R"({"rate_limit":-1})", 400, 2097152, 50},
      {R"({"latency_ms":-5})", 400, 2097152, 50},
      {R"({"latency_ms":3600001})", 400, 2097152, 50},  // an hour at most
      {R"({"rate_limit":"fast"})", 400, 2097152, 50},
      {R"({"rate_limit":1.5})", 400, 2097152, 50},
      {R"([1,2])", 400, 2097152, 50},
      {"not json", 400, 2097152, 50},
      {R"({"rate_limit":0,"latency_ms":0})", 200, 0, 0},
      {R"({"rate_limit":2097152,"latency_ms":200})", 200, 2097152, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = send("POST", "/_emulator/link", {}, {{"Content-Type", "application/json"}}, &c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(emu->rateLimit(), c.rate);
    EXPECT_EQ(emu->latency(), std::chrono::milliseconds(c.latencyMs));
    Reply now = send("GET", "/_emulator/link");
    EXPECT_EQ(now.json()["rate_limit"].get<std::int64_t>(), c.rate);
    EXPECT_EQ(now.json()["latency_ms"].get<std::int64_t>(), c.latencyMs);
  }

  // And the settings act: two held-back answers, then 1 MiB at 2 MiB/s.
  const std::string content = randomContent(1 * kMiB, 3);
  auto e = emu->seedFile("/g.bin", content);
  ASSERT_TRUE(e);
  Transfer t = get(linkFor(e->fsID));
  EXPECT_TRUE(t.body == content);
  EXPECT_GE(t.headersAfter, 400ms);
  EXPECT_GE(t.took - t.headersAfter, Seconds(0.4));
}

TEST_F(LinksTest, LiftingTheLimitFreesATransferUnderWay) {
  const std::string content = randomContent(4 * kMiB, 4);
  std::string link = serve(content, 64 * kKiB);  // a minute at this rate
  std::atomic<bool> moving{false};
  auto running = std::async(std::launch::async, [&] { return get(link, "", [&] { moving = true; }); });
  ASSERT_TRUE(eventually([&] { return moving.load(); }));
  emu->setRateLimit(0);
  ASSERT_EQ(running.wait_for(20s), std::future_status::ready) << "the transfer kept the old rate";
  Transfer t = running.get();
  EXPECT_FALSE(t.failed);
  EXPECT_TRUE(t.body == content);
}

TEST_F(LinksTest, StopEndsWaitsPromptly) {
  const std::string content = randomContent(4 * kMiB, 5);
  struct Case {
    std::string why;
    std::int64_t rate;
    std::chrono::milliseconds latency;
    bool throughLink;  // the byte host; else an API call
  };
  const std::vector<Case> cases = {
      {"a transfer paced to a minute", 64 * kKiB, 0ms, true},
      {"an answer held back for an hour", 0, 3600s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::string link = serve(content, c.rate, c.latency);
    std::string url = c.throughLink ? link : base + "/api/quota?access_token=" + tok.accessToken;
    std::atomic<bool> headers{false};
    auto running = std::async(std::launch::async, [&] { return get(url, "", [&] { headers = true; }); });
    ASSERT_TRUE(eventually([&] { return c.throughLink ? headers.load() : emu->callCount("quota") == 1; }));

    auto t0 = Clock::now();
    emu->stop();
    // The server's grace for answers in progress is two seconds; a wait that ignored the stop
    // would use all of it.
    EXPECT_LT(Seconds(Clock::now() - t0), 1.5s);
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    Transfer t = running.get();
    EXPECT_TRUE(t.failed) << "the client sees the answer cut, not a complete one";
    EXPECT_LT(t.body.size(), content.size());
  }
}

}  // namespace
}  // namespace netdrift::emulator
