#include "base/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "support/pattern.h"
#include "support/ports.h"
#include "support/scripted_server.h"

// Most cases run against the scripted server. The raw server below writes bytes as given, for
// what a real server would not produce on demand: reason phrases of its own or none, chunk
// boundaries, exact connection counts. Each connection runs on a thread of its own and stays
// open until the handler says otherwise.
namespace netdrift::testing {
namespace {

struct RawRequest {
  std::string method, target, body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool has(std::string_view name) const {
    for (const auto& h : headers)
      if (base::equalFold(h.first, name)) return true;
    return false;
  }
  std::string header(std::string_view name) const {
    std::string v;
    for (const auto& h : headers)
      if (base::equalFold(h.first, name)) v = h.second;
    return v;
  }
};

class RawConn {
 public:
  RawConn(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}

  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Blocks until the client closes the connection or the server stops.
  void waitClosed() {
    char buf[4096];
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0 && ::recv(fd_, buf, sizeof buf, 0) <= 0) return;
    }
  }

  // Reads one request; false when the client went away.
  bool readRequest(RawRequest& req) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return false;
    std::string_view head(buf_.data(), end);
    size_t lineEnd = head.find("\r\n");
    std::string_view first = head.substr(0, lineEnd);
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    req = RawRequest{};
    req.method = std::string(first.substr(0, sp1));
    req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
    while (lineEnd != std::string_view::npos) {
      size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      std::string_view line = head.substr(start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(base::trimSpace(line.substr(colon + 1))));
    }
    buf_.erase(0, end + 4);
    size_t length = req.has("Content-Length") ? std::stoul(req.header("Content-Length")) : 0;
    while (buf_.size() < length)
      if (!fill()) return false;
    req.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return true;
  }

 private:
  bool fill() {
    char tmp[65536];
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(n));
      return true;
    }
    return false;
  }

  int fd_;
  const std::atomic<bool>& stopping_;
  std::string buf_;
};

class RawServer {
 public:
  // Answers one request; returns false to close the connection afterwards.
  using Handler = std::function<bool(RawConn&, const RawRequest&)>;

