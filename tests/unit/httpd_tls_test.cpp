// The server over TLS, spoken to by an OpenSSL client: answers framed as over plain sockets,
// handshakes bounded by the header's time limit, and clients that leave in the middle.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "httpd/server.h"
#include "httpd/tls.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/scoped.h"

namespace netdrift::httpd {
namespace {

using netdrift::testing::eventually;
using netdrift::testing::runProcess;
using netdrift::testing::TempDir;
using namespace std::chrono_literals;

// These tests start a real server with a throwaway certificate and speak to it over loopback. The
// fixture makes the certificate, loads it once and puts it into the options of the servers it
// starts, while the blocking TLS client verifies against the same file. Bare sockets from the
// connect helper play peers that never complete a handshake. Handlers capture test locals by
// reference, so those locals are declared ahead of the server and destroyed after it.
int connectTo(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A TLS client that trusts only the test's certificate.
class TlsClient {
 public:
  // Never throws on a refused connection or a failed handshake: the outcome is kept for
  // `connected()`, which a test has to check before it sends or reads.
  TlsClient(std::uint16_t port, const std::string& caFile) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr);
    // With peer verification on, SSL_connect itself fails when the server's certificate does not
    // chain to `caFile`.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    fd_ = connectTo(port);
    ssl_ = SSL_new(ctx_);
    // A trusted chain is not enough: the certificate must also name this address, which it does
    // through the subjectAltName that SetUp asks for.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
    SSL_set_fd(ssl_, fd_);
    connected_ = fd_ >= 0 && SSL_connect(ssl_) == 1;
    // OpenSSL keeps its error queue per thread, and SSL_get_error looks into it. Entries left by a
    // failed handshake would distort the verdict on a later call.
    ERR_clear_error();
  }
  // Frees without SSL_shutdown, so no close_notify goes out and the server sees the connection
  // simply vanish. SSL_set_fd does not hand over ownership of the descriptor, so it is closed
  // here.
  ~TlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  bool send(const std::string& s) { return SSL_write(ssl_, s.data(), static_cast<int>(s.size())) > 0; }
  // Everything up to the end of the session; `cleanEnd` tells whether it ended by close_notify.
  std::string readToEnd(bool* cleanEnd = nullptr) {
    std::string out;
    char buf[16384];
    for (;;) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      // The order matters: SSL_get_error reads the error queue, so the queue is cleared only
      // afterwards. A connection that ends without close_notify gives another code and leaves
      // `cleanEnd` false.
      if (cleanEnd) *cleanEnd = SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN;
      ERR_clear_error();
      return out;
    }
  }
  // Reads about `n` bytes, then stops reading.
  std::size_t readSome(std::size_t n) {
    std::size_t got = 0;
    char buf[16384];
    // One SSL_read returns at most one record's data, up to 16384 bytes, so the total can pass `n`
    // by less than that. An early end of the session returns what was read so far.
    while (got < n) {
      int r = SSL_read(ssl_, buf, sizeof buf);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    return got;
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool connected_ = false;
};

class TlsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = (dir_.path / "cert.pem").string();
    key_ = (dir_.path / "key.pem").string();
    // The certificate is self-signed, so the client can load the same file as its authority.
    // `-nodes` leaves the key unencrypted, so no passphrase is needed to load it.
    auto made = runProcess({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                            "subjectAltName=IP:127.0.0.1", "-keyout", key_, "-out", cert_});
    // A skip in SetUp keeps the test body from running, so the bodies can count on `tls_` being
    // set.
    if (made.status != 0) GTEST_SKIP() << "openssl could not make a certificate: " << made.err;
    auto tls = TlsContext::load(cert_, key_);
    ASSERT_TRUE(tls) << tls.error().message();
    tls_ = *tls;
  }

  // Overrides any `tls` in the given options. Port 0 lets the system pick a free port, which tests
  // read back with `port()`. The check is an EXPECT because an ASSERT cannot be used in a function
  // that returns a value.
  std::unique_ptr<Server> start(Handler h, ServerOptions o = {}) {
    o.tls = tls_;
    auto s = std::make_unique<Server>(std::move(h), o);
    EXPECT_TRUE(s->start("127.0.0.1:0"));
    return s;
  }

  TempDir dir_;
  std::string cert_, key_;
  std::shared_ptr<const TlsContext> tls_;
};

