// `netdrift serve` run as a process against the emulator, spoken to over real sockets: raw
// requests where the exact bytes matter, curl and wget where real clients matter.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/scope_guard.h"
#include "base/time.h"
#include "e2e/harness.h"
#include "e2e/stopped_renewal.h"
#include "support/eventually.h"
#include "support/ports.h"
#include "unit/httpd_test_client.h"

using netdrift::emulator::Fault;
using netdrift::emulator::FaultKind;
using netdrift::httpd::testclient::RawClient;
using netdrift::httpd::testclient::Response;
using netdrift::testing::E2E;
using netdrift::testing::E2EOptions;
using netdrift::testing::eventually;
using netdrift::testing::fault;
using netdrift::testing::pattern;
using netdrift::testing::Process;
using netdrift::testing::ProcessOptions;
using netdrift::testing::ProcessResult;
using netdrift::testing::runProcess;
using netdrift::testing::statusFault;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Opens a real connection and drops it with the temporary, so each probe costs the server one
// accepted connection that carries no request.
bool connectable(std::uint16_t port) { return RawClient(port).connected(); }

// `extra` must hold whole header lines, each with its own CRLF, because the blank line that ends
// the header is appended straight after it. For example, "Range: bytes=0-9\r\n" is right, and
// without its CRLF the header would never be finished.
std::string request(const std::string& method, const std::string& target, const std::string& extra = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// Text that must never carry a token, checked without printing it.
void expectNoSecrets(const E2E& e2e, const std::string& text, const std::string& what) {
  // An empty secret is skipped because find("") matches at position 0 in any text and would report
  // a leak that is not there.
  for (const std::string& secret : {e2e.tokens.accessToken, e2e.tokens.refreshToken, std::string("demo-secret")})
    EXPECT_TRUE(secret.empty() || text.find(secret) == std::string::npos) << what << " carries a secret";
  // The parameter's name is looked for as well as the values, so a download link shows up even
  // when its token is none of those held in `e2e.tokens`.
  EXPECT_EQ(text.find("access_token"), std::string::npos) << what << " carries a link's query";
}

// A running `netdrift serve` on a free loopback port.
struct Served {
  // Starts the server and returns once its port accepts connections or the wait gives up. The
  // outcome of that wait is not asserted here, so a server that never opens shows up at the test's
  // first request.
  explicit Served(E2EOptions options = {}, const std::vector<std::string>& flags = {}) : e2e(std::move(options)) {
    // The port is picked before the process starts because it goes into --addr, and the tests need
    // the same number for their clients and expected texts.
    port = netdrift::testing::freeLoopbackPort();
    std::vector<std::string> args = {"serve", "--addr", addr()};
    args.insert(args.end(), flags.begin(), flags.end());
    proc = e2e.start(args);
    // Takes the first line the process prints and keeps it for the tests that compare it. Reading
    // it first also means the probing below starts only after the command has got as far as
    // announcing itself.
    line = proc->readLine();
    // The line comes before the listener opens.
    eventually([&] { return connectable(port); });
  }

  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
  std::string url(const std::string& path) const { return "http://" + addr() + path; }

  // Sends one request on a connection of its own, so no state carries over between calls. The HEAD
  // flag tells the client to expect no body although Content-Length may name one. Without an
  // answer the test is marked failed and an empty Response is returned, which lets the caller's
  // checks go on without dereferencing nothing.
  Response ask(const std::string& method, const std::string& target, const std::string& extra = "") {
    RawClient c(port);
    auto r = c.roundTrip(request(method, target, extra), method == "HEAD");
    EXPECT_TRUE(r) << "no answer to " << method << " " << target;
    return r ? *r : Response{};
  }

  // Asks for an orderly end with SIGINT and collects the exit status and output. The 20 s limit is
  // well above the grace period that running downloads get, so a slow but correct stop is not cut
  // off.
  ProcessResult stop() {
    proc->signal(SIGINT);
    return proc->wait(20s);
  }

  // Declared before `proc`, so it is built first and destroyed last: the process object goes away
  // while the emulator and home directory it uses still exist.
  E2E e2e;
  std::uint16_t port = 0;
  std::unique_ptr<Process> proc;
  std::string line;
};

// Byte requests are counted when they arrive, not when they end, so one still under way is
// included. Callers mostly compare two readings taken around a step.
std::int64_t transfers(E2E& e2e) { return e2e.emu().callCount("bytes"); }

// Seconds until the emulator logs the end of a byte transfer, or -1 after `limit`.
double secondsUntilTransferEnds(E2E& e2e, std::chrono::milliseconds limit) {
  // Polls the emulator's log, where a byte request appears only once it has ended. Any "bytes"
  // record counts, including one from before the call, so the log must hold none from earlier
  // transfers. With a limit of 1 ms this is in effect a single look at whether a transfer has
  // already ended.
  auto from = Clock::now();
  while (Clock::now() - from < limit) {
    for (const auto& rec : e2e.emu().requestLog())
      if (rec.endpoint == "bytes") return std::chrono::duration<double>(Clock::now() - from).count();
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// Opens a download of `path` and reads about `bytes` of it; the socket is then left unread.
std::unique_ptr<RawClient> stalledDownload(std::uint16_t port, const std::string& path, std::size_t bytes) {
  // Reads the socket directly instead of through the client's response parsing, which would take
  // the whole body. The header bytes count towards `bytes` too. The caller must keep the returned
  // client alive, since the open but unread socket is what holds the server back.
  auto c = std::make_unique<RawClient>(port);
  EXPECT_TRUE(c->send(request("GET", path)));
  std::size_t got = 0;
  char buf[65536];
  while (got < bytes) {
    ssize_t n = ::recv(c->fd(), buf, sizeof buf, 0);
    // Zero means the server closed the connection and a negative value an error. Either way the
    // loop must end, and the check below then reports the shortfall.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  EXPECT_GE(got, bytes);
  return c;
}

}  // namespace

TEST(E2EServe, PrintsTheLineServesAndStopsOnInterrupt) {
  Served s;
  EXPECT_EQ(s.line, "HTTP 服务监听 http://" + s.addr());
  // The constructor's wait does not fail a test by itself, so the open listener is asserted here
  // before anything is asked of it.
  ASSERT_TRUE(connectable(s.port));
  EXPECT_EQ(s.ask("GET", "/").status, 200);
  // The 3 s bound lies below the 4 s that a stop takes while a download is running, so a server
  // that sat out its grace period with no requests open would fail here.
  auto from = Clock::now();
  auto r = s.stop();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_LT(Clock::now() - from, 3s) << "nothing was running, so nothing to wait for";
}

// Occupies a port with a listening socket of the test's own, then points the command at it. The
// announcement must still appear, because it is printed before the bind is tried, and the error
// must follow with exit status 1.
TEST(E2EServe, ListenFailureEndsTheCommandAfterTheLine) {
  E2E e2e;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // The port stays 0 from the zeroed structure, so the kernel chooses a free one at bind.
  // getsockname below reads back which one it was.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  // The socket is closed only after this returns. Closing it earlier would free the port and the
  // command would listen instead of failing.
  auto r = e2e.run({"serve", "--addr", addr});
  ::close(fd);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "HTTP 服务监听 http://" + addr + "\n");
  EXPECT_EQ(r.err, "错误: listen tcp " + addr + ": bind: 地址已被占用\n");
}

TEST(E2EServe, ListsTheConfiguredRootAsCompactJSON) {
  E2EOptions opts;
  // Request paths are taken relative to this root, while the paths in the listing stay full ones:
  // "/" is answered with "/apps/nd/docs".
  opts.root = "/apps/nd";
  Served s(opts);
  auto& emu = s.e2e.emu();
  ASSERT_TRUE(emu.seedFile("/apps/nd/docs/readme.txt", "hello", 1700000000));
  ASSERT_TRUE(emu.seedFile("/apps/nd/a&b <c>.txt", "xyz", 1700000000));
  // Gives the climbing requests below something real to leak, with a content that can be searched
  // for in their answers.
  ASSERT_TRUE(emu.seedFile("/secret.txt", "outside the root", 1700000000));

  auto root = s.ask("GET", "/");
  ASSERT_EQ(root.status, 200);
  EXPECT_EQ(root.header("Content-Type"), "application/json; charset=utf-8");
  ASSERT_FALSE(root.body.empty());
  EXPECT_EQ(root.body.back(), '\n');
  // The first newline found must be the last byte, so there is no other one inside the JSON.
  EXPECT_EQ(root.body.find('\n'), root.body.size() - 1) << "compact: one line";
  EXPECT_EQ(root.body.find_first_of("<>&"), std::string::npos) << root.body;
  EXPECT_NE(root.body.find(R"("a\u0026b \u003cc\u003e.txt")"), std::string::npos) << root.body;
  // The ordered variant keeps members in the order of the text. The default json type sorts its
  // keys, which would make the check of the field order meaningless.
  auto list = nlohmann::ordered_json::parse(root.body);
  ASSERT_EQ(list.size(), 2u);
  // "docs" comes before "a&b <c>.txt" although it sorts after it by name, so directories are
  // listed ahead of files.
  EXPECT_EQ(list[0]["path"], "/apps/nd/docs");
  EXPECT_EQ(list[1]["path"], "/apps/nd/a&b <c>.txt");
  std::vector<std::string> keys;
  for (auto it = list[1].begin(); it != list[1].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"fs_id", "category", "size", "path", "server_filename", "md5", "isdir",
                                      "server_ctime", "server_mtime", "local_ctime", "local_mtime", "ctime", "mtime"}));
  expectNoSecrets(s.e2e, root.body, "the listing");

  // However a path climbs, it stays under the root.
  for (const char* target : {"/../..", "/../../", "//", "/./docs/../..", "/%2e%2e/%2E%2E", "/?x=/.."}) {
    // Each target must give the very bytes of the root listing. The percent-encoded dots are
    // covered because they turn into ".." only after decoding, and "/?x=/.." because dots in a
    // query are no part of the path.
    auto r = s.ask("GET", target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body, root.body) << target;
  }
  for (const char* target : {"/secret.txt", "/../secret.txt", "/docs/../../secret.txt", "/../../apps/secret.txt"}) {
    auto r = s.ask("GET", target);
    // Only "not 200" is required, since a missing entry and a missing parent directory are
    // answered with different statuses. What matters is that the file above the root is not
    // delivered.
    EXPECT_NE(r.status, 200) << target;
    EXPECT_EQ(r.body.find("outside the root"), std::string::npos) << target;
  }
  EXPECT_EQ(s.ask("GET", "/docs/readme.txt").body, "hello");
  EXPECT_EQ(s.ask("GET", "/a%26b%20%3Cc%3E.txt").body, "xyz") << "the path is percent-decoded";
}