  explicit RawServer(Handler handler) : handler_(std::move(handler)) {
    auto listener = netdrift::testing::listenOnLoopback(64);
    listenFd_ = listener.fd;
    port_ = listener.port;
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~RawServer() {
    stopping_ = true;
    acceptor_.join();
    ::close(listenFd_);
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int connections() const { return connections_; }
  std::vector<RawRequest> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      pollfd p{listenFd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0) continue;
      ++connections_;
      std::lock_guard lk(mu_);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    RawConn conn(fd, stopping_);
    RawRequest req;
    while (conn.readRequest(req)) {
      {
        std::lock_guard lk(mu_);
        requests_.push_back(req);
      }
      if (!handler_(conn, req)) break;
    }
    ::close(fd);
  }

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> threads_;
  std::vector<RawRequest> requests_;
};

// A loopback socket that listens but is never accepted from: the kernel completes handshakes
// and takes in what fits its buffers, and no answer ever comes. With `full` the accept queue is
// filled first, so that a further connection attempt is never answered at all.
class SilentListener {
 public:
  explicit SilentListener(bool full = false) {
    auto listener = netdrift::testing::listenOnLoopback(full ? 0 : 16);
    fd_ = listener.fd;
    port_ = listener.port;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(listener.port);
    // Connects until one attempt stays unanswered: the queue is then full.
    for (int i = 0; full && i < 16; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      pollfd p{c, POLLOUT, 0};
      if (::poll(&p, 1, 200) <= 0) {
        ::close(c);
        break;
      }
      fillers_.push_back(c);
    }
  }
  ~SilentListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// Takes one request at a steady pace, a chunk at a time, then answers "ok". Its receive buffer
// is one chunk, so the sender sees each chunk taken.
class SlowReader {
 public:
  SlowReader(size_t chunk, std::chrono::milliseconds pace) {
    auto listener = netdrift::testing::listenOnLoopback(4, static_cast<int>(chunk));
    fd_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this, chunk, pace] {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return;
      int c = ::accept(fd_, nullptr, nullptr);
      std::string got;
      std::vector<char> buf(chunk);
      size_t want = std::string::npos;
      while (got.size() < want) {
        ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        got.append(buf.data(), static_cast<size_t>(n));
        if (size_t end = got.find("\r\n\r\n"); want == std::string::npos && end != std::string::npos) {
          size_t at = got.find("Content-Length: ");
          want = end + 4 + std::stoul(got.substr(at + 16));
        }
        std::this_thread::sleep_for(pace);
      }
      received_ = got.size();
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~SlowReader() {
    thread_.join();
    ::close(fd_);
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<size_t> received_{0};
  std::thread thread_;
};

// "HTTP/1.1 200 OK" answer with a body of known length.
inline std::string rawAnswer(std::string_view statusLine, std::string_view body, std::string_view extraHeaders = "") {
  return std::string(statusLine) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extraHeaders) + "\r\n" + std::string(body);
}

}  // namespace
}  // namespace netdrift::testing

namespace netdrift::base {
namespace {

using netdrift::testing::RawConn;
using netdrift::testing::RawRequest;
using netdrift::testing::pattern;
using netdrift::testing::RawServer;
using netdrift::testing::rawAnswer;
using netdrift::testing::ScriptedAnswer;
using netdrift::testing::ScriptedServer;
using netdrift::testing::SilentListener;
using netdrift::testing::SlowReader;
using ::testing::AnyOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

HttpRequest get(std::string url, std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpRequest r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

std::unique_ptr<HttpResponse> mustSend(const HttpRequest& req, const Context& ctx = Context::background()) {
  auto resp = HttpClient::shared().send(ctx, req);
  if (!resp) ADD_FAILURE() << "send: " << resp.error().message();
  return resp ? std::move(*resp) : nullptr;
}

TEST(HttpClient, AnswerStatusHeadersAndBody) {
  ScriptedServer server;
  ScriptedAnswer answer;
  answer.status = 201;
  answer.body = "hello";
  answer.headers = {{"X-Twice", "first"}, {"x-twice", "second"}};
  server.script("GET", "/things", {answer});
  auto resp = mustSend(get(server.baseURL() + "/things?k=v"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status(), 201);
  EXPECT_EQ(resp->statusLine(), "201 Created");
  EXPECT_EQ(resp->header("X-TWICE"), "second") << "the last value wins, names compared without case";
  EXPECT_EQ(resp->header("x-missing"), "");
  EXPECT_EQ(resp->effectiveURL(), server.baseURL() + "/things?k=v");
  auto body = resp->readAll(1 << 20);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "hello");
  auto more = resp->read(std::array<char, 8>{}.data(), 8);
  ASSERT_TRUE(more);
  EXPECT_EQ(*more, 0u) << "the end stays the end";

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].rawQuery, "k=v");
  EXPECT_EQ(reqs[0].header("User-Agent"), HttpClient::defaultUserAgent());
  EXPECT_STREQ(HttpClient::defaultUserAgent(), "netdrift/1.0.1");
}

TEST(HttpClient, StatusLineTakesTheServersReasonOrTheStandardOne) {
  struct Case {
    const char* wire;
    int status;
    const char* line;
    const char* why;
  } cases[] = {
      {"HTTP/1.1 503 Slow Down", 503, "503 Slow Down", "the server's own reason is kept"},
      {"HTTP/1.1 503", 503, "503 Service Unavailable", "no reason: the standard text"},
      {"HTTP/1.1 400 ", 400, "400 Bad Request", "an empty reason counts as none"},
      {"HTTP/1.1 200 All  good ", 200, "200 All  good", "inner spaces stay"},
      {"HTTP/1.1 599", 599, "599", "no reason known for the code"},
  };
  for (const auto& c : cases) {
    RawServer server([&](RawConn& conn, const RawRequest&) { return conn.send(rawAnswer(c.wire, "")); });
    auto resp = mustSend(get(server.url("/")));
    ASSERT_TRUE(resp) << c.wire;
    EXPECT_EQ(resp->status(), c.status) << c.why;
    EXPECT_EQ(resp->statusLine(), c.line) << c.why;
  }
}

// The request line carries the caller's address as given: escapes, "+" and letter case are
// not rewritten, whatever form they take.
TEST(HttpClient, TheAddressGoesOnTheWireAsGiven) {
  RawServer server([](RawConn& c, const RawRequest&) { return c.send(rawAnswer("HTTP/1.1 200 OK", "")); });
  struct Case {
    std::string path;    // after the server's origin
    std::string target;  // in the request line
    const char* why;
  } cases[] = {
      {"/rest/2.0/xpan/file?access_token=a%2Fb&dir=%2Fa+b%2F%C3%BC&method=list",
       "/rest/2.0/xpan/file?access_token=a%2Fb&dir=%2Fa+b%2F%C3%BC&method=list", "a service call"},
      {"/p%20q/%7E~/%2f?x=%2f&y=+&z=%zz", "/p%20q/%7E~/%2f?x=%2f&y=+&z=%zz", "escapes as written, even odd ones"},
      {"/x?y=1#frag", "/x?y=1", "no fragment"},
      {"/a/./b/../c?k=v", "/a/c?k=v", "dot segments are folded"},
      {"", "/", "an empty path asks for the root"},
  };
  for (const auto& c : cases) {
    auto before = server.requests().size();
    auto resp = mustSend(get(server.url(c.path)));
    ASSERT_TRUE(resp) << c.why;
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), before + 1) << c.why;
    EXPECT_EQ(reqs.back().target, c.target) << c.why;
  }
}

