/*
 * Runs a blocking HTTP/1.x server with one thread per connection. listen binds a socket, serve
 * accepts clients and startConn gives each its thread. There runConn parses one request after
 * another with Beast, and serveRequest reads the body into memory or a temporary file, calls the
 * handler and lets Writer frame the answer. The mutex in Impl guards the connection table and the
 * stop flags; its condition variable reports ended connections and the end of the accept loop.
 * Stopping ends the accept loop first, then shuts sockets down to wake their threads, which close
 * them and queue themselves for joining.
 */
#include "httpd/server.h"

#include "base/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

namespace netdrift::httpd {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Go-style lower-case system error texts ("bind: address already in use").
std::string errnoText(int e) {
  std::string s = std::error_code(e, std::system_category()).message();
  // The first letter stays upper-case when the second one is too, so "Address already in use" is
  // lowered while a text that opens with an acronym keeps it.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string reasonPhrase(int code) {
  const char* text = base::statusText(code);
  // An empty text means that no phrase is known for the code; 599 would then give "status code
  // 599".
  return *text ? text : "status code " + std::to_string(code);
}

// IMF-fixdate, built by hand so that the process locale cannot change the names.
std::string httpDate(std::time_t t) {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  // tm_wday and tm_mon count from 0 and so index the tables directly, while tm_year counts from
  // 1900. Time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", days[tm.tm_wday], tm.tm_mday,
                     months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Compares whole list items without regard to case: in "keep-alive, Close" the first item fails,
// the prefix up to the comma is cut off, and " Close" matches "close" once trimmed. A plain
// substring search would also match "closed".
bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = base::trimSpace(list.substr(0, comma));
    if (base::equalFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<std::uint64_t> parseLength(std::string_view s) {
  s = base::trimSpace(s);
  std::uint64_t v = 0;
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that is not a digit, so the end pointer is checked as
  // well: "12ab" would otherwise count as 12. A number too large for 64 bits comes back as an
  // error and gives nullopt too.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Sends every byte of the vectors, resuming after partial sends. MSG_NOSIGNAL keeps a client
// that went away from killing the process with SIGPIPE.
int sendAll(int fd, iovec* iov, int count) {
  // Changes the caller's array as it goes, so the array cannot be sent again. For a chunk made of
  // "5\r\n", 5 bytes and "\r\n", a send of 6 bytes uses up the first vector and leaves 3 for the
  // second, whose base moves by 3 and whose length drops to 2; the next round sends the last 4
  // bytes.
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    auto left = static_cast<size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return 0;
}

int sendString(int fd, std::string_view s) {
  iovec iov{const_cast<char*>(s.data()), s.size()};
  return sendAll(fd, &iov, 1);
}

// Waits until the socket is readable (or hung up). False when the deadline passed first.
bool waitReadable(int fd, std::optional<Clock::time_point> deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      // Rounded up, because 0.4 ms left would otherwise become 0 and report a timeout before the
      // deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return false;
      // poll takes an int, so a longer wait is cut to INT_MAX; when it runs out, the loop works
      // out afresh what is left.
      timeout = static_cast<int>(std::min<long long>(left, INT_MAX));
    }
    pollfd pfd{fd, POLLIN, 0};
    int r = ::poll(&pfd, 1, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return true;  // let the read report the error
    }
    if (r > 0) return true;
  }
}

// A blocking socket as a Beast SyncReadStream, with an optional deadline for reads; shutting
// the socket down from another thread wakes a blocked read.
class FdStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  void setDeadline(std::optional<Clock::time_point> d) { deadline_ = d; }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    // Fills just the first buffer that has room, since a stream read may return less than was
    // asked for. With no room anywhere it returns 0 without an error.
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
      // The deadline is a point in time, not a limit per read, so a client that sends one byte at
      // a time does not extend it.
      if (deadline_ && !waitReadable(fd_, deadline_)) {
        ec = beast::error::timeout;
        return 0;
      }
      ssize_t got = ::recv(fd_, p, n, 0);
      if (got > 0) return static_cast<std::size_t>(got);
      // recv gives 0 when the peer has closed its side, and also after shutDownConnsLocked has
      // shut the socket down from another thread.
      if (got == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      ec = boost::system::error_code(errno, boost::system::system_category());
      return 0;
    }
  }

  int fd_;
  std::optional<Clock::time_point> deadline_;
};

// Closes the write side and waits briefly for the client to finish sending, so that unread
// input does not make the kernel reset the connection before the client has read our answer.
void lingerClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  // One limit for the whole drain, not for each read. Together with the 4 MiB cap below it bounds
  // how long a client that keeps sending can hold this thread.
  auto deadline = Clock::now() + std::chrono::milliseconds(500);
  char buf[16384];
  std::size_t drained = 0;
  while (drained < (4u << 20) && waitReadable(fd, deadline)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
}