TEST(E2EServe, DirectoriesEmptyAndHead) {
  Served s;
  ASSERT_TRUE(s.e2e.emu().mkdir("/empty"));
  auto r = s.ask("GET", "/empty");
  EXPECT_EQ(r.status, 200);
  // An empty directory is the JSON value null, not an empty array, so clients that parse the
  // listing have to accept both forms.
  EXPECT_EQ(r.body, "null\n");

  // Read after the GET above, so that only the listings made for the HEAD request enter the
  // difference.
  auto listsBefore = s.e2e.emu().callCount("list");
  auto head = s.ask("HEAD", "/empty");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(s.e2e.emu().callCount("list") - listsBefore, 2) << "the lookup, and the listing made for HEAD too";
}

// Methods are compared exactly, letter case included, so "get" and "GETS" are refused like POST.
// The missing path must also give 405 and not 404, which shows the refusal does not depend on what
// the path names.
TEST(E2EServe, OnlyGetAndHeadAreAllowed) {
  Served s;
  auto listsBefore = s.e2e.emu().callCount("list");
  for (const char* method : {"POST", "PUT", "DELETE", "PROPFIND", "OPTIONS", "get", "head", "Get", "GETS"}) {
    for (const char* path : {"/", "/missing"}) {
      // `ask` treats only the exact text "HEAD" as having no body, so the refusal text is read for
      // "head" as well.
      auto r = s.ask(method, path);
      EXPECT_EQ(r.status, 405) << method << " " << path;
      EXPECT_EQ(r.header("Allow"), "GET, HEAD") << method;
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << method;
      EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << method;
      EXPECT_EQ(r.body, "method not allowed\n") << method;
    }
  }
  EXPECT_EQ(s.e2e.emu().callCount("list"), listsBefore) << "the method is refused before any lookup";
}