TEST(HttpClient, RedirectsResendRangeAndUserAgentAndKeepOnlyTheFinalHeaders) {
  ScriptedServer server;
  auto answer = [](int status, std::string body, httpd::Headers headers) {
    ScriptedAnswer a;
    a.status = status;
    a.body = std::move(body);
    a.headers = std::move(headers);
    return a;
  };
  server.script("GET", "/a", {answer(302, "moved", {{"Location", "/b?x=1"}, {"X-Hop", "a"}})});
  server.script("GET", "/b", {answer(301, "", {{"Location", server.baseURL() + "/c"}, {"X-Hop", "b"}})});
  server.script("GET", "/c", {answer(206, "cde", {{"Content-Range", "bytes 2-4/10"}})});
  auto resp = mustSend(get(server.baseURL() + "/a", {{"Range", "bytes=2-4"}, {"User-Agent", "pan.baidu.com"}}));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status(), 206);
  EXPECT_EQ(resp->statusLine(), "206 Partial Content");
  EXPECT_EQ(resp->header("X-Hop"), "") << "headers of redirect answers are dropped";
  EXPECT_EQ(resp->header("Content-Range"), "bytes 2-4/10");
  EXPECT_EQ(resp->effectiveURL(), server.baseURL() + "/c");
  EXPECT_EQ(resp->readAll(100).value(), "cde") << "bodies of redirect answers are not part of the body";

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].rawQuery, "x=1");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.header("Range"), "bytes=2-4") << r.path;
    EXPECT_EQ(r.header("User-Agent"), "pan.baidu.com") << r.path;
  }
}

TEST(HttpClient, FollowsTenRedirectsButNotEleven) {
  // /hop/N redirects to /hop/N-1; /hop/0 answers.
  RawServer server([](RawConn& c, const RawRequest& r) {
    int n = std::stoi(r.target.substr(5));
    if (n == 0) return c.send(rawAnswer("HTTP/1.1 200 OK", "done"));
    return c.send(rawAnswer("HTTP/1.1 307 Temporary Redirect", "", "Location: /hop/" + std::to_string(n - 1) + "\r\n"));
  });
  auto ok = HttpClient::shared().send(Context::background(), get(server.url("/hop/10")));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*ok)->readAll(100).value(), "done");

  auto tooMany = HttpClient::shared().send(Context::background(), get(server.url("/hop/11?access_token=tkn")));
  ASSERT_FALSE(tooMany);
  EXPECT_THAT(tooMany.error().message(), HasSubstr("Get \"" + server.url("/hop/11") + "\": "));
  EXPECT_THAT(tooMany.error().message(), HasSubstr("redirects"));
  EXPECT_THAT(tooMany.error().message(), Not(HasSubstr("tkn")));
  EXPECT_EQ(server.requests().size(), 11u + 11u) << "the first call made 11 requests, the second stops after 11";
}