void sendPlainError(int fd, int status) {
  // The same text serves as the end of the status line and as the body, so its size is the
  // Content-Length: "404 Not Found" gives 13.
  std::string text = fmt::format("{} {}", status, reasonPhrase(status));
  sendString(fd, fmt::format(
                     "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
                     "Connection: close\r\n\r\n{}",
                     text, text.size(), text));
}

std::string formatAddress(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  return "";
}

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

// Watches the sockets of requests whose handlers are running, and ends a request's context as
// soon as its client hangs up. One thread for all requests, so a blocked handler that is not
// writing still learns within moments that nobody is waiting for its answer.
class HangupMonitor {
 public:
  HangupMonitor() {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ep_ >= 0 && wake_ >= 0) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      // 0 marks the wake descriptor. Request ids start at 1, so run() can tell the two apart.
      ev.data.u64 = 0;
      ::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev);
    }
  }
  ~HangupMonitor() {
    if (thread_.joinable()) {
      // The wake event makes run() return. The descriptors are closed after the join, because
      // until then epoll_wait may still be using them.
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
      thread_.join();
    }
    if (ep_ >= 0) ::close(ep_);
    if (wake_ >= 0) ::close(wake_);
  }

  // Returns an id for unwatch, 0 when the socket could not be watched.
  std::uint64_t watch(int fd, const base::Context& ctx) {
    std::uint64_t id;
    {
      std::lock_guard lk(mu_);
      if (ep_ < 0 || wake_ < 0) return 0;
      // The thread starts with the first request watched. If it cannot start, that request goes on
      // without hangup detection, and the next call tries again.
      if (!thread_.joinable()) {
        try {
          thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
          return 0;
        }
      }
      id = nextId_++;
      // Entered before the socket is added to epoll: the client may have hung up already, and
      // run() must find the context when that event arrives at once.
      watched_.emplace(id, ctx);
    }
    epoll_event ev{};
    // EPOLLRDHUP reports that the peer closed its sending side; epoll reports errors and full
    // hangups unasked. With EPOLLONESHOT a socket gives one event, so a closed one does not keep
    // waking the loop.
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = id;
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      std::lock_guard lk(mu_);
      watched_.erase(id);
      return 0;
    }
    return id;
  }

  // Has to run before the socket is watched again or closed. An event that run() has already
  // fetched may still arrive afterwards; it finds no entry, and since ids are not reused it cannot
  // cancel the next request on the same socket.
  void unwatch(int fd, std::uint64_t id) {
    if (id == 0) return;
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    std::lock_guard lk(mu_);
    watched_.erase(id);
  }

 private:
  void run() {
    epoll_event events[64];
    for (;;) {
      int n = ::epoll_wait(ep_, events, 64, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; ++i) {
        std::uint64_t id = events[i].data.u64;
        if (id == 0) return;
        // The context is taken out under the lock and cancelled after its release, so that
        // whatever the cancellation sets off does not hold up watch and unwatch.
        std::optional<base::Context> ctx;
        {
          std::lock_guard lk(mu_);
          if (auto it = watched_.find(id); it != watched_.end()) {
            ctx = it->second;
            watched_.erase(it);
          }
        }
        if (ctx) ctx->cancel();
      }
    }
  }

  int ep_ = -1;
  int wake_ = -1;
  std::mutex mu_;
  std::thread thread_;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, base::Context> watched_;
};

// One accepted connection, shared by the table in Impl and by the thread that serves it, so it
// lives until both have let go. That thread alone closes fd; others may shut it down while they
// hold the server's mutex.
struct Conn {
  std::uint64_t id = 0;
  int fd = -1;
  std::string remote;
  // The time limit for the first request's header counts from here.
  Clock::time_point acceptedAt;
  std::thread thread;
  // Guarded by the server's mutex.
  bool active = false;   // reading or answering a request (not waiting for the next one)
  bool closing = false;  // the server shut the socket down
};

}  // namespace

std::string headerValue(const Headers& headers, std::string_view name) {
  // Searching from the back makes the last of several equal names win. The result does not tell a
  // missing header from an empty one.
  for (auto it = headers.rbegin(); it != headers.rend(); ++it)
    if (base::equalFold(it->first, name)) return it->second;
  return "";
}

void ResponseWriter::setHeader(std::string name, std::string value) {
  // Must precede the moves below, which empty name. Since the old entries go and the new one is
  // appended, a header that is set again moves to the end of the list.
  removeHeader(name);
  headers().emplace_back(std::move(name), std::move(value));
}

void ResponseWriter::removeHeader(std::string_view name) {
  auto& h = headers();
  h.erase(std::remove_if(h.begin(), h.end(), [&](const auto& kv) { return base::equalFold(kv.first, name); }),
          h.end());
}

