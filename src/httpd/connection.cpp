#include <fcntl.h>
#include <fmt/format.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <functional>
#include <stdexcept>

#include "base/fd_io.h"
#include "base/format.h"
#include "base/scope_guard.h"
#include "base/url.h"
#include "httpd/exception_text.h"
#include "httpd/server_impl.h"

namespace netdrift::httpd {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace asio = boost::asio;

namespace {

using detail::Conn;

// A blocking socket as a Beast SyncReadStream, with an optional deadline for reads; shutting
// the socket down from another thread wakes a blocked read.
class FdStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  // Reads through the TLS session from here on.
  void setTls(SSL* ssl) { ssl_ = ssl; }
  void setDeadline(std::optional<Clock::time_point> d) { deadline_ = d; }
  // Told of every read's byte count, while set.
  void setOnRead(std::function<void(std::size_t)> f) { onRead_ = std::move(f); }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() > 0) return readInto(b.data(), b.size(), ec);
    }
    return 0;
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  std::size_t readInto(void* p, std::size_t n, boost::system::error_code& ec) {
    for (;;) {
      // Bytes the session has already decrypted are not on the socket any more.
      bool buffered = ssl_ && SSL_pending(ssl_) > 0;
      if (deadline_ && !buffered && !detail::waitReadable(fd_, deadline_)) {
        ec = beast::error::timeout;
        return 0;
      }
      if (ssl_) return readTls(p, n, ec);
      ssize_t got = ::recv(fd_, p, n, 0);
      if (got > 0) {
        if (onRead_) onRead_(static_cast<std::size_t>(got));
        return static_cast<std::size_t>(got);
      }
      if (got == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      ec = boost::system::error_code(errno, boost::system::system_category());
      return 0;
    }
  }

  std::size_t readTls(void* p, std::size_t n, boost::system::error_code& ec) {
    int err = 0;
    long got = detail::tlsRead(ssl_, p, n, err);
    if (got > 0) {
      if (onRead_) onRead_(static_cast<std::size_t>(got));
      return static_cast<std::size_t>(got);
    }
    if (got == 0)
      ec = asio::error::eof;
    else
      ec = boost::system::error_code(err, boost::system::system_category());
    return 0;
  }

  int fd_;
  SSL* ssl_ = nullptr;
  std::optional<Clock::time_point> deadline_;
  std::function<void(std::size_t)> onRead_;
};

// A request body on its way to a temporary file; the file is removed when this goes.
class Spool {
 public:
  Spool() = default;
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  ~Spool() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  // 0, or the errno of the failure.
  int open(const std::string& dir) {
    std::string tmpl = dir + "/body-XXXXXX";
    fd_ = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd_ < 0) return errno;
    path_ = std::move(tmpl);
    return 0;
  }

  int write(const char* p, std::size_t n) {
    if (int e = base::writeAll(fd_, std::string_view(p, n))) return e;
    size_ += n;
    return 0;
  }

  BodyFile file() const { return BodyFile{path_, fd_, size_}; }

 private:
  std::string path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