TEST(HttpClient, RequestBodies) {
  ScriptedServer server;
  for (const char* method : {"POST", "PUT"}) {
    ScriptedAnswer a;
    a.body = method;
    server.script(method, "/upload", {a});
  }
  const std::string big = pattern(3 * 1024 * 1024 + 17);

  struct Case {
    const char* name;
    std::string method;
    std::string bodyData;
    bool streamed;
    std::string contentType;
    std::string wantBody;
  } cases[] = {
      {"streamed in odd chunks", "POST", "", true, "application/octet-stream", big},
      {"in memory", "POST", "a=1&b=2", false, "application/x-www-form-urlencoded", "a=1&b=2"},
      {"PUT streamed", "PUT", "", true, "", big},
      {"empty POST", "POST", "", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clearRequests();
    HttpRequest req = get(server.baseURL() + "/upload?access_token=tkn");
    req.method = c.method;
    if (!c.contentType.empty()) req.headers.emplace_back("Content-Type", c.contentType);
    size_t offset = 0;
    size_t calls = 0;
    if (c.streamed) {
      req.bodyLength = static_cast<std::int64_t>(big.size());
      req.body = [&](char* buf, size_t size) -> Result<size_t> {
        // Short reads: the client must keep asking until the declared length is reached.
        size_t n = std::min({size, big.size() - offset, size_t(1000) + (calls++ % 7) * 3001});
        std::memcpy(buf, big.data() + offset, n);
        offset += n;
        return n;
      };
    } else {
      req.bodyData = c.bodyData;
    }
    auto resp = mustSend(req);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->readAll(100).value(), c.method);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& got = reqs[0];
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.header("Content-Length"), std::to_string(c.wantBody.size()));
    EXPECT_TRUE(got.body == c.wantBody) << "body of " << got.body.size() << " bytes differs";
    EXPECT_EQ(got.header("Expect"), "") << "no 100-continue round trip";
    EXPECT_EQ(got.header("Transfer-Encoding"), "");
    EXPECT_EQ(got.header("Content-Type"), c.contentType) << "no content type of the client's own";
  }
}

TEST(HttpClient, RequestBodyFailuresEndTheSend) {
  ScriptedServer server;
  server.script("PUT", "/part", {ScriptedAnswer{}});
  const std::string url = server.baseURL() + "/part";
  const Error diskGone = Error::make("read part: disk gone");
  struct Case {
    const char* name;
    std::int64_t length;
    std::function<Result<size_t>(char*, size_t, size_t&)> reader;
    std::string wantText;
    bool wrapsReaderError;
  } cases[] = {
      {"the reader fails", 10000000,
       [&](char* buf, size_t size, size_t& calls) -> Result<size_t> {
         if (calls++ == 2) return fail(diskGone);
         std::memset(buf, 'x', size);
         return size;
       },
       "Put \"" + url + "\": read part: disk gone", true},
      {"the reader ends early", 100,
       [](char* buf, size_t size, size_t& calls) -> Result<size_t> {
         if (calls++ > 0) return size_t(0);
         std::memset(buf, 'x', 40);
         return std::min<size_t>(size, 40);
       },
       "Put \"" + url + "\": http: ContentLength=100 with Body length 40", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t calls = 0;
    HttpRequest req = get(url + "?sign=tkn");
    req.method = "PUT";
    req.bodyLength = c.length;
    req.body = [&](char* buf, size_t size) { return c.reader(buf, size, calls); };
    auto resp = HttpClient::shared().send(Context::background(), req);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().message(), c.wantText);
    EXPECT_EQ(is(resp.error(), diskGone), c.wrapsReaderError);
  }
}

TEST(HttpClient, BodyThroughAnyBufferSizeArrivesInOrder) {
  const std::string body = pattern(1024 * 1024 + 3);
  RawServer server([&](RawConn& c, const RawRequest& r) {
    if (r.method == "HEAD") return c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    if (r.target == "/chunked") {
      std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
      for (size_t at = 0; at < body.size(); at += 50000) {
        size_t n = std::min<size_t>(50000, body.size() - at);
        out += fmt::format("{:x}\r\n", n) + body.substr(at, n) + "\r\n";
      }
      return c.send(out + "0\r\n\r\n");
    }
    return c.send(rawAnswer("HTTP/1.1 200 OK", body));
  });
  for (const char* path : {"/fixed", "/chunked"}) {
    for (size_t bufSize : {size_t(1), size_t(777), size_t(64 * 1024), size_t(4 * 1024 * 1024)}) {
      SCOPED_TRACE(fmt::format("{} read by {}", path, bufSize));
      auto resp = mustSend(get(server.url(path)));
      ASSERT_TRUE(resp);
      std::string got;
      std::vector<char> buf(bufSize);
      for (;;) {
        auto n = resp->read(buf.data(), buf.size());
        ASSERT_TRUE(n) << n.error().message();
        if (*n == 0) break;
        ASSERT_LE(*n, buf.size());
        got.append(buf.data(), *n);
      }
      EXPECT_EQ(got.size(), body.size());
      EXPECT_TRUE(got == body) << "bytes out of order or lost";
    }
  }
  HttpRequest head = get(server.url("/fixed"));
  head.method = "HEAD";
  auto resp = mustSend(head);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(resp->readAll(10).value(), "") << "a HEAD answer has no body";
}