TEST(E2EServe, FileAnswersFollowTheRangeRules) {
  Served s;
  // With 100 bytes the valid positions are 0 to 99, which makes the edges in the table easy to
  // follow: "90-" is the last ten bytes and "100-" starts one past the end.
  const std::string content = pattern(100);
  auto seeded = s.e2e.emu().seedFile("/f.bin", content, 1700000000);
  ASSERT_TRUE(seeded);
  std::string lastModified = netdrift::base::Time::fromUnix(1700000000, 0, 0).formatHTTP();
  // Pins the formatter's output to a literal date, so the header checks below do not merely
  // compare the formatter with itself.
  ASSERT_EQ(lastModified, "Tue, 14 Nov 2023 22:13:20 GMT");

  // One request and its expected answer. An end past the file is cut to the last byte, so
  // "bytes=90-500" gives 90-99 with length 10, while a start past it is a 416. For a 416,
  // Content-Length is that of the message: "invalid range start\n" is 20 bytes. HEAD carries the
  // length GET would have, with an empty body.
  struct Case {
    const char* method;
    const char* range;  // "" for none
    int status;
    std::string body;
    const char* contentRange;  // "" for none
    const char* contentLength;
    // Whether the request may cause a byte transfer from the service. HEAD and refused ranges must
    // be answered from the file's metadata alone.
    bool downloads;
  } cases[] = {
      {"GET", "", 200, content, "", "100", true},
      {"HEAD", "", 200, "", "", "100", false},
      {"HEAD", "bytes=0-9", 206, "", "bytes 0-9/100", "10", false},
      {"GET", "bytes=0-9", 206, content.substr(0, 10), "bytes 0-9/100", "10", true},
      {"GET", "bytes=90-", 206, content.substr(90), "bytes 90-99/100", "10", true},
      {"GET", "bytes=90-500", 206, content.substr(90), "bytes 90-99/100", "10", true},
      {"GET", "bytes=100-", 416, "invalid range start\n", "bytes */100", "20", false},
      {"GET", "bytes=-10", 416, "suffix ranges are not supported\n", "bytes */100", "32", false},
      {"GET", "bytes=5", 416, "suffix ranges are not supported\n", "bytes */100", "32", false},
      {"GET", "bytes=0-1,5-6", 416, "only one bytes range is supported\n", "bytes */100", "34", false},
      {"GET", "items=0-1", 416, "only one bytes range is supported\n", "bytes */100", "34", false},
      {"GET", "BYTES=0-1", 416, "only one bytes range is supported\n", "bytes */100", "34", false},
      {"GET", "bytes=10-5", 416, "invalid range end\n", "bytes */100", "18", false},
      {"GET", "bytes=5-x", 416, "invalid range end\n", "bytes */100", "18", false},
      {"HEAD", "bytes=100-", 416, "", "bytes */100", "20", false},
  };
  for (const auto& tc : cases) {
    std::string why = std::string(tc.method) + " Range: " + tc.range;
    auto before = transfers(s.e2e);
    // The first character decides: an empty `range` starts with the terminator, so no Range header
    // is sent at all, which differs from sending an empty one.
    auto r = s.ask(tc.method, "/f.bin", *tc.range ? std::string("Range: ") + tc.range + "\r\n" : "");
    EXPECT_EQ(r.status, tc.status) << why;
    EXPECT_EQ(r.body, tc.body) << why;
    EXPECT_EQ(r.header("Content-Range"), tc.contentRange) << why;
    EXPECT_EQ(r.header("Content-Length"), tc.contentLength) << why;
    // Exactly one transfer is expected for a GET that delivers bytes, so a ranged request must not
    // be split or fetched twice on the default settings.
    EXPECT_EQ(transfers(s.e2e) - before, tc.downloads ? 1 : 0) << why;
    if (tc.status == 416) {
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << why;
      EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << why;
      // An error answer must not keep the file's own headers. Accept-Ranges and the octet-stream
      // type belong to the 200 and 206 answers in the other branch.
      EXPECT_FALSE(r.hasHeader("Accept-Ranges")) << why;
    } else {
      EXPECT_EQ(r.header("Accept-Ranges"), "bytes") << why;
      EXPECT_EQ(r.header("Last-Modified"), lastModified) << why;
      EXPECT_EQ(r.header("Content-Type"), "application/octet-stream") << why << ": the type of an unknown extension";
      EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << why;
      EXPECT_FALSE(r.header("ETag").empty()) << why;
    }
  }
  // A client whose copy is current gets no body and no download.
  auto before = transfers(s.e2e);
  // Under HTTP, If-None-Match takes precedence over If-Modified-Since when both are sent. The "*"
  // matches any existing file, so the 304 rests on it.
  auto r = s.ask("GET", "/f.bin", "If-Modified-Since: " + lastModified + "\r\nIf-None-Match: *\r\n");
  EXPECT_EQ(r.status, 304);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("Last-Modified"), lastModified);
  EXPECT_EQ(transfers(s.e2e), before);
}

TEST(E2EServe, ZeroLengthFileNeedsNoDownload) {
  Served s;
  ASSERT_TRUE(s.e2e.emu().seedFile("/empty.bin", ""));
  for (const char* method : {"GET", "HEAD"}) {
    auto r = s.ask(method, "/empty.bin");
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.header("Content-Length"), "0") << method;
    EXPECT_EQ(r.body, "") << method;
  }
  auto ranged = s.ask("GET", "/empty.bin", "Range: bytes=0-\r\n");
  EXPECT_EQ(ranged.status, 416);
  EXPECT_EQ(ranged.header("Content-Range"), "bytes */0");
  EXPECT_EQ(ranged.body, "invalid range start\n");
  // Nothing has reset this counter since the server started, so zero covers the GET, the HEAD and
  // the ranged request together.
  EXPECT_EQ(s.e2e.emu().callCount("filemetas"), 0) << "no link was asked for";
  EXPECT_EQ(transfers(s.e2e), 0);
}