TEST_F(TlsServerTest, AnswersAreFramedAsOverPlainSockets) {
  // 100000 bytes is 186a0 in hexadecimal, the chunk size looked for at the end of this test.
  const std::string big(100000, 'x');
  auto srv = start([&](Request& r, ResponseWriter& w) {
    if (r.path == "/chunked") {
      (void)w.write(big);  // no length: chunked, in pieces larger than a record
      (void)w.write("end");
      return;
    }
    sendText(w, 200, "text/plain", r.path + ":" + r.body);
  });
  TlsClient c(srv->port(), cert_);
  ASSERT_TRUE(c.connected());
  // Three requests on one session, the second with a body, the last closing it.
  ASSERT_TRUE(
      c.send("GET /one HTTP/1.1\r\nHost: h\r\n\r\n"
             "POST /two HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
             "GET /chunked HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  bool clean = false;
  // Returns only once the server ends the session, which the `Connection: close` of the third
  // request brings about.
  std::string all = c.readToEnd(&clean);
  EXPECT_NE(all.find("Content-Length: 5\r\n"), std::string::npos) << all.substr(0, 400);
  // The body "/one:" is 5 bytes and the next status line follows it directly, so the answers come
  // in request order with nothing between them. "/two:hello" makes the 10 of the second answer.
  EXPECT_NE(all.find("\r\n\r\n/one:HTTP/1.1 200 OK\r\n"), std::string::npos);
  EXPECT_NE(all.find("Content-Length: 10\r\n"), std::string::npos);
  EXPECT_NE(all.find("\r\n\r\n/two:helloHTTP/1.1 200 OK\r\n"), std::string::npos);
  EXPECT_NE(all.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  // Each write comes out as one chunk, however many records carry it: 186a0 for `big`, 3 for
  // "end", then the zero chunk that ends the body.
  EXPECT_NE(all.find("\r\n186a0\r\n" + big + "\r\n3\r\nend\r\n0\r\n\r\n"), std::string::npos);
  EXPECT_TRUE(clean) << "the session ends with close_notify, so the client knows it has it all";
}

TEST_F(TlsServerTest, AHandshakeThatDoesNotCompleteIsDroppedInTime) {
  ServerOptions o;
  // Far below the 5 seconds allowed for the drop further down, so a slow machine does not fail the
  // test.
  o.readHeaderTimeout = 300ms;
  auto srv = start([](Request&, ResponseWriter& w) { sendText(w, 200, "text/plain", "ok"); }, o);
  // One peer stays silent, the other stalls inside a record. The second string is built with an
  // explicit length of 6 because it holds a zero byte, where a plain C string would stop.
  struct Case {
    const char* why;
    std::string bytes;
  } cases[] = {
      {"nothing sent", ""},
      {"the start of a record", std::string("\x16\x03\x01\x02\x00\x01", 6)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    int fd = connectTo(srv->port());
    ASSERT_GE(fd, 0);
    if (!tc.bytes.empty()) {
      ASSERT_EQ(::send(fd, tc.bytes.data(), tc.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(tc.bytes.size()));
    }
    EXPECT_TRUE(eventually([&] { return srv->activeConnections() == 0; }, 5s));
    char b;
    // Blocks until the server closes: 0 is an orderly end, -1 a reset. A single byte received
    // would fail the check.
    EXPECT_LE(::recv(fd, &b, 1, 0), 0) << "closed by the server";
    ::close(fd);
  }
  TlsClient c(srv->port(), cert_);
  ASSERT_TRUE(c.connected()) << "a full handshake still works";
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  EXPECT_NE(c.readToEnd().find("\r\n\r\nok"), std::string::npos);
}

TEST_F(TlsServerTest, PlainHTTPOnTheTLSPortGetsNoAnswer) {
  std::atomic<int> handled{0};
  auto srv = start([&](Request&, ResponseWriter& w) {
    ++handled;
    sendText(w, 200, "text/plain", "ok");
  });
  int fd = connectTo(srv->port());
  ASSERT_GE(fd, 0);
  std::string req = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_GT(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), 0);
  char buf[4096];
  std::string got;
  // Ends when the server closes or resets the connection. Whatever bytes come before that are
  // collected, since the test rules out an HTTP answer and not every byte.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_EQ(got.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_EQ(handled.load(), 0);
}

TEST_F(TlsServerTest, AClientThatLeavesMidAnswerEndsOnlyItsRequest) {
  // The process does not ignore SIGPIPE here, as the program does: the sends must not end it.
  std::atomic<bool> writeFailed{false};
  // Announces 16 GiB, far more than the client takes, so the handler is still writing when the
  // client goes. It can learn of that from a failed write or from its context, and either way sets
  // the flag.
  auto srv = start([&](Request& r, ResponseWriter& w) {
    const std::string piece(1 << 16, 'y');
    w.setHeader("Content-Length", std::to_string(std::uint64_t{1} << 34));
    while (!r.ctx.done()) {
      if (!w.write(piece)) {
        writeFailed = true;
        return;
      }
    }
    writeFailed = true;
  });
  {
    TlsClient c(srv->port(), cert_);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n"));
    // Taking about 1 MiB first makes sure the answer is under way before the client leaves.
    EXPECT_GT(c.readSome(1 << 20), 0u);
    // Closed with the answer unread: the kernel resets the connection under the sends.
  }
  EXPECT_TRUE(eventually([&] { return writeFailed.load() && srv->activeConnections() == 0; }, 10s));
  TlsClient next(srv->port(), cert_);
  EXPECT_TRUE(next.connected()) << "the server goes on";
}

TEST(TlsContext, LoadNamesTheFileThatFailed) {
  TempDir dir;
  std::string junk = dir.file("junk.pem", "not a certificate\n");
  auto missing = TlsContext::load((dir.path / "none.pem").string(), junk);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("tls certificate"), std::string::npos) << missing.error().message();
  // This file exists but holds no certificate, so the failure comes from its content, and the
  // message has to carry the file's name.
  auto bad = TlsContext::load(junk, junk);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("junk.pem"), std::string::npos) << bad.error().message();
}

}  // namespace
}  // namespace netdrift::httpd
