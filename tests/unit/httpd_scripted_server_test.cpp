/*
 * Drives a scripted HTTP server over loopback TCP with a raw client and checks both what it sends
 * back and what it records. A typical test registers answers for a method and path, sends
 * requests, then examines the response or the server's request log. The fixture gives each of its
 * tests a fresh server, so scripts and recorded requests do not carry over. The lifetime test owns
 * its server directly, because it has to destroy it while a request is still waiting.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "httpd_test_client.h"
#include "support/scripted_server.h"

namespace netdrift::testing {
namespace {

using namespace std::chrono_literals;
using httpd::testclient::get;
using httpd::testclient::RawClient;

ScriptedAnswer delayed(std::string body, std::chrono::milliseconds delay) {
  ScriptedAnswer a = answer(200, std::move(body));
  a.delay = delay;
  return a;
}

ScriptedAnswer dropped() {
  ScriptedAnswer a;
  a.dropConnection = true;
  return a;
}

class ScriptedServerTest : public ::testing::Test {
 protected:
  std::uint16_t port() const {
    auto url = server_.baseURL();
    return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  }
  // Opens a new connection for each call, so consecutive answers of a script are consumed across
  // connections.
  std::optional<httpd::testclient::Response> fetch(const std::string& request) {
    RawClient c(port());
    return c.roundTrip(request);
  }
  ScriptedServer server_;
};

TEST_F(ScriptedServerTest, BaseURLIsLoopback) {
  EXPECT_EQ(server_.baseURL(), "http://127.0.0.1:" + std::to_string(port()));
  EXPECT_GT(port(), 0);
}

TEST_F(ScriptedServerTest, AnswersInOrderThenRepeatsTheLast) {
  server_.script("GET", "/r", {answer(503, "busy"), answer(500, "oops")});
  server_.script("GET", "/r", {answer(200, "{\"ok\":1}")});  // appended
  struct Want {
    int status;
    std::string body;
  };
  // Four requests meet three scripted answers; the fourth must get the 200 again.
  for (const auto& want : {Want{503, "busy"}, Want{500, "oops"}, Want{200, "{\"ok\":1}"}, Want{200, "{\"ok\":1}"}}) {
    auto r = fetch(get("/r"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, want.status);
    EXPECT_EQ(r->body, want.body);
  }
}

TEST_F(ScriptedServerTest, RoutesAreKeyedByMethodAndPath) {
  server_.json("GET", "/api", R"({"m":"get"})");
  server_.json("POST", "/api", R"({"m":"post"})", 201);
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {get("/api?x=1"), 200, R"({"m":"get"})"},  // the query does not take part
      {"POST /api HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 201, R"({"m":"post"})"},
      {"PUT /api HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 404, "404 page not found\n"},
      {get("/other"), 404, "404 page not found\n"},
      {"get /api HTTP/1.1\r\n\r\n", 404, "404 page not found\n"},  // methods are case-sensitive
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request);
    auto r = fetch(tc.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->body, tc.body);
    if (tc.status != 404) {
      EXPECT_EQ(r->header("Content-Type"), "application/json");
    }
  }
}

TEST_F(ScriptedServerTest, RecordsEveryRequest) {
  server_.json("POST", "/rest/file", "{}");
  ASSERT_TRUE(
      fetch("POST /rest/file?method=list&dir=%2Fa%20b HTTP/1.1\r\nX-Token: t1\r\n"
            "Content-Length: 7\r\n\r\nk=v&w=x"));
  ASSERT_TRUE(fetch(get("/unscripted")));  // recorded even though it is answered 404

  auto all = server_.requests();
  // Must stop the test on failure, since both entries are indexed below.
  ASSERT_EQ(all.size(), 2u);
  const auto& r = all[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/rest/file");
  // The raw query keeps its escapes, while the parsed map holds decoded values: "%2Fa%20b" becomes
  // "/a b".
  EXPECT_EQ(r.rawQuery, "method=list&dir=%2Fa%20b");
  EXPECT_EQ(r.query.at("dir"), std::vector<std::string>{"/a b"});
  EXPECT_EQ(r.body, "k=v&w=x");
  EXPECT_EQ(r.header("x-token"), "t1");
  // Equality is allowed because both requests may fall on the same clock reading.
  EXPECT_LE(all[0].at, all[1].at);

  EXPECT_EQ(server_.requestsTo("/unscripted").size(), 1u);
  EXPECT_TRUE(server_.requestsTo("/nothing").empty());
  server_.clearRequests();
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ScriptedServerTest, DropConnectionClosesWithoutAnswer) {
  server_.script("GET", "/flaky", {dropped(), answer(200, "second")});
  RawClient c(port());
  // Reads raw bytes instead of using fetch, so that a bare close can be told from an answer that
  // failed to parse.
  ASSERT_TRUE(c.send(get("/flaky")));
  EXPECT_EQ(c.readToEnd(5s), "");
  EXPECT_TRUE(c.closedByPeer(0ms));
  auto r = fetch(get("/flaky"));  // the retry gets the next answer
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "second");
  // The dropped request is recorded as well as the answered one.
  EXPECT_EQ(server_.requestsTo("/flaky").size(), 2u);
}

TEST_F(ScriptedServerTest, DelayHoldsTheAnswer) {
  server_.script("GET", "/slow", {delayed("late", 150ms)});
  auto start = std::chrono::steady_clock::now();
  auto r = fetch(get("/slow"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "late");
  // Only a lower bound is checked, so a slow machine cannot fail the test. The clock starts before
  // the request is sent and thus covers the whole delay.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

TEST_F(ScriptedServerTest, HandlerAndHeadersShapeTheAnswer) {
  server_.script("GET", "/custom", {handled([](httpd::Request& req, httpd::ResponseWriter& w) {
                   httpd::sendText(w, 202, "text/x-test", "saw " + req.rawQuery);
                 })});
  server_.script("GET", "/headers", {answer(429, "slow down", {{"Retry-After", "1"}})});
  // A scripted Content-Length above the body's size gives a body cut short.
  server_.script("GET", "/short", {answer(200, "abc", {{"Content-Length", "10"}})});

  auto custom = fetch(get("/custom?q=1"));
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->status, 202);
  EXPECT_EQ(custom->body, "saw q=1");

  auto headers = fetch(get("/headers"));
  ASSERT_TRUE(headers);
  EXPECT_EQ(headers->status, 429);
  EXPECT_EQ(headers->header("Retry-After"), "1");
  // The script names only Retry-After, so this type is the default and extra headers leave it in
  // place.
  EXPECT_EQ(headers->header("Content-Type"), "text/plain; charset=utf-8");

  RawClient c(port());
  ASSERT_TRUE(c.send(get("/short")));
  std::string raw = c.readToEnd(5s);
  EXPECT_TRUE(c.closedByPeer(0ms));
  EXPECT_NE(raw.find("Content-Length: 10\r\n"), std::string::npos);
  // Seven characters are the blank line's four plus the three of "abc": nothing follows the body,
  // although ten bytes were declared.
  EXPECT_EQ(raw.substr(raw.size() - 7), "\r\n\r\nabc");
}

TEST_F(ScriptedServerTest, ConcurrentRequestsAreAllRecorded) {
  server_.json("GET", "/c", "{}");
  std::vector<std::future<int>> results;
  for (int t = 0; t < 16; ++t)
    results.push_back(std::async(std::launch::async, [this] {
      int ok = 0;
      RawClient c(port());
      for (int i = 0; i < 10; ++i) {
        auto r = c.roundTrip(get("/c"));
        if (r && r->status == 200) ++ok;
      }
      return ok;
    }));
  // Collecting every result first means all 16 clients have finished their 10 requests before the
  // log is counted: 16 * 10 = 160.
  for (auto& f : results) EXPECT_EQ(f.get(), 10);
  EXPECT_EQ(server_.requestsTo("/c").size(), 160u);
}

TEST(ScriptedServerLifetime, StopsPromptlyWithAPendingDelay) {
  auto server = std::make_unique<ScriptedServer>();
  server->script("GET", "/slow", {delayed("never", 60s)});
  auto url = server->baseURL();
  RawClient c(static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))));
  ASSERT_TRUE(c.send(get("/slow")));
  // Without this wait the server could be destroyed before it has read the request, and no delay
  // would be pending.
  ASSERT_TRUE(httpd::testclient::eventually([&] { return !server->requests().empty(); }));
  auto stopped = std::async(std::launch::async, [&] { server.reset(); });
  // The bound lies far below the 60 s delay, so it holds only if destruction cuts the delay short.
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(c.closedByPeer(5s));
}

}  // namespace
}  // namespace netdrift::testing