namespace {

// A request body on its way to a temporary file; the file is removed when this goes.
class Spool {
 public:
  Spool() = default;
  // A copy would close the same descriptor and unlink the same file a second time.
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  ~Spool() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  // 0, or the errno of the failure.
  int open(const std::string& dir) {
    // mkostemp replaces the six X in place, which is why it gets the string's own buffer. path_ is
    // set only on success, so after a failure the destructor has nothing to unlink.
    std::string tmpl = dir + "/body-XXXXXX";
    fd_ = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd_ < 0) return errno;
    path_ = std::move(tmpl);
    return 0;
  }

  int write(const char* p, std::size_t n) {
    // write may take fewer bytes than offered, so p and n move on by what was accepted. size_
    // grows with them and stays right even if a later round fails.
    while (n > 0) {
      ssize_t k = ::write(fd_, p, n);
      if (k < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      p += k;
      n -= static_cast<std::size_t>(k);
      size_ += static_cast<std::uint64_t>(k);
    }
    return 0;
  }

  // The Spool keeps ownership: its destructor closes this descriptor and removes the file, so the
  // result is good only while the Spool lives.
  BodyFile file() const { return BodyFile{path_, fd_, size_}; }

 private:
  std::string path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace

void sendText(ResponseWriter& w, int status, std::string_view contentType, std::string_view body) {
  // Headers must be set before writeHeader, which sends them at once. If the head is already out,
  // status and type are ignored and the text is added to the body.
  if (!w.headerSent()) {
    w.setHeader("Content-Type", std::string(contentType));
    w.setHeader("Content-Length", std::to_string(body.size()));
    w.writeHeader(status);
  }
  (void)w.write(body);
}

// State shared by the accept loop, the connection threads and the public calls. Each connection
// thread uses it until it has left conns and queued its handle, so the destructor of Server waits
// for both before this goes away.
struct Server::Impl {
  Impl(Handler h, ServerOptions o) : handler(std::move(h)), opts(o) {}

  Handler handler;
  ServerOptions opts;
  // Parent of every request's context; ended by close() and by a shutdown that ran out of time.
  base::Context baseCtx = base::Context::Background().withCancel();
  HangupMonitor monitor;

  mutable std::mutex mu;
  // Signals three changes: serving turned false, a connection left conns, or the context given to
  // shutdown() ended. Each waiter checks its own condition.
  std::condition_variable cv;
  // -1 when there is none. While serving is true only the accept loop closes or changes it, which
  // lets that loop use it without the lock.
  int listenFd = -1;
  int wakeFd = -1;  // wakes the accept loop
  bool serving = false;
  // Never reset once set: a stopped server refuses a new listen, and serve() returns at once.
  bool stopping = false;
  std::string boundAddr;
  std::uint16_t boundPort = 0;
  std::uint64_t nextConnId = 1;
  std::map<std::uint64_t, std::shared_ptr<Conn>> conns;
  // A thread cannot join itself, so runConn leaves its own handle here as its last step and reap()
  // joins it from another thread.
  std::vector<std::thread> finished;  // threads of ended connections, still to be joined
  std::thread background;             // the serve loop started by start()

  base::Status listen(std::string_view address);
  base::Status serve();
  void stopListening(std::unique_lock<std::mutex>& lk);
  void shutDownConnsLocked(bool idleOnly);
  void reap();
  void startConn(int fd, std::string remote);
  void runConn(const std::shared_ptr<Conn>& c);
  // keepAlive goes on to the next request. close ends the connection, draining it first only if
  // input is pending; lingerClose drains in any case, for answers sent before all input was read.
  enum class After { keepAlive, close, lingerClose };
  // Serves one request whose header has been parsed.
  After serveRequest(Conn& c, FdStream& s, beast::flat_buffer& buf,
                    http::request_parser<http::buffer_body>& parser);
  // Reads the body after the header into `body`, or into `spool` once it is longer than the
  // spool threshold. Returns how to go on when it failed (the answer, if any, already sent).
  std::optional<After> readBody(Conn& c, FdStream& s, beast::flat_buffer& buf,
                                http::request_parser<http::buffer_body>& parser, std::string& body,
                                std::optional<Spool>& spool);
};

namespace {

// Frames one answer. It is made anew for each request and borrows the socket, which runConn
// closes; keepAlive() has its final value after finish().
class Writer final : public ResponseWriter {
 public:
  Writer(Server::Impl& srv, int fd, base::Context ctx, int version, bool clientClose, bool head)
      : srv_(srv), fd_(fd), ctx_(std::move(ctx)), version_(version), close_(clientClose), head_(head) {}

  Headers& headers() override { return headers_; }
  bool headerSent() const override { return headerSent_; }
  bool isHead() const override { return head_; }

  void writeHeader(int status) override {
    if (headerSent_) return;
    headerSent_ = true;
    // A code outside three digits would break the status line, so it is sent as 500.
    if (status < 100 || status > 999) status = 500;
    bodyAllowed_ = !(status >= 100 && status < 200) && status != 204 && status != 304;

    // Framing is decided below, and a Transfer-Encoding from the handler could contradict it.
    removeHeader("Transfer-Encoding");
    std::string cl = headerValue(headers_, "Content-Length");
    if (!cl.empty()) {
      declared_ = parseLength(cl);
      if (!declared_) removeHeader("Content-Length");
    }
    // 1xx and 204 answers may not carry a length. A 304 may, as it describes the body that was
    // left out.
    if (!bodyAllowed_ && status != 304) {
      removeHeader("Content-Length");
      declared_.reset();
    }
    bool chunked = false;
    // Neither a length nor HEAD: an HTTP/1.1 client gets chunks, while an HTTP/1.0 client, which
    // does not know them, needs the connection to end.
    if (bodyAllowed_ && !declared_ && !head_) {
      if (version_ >= 11)
        chunked = true;
      else
        close_ = true;  // the end of the body is the end of the connection
    }
    chunked_ = chunked;

    if (hasToken(headerValue(headers_, "Connection"), "close")) close_ = true;
    {
      // Takes the server's mutex, so a handler's write must not run while its thread holds it.
      // With the server stopping, the client learns from this answer that the connection will end.
      std::lock_guard lk(srv_.mu);
      if (srv_.stopping) close_ = true;
    }
    if (close_)
      setHeader("Connection", "close");
    else if (version_ < 11)
      setHeader("Connection", "keep-alive");
    if (headerValue(headers_, "Date").empty()) headers_.emplace_back("Date", httpDate(std::time(nullptr)));

    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, reasonPhrase(status));
    for (const auto& [name, value] : headers_) {
      head += name;
      head += ": ";
      // A value of "a\r\nb" goes out as "a  b", so it cannot begin a header line of its own.
      for (char ch : value) head += (ch == '\r' || ch == '\n') ? ' ' : ch;
      head += "\r\n";
    }
    if (chunked_) head += "Transfer-Encoding: chunked\r\n";
    head += "\r\n";
    if (sendString(fd_, head) != 0) broke();
  }

  base::Status write(const char* data, std::size_t size) override {
    if (!headerSent_) writeHeader(200);
    if (broken_) return base::fail("write response: connection closed");
    // An empty chunk would end a chunked body early, so a write of size 0 sends nothing. HEAD
    // reports success too, which lets a handler serve GET and HEAD with the same code.
    if (size == 0 || head_) return {};
    if (!bodyAllowed_) return base::fail("http: request method or response status code does not allow body");
    if (declared_ && written_ + size > *declared_)
      return base::fail("http: wrote more than the declared Content-Length");
    int e;
    if (chunked_) {
      // 24 bytes are enough: a 64-bit size has at most 16 hex digits, plus the line break. A size
      // of 255 gives "ff".
      char prefix[24];
      auto r = fmt::format_to_n(prefix, sizeof prefix, "{:x}\r\n", size);
      iovec iov[3] = {{prefix, r.size}, {const_cast<char*>(data), size}, {const_cast<char*>("\r\n"), 2}};
      e = sendAll(fd_, iov, 3);
    } else {
      iovec iov{const_cast<char*>(data), size};
      e = sendAll(fd_, &iov, 1);
    }
    if (e) {
      broke();
      return base::fail(fmt::format("write response: {}", errnoText(e)));
    }
    // Counts body bytes without the chunk framing, as this is what gets compared with the declared
    // length.
    written_ += size;
    return {};
  }

  void abort() override {
    if (aborted_) return;
    aborted_ = true;
    broken_ = true;
    // Keeps writeHeader, and serveRequest if the handler then throws, from sending an answer on a
    // socket that is shut down.
    headerSent_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ctx_.cancel();
  }

  // Completes the answer after the handler returned.
  void finish() {
    if (aborted_) return;
    if (!headerSent_) {
      // With nothing written the length is known to be 0, so the connection can stay open. A HEAD
      // answer is left without one, as the size of the matching GET is not known here.
      if (!head_ && headerValue(headers_, "Content-Length").empty()) setHeader("Content-Length", "0");
      writeHeader(200);
    }
    if (broken_) return;
    // The empty chunk tells the client that the body is complete. It is skipped after a failure,
    // so a cut-off body does not look whole.
    if (chunked_) {
      if (sendString(fd_, "0\r\n\r\n") != 0) broke();
    } else if (declared_ && bodyAllowed_ && !head_ && written_ < *declared_) {
      close_ = true;  // the client would wait for the missing bytes
    }
  }

  bool keepAlive() const { return !close_ && !broken_; }

 private:
  // The client is gone: nothing more can be sent and the work for it should stop.
  void broke() {
    broken_ = true;
    ctx_.cancel();
  }

  Server::Impl& srv_;
  int fd_;
  base::Context ctx_;
  int version_;
  bool close_;
  bool head_;
  Headers headers_;
  bool headerSent_ = false;
  bool bodyAllowed_ = true;
  bool chunked_ = false;
  bool broken_ = false;
  bool aborted_ = false;
  std::optional<std::uint64_t> declared_;
  std::uint64_t written_ = 0;
};

}  // namespace

base::Status Server::Impl::listen(std::string_view address) {
  std::string addr(address);
  auto failWith = [&](std::string_view step, int e) {
    return base::fail(fmt::format("listen tcp {}: {}: {}", addr, step, errnoText(e)));
  };
  // The last colon separates the port, since an IPv6 host holds colons of its own: "[::1]:80"
  // gives "::1" once the brackets are off, and ":80" gives an empty host.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos)
    return base::fail(fmt::format("listen tcp {}: address {}: missing port in address", addr, addr));
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Port 0 lets the kernel choose a free one; getsockname below finds out which.
  if (port.empty()) port = "0";
  // The resolver takes a number above 65535 and wraps it, which would listen somewhere other
  // than asked; a service name is left to it.
  if (port.find_first_not_of("0123456789") == std::string::npos) {
    unsigned long number = 0;
    // Held at 65536 so that a long run of digits cannot overflow: "700000" goes 7, 70, 700, 7000,
    // 65536, 65536 and is refused.
    for (char d : port) number = std::min(number * 10 + static_cast<unsigned long>(d - '0'), 65536ul);
    if (number > 65535) return base::fail(fmt::format("listen tcp {}: address {}: invalid port", addr, port));
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return base::fail(fmt::format("listen tcp {}: lookup {}: {}", addr, host, gai_strerror(rc)));
  // An empty host binds every interface: prefer the dual-stack IPv6 socket. A name such as
  // "localhost" prefers its IPv4 address, which is what clients given the same name try first.
  addrinfo* pick = res;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == (host.empty() ? AF_INET6 : AF_INET)) {
      pick = ai;
      break;
    }
  }
  // Non-blocking, because a client may vanish between poll and accept4; the accept then returns
  // EAGAIN instead of blocking the loop where wakeFd cannot reach it.
  int fd = ::socket(pick->ai_family, pick->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, pick->ai_protocol);
  if (fd < 0) {
    // Saved first, as the cleanup calls may overwrite errno.
    int e = errno;
    ::freeaddrinfo(res);
    return failWith("socket", e);
  }
  // SO_REUSEADDR lets a restarted server bind while old connections on the port are still in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (pick->ai_family == AF_INET6 && host.empty()) {
    int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  // pick points into the list from getaddrinfo, so the list is freed only after this call.
  if (::bind(fd, pick->ai_addr, pick->ai_addrlen) != 0) {
    int e = errno;
    ::freeaddrinfo(res);
    ::close(fd);
    return failWith("bind", e);
  }
  ::freeaddrinfo(res);
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return failWith("listen", e);
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);

  // Locked only now, so a slow name lookup holds nobody up. Of two calls that run at once, the
  // later one here finds listenFd taken and closes its own socket.
  std::lock_guard lk(mu);
  if (stopping || listenFd >= 0) {
    ::close(fd);
    return base::fail(fmt::format("listen tcp {}: server is {}", addr, stopping ? "closed" : "already listening"));
  }
  listenFd = fd;
  boundAddr = formatAddress(reinterpret_cast<sockaddr*>(&ss));
  boundPort = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return {};
}