TEST(E2EServe, RemoteFailuresAreBadGatewayWithoutSecrets) {
  Served s;
  ASSERT_TRUE(s.e2e.emu().seedFile("/d/f.bin", pattern(1000), 1700000000));

  // Here the parent "/d" exists and lists correctly, so the entry is known to be absent and the
  // answer is 404, unlike the missing parent below.
  auto missing = s.ask("GET", "/d/missing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.header("Content-Type"), "text/plain; charset=utf-8");

  // A parent that cannot be listed is the listing's failure, not a missing entry.
  auto stat = s.e2e.run({"stat", "/nodir/x"});
  ASSERT_EQ(stat.status, 1);
  auto noParent = s.ask("GET", "/nodir/x");
  EXPECT_EQ(noParent.status, 502);
  // Each call has its own request id, now printed in full: the two texts agree apart from it.
  const std::regex requestID("request_id=[0-9]+");
  // The command puts "错误: " before its message and the server does not, so the prefix is added to
  // the body before the two are compared.
  EXPECT_EQ(std::regex_replace("错误: " + noParent.body, requestID, "request_id=N"),
            std::regex_replace(stat.err, requestID, "request_id=N"))
      << "the answer is the lookup's own error text";
  expectNoSecrets(s.e2e, noParent.body, "a failed lookup");

  // One injected failure and the text the 502 body must start with. Only the start is fixed,
  // because the rest can depend on the transport.
  struct Case {
    const char* why;
    Fault fault;
    const char* want;  // the start of the body
  } cases[] = {
      {"the listing fails", statusFault("list", 503, "", 0), "Baidu API"},
      {"the byte host refuses", statusFault("bytes", 500, "boom", 0),
       "download /d/f.bin: HTTP 500 Internal Server Error: "},
      {"the byte host drops the connection", fault("bytes", FaultKind::DropBeforeBody, 0), "download /d/f.bin: "},
      {"the link does not redirect", statusFault("download", 500, "", 0),
       "download /d/f.bin: HTTP 500 Internal Server Error: "},
  };
  for (const auto& tc : cases) {
    s.e2e.emu().addFault(tc.fault);
    // A range is asked for so that a partial answer is in prospect when the failure comes. The
    // checks below then show that no Content-Range is left on the error.
    auto r = s.ask("GET", "/d/f.bin", "Range: bytes=10-19\r\n");
    // Removed before the checks, so neither the next case nor the healthy request after the loop
    // meets this failure.
    s.e2e.emu().clearFaults();
    EXPECT_EQ(r.status, 502) << tc.why;
    EXPECT_EQ(r.body.rfind(tc.want, 0), 0u) << tc.why << ": " << r.body.substr(0, 200);
    EXPECT_EQ(r.body.back(), '\n') << tc.why;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << tc.why;
    EXPECT_FALSE(r.hasHeader("Content-Range")) << tc.why;
    // A failed listing means the file was never found, so nothing is known about it. In the other
    // cases the lookup succeeded first, and its Last-Modified and Accept-Ranges remain on the 502.
    if (tc.fault.endpoint != "list") {
      EXPECT_EQ(r.header("Accept-Ranges"), "bytes") << tc.why;
      EXPECT_FALSE(r.header("Last-Modified").empty()) << tc.why;
    }
    expectNoSecrets(s.e2e, r.body, tc.why);
  }
  // The same request once the failures are gone: bytes 10 to 19 are ten bytes, and none of the
  // earlier errors may have been remembered.
  auto ok = s.ask("GET", "/d/f.bin", "Range: bytes=10-19\r\n");
  EXPECT_EQ(ok.status, 206);
  EXPECT_EQ(ok.body, pattern(1000).substr(10, 10));
}

// Lookups in one directory that arrive while it is being listed share that listing; a lookup
// after it was handed out lists afresh.
// A token renewal stopped in another process holds no request without end: the answer is 503
// (try again) after a bound, and the next request once the lock is free is served.
TEST(E2EServe, AStoppedRenewalElsewhereAnswers503ForAWhileOnly) {
  Served s;
  ASSERT_TRUE(s.e2e.emu().seedFile("/a.txt", "first file\n"));
  ASSERT_TRUE(s.e2e.emu().seedFile("/b.txt", "second file\n"));
  EXPECT_EQ(s.ask("GET", "/a.txt").status, 200);

  // Must come before the holder starts. With a valid token its command would have no reason to
  // renew and would never reach the point where it is stopped.
  s.e2e.emu().expireAccessTokens();
  netdrift::testing::StoppedRenewal holder(s.e2e);
  ASSERT_TRUE(holder.started()) << "the command never asked for a token";
  // The server needs a new token for this lookup but cannot renew it while the other process holds
  // the lock, so it gives up after its bound instead of leaving the client waiting.
  Response busy = s.ask("GET", "/b.txt");
  EXPECT_EQ(busy.status, 503) << busy.body;
  expectNoSecrets(s.e2e, busy.body, "the answer");

  holder.end();
  // The same request as the refused one, now that the lock is free. Success here shows the 503
  // left no lasting state behind in the server.
  Response served = s.ask("GET", "/b.txt");
  EXPECT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(served.body, "second file\n");
  auto r = s.stop();
  EXPECT_EQ(r.status, 0) << r.err;
  // The wait must also have been reported on standard error, where someone running the server can
  // see what held it up.
  EXPECT_NE(r.err.find(holder.waitingLine(s.e2e)), std::string::npos) << r.err;
}

TEST(E2EServe, LookupsInOneDirectoryShareTheListingUnderWay) {
  Served s;
  auto& emu = s.e2e.emu();
  constexpr int kRequests = 32;
  for (int i = 0; i < kRequests; ++i) ASSERT_TRUE(emu.seedFile(fmt::format("/many/f{:02}", i), "x"));
  // From two addresses, so that the share of the server one address may hold (which the start's
  // readiness probe also counts against until its close is seen) is not what this test meets.
  const char* const from[] = {"127.0.0.1", "127.0.0.2"};
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kRequests; ++i) clients.push_back(std::make_unique<RawClient>(s.port, from[i % 2]));

  // The first listing is held while all the others arrive. HEAD: after the lookup a file's HEAD
  // makes no remote call, so listings are all the remote work there is.
  auto before = emu.callCount("list");
  // Holds the listing for 3 s, which is the window in which the other lookups have to arrive and
  // join it.
  emu.addFault(Fault{"list", FaultKind::Delay, 0, "", 0, 3s, 111, 1});
  // Sent alone and seen at the emulator before the others go out. If the requests were sent
  // together, it would not be certain that a listing was under way for them to share.
  ASSERT_TRUE(clients[0]->send(request("HEAD", "/many/f00")));
  ASSERT_TRUE(eventually([&] { return emu.callCount("list") > before; })) << "the first listing is under way";
  for (int i = 1; i < kRequests; ++i) ASSERT_TRUE(clients[i]->send(request("HEAD", fmt::format("/many/f{:02}", i))));
  for (auto& c : clients) {
    // The flag says these answers are for HEAD, so the client does not wait for the one byte that
    // Content-Length announces.
    auto r = c->read(true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Length"), "1");
  }
  // Full sharing gives 1 and no sharing gives 32. The check below accepts up to 7, which leaves
  // room for a few late arrivals without hiding a listing made per request.
  auto listings = emu.callCount("list") - before;
  RecordProperty("listings", static_cast<int>(listings));
  // A request slower to reach its lookup than the 3 s hold could start a second listing; one
  // per request is the fault.
  EXPECT_LT(listings, kRequests / 4) << listings << " listings for " << kRequests << " lookups";

  // With nothing else running the count is exact: one more lookup makes one more listing, in a
  // directory that has just been listed.
  auto after = emu.callCount("list");
  EXPECT_EQ(s.ask("HEAD", "/many/f01").status, 200);
  EXPECT_EQ(emu.callCount("list"), after + 1) << "nothing of the listing is kept";
}

TEST(E2EServe, RealClients) {
  Served s;
  const std::string content = pattern(3 << 20);
  ASSERT_TRUE(s.e2e.emu().seedFile("/media/big.bin", content));
  std::string curl = netdrift::testing::installedProgram("curl");
  ASSERT_FALSE(curl.empty()) << "curl is needed (scripts/install-deps.sh)";
  fs::path out = s.e2e.home() / "out.bin";

  auto whole = runProcess({curl, "-sS", "-f", "-o", out.string(), s.url("/media/big.bin")});
  ASSERT_EQ(whole.status, 0) << whole.err;
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of content, as
  // EXPECT_EQ would.
  EXPECT_TRUE(netdrift::testing::readFile(out) == content) << "curl got the whole file";

  // Both ends of a range are inclusive, so 1000000-1999999 is exactly 1000000 bytes.
  auto part = runProcess({curl, "-sS", "-f", "-r", "1000000-1999999", s.url("/media/big.bin")});
  ASSERT_EQ(part.status, 0) << part.err;
  EXPECT_TRUE(part.out == content.substr(1000000, 1000000)) << "curl got the range";

  auto listing = runProcess({curl, "-sS", "-i", s.url("/")});
  EXPECT_NE(listing.out.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << listing.out;
  EXPECT_NE(listing.out.find("\"path\":\"/media\""), std::string::npos) << listing.out;

  // By default curl removes the dot segments itself. --path-as-is sends them to the server
  // unchanged, which is the point of this request.
  auto climb = runProcess({curl, "-sS", "--path-as-is", s.url("/../..")});
  // The earlier output was made with -i and includes the header, so the part after the blank line
  // is compared. The 4 is the length of that "\r\n\r\n".
  EXPECT_EQ(climb.out, listing.out.substr(listing.out.find("\r\n\r\n") + 4));

  for (const char* method : {"PROPFIND", "get"}) {
    auto refused = runProcess({curl, "-sS", "-i", "-X", method, s.url("/")});
    EXPECT_NE(refused.out.find("HTTP/1.1 405 Method Not Allowed\r\n"), std::string::npos) << refused.out;
    EXPECT_NE(refused.out.find("Allow: GET, HEAD\r\n"), std::string::npos) << refused.out;
  }

  // The start lies past the 3 MiB file and above what a signed 32-bit number holds, so the offset
  // has to be parsed in a wider type to be refused for the right reason.
  auto past = runProcess({curl, "-sS", "-i", "-r", "4000000000-", s.url("/media/big.bin")});
  EXPECT_NE(past.out.find("HTTP/1.1 416 "), std::string::npos) << past.out.substr(0, 300);
  EXPECT_NE(past.out.find("Content-Range: bytes */" + std::to_string(content.size()) + "\r\n"), std::string::npos);

  std::string wget = netdrift::testing::installedProgram("wget");
  // The check for wget comes this late so that the curl checks above have already run when the
  // test is skipped.
  if (wget.empty()) GTEST_SKIP() << "wget is not installed";
  fs::path partial = s.e2e.home() / "resume.bin";
  // Leaves the first 1234567 bytes in place. wget -c then asks for the remainder by range, so the
  // final comparison covers the join between the old and new parts.
  netdrift::testing::writeFile(partial, content.substr(0, 1234567));
  auto resumed = runProcess({wget, "-q", "-c", "-O", partial.string(), s.url("/media/big.bin")});
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_TRUE(netdrift::testing::readFile(partial) == content) << "wget -c completed the partial file";
}

// A page of another site reaches serve through a name of its own resolving to 127.0.0.1: that
// name is refused, the listen address, loopback names and the names given are answered.
TEST(E2EServe, AnswersOnlyTheHostsItKnows) {
  Served s({}, {"--allow-host", "nas.lan", "--allow-host", "media.example:9000"});
  ASSERT_TRUE(s.e2e.emu().seedFile("/f.txt", "hello"));
  const std::string port = std::to_string(s.port);
  // A name allowed without a port is accepted with the server's port, as "nas.lan" shows. A name
  // allowed with a port is accepted only with that one, so "media.example:9000" passes and the
  // same name with the actual port is refused.
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:" + port, 200},     {"localhost", 200},
      {"nas.lan:" + port, 200},       {"media.example:9000", 200},
      {"media.example:" + port, 403}, {"rebind.example:" + port, 403},
  };
  for (const auto& tc : cases) {
    // The request is written out here because `request` fixes the Host header to 127.0.0.1.
    RawClient c(s.port);
    auto r = c.roundTrip("GET /f.txt HTTP/1.1\r\nHost: " + tc.host + "\r\n\r\n");
    ASSERT_TRUE(r) << tc.host;
    EXPECT_EQ(r->status, tc.status) << tc.host;
    EXPECT_EQ(r->body, tc.status == 200 ? "hello" : "host not allowed\n") << tc.host;
  }

  std::string curl = netdrift::testing::installedProgram("curl");
  ASSERT_FALSE(curl.empty()) << "curl is needed (scripts/install-deps.sh)";
  auto rebound = runProcess({curl, "-sS", "-i", "--resolve", "rebind.example:" + port + ":127.0.0.1",
                             "http://rebind.example:" + port + "/f.txt"});
  EXPECT_NE(rebound.out.find("HTTP/1.1 403 Forbidden\r\n"), std::string::npos) << rebound.out;
  auto named =
      runProcess({curl, "-sS", "--resolve", "nas.lan:" + port + ":127.0.0.1", "http://nas.lan:" + port + "/f.txt"});
  EXPECT_EQ(named.out, "hello") << named.err;
  auto r = s.stop();
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(E2EServe, ADisconnectedClientEndsTheRemoteTransfer) {
  Served s;
  ASSERT_TRUE(s.e2e.emu().seedFile("/big.bin", std::string(64 << 20, 'z')));

  // Blocked on the client: serve is writing and the emulator is held back by it.
  {
    // Takes 1 MiB of the 64 and then stops reading. Once the buffers in between are full, the
    // server can no longer write and the emulator can no longer send.
    auto client = stalledDownload(s.port, "/big.bin", 1 << 20);
    // 63 MiB unread cannot fit the socket buffers and copy slots in between, so the transfer
    // cannot have finished by now whatever the timing.
    EXPECT_EQ(secondsUntilTransferEnds(s.e2e, 1ms), -1) << "the transfer is held back, not finished";
    client->close();
    double took = secondsUntilTransferEnds(s.e2e, 5s);
    RecordProperty("transfer_end_after_disconnect_ms", static_cast<int>(took * 1000));
    // The helper returns -1 when no end was logged within 5 s, so this separates a transfer that
    // never stopped from one that merely stopped late, which the next check catches.
    EXPECT_GE(took, 0) << "the emulator still sends";
    EXPECT_LT(took, 2) << "the transfer ended " << took << " s after the client left";
  }

  // Blocked on the service: serve waits for the answer while the client leaves.
  s.e2e.emu().clearLog();
  // The 60 s delay is far longer than the 5 s allowed below, so a request that ends in time can
  // only have ended because the client left.
  s.e2e.emu().addFault(Fault{"bytes", FaultKind::Delay, 0, "", 0, 60s, 111, 1});
  {
    RawClient client(s.port);
    ASSERT_TRUE(client.send(request("GET", "/big.bin")));
    // Counted on arrival, logged when answered: the held request has reached the emulator.
    ASSERT_TRUE(eventually([&] { return transfers(s.e2e) > 0; }));
    EXPECT_EQ(secondsUntilTransferEnds(s.e2e, 1ms), -1) << "held for 60 s, so not answered yet";
    client.close();
    double took = secondsUntilTransferEnds(s.e2e, 5s);
    RecordProperty("request_end_after_disconnect_ms", static_cast<int>(took * 1000));
    EXPECT_GE(took, 0) << "the request to the emulator is still open";
    EXPECT_LT(took, 2) << "the request ended " << took << " s after the client left";
  }
  // Shows that the two abandoned requests did not take the server down or block it. Four bytes are
  // enough, and the range avoids another 64 MiB transfer.
  EXPECT_EQ(s.ask("GET", "/big.bin", "Range: bytes=0-3\r\n").body, "zzzz") << "the server serves on";
}

TEST(E2EServe, InterruptDuringALongDownload) {
  Served s;
  ASSERT_TRUE(s.e2e.emu().seedFile("/big.bin", std::string(64 << 20, 'z')));
  // Kept open and unread until the end of the test. The download therefore cannot finish by
  // itself, and the process has to use up its grace period before it ends the connection.
  auto client = stalledDownload(s.port, "/big.bin", 1 << 20);

  auto from = Clock::now();
  s.proc->signal(SIGINT);
  // New connections must be refused while the old download is still open, so closing the listener
  // may not wait for running requests.
  EXPECT_TRUE(eventually([&] { return !connectable(s.port); }, 2s)) << "the listener closes at once";
  EXPECT_LT(Clock::now() - from, 4s) << "before the grace period is over";
  auto r = s.proc->wait(20s);
  auto took = Clock::now() - from;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_GE(took, 4s) << "the download had its grace period";
  EXPECT_LT(took, 8s) << "and no more";
}

TEST(E2EServe, HeaderMustArriveWithinTenSeconds) {
  Served s;
  RawClient slow(s.port);
  // The blank line that ends a header is left out, so the server keeps waiting for the rest and no
  // request is ever complete.
  ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  auto from = Clock::now();
  // Waits longer than the 12 s upper bound, so a close that comes late is measured and reported as
  // late rather than as missing.
  EXPECT_TRUE(slow.closedByPeer(15s));
  auto took = Clock::now() - from;
  // The clock starts here after the send, slightly later than the server's own, so the lower bound
  // is set a second under the ten.
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 12s);
}

namespace {

// The href values of a page, in order.
std::vector<std::string> hrefs(const std::string& page) {
  std::vector<std::string> out;
  // Steps over the six characters of href=", cuts at the next quote and goes on searching from
  // there: `<a href="/x/">` yields "/x/". Values are returned as written in the page, without
  // decoding entities or percent escapes.
  for (std::size_t at = page.find("href=\""); at != std::string::npos; at = page.find("href=\"", at)) {
    at += 6;
    out.push_back(page.substr(at, page.find('"', at) - at));
  }
  return out;
}

// Every regular file below `root`, by its path relative to it.
std::map<std::string, std::string> filesBelow(const fs::path& root) {
  // Directories are left out, so the result holds only names and contents and can be compared
  // directly with a map of the files that were seeded.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = netdrift::testing::readFile(e.path());
  return out;
}

}  // namespace

// A browser shows the listing page with the CJK names as they are, each link leads to its entry,
// and a text file shows in its own encoding rather than as Latin-1 mojibake.
TEST(E2EServe, ChromiumShowsThePageAndTheText) {
  std::string chromium = netdrift::testing::installedProgram("chromium");
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";
  Served s;
  ASSERT_TRUE(s.e2e.emu().seedFile("/影视/你好.txt", "你好，世界\n", 1700000000));
  ASSERT_TRUE(s.e2e.emu().seedFile("/影视/第 1 集.mp4", pattern(5000), 1700000000));
  ASSERT_TRUE(s.e2e.emu().mkdir("/影视/字幕"));
  // A profile inside the test's home keeps the browser away from the user's own. The runs below
  // share it, which works because each one ends before the next starts.
  fs::path profile = s.e2e.home() / "chromium";
  auto browse = [&](const std::vector<std::string>& what, const std::string& url) {
    std::vector<std::string> argv = {chromium,
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--user-data-dir=" + profile.string(),
                                     "--window-size=400,800"};
    // The mode of each run goes after the fixed options, and the address comes last as the page to
    // open.
    argv.insert(argv.end(), what.begin(), what.end());
    argv.push_back(url);
    ProcessOptions o;
    o.timeout = 60s;
    return runProcess(argv, o);
  };
  // The directory name as percent-encoded UTF-8, with the closing slash that the page's own links
  // to directories have too.
  const std::string dirURL = s.url("/%E5%BD%B1%E8%A7%86/");
  auto page = browse({"--dump-dom"}, dirURL);
  ASSERT_EQ(page.status, 0) << page.err;
  // The link target is percent-encoded while the visible name is not, and directories end in a
  // slash in both. The size is rounded to one decimal: 5000 / 1024 = 4.88, shown as "4.9 KiB".
  for (const char* want : {"<a href=\"/%E5%BD%B1%E8%A7%86/%E4%BD%A0%E5%A5%BD.txt\">你好.txt</a>",
                           "<a href=\"/%E5%BD%B1%E8%A7%86/%E7%AC%AC%201%20%E9%9B%86.mp4\">第 1 集.mp4</a>",
                           "<a href=\"/%E5%BD%B1%E8%A7%86/%E5%AD%97%E5%B9%95/\">字幕/</a>", "<td>4.9 KiB</td>"})
    EXPECT_NE(page.out.find(want), std::string::npos) << want << "\n" << page.out;
  // Each link is answered: the parents and entries as pages, the files with their bytes.
  auto links = hrefs(page.out);
  EXPECT_GE(links.size(), 6u) << page.out;
  for (const auto& link : links) {
    // A link that starts with "?" keeps the page's own path and changes only the query, so the
    // directory is put in front of it as a browser would. Other links are sent as they stand.
    std::string target = link.front() == '?' ? "/%E5%BD%B1%E8%A7%86/" + link : link;
    // The Accept header asks for the HTML form. Requests without it, as in the listing test, get
    // JSON for a directory.
    auto r = s.ask("GET", target, "Accept: text/html\r\n");
    EXPECT_EQ(r.status, 200) << link;
  }
  fs::path shot = "/tmp/netdrift-serve-listing.png";
  auto screenshot = browse({"--screenshot=" + shot.string()}, dirURL);
  EXPECT_EQ(screenshot.status, 0) << screenshot.err;
  EXPECT_TRUE(fs::exists(shot) && fs::file_size(shot) > 0) << "the page draws";

  auto text = browse({"--dump-dom"}, s.url("/%E5%BD%B1%E8%A7%86/%E4%BD%A0%E5%A5%BD.txt"));
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("你好，世界"), std::string::npos) << text.out;
  expectNoSecrets(s.e2e, page.out + text.out, "the pages");
}

