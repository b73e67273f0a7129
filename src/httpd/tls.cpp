#include "httpd/tls.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "httpd/server_impl.h"

namespace netdrift::httpd {

namespace {

// OpenSSL's last error as text, without the queue's other entries; the texts name a file, a
// step and a reason, never key material.
std::string sslErrorText() {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : fmt::format("error {:#x}", code);
}

// A socket BIO that sends with MSG_NOSIGNAL: a client gone away must not end the process by
// SIGPIPE, which the library cannot assume its program ignores.
int fdOf(BIO* b) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b))); }

int bioWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  for (;;) {
    ssize_t n = ::send(fdOf(b), data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
    return -1;
  }
}

int bioRead(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  for (;;) {
    ssize_t n = ::recv(fdOf(b), data, static_cast<std::size_t>(len), 0);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(b);
    return -1;
  }
}

long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* socketMethod() {
  static BIO_METHOD* const kMethod = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "netdrift socket");
    if (m) {
      BIO_meth_set_write(m, bioWrite);
      BIO_meth_set_read(m, bioRead);
      BIO_meth_set_ctrl(m, bioCtrl);
      BIO_meth_set_create(m, bioCreate);
    }
    return m;
  }();
  return kMethod;
}

}  // namespace

base::Result<std::shared_ptr<TlsContext>> TlsContext::load(const std::string& certFile, const std::string& keyFile) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return base::fail(fmt::format("tls: {}", sslErrorText()));
  std::shared_ptr<TlsContext> t(new TlsContext(ctx));
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
    return base::fail(fmt::format("tls: minimum version: {}", sslErrorText()));
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1)
    return base::fail(fmt::format("tls certificate {}: {}", base::quote(certFile), sslErrorText()));
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    return base::fail(fmt::format("tls key {}: {}", base::quote(keyFile), sslErrorText()));
  if (SSL_CTX_check_private_key(ctx) != 1)
    return base::fail(
        fmt::format("tls key {}: does not match the certificate {}", base::quote(keyFile), base::quote(certFile)));
  // Sessions are not resumed: each connection is long-lived and a cache would only hold memory.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  if (!socketMethod()) return base::fail("tls: socket method: out of memory");
  return t;
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

namespace detail {

namespace {

// The errno-like value for a failed TLS call on a blocking socket.
int failureOf(SSL* ssl, int ret) {
  int e = errno;
  // A session that failed may not be shut down in order: the close that follows only drops it.
  SSL_set_quiet_shutdown(ssl, 1);
  switch (SSL_get_error(ssl, ret)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      ERR_clear_error();
      return ETIMEDOUT;  // the socket's time limit passed
    case SSL_ERROR_SYSCALL:
      ERR_clear_error();
      return e != 0 ? e : EPIPE;
    case SSL_ERROR_ZERO_RETURN:
      return EPIPE;
    default:
      ERR_clear_error();
      return ECONNRESET;
  }
}

bool setBlocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  flags = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

}  // namespace

bool tlsHandshake(Conn& c, const TlsContext& tls, std::optional<Clock::time_point> deadline,
                  std::chrono::milliseconds idleTimeout) {
  ERR_clear_error();
  SSL* ssl = SSL_new(tls.native());
  BIO* bio = ssl ? BIO_new(socketMethod()) : nullptr;
  if (!bio) {
    SSL_free(ssl);
    ERR_clear_error();
    return false;
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(c.fd)));
  SSL_set_bio(ssl, bio, bio);
  c.ssl = ssl;
  // A blocking read inside a record that never completes would hold the thread for good: the
  // idle limit bounds every wait of the session's reads.
  if (idleTimeout.count() > 0) {
    auto ms = idleTimeout.count();
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
    (void)::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // The handshake runs without blocking, so that the header's time limit covers it too.
  if (!setBlocking(c.fd, false)) return false;
  for (;;) {
    int r = SSL_accept(ssl);
    if (r == 1) break;
    int err = SSL_get_error(ssl, r);
    ERR_clear_error();
    bool readable = err == SSL_ERROR_WANT_READ;
    if (!readable && err != SSL_ERROR_WANT_WRITE) return false;
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return false;
      timeout = static_cast<int>(std::min<long long>(left, INT_MAX));
    }
    pollfd pfd{c.fd, static_cast<short>(readable ? POLLIN : POLLOUT), 0};
    int p = ::poll(&pfd, 1, timeout);
    if (p < 0 && errno != EINTR) return false;
    if (p == 0) return false;
  }
  return setBlocking(c.fd, true);
}

long tlsRead(SSL* ssl, void* p, std::size_t n, int& err) {
  ERR_clear_error();
  for (;;) {
    int got = SSL_read(ssl, p, static_cast<int>(std::min<std::size_t>(n, INT_MAX)));
    if (got > 0) return got;
    int kind = SSL_get_error(ssl, got);
    if (kind == SSL_ERROR_ZERO_RETURN) return 0;
    if (kind == SSL_ERROR_SYSCALL && errno == 0) return 0;  // closed without close_notify
    if (kind == SSL_ERROR_SYSCALL && errno == EINTR) continue;
    err = failureOf(ssl, got);
    return -1;
  }
}

int tlsSend(SSL* ssl, const iovec* iov, int count) {
  // Small pieces (a chunk's size line, its body, its end) go in one record rather than three.
  constexpr std::size_t kJoin = 16 * 1024;
  std::size_t total = 0;
  for (int i = 0; i < count; ++i) total += iov[i].iov_len;
  auto writeAll = [ssl](const char* data, std::size_t size) {
    while (size > 0) {
      ERR_clear_error();
      int chunk = static_cast<int>(std::min<std::size_t>(size, INT_MAX / 2));
      int n = SSL_write(ssl, data, chunk);
      if (n <= 0) return failureOf(ssl, n);
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return 0;
  };
  if (count > 1 && total <= kJoin) {
    char buf[kJoin];
    std::size_t at = 0;
    for (int i = 0; i < count; ++i) {
      std::memcpy(buf + at, iov[i].iov_base, iov[i].iov_len);
      at += iov[i].iov_len;
    }
    return writeAll(buf, at);
  }
  for (int i = 0; i < count; ++i)
    if (int e = writeAll(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len)) return e;
  return 0;
}

void tlsNotifyClose(SSL* ssl) {
  ERR_clear_error();
  // Only the first half: the client's reply would just be waited for.
  (void)SSL_shutdown(ssl);
  ERR_clear_error();
}

void tlsFree(Conn& c) {
  SSL_free(c.ssl);
  c.ssl = nullptr;
}

int connSend(Conn& c, iovec* iov, int count) {
  if (c.ssl) return tlsSend(c.ssl, iov, count);
  return sendAll(c.fd, iov, count);
}

int sendString(Conn& c, std::string_view s) {
  iovec iov{const_cast<char*>(s.data()), s.size()};
  return connSend(c, &iov, 1);
}

void sendPlainError(Conn& c, int status) { sendString(c, plainError(status)); }

}  // namespace detail
}  // namespace netdrift::httpd
