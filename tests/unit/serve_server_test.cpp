// The handler and the serve loop against a scripted service: the failures that the emulator
// cannot easily produce (download servers that ignore ranges or break off, listings that
// fail) and the stop of ListenAndServe.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "baidu/client.h"
#include "serve/server.h"
#include "support/scripted_server.h"
#include "unit/httpd_test_client.h"
#include "support/ports.h"

namespace base = netdrift::base;
namespace baidu = netdrift::baidu;
namespace httpd = netdrift::httpd;
namespace serve = netdrift::serve;
using base::Json;
using httpd::testclient::RawClient;
using netdrift::testing::ScriptedAnswer;
using netdrift::testing::ScriptedServer;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kToken = "fake-access-token-0123";

// How the fake download host answers.
enum class Download { Honour, IgnoreRange, Status500, Drop, BreakOff };

// A service with one directory /d holding the ten-byte file /d/f.txt, whose byte host can be
// told to misbehave. Listings of unknown directories fail as the service does (errno -9).
class FakeService {
 public:
  FakeService() {
    ScriptedAnswer list;
    list.handler = [this](httpd::Request& r, httpd::ResponseWriter& w) { answerList(r, w); };
    server.script("GET", "/rest/2.0/xpan/file", {list});
    ScriptedAnswer metas;
    metas.handler = [this](httpd::Request&, httpd::ResponseWriter& w) {
      Json j = {{"errno", 0}, {"list", {{{"fs_id", 7}, {"dlink", server.baseURL() + "/dl?fsid=7&sign=s"}}}}};
      httpd::sendText(w, 200, "application/json", j.dump());
    };
    server.script("GET", "/rest/2.0/xpan/multimedia", {metas});
    ScriptedAnswer dl;
    dl.handler = [this](httpd::Request& r, httpd::ResponseWriter& w) { answerBytes(r, w); };
    server.script("GET", "/dl", {dl});
  }

  std::shared_ptr<baidu::Client> client() {
    netdrift::config::Config cfg;
    cfg.ClientID = "app";
    cfg.ClientSecret = "fake-secret";
    cfg.AccessToken = kToken;
    cfg.Root = "/";
    cfg.APIBase = server.baseURL();
    cfg.OAuthBase = server.baseURL();
    cfg.applyDefaults();
    return baidu::Client::New(cfg, {baidu::WithRetryPause([](int) { return std::chrono::milliseconds(1); })});
  }

  void set(Download d) {
    std::lock_guard lk(mu);
    download = d;
  }
  void failListing(const std::string& dir) {
    std::lock_guard lk(mu);
    failing[dir] = true;
  }
  void hangListings(std::chrono::milliseconds d) {
    std::lock_guard lk(mu);
    hang = d;
  }

  // Set before any request.
  std::string content = "0123456789";
  ScriptedServer server;

 private:
  void answerList(httpd::Request& r, httpd::ResponseWriter& w) {
    std::string dir = r.query["dir"].empty() ? "" : r.query["dir"][0];
    std::chrono::milliseconds wait;
    bool fail;
    {
      std::lock_guard lk(mu);
      wait = hang;
      fail = failing.count(dir) > 0;
    }
    if (wait.count() > 0 && !base::sleepContext(r.ctx, wait)) return;
    Json entries = Json::array();
    if (dir == "/") {
      entries.push_back({{"fs_id", 6}, {"path", "/d"}, {"server_filename", "d"}, {"isdir", 1}});
    } else if (dir == "/d") {
      entries.push_back({{"fs_id", 7}, {"path", "/d/f.txt"}, {"server_filename", "f.txt"}, {"isdir", 0},
                         {"size", content.size()}, {"local_mtime", 1700000000}});
    } else {
      fail = true;
    }
    Json j = fail ? Json{{"errno", -9}, {"request_id", 5}} : Json{{"errno", 0}, {"list", entries}};
    httpd::sendText(w, 200, "application/json", j.dump());
  }