// wget follows the pages' links alone (it names no JSON) and mirrors the tree byte for byte.
TEST(E2EServe, WgetMirrorsATreeThroughThePages) {
  std::string wget = netdrift::testing::installedProgram("wget");
  if (wget.empty()) GTEST_SKIP() << "wget is not installed";
  Served s;
  // Chosen for what names and contents can go wrong on: a space, CJK directories and files, an
  // empty file, and a name with characters that need escaping both in HTML and in a link.
  const std::map<std::string, std::string> tree = {
      {"top.txt", "top\n"}, {"a b/inner.bin", pattern(70000)}, {"a b/深/文件.txt", "你好\n"},
      {"a b/深/empty", ""}, {"c/<odd>&'.txt", "odd"},
  };
  for (const auto& [rel, content] : tree) ASSERT_TRUE(s.e2e.emu().seedFile("/m/" + rel, content, 1700000000)) << rel;
  ASSERT_TRUE(s.e2e.emu().seedFile("/outside.txt", "not below", 1700000000));
  fs::path out = s.e2e.home() / "mirror";
  ProcessOptions o;
  o.timeout = 60s;
  // -np keeps wget from following the links to parents, -nH leaves out the directory named after
  // the host so the tree lands in `out`/m, and nocontrol stops wget from escaping bytes of the CJK
  // names.
  auto got = runProcess({wget, "-q", "-r", "-np", "-nH", "--restrict-file-names=nocontrol", "--header",
                         "Accept: text/html", "-P", out.string(), s.url("/m/")},
                        o);
  ASSERT_EQ(got.status, 0) << got.err;
  std::map<std::string, std::string> mirrored;
  // wget also saves the pages it walked through as index.html, with a suffix where a link had a
  // query. The prefix test drops those, leaving the files that came from the tree.
  for (const auto& [rel, content] : filesBelow(out / "m"))
    if (fs::path(rel).filename().string().rfind("index.html", 0) != 0) mirrored[rel] = content;
  // Equal sizes together with each seeded file being found below mean that the mirror holds
  // nothing extra either.
  EXPECT_EQ(mirrored.size(), tree.size());
  for (const auto& [rel, content] : tree) {
    auto it = mirrored.find(rel);
    ASSERT_NE(it, mirrored.end()) << rel << " not mirrored";
    EXPECT_TRUE(it->second == content) << rel << " differs";
  }
  EXPECT_FALSE(fs::exists(out / "outside.txt")) << "wget stayed below the start";
}

