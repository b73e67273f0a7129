#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <initializer_list>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "httpd/server.h"
#include "httpd_test_client.h"
#include "support/scoped.h"

namespace netdrift::httpd {
namespace {

using namespace std::chrono_literals;
using testclient::eventually;
using testclient::get;
using testclient::RawClient;
using testclient::Response;

// A one-shot signal between a handler and the test, with a bound so a broken server fails the
// test instead of hanging it.
class Gate {
 public:
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds d = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class ServerTest : public ::testing::Test {
 protected:
  void startServer(Handler h, ServerOptions o = {}) {
    server_ = std::make_unique<Server>(std::move(h), o);
    auto st = server_->start("127.0.0.1:0");
    ASSERT_TRUE(st) << st.error().message();
  }
  std::uint16_t port() const { return server_->port(); }
  std::unique_ptr<Server> server_;
};

// Answers a request with its path, as text.
void sendPath(Request& r, ResponseWriter& w) { sendText(w, 200, "text/plain", r.path); }

// A handler that holds every request for "/hold..." at a gate until the test opens it, then
// answers it with its path; other requests go to `otherwise`. With held requests a test fills
// the server to its bound with connections that are busy, not idle.
class Holding {
 public:
  explicit Holding(Handler otherwise = sendPath) : otherwise_(std::move(otherwise)) {}

  Handler handler() {
    return [this](Request& r, ResponseWriter& w) {
      ++calls_;
      if (!r.path.starts_with("/hold")) return otherwise_(r, w);
      ++held_;
      gate_.wait();
      sendPath(r, w);
    };
  }
  // Sends a held request on each client and waits until the handler holds them all.
  ::testing::AssertionResult fill(std::initializer_list<RawClient*> clients) {
    const int want = held_.load() + static_cast<int>(clients.size());
    for (RawClient* c : clients)
      if (!c->send(get("/hold"))) return ::testing::AssertionFailure() << "cannot send a held request";
    if (!eventually([&] { return held_.load() == want; }))
      return ::testing::AssertionFailure() << "the handler holds " << held_.load() << " of " << want;
    return ::testing::AssertionSuccess();
  }
  void open() { gate_.open(); }
  // The requests that reached the handler, held or not.
  int calls() const { return calls_.load(); }

