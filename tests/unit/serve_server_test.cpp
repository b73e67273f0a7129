// The handler and the serve loop against a scripted service: the failures that the emulator
// cannot easily produce (download servers that ignore ranges or break off, listings that
// fail) and the stop of listenAndServe.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "baidu/client.h"
#include "base/scope_guard.h"
#include "serve/server.h"
#include "support/baidu_client.h"
#include "support/eventually.h"
#include "support/ports.h"
#include "support/scripted_server.h"
#include "unit/httpd_test_client.h"

namespace base = netdrift::base;
namespace baidu = netdrift::baidu;
namespace httpd = netdrift::httpd;
namespace serve = netdrift::serve;
namespace transfer = netdrift::transfer;
using base::JSON;
using httpd::testclient::RawClient;
using netdrift::testing::eventually;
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
      JSON j = {{"errno", 0}, {"list", {{{"fs_id", 7}, {"dlink", server.baseURL() + "/dl?fsid=7&sign=s"}}}}};
      httpd::sendText(w, 200, "application/json", j.dump());
    };
    server.script("GET", "/rest/2.0/xpan/multimedia", {metas});
    ScriptedAnswer dl;
    dl.handler = [this](httpd::Request& r, httpd::ResponseWriter& w) { answerBytes(r, w); };
    server.script("GET", "/dl", {dl});
  }

  std::shared_ptr<baidu::Client> client() {
    return netdrift::testing::clientFor(server.baseURL(), [](netdrift::testing::ClientSetup& s) { s.access = kToken; });
  }

  void set(Download d) {
    std::lock_guard lk(mu_);
    download_ = d;
  }
  void failListing(const std::string& dir) {
    std::lock_guard lk(mu_);
    failing_[dir] = true;
  }
  // Holds every listing that arrives from now on until openGate(), or until its request ends.
  void closeGate() {
    std::lock_guard lk(mu_);
    gateOpen_ = false;
  }
  void openGate() {
    std::lock_guard lk(mu_);
    gateOpen_ = true;
    gateCv_.notify_all();
  }
  // Listings that reached the service, and those of them whose request ended at the gate.
  int listingsArrived() {
    std::lock_guard lk(mu_);
    return arrived_;
  }
  int listingsAbandoned() {
    std::lock_guard lk(mu_);
    return abandoned_;
  }
  // Downloads that ended because the downloading side went away.
  int downloadsCut() {
    std::lock_guard lk(mu_);
    return cut_;
  }

  // Set before any request.
  std::string content = "0123456789";
  std::int64_t mtime = 1700000000;

 private:
  void answerList(httpd::Request& r, httpd::ResponseWriter& w) {
    std::string dir = r.query["dir"].empty() ? "" : r.query["dir"][0];
    bool fail;
    {
      auto wake = r.ctx.onDone([this] {
        std::lock_guard lk(mu_);
        gateCv_.notify_all();
      });
      std::unique_lock lk(mu_);
      ++arrived_;
      gateCv_.wait(lk, [&] { return gateOpen_ || r.ctx.done(); });
      if (!gateOpen_) {
        ++abandoned_;
        return;
      }
      fail = failing_.count(dir) > 0;
    }
    JSON entries = JSON::array();
    if (dir == "/") {
      entries.push_back({{"fs_id", 6}, {"path", "/d"}, {"server_filename", "d"}, {"isdir", 1}});
    } else if (dir == "/d") {
      entries.push_back({{"fs_id", 7},
                         {"path", "/d/f.txt"},
                         {"server_filename", "f.txt"},
                         {"isdir", 0},
                         {"size", content.size()},
                         {"local_mtime", mtime}});
    } else {
      fail = true;
    }
    JSON j = fail ? JSON{{"errno", -9}, {"request_id", 5}} : JSON{{"errno", 0}, {"list", entries}};
    httpd::sendText(w, 200, "application/json", j.dump());
  }

  void answerBytes(httpd::Request& r, httpd::ResponseWriter& w) {
    Download d;
    {
      std::lock_guard lk(mu_);
      d = download_;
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
    if (range.empty()) {
      httpd::sendText(w, 200, "application/octet-stream", content);
    } else {
      // "bytes=A-B" as the client sends it.
      auto dash = range.find('-');
      auto a = std::stoul(range.substr(6, dash - 6));
      auto b = std::stoul(range.substr(dash + 1));
      w.setHeader("Content-Range",
                  "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(content.size()));
      httpd::sendText(w, 206, "application/octet-stream", std::string_view(content).substr(a, b - a + 1));
    }
    // A failed send ends the context; before the handler returns nothing else does.
    if (r.ctx.done()) {
      std::lock_guard lk(mu_);
      ++cut_;
    }
  }

  std::mutex mu_;
  Download download_ = Download::Honour;
  std::map<std::string, bool> failing_;
  std::condition_variable gateCv_;
  bool gateOpen_ = true;
  int arrived_ = 0;
  int abandoned_ = 0;
  int cut_ = 0;

 public:
  // Last, so that it stops, ending the handlers held at the gate, before what they use goes.
  ScriptedServer server;
};

// The handler behind a plain httpd server on a free port.
class ServeHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = serve::createServer(service_.client(), "127.0.0.1:0");
    front_ =
        std::make_unique<httpd::Server>([this](httpd::Request& r, httpd::ResponseWriter& w) { srv_->serveHTTP(w, r); });
    ASSERT_TRUE(front_->start("127.0.0.1:0"));
  }

  httpd::testclient::Response get(const std::string& target, const std::string& extra = "") {
    RawClient c(front_->port());
    auto r = c.roundTrip(httpd::testclient::get(target, extra));
    EXPECT_TRUE(r) << "no answer for " << target;
    return r ? *r : httpd::testclient::Response{};
  }

  FakeService service_;
  std::unique_ptr<serve::Server> srv_;
  std::unique_ptr<httpd::Server> front_;
};

