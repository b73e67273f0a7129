/*
 * Sends requests through the shared HTTPClient to test servers and checks what reaches the wire,
 * what the caller reads back and how failures are worded. A typical test scripts answers by method
 * and path, sends a request built by get(), reads the body and then inspects the requests the
 * server recorded. The client is one object for the whole process, so its limits outlast a test
 * unless ScopedLimits puts them back. Expected error texts start with the method and the address
 * without its query. The last test checks redactURL on plain strings, without a server.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/http.h"
#include "support/eventually.h"
#include "support/pattern.h"
#include "support/ports.h"
#include "support/raw_peers.h"
#include "support/scripted_server.h"

namespace netdrift::testing {
namespace {

// An answer written as given, with a body of known length.
std::string rawAnswer(std::string_view statusLine, std::string_view body) {
  // The status line goes out untouched, even with no phrase or with a trailing space, and
  // Content-Length tells the client where the body ends. "HTTP/1.1 503" with an empty body becomes
  // that line, "Content-Length: 0" and an empty line.
  return std::string(statusLine) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

}  // namespace
}  // namespace netdrift::testing

namespace netdrift::base {
namespace {

using netdrift::testing::answer;
using netdrift::testing::FixedAnswerServer;
using netdrift::testing::handled;
using netdrift::testing::pattern;
using netdrift::testing::rawAnswer;
using netdrift::testing::ScriptedAnswer;
using netdrift::testing::ScriptedServer;
using netdrift::testing::SilentListener;
using netdrift::testing::SlowReader;
using ::testing::AnyOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// Leaves the method at its default, which the tests rely on being GET; tests of other methods
// overwrite it afterwards.
HTTPRequest get(std::string url, std::vector<std::pair<std::string, std::string>> headers = {}) {
  HTTPRequest r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

// A failed send is recorded as a test failure but does not leave the calling test: the result is
// then null, so callers assert on it before they use it.
std::unique_ptr<HTTPResponse> mustSend(const HTTPRequest& req, const Context& ctx = Context::background()) {
  auto resp = HTTPClient::shared().send(ctx, req);
  if (!resp) ADD_FAILURE() << "send: " << resp.error().message();
  return resp ? std::move(*resp) : nullptr;
}

TEST(HTTPClient, AnswerStatusHeadersAndBody) {
  ScriptedServer server;
  ScriptedAnswer answer;
  answer.status = 201;
  answer.body = "hello";
  answer.headers = {{"X-Twice", "first"}, {"x-twice", "second"}};
  // The script is keyed by the path alone; the query sent below must still arrive, and is checked
  // as rawQuery.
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
  // The temporary array lives until the end of the full expression, so the buffer is valid for the
  // whole read.
  auto more = resp->read(std::array<char, 8>{}.data(), 8);
  ASSERT_TRUE(more);
  EXPECT_EQ(*more, 0u) << "the end stays the end";

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].rawQuery, "k=v");
  EXPECT_EQ(reqs[0].header("User-Agent"), HTTPClient::defaultUserAgent());
  // Pinned as a literal as well, since the comparison above would pass with whatever text the
  // client calls its default.
  EXPECT_STREQ(HTTPClient::defaultUserAgent(), "netdrift/1.0.1");
}

TEST(HTTPClient, StatusLineTakesTheServersReasonOrTheStandardOne) {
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
    // FixedAnswerServer takes its one answer when it is built, so each row needs a server of its
    // own.
    FixedAnswerServer server(rawAnswer(c.wire, ""));
    auto resp = mustSend(get(server.url("/")));
    ASSERT_TRUE(resp) << c.wire;
    EXPECT_EQ(resp->status(), c.status) << c.why;
    EXPECT_EQ(resp->statusLine(), c.line) << c.why;
  }
}

// The request line carries the caller's address as given: escapes, "+" and letter case are
// not rewritten, whatever form they take.
TEST(HTTPClient, TheAddressGoesOnTheWireAsGiven) {
  ScriptedServer server;  // unscripted: any answer will do, only the request line counts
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
  // Some rows do change on the way: the fragment is cut off, "/a/./b/../c" loses its "." and then
  // "b/..", which leaves "/a/c", and an empty path becomes "/". The query is left alone in all of
  // them.
  for (const auto& c : cases) {
    // The server keeps its record from row to row, so the count is taken relative to this point;
    // exactly one more request also shows that nothing was sent twice.
    auto before = server.requests().size();
    auto resp = mustSend(get(server.baseURL() + c.path));
    ASSERT_TRUE(resp) << c.why;
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), before + 1) << c.why;
    EXPECT_EQ(reqs.back().target, c.target) << c.why;
  }
}

// Goes from /a to /b to /c. The first Location is a bare path that has to be resolved against the
// server, the second a full address. X-Hop is set on both redirect answers but not on the last
// one, so finding it empty shows that the earlier headers did not leak through.
TEST(HTTPClient, RedirectsResendRangeAndUserAgentAndKeepOnlyTheFinalHeaders) {
  ScriptedServer server;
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
  // This query comes from the Location of the first answer; the original request had none.
  EXPECT_EQ(reqs[1].rawQuery, "x=1");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.header("Range"), "bytes=2-4") << r.path;
    EXPECT_EQ(r.header("User-Agent"), "pan.baidu.com") << r.path;
  }
}

// Pins the limit from both sides. From /hop/10 ten redirects lead to /hop/0, which makes 11
// requests. From /hop/11 the client asks for /hop/11 down to /hop/1, also 11 requests, and the
// answer of /hop/1 would be the eleventh redirect, so /hop/0 is not asked for again.
TEST(HTTPClient, FollowsTenRedirectsButNotEleven) {
  // /hop/N redirects to /hop/N-1; /hop/0 answers.
  ScriptedServer server;
  server.script("GET", "/hop/0", {answer(200, "done")});
  for (int n = 1; n <= 11; ++n)
    server.script("GET", "/hop/" + std::to_string(n),
                  {answer(307, "", {{"Location", "/hop/" + std::to_string(n - 1)}})});
  auto ok = HTTPClient::shared().send(Context::background(), get(server.baseURL() + "/hop/10"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*ok)->readAll(100).value(), "done");

  auto tooMany = HTTPClient::shared().send(Context::background(), get(server.baseURL() + "/hop/11?access_token=tkn"));
  ASSERT_FALSE(tooMany);
  // The error names the address the caller asked for, not the hop at which the client stopped, and
  // leaves out its query.
  EXPECT_THAT(tooMany.error().message(), HasSubstr("Get \"" + server.baseURL() + "/hop/11\": "));
  EXPECT_THAT(tooMany.error().message(), HasSubstr("重定向次数过多"));
  EXPECT_THAT(tooMany.error().message(), Not(HasSubstr("tkn")));
  EXPECT_EQ(server.requests().size(), 11u + 11u) << "the first call made 11 requests, the second stops after 11";
}

TEST(HTTPClient, RequestBodies) {
  ScriptedServer server;
  for (const char* method : {"POST", "PUT"}) {
    ScriptedAnswer a;
    a.body = method;
    // One answer is scripted per method although several rows send a POST; the test relies on the
    // server giving it again.
    server.script(method, "/upload", {a});
  }
  // 3145745 bytes: too many for a single call of the reader below, and not a multiple of any round
  // buffer size.
  const std::string big = pattern(3 * 1024 * 1024 + 17);

  struct Case {
    const char* name;
    std::string method;
    std::string bodyData;
    // True sends big through the reader callback with a declared bodyLength; false sends bodyData
    // from memory.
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
    // All rows use the same path, so the record is emptied to leave only this row's request in it.
    server.clearRequests();
    HTTPRequest req = get(server.baseURL() + "/upload?access_token=tkn");
    req.method = c.method;
    if (!c.contentType.empty()) req.headers.emplace_back("Content-Type", c.contentType);
    // Both counters start afresh for each row and are captured by reference, so they have to stay
    // alive until the send has returned.
    size_t offset = 0;
    size_t calls = 0;
    if (c.streamed) {
      req.bodyLength = static_cast<std::int64_t>(big.size());
      // The sizes offered run through 1000, 4001, 7002 and so on up to 19006 bytes and then start
      // again, cut to the buffer and to what is left. When offset reaches the end the result is 0.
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
    // Compared inside EXPECT_TRUE, so that a mismatch prints a size and not megabytes of body.
    EXPECT_TRUE(got.body == c.wantBody) << "body of " << got.body.size() << " bytes differs";
    // Left to itself, libcurl may add an Expect header to a large upload and a form content type
    // to a POST. These checks make sure that neither reaches the server; the "empty POST" row
    // covers the second case with nothing else in the request.
    EXPECT_EQ(got.header("Expect"), "") << "no 100-continue round trip";
    EXPECT_EQ(got.header("Transfer-Encoding"), "");
    EXPECT_EQ(got.header("Content-Type"), c.contentType) << "no content type of the client's own";
  }
}

// Covers the two ways a streamed body can let the client down: the reader reports an error, or it
// ends before the declared length. Either way send itself must fail, with no response to read
// from.
TEST(HTTPClient, RequestBodyFailuresEndTheSend) {
  ScriptedServer server;
  server.script("PUT", "/part", {ScriptedAnswer{}});
  const std::string url = server.baseURL() + "/part";
  // Kept as an object so that is() can look for this very error inside the one that send returns.
  const Error diskGone = Error::make("read part: disk gone");
  struct Case {
    const char* name;
    std::int64_t length;
    // The last argument counts the calls within one row; it is passed in by reference, so the
    // readers need no state of their own.
    std::function<Result<size_t>(char*, size_t, size_t&)> reader;
    std::string wantText;
    bool wrapsReaderError;
  } cases[] = {
      {"the reader fails", 10000000,
       [&](char* buf, size_t size, size_t& calls) -> Result<size_t> {
         // Calls 0 and 1 fill the buffer and the third one fails. The declared 10000000 bytes must
         // be more than two buffers hold, or the third call would not happen.
         if (calls++ == 2) return fail(diskGone);
         std::memset(buf, 'x', size);
         return size;
       },
       "Put \"" + url + "\": read part: disk gone", true},
      {"the reader ends early", 100,
       [](char* buf, size_t size, size_t& calls) -> Result<size_t> {
         // The first call delivers 40 of the 100 declared bytes, the second returns 0, which means
         // the end. The error text must name both numbers.
         if (calls++ > 0) return size_t(0);
         std::memset(buf, 'x', 40);
         return std::min<size_t>(size, 40);
       },
       "Put \"" + url + "\": 请求体长度 40 与 Content-Length 100 不符", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t calls = 0;
    HTTPRequest req = get(url + "?sign=tkn");
    req.method = "PUT";
    req.bodyLength = c.length;
    // Adapts the row's reader of three arguments to the two that the client passes, with calls
    // bound to this row's counter.
    req.body = [&](char* buf, size_t size) { return c.reader(buf, size, calls); };
    auto resp = HTTPClient::shared().send(Context::background(), req);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().message(), c.wantText);
    // An error from the reader must stay recognisable behind the added method and address, so that
    // callers can still tell its cause; the length mismatch is an error of the client's own.
    EXPECT_EQ(is(resp.error(), diskGone), c.wrapsReaderError);
  }
}

TEST(HTTPClient, BodyThroughAnyBufferSizeArrivesInOrder) {
  const std::string body = pattern(1024 * 1024 + 3);
  ScriptedServer server;
  server.script("GET", "/fixed", {answer(200, body)});
  server.script("HEAD", "/fixed", {answer(200, body)});
  // Without a Content-Length the server chunks the body, one chunk per write.
  server.script("GET", "/chunked", {handled([&](httpd::Request&, httpd::ResponseWriter& w) {
                  w.writeHeader(200);
                  // The 1048579 bytes go out as 20 writes of 50000 and a last one of 48579, since
                  // substr stops at the end of the body. A failed write ends the handler, as there
                  // is nobody left to write to.
                  for (size_t at = 0; at < body.size(); at += 50000)
                    if (!w.write(std::string_view(body).substr(at, 50000))) return;
                })});
  for (const char* path : {"/fixed", "/chunked"}) {
    // The sizes range from a single byte, where received data has to be kept from one read to the
    // next, up to 4 MiB, which is more than the whole body.
    for (size_t bufSize : {size_t(1), size_t(777), size_t(64 * 1024), size_t(4 * 1024 * 1024)}) {
      SCOPED_TRACE(fmt::format("{} read by {}", path, bufSize));
      auto resp = mustSend(get(server.baseURL() + path));
      ASSERT_TRUE(resp);
      std::string got;
      std::vector<char> buf(bufSize);
      for (;;) {
        auto n = resp->read(buf.data(), buf.size());
        ASSERT_TRUE(n) << n.error().message();
        // Only 0 marks the end. A read may return less than the buffer holds, so the loop goes on
        // until then.
        if (*n == 0) break;
        ASSERT_LE(*n, buf.size());
        got.append(buf.data(), *n);
      }
      EXPECT_EQ(got.size(), body.size());
      EXPECT_TRUE(got == body) << "bytes out of order or lost";
    }
  }
  // The answer to HEAD announces the full length but sends no bytes, so the client must report the
  // end at once and not wait for a body.
  HTTPRequest head = get(server.baseURL() + "/fixed");
  head.method = "HEAD";
  auto resp = mustSend(head);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(resp->readAll(10).value(), "") << "a HEAD answer has no body";
}

TEST(HTTPClient, ReadAllStopsAtTheLimit) {
  const std::string body = pattern(300000);
  ScriptedServer server;
  ScriptedAnswer a;
  a.body = body;
  server.script("GET", "/", {a});
  struct Case {
    size_t limit;
    // The smaller of the limit and the 300000 bytes of the body.
    size_t want;
  } cases[] = {{0, 0}, {10, 10}, {200000, 200000}, {300000, 300000}, {1 << 20, 300000}};
  for (const auto& c : cases) {
    auto resp = mustSend(get(server.baseURL() + "/"));
    ASSERT_TRUE(resp);
    // Reaching the limit is no error: the caller gets the first bytes up to it, and a limit of 0
    // gives an empty string. A caller that must tell a cut body from a complete one cannot do so
    // from this result alone.
    auto got = resp->readAll(c.limit);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->size(), c.want) << "limit " << c.limit;
    EXPECT_TRUE(*got == body.substr(0, c.want));
    // With the smaller limits part of the body is still unread here, and the read below must
    // report the end and not those bytes.
    resp->close();
    auto after = resp->read(std::array<char, 8>{}.data(), 8);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, 0u) << "reading after close gives the end";
    // Closing a second time must do no harm.
    resp->close();
  }
}

// Lets the context end while the client waits for the headers or for the rest of a body, once by
// cancelling and once by a deadline. The transfer must fail soon after that moment, and with the
// context's own error rather than one about the network.
TEST(HTTPClient, CancellationEndsAStalledTransferPromptly) {
  ScriptedServer server;
  ScriptedAnswer stallBody;
  // Announces 1000000 bytes, sends 10000 and then holds the connection open, so the client has
  // headers and a partial body but no end.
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
    // True lets the context run into its own deadline; false has a second thread cancel it. Both
    // happen about 300 ms after the start of the row.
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
    auto resp = HTTPClient::shared().send(ctx, get(server.baseURL() + c.path + "?access_token=tkn"));
    // With /stall-head no headers ever arrive, so send fails. With /stall-body send may succeed,
    // and the failure then comes from reading. Both routes leave their error in err for the common
    // checks below.
    if (!resp) {
      err = resp.error();
    } else {
      auto body = (*resp)->readAll(2000000);
      ASSERT_FALSE(body) << "the body cannot be complete";
      err = body.error();
      auto again = (*resp)->read(std::array<char, 8>{}.data(), 8);
      EXPECT_FALSE(again) << "the failure sticks";
    }
    // Taken before the join, so that waiting for the canceller thread is not counted against the
    // client.
    const auto finished = std::chrono::steady_clock::now();
    if (canceller.joinable()) canceller.join();
    // The stalls last 30 s: the transfer ended because the context did, and soon after it.
    EXPECT_LT(finished - ended.load(), std::chrono::seconds(1));
    const Error& want = c.deadline ? errDeadlineExceeded() : errCanceled();
    EXPECT_TRUE(is(*err, want)) << err->message();
    // The whole text is compared: the method, the address without its query and the context's
    // message, with nothing from the transport added.
    EXPECT_EQ(err->message(), "Get \"" + server.baseURL() + c.path + "\": " + want.message());
  }
}

// Short limits for one test; the process-wide ones come back afterwards.
class ScopedLimits {
 public:
  // The initialiser list runs before the body, so saved_ holds the limits from before the change.
  explicit ScopedLimits(HTTPClient::Limits limits) : saved_(HTTPClient::shared().limits()) {
    HTTPClient::shared().setLimits(limits);
  }
  // Scopes may be nested: the inner one ends first and puts back the outer one's limits, which the
  // upload block further down depends on.
  ~ScopedLimits() { HTTPClient::shared().setLimits(saved_); }

 private:
  HTTPClient::Limits saved_;
};

// Each case fails on its own limit long before the safety deadline of its context, with a
// transport error that names the request without its query.
TEST(HTTPLimits, UnansweredAndStalledTransfersFail) {
  using std::chrono::milliseconds;
  const std::string body = pattern(1000);
  // Each stall lasts until the client hangs up (its request's context ends) or the server stops.
  ScriptedServer stalls;
  ScriptedAnswer noAnswer;
  noAnswer.delay = std::chrono::seconds(30);
  stalls.script("GET", "/no-answer", {noAnswer});
  stalls.script("GET", "/stalled-body", {handled([&](httpd::Request& req, httpd::ResponseWriter& w) {
                  w.setHeader("Content-Length", "1000");
                  w.writeHeader(200);
                  (void)w.write(body.substr(0, 10));
                  req.ctx.waitFor(std::chrono::seconds(30));
                })});
  stalls.script("GET", "/drip", {handled([&](httpd::Request& req, httpd::ResponseWriter& w) {
                  // A byte now and then, each gap longer than the stall limit.
                  w.setHeader("Content-Length", "1000");
                  w.writeHeader(200);
                  // The gaps of 700 ms are compared with a stall limit of 300 ms, so the first gap
                  // is already too long. The sleep and the write both report a client that has
                  // gone, which ends the handler early.
                  for (size_t i = 0; i < 3; ++i) {
                    if (!w.write(body.substr(i, 1)) || !base::sleepContext(req.ctx, milliseconds(700))) return;
                  }
                  req.ctx.waitFor(std::chrono::seconds(30));
                })});
  SilentListener silent;
  // Stands for a server to which no connection can be completed, so that the connect limit is
  // reached and not the stall limit.
  SilentListener unreachable(/*full=*/true);

  struct Case {
    const char* why;
    std::string url;
    std::string method;
    std::int64_t upload;  // bytes of a streamed request body, 0 for none
    bool failsOnRead;     // the headers arrive; the body then stalls
    std::string reason;   // in the error text; empty: libcurl's words for a connect out of time
    // The connect limit comes first, the stall limit second. The last row sets them to 300 ms and
    // 5 s, so a failure in under 5 s can only come from the connect limit there.
    HTTPClient::Limits limits{milliseconds(400), milliseconds(300)};
  } cases[] = {
      {"a server that accepts and never answers", silent.url("/api"), "GET", 0, false,
       "stalled: nothing received or sent for 300ms"},
      {"an upload that the server stops taking", silent.url("/part"), "POST", 256 << 20, false,
       "stalled: nothing received or sent for 300ms"},
      {"a server that reads the request and never answers", stalls.baseURL() + "/no-answer", "GET", 0, false,
       "stalled: nothing received or sent for 300ms"},
      {"headers, then a body that stops", stalls.baseURL() + "/stalled-body", "GET", 0, true,
       "stalled: nothing received or sent for 300ms"},
      {"a body that drips slower than the limit", stalls.baseURL() + "/drip", "GET", 0, true,
       "stalled: nothing received or sent for 300ms"},
      // libcurl's own words, checked below.
      {"a connection that is never accepted",
       unreachable.url("/api"),
       "GET",
       0,
       false,
       "",
       {milliseconds(300), milliseconds(5000)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Declared inside the loop, so each row's limits are undone before the next row sets its own.
    ScopedLimits limits(c.limits);
    HTTPRequest req = get(c.url + "?access_token=tkn-secret");
    req.method = c.method;
    if (c.upload > 0) {
      req.bodyLength = c.upload;
      // Never runs dry and never fails, so an upload can only stop because the server no longer
      // takes the bytes. The 256 MiB declared for it are meant to be far more than the socket
      // buffers can swallow.
      req.body = [](char* buf, size_t size) -> Result<size_t> {
        std::memset(buf, 'u', size);
        return size;
      };
    }
    // A safety net that keeps a broken limit from hanging the test. The checks below make sure it
    // was not what ended the transfer: the time must stay under 5 s and the error must not be the
    // deadline's.
    auto ctx = Context::background().withTimeout(std::chrono::seconds(10));
    auto start = std::chrono::steady_clock::now();
    std::optional<Error> err;
    auto resp = HTTPClient::shared().send(ctx, req);
    // Two of the servers send their headers before they stall, so send succeeds and the error has
    // to come from the body; failsOnRead says which way a row must go.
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
    // Searching backwards from position 0 can only match at the very start, so a result of 0 means
    // that the text begins with this prefix.
    EXPECT_EQ(text.rfind(op + " \"" + c.url + "\": ", 0), 0u) << text;
    if (c.reason.empty()) {
      // libcurl's time limit, wherever the connect was when the time ran out.
      EXPECT_THAT(text, HasSubstr(": 连接或传输超时"));
    } else {
      EXPECT_THAT(text, HasSubstr(c.reason));
    }
    EXPECT_THAT(text, Not(HasSubstr("tkn-secret")));
  }
}

// The counterpart of the test above: transfers that take long as a whole but keep moving, and a
// caller who pauses between reads, must not be taken for stalls.
TEST(HTTPLimits, SlowButMovingTransfersAndIdleReadersAreNotStalls) {
  using std::chrono::milliseconds;
  const std::string body = pattern(40);
  // Set by the test and polled by the /later handler on another thread, hence atomic. It is
  // declared before the server and so outlives it.
  std::atomic<bool> readerBack{false};
  ScriptedServer server;
  server.script("GET", "/slow", {handled([&](httpd::Request& req, httpd::ResponseWriter& w) {
                  // Each gap is well inside the limit, the whole answer well beyond it.
                  w.setHeader("Content-Length", std::to_string(body.size()));
                  w.writeHeader(200);
                  // 40 bytes with 25 ms before each take about a second, against a stall limit of
                  // 400 ms. A limit on the whole transfer would fail this answer, one on each gap
                  // does not.
                  for (char ch : body)
                    if (!base::sleepContext(req.ctx, milliseconds(25)) || !w.write(&ch, 1)) return;
                })});
  server.script("GET", "/later", {handled([&](httpd::Request& req, httpd::ResponseWriter& w) {
                  // The start of the body, then the rest only once the reader is back from elsewhere.
                  w.setHeader("Content-Length", std::to_string(body.size()));
                  w.writeHeader(200);
                  if (!w.write(body.substr(0, 4))) return;
                  (void)netdrift::testing::eventually([&] { return readerBack.load(); }, std::chrono::seconds(5));
                  // A client that took the caller's time away for the service's silence would give
                  // up at once and hang up: wait for that, bounded, before the rest goes out.
                  if (req.ctx.waitFor(milliseconds(100))) return;
                  (void)w.write(body.substr(4));
                })});
  ScopedLimits limits({milliseconds(1000), milliseconds(400)});

  auto slow = mustSend(get(server.baseURL() + "/slow"));
  ASSERT_TRUE(slow);
  auto got = slow->readAll(1000);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, body) << "no overall limit on a transfer that keeps moving";

  {
    // An upload that takes longer than the limit; the drain of the client's socket buffer after
    // its last byte counts as progress too.
    // Paced so that it lasts beyond the limit, with room for a loaded machine's scheduling.
    ScopedLimits uploadLimits({milliseconds(1000), milliseconds(2000)});
    SlowReader reader(64 * 1024, milliseconds(10));
    HTTPRequest put = get(reader.url("/part"));
    put.method = "PUT";
    // At 64 KiB every 10 ms, 16 MiB take 256 steps or about 2.56 s, which is beyond the stall
    // limit of 2 s set for this block.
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
  }

  // The limit counts time spent waiting for the service, not time the caller spends elsewhere.
  auto idle = mustSend(get(server.baseURL() + "/later"));
  ASSERT_TRUE(idle);
  char first[4];
  // The handler sends exactly these 4 bytes first, and one read is expected to return them all.
  ASSERT_EQ(idle->read(first, sizeof first).value_or(0), sizeof first);
  std::this_thread::sleep_for(milliseconds(900));  // the caller is busy for twice the limit
  // Set only after the sleep, so the server's silence falls into the time when no read is waiting.
  readerBack = true;
  // The handler holds the rest back for up to 100 ms more, well inside the limit, so this read has
  // to wait a little and must then succeed.
  auto rest = idle->readAll(1000);
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(std::string(first, sizeof first) + *rest, body);
}