// One line per request in the common log format with the duration, to a file or to standard
// output after the listening line; the token never shows.
TEST(E2EServe, AccessLogHasALinePerRequest) {
  // The process id keeps runs at the same time from writing to one another's log.
  fs::path logFile = fs::temp_directory_path() / fmt::format("netdrift-access-{}.log", ::getpid());
  netdrift::base::ScopeGuard removeLog([&] { fs::remove(logFile); });
  for (const std::string& where : {logFile.string(), std::string("-")}) {
    SCOPED_TRACE(where);
    // Starts each round without a file, so the lines read at the end belong to this server alone.
    fs::remove(logFile);
    Served s({}, {"--access-log", where});
    ASSERT_TRUE(s.e2e.emu().seedFile("/f.txt", "0123456789", 1700000000));
    EXPECT_EQ(s.ask("GET", "/f.txt?x=1", "Range: bytes=2-4\r\n").status, 206);
    EXPECT_EQ(s.ask("HEAD", "/").status, 200);
    EXPECT_EQ(s.ask("GET", "/missing").status, 404);
    // The server is stopped before the log is read, so the lines are complete and, for "-", the
    // collected standard output is available.
    auto ended = s.stop();
    EXPECT_EQ(ended.status, 0);
    std::string log = where == "-" ? ended.out : netdrift::testing::readFile(logFile);
    // The groups capture the request line, the status and the byte count. The last number, the
    // duration, has to be present but is not captured, because it differs from run to run.
    std::regex line(R"re(127\.0\.0\.1 - - \[[^\]]+\] "([^"]*)" (\d{3}) (\d+|-) \d+)re");
    std::vector<std::string> requests;
    std::istringstream in(log);
    for (std::string l; std::getline(in, l);) {
      if (l.rfind("HTTP 服务", 0) == 0) continue;  // the listening lines on standard output
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, line)) << l;
      requests.push_back(m[1].str() + " " + m[2].str() + " " + m[3].str());
    }
    // Bytes 2 to 4 are three, HEAD sends no body and shows "-", and "404 page not found\n" is 19
    // bytes. The query stays in the logged target.
    EXPECT_EQ(requests, (std::vector<std::string>{"GET /f.txt?x=1 HTTP/1.1 206 3", "HEAD / HTTP/1.1 200 -",
                                                  "GET /missing HTTP/1.1 404 19"}));
    expectNoSecrets(s.e2e, log + ended.err, "the access log");
  }
}
// A client that hangs up while its request waits on the service is logged as having closed
// the request, not as a failure of the service's that nobody was told of.
TEST(E2EServe, AccessLogTellsARequestItsClientAbandoned) {
  fs::path logFile = fs::temp_directory_path() / fmt::format("netdrift-abandoned-{}.log", ::getpid());
  fs::remove(logFile);
  netdrift::base::ScopeGuard removeLog([&] { fs::remove(logFile); });
  Served s({}, {"--access-log", logFile.string()});
  ASSERT_TRUE(s.e2e.emu().seedFile("/f.txt", "0123456789"));
  // The baseline for noticing that the client's lookup has reached the emulator.
  const std::int64_t listed = s.e2e.emu().callCount("list");
  // Set after the file is seeded. Five seconds keep the lookup unanswered while the client
  // connects, sends and leaves.
  s.e2e.emu().setLatency(5s);
  {
    RawClient c(s.port);
    ASSERT_TRUE(c.send(request("GET", "/f.txt")));
    // Leaving before the lookup had begun would test a different case, so the client stays until
    // the emulator has counted the call. The end of this block then closes its connection.
    ASSERT_TRUE(eventually([&] { return s.e2e.emu().callCount("list") > listed; }));
  }
  std::string log;
  EXPECT_TRUE(eventually([&] {
    log = netdrift::testing::readFile(logFile);
    return !log.empty();
  }));
  s.e2e.emu().setLatency(0ms);
  // The status 499 stands for a request closed by its client, and "-" shows that no body was sent.
  // A 5xx here would blame the service for it.
  EXPECT_NE(log.find("\"GET /f.txt HTTP/1.1\" 499 - "), std::string::npos) << log;
  // The latency was taken back first, so nothing slow is left to hold up the stop.
  EXPECT_EQ(s.stop().status, 0);
}