// Closes the listener now, or has the accept loop do it and waits for that.
void Server::Impl::stopListening(std::unique_lock<std::mutex>& lk) {
  // lk must hold mu. Set before the wake-up so that the accept loop, which tests it after each
  // poll, sees it. The loop never reads the eventfd empty, so a wake-up written before it reaches
  // poll still counts.
  stopping = true;
  if (!serving) {
    if (listenFd >= 0) ::close(listenFd);
    listenFd = -1;
    return;
  }
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
  // Gives up the lock while waiting; the accept loop needs it to clear serving.
  cv.wait(lk, [&] { return !serving; });
}

// Call with mu held. runConn closes a socket and removes its entry under the same mutex, so each
// fd found here is still the one of that connection. Shutting down wakes the thread blocked on it;
// closing is left to that thread.
void Server::Impl::shutDownConnsLocked(bool idleOnly) {
  for (auto& [id, c] : conns) {
    if (idleOnly && c->active) continue;
    if (!c->closing) {
      c->closing = true;
      ::shutdown(c->fd, SHUT_RDWR);
    }
  }
}

void Server::Impl::reap() {
  // The handles are swapped out under the lock and joined without it, so other connections can go
  // on meanwhile.
  std::vector<std::thread> done;
  {
    std::lock_guard lk(mu);
    done.swap(finished);
  }
  for (auto& t : done) t.join();
}