// Answer headers are limited in total and not line by line: one huge header and many small ones
// must fail with the same text, which names the cause. A large header below the limit must still
// pass.
TEST(HTTPClient, OversizedAnswerHeadersAreNamed) {
  const std::string wantTooLarge = "answer header too large (more than 100 KiB)";
  struct Case {
    const char* why;
    httpd::Headers headers;
    bool ok;
  } cases[] = {
      {"one header of 300 KB", {{"X-Big", std::string(300 * 1024, 'b')}}, false},
      {"many headers of 300 KB together",
       [] {
         httpd::Headers h;
         // 3000 values of 90 bytes make 270000 bytes even before the names are counted, well over
         // 100 KiB (102400 bytes), although no single line is large.
         for (int i = 0; i < 3000; ++i) h.emplace_back(fmt::format("X-Many-{}", i), std::string(90, 'm'));
         return h;
       }(),
       false},
      {"a large header well inside the limit", {{"Set-Cookie", std::string(60 * 1024, 'c')}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ScriptedServer server;
    server.script("GET", "/big", {answer(200, "fine", c.headers)});
    const std::string url = server.baseURL() + "/big";
    auto resp = HTTPClient::shared().send(Context::background(), get(url + "?access_token=tkn"));
    if (c.ok) {
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_EQ((*resp)->readAll(100).value(), "fine");
      continue;
    }
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().message(), "Get \"" + url + "\": " + wantTooLarge);
  }
}

TEST(HTTPClient, AnEndedContextSendsNothing) {
  ScriptedServer server;
  server.script("GET", "/", {ScriptedAnswer{}});
  auto ctx = Context::background().withCancel();
  // Cancelled before send is called, so the result does not depend on timing.
  ctx.cancel();
  auto resp = HTTPClient::shared().send(ctx, get(server.baseURL() + "/"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(is(resp.error(), errCanceled()));
  // The error alone would not show this: the request could have gone out before the client looked
  // at the context.
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST(HTTPClient, TransportErrorsNameMethodAndURLWithoutQuery) {
  // Nothing is expected to listen on a port that was just found free, so each connect fails and
  // the error comes from the transport.
  const std::string base = "http://127.0.0.1:" + std::to_string(netdrift::testing::freeLoopbackPort());
  struct Case {
    const char* method;
    // The method as it appears in error texts: first letter upper case, the rest lower case.
    const char* op;
  } cases[] = {{"GET", "Get"}, {"POST", "Post"}, {"HEAD", "Head"}, {"PUT", "Put"}, {"DELETE", "Delete"}};
  for (const auto& c : cases) {
    HTTPRequest req = get(base + "/api/quota?access_token=tkn-secret&x=1#frag");
    req.method = c.method;
    auto resp = HTTPClient::shared().send(Context::background(), req);
    ASSERT_FALSE(resp) << c.method;
    const std::string& text = resp.error().message();
    EXPECT_EQ(text.rfind(std::string(c.op) + " \"" + base + "/api/quota\": ", 0), 0u) << text;
    EXPECT_GT(text.size(), base.size() + 20) << "curl's reason follows";
    // The query holds the token, so neither it nor the fragment may appear anywhere in the text,
    // including the part that comes from curl.
    EXPECT_THAT(text, Not(HasSubstr("tkn-secret")));
    EXPECT_THAT(text, Not(HasSubstr("frag")));
    EXPECT_FALSE(is(resp.error(), errCanceled()));
  }
}

TEST(HTTPClient, InvalidHeadersAreRefusedWithoutTheirValue) {
  // A line break inside a value would end the header and start another one. The exact text below
  // shows that the request is refused for its header and not for a failed connect; it names the
  // header but leaves out the value, which may be secret.
  auto resp = HTTPClient::shared().send(
      Context::background(), get("http://127.0.0.1:1/x?access_token=tkn", {{"X-Bad", "a\r\nInjected: tkn"}}));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "Get \"http://127.0.0.1:1/x\": 请求头 \"X-Bad\" 的值无效");
}

// Several threads send through the one client at the same time. Answers must not get mixed up
// between them, and connections must be used again.
TEST(HTTPClient, ConcurrentRequestsShareConnections) {
  ScriptedServer server;
  constexpr int kThreads = 6, kEach = 25;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) {
      // Each request has a path of its own and the answer repeats it, so a body handed to the
      // wrong thread would not match.
      std::string path = fmt::format("/t{}/{}", t, i);
      server.script("GET", path, {answer(200, "re:" + path)});
    }
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the thread is already running; what
    // is captured by reference lives until the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string path = fmt::format("/t{}/{}", t, i);
        auto resp = HTTPClient::shared().send(Context::background(), get(server.baseURL() + path));
        // A failed send or a wrong body is not reported here but is missing from the count, which
        // must come to 6 * 25 = 150.
        if (!resp) continue;
        auto body = (*resp)->readAll(100);
        if (body && *body == "re:" + path) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, kThreads * kEach);
  std::set<std::string> connections;
  // The client's address includes the port of its connection, so the number of different ones
  // shows how many connections were opened: at most 12 for the 150 requests.
  for (const auto& r : server.requests()) connections.insert(r.remoteAddr);
  EXPECT_LE(connections.size(), size_t(2 * kThreads)) << "connections are reused, not opened per request";
}

TEST(HTTPClient, ClosingEarlyLeavesTheClientUsable) {
  const std::string body = pattern(8 * 1024 * 1024);
  ScriptedServer server;
  server.script("GET", "/big", {answer(200, body)});
  server.script("GET", "/small", {answer(200, "small")});
  // Repeated, so that a round also starts from whatever state the abandoned transfer before it
  // left in the client.
  for (int i = 0; i < 3; ++i) {
    auto big = mustSend(get(server.baseURL() + "/big"));
    ASSERT_TRUE(big);
    // Only up to 1000 bytes of the 8 MiB are taken, so nearly all of the body is outstanding when
    // the response goes away.
    char buf[1000];
    ASSERT_TRUE(big->read(buf, sizeof buf));
    big.reset();  // destroyed mid-body: the rest is never read
    // If what is left of the big body could turn up on a connection that is used again, this
    // answer would not read as "small".
    auto small = mustSend(get(server.baseURL() + "/small"));
    ASSERT_TRUE(small);
    EXPECT_EQ(small->readAll(100).value(), "small");
  }
}

// The text is cut at the first "?" or "#", even when it is no address at all. A password in front
// of the host becomes "***", also when it is empty; it runs from the first colon to the last "@"
// before the path or query, so "u:p@w@h" gives "u:***@h". An "@" in the path or query does not
// count, and a user name without a colon stays as it is.
TEST(RedactURL, DropsQueryFragmentAndPassword) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://pan.baidu.com/rest/2.0/xpan/file?method=list&access_token=t",
       "https://pan.baidu.com/rest/2.0/xpan/file"},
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