 private:
  Handler otherwise_;
  Gate gate_;
  std::atomic<int> calls_{0};
  std::atomic<int> held_{0};
};

// Echoes what the handler saw, one field per line.
void echo(Request& r, ResponseWriter& w) {
  std::string out = r.method + "\n" + r.path + "\n" + r.rawQuery + "\n";
  for (const auto& [k, vs] : r.query)
    for (const auto& v : vs) out += k + "=" + v + ";";
  out += "\n" + r.body;
  sendText(w, 200, "text/plain", out);
}

TEST_F(ServerTest, MethodTokenReachesHandlerAsSent) {
  startServer(echo);
  // Method checks downstream are case-sensitive, so the server must not normalise or refuse
  // tokens it does not know.
  for (std::string method : {"GET", "get", "PROPFIND", "Delete", "M-SEARCH"}) {
    SCOPED_TRACE(method);
    RawClient c(port());
    auto r = c.roundTrip(method + " /x HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.substr(0, r->body.find('\n')), method);
  }
}

TEST_F(ServerTest, TargetIsSplitIntoDecodedPathAndQuery) {
  startServer(echo);
  struct Case {
    std::string target, path, rawQuery, query;
  };
  const Case cases[] = {
      {"/a%20b/c?x=1&y=%2F", "/a b/c", "x=1&y=%2F", "x=1;y=/;"},
      {"/plus+stays?q=a+b", "/plus+stays", "q=a+b", "q=a b;"},  // "+" is a space only in queries
      {"/%E4%B8%AD%E6%96%87", "/中文", "", ""},
      {"/..%2F..", "/../..", "", ""},                            // cleaning the path is the handler's business
      {"http://example.test:1/abs?k=v", "/abs", "k=v", "k=v;"},  // absolute form
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    RawClient c(port());
    auto r = c.roundTrip(get(tc.target));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET\n" + tc.path + "\n" + tc.rawQuery + "\n" + tc.query + "\n");
  }
}

TEST_F(ServerTest, MalformedRequestsAre400AndClose) {
  std::atomic<int> calls{0};
  startServer([&](Request&, ResponseWriter& w) {
    ++calls;
    sendText(w, 200, "text/plain", "ok");
  });
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"not http", "garbage\r\n\r\n", 400},
      {"header without colon", "GET / HTTP/1.1\r\nHost: t\r\nBad Header\r\n\r\n", 400},
      {"bad percent escape", "GET /bad%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"header too large", "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(2u << 20, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(port());
    auto r = c.roundTrip(tc.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.closedByPeer(5s));
  }
  EXPECT_EQ(calls.load(), 0);
}

// The parser reads no body for a Transfer-Encoding that does not end in chunked: the body would
// be taken for the next request. Such a request is refused and the connection ends, so nothing
// sent after it is answered.
TEST_F(ServerTest, TransferCodingsNotEndingInChunkedAre400AndEndTheConnection) {
  std::atomic<int> calls{0};
  startServer([&](Request& r, ResponseWriter& w) {
    ++calls;
    sendText(w, 200, "text/plain", r.path + ":" + r.body);
  });
  struct Case {
    const char* name;
    std::string fields;
    std::string body;
    bool refused;
  };
  const Case cases[] = {
      {"a coding other than chunked", "Transfer-Encoding: gzip\r\n", "abc", true},
      {"chunked, then another", "Transfer-Encoding: chunked, gzip\r\n", "3\r\nabc\r\n0\r\n\r\n", true},
      {"two fields, neither chunked", "Transfer-Encoding: gzip\r\nTransfer-Encoding: identity\r\n", "", true},
      {"an empty coding list", "Transfer-Encoding: ,\r\n", "", true},
      {"with a length", "Transfer-Encoding: gzip\r\nContent-Length: 3\r\n", "abc", true},
      {"chunked last, in any case", "Transfer-Encoding: gzip\r\nTransfer-Encoding: CHUNKED\r\n",
       "3\r\nabc\r\n0\r\n\r\n", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    calls = 0;
    RawClient c(port());
    ASSERT_TRUE(c.send("POST /first HTTP/1.1\r\nHost: t\r\n" + tc.fields + "\r\n" + tc.body +
                       "GET /second HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r);
    if (tc.refused) {
      EXPECT_EQ(r->status, 400);
      EXPECT_EQ(r->header("Connection"), "close");
      EXPECT_EQ(c.readToEnd(), "") << "a request after it was answered";
      EXPECT_TRUE(c.closedByPeer(5s));
      EXPECT_EQ(calls.load(), 0);
    } else {
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "/first:abc");
      auto second = c.read();
      ASSERT_TRUE(second);
      EXPECT_EQ(second->body, "/second:");
    }
  }
}

// Beast keeps the length of a field's name and value in 16 bits and throws beyond that, well
// within the header limit: such a field is refused like an over-long header, and the server
// goes on serving.
TEST_F(ServerTest, OversizedFieldsAre431AndServingGoesOn) {
  std::atomic<int> calls{0};
  startServer([&](Request&, ResponseWriter& w) {
    ++calls;
    sendText(w, 200, "text/plain", "ok");
  });
  const std::string big(64u << 10, 'a');
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"value of 64 KiB", "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + big + "\r\n\r\n"},
      {"name of 64 KiB", "GET / HTTP/1.1\r\nHost: t\r\nX-" + big + ": 1\r\n\r\n"},
      {"value of 500 KiB", "GET / HTTP/1.1\r\nHost: t\r\nCookie: " + std::string(500u << 10, 'c') + "\r\n\r\n"},
      {"trailer of 64 KiB",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-Big: " + big + "\r\n\r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(port());
    auto r = c.roundTrip(tc.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.closedByPeer(5s));
    RawClient next(port());
    auto again = next.roundTrip(get("/"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "ok");
  }
  EXPECT_EQ(calls.load(), 4) << "only the requests after each refusal reach the handler";
}

// A handler that throws (a JSON library's error, say) costs only its own request: a 500 when
// nothing was sent yet; once the answer has begun, a dropped connection, which the client must
// not be able to take for a complete answer even where the body ends with the connection. The
// owner's error log is told which client's request failed, and why where the exception says.
TEST_F(ServerTest, ThrowingHandlerCostsOnlyItsRequest) {
  std::mutex logMu;
  std::vector<std::string> logged;
  ServerOptions options;
  options.errorLog = [&](const std::string& line) {
    std::lock_guard lk(logMu);
    logged.push_back(line);
  };
  startServer(
      [](Request& r, ResponseWriter& w) {
        if (r.path == "/ok") return sendText(w, 200, "text/plain", "ok");
        if (r.path.find("length") != std::string::npos) w.setHeader("Content-Length", "100");
        if (r.path.find("after") != std::string::npos) (void)w.write("partial");
        if (r.path.find("int") != std::string::npos) throw 42;
        throw std::runtime_error("boom");
      },
      options);
  struct Case {
    std::string request;
    int status;       // 0: no complete answer
    std::string why;  // what the log line ends with
  };
  // An exception's own text is some library's English: the line says it in the program's words.
  const Case cases[] = {
      {get("/before"), 500, " failed: 程序内部错误"},
      {get("/int-before"), 500, " failed"},  // not derived from std::exception
      {get("/after-chunked"), 0, " failed: 程序内部错误"},
      {get("/after-length"), 0, " failed: 程序内部错误"},
      {"GET /after-http10 HTTP/1.0\r\n\r\n", 0, " failed: 程序内部错误"},  // the body ends with the connection
      {get("/int-after"), 0, " failed"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request);
    {
      std::lock_guard lk(logMu);
      logged.clear();
    }
    RawClient c(port());
    auto r = c.roundTrip(tc.request);
    if (tc.status) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, tc.status);
    } else {
      EXPECT_FALSE(r) << "taken for complete: " << r->body;
    }
    EXPECT_TRUE(c.closedByPeer(5s));
    {
      std::lock_guard lk(logMu);
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(logged[0].rfind("http: the handler for 127.0.0.1:", 0), 0u) << logged[0];
      EXPECT_TRUE(logged[0].ends_with(tc.why)) << logged[0];
    }
    RawClient next(port());
    auto again = next.roundTrip(get("/ok"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "ok");
  }
}

// Idle connections, from the start or between requests, are closed after the idle timeout; a
// request that takes longer than that is not idle.
TEST_F(ServerTest, IdleConnectionsCloseAfterTheIdleTimeout) {
  constexpr auto kIdle = 300ms;
  ServerOptions options;
  options.idleTimeout = kIdle;
  startServer(
      [&](Request& r, ResponseWriter& w) {
        // A connection cut as idle would end the context: wait for that, bounded.
        if (r.path == "/long" && r.ctx.waitFor(3 * kIdle)) return;
        sendText(w, 200, "text/plain", r.path);
      },
      options);
  {
    SCOPED_TRACE("idle after an answer");
    RawClient c(port());
    ASSERT_TRUE(c.roundTrip(get("/")));
    EXPECT_TRUE(c.closedByPeer(10s));
  }
  {
    SCOPED_TRACE("silent from the start");
    RawClient c(port());
    EXPECT_TRUE(c.closedByPeer(10s));
  }
  EXPECT_TRUE(eventually([&] { return server_->activeConnections() == 0; }));
  {
    SCOPED_TRACE("a request longer than the timeout");
    RawClient c(port());
    auto r = c.roundTrip(get("/long"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "/long");
    auto again = c.roundTrip(get("/next"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "/next");
  }
}

// Beyond the bound, with every connection in the middle of a request, a connection is answered
// 503 at once, without reaching the handler; the server accepts again as soon as a connection
// ends.
TEST_F(ServerTest, ConnectionsBeyondTheBoundAre503) {
  Holding holding;
  ServerOptions options;
  options.maxConnections = 2;
  startServer(holding.handler(), options);
  RawClient a(port()), b(port());
  ASSERT_TRUE(holding.fill({&a, &b}));
  {
    RawClient extra(port());
    auto r = extra.roundTrip(get("/extra"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(extra.closedByPeer(5s));
  }
  EXPECT_EQ(holding.calls(), 2);
  holding.open();
  ASSERT_TRUE(a.read());
  ASSERT_TRUE(b.read());
  a.close();
  ASSERT_TRUE(eventually([&] { return server_->activeConnections() < 2; }));
  RawClient c(port());
  auto r = c.roundTrip(get("/c"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "/c");
  auto still = b.roundTrip(get("/b-again"));
  ASSERT_TRUE(still);
  EXPECT_EQ(still->body, "/b-again");
}

// A full server makes room for a new connection by closing the keep-alive connection that has
// waited longest for its next request. Connections in the middle of a request, or whose next
// request has arrived, are never closed for it: with only those, the new one is answered 503.
TEST_F(ServerTest, AFullServerClosesTheLongestIdleKeepAliveConnection) {
  Holding holding;
  ServerOptions options;
  options.maxConnections = 2;  // and no idle timeout: only making room closes a connection
  startServer(holding.handler(), options);
  // A connection counts as waiting once its thread is past the answer, a moment after the
  // client has read it.
  auto waiting = [&](std::size_t n) { return eventually([&] { return server_->keptAliveConnections() == n; }); };
  RawClient a(port()), b(port());
  ASSERT_TRUE(a.roundTrip(get("/a")));
  ASSERT_TRUE(waiting(1));
  ASSERT_TRUE(b.roundTrip(get("/b")));
  ASSERT_TRUE(waiting(2));
  ASSERT_TRUE(a.roundTrip(get("/a-again")));  // b has now waited longest
  ASSERT_TRUE(waiting(2));
  RawClient c(port());
  auto r = c.roundTrip(get("/c"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "/c");
  EXPECT_TRUE(b.closedByPeer(5s)) << "the connection idle longest made room";
  auto kept = a.roundTrip(get("/a-third"));
  ASSERT_TRUE(kept) << "the other one stays";
  EXPECT_EQ(kept->body, "/a-third");
  ASSERT_TRUE(waiting(2));

  // a waits in the handler and c has sent half a header: neither can be closed.
  ASSERT_TRUE(holding.fill({&a}));
  ASSERT_TRUE(c.send("GET /half HTTP/1.1\r\n"));
  ASSERT_TRUE(waiting(0));
  {
    RawClient extra(port());
    auto busy = extra.roundTrip(get("/extra"));
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 503);
  }
  holding.open();
  auto heldAnswer = a.read();
  ASSERT_TRUE(heldAnswer);
  EXPECT_EQ(heldAnswer->body, "/hold");
  ASSERT_TRUE(c.send("Host: t\r\n\r\n"));
  auto half = c.read();
  ASSERT_TRUE(half);
  EXPECT_EQ(half->body, "/half");
}

// Clients that hold a place without moving: each kind fills the server on its own, and once
// stuck past the grace one of them makes room for a new client instead of keeping it out.
TEST_F(ServerTest, AFullServerMakesRoomWithAConnectionTooSlowToProgress) {
  ServerOptions options;
  options.maxConnections = 2;
  options.slowAfter = 300ms;
  options.minRate = 1u << 20;  // a MiB a second
  startServer(
      [&](Request& r, ResponseWriter& w) {
        if (r.path != "/big") return sendText(w, 200, "text/plain", r.path);
        std::string piece(1u << 20, 'x');
        while (w.write(piece)) {
        }
      },
      options);
  // A client that takes 4 KiB of its answer every 20 ms, far below the rate.
  auto trickle = [](RawClient& c, std::atomic<bool>& stop) {
    char buf[4096];
    while (!stop) {
      if (::recv(c.fd(), buf, sizeof buf, MSG_DONTWAIT) == 0) return;
      std::this_thread::sleep_for(20ms);  // the pace itself
    }
  };
  struct Case {
    const char* why;
    std::string sent;
    bool trickles;
  } cases[] = {
      {"connected and sent nothing", "", false},
      {"half a request line", "GET /slow HT", false},
      {"a header without its end", "GET /slow HTTP/1.1\r\nHost: t\r\n", false},
      {"a body that stopped", "POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\n\r\nabc", false},
      {"an answer never read", get("/big"), false},
      {"an answer read a few KiB now and then", get("/big"), true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    std::vector<std::unique_ptr<RawClient>> slow;
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) {
      slow.push_back(std::make_unique<RawClient>(port()));
      if (!tc.sent.empty()) {
        ASSERT_TRUE(slow.back()->send(tc.sent));
      }
      if (tc.trickles) readers.emplace_back(trickle, std::ref(*slow.back()), std::ref(stop));
    }
    ASSERT_TRUE(eventually([&] { return server_->activeConnections() == 2; }));
    EXPECT_TRUE(eventually(
        [&] {
          RawClient fresh(port());
          auto r = fresh.roundTrip(get("/new"));
          return r && r->status == 200 && r->body == "/new";
        },
        5s))
        << "a new client is still refused";
    stop = true;
    for (auto& t : readers) t.join();
    slow.clear();
    ASSERT_TRUE(eventually([&] { return server_->activeConnections() == 0; }, 5s));
  }
}

// Only a client the server waits on can be too slow: a handler at work, or an answer taken at
// a good pace, keeps its place however long it lasts.
TEST_F(ServerTest, AFullServerKeepsConnectionsThatMove) {
  ServerOptions options;
  options.maxConnections = 2;
  options.slowAfter = 100ms;
  options.minRate = 1u << 20;
  Holding holding([](Request&, ResponseWriter& w) {
    std::string piece(256u << 10, 'x');
    while (w.write(piece)) {
    }
  });
  startServer(holding.handler(), options);
  RawClient working(port()), reading(port());
  ASSERT_TRUE(holding.fill({&working}));
  ASSERT_TRUE(reading.send(get("/fast")));
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> got{0};
  std::thread reader([&] {
    char buf[1u << 16];
    while (!stop) {
      ssize_t n = ::recv(reading.fd(), buf, sizeof buf, 0);
      if (n <= 0) return;
      got += static_cast<std::uint64_t>(n);
    }
  });
  ASSERT_TRUE(eventually([&] { return got.load() > (8u << 20); }));
  std::this_thread::sleep_for(300ms);  // well past the grace
  {
    RawClient extra(port());
    auto r = extra.roundTrip(get("/extra"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
  }
  stop = true;
  reading.shutdownWrite();
  ::shutdown(reading.fd(), SHUT_RD);
  reader.join();
  holding.open();
  auto answer = working.read();
  ASSERT_TRUE(answer) << "the working connection was kept";
  EXPECT_EQ(answer->body, "/hold");
}

// One client address holds at most its share; past it that address is refused (or makes room
// among its own connections), while another address is still served.
TEST_F(ServerTest, ConnectionsPerAddressAreBounded) {
  ServerOptions options;
  options.maxConnections = 8;
  options.maxConnectionsPerAddress = 2;
  Holding holding;
  startServer(holding.handler(), options);
  RawClient a(port(), "127.0.0.1"), b(port(), "127.0.0.1");
  ASSERT_TRUE(holding.fill({&a, &b}));
  {
    RawClient same(port(), "127.0.0.1");
    auto r = same.roundTrip(get("/same"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503) << "a third from one address";
  }
  {
    RawClient other(port(), "127.0.0.2");
    ASSERT_TRUE(other.connected());
    auto r = other.roundTrip(get("/other"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << "another address has room";
  }
  holding.open();
  ASSERT_TRUE(a.read());
  ASSERT_TRUE(b.read());
  // Both now wait for their next request: a new one from the address takes the place of one.
  ASSERT_TRUE(eventually([&] {
    RawClient again(port(), "127.0.0.1");
    auto r = again.roundTrip(get("/again"));
    return r && r->status == 200;
  }));
}

// Clients that hang up in the middle of their requests give their address's room back at once,
// although their handlers take a while yet to wind down (a remote call ending): a client that
// closes its connections and opens new ones right away is served, not refused as full.
TEST_F(ServerTest, ConnectionsWhoseClientsHungUpHoldNoRoom) {
  ServerOptions options;
  options.maxConnectionsPerAddress = 2;
  Gate windDown;
  std::atomic<int> arrived{0}, abandoned{0};
  startServer(
      [&](Request& r, ResponseWriter& w) {
        if (r.path != "/abandoned") return sendPath(r, w);
        ++arrived;
        if (!eventually([&] { return r.ctx.done(); })) return;
        ++abandoned;
        windDown.wait();
      },
      options);
  {
    RawClient a(port(), "127.0.0.1"), b(port(), "127.0.0.1");
    ASSERT_TRUE(a.send(get("/abandoned")));
    ASSERT_TRUE(b.send(get("/abandoned")));
    ASSERT_TRUE(eventually([&] { return arrived.load() == 2; }));
  }
  ASSERT_TRUE(eventually([&] { return abandoned.load() == 2; })) << "the hang-ups went unnoticed";
  RawClient again(port(), "127.0.0.1");
  auto r = again.roundTrip(get("/again"));
  windDown.open();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "/again");
}

// The same before the server has noticed anything: a connection whose client has closed its
// side (here with its request under way, as a client that went away may leave a last request
// unread) makes room for the address's new one, which is served rather than refused.
TEST_F(ServerTest, AFullAddressMakesRoomWithAConnectionItsClientClosed) {
  ServerOptions options;
  options.maxConnectionsPerAddress = 2;
  Holding holding;
  startServer(holding.handler(), options);
  RawClient a(port(), "127.0.0.1"), b(port(), "127.0.0.1");
  ASSERT_TRUE(holding.fill({&a, &b}));
  ASSERT_TRUE(a.shutdownWrite());
  RawClient again(port(), "127.0.0.1");
  auto r = again.roundTrip(get("/again"));
  holding.open();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto kept = b.read();
  ASSERT_TRUE(kept) << "the connection still sending lost its place";
  EXPECT_EQ(kept->body, "/hold");
}

// A client that stops reading holds its connection only for the idle timeout: the send that
// makes no progress fails, which ends the request's context, and the connection closes. Pauses
// shorter than the timeout cost nothing, however long they add up to.
TEST_F(ServerTest, ASendWithoutProgressForTheIdleTimeoutEndsTheConnection) {
  constexpr auto kIdle = 300ms;
  constexpr std::size_t kSlowBody = 16u << 20;
  ServerOptions options;
  options.idleTimeout = kIdle;
  std::atomic<bool> ended{false}, writeFailed{false}, ctxEnded{false};
  startServer(
      [&](Request& r, ResponseWriter& w) {
        std::string piece(1u << 20, 'x');
        if (r.path == "/slow") {
          w.setHeader("Content-Length", std::to_string(kSlowBody));
          for (std::size_t sent = 0; sent < kSlowBody; sent += piece.size())
            if (!w.write(piece)) return;
          return;
        }
        // Far more than any socket buffers hold.
        bool ok = true;
        for (int i = 0; i < 1024 && ok; ++i) ok = static_cast<bool>(w.write(piece));
        writeFailed = !ok;
        ctxEnded = r.ctx.done();
        ended = true;
      },
      options);
  {
    SCOPED_TRACE("never reads");
    RawClient c(port());
    auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.send(get("/stuck")));
    ASSERT_TRUE(eventually([&] { return ended.load(); }, 5s)) << "the handler is still blocked in a send";
    EXPECT_GE(std::chrono::steady_clock::now() - asked, kIdle - 50ms);
    EXPECT_TRUE(writeFailed.load());
    EXPECT_TRUE(ctxEnded.load()) << "work feeding the answer must learn that it is abandoned";
    EXPECT_TRUE(eventually([&] { return server_->activeConnections() == 0; }, 5s));
    EXPECT_TRUE(c.closedByPeer(5s));
  }
  {
    SCOPED_TRACE("reads with pauses shorter than the timeout");
    RawClient c(port());
    // A small receive buffer, so that the server's sends wait for each pause.
    int small = 64 << 10;
    ASSERT_EQ(::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    ASSERT_TRUE(c.send(get("/slow")));
    std::string raw;
    char buf[65536];
    std::size_t nextPause = 2u << 20;
    for (;;) {
      ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
      if (n <= 0) break;
      raw.append(buf, static_cast<std::size_t>(n));
      auto split = raw.find("\r\n\r\n");
      if (split != std::string::npos && raw.size() - split - 4 == kSlowBody) break;
      if (raw.size() >= nextPause) {
        std::this_thread::sleep_for(kIdle / 2);  // the stimulus itself, not a wait for something
        nextPause += 2u << 20;
      }
    }
    auto split = raw.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    EXPECT_EQ(raw.size() - split - 4, kSlowBody) << "the answer was cut during a pause";
  }
}

// How the body is framed decides whether the client can find its end and reuse the connection.
TEST_F(ServerTest, ResponseFramingFollowsLengthVersionAndMethod) {
  startServer([](Request& r, ResponseWriter& w) {
    if (r.path == "/again") return sendText(w, 200, "text/plain", "again");
    if (!r.header("X-Set-Length").empty()) w.setHeader("Content-Length", "11");
    (void)w.write("hello ");
    (void)w.write("world");
  });
  struct Case {
    const char* name;
    std::string request;
    bool head;
    bool chunked;
    std::string body;
    std::string contentLength;
    std::string connection;
    bool reusable;
  };
  const Case cases[] = {
      {"length set", "GET / HTTP/1.1\r\nX-Set-Length: 1\r\n\r\n", false, false, "hello world", "11", "", true},
      {"no length: chunked", "GET / HTTP/1.1\r\n\r\n", false, true, "hello world", "", "", true},
      {"HTTP/1.0 without length: ends with the connection", "GET / HTTP/1.0\r\n\r\n", false, false, "hello world", "",
       "close", false},
      {"HTTP/1.0 keep-alive with length", "GET / HTTP/1.0\r\nConnection: keep-alive\r\nX-Set-Length: 1\r\n\r\n", false,
       false, "hello world", "11", "keep-alive", true},
      {"HTTP/1.0 keep-alive without length", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, false,
       "hello world", "", "close", false},
      {"HEAD with length drops the body", "HEAD / HTTP/1.1\r\nX-Set-Length: 1\r\n\r\n", true, false, "", "11", "",
       true},
      {"HEAD without length", "HEAD / HTTP/1.1\r\n\r\n", true, false, "", "", "", true},
      {"client asks to close", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false, true, "hello world", "", "close",
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(port());
    auto r = c.roundTrip(tc.request, tc.head);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->chunked, tc.chunked);
    EXPECT_EQ(r->body, tc.body);
    EXPECT_EQ(r->header("Content-Length"), tc.contentLength);
    EXPECT_EQ(r->header("Connection"), tc.connection);
    EXPECT_FALSE(r->header("Date").empty());
    if (tc.reusable) {
      auto again = c.roundTrip(get("/again"));
      ASSERT_TRUE(again);
      EXPECT_EQ(again->body, "again");
    } else {
      EXPECT_TRUE(c.closedByPeer(5s));
    }
  }
}

TEST_F(ServerTest, AnswerCompletedAfterHandlerReturns) {
  startServer([](Request& r, ResponseWriter& w) {
    if (r.path == "/nothing") return;
    if (r.path == "/no-content") return w.writeHeader(204);
    if (r.path == "/status-only") return w.writeHeader(404);
    if (r.path == "/write-after-204") {
      w.writeHeader(204);
      if (w.write("x")) w.setHeader("X-Unexpected", "1");
    }
  });
  struct Case {
    std::string path;
    int status;
    std::string contentLength;
    bool chunked;
  };
  const Case cases[] = {
      {"/nothing", 200, "0", false},  // an untouched writer is an empty 200
      {"/no-content", 204, "", false},
      {"/status-only", 404, "", true},
      {"/write-after-204", 204, "", false},  // a 204 cannot carry a body
  };
  RawClient c(port());  // all on one connection: each answer must be framed exactly
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto r = c.roundTrip(get(tc.path));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->header("Content-Length"), tc.contentLength);
    EXPECT_EQ(r->chunked, tc.chunked);
    EXPECT_EQ(r->body, "");
  }
}

TEST_F(ServerTest, DeclaredLengthIsEnforced) {
  std::promise<std::string> overrun;
  startServer([&](Request& r, ResponseWriter& w) {
    if (r.path == "/short") {
      w.setHeader("Content-Length", "100");
      (void)w.write("0123456789");
      return;
    }
    w.setHeader("Content-Length", "3");
    auto st = w.write("abcdef");
    overrun.set_value(st ? "" : st.error().message());
    (void)w.write("abc");
  });
  {
    // A body cut short must end the connection, or the client would wait for the rest forever.
    RawClient c(port());
    ASSERT_TRUE(c.send(get("/short")));
    std::string raw = c.readToEnd(5s);
    EXPECT_TRUE(c.closedByPeer(0ms));
    EXPECT_NE(raw.find("Content-Length: 100\r\n"), std::string::npos);
    EXPECT_EQ(raw.substr(raw.size() - 12), "\r\n0123456789");
  }
  {
    RawClient c(port());
    auto r = c.roundTrip(get("/over"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "abc");
    EXPECT_EQ(overrun.get_future().get(), "http: wrote more than the declared Content-Length");
  }
}

TEST_F(ServerTest, KeepAliveReusesOneConnection) {
  std::mutex mu;
  std::vector<std::string> remotes;
  startServer([&](Request& r, ResponseWriter& w) {
    {
      std::lock_guard lk(mu);
      remotes.push_back(r.remoteAddr);
    }
    sendText(w, 200, "text/plain", r.path);
  });
  RawClient c(port());
  for (auto path : {"/one", "/two", "/three"}) {
    auto r = c.roundTrip(get(path));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, path);
  }
  EXPECT_EQ(server_->activeConnections(), 1u);
  ASSERT_EQ(remotes.size(), 3u);
  EXPECT_EQ(remotes[0].rfind("127.0.0.1:", 0), 0u) << remotes[0];
  EXPECT_EQ(remotes[0], remotes[1]);
  EXPECT_EQ(remotes[1], remotes[2]);
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  startServer([](Request& r, ResponseWriter& w) { sendText(w, 200, "text/plain", r.path + ":" + r.body); });
  RawClient c(port());
  ASSERT_TRUE(c.send("POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyzGET /b HTTP/1.1\r\n\r\nGET /c HTTP/1.1\r\n\r\n"));
  for (auto want : {"/a:xyz", "/b:", "/c:"}) {
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, want);
  }
}

TEST_F(ServerTest, RequestBodiesReachTheHandlerWhole) {
  ServerOptions options;
  options.bodyLimit = 10;
  startServer(echo, options);
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;  // as the handler saw it
  };
  const Case cases[] = {
      {"length", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 200, "abc"},
      {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 200,
       "abcde"},
      {"at the limit", "PUT / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789", 200, "0123456789"},
      {"length over the limit", "PUT / HTTP/1.1\r\nContent-Length: 11\r\n\r\n0123456789X", 413, ""},
      {"chunks over the limit",
       "PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n6\r\n6789AB\r\n0\r\n\r\n", 413, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(port());
    auto r = c.roundTrip(tc.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    if (tc.status == 200) {
      EXPECT_EQ(r->body.substr(r->body.rfind('\n') + 1), tc.body);
    } else {
      EXPECT_TRUE(c.closedByPeer(5s));
    }
  }
}

// True once `dir` holds no entries, waiting at most `within`.
bool emptiesWithin(const std::string& dir, std::chrono::milliseconds within) {
  return eventually(
      [&] {
        std::error_code ec;
        return std::filesystem::is_empty(dir, ec) && !ec;
      },
      within);
}

// Above the threshold a body goes to a file that the handler reads and the server removes after
// it; at or below, it stays in memory. The body limit holds either way.
TEST_F(ServerTest, LargeBodiesAreSpooledToAFile) {
  testing::TempDir tmp("httpd-spool-");
  const std::string dir = tmp.path.string();
  ServerOptions options;
  options.bodyLimit = 100;
  options.spoolDir = dir;
  options.spoolThreshold = 10;
  startServer(
      [](Request& r, ResponseWriter& w) {
        if (!r.bodyFile) return sendText(w, 200, "text/plain", "memory:" + r.body);
        EXPECT_TRUE(r.body.empty()) << "a spooled body is not held in memory too";
        EXPECT_TRUE(std::filesystem::exists(r.bodyFile->path));
        std::string content(r.bodyFile->size, '\0');
        ssize_t n = ::pread(r.bodyFile->fd, content.data(), content.size(), 0);
        EXPECT_EQ(n, static_cast<ssize_t>(content.size()));
        sendText(w, 200, "text/plain", "file:" + content);
      },
      options);
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string seen;  // by the handler
  };
  const Case cases[] = {
      {"short", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 200, "memory:abc"},
      {"at the threshold", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789", 200, "memory:0123456789"},
      {"length above the threshold", "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n0123456789A", 200,
       "file:0123456789A"},
      {"chunks within the threshold",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 200, "memory:abcde"},
      {"chunks growing past the threshold",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n6\r\n6789AB\r\n0\r\n\r\n", 200,
       "file:0123456789AB"},
      {"length over the limit", "POST / HTTP/1.1\r\nContent-Length: 101\r\n\r\n" + std::string(101, 'x'), 413, ""},
      {"chunks over the limit",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3c\r\n" + std::string(60, 'x') + "\r\n3c\r\n" +
           std::string(60, 'y') + "\r\n0\r\n\r\n",
       413, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(port());
    auto r = c.roundTrip(tc.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    if (tc.status == 200) {
      EXPECT_EQ(r->body, tc.seen);
    } else {
      EXPECT_TRUE(c.closedByPeer(5s));
    }
    EXPECT_TRUE(emptiesWithin(dir, 5s)) << "a spooled body stayed behind";
  }
}

TEST_F(ServerTest, UnwritableSpoolIs500) {
  std::atomic<int> calls{0};
  ServerOptions options;
  options.spoolDir = "/nonexistent/spool";
  options.spoolThreshold = 4;
  startServer(
      [&](Request& r, ResponseWriter& w) {
        ++calls;
        sendText(w, 200, "text/plain", r.body);
      },
      options);
  RawClient big(port());
  auto r = big.roundTrip("POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n01234");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(calls.load(), 0);
  RawClient small(port());
  r = small.roundTrip("POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\n0123");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "0123") << "a body that fits in memory needs no spool";
}

TEST_F(ServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  startServer(echo);
  RawClient c(port());
  // Without the interim answer, clients that ask for it stall before sending the body.
  auto interim = c.roundTrip("PUT /up HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.send("hello"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "PUT\n/up\n\n\nhello");
}

TEST_F(ServerTest, HeaderReadTimeLimit) {
  std::atomic<int> calls{0};
  startServer(
      [&](Request&, ResponseWriter& w) {
        ++calls;
        sendText(w, 200, "text/plain", "ok");
      },
      ServerOptions{200ms, ServerOptions{}.bodyLimit});
  {
    SCOPED_TRACE("header never finished");
    RawClient c(port());
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: t\r\n"));
    EXPECT_TRUE(c.closedByPeer(5s));
  }
  {
    SCOPED_TRACE("nothing sent");
    RawClient c(port());
    EXPECT_TRUE(c.closedByPeer(5s));
  }
  EXPECT_EQ(calls.load(), 0);
  {
    SCOPED_TRACE("header in pieces within the limit");
    RawClient c(port());
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\n"));
    ASSERT_TRUE(c.sentAcknowledged());  // the pieces arrive apart
    auto r = c.roundTrip("Host: t\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  {
    SCOPED_TRACE("idle keep-alive is not a slow header");
    RawClient c(port());
    ASSERT_TRUE(c.roundTrip(get("/")));
    // A silent connection opened after this one being cut shows that the limit has passed
    // for this one too.
    RawClient later(port());
    ASSERT_TRUE(later.closedByPeer(5s));
    auto r = c.roundTrip(get("/"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

// The remote transfer behind a request must stop when its client goes away, whether the handler
// is writing or blocked waiting for data to forward.
TEST_F(ServerTest, ClientHangupEndsRequestContext) {
  struct Seen {
    Gate arrived, gone, ended;
    std::atomic<bool> ctxDone{false};
  };
  std::shared_ptr<Seen> seen;
  std::mutex mu;
  startServer([&](Request& r, ResponseWriter& w) {
    std::shared_ptr<Seen> s;
    {
      std::lock_guard lk(mu);
      s = seen;
    }
    if (r.path == "/headers-then-wait") w.writeHeader(200);
    s->arrived.open();
    if (r.path == "/stream") {
      std::string block(64 << 10, 'x');
      auto until = std::chrono::steady_clock::now() + 10s;
      while (!r.ctx.done() && std::chrono::steady_clock::now() < until && w.write(block)) {
      }
    } else {
      if (r.path == "/wait-then-write") {
        s->gone.wait();
        (void)w.write("late");
      }
      r.ctx.waitFor(10s);
    }
    s->ctxDone = r.ctx.done();
    s->ended.open();
  });
  struct Case {
    std::string request;
    bool reset;  // the client resets the connection instead of closing it in order
  };
  const Case cases[] = {
      {get("/wait"), false},
      {get("/wait"), true},
      {get("/headers-then-wait"), false},
      {get("/stream"), false},
      // No interim answer exists in HTTP/1.0 to find out early: the client's socket refuses
      // the first bytes of the answer instead.
      {"GET /wait-then-write HTTP/1.0\r\n\r\n", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request + (tc.reset ? "reset" : "closed"));
    {
      std::lock_guard lk(mu);
      seen = std::make_shared<Seen>();
    }
    auto s = seen;
    RawClient c(port());
    ASSERT_TRUE(c.send(tc.request));
    ASSERT_TRUE(s->arrived.wait());
    if (tc.reset) {
      ASSERT_TRUE(c.reset());
    } else {
      c.close();
    }
    s->gone.open();
    ASSERT_TRUE(s->ended.wait(20s));
    EXPECT_TRUE(s->ctxDone.load());
  }
}

// A client may send its request and then shut down its sending side: that end of input is not
// a hang-up, and the answer must arrive whole (after an interim answer, for HTTP/1.1).
TEST_F(ServerTest, HalfClosedClientGetsTheWholeAnswer) {
  struct Seen {
    Gate arrived, finSent;
  };
  std::shared_ptr<Seen> seen;
  std::mutex mu;
  startServer([&](Request& r, ResponseWriter& w) {
    std::shared_ptr<Seen> s;
    {
      std::lock_guard lk(mu);
      s = seen;
    }
    s->arrived.open();
    s->finSent.wait();
    // Were the end of input taken for a hang-up, the context would end within moments: wait
    // for that, bounded, and give up the answer as a proxy whose request was cancelled does.
    if (r.ctx.waitFor(500ms)) return w.abort();
    for (auto piece : {"one ", "two ", "three"})
      if (!w.write(piece)) return;
  });
  struct Case {
    const char* name;
    std::string request;
    bool whileHandlerRuns;  // otherwise the end of input follows the request at once
  };
  const Case cases[] = {
      {"with the request", get("/"), false},
      {"while the handler runs", get("/"), true},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    {
      std::lock_guard lk(mu);
      seen = std::make_shared<Seen>();
    }
    auto s = seen;
    RawClient c(port());
    ASSERT_TRUE(c.send(tc.request));
    if (tc.whileHandlerRuns) {
      ASSERT_TRUE(s->arrived.wait());
    }
    ASSERT_TRUE(c.shutdownWrite());
    s->finSent.open();
    auto r = c.read();
    while (r && r->status / 100 == 1) r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "one two three");
    EXPECT_TRUE(c.closedByPeer(5s)) << "nothing more can come from the client";
  }
}

TEST_F(ServerTest, RequestContextEndsWhenHandlerReturns) {
  std::promise<base::Context> kept;
  startServer([&](Request& r, ResponseWriter& w) {
    EXPECT_FALSE(r.ctx.done());
    kept.set_value(r.ctx);
    sendText(w, 200, "text/plain", "ok");
  });
  RawClient c(port());
  ASSERT_TRUE(c.roundTrip(get("/")));
  // The answer can reach the client before the handler has returned, so wait for it.
  EXPECT_TRUE(kept.get_future().get().waitFor(10s));
}

TEST_F(ServerTest, GracefulShutdownLetsInFlightRequestFinish) {
  Gate arrived, release;
  std::atomic<bool> ctxEndedEarly{false};
  startServer([&](Request& r, ResponseWriter& w) {
    if (r.path == "/slow") {
      arrived.open();
      release.wait();
      ctxEndedEarly = r.ctx.done();
    }
    sendText(w, 200, "text/plain", "done " + r.path);
  });
  RawClient idle(port());
  ASSERT_TRUE(idle.roundTrip(get("/first")));

  RawClient busy(port());
  ASSERT_TRUE(busy.send(get("/slow")));
  ASSERT_TRUE(arrived.wait());

  auto stopped =
      std::async(std::launch::async, [&] { return server_->shutdown(base::Context::background().withTimeout(10s)); });
  // The listener closes and idle connections go at once, while the request is still running.
  EXPECT_TRUE(idle.closedByPeer(5s));
  EXPECT_TRUE(eventually([&] { return !RawClient(port()).connected(); }, 5s));
  EXPECT_EQ(stopped.wait_for(0ms), std::future_status::timeout);

  release.open();
  auto r = busy.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done /slow");
  EXPECT_EQ(r->header("Connection"), "close");
  auto st = stopped.get();
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_FALSE(ctxEndedEarly.load());
  EXPECT_EQ(server_->activeConnections(), 0u);
}

TEST_F(ServerTest, ShutdownForceClosesAfterDeadline) {
  Gate arrived, ended;
  std::atomic<bool> ctxDone{false};
  startServer([&](Request& r, ResponseWriter&) {
    arrived.open();
    r.ctx.waitFor(30s);
    ctxDone = r.ctx.done();
    ended.open();
  });
  RawClient c(port());
  ASSERT_TRUE(c.send(get("/")));
  ASSERT_TRUE(arrived.wait());
  auto st = server_->shutdown(base::Context::background().withTimeout(200ms));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::is(st.error(), base::errDeadlineExceeded()));
  ASSERT_TRUE(ended.wait());
  EXPECT_TRUE(ctxDone.load());
  EXPECT_TRUE(c.closedByPeer(5s));
}

TEST_F(ServerTest, ServeReturnsSuccessAfterStop) {
  for (bool graceful : {true, false}) {
    SCOPED_TRACE(graceful ? "shutdown" : "close");
    Gate arrived;
    std::atomic<bool> ctxDone{false};
    Server s([&](Request& r, ResponseWriter&) {
      arrived.open();
      r.ctx.waitFor(30s);
      ctxDone = r.ctx.done();
    });
    ASSERT_TRUE(s.listen("127.0.0.1:0"));
    auto served = std::async(std::launch::async, [&] { return s.serve(); });
    RawClient c(s.port());
    ASSERT_TRUE(c.send(get("/")));
    ASSERT_TRUE(arrived.wait());
    if (graceful) {
      EXPECT_FALSE(s.shutdown(base::Context::background().withTimeout(100ms)));
    } else {
      s.close();  // ends the running request too
      EXPECT_TRUE(c.closedByPeer(5s));
    }
    ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
    auto st = served.get();
    EXPECT_TRUE(st) << st.error().message();
  }
}

TEST_F(ServerTest, ServesManyConnectionsAtOnce) {
  constexpr int kClients = 64;
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  // Every handler holds its answer until all clients are inside, which only a server that
  // serves the connections concurrently can get to.
  startServer([&](Request& r, ResponseWriter& w) {
    std::unique_lock lk(mu);
    ++waiting;
    cv.notify_all();
    bool all = cv.wait_for(lk, 20s, [&] { return waiting >= kClients; });
    lk.unlock();
    sendText(w, all ? 200 : 503, "text/plain", r.path);
  });
  std::vector<std::future<int>> results;
  for (int i = 0; i < kClients; ++i) {
    results.push_back(std::async(std::launch::async, [this, i] {
      RawClient c(port());
      auto r = c.roundTrip(get("/" + std::to_string(i)));
      return r && r->body == "/" + std::to_string(i) ? r->status : -1;
    }));
  }
  for (auto& f : results) EXPECT_EQ(f.get(), 200);
}

TEST_F(ServerTest, LargeBodiesStreamIntact) {
  // Several MiB in odd-sized pieces, both framings: catches partial-send and chunk-size mistakes.
  constexpr size_t kSize = 6u << 20;
  startServer([](Request& r, ResponseWriter& w) {
    if (r.path == "/length") w.setHeader("Content-Length", std::to_string(kSize));
    std::string block(100003, '\0');
    size_t sent = 0;
    while (sent < kSize) {
      size_t n = std::min(block.size(), kSize - sent);
      for (size_t i = 0; i < n; ++i) block[i] = static_cast<char>((sent + i) % 251);
      if (!w.write(block.data(), n)) return;
      sent += n;
    }
  });
  for (std::string path : {"/length", "/chunked"}) {
    SCOPED_TRACE(path);
    RawClient c(port());
    auto r = c.roundTrip(get(path));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->body.size(), kSize);
    size_t bad = 0;
    for (size_t i = 0; i < kSize; ++i)
      if (r->body[i] != static_cast<char>(i % 251)) ++bad;
    EXPECT_EQ(bad, 0u);
  }
}

TEST_F(ServerTest, AbortDropsConnectionWithoutAnswer) {
  std::promise<bool> writeFailed;
  startServer([&](Request& r, ResponseWriter& w) {
    w.abort();
    writeFailed.set_value(!w.write("late"));
    EXPECT_TRUE(r.ctx.done());
  });
  RawClient c(port());
  ASSERT_TRUE(c.send(get("/")));
  EXPECT_EQ(c.readToEnd(5s), "");
  EXPECT_TRUE(c.closedByPeer(0ms));
  EXPECT_TRUE(writeFailed.get_future().get());
}

TEST(ServerListen, ErrorsNameTheAddress) {
  Server first([](Request&, ResponseWriter&) {});
  ASSERT_TRUE(first.listen("127.0.0.1:0"));
  EXPECT_EQ(first.address(), "127.0.0.1:" + std::to_string(first.port()));
  struct Case {
    std::string address, error;
  };
  const Case cases[] = {
      {first.address(), "listen tcp " + first.address() + ": bind: 地址已被占用"},
      {"8080", "listen tcp 8080: address 8080: missing port in address"},
      // The resolver would wrap these to 34463 and 0 and listen there.
      {"127.0.0.1:99999", "listen tcp 127.0.0.1:99999: address 99999: invalid port"},
      {"127.0.0.1:65536", "listen tcp 127.0.0.1:65536: address 65536: invalid port"},
      {"127.0.0.1:00000065536", "listen tcp 127.0.0.1:00000065536: address 00000065536: invalid port"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.address);
    Server s([](Request&, ResponseWriter&) {});
    auto st = s.listen(tc.address);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), tc.error);
  }
}

TEST(ServerListen, AddressFormsBindLoopback) {
  for (std::string address : {"127.0.0.1:0", "localhost:0"}) {
    SCOPED_TRACE(address);
    Server s([](Request&, ResponseWriter& w) { sendText(w, 200, "text/plain", "here"); });
    ASSERT_TRUE(s.start(address));
    EXPECT_NE(s.port(), 0);
    EXPECT_EQ(s.address(), "127.0.0.1:" + std::to_string(s.port()));
    RawClient c(s.port());
    auto r = c.roundTrip(get("/"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "here");
  }
}

TEST(Headers, LookupIgnoresCaseAndTakesTheLast) {
  Headers h = {{"Content-Type", "a"}, {"X-One", "1"}, {"content-type", "b"}};
  EXPECT_EQ(headerValue(h, "CONTENT-TYPE"), "b");
  EXPECT_EQ(headerValue(h, "x-one"), "1");
  EXPECT_EQ(headerValue(h, "missing"), "");
}

}  // namespace
}  // namespace netdrift::httpd