// The most byte transfers of the emulator seen under way at once while `run` runs: arrivals
// are counted before answers are logged, so a count read before the log never overstates.
int transfersAtOnce(E2E& e2e, const std::function<void()>& run) {
  const std::int64_t arrivedBefore = transfers(e2e);
  // Clears out earlier records so that `ended` counts this run alone, matching `arrived`, from
  // which the earlier arrivals are subtracted.
  e2e.emu().clearLog();
  std::atomic<bool> done{false};
  int most = 0;
  std::thread watch([&] {
    while (!done) {
      // Must be read before the log. With 5 arrivals and 2 logged ends, 3 are under way. A
      // transfer that ends between the two reads only lowers the result, whereas the reverse order
      // could count one that had already ended.
      const std::int64_t arrived = transfers(e2e) - arrivedBefore;
      std::int64_t ended = 0;
      for (const auto& rec : e2e.emu().requestLog()) ended += rec.endpoint == "bytes";
      most = std::max<int>(most, static_cast<int>(arrived - ended));
      // Samples every 5 ms, so a shorter overlap can be missed. The result is therefore a lower
      // bound on the true peak.
      std::this_thread::sleep_for(5ms);
    }
  });
  run();
  // Ends the watcher's loop, which would otherwise keep the join waiting forever. `most` needs no
  // lock because it is read only after the join.
  done = true;
  watch.join();
  return most;
}