base::Status Server::Impl::serve() {
  {
    std::lock_guard lk(mu);
    if (stopping) return {};
    if (listenFd < 0) return base::fail("serve: server is not listening");
    if (serving) return base::fail("serve: server is already serving");
    serving = true;
  }
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    {
      std::lock_guard lk(mu);
      // The loop closes the listener itself, since closing it from another thread could free the
      // number while poll or accept4 still uses it. Clearing serving releases stopListening.
      if (stopping) {
        ::close(listenFd);
        listenFd = -1;
        serving = false;
        cv.notify_all();
        return {};
      }
    }
    if (r <= 0) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      switch (e) {
        // These concern a single connection attempt or a passing condition; the listener itself
        // still works.
        case EINTR:
        case EAGAIN:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
          continue;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM: {
          // Out of descriptors: wait for connections to end rather than spin.
          backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
          // The wait grows 5, 10, 20 and so on up to 1000 ms, and starts over after the next
          // successful accept.
          std::unique_lock lk(mu);
          cv.wait_for(lk, backoff, [&] { return stopping; });
          continue;
        }
        default: {
          // The listener has failed for good, so the state is cleared as for a normal stop;
          // otherwise a later stopListening would wait for a loop that is gone.
          std::lock_guard lk(mu);
          ::close(listenFd);
          listenFd = -1;
          serving = false;
          cv.notify_all();
          return base::fail(fmt::format("accept tcp {}: {}", boundAddr, errnoText(e)));
        }
      }
    }
    backoff = std::chrono::milliseconds(0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    startConn(fd, formatAddress(reinterpret_cast<sockaddr*>(&ss)));
    reap();
  }
}