bool noToken(const std::string& s) {
  return s.find(kToken) == std::string::npos && s.find("access_token") == std::string::npos;
}

}  // namespace

TEST_F(ServeHandler, OnlyAMissingEntryIsNotFound) {
  service_.failListing("/d");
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
      auto direct = tc.path == std::string("/d")
                        ? service_.client()->list(base::Context::background(), tc.path).error()
                        : service_.client()->stat(base::Context::background(), tc.path).error();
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
    service_.set(tc.mode);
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
    EXPECT_FALSE(r.hasHeader("ETag")) << "a failure is no version of the file";
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  }
}

TEST_F(ServeHandler, CopiesExactlyTheRangeFromAServerThatIgnoresIt) {
  service_.set(Download::IgnoreRange);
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

// A client resuming with the date it was sent gets the range; with anything else the file may
// have changed since, so it gets the whole file instead of bytes to splice onto the old one.
TEST_F(ServeHandler, IfRangeKeepsTheRangeOnlyForTheDateServeSent) {
  const std::string sent = "Tue, 14 Nov 2023 22:13:20 GMT";
  struct Case {
    std::string extra;
    int status;
    const char* body;
    const char* why;
  } cases[] = {
      {"Range: bytes=2-4\r\nIf-Range: " + sent + "\r\n", 206, "234", "the date serve sends"},
      {"Range: bytes=2-4\r\nIf-Range: Tue, 14 Nov 2023 22:13:21 GMT\r\n", 200, "0123456789", "another date"},
      {"Range: bytes=2-4\r\nIf-Range: Tuesday, 14-Nov-23 22:13:20 GMT\r\n", 200, "0123456789",
       "the same instant written otherwise is not the value sent"},
      {"Range: bytes=2-4\r\nIf-Range: \"abc\"\r\n", 200, "0123456789", "an entity tag serve never sent"},
      {"Range: bytes=2-4\r\nIf-Range: W/\"abc\"\r\n", 200, "0123456789", "a weak tag"},
      {"Range: bytes=2-4\r\nIf-Range: W/" + sent + "\r\n", 200, "0123456789", "a weak date"},
      {"Range: bytes=50-60\r\nIf-Range: " + sent + "\r\n", 416, nullptr, "a range past the end still fails"},
      {"Range: bytes=50-60\r\nIf-Range: \"abc\"\r\n", 200, "0123456789",
       "a stale validator drops even a range that could not be met"},
      {"If-Range: \"abc\"\r\n", 200, "0123456789", "without a Range it changes nothing"},
  };
  for (const auto& tc : cases) {
    auto r = get("/d/f.txt", tc.extra);
    EXPECT_EQ(r.status, tc.status) << tc.why;
    if (tc.body) {
      EXPECT_EQ(r.body, tc.body) << tc.why;
    }
    EXPECT_EQ(r.hasHeader("Content-Range"), tc.status != 200) << tc.why;
    if (tc.status != 416) {
      EXPECT_EQ(r.header("Last-Modified"), sent) << tc.why;
    }
  }
}

// A date is a strong validator only once a second has passed: a file replaced again within the
// second it was written shows the same date for both versions.
TEST(IfRange, ADateWithinTheCurrentSecondIsWeak) {
  auto now = base::Time::fromUnix(1700000000, 500000000, 0);
  struct Case {
    std::int64_t modified;
    bool applies;
  } cases[] = {{1700000000, false}, {1699999999, true}, {1700000005, false}};
  for (const auto& tc : cases) {
    auto mod = base::Time::fromUnix(tc.modified, 0, 0);
    EXPECT_EQ(serve::rangeStillApplies(mod.formatHTTP(), mod.formatHTTP(), mod, now), tc.applies) << tc.modified;
  }
  EXPECT_TRUE(serve::rangeStillApplies("", "x", base::Time::fromUnix(1, 0, 0), now)) << "no If-Range";
}

// Only names that no outside party can point at this machine are answered: a page of any site
// could otherwise read the disk through a name of its own resolving to 127.0.0.1.
TEST(HostAllowed, TheListenAddressLoopbackNamesAndAllowedNames) {
  const std::vector<std::string> allowed = {"nas.lan", "Media.Example:9000"};
  struct Case {
    const char* host;
    const char* listen;
    std::uint16_t port;
    bool ok;
    const char* why;
  } cases[] = {
      {"192.168.1.5:8080", "192.168.1.5:8080", 8080, true, "the listen address with its port"},
      {"192.168.1.5:8081", "192.168.1.5:8080", 8080, false, "another port"},
      {"192.168.1.5", "192.168.1.5:8080", 8080, false, "no port means port 80"},
      {"192.168.1.5", "192.168.1.5:80", 80, true, "which is the listen port here"},
      {"127.0.0.1:4242", "127.0.0.1:0", 4242, true, "the bound port of a listen address that asked for any"},
      {"localhost", "127.0.0.1:8080", 8080, true, "a loopback name without the port"},
      {"LOCALHOST:8080", "127.0.0.1:8080", 8080, true, "without regard to case"},
      {"localhost.:9999", "127.0.0.1:8080", 8080, true, "with a final dot and a forwarded port"},
      {"[::1]:8080", "127.0.0.1:8080", 8080, true, "the IPv6 loopback"},
      {"127.0.0.1", "192.168.1.5:8080", 8080, true, "loopback names whatever the listen address"},
      {"10.0.0.7:8080", ":8080", 8080, true, "any address as a number when listening on all"},
      {"[fe80::1]:8080", "[::]:8080", 8080, true, "IPv6 too"},
      {"evil.example:8080", ":8080", 8080, false, "but no name"},
      {"[]:8080", "[::]:8080", 8080, false, "nor brackets around no address"},
      {"evil.example:8080", "127.0.0.1:8080", 8080, false, "a rebinding name"},
      {"localhost.evil.example", "127.0.0.1:8080", 8080, false, "a name that only starts like localhost"},
      {"nas.lan", "127.0.0.1:8080", 8080, true, "an allowed name, any port"},
      {"NAS.lan:1234", "127.0.0.1:8080", 8080, true, "an allowed name without regard to case"},
      {"media.example:9000", "127.0.0.1:8080", 8080, true, "an allowed name with its port"},
      {"media.example:8080", "127.0.0.1:8080", 8080, false, "the allowed name with another port"},
      {"", "127.0.0.1:8080", 8080, false, "an empty value"},
      {"localhost:", "127.0.0.1:8080", 8080, false, "a colon without a port"},
      {"localhost:x", "127.0.0.1:8080", 8080, false, "a port that is no number"},
      {"::1", "127.0.0.1:8080", 8080, false, "an IPv6 address needs brackets"},
      {"127.0.0.1:8080 evil", "127.0.0.1:8080", 8080, false, "anything after the port"},
      {"nas.lan/x", "127.0.0.1:8080", 8080, false, "a character no host name has"},
      {"[::1%lo]", "127.0.0.1:8080", 8080, false, "nor an IPv6 literal"},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(serve::hostAllowed(tc.host, tc.listen, tc.port, allowed), tc.ok) << tc.host << ": " << tc.why;
}

TEST_F(ServeHandler, OtherHostsAreForbidden) {
  struct Case {
    std::string request;
    int status;
    const char* why;
  } cases[] = {
      {"GET /d/f.txt HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403, "a name not allowed"},
      {"DELETE /d/f.txt HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403, "before the method is looked at"},
      {"GET /d/f.txt HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n", 403, "every Host counts"},
      {"GET http://evil.example/d/f.txt HTTP/1.1\r\nHost: localhost\r\n\r\n", 403,
       "the absolute target's authority counts too"},
      {"GET http://localhost/d/f.txt HTTP/1.1\r\nHost: localhost\r\n\r\n", 200, "an allowed absolute target"},
      {"GET /d/f.txt HTTP/1.0\r\n\r\n", 200, "no Host at all"},
  };
  for (const auto& tc : cases) {
    RawClient c(front_->port());
    auto r = c.roundTrip(tc.request);
    ASSERT_TRUE(r) << tc.why;
    EXPECT_EQ(r->status, tc.status) << tc.why;
    if (tc.status == 403) {
      EXPECT_EQ(r->body, "host not allowed\n") << tc.why;
      EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8") << tc.why;
    } else {
      EXPECT_EQ(r->body, "0123456789") << tc.why;
    }
  }
}

TEST_F(ServeHandler, ABrokenDownloadEndsTheAnswerShort) {
  service_.set(Download::BreakOff);
  RawClient c(front_->port());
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
  service_.content = big;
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
    service_.set(tc.mode);
    RawClient c(front_->port());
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

// A client that leaves in the middle of a large body ends its request: the copy stops, whether
// it was waiting for the client or for the service.
TEST_F(ServeHandler, AClientLeavingMidBodyEndsTheCopy) {
  std::string big(8 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + i / 4099);
  service_.content = big;
  for (const char* extra : {"", "Range: bytes=5-8000000\r\n"}) {
    SCOPED_TRACE(extra);
    {
      RawClient c(front_->port());
      ASSERT_TRUE(c.send(httpd::testclient::get("/d/f.txt", extra)));
      char head[64 * 1024];
      ASSERT_GT(::recv(c.fd(), head, sizeof head, 0), 0) << "the answer began";
      linger reset{1, 0};
      ASSERT_EQ(::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    }
    EXPECT_TRUE(eventually([&] { return front_->activeConnections() == 0; }, std::chrono::seconds(10)))
        << "the request still runs after its client left";
  }
}

// Lookups in one directory that arrive while it is being listed wait for that listing instead of
// each making their own; once it has been handed out nothing of it is kept.
TEST_F(ServeHandler, ConcurrentLookupsShareTheListingUnderWay) {
  constexpr int kRequests = 16;
  service_.closeGate();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kRequests; ++i) {
    clients.push_back(std::make_unique<RawClient>(front_->port()));
    // HEAD: after the lookup a file's HEAD makes no remote call, so listings are all there is.
    ASSERT_TRUE(clients.back()->send("HEAD /d/f.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  }
  // Every lookup waits for the first listing, or has made one of its own.
  ASSERT_TRUE(eventually([&] {
    return service_.listingsArrived() >= 1 && (srv_->waitingForListing("/d") == static_cast<std::size_t>(kRequests) ||
                                               service_.listingsArrived() == kRequests);
  }));
  service_.openGate();
  for (auto& c : clients) {
    auto r = c->read(true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Length"), "10");
  }
  EXPECT_EQ(service_.listingsArrived(), 1) << "listings for " << kRequests << " lookups";

  int before = service_.listingsArrived();
  EXPECT_EQ(get("/d/f.txt").body, "0123456789");
  EXPECT_EQ(service_.listingsArrived(), before + 1) << "a lookup after the listing was handed out lists afresh";
}

namespace {

// The listing table on its own, where the callers waiting for a listing can be counted.
class SharedListings : public ::testing::Test {
 protected:
  // A List on a thread of its own, with a context of its own; ended when it goes out of scope,
  // so that a failed check leaves nothing waiting at a closed gate.
  struct Caller {
    Caller(transfer::SharedListings& listings, const std::string& path) {
      result = std::async(std::launch::async, [&listings, path, c = ctx] { return listings.list(c, path); });
    }
    ~Caller() { ctx.cancel(); }
    bool returned() { return result.wait_for(std::chrono::seconds(5)) == std::future_status::ready; }

    base::Context ctx = base::Context::background().withCancel();
    std::future<base::Result<baidu::Listing>> result;
  };

  std::unique_ptr<Caller> list(const std::string& path) { return std::make_unique<Caller>(listings_, path); }

  FakeService service_;
  std::shared_ptr<baidu::Client> client_ = service_.client();
  transfer::SharedListings listings_{client_};
};

}  // namespace

TEST_F(SharedListings, CallersShareOneListingAndNothingIsKept) {
  service_.closeGate();
  std::vector<std::unique_ptr<Caller>> callers;
  // Spellings of one directory are one directory.
  for (const char* path : {"/d", "/d/", "//d", "/x/../d", "d", "/d", "/./d", "/d"}) callers.push_back(list(path));
  ASSERT_TRUE(eventually([&] { return listings_.waiting("/d") == callers.size() && service_.listingsArrived() > 0; }));
  EXPECT_EQ(service_.listingsArrived(), 1);
  service_.openGate();
  baidu::Listing first;
  for (auto& c : callers) {
    ASSERT_TRUE(c->returned());
    auto r = c->result.get();
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ((*r)->size(), 1u);
    EXPECT_EQ((*r)->front().path, "/d/f.txt");
    if (!first) first = *r;
    EXPECT_EQ(r->get(), first.get()) << "one listing, read by all";
  }
  EXPECT_EQ(service_.listingsArrived(), 1);
  EXPECT_EQ(listings_.waiting("/d"), 0u);

  auto again = listings_.list(base::Context::background(), "/d");
  ASSERT_TRUE(again);
  EXPECT_NE(again->get(), first.get());
  EXPECT_EQ(service_.listingsArrived(), 2) << "a call after the listing was handed out lists afresh";
}

TEST_F(SharedListings, CallersShareTheListingsError) {
  service_.failListing("/d");
  service_.closeGate();
  std::vector<std::unique_ptr<Caller>> callers;
  for (int i = 0; i < 3; ++i) callers.push_back(list("/d"));
  ASSERT_TRUE(eventually([&] { return listings_.waiting("/d") == callers.size(); }));
  service_.openGate();
  std::string direct = client_->list(base::Context::background(), "/d").error().message();
  for (auto& c : callers) {
    ASSERT_TRUE(c->returned());
    auto r = c->result.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), direct);
  }
  EXPECT_EQ(service_.listingsArrived(), 2) << "the shared listing and the direct one";
}

// A caller whose request went away stops waiting at once; the listing goes on for the others,
// and only when the last of them has gone is it cancelled.
TEST_F(SharedListings, LeavingCallersStopWaitingTheLastCancelsTheListing) {
  service_.closeGate();
  auto a = list("/d");
  auto b = list("/d");
  ASSERT_TRUE(eventually([&] { return listings_.waiting("/d") == 2; }));
  a->ctx.cancel();
  ASSERT_TRUE(a->returned()) << "a leaving caller does not wait for the listing";
  auto left = a->result.get();
  ASSERT_FALSE(left);
  EXPECT_TRUE(base::is(left.error(), base::errCanceled()));
  EXPECT_EQ(listings_.waiting("/d"), 1u);
  service_.openGate();
  ASSERT_TRUE(b->returned());
  auto stayed = b->result.get();
  ASSERT_TRUE(stayed) << "the first caller's leaving did not cancel the listing: " << stayed.error().message();
  EXPECT_EQ((*stayed)->size(), 1u);
  EXPECT_EQ(service_.listingsAbandoned(), 0);

  service_.closeGate();
  auto c = list("/d");
  ASSERT_TRUE(eventually([&] { return listings_.waiting("/d") == 1 && service_.listingsArrived() == 2; }));
  c->ctx.cancel();
  ASSERT_TRUE(c->returned());
  EXPECT_FALSE(c->result.get());
  EXPECT_TRUE(eventually([&] { return service_.listingsAbandoned() == 1; }))
      << "nobody waits: the listing is cancelled";
  EXPECT_EQ(listings_.waiting("/d"), 0u);
  service_.openGate();
  auto fresh = listings_.list(base::Context::background(), "/d");
  EXPECT_TRUE(fresh) << "a later call starts afresh rather than joining the cancelled listing";
  EXPECT_EQ(service_.listingsArrived(), 3);
}

// The listings run on a bounded pool: with every worker held, one more directory is listed on
// its caller's own thread, and it still gets its answer.
TEST_F(SharedListings, WithEveryWorkerBusyACallerListsOnItsOwn) {
  transfer::SharedListings small(client_, 2);
  service_.closeGate();
  auto root = std::make_unique<Caller>(small, "/");
  auto other = std::make_unique<Caller>(small, "/e");
  ASSERT_TRUE(eventually([&] { return small.waiting("/") == 1 && small.waiting("/e") == 1; }));
  auto own = std::make_unique<Caller>(small, "/d");
  ASSERT_TRUE(eventually([&] { return service_.listingsArrived() == 3; }));
  EXPECT_EQ(small.waiting("/d"), 0u) << "a listing beyond the pool was queued behind the busy workers";
  service_.openGate();
  ASSERT_TRUE(own->returned());
  auto r = own->result.get();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ((*r)->size(), 1u);
  EXPECT_EQ((*r)->front().path, "/d/f.txt");
  ASSERT_TRUE(root->returned());
  EXPECT_TRUE(root->result.get());
  ASSERT_TRUE(other->returned());
  EXPECT_FALSE(other->result.get());  // no such directory
  // The workers are free again: a listing is shared once more.
  service_.closeGate();
  auto a = std::make_unique<Caller>(small, "/d");
  auto b = std::make_unique<Caller>(small, "/d");
  ASSERT_TRUE(eventually([&] { return small.waiting("/d") == 2; }));
  service_.openGate();
  ASSERT_TRUE(a->returned() && b->returned());
  EXPECT_EQ(service_.listingsArrived(), 4);
}

TEST_F(SharedListings, StatAnswersAsTheClientDoes) {
  struct Case {
    const char* path;
    const char* why;
  } cases[] = {
      {"/", "the root, known without a listing"},
      {"/../..", "a path that climbs is the root"},
      {"/d", "a directory"},
      {"/d/../d//f.txt", "a file"},
      {"/missing", "an entry its parent does not list: not found"},
      {"/nowhere/x", "a parent whose listing fails: that error, not a 404"},
  };
  for (const auto& tc : cases) {
    auto want = client_->stat(base::Context::background(), tc.path);
    auto got = listings_.stat(base::Context::background(), tc.path);
    ASSERT_EQ(static_cast<bool>(got), static_cast<bool>(want)) << tc.why;
    if (want) {
      EXPECT_EQ(got->path, want->path) << tc.why;
      EXPECT_EQ(got->name(), want->name()) << tc.why;
      EXPECT_EQ(got->isDirectory(), want->isDirectory()) << tc.why;
      EXPECT_EQ(got->fsID, want->fsID) << tc.why;
      EXPECT_EQ(got->size, want->size) << tc.why;
    } else {
      EXPECT_EQ(got.error().message(), want.error().message()) << tc.why;
      EXPECT_EQ(base::is(got.error(), baidu::errNotFound()), base::is(want.error(), baidu::errNotFound())) << tc.why;
    }
  }
}

namespace {

bool waitConnectable(std::uint16_t port) {
  return eventually([&] { return RawClient(port).connected(); });
}

}  // namespace

TEST(ListenAndServe, ListenFailureIsTheResult) {
  httpd::Server taken([](httpd::Request&, httpd::ResponseWriter&) {});
  ASSERT_TRUE(taken.listen("127.0.0.1:0"));
  FakeService service;
  auto srv = serve::createServer(service.client(), taken.address());
  auto st = srv->listenAndServe(base::Context::background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "listen tcp " + taken.address() + ": bind: 地址已被占用");
  EXPECT_FALSE(base::is(st.error(), base::errCanceled()));
}

TEST(ListenAndServe, CancellationStopsAndIsReported) {
  FakeService service;
  std::uint16_t port = netdrift::testing::freeLoopbackPort();
  auto srv = serve::createServer(service.client(), "127.0.0.1:" + std::to_string(port));
  auto ctx = base::Context::background().withCancel();
  auto done = std::async(std::launch::async, [&] { return srv->listenAndServe(ctx); });
  ASSERT_TRUE(waitConnectable(port));
  RawClient idle(port);  // an idle keep-alive connection must not hold the stop up
  auto answer = idle.roundTrip(httpd::testclient::get("/"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);

  ctx.cancel();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  auto st = done.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "已取消");
  EXPECT_TRUE(base::is(st.error(), base::errCanceled()));
  EXPECT_FALSE(RawClient(port).connected()) << "the listener is closed";
}

TEST(ListenAndServe, RunningRequestsGetFiveSeconds) {
  FakeService service;
  service.closeGate();  // never opened: the request runs until the server ends it
  std::uint16_t port = netdrift::testing::freeLoopbackPort();
  auto srv = serve::createServer(service.client(), "127.0.0.1:" + std::to_string(port));
  auto ctx = base::Context::background().withCancel();
  auto done = std::async(std::launch::async, [&] { return srv->listenAndServe(ctx); });
  ASSERT_TRUE(waitConnectable(port));
  RawClient stuck(port);
  ASSERT_TRUE(stuck.send(httpd::testclient::get("/d/f.txt")));
  ASSERT_TRUE(eventually([&] { return service.listingsArrived() == 1; })) << "the request is under way";

  auto cancelled = Clock::now();
  ctx.cancel();
  EXPECT_TRUE(eventually([&] { return !RawClient(port).connected(); }, std::chrono::seconds(2)))
      << "the listener closes at once";
  EXPECT_NE(done.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "while the request still runs";
  ASSERT_EQ(done.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  auto waited = Clock::now() - cancelled;
  auto st = done.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "已超时\n已取消");
  EXPECT_TRUE(base::is(st.error(), base::errCanceled()));
  EXPECT_GE(waited, std::chrono::milliseconds(4900)) << "the request had its grace period";
  EXPECT_TRUE(stuck.closedByPeer(std::chrono::seconds(5))) << "the request was ended after it";
}

// The limits reach the HTTP server: with both connections in the middle of a request a third
// is answered 503; once they wait for their next request a new one is served in place of the
// one that waited longest, and idle keep-alive connections are closed.
TEST(ListenAndServe, BoundsConnectionsAndClosesIdleOnes) {
  FakeService service;
  std::uint16_t port = netdrift::testing::freeLoopbackPort();
  serve::Options options;
  options.idleTimeout = std::chrono::milliseconds(300);
  options.maxConnections = 2;
  auto srv = serve::createServer(service.client(), "127.0.0.1:" + std::to_string(port), options);
  auto ctx = base::Context::background().withCancel();
  auto done = std::async(std::launch::async, [&] { return srv->listenAndServe(ctx); });
  base::ScopeGuard stopAtEnd([&ctx] { ctx.cancel(); });

  // A connection whose request waits at the listing gate as the n-th; the probes of a server
  // still starting, or connections the server has not yet seen close, may take the room for
  // a moment.
  service.closeGate();
  auto held = [&](std::size_t n) {
    std::unique_ptr<RawClient> c;
    bool ok = eventually([&] {
      c = std::make_unique<RawClient>(port);
      return c->send(httpd::testclient::get("/d/f.txt")) &&
             eventually([&] { return srv->waitingForListing("/d") == n; }, std::chrono::seconds(1));
    });
    return ok ? std::move(c) : nullptr;
  };
  auto a = held(1);
  ASSERT_TRUE(a);
  auto b = held(2);
  ASSERT_TRUE(b);
  {
    RawClient extra(port);
    auto r = extra.roundTrip(httpd::testclient::get("/d/f.txt"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503) << "a third connection while two requests run";
    EXPECT_TRUE(extra.closedByPeer(std::chrono::seconds(5)));
  }
  service.openGate();
  for (auto* c : {a.get(), b.get()}) {
    auto r = c->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "0123456789");
  }
  {
    // The two count as waiting once their threads are past the answers, a moment after the
    // clients have read them.
    std::unique_ptr<RawClient> third;
    ASSERT_TRUE(eventually([&] {
      third = std::make_unique<RawClient>(port);
      auto r = third->roundTrip(httpd::testclient::get("/d/f.txt"));
      return r && r->status == 200;
    })) << "served in place of an idle keep-alive connection";
    auto answered = Clock::now();
    EXPECT_TRUE(third->closedByPeer(std::chrono::seconds(10))) << "idle keep-alive connections are closed";
    EXPECT_GE(Clock::now() - answered, std::chrono::milliseconds(250)) << "but not before they were idle that long";
  }
  EXPECT_TRUE(a->closedByPeer(std::chrono::seconds(10)));
  EXPECT_TRUE(b->closedByPeer(std::chrono::seconds(10)));
  auto again = RawClient(port).roundTrip(httpd::testclient::get("/d/f.txt"));
  ASSERT_TRUE(again) << "which makes room for new ones";
  EXPECT_EQ(again->status, 200);
}

// The progress rules reach the HTTP server: clients that never finish their headers give way
// to a new one once stuck past the grace, and one address holds only its share of the places.
TEST(ListenAndServe, SlowClientsGiveWayAndOneAddressHoldsItsShare) {
  FakeService service;
  struct Case {
    const char* why;
    std::size_t perAddress;
    std::chrono::milliseconds slowAfter;
    const char* from;  // the new client's address
    int status;
  } cases[] = {
      {"headers stuck past the grace make room", 8, std::chrono::milliseconds(200), "127.0.0.1", 200},
      {"the address's share is taken", 2, std::chrono::minutes(1), "127.0.0.1", 503},
      {"another address has room", 2, std::chrono::minutes(1), "127.0.0.2", 200},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    std::uint16_t port = netdrift::testing::freeLoopbackPort();
    serve::Options options;
    options.maxConnections = 3;
    options.maxConnectionsPerAddress = tc.perAddress;
    options.slowAfter = tc.slowAfter;
    auto srv = serve::createServer(service.client(), "127.0.0.1:" + std::to_string(port), options);
    auto ctx = base::Context::background().withCancel();
    auto done = std::async(std::launch::async, [&] { return srv->listenAndServe(ctx); });
    base::ScopeGuard stopAtEnd([&ctx] { ctx.cancel(); });
    // A probe that was answered has been accepted, so that once it is gone it takes none of
    // the places meant for the clients below.
    ASSERT_TRUE(eventually([&] { return RawClient(port).roundTrip(httpd::testclient::get("/")).has_value(); }));
    ASSERT_TRUE(eventually([&] { return srv->activeConnections() == 0; }));
    // Of three places, the address's share (all three at most) held by headers that never end.
    std::size_t held = std::min<std::size_t>(tc.perAddress, 3);
    std::vector<std::unique_ptr<RawClient>> stuck;
    for (std::size_t i = 0; i < held; ++i) {
      stuck.push_back(std::make_unique<RawClient>(port));
      ASSERT_TRUE(stuck.back()->send("GET / HTTP/1.1\r\n"));
    }
    ASSERT_TRUE(eventually([&] { return srv->activeConnections() == held; }));
    bool answered = eventually([&] {
      RawClient fresh(port, tc.from);
      auto r = fresh.roundTrip(httpd::testclient::get("/"));
      return r && r->status == tc.status;
    });
    EXPECT_TRUE(answered);
  }
}

// A client that asks for a large file and never reads holds its connection only for the idle
// timeout, and the download feeding its answer is cancelled with it.
TEST(ListenAndServe, AClientThatStopsReadingLosesItsConnectionAndDownload) {
  FakeService service;
  service.content = std::string(64u << 20, 'z');  // more than every buffer on the way holds
  std::uint16_t port = netdrift::testing::freeLoopbackPort();
  serve::Options options;
  options.idleTimeout = std::chrono::milliseconds(300);
  auto srv = serve::createServer(service.client(), "127.0.0.1:" + std::to_string(port), options);
  auto ctx = base::Context::background().withCancel();
  auto done = std::async(std::launch::async, [&] { return srv->listenAndServe(ctx); });
  base::ScopeGuard stopAtEnd([&ctx] { ctx.cancel(); });
  ASSERT_TRUE(waitConnectable(port));

  RawClient stuck(port);
  auto asked = Clock::now();
  ASSERT_TRUE(stuck.send(httpd::testclient::get("/d/f.txt")));
  ASSERT_TRUE(eventually([&] { return service.downloadsCut() == 1; }, std::chrono::seconds(10)))
      << "the download still runs";
  EXPECT_GE(Clock::now() - asked, std::chrono::milliseconds(250)) << "before the client was idle that long";
  EXPECT_TRUE(stuck.closedByPeer(std::chrono::seconds(10))) << "the connection is closed";
  auto next = RawClient(port).roundTrip(httpd::testclient::get("/d/f.txt", "Range: bytes=0-3\r\n"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "zzzz") << "the server serves on";
}