  void answerBytes(httpd::Request& r, httpd::ResponseWriter& w) {
    Download d;
    {
      std::lock_guard lk(mu);
      d = download;
    }
    std::string range = r.header("Range");
    switch (d) {
      case Download::Status500:
        httpd::sendText(w, 500, "text/plain", "store unavailable");
        return;
      case Download::Drop:
        w.abort();
        return;
      case Download::BreakOff:
        w.setHeader("Content-Length", std::to_string(content.size()));
        w.writeHeader(200);
        (void)w.write(content.substr(0, content.size() / 2 - 1));
        w.abort();
        return;
      case Download::IgnoreRange:
        range.clear();
        break;
      case Download::Honour:
        break;
    }
    if (range.empty()) return httpd::sendText(w, 200, "application/octet-stream", content);
    // "bytes=A-B" as the client sends it.
    auto dash = range.find('-');
    auto a = std::stoul(range.substr(6, dash - 6));
    auto b = std::stoul(range.substr(dash + 1));
    w.setHeader("Content-Range",
                "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(content.size()));
    httpd::sendText(w, 206, "application/octet-stream", content.substr(a, b - a + 1));
  }

  std::mutex mu;
  Download download = Download::Honour;
  std::map<std::string, bool> failing;
  std::chrono::milliseconds hang{0};
};

// The handler behind a plain httpd server on a free port.
class ServeHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    srv = serve::New(service.client(), "127.0.0.1:0");
    front = std::make_unique<httpd::Server>([this](httpd::Request& r, httpd::ResponseWriter& w) { srv->ServeHTTP(w, r); });
    ASSERT_TRUE(front->start("127.0.0.1:0"));
  }

  httpd::testclient::Response get(const std::string& target, const std::string& extra = "") {
    RawClient c(front->port());
    auto r = c.roundTrip(httpd::testclient::get(target, extra));
    EXPECT_TRUE(r) << "no answer for " << target;
    return r ? *r : httpd::testclient::Response{};
  }

  FakeService service;
  std::unique_ptr<serve::Server> srv;
  std::unique_ptr<httpd::Server> front;
};

bool noToken(const std::string& s) { return s.find(kToken) == std::string::npos && s.find("access_token") == std::string::npos; }

}  // namespace

TEST_F(ServeHandler, OnlyAMissingEntryIsNotFound) {
  service.failListing("/d");
  struct Case {
    const char* path;
    int status;
    const char* why;
  } cases[] = {
      {"/nowhere/x", 502, "the parent cannot be listed: the listing's error, not a 404"},
      {"/missing", 404, "the parent lists without the entry"},
      {"/d", 502, "the entry is a directory whose own listing fails"},
  };
  for (const auto& tc : cases) {
    auto r = get(tc.path);
    EXPECT_EQ(r.status, tc.status) << tc.why;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << tc.why;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << tc.why;
    if (tc.status == 404) {
      EXPECT_EQ(r.body, "404 page not found\n");
    } else {
      // The answer carries the client's own error text.
      auto direct = tc.path == std::string("/d") ? service.client()->List(base::Context::Background(), tc.path).error()
                                                : service.client()->Stat(base::Context::Background(), tc.path).error();
      EXPECT_EQ(r.body, direct.message() + "\n") << tc.why;
    }
    EXPECT_TRUE(noToken(r.body)) << tc.why;
  }
}

TEST_F(ServeHandler, FailedOpenIsBadGatewayWithoutTheLinkQuery) {
  struct Case {
    Download mode;
    const char* want;  // in the body
  } cases[] = {
      {Download::Status500, "download /d/f.txt: HTTP 500 Internal Server Error: store unavailable"},
      {Download::Drop, "download /d/f.txt: "},
  };
  for (const auto& tc : cases) {
    service.set(tc.mode);
    auto r = get("/d/f.txt", "Range: bytes=2-4\r\n");
    EXPECT_EQ(r.status, 502) << tc.want;
    EXPECT_NE(r.body.find(tc.want), std::string::npos) << r.body;
    EXPECT_EQ(r.body.back(), '\n');
    EXPECT_TRUE(noToken(r.body)) << "the error names the link with its query";
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    // Headers set before the open stay; the range's do not.
    EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(r.header("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
    EXPECT_FALSE(r.hasHeader("Content-Range"));
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  }
}

TEST_F(ServeHandler, CopiesExactlyTheRangeFromAServerThatIgnoresIt) {
  service.set(Download::IgnoreRange);
  auto r = get("/d/f.txt", "Range: bytes=2-4\r\n");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "234");
  EXPECT_EQ(r.header("Content-Range"), "bytes 2-4/10");
}

TEST_F(ServeHandler, FirstRangeHeaderCounts) {
  auto r = get("/d/f.txt", "Range: bytes=1-1\r\nRange: bytes=5-6\r\n");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "1");
}