void Server::Impl::startConn(int fd, std::string remote) {
  auto c = std::make_shared<Conn>();
  c->fd = fd;
  c->remote = std::move(remote);
  c->acceptedAt = Clock::now();
  // Held until the entry is in conns: the new thread needs this mutex before it can remove itself,
  // so it cannot finish before it is listed or before c->thread is set.
  std::lock_guard lk(mu);
  if (stopping) {
    ::close(fd);
    return;
  }
  c->id = nextConnId++;
  try {
    // The lambda holds its own reference, so the Conn outlives its removal from the table while
    // the thread still uses it.
    c->thread = std::thread([this, c] { runConn(c); });
  } catch (const std::system_error&) {
    ::close(fd);
    return;
  }
  conns.emplace(c->id, c);
}

void Server::Impl::runConn(const std::shared_ptr<Conn>& c) {
  FdStream stream(c->fd);
  // Kept across requests: bytes of the next request that were read along with this one stay here,
  // and the loop then skips the wait.
  beast::flat_buffer buf;
  std::optional<Clock::time_point> deadline;
  if (opts.readHeaderTimeout.count() > 0) deadline = c->acceptedAt + opts.readHeaderTimeout;
  bool first = true;
  bool linger = false;
  for (;;) {
    // Waiting for the next request counts as idle: shutdown() may close the connection here.
    // The header time limit starts with the connection for the first request and with the
    // first byte for later ones.
    if (buf.size() == 0 && !waitReadable(c->fd, first ? deadline : std::nullopt)) break;
    {
      std::lock_guard lk(mu);
      // closing is tested after the wait because a shutdown also ends the wait. Setting active
      // under the same lock settles the race with shutdown(): it either closes the idle connection
      // first or finds it busy and lets it finish.
      if (c->closing || stopping) break;
      c->active = true;
    }
    if (!first && opts.readHeaderTimeout.count() > 0) deadline = Clock::now() + opts.readHeaderTimeout;
    first = false;

    http::request_parser<http::buffer_body> parser;
    parser.header_limit(1u << 20);
    parser.body_limit(opts.bodyLimit);
    stream.setDeadline(deadline);
    boost::system::error_code ec;
    http::read_header(stream, buf, parser, ec);
    stream.setDeadline(std::nullopt);
    if (ec) {
      if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == http::error::partial_message)
        break;  // nothing useful arrived, nobody to answer
      if (ec.category() == boost::system::system_category() || ec.category() == asio::error::get_misc_category())
        break;  // the socket failed
      // The error chooses the answer: a header over the 1 MiB limit gives 431, a body over the
      // configured limit 413, and other malformed input 400.
      int status = ec == http::error::header_limit ? 431 : ec == http::error::body_limit ? 413 : 400;
      sendPlainError(c->fd, status);
      linger = true;
      break;
    }
    After after = serveRequest(*c, stream, buf, parser);
    if (after != After::keepAlive) {
      // Lingering only matters when input may be left unread; otherwise a graceful shutdown
      // would wait on clients that keep the connection open.
      int pending = 0;
      // If the ioctl fails, input is assumed to be pending.
      linger = after == After::lingerClose || buf.size() > 0 || ::ioctl(c->fd, FIONREAD, &pending) != 0 ||
               pending > 0;
      break;
    }
    std::lock_guard lk(mu);
    c->active = false;
    if (stopping) break;
  }

  // Done before taking the mutex, as the drain may last half a second and would block all other
  // connections.
  if (linger) lingerClose(c->fd);
  std::lock_guard lk(mu);
  ::close(c->fd);
  // Closing the socket and leaving conns happen under one lock, so shutDownConnsLocked cannot hit
  // a number the kernel has since given to another socket.
  c->fd = -1;
  conns.erase(c->id);
  finished.push_back(std::move(c->thread));
  cv.notify_all();
}