TEST(HttpClient, ReadAllStopsAtTheLimit) {
  const std::string body = pattern(300000);
  ScriptedServer server;
  ScriptedAnswer a;
  a.body = body;
  server.script("GET", "/", {a});
  struct Case {
    size_t limit;
    size_t want;
  } cases[] = {{0, 0}, {10, 10}, {200000, 200000}, {300000, 300000}, {1 << 20, 300000}};
  for (const auto& c : cases) {
    auto resp = mustSend(get(server.baseURL() + "/"));
    ASSERT_TRUE(resp);
    auto got = resp->readAll(c.limit);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->size(), c.want) << "limit " << c.limit;
    EXPECT_TRUE(*got == body.substr(0, c.want));
    resp->close();
    auto after = resp->read(std::array<char, 8>{}.data(), 8);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, 0u) << "reading after close gives the end";
    resp->close();
  }
}

TEST(HttpClient, CancellationEndsAStalledTransferPromptly) {
  ScriptedServer server;
  ScriptedAnswer stallBody;
  stallBody.handler = [](httpd::Request& req, httpd::ResponseWriter& w) {
    w.setHeader("Content-Length", "1000000");
    w.writeHeader(200);
    (void)w.write(std::string(10000, 'x'));
    req.ctx.waitFor(std::chrono::seconds(30));
  };
  server.script("GET", "/stall-body", {stallBody});
  ScriptedAnswer stallHead;
  stallHead.delay = std::chrono::seconds(30);
  server.script("GET", "/stall-head", {stallHead});

  struct Case {
    const char* path;
    bool deadline;
  } cases[] = {{"/stall-body", false}, {"/stall-head", false}, {"/stall-body", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} deadline={}", c.path, c.deadline));
    auto parent = Context::background().withCancel();
    // When the context ends: the canceller writes it before cancelling, the deadline is known.
    std::atomic<std::chrono::steady_clock::time_point> ended{std::chrono::steady_clock::now() +
                                                             std::chrono::milliseconds(300)};
    Context ctx = c.deadline ? parent.withDeadline(ended.load()) : parent;
    std::thread canceller;
    if (!c.deadline)
      canceller = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ended = std::chrono::steady_clock::now();
        parent.cancel();
      });
    std::optional<Error> err;
    auto resp = HttpClient::shared().send(ctx, get(server.baseURL() + c.path + "?access_token=tkn"));
    if (!resp) {
      err = resp.error();
    } else {
      auto body = (*resp)->readAll(2000000);
      ASSERT_FALSE(body) << "the body cannot be complete";
      err = body.error();
      auto again = (*resp)->read(std::array<char, 8>{}.data(), 8);
      EXPECT_FALSE(again) << "the failure sticks";
    }
    const auto finished = std::chrono::steady_clock::now();
    if (canceller.joinable()) canceller.join();
    // The stalls last 30 s: the transfer ended because the context did, and soon after it.
    EXPECT_LT(finished - ended.load(), std::chrono::seconds(1));
    const Error& want = c.deadline ? errDeadlineExceeded() : errCanceled();
    EXPECT_TRUE(is(*err, want)) << err->message();
    EXPECT_EQ(err->message(), "Get \"" + server.baseURL() + c.path + "\": " + want.message());
  }
}