TEST(E2EServe, ConnectionsFetchALargeAnswerAheadOverACappedLink) {
  const std::string content = pattern(10 << 20, 7);
  // Three bytes past 1 MiB, so the second download starts at an offset that is no round number,
  // and its pieces still have to fit together exactly.
  const std::int64_t seek = (1 << 20) + 3;
  struct Run {
    double seconds = 0;
    int atOnce = 0;
  };
  // Each call gets a server and emulator of its own, so the flags are the only difference between
  // the two measurements.
  auto download = [&](const std::vector<std::string>& flags) {
    Served s({}, flags);
    EXPECT_TRUE(s.e2e.emu().seedFile("/film.bin", content));
    // Each connection of the service is capped; the line is not.
    s.e2e.emu().setRateLimit(8 << 20);
    Run run;
    Response whole, sought;
    // Both downloads run under the watcher, but only the full one is timed. The second is there to
    // check the content from an offset.
    run.atOnce = transfersAtOnce(s.e2e, [&] {
      const auto from = Clock::now();
      whole = s.ask("GET", "/film.bin");
      run.seconds = std::chrono::duration<double>(Clock::now() - from).count();
      sought = s.ask("GET", "/film.bin", fmt::format("Range: bytes={}-\r\n", seek));
    });
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.body == content) << "the whole answer differs";
    EXPECT_EQ(sought.status, 206);
    EXPECT_TRUE(sought.body == content.substr(seek)) << "the answer from the seek differs";
    return run;
  };
  const Run one = download({});
  const Run four = download({"--connections", "4"});
  RecordProperty("one_connection_ms", static_cast<int>(one.seconds * 1000));
  RecordProperty("four_connections_ms", static_cast<int>(four.seconds * 1000));
  // Without the flag the whole file comes over a single connection, which is also what makes this
  // run the baseline for the speed.
  EXPECT_EQ(one.atOnce, 1);
  EXPECT_GE(four.atOnce, 2) << "the answer went over one connection";
  EXPECT_LE(four.atOnce, 4);
  // One connection takes over a second for the whole file at the capped rate.
  EXPECT_LT(four.seconds, one.seconds) << "four connections were no faster than one";
}

TEST(E2EServe, ConnectionsOutOfRangeAreRefusedInOneLine) {
  // The values just outside both ends of the allowed range of 1 to 16.
  for (const char* n : {"0", "17"}) {
    E2E e2e;
    auto r = e2e.run({"serve", "--addr", "127.0.0.1:0", "--connections", n});
    EXPECT_NE(r.status, 0) << n;
    EXPECT_NE(r.err.find("--connections must be between 1 and 16"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << "refused before it says it listens";
  }
}

TEST(E2EServe, AFileReplacedWhileFetchedAheadEndsTheAnswerShort) {
  // Both contents have the same size, so the length cannot give the replacement away and only the
  // bytes tell old from new.
  const std::string before = pattern(10 << 20, 3), after = pattern(10 << 20, 4);
  Served s({}, {"--connections", "4"});
  ASSERT_TRUE(s.e2e.emu().seedFile("/film.bin", before));
  s.e2e.emu().setRateLimit(4 << 20);
  RawClient c(s.port);
  // With "Connection: close" the server ends the connection after the answer, so reading to the
  // end of the stream returns once nothing more will come.
  ASSERT_TRUE(c.send(request("GET", "/film.bin", "Connection: close\r\n")));
  // Replaced once the answer is under way: the blocks still to come are of other content.
  ASSERT_TRUE(eventually([&] { return transfers(s.e2e) >= 5; }));
  // Five transfers have arrived by now, one more than the four connections allow at once, so
  // fetching has moved past the first round while the rate limit keeps the rest of the file
  // outstanding.
  ASSERT_TRUE(s.e2e.emu().seedFile("/film.bin", after));
  const std::string raw = c.readToEnd(20s);
  const auto end = raw.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << raw.substr(0, 200);
  // The status went out before the file changed and cannot be taken back. A body shorter than the
  // announced length is the only way left to tell the client that the answer failed.
  EXPECT_EQ(raw.substr(0, 12), "HTTP/1.1 200");
  const std::string body = raw.substr(end + 4);
  EXPECT_LT(body.size(), before.size()) << "the answer went on with the new content";
  // Whatever was delivered must be an unbroken beginning of the old file. A prefix check also
  // catches a gap or a block out of order, not only bytes of the new content.
  EXPECT_TRUE(body == before.substr(0, body.size())) << "bytes of the new content in the answer";
}