void splitTarget(std::string_view target, std::string_view& path, std::string_view& query) {
  path = {};
  query = {};
  if (auto q = target.find('?'); q != std::string_view::npos) {
    query = target.substr(q + 1);
    target = target.substr(0, q);
  }
  if (auto f = query.find('#'); f != std::string_view::npos) query = query.substr(0, f);
  if (!target.empty() && target[0] == '/') {
    path = target;
  } else if (target == "*") {
    path = target;
  } else if (auto scheme = target.find("://"); scheme != std::string_view::npos) {
    auto slash = target.find('/', scheme + 3);
    path = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
}

using Parser = http::request_parser<http::buffer_body>;

// Whether the request's Transfer-Encoding, over all its fields, names a coding other than
// chunked last. The parser then reads no body at all, so the body's bytes would be taken for
// the next request: such a request must end the connection.
bool unknownTransferCoding(const Parser::value_type& msg) {
  bool present = false;
  std::string_view last;
  for (const auto& f : msg) {
    if (f.name() != http::field::transfer_encoding) continue;
    present = true;
    std::string_view list(f.value().data(), f.value().size());
    while (!list.empty()) {
      std::size_t comma = list.find(',');
      std::string_view item = base::trimSpace(list.substr(0, comma));
      if (!item.empty()) last = item;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return present && !base::equalFold(last, "chunked");
}

// One connection's requests, read and answered in turn on the connection's own thread.
class Connection {
 public:
  Connection(Server::Impl& srv, Conn& c) : srv_(srv), c_(c), stream_(c.fd) {}

  void run();

 private:
  enum class After {
    KeepAlive,
    Close,
    LingerClose,  // input may be left unread: let the client read the answer first
    Reset,        // the answer was cut short: the client must not take it for complete
  };
  // Serves one request whose header has been parsed.
  After serveRequest(Parser& parser);
  // Reads the body after the header into `body`, or into `spool` once it is longer than the
  // spool threshold. Returns how to go on when it failed (the answer, if any, already sent).
  std::optional<After> readBody(Parser& parser, std::string& body, std::optional<Spool>& spool);

  Server::Impl& srv_;
  Conn& c_;
  FdStream stream_;
  beast::flat_buffer buf_;
};

void Connection::run() {
  const ServerOptions& opts = srv_.opts;
  std::optional<Clock::time_point> deadline;
  if (opts.readHeaderTimeout.count() > 0) deadline = c_.acceptedAt + opts.readHeaderTimeout;
  Clock::time_point idleSince = c_.acceptedAt;
  bool first = true;
  bool linger = false;
  bool reset = false;
  if (opts.tls) {
    if (!detail::tlsHandshake(c_, *opts.tls, deadline, opts.idleTimeout)) return;
    stream_.setTls(c_.ssl);
  }
  for (;;) {
    // Waiting for the next request counts as idle: shutdown() may close the connection here,
    // and so does the idle timeout. The header time limit starts with the connection for the
    // first request and with the first byte for later ones.
    if (buf_.size() == 0 && !(c_.ssl && SSL_pending(c_.ssl) > 0)) {
      std::optional<Clock::time_point> until = first ? deadline : std::nullopt;
      if (opts.idleTimeout.count() > 0) {
        Clock::time_point idleEnd = idleSince + opts.idleTimeout;
        until = until ? std::min(*until, idleEnd) : idleEnd;
      }
      if (!detail::waitReadable(c_.fd, until)) break;
    }
    {
      std::lock_guard lk(srv_.mu);
      if (c_.closing || srv_.stopping) break;
      c_.active = true;
      c_.keptAlive = false;
      // The first request's header has been under way since the accept.
      if (!first) {
        c_.readingHeader = true;
        c_.headerSince = Clock::now();
      }
    }
    if (!first && opts.readHeaderTimeout.count() > 0) deadline = Clock::now() + opts.readHeaderTimeout;
    first = false;

    Parser parser;
    parser.header_limit(1u << 20);
    parser.body_limit(opts.bodyLimit);
    stream_.setDeadline(deadline);
    boost::system::error_code ec;
    try {
      http::read_header(stream_, buf_, parser, ec);
    } catch (const std::length_error&) {
      // Beast keeps a field's name and value lengths in 16 bits and throws past them, well
      // within the header limit.
      ec = http::error::header_limit;
    }
    stream_.setDeadline(std::nullopt);
    srv_.headerEnds(c_);
    if (ec) {
      if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == http::error::partial_message)
        break;  // nothing useful arrived, nobody to answer
      if (ec.category() == boost::system::system_category() || ec.category() == asio::error::get_misc_category())
        break;  // the socket failed
      int status = ec == http::error::header_limit ? 431 : ec == http::error::body_limit ? 413 : 400;
      detail::sendPlainError(c_, status);
      linger = true;
      break;
    }
    After after = serveRequest(parser);
    if (after == After::Reset) {
      if (auto failed = detail::resetOnClose(c_.fd))
        srv_.logError(fmt::format("http: reset connection from {}: {}", c_.remote, *failed));
      reset = true;
      break;
    }
    if (after != After::KeepAlive) {
      // Lingering only matters when input may be left unread; otherwise a graceful shutdown
      // would wait on clients that keep the connection open.
      int pending = 0;
      linger = after == After::LingerClose || buf_.size() > 0 || ::ioctl(c_.fd, FIONREAD, &pending) != 0 || pending > 0;
      break;
    }
    idleSince = Clock::now();
    std::lock_guard lk(srv_.mu);
    c_.active = false;
    // Bytes of the next request already read leave it out: they are a request under way.
    c_.keptAlive = buf_.size() == 0;
    c_.idleSince = idleSince;
    if (srv_.stopping) break;
  }
  if (c_.ssl && !reset) detail::tlsNotifyClose(c_.ssl);
  if (linger) detail::lingerClose(c_.fd);
}

Connection::After Connection::serveRequest(Parser& parser) {
  auto& msg = parser.get();
  int version = static_cast<int>(msg.version());
  if (version < 10 || version > 11) {
    detail::sendPlainError(c_, 505);
    return After::LingerClose;
  }
  if (unknownTransferCoding(msg)) {
    detail::sendPlainError(c_, 400);
    return After::LingerClose;
  }
  std::string body;
  std::optional<Spool> spool;
  if (!parser.is_done()) {
    if (version >= 11 && detail::hasToken(std::string(msg[http::field::expect]), "100-continue")) {
      if (detail::sendString(c_, "HTTP/1.1 100 Continue\r\n\r\n")) return After::Close;
    }
    if (auto failed = readBody(parser, body, spool)) return *failed;
  }

  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  std::string_view rawPath, rawQuery;
  splitTarget(req.target, rawPath, rawQuery);
  auto path = base::unescapeURL(rawPath);
  if (!path) {
    detail::sendPlainError(c_, 400);
    return After::LingerClose;
  }
  req.path = std::move(*path);
  req.rawQuery = std::string(rawQuery);
  req.query = base::parseQuery(rawQuery);
  for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  req.body = std::move(body);
  if (spool) req.bodyFile = spool->file();
  req.remoteAddr = c_.remote;
  req.version = version;
  req.ctx = srv_.baseCtx.withCancel();
  bool clientClose = !msg.keep_alive();
  bool head = msg.method() == http::verb::head;

  detail::Writer w(srv_, c_, req.ctx, version, clientClose, head);
  std::uint64_t watchID = srv_.monitor.watch(
      c_.fd, req.ctx, [&w] { w.probeClient(); }, [this] { srv_.clientGone(c_); });
  bool failed = false;
  try {
    srv_.handler(req, w);
  } catch (const std::exception& e) {
    srv_.logError(fmt::format("http: the handler for {} failed: {}", c_.remote, exceptionText(e)));
    failed = true;
  } catch (...) {
    srv_.logError(fmt::format("http: the handler for {} failed", c_.remote));
    failed = true;
  }
  srv_.monitor.unwatch(c_.fd, watchID);
  srv_.bodyEnds(c_);
  // Work the handler left behind must not outlive the request.
  req.ctx.cancel();
  if (failed) {
    if (w.headerSent()) return After::Reset;
    detail::sendPlainError(c_, 500);
    return After::Close;
  }
  w.finish();
  // A client that took nothing for the send time limit would leave the rest of the answer
  // queued in the kernel, for as long as it keeps the connection open.
  if (w.stalled()) return After::Reset;
  return w.keepAlive() ? After::KeepAlive : After::Close;
}

std::optional<Connection::After> Connection::readBody(Parser& parser, std::string& body, std::optional<Spool>& spool) {
  const ServerOptions& opts = srv_.opts;
  srv_.bodyBegins(c_, false);
  if (srv_.judgesProgress()) stream_.setOnRead([this](std::size_t n) { srv_.bodyMoved(c_, n); });
  base::ScopeGuard untrack([this] {
    stream_.setOnRead(nullptr);
    srv_.bodyEnds(c_);
  });
  // Pieces of the body pass through one fixed buffer; Beast reads the socket 64 KiB at a time,
  // so a larger one would seldom fill.
  constexpr std::size_t kPiece = 64 * 1024;
  const bool spoolable = !opts.spoolDir.empty();
  auto startSpool = [&]() -> bool {
    spool.emplace();
    int e = spool->open(opts.spoolDir);
    if (e == 0 && !body.empty()) e = spool->write(body.data(), body.size());
    std::string().swap(body);
    return e == 0;
  };
  auto length = parser.content_length();
  if (spoolable && length && *length > opts.spoolThreshold) {
    if (!startSpool()) {
      detail::sendPlainError(c_, 500);
      return After::LingerClose;
    }
  } else if (length) {
    body.reserve(static_cast<std::size_t>(*length));
  }
  std::unique_ptr<char[]> piece(new char[kPiece]);
  while (!parser.is_done()) {
    parser.get().body().data = piece.get();
    parser.get().body().size = kPiece;
    boost::system::error_code ec;
    try {
      http::read(stream_, buf_, parser, ec);
    } catch (const std::length_error&) {
      ec = http::error::header_limit;  // a trailer field past Beast's 16-bit lengths
    }
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      if (ec == http::error::header_limit) {
        detail::sendPlainError(c_, 431);
      } else if (ec == http::error::body_limit) {
        detail::sendPlainError(c_, 413);
      } else if (ec != http::error::end_of_stream && ec != http::error::partial_message &&
                 ec.category() != boost::system::system_category() &&
                 ec.category() != asio::error::get_misc_category()) {
        detail::sendPlainError(c_, 400);
      }
      return After::LingerClose;
    }
    std::size_t n = kPiece - parser.get().body().size;
    // A body of unknown length (chunked) moves to the spool when it grows past the threshold.
    bool ok = true;
    if (!spool && spoolable && body.size() + n > opts.spoolThreshold) ok = startSpool();
    if (ok && spool)
      ok = spool->write(piece.get(), n) == 0;
    else if (ok)
      body.append(piece.get(), n);
    if (!ok) {
      detail::sendPlainError(c_, 500);
      return After::LingerClose;
    }
  }
  return std::nullopt;
}

}  // namespace

void Server::Impl::logError(const std::string& line) const {
  if (opts.errorLog) {
    opts.errorLog(line);
    return;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

void Server::Impl::runConn(const std::shared_ptr<Conn>& c) {
  // An exception leaving this thread would end the process: it costs only this connection.
  try {
    Connection(*this, *c).run();
  } catch (const std::exception& e) {
    logError(fmt::format("http: connection from {}: {}", c->remote, exceptionText(e)));
  } catch (...) {
    logError(fmt::format("http: connection from {} failed", c->remote));
  }
  detail::tlsFree(*c);
  std::lock_guard lk(mu);
  ::close(c->fd);
  c->fd = -1;
  conns.erase(c->id);
  try {
    finished.push_back(std::move(c->thread));
  } catch (const std::exception&) {
    c->thread.detach();  // nobody could join it; past the unlock below it touches nothing of the server
  }
  cv.notify_all();
}

}  // namespace netdrift::httpd