// Short limits for one test; the process-wide ones come back afterwards.
class ScopedLimits {
 public:
  explicit ScopedLimits(HttpClient::Limits limits) : saved_(HttpClient::shared().limits()) {
    HttpClient::shared().setLimits(limits);
  }
  ~ScopedLimits() { HttpClient::shared().setLimits(saved_); }

 private:
  HttpClient::Limits saved_;
};

// Each case fails on its own limit long before the safety deadline of its context, with a
// transport error that names the request without its query.
TEST(HttpLimits, UnansweredAndStalledTransfersFail) {
  using std::chrono::milliseconds;
  const std::string body = pattern(1000);
  RawServer stalls([&](RawConn& c, const RawRequest& r) {
    if (r.target.rfind("/no-answer", 0) == 0) {
      c.waitClosed();
      return false;
    }
    if (r.target.rfind("/stalled-body", 0) == 0) {
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + body.substr(0, 10));
      c.waitClosed();
      return false;
    }
    // A byte now and then, each gap longer than the stall limit.
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
    for (size_t i = 0; i < 3; ++i) {
      if (!c.send(body.substr(i, 1))) break;
      std::this_thread::sleep_for(milliseconds(700));
    }
    c.waitClosed();
    return false;
  });
  SilentListener silent;
  SilentListener unreachable(/*full=*/true);

  struct Case {
    const char* why;
    std::string url;
    std::string method;
    std::int64_t upload;  // bytes of a streamed request body, 0 for none
    bool failsOnRead;     // the headers arrive; the body then stalls
    std::string reason;   // in the error text; empty: libcurl's words for a connect out of time
    HttpClient::Limits limits{milliseconds(400), milliseconds(300)};
  } cases[] = {
      {"a server that accepts and never answers", silent.url("/api"), "GET", 0, false,
       "stalled: nothing received or sent for 300ms"},
      {"an upload that the server stops taking", silent.url("/part"), "POST", 256 << 20, false,
       "stalled: nothing received or sent for 300ms"},
      {"a server that reads the request and never answers", stalls.url("/no-answer"), "GET", 0, false,
       "stalled: nothing received or sent for 300ms"},
      {"headers, then a body that stops", stalls.url("/stalled-body"), "GET", 0, true,
       "stalled: nothing received or sent for 300ms"},
      {"a body that drips slower than the limit", stalls.url("/drip"), "GET", 0, true,
       "stalled: nothing received or sent for 300ms"},
      // libcurl's own words, checked below.
      {"a connection that is never accepted", unreachable.url("/api"), "GET", 0, false,
       "", {milliseconds(300), milliseconds(5000)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ScopedLimits limits(c.limits);
    HttpRequest req = get(c.url + "?access_token=tkn-secret");
    req.method = c.method;
    if (c.upload > 0) {
      req.bodyLength = c.upload;
      req.body = [](char* buf, size_t size) -> Result<size_t> {
        std::memset(buf, 'u', size);
        return size;
      };
    }
    auto ctx = Context::background().withTimeout(std::chrono::seconds(10));
    auto start = std::chrono::steady_clock::now();
    std::optional<Error> err;
    auto resp = HttpClient::shared().send(ctx, req);
    if (resp) {
      EXPECT_TRUE(c.failsOnRead) << "headers arrived from a server that sends none";
      auto all = (*resp)->readAll(1 << 20);
      ASSERT_FALSE(all) << "the body cannot be complete";
      err = all.error();
      auto again = (*resp)->read(std::array<char, 8>{}.data(), 8);
      EXPECT_FALSE(again) << "the failure sticks";
    } else {
      EXPECT_FALSE(c.failsOnRead) << resp.error().message();
      err = resp.error();
    }
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_FALSE(is(*err, errDeadlineExceeded())) << err->message();
    const std::string& text = err->message();
    const std::string op = c.method == "GET" ? "Get" : "Post";
    EXPECT_EQ(text.rfind(op + " \"" + c.url + "\": ", 0), 0u) << text;
    if (c.reason.empty()) {
      // "Failed to connect ... after 301 ms: Timeout was reached" or "Connection timeout after
      // 300 ms", depending on where the connect was when the time ran out.
      EXPECT_THAT(text, AnyOf(HasSubstr(": Timeout was reached"), HasSubstr("Connection timeout after")));
    } else {
      EXPECT_THAT(text, HasSubstr(c.reason));
    }
    EXPECT_THAT(text, Not(HasSubstr("tkn-secret")));
  }
}

TEST(HttpLimits, SlowButMovingTransfersAndIdleReadersAreNotStalls) {
  using std::chrono::milliseconds;
  const std::string body = pattern(40);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  std::atomic<bool> readerBack{false};
  RawServer server([&](RawConn& c, const RawRequest& r) {
    if (r.target == "/slow") {
      // Each gap is well inside the limit, the whole answer well beyond it.
      c.send(head);
      for (char ch : body) {
        std::this_thread::sleep_for(milliseconds(25));
        if (!c.send(std::string_view(&ch, 1))) return false;
      }
      return true;
    }
    // The start of the body, then the rest only once the reader is back from elsewhere.
    c.send(head + body.substr(0, 4));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!readerBack && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
    std::this_thread::sleep_for(milliseconds(100));
    return c.send(body.substr(4));
  });
  ScopedLimits limits({milliseconds(1000), milliseconds(400)});

  auto slow = mustSend(get(server.url("/slow")));
  ASSERT_TRUE(slow);
  auto got = slow->readAll(1000);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, body) << "no overall limit on a transfer that keeps moving";

  // An upload that takes longer than the limit; the drain of the client's socket buffer after
  // its last byte counts as progress too.
  // Paced so that it lasts beyond the limit, with room for a loaded machine's scheduling.
  ScopedLimits uploadLimits({milliseconds(1000), milliseconds(2000)});
  SlowReader reader(64 * 1024, milliseconds(10));
  HttpRequest put = get(reader.url("/part"));
  put.method = "PUT";
  put.bodyLength = 16 << 20;
  put.body = [](char* buf, size_t size) -> Result<size_t> {
    std::memset(buf, 'u', size);
    return size;
  };
  auto start = std::chrono::steady_clock::now();
  auto uploaded = mustSend(put);
  ASSERT_TRUE(uploaded);
  EXPECT_EQ(uploaded->readAll(10).value_or(""), "ok");
  EXPECT_GT(std::chrono::steady_clock::now() - start, milliseconds(2000)) << "the upload was not slow: nothing shown";

  // The limit counts time spent waiting for the service, not time the caller spends elsewhere.
  auto idle = mustSend(get(server.url("/later")));
  ASSERT_TRUE(idle);
  char first[4];
  ASSERT_EQ(idle->read(first, sizeof first).value_or(0), sizeof first);
  std::this_thread::sleep_for(milliseconds(900));  // the caller is busy for twice the limit
  readerBack = true;
  auto rest = idle->readAll(1000);
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(std::string(first, sizeof first) + *rest, body);
}