TEST_F(ServeHandler, ABrokenDownloadEndsTheAnswerShort) {
  service.set(Download::BreakOff);
  RawClient c(front->port());
  ASSERT_TRUE(c.send(httpd::testclient::get("/d/f.txt")));
  std::string raw = c.readToEnd(std::chrono::seconds(10));
  EXPECT_NE(raw.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("Content-Length: 10\r\n"), std::string::npos) << raw;
  EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), "0123") << "what arrived, then the connection closed";
  EXPECT_TRUE(c.closedByPeer(std::chrono::seconds(1)));
}

// Bodies above one buffer are received on a second thread; what the client gets must not change.
TEST_F(ServeHandler, LargeBodiesArriveExactlyOrEndShort) {
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + i / 4099);
  service.content = big;
  struct Case {
    Download mode;
    const char* range;
    std::string want;
    std::size_t announced;  // Content-Length
  } cases[] = {
      {Download::Honour, "", big, big.size()},
      {Download::Honour, "bytes=1000-2000999", big.substr(1000, 2000000), 2000000},
      {Download::IgnoreRange, "bytes=1000-2000999", big.substr(1000, 2000000), 2000000},
      {Download::BreakOff, "", big.substr(0, big.size() / 2 - 1), big.size()},
  };
  for (const auto& tc : cases) {
    service.set(tc.mode);
    RawClient c(front->port());
    std::string extra = "Connection: close\r\n";
    if (*tc.range) extra += std::string("Range: ") + tc.range + "\r\n";
    ASSERT_TRUE(c.send(httpd::testclient::get("/d/f.txt", extra)));
    std::string raw = c.readToEnd(std::chrono::seconds(10));
    auto split = raw.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos) << tc.range;
    EXPECT_NE(raw.substr(0, split).find("Content-Length: " + std::to_string(tc.announced)), std::string::npos);
    EXPECT_TRUE(raw.substr(split + 4) == tc.want) << tc.range << ": got " << raw.size() - split - 4 << " bytes";
  }
}

namespace {

bool waitConnectable(std::uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    if (RawClient(port).connected()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

}  // namespace

TEST(ListenAndServe, ListenFailureIsTheResult) {
  httpd::Server taken([](httpd::Request&, httpd::ResponseWriter&) {});
  ASSERT_TRUE(taken.listen("127.0.0.1:0"));
  FakeService service;
  auto srv = serve::New(service.client(), taken.address());
  auto st = srv->ListenAndServe(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "listen tcp " + taken.address() + ": bind: address already in use");
  EXPECT_FALSE(base::is(st.error(), base::ErrCanceled()));
}

TEST(ListenAndServe, CancellationStopsAndIsReported) {
  FakeService service;
  std::uint16_t port = netdrift::testing::freeLoopbackPort();
  auto srv = serve::New(service.client(), "127.0.0.1:" + std::to_string(port));
  auto ctx = base::Context::Background().withCancel();
  auto done = std::async(std::launch::async, [&] { return srv->ListenAndServe(ctx); });
  ASSERT_TRUE(waitConnectable(port));
  RawClient idle(port);  // an idle keep-alive connection must not hold the stop up
  auto answer = idle.roundTrip(httpd::testclient::get("/"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);

  ctx.cancel();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  auto st = done.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context canceled");
  EXPECT_TRUE(base::is(st.error(), base::ErrCanceled()));
  EXPECT_FALSE(RawClient(port).connected()) << "the listener is closed";
}

TEST(ListenAndServe, RunningRequestsGetFiveSeconds) {
  FakeService service;
  service.hangListings(std::chrono::seconds(60));
  std::uint16_t port = netdrift::testing::freeLoopbackPort();
  auto srv = serve::New(service.client(), "127.0.0.1:" + std::to_string(port));
  auto ctx = base::Context::Background().withCancel();
  auto done = std::async(std::launch::async, [&] { return srv->ListenAndServe(ctx); });
  ASSERT_TRUE(waitConnectable(port));
  RawClient stuck(port);
  ASSERT_TRUE(stuck.send(httpd::testclient::get("/d/f.txt")));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  auto cancelled = Clock::now();
  ctx.cancel();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(RawClient(port).connected()) << "the listener closes at once";
  ASSERT_EQ(done.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  auto waited = Clock::now() - cancelled;
  auto st = done.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context deadline exceeded\ncontext canceled");
  EXPECT_TRUE(base::is(st.error(), base::ErrCanceled()));
  EXPECT_GE(waited, std::chrono::milliseconds(4900)) << "the request had its grace period";
  EXPECT_TRUE(stuck.closedByPeer(std::chrono::seconds(5))) << "the request was ended after it";
}