Server::Impl::After Server::Impl::serveRequest(Conn& c, FdStream& stream, beast::flat_buffer& buf,
                                http::request_parser<http::buffer_body>& parser) {
  auto& msg = parser.get();
  int version = static_cast<int>(msg.version());
  if (version < 10 || version > 11) {
    sendPlainError(c.fd, 505);
    return After::lingerClose;
  }
  std::string body;
  std::optional<Spool> spool;
  // With the body still to come, an HTTP/1.1 client that sent Expect: 100-continue is waiting for
  // a go-ahead before it sends it.
  if (!parser.is_done()) {
    if (version >= 11 && hasToken(std::string(msg[http::field::expect]), "100-continue")) {
      if (sendString(c.fd, "HTTP/1.1 100 Continue\r\n\r\n")) return After::close;
    }
    if (auto failed = readBody(c, stream, buf, parser, body, spool)) return *failed;
  }

  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  std::string_view rawPath, rawQuery;
  // The views point into req.target, which therefore stays unchanged while they are in use.
  splitTarget(req.target, rawPath, rawQuery);
  if (!base::unescape(rawPath, req.path, false)) {
    sendPlainError(c.fd, 400);
    return After::lingerClose;
  }
  req.rawQuery = std::string(rawQuery);
  req.query = base::parseQuery(rawQuery);
  for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  req.body = std::move(body);
  // spool lives in this call, so the file is there for the handler and gone once serveRequest
  // returns.
  if (spool) req.bodyFile = spool->file();
  req.remoteAddr = c.remote;
  // A child of baseCtx: close() ends it through the parent, while a hangup or failed send ends
  // this request alone.
  req.ctx = baseCtx.withCancel();
  bool clientClose = !msg.keep_alive();
  bool head = msg.method() == http::verb::head;

  Writer w(*this, c.fd, req.ctx, version, clientClose, head);
  std::uint64_t watchId = monitor.watch(c.fd, req.ctx);
  bool failed = false;
  // An exception leaving the connection's thread would end the process, so it is caught here and
  // costs just this connection.
  try {
    handler(req, w);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "http: panic serving %s: %s\n", c.remote.c_str(), e.what());
    failed = true;
  } catch (...) {
    std::fprintf(stderr, "http: panic serving %s\n", c.remote.c_str());
    failed = true;
  }
  // The next request on this socket registers it again, which epoll refuses while the old
  // registration stands, even one that has already fired.
  monitor.unwatch(c.fd, watchId);
  // Work the handler left behind must not outlive the request.
  req.ctx.cancel();
  if (failed) {
    // Once the head is out, a 500 would land in the middle of the answer; closing is then the one
    // way left to show that it is incomplete.
    if (!w.headerSent()) sendPlainError(c.fd, 500);
    return After::close;
  }
  // Comes before keepAlive(), as it may find the body short and rule out reuse.
  w.finish();
  return w.keepAlive() ? After::keepAlive : After::close;
}

