#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>

#include "base/format.h"
#include "base/http_status.h"
#include "httpd/server_impl.h"

namespace netdrift::httpd {

// Scans from the back, so the last of several entries with the same name wins. An absent header
// and an empty one both give an empty string.
std::string headerValue(const Headers& headers, std::string_view name) {
  for (auto it = headers.rbegin(); it != headers.rend(); ++it)
    if (base::equalFold(it->first, name)) return it->second;
  return "";
}

void ResponseWriter::setHeader(std::string name, std::string value) {
  // Drops all earlier entries of that name, whatever their case. It has to come before the next
  // line, which moves name away.
  removeHeader(name);
  headers().emplace_back(std::move(name), std::move(value));
}

void ResponseWriter::removeHeader(std::string_view name) {
  auto& h = headers();
  h.erase(std::remove_if(h.begin(), h.end(), [&](const auto& kv) { return base::equalFold(kv.first, name); }), h.end());
}

void sendText(ResponseWriter& w, int status, std::string_view contentType, std::string_view body) {
  if (!w.headerSent()) {
    w.setHeader("Content-Type", std::string(contentType));
    w.setHeader("Content-Length", std::to_string(body.size()));
    w.writeHeader(status);
  }
  (void)w.write(body);
}

void sendError(ResponseWriter& w, int status, std::string_view message) {
  std::string body = fmt::format("{}\n", message);
  w.removeHeader("Content-Length");
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  // The body is whole in hand, so it goes out with its exact length rather than chunked.
  w.setHeader("Content-Length", std::to_string(body.size()));
  w.writeHeader(status);
  (void)w.write(body);
}

namespace detail {
namespace {

// IMF-fixdate, built by hand so that the process locale cannot change the names.
std::string httpDate(std::time_t t) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Takes the whole trimmed string or nothing: "42" gives 42, while "", "+42", "42x" and a number
// beyond 64 bits give nullopt.
std::optional<std::uint64_t> parseLength(std::string_view s) {
  s = base::trimSpace(s);
  std::uint64_t v = 0;
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string reasonPhrase(int code) {
  const char* text = base::statusText(code);
  return *text ? text : "status code " + std::to_string(code);
}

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

std::string plainError(int status) {
  std::string text = fmt::format("{} {}", status, reasonPhrase(status));
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      text, text.size(), text);
}

void sendPlainError(int fd, int status) { sendString(fd, plainError(status)); }

void Writer::writeHeader(int status) {
  if (headerSent_) return;
  headerSent_ = true;
  if (status < 100 || status > 999) status = 500;
  bodyAllowed_ = !(status >= 100 && status < 200) && status != 204 && status != 304;

  removeHeader("Transfer-Encoding");
  std::string cl = headerValue(headers_, "Content-Length");
  if (!cl.empty()) {
    declared_ = parseLength(cl);
    if (!declared_) removeHeader("Content-Length");
  }
  if (!bodyAllowed_ && status != 304) {
    removeHeader("Content-Length");
    declared_.reset();
  }
  bool chunked = false;
  if (bodyAllowed_ && !declared_ && !head_) {
    if (version_ >= 11)
      chunked = true;
    else
      close_ = true;  // the end of the body is the end of the connection
  }
  chunked_ = chunked;

  if (hasToken(headerValue(headers_, "Connection"), "close")) close_ = true;
  {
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
    for (char ch : value) head += (ch == '\r' || ch == '\n') ? ' ' : ch;
    head += "\r\n";
  }
  if (chunked_) head += "Transfer-Encoding: chunked\r\n";
  head += "\r\n";
  srv_.bodyBegins(conn_, true);
  int e;
  {
    std::lock_guard lk(sendMu_);
    started_ = true;
    iovec iov{head.data(), head.size()};
    e = send(&iov, 1);
  }
  if (e != 0) broke(e);
}

base::Status Writer::write(const char* data, std::size_t size) {
  if (!headerSent_) writeHeader(200);
  if (broken_) return base::fail("write response: connection closed");
  if (size == 0 || head_) return {};
  if (!bodyAllowed_) return base::fail("http: request method or response status code does not allow body");
  if (declared_ && written_ + size > *declared_) return base::fail("http: wrote more than the declared Content-Length");
  int e;
  if (chunked_) {
    char prefix[24];
    auto r = fmt::format_to_n(prefix, sizeof prefix, "{:x}\r\n", size);
    iovec iov[3] = {{prefix, r.size}, {const_cast<char*>(data), size}, {const_cast<char*>("\r\n"), 2}};
    e = send(iov, 3);
  } else {
    iovec iov{const_cast<char*>(data), size};
    e = send(&iov, 1);
  }
  if (e) {
    broke(e);
    return base::fail(fmt::format("write response: {}", base::errnoText(e)));
  }
  written_ += size;
  return {};
}

void Writer::abort() {
  if (aborted_) return;
  aborted_ = true;
  broken_ = true;
  // Makes a later writeHeader return at once instead of sending on the socket that is shut down
  // below.
  headerSent_ = true;
  {
    std::lock_guard lk(sendMu_);
    started_ = true;
  }
  ::shutdown(fd_, SHUT_RDWR);
  ctx_.cancel();
}

void Writer::probeClient() {
  // An interim answer is the one thing HTTP/1.1 lets a server send before the answer without
  // changing it: a client must skip 1xx answers it did not ask for. HTTP/1.0 has none.
  static constexpr std::string_view kProcessing = "HTTP/1.1 102 Processing\r\n\r\n";
  // A TLS session cannot take a record from a second thread, nor one half sent.
  if (version_ < 11 || conn_.ssl) return;
  std::unique_lock lk(sendMu_, std::try_to_lock);
  if (!lk.owns_lock() || started_) return;  // the answer itself is going out
  // Nothing was sent before it on this request, so the send buffer has room; a short send all
  // the same would leave a broken message, which only a dropped connection can end.
  ssize_t n = ::send(fd_, kProcessing.data(), kProcessing.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n >= 0 && static_cast<std::size_t>(n) < kProcessing.size()) ::shutdown(fd_, SHUT_RDWR);
}

void Writer::finish() {
  if (aborted_) return;
  if (!headerSent_) {
    if (!head_ && headerValue(headers_, "Content-Length").empty()) setHeader("Content-Length", "0");
    writeHeader(200);
  }
  if (broken_) return;
  if (chunked_) {
    if (int e = sendString(conn_, "0\r\n\r\n"); e != 0) broke(e);
  } else if (declared_ && bodyAllowed_ && !head_ && written_ < *declared_) {
    close_ = true;  // the client would wait for the missing bytes
  }
}

int Writer::send(iovec* iov, int count) {
  if (conn_.ssl) return sendTls(iov, count);
  if (!srv_.judgesProgress()) return sendAll(fd_, iov, count);
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    if (n < 0) {
      // Waiting on the client: as with a blocking send, no byte taken for the idle timeout fails.
      srv_.sendWaits(conn_, true);
      bool writable = waitWritable(fd_, srv_.opts.idleTimeout);
      srv_.sendWaits(conn_, false);
      if (!writable) return ETIMEDOUT;
      continue;
    }
    srv_.bodyMoved(conn_, static_cast<std::uint64_t>(n));
    consumeSent(iov, count, static_cast<std::size_t>(n));
  }
  return 0;
}

int Writer::sendTls(iovec* iov, int count) {
  if (!srv_.judgesProgress()) return tlsSend(conn_.ssl, iov, count);
  // The session's writes block; while one does, the client is what it waits on. The bytes are
  // counted as handed over first, so that those the kernel still holds show what is not taken.
  std::uint64_t size = 0;
  for (int i = 0; i < count; ++i) size += iov[i].iov_len;
  srv_.bodyMoved(conn_, size);
  srv_.sendWaits(conn_, true);
  int e = tlsSend(conn_.ssl, iov, count);
  srv_.sendWaits(conn_, false);
  return e;
}

void Writer::broke(int err) {
  broken_ = true;
  // ETIMEDOUT is recorded apart from other send errors; both kinds end the answer in the same way.
  if (err == ETIMEDOUT) stalled_ = true;
  ctx_.cancel();
}

}  // namespace detail
}  // namespace netdrift::httpd