TEST(HttpClient, OversizedAnswerHeadersAreNamed) {
  const std::string wantTooLarge = "answer header too large (more than 100 KiB)";
  struct Case {
    const char* why;
    std::string headers;
    bool ok;
  } cases[] = {
      {"one header of 300 KB", "X-Big: " + std::string(300 * 1024, 'b') + "\r\n", false},
      {"many headers of 300 KB together",
       [] {
         std::string h;
         for (int i = 0; i < 3000; ++i) h += fmt::format("X-Many-{}: {}\r\n", i, std::string(90, 'm'));
         return h;
       }(),
       false},
      {"a large header well inside the limit", "Set-Cookie: " + std::string(60 * 1024, 'c') + "\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    RawServer server([&](RawConn& conn, const RawRequest&) {
      return conn.send(rawAnswer("HTTP/1.1 200 OK", "fine", c.headers));
    });
    const std::string url = server.url("/big");
    auto resp = HttpClient::shared().send(Context::background(), get(url + "?access_token=tkn"));
    if (c.ok) {
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_EQ((*resp)->readAll(100).value(), "fine");
      continue;
    }
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().message(), "Get \"" + url + "\": " + wantTooLarge);
  }
}

TEST(HttpClient, AnEndedContextSendsNothing) {
  ScriptedServer server;
  server.script("GET", "/", {ScriptedAnswer{}});
  auto ctx = Context::background().withCancel();
  ctx.cancel();
  auto resp = HttpClient::shared().send(ctx, get(server.baseURL() + "/"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(is(resp.error(), errCanceled()));
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST(HttpClient, TransportErrorsNameMethodAndURLWithoutQuery) {
  const std::string base = "http://127.0.0.1:" + std::to_string(netdrift::testing::freeLoopbackPort());
  struct Case {
    const char* method;
    const char* op;
  } cases[] = {{"GET", "Get"}, {"POST", "Post"}, {"HEAD", "Head"}, {"PUT", "Put"}, {"DELETE", "Delete"}};
  for (const auto& c : cases) {
    HttpRequest req = get(base + "/api/quota?access_token=tkn-secret&x=1#frag");
    req.method = c.method;
    auto resp = HttpClient::shared().send(Context::background(), req);
    ASSERT_FALSE(resp) << c.method;
    const std::string& text = resp.error().message();
    EXPECT_EQ(text.rfind(std::string(c.op) + " \"" + base + "/api/quota\": ", 0), 0u) << text;
    EXPECT_GT(text.size(), base.size() + 20) << "curl's reason follows";
    EXPECT_THAT(text, Not(HasSubstr("tkn-secret")));
    EXPECT_THAT(text, Not(HasSubstr("frag")));
    EXPECT_FALSE(is(resp.error(), errCanceled()));
  }
}

TEST(HttpClient, InvalidHeadersAreRefusedWithoutTheirValue) {
  auto resp = HttpClient::shared().send(Context::background(),
                                        get("http://127.0.0.1:1/x?access_token=tkn", {{"X-Bad", "a\r\nInjected: tkn"}}));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(),
            "Get \"http://127.0.0.1:1/x\": net/http: invalid header field value for \"X-Bad\"");
}

TEST(HttpClient, ConcurrentRequestsShareConnections) {
  RawServer server([](RawConn& c, const RawRequest& r) { return c.send(rawAnswer("HTTP/1.1 200 OK", "re:" + r.target)); });
  constexpr int kThreads = 6, kEach = 25;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string path = fmt::format("/t{}/{}", t, i);
        auto resp = HttpClient::shared().send(Context::background(), get(server.url(path)));
        if (!resp) continue;
        auto body = (*resp)->readAll(100);
        if (body && *body == "re:" + path) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, kThreads * kEach);
  EXPECT_LE(server.connections(), 2 * kThreads) << "connections are reused, not opened per request";
}

TEST(HttpClient, ClosingEarlyLeavesTheClientUsable) {
  const std::string body = pattern(8 * 1024 * 1024);
  RawServer server([&](RawConn& c, const RawRequest& r) {
    return c.send(rawAnswer("HTTP/1.1 200 OK", r.target == "/big" ? std::string_view(body) : "small"));
  });
  for (int i = 0; i < 3; ++i) {
    auto big = mustSend(get(server.url("/big")));
    ASSERT_TRUE(big);
    char buf[1000];
    ASSERT_TRUE(big->read(buf, sizeof buf));
    big.reset();  // destroyed mid-body: the rest is never read
    auto small = mustSend(get(server.url("/small")));
    ASSERT_TRUE(small);
    EXPECT_EQ(small->readAll(100).value(), "small");
  }
}

TEST(RedactURL, DropsQueryFragmentAndPassword) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://pan.baidu.com/rest/2.0/xpan/file?method=list&access_token=t", "https://pan.baidu.com/rest/2.0/xpan/file"},
      {"http://h/p#frag", "http://h/p"},
      {"http://h/p?q#f", "http://h/p"},
      {"http://user:pw@h:8/p?x", "http://user:***@h:8/p"},
      {"http://user@h/p", "http://user@h/p"},
      {"http://h/a@b:c", "http://h/a@b:c"},
      {"http://h", "http://h"},
      {"http://u:p@w@h/p", "http://u:***@h/p"},
      {"http://u:@h/", "http://u:***@h/"},
      {"http://:pw@h/", "http://:***@h/"},
      {"http://user:pw@h", "http://user:***@h"},
      {"http://a:b@h?x@y", "http://a:***@h"},
      {"x://u:p@h/q", "x://u:***@h/q"},
      {"HTTP://H/P?x", "HTTP://H/P"},
      {"http://h?x=1", "http://h"},
      {"http://[::1]:8/p?x", "http://[::1]:8/p"},
      {"http://h/a b?x", "http://h/a b"},
      {"not a url?token=x", "not a url"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redactURL(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace netdrift::base