std::optional<Server::Impl::After> Server::Impl::readBody(Conn& c, FdStream& stream, beast::flat_buffer& buf,
                                                          http::request_parser<http::buffer_body>& parser,
                                                          std::string& body, std::optional<Spool>& spool) {
  // Pieces of the body pass through one fixed buffer; Beast reads the socket 64 KiB at a time,
  // so a larger one would seldom fill.
  constexpr std::size_t kPiece = 64 * 1024;
  const bool spoolable = !opts.spoolDir.empty();
  // Moves what is in memory to the file so that later pieces follow in order, then swaps with an
  // empty string, which gives the memory back where clear() would keep it.
  auto startSpool = [&]() -> bool {
    spool.emplace();
    int e = spool->open(opts.spoolDir);
    if (e == 0 && !body.empty()) e = spool->write(body.data(), body.size());
    std::string().swap(body);
    return e == 0;
  };
  auto length = parser.content_length();
  // A length known in advance goes to the file from the first byte; one exactly at the threshold
  // stays in memory.
  if (spoolable && length && *length > opts.spoolThreshold) {
    if (!startSpool()) {
      sendPlainError(c.fd, 500);
      return After::lingerClose;
    }
  } else if (length) {
    body.reserve(static_cast<std::size_t>(*length));
  }
  std::unique_ptr<char[]> piece(new char[kPiece]);
  while (!parser.is_done()) {
    // Set anew each round, because Beast moves both fields on as it fills the piece.
    parser.get().body().data = piece.get();
    parser.get().body().size = kPiece;
    boost::system::error_code ec;
    http::read(stream, buf, parser, ec);
    // need_buffer just says that the piece is used up while more body follows, so it is not a
    // failure.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      if (ec == http::error::body_limit) {
        sendPlainError(c.fd, 413);
      } else if (ec != http::error::end_of_stream && ec != http::error::partial_message &&
                 ec.category() != boost::system::system_category() &&
                 ec.category() != asio::error::get_misc_category()) {
        sendPlainError(c.fd, 400);
      }
      return After::lingerClose;
    }
    // size now holds the room left over: 1536 left of 65536 means that 64000 bytes arrived.
    std::size_t n = kPiece - parser.get().body().size;
    // A body of unknown length (chunked) moves to the spool when it grows past the threshold.
    bool ok = true;
    // With a threshold of 100, 80 bytes held and 30 new ones make 110: the 80 go to the file
    // first, then the 30 below.
    if (!spool && spoolable && body.size() + n > opts.spoolThreshold) ok = startSpool();
    if (ok && spool)
      ok = spool->write(piece.get(), n) == 0;
    else if (ok)
      body.append(piece.get(), n);
    if (!ok) {
      sendPlainError(c.fd, 500);
      return After::lingerClose;
    }
  }
  return std::nullopt;
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {
  // The constructor does not report a failure; listen() does, by testing for a negative wakeFd.
  impl_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Server::~Server() {
  // The order matters: close() ends the accept loop and wakes the connections, then the background
  // thread is joined, then conns must empty, and reap() joins the last threads. wakeFd goes last,
  // when no loop can poll it.
  close();
  if (impl_->background.joinable()) impl_->background.join();
  {
    std::unique_lock lk(impl_->mu);
    impl_->cv.wait(lk, [&] { return impl_->conns.empty(); });
  }
  impl_->reap();
  if (impl_->wakeFd >= 0) ::close(impl_->wakeFd);
}

base::Status Server::listen(std::string_view address) {
  // Without the eventfd stopListening could not wake the accept loop, so listening is refused from
  // the outset.
  if (impl_->wakeFd < 0) return base::fail(fmt::format("listen tcp {}: eventfd: {}", address, errnoText(errno)));
  return impl_->listen(address);
}

std::string Server::address() const {
  std::lock_guard lk(impl_->mu);
  // Empty before the first successful listen; it keeps its value after the server has stopped.
  return impl_->boundAddr;
}

std::uint16_t Server::port() const {
  std::lock_guard lk(impl_->mu);
  return impl_->boundPort;
}

base::Status Server::serve() { return impl_->serve(); }

base::Status Server::start(std::string_view address) {
  if (auto st = listen(address); !st) return st;
  // The handle stays joinable after the loop has ended until the destructor joins it, so start()
  // works once per server.
  if (impl_->background.joinable()) return base::fail("start: server already started");
  try {
    // The status of serve() is dropped here; a caller who needs it runs listen() and serve()
    // instead.
    impl_->background = std::thread([this] { (void)impl_->serve(); });
  } catch (const std::system_error& e) {
    return base::fail(fmt::format("start: {}", e.what()));
  }
  return {};
}

// First stops accepting and closes idle connections, then waits until busy ones finish or ctx
// ends. In the second case the requests are cancelled and their sockets shut down, and the call
// returns the error of ctx without waiting for those threads.
base::Status Server::shutdown(const base::Context& ctx) {
  {
    std::unique_lock lk(impl_->mu);
    impl_->stopListening(lk);
    impl_->shutDownConnsLocked(true);
  }
  auto reg = ctx.onDone([this] {
    // Taking mu keeps the signal from falling between the waiter's check and its sleep, where it
    // would be lost. The callback is registered without mu held for the same reason that it locks
    // it here.
    std::lock_guard lk(impl_->mu);
    impl_->cv.notify_all();
  });
  bool drained;
  {
    std::unique_lock lk(impl_->mu);
    impl_->cv.wait(lk, [&] { return impl_->conns.empty() || ctx.done(); });
    drained = impl_->conns.empty();
  }
  impl_->reap();
  if (drained) return {};
  impl_->baseCtx.cancel();
  {
    std::lock_guard lk(impl_->mu);
    impl_->shutDownConnsLocked(false);
  }
  return base::fail(*ctx.err());
}

void Server::close() {
  {
    std::unique_lock lk(impl_->mu);
    impl_->stopListening(lk);
  }
  // Handlers are told to stop before their sockets go. The call does not wait for them; the
  // destructor does.
  impl_->baseCtx.cancel();
  std::lock_guard lk(impl_->mu);
  impl_->shutDownConnsLocked(false);
}

std::size_t Server::activeConnections() const {
  std::lock_guard lk(impl_->mu);
  // Counts each connection still in the table, including those waiting for a next request, not
  // just the ones marked active.
  return impl_->conns.size();
}

}  // namespace netdrift::httpd
