#include "serve/access_log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd_io.h"
#include "base/format.h"
#include "base/scope_guard.h"

namespace netdrift::serve {

namespace {

// Client text inside a line: printable ASCII stays, the rest is escaped.
void appendEscaped(std::string& out, std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c >= 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += ch;
    }
  }
}

std::string field(std::string_view s) {
  if (s.empty()) return "-";
  std::string out;
  appendEscaped(out, s);
  return out;
}

std::string_view hostOf(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    return close == std::string_view::npos ? addr : addr.substr(1, close - 1);
  }
  auto colon = addr.rfind(':');
  return colon == std::string_view::npos ? addr : addr.substr(0, colon);
}

std::string logDate(const base::Time& t) {
  time_t sec = static_cast<time_t>(t.unix());
  tm local{};
  ::localtime_r(&sec, &local);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%d/%b/%Y:%H:%M:%S %z", &local);
  return std::string(buf, n);
}

int decodeBase64Char(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Answers the handler's writes to the client and keeps what the line needs.
class CountingWriter : public httpd::ResponseWriter {
 public:
  explicit CountingWriter(httpd::ResponseWriter& inner) : inner_(inner) {}
  httpd::Headers& headers() override { return inner_.headers(); }
  void writeHeader(int status) override {
    if (!inner_.headerSent()) status_ = status;
    inner_.writeHeader(status);
  }
  base::Status write(const char* data, size_t size) override {
    if (!inner_.headerSent()) status_ = 200;
    auto st = inner_.write(data, size);
    if (st && !inner_.isHead()) bytes_ += size;
    return st;
  }
  bool headerSent() const override { return inner_.headerSent(); }
  void abort() override { inner_.abort(); }
  bool isHead() const override { return inner_.isHead(); }

  int status() const { return status_; }
  std::uint64_t bytes() const { return bytes_; }

 private:
  httpd::ResponseWriter& inner_;
  int status_ = 0;
  std::uint64_t bytes_ = 0;
};

}  // namespace

std::string basicUser(std::string_view authorization) {
  authorization = base::trimSpace(authorization);
  auto space = authorization.find(' ');
  if (space == std::string_view::npos || !base::equalFold(authorization.substr(0, space), "Basic")) return "";
  std::string decoded;
  unsigned bits = 0;
  int count = 0;
  for (char c : base::trimSpace(authorization.substr(space + 1))) {
    if (c == '=') break;
    int v = decodeBase64Char(c);
    if (v < 0) return "";
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      char byte = static_cast<char>((bits >> count) & 0xff);
      // The password follows the first colon and stays out of the line.
      if (byte == ':') return decoded;
      decoded += byte;
    }
  }
  return "";  // no colon: not a user and password
}

std::string accessLine(const AccessRecord& rec) {
  std::string request;
  appendEscaped(request, rec.method);
  request += ' ';
  std::string target;
  appendEscaped(target, rec.target.substr(0, kLoggedTargetMax));
  request += target;
  if (rec.target.size() > kLoggedTargetMax) request += "...";
  request += fmt::format(" HTTP/{}.{}", rec.version / 10, rec.version % 10);
  std::string bytes = rec.bytes == 0 ? "-" : std::to_string(rec.bytes);
  return fmt::format("{} - {} [{}] \"{}\" {} {} {}\n", field(hostOf(rec.remoteAddr)), field(rec.user.substr(0, 256)),
                     logDate(rec.when), request, rec.status, bytes, rec.duration.count());
}

base::Result<std::shared_ptr<AccessLog>> AccessLog::open(const std::string& where) {
  if (where == "-") return std::make_shared<AccessLog>(STDOUT_FILENO, false);
  int fd = ::open(where.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(fmt::format("open access log {}: {}", base::quote(where), base::errnoText(errno)));
  return std::make_shared<AccessLog>(fd, true);
}

AccessLog::~AccessLog() {
  if (owned_) ::close(fd_);
}

void AccessLog::write(const AccessRecord& rec) {
  // One write for the line: a short one only happens on a full disk or a closed pipe, where
  // the rest would not get through either.
  std::string line = accessLine(rec);
  (void)base::writeAll(fd_, line);
}

void AccessLog::serve(httpd::Request& r, httpd::ResponseWriter& w,
                      const std::function<void(httpd::ResponseWriter&)>& handler) {
  AccessRecord rec;
  rec.when = base::Time::now();
  auto started = std::chrono::steady_clock::now();
  CountingWriter counted(w);
  base::ScopeGuard logged([&] {
    rec.remoteAddr = r.remoteAddr;
    rec.user = basicUser(r.header("Authorization"));
    rec.method = r.method;
    rec.target = r.target;
    rec.version = r.version;
    // A handler that wrote nothing is answered 200 with no body by the server; one that threw, 500.
    rec.status = counted.status() != 0 ? counted.status() : std::uncaught_exceptions() > 0 ? 500 : 200;
    // The request's context ends under the handler when its client hangs up or stops reading:
    // the failure answered then is that end's, not the service's, and nobody reads it.
    if (rec.status >= 500 && r.ctx.done()) rec.status = kClientClosedRequest;
    rec.bytes = counted.bytes();
    rec.duration = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    write(rec);
  });
  handler(counted);
}

}  // namespace netdrift::serve
