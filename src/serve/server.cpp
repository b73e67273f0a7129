#include "serve/server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <optional>
#include <vector>

#include "base/bounded_queue.h"
#include "base/format.h"
#include "base/json.h"
#include "base/run_until_done.h"
#include "base/scope_guard.h"
#include "serve/conditional.h"
#include "serve/content_type.h"
#include "serve/listing_page.h"
#include "serve/trace.h"
#include "serve/webdav.h"

namespace netdrift::serve {

namespace {

constexpr auto kReadHeaderTimeout = std::chrono::seconds(10);
constexpr auto kShutdownGrace = std::chrono::seconds(5);
// A file answer holds at most kCopySlots buffers of kCopyBuffer bytes; big enough that a fast
// link costs few reads and sends.
constexpr std::size_t kCopyBuffer = 512 * 1024;
constexpr std::size_t kCopySlots = 4;

// The answer to a request that the service's side could not answer: a token renewal held up
// elsewhere is a passing state of this server (503, try again; the local holder is named on
// standard error, not to the client), anything else the service's (502).
void sendFailure(httpd::ResponseWriter& w, const httpd::Request& r, const base::Error& err) {
  const bool busy = base::is(err, baidu::errTokenBusy());
  traceFailure(r, busy ? 503 : 502, err);
  if (busy) return httpd::sendError(w, 503, baidu::errTokenBusy().message());
  httpd::sendError(w, 502, err.message());
}

// A base-10 signed 64-bit integer with an optional sign and nothing else around it.
std::optional<std::int64_t> parseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// Clients that repeat a header mean the first one.
std::string firstHeader(const httpd::Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (base::equalFold(k, name)) return v;
  return "";
}

void setLengthHeaders(httpd::ResponseWriter& w, const RequestedRange& rg, std::int64_t size) {
  w.setHeader("Content-Length", std::to_string(rg.length));
  if (rg.partial) w.setHeader("Content-Range", fmt::format("bytes {}-{}/{}", rg.start, rg.start + rg.length - 1, size));
}

// Why the service's stream gave out after `got` of `length` bytes: `read` failed, or the
// stream ended.
base::Error brokeOff(std::int64_t got, std::int64_t length, const base::Result<std::size_t>& read) {
  const std::string where = fmt::format("answer ended after {} of {} bytes", got, length);
  return read ? base::Error::make(where) : base::wrap(where, read.error());
}

// Copies `length` bytes of `stream` to the answer, one buffer at a time. The stream may run past
// the range (a server that ignored it), so the copy counts bytes; a short or failed copy just
// ends the answer short, since the headers are already out. Returns why the stream gave out
// early, if it did (a client that left is no fault of the stream).
std::optional<base::Error> copyInTurn(httpd::ResponseWriter& w, base::HTTPResponse& stream, std::int64_t length) {
  auto size = static_cast<std::size_t>(std::min<std::int64_t>(length, kCopyBuffer));
  std::unique_ptr<char[]> buf(new char[size]);
  std::int64_t left = length;
  while (left > 0) {
    auto want = static_cast<std::size_t>(std::min<std::int64_t>(left, size));
    auto n = stream.read(buf.get(), want);
    if (!n || *n == 0) return brokeOff(length - left, length, n);
    if (!w.write(buf.get(), *n)) return std::nullopt;
    left -= static_cast<std::int64_t>(*n);
  }
  return std::nullopt;
}

// The same, with receiving on a worker of `copiers` a few buffers ahead of sending, so that a
// large body moves at the pace of the slower side rather than of both in turn; memory stays at
// kCopySlots buffers. A client that goes away ends the request's context, which also stops a
// receive that is waiting for the service. With no worker free the copy goes in turn.
std::optional<base::Error> copyN(base::Executor& copiers, httpd::ResponseWriter& w, base::HTTPResponse& stream,
                                 std::int64_t length) {
  // A body that fits one buffer gains nothing from a second thread.
  if (length <= static_cast<std::int64_t>(kCopyBuffer)) return copyInTurn(w, stream, length);

  struct Chunk {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
  };
  // The buffers go round, empty to the receiver and filled to the sender; neither line ever
  // holds more than there are buffers, so only a take waits. The sender's end stops the
  // receiver through `stopped`.
  base::BoundedQueue<std::unique_ptr<char[]>> spare(kCopySlots);
  base::BoundedQueue<Chunk> ready(kCopySlots);
  const base::Context stopped = base::Context::background().withCancel();
  for (std::size_t i = 0; i < kCopySlots; ++i)
    (void)spare.push(stopped, std::unique_ptr<char[]>(new char[kCopyBuffer]));

  std::optional<base::Error> broke;  // the receiver's, read once it has been waited for
  auto receive = [&] {
    std::int64_t left = length;
    while (left > 0) {
      auto buf = spare.pop(stopped);
      if (!buf) break;
      // Whole buffers mean fewer hand-overs.
      auto want = static_cast<std::size_t>(std::min<std::int64_t>(left, kCopyBuffer));
      std::size_t got = 0;
      bool end = false;
      while (got < want) {
        auto n = stream.read(buf->get() + got, want - got);
        if (!n || *n == 0) {
          broke = brokeOff(length - left + static_cast<std::int64_t>(got), length, n);
          end = true;
          break;
        }
        got += *n;
      }
      left -= static_cast<std::int64_t>(got);
      if (got > 0 && !ready.push(stopped, {std::move(*buf), got})) break;
      if (end) break;
    }
    ready.close();
  };
  base::JobGroup reader(copiers, base::Context::background());
  if (!reader.tryStart([&] {
        receive();
        return base::Status{};
      }))
    return copyInTurn(w, stream, length);  // no worker to spare

  bool clientLeft = false;
  while (auto c = ready.pop(stopped)) {
    if (!w.write(c->data.get(), c->size)) {
      clientLeft = true;
      break;
    }
    (void)spare.push(stopped, std::move(c->data));  // refused only once stopped
  }
  stopped.cancel();
  (void)reader.wait();
  if (clientLeft) return std::nullopt;
  return broke;
}

}  // namespace

base::Result<RequestedRange> parseRange(std::string_view header, std::int64_t size) {
  if (header.empty()) return RequestedRange{0, size, false};
  constexpr std::string_view kUnit = "bytes=";
  if (header.substr(0, kUnit.size()) != kUnit || header.find(',') != std::string_view::npos)
    return base::fail("only one bytes range is supported");
  std::string_view spec = header.substr(kUnit.size());
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos || dash == 0) return base::fail("suffix ranges are not supported");
  auto start = parseInt64(spec.substr(0, dash));
  if (!start || *start < 0 || *start >= size) return base::fail("invalid range start");
  std::string_view endText = spec.substr(dash + 1);
  std::int64_t end = size - 1;
  if (!endText.empty()) {
    auto e = parseInt64(endText);
    if (!e || *e < *start) return base::fail("invalid range end");
    end = std::min(*e, size - 1);
  }
  return RequestedRange{*start, end - *start + 1, true};
}

bool rangeStillApplies(std::string_view ifRange, std::string_view lastModified, const base::Time& modTime,
                       const base::Time& now) {
  ifRange = base::trimSpace(ifRange);
  if (ifRange.empty()) return true;
  if (ifRange.front() == '"' || ifRange.substr(0, 2) == "W/") return false;
  return ifRange == lastModified && modTime.unix() + 1 <= now.unix();
}

namespace {

// A Host value split into its lower-cased name (an IPv6 literal keeps its brackets) and its
// port, 0 when none is given; nothing when it is not a host[:port] at all.
struct HostPort {
  std::string name;
  std::uint16_t port = 0;
};

std::optional<HostPort> splitHost(std::string_view value) {
  value = base::trimSpace(value);
  std::string_view name = value, port;
  if (!value.empty() && value.front() == '[') {
    auto close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    name = value.substr(0, close + 1);
    std::string_view rest = value.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
  } else if (auto colon = value.find(':'); colon != std::string_view::npos) {
    name = value.substr(0, colon);
    port = value.substr(colon + 1);
    if (port.find(':') != std::string_view::npos) return std::nullopt;  // an IPv6 literal needs brackets
  }
  HostPort hp;
  if (!port.empty()) {
    auto n = parseInt64(port);
    if (!n || *n < 1 || *n > 65535 || port.front() == '+' || port.front() == '-') return std::nullopt;
    hp.port = static_cast<std::uint16_t>(*n);
  } else if (value.size() > name.size()) {
    return std::nullopt;  // "name:" with nothing after the colon
  }
  // "localhost." is the same name as "localhost".
  if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return std::nullopt;
  bool bracketed = name.front() == '[';
  for (char ch : bracketed ? name.substr(1, name.size() - 2) : name) {
    bool ok = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '.' ||
              (bracketed ? ch == ':' : ch == '-' || ch == '_');
    if (!ok) return std::nullopt;
  }
  hp.name.reserve(name.size());
  for (char ch : name) hp.name.push_back(static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch));
  return hp;
}

bool isIPLiteral(const std::string& name) {
  if (name.front() == '[') {
    in6_addr a6{};
    return ::inet_pton(AF_INET6, name.substr(1, name.size() - 2).c_str(), &a6) == 1;
  }
  in_addr a{};
  return ::inet_pton(AF_INET, name.c_str(), &a) == 1;
}

}  // namespace

bool validHostEntry(std::string_view entry) { return splitHost(entry).has_value(); }

bool hostAllowed(std::string_view host, std::string_view listenAddr, std::uint16_t port,
                 const std::vector<std::string>& allowed) {
  auto asked = splitHost(host);
  if (!asked) return false;
  if (asked->name == "localhost" || asked->name == "127.0.0.1" || asked->name == "[::1]") return true;
  // Without a port the client means HTTP's own.
  std::uint16_t askedPort = asked->port != 0 ? asked->port : 80;
  auto colon = listenAddr.rfind(':');
  std::string_view listenHost = colon == std::string_view::npos ? std::string_view() : listenAddr.substr(0, colon);
  if (port != 0 && askedPort == port) {
    if (listenHost.empty() || listenHost == "0.0.0.0" || listenHost == "[::]") {
      if (isIPLiteral(asked->name)) return true;
    } else if (auto listening = splitHost(listenHost); listening && listening->name == asked->name) {
      return true;
    }
  }
  for (const auto& entry : allowed) {
    auto a = splitHost(entry);
    if (a && a->name == asked->name && (a->port == 0 || a->port == asked->port)) return true;
  }
  return false;
}

namespace {
httpd::ServerOptions httpOptions(const Options& options) {
  httpd::ServerOptions o;
  o.readHeaderTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(kReadHeaderTimeout);
  o.idleTimeout = options.idleTimeout;
  o.maxConnections = options.maxConnections;
  o.maxConnectionsPerAddress = options.maxConnectionsPerAddress;
  o.slowAfter = options.slowAfter;
  o.minRate = options.minRate;
  o.errorLog = options.errorLog;
  o.tls = options.tls;
  return o;
}
}  // namespace

namespace {

// One receiving worker for each connection there may be; the line holds as many, so that
// handing a copy to a free worker never waits.
std::size_t copiersFor(const Options& options) {
  return options.maxConnections > 0 ? options.maxConnections : kMaxConnections;
}

}  // namespace

Server::Server(std::shared_ptr<baidu::Remote> c, std::string a, Options options)
    : client_(std::move(c)),
      addr_(std::move(a)),
      allowedHosts_(options.allowedHosts),
      webdav_(options.webdav),
      accessLog_(options.accessLog),
      access_(options.access),
      failedLoginDelay_(options.failedLoginDelay),
      onListening_(options.onListening),
      listings_(client_),
      copiers_(base::Context::background(), copiersFor(options), copiersFor(options)),
      ahead_(options.connections > 1
                 ? std::make_unique<FetchAhead>(AheadLimits{.connections = options.connections}, options.aheadBudget)
                 : nullptr),
      server_(
          [this](httpd::Request& r, httpd::ResponseWriter& w) {
            if (!accessLog_) return serveHTTP(w, r);
            accessLog_->serve(r, w, [&](httpd::ResponseWriter& logged) { serveHTTP(logged, r); });
          },
          httpOptions(options)) {}

std::unique_ptr<Server> createServer(std::shared_ptr<baidu::Remote> client, std::string addr, Options options) {
  return std::make_unique<Server>(std::move(client), std::move(addr), options);
}

base::Status Server::listenAndServe(const base::Context& ctx) {
  base::Status served;
  std::optional<base::Status> shut;
  auto onItsOwn = base::runUntilDone(
      ctx,
      [&] {
        served = server_.listen(addr_);
        if (served && onListening_) onListening_(server_.address());
        if (served) served = server_.serve();  // success here means it was shut down
      },
      [&] {
        // The deadline must not derive from ctx, which has already ended.
        base::Context deadline = base::Context::background().withTimeout(kShutdownGrace);
        shut = server_.shutdown(deadline);
        deadline.cancel();
      });
  if (!onItsOwn) return base::fail(fmt::format("serve: {}", onItsOwn.error().message()));
  if (*onItsOwn) return served;

  std::vector<base::Error> errs;
  if (!*shut) errs.push_back(shut->error());
  if (auto e = ctx.err()) errs.push_back(*e);
  return base::fail(base::join(errs));
}

namespace {

// The absolute form of a request target names the host in place of the Host header.
std::string_view targetAuthority(std::string_view target) {
  auto scheme = target.find("://");
  if (target.empty() || target.front() == '/' || scheme == std::string_view::npos) return {};
  std::string_view rest = target.substr(scheme + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

}  // namespace

bool Server::requestHostAllowed(const httpd::Request& r) const {
  // A request without Host is answered: browsers, the only clients a hostile page can steer,
  // always send one, and an HTTP/1.0 tool may not.
  std::uint16_t port = server_.port();
  for (const auto& [name, value] : r.headers)
    if (base::equalFold(name, "Host") && !hostAllowed(value, addr_, port, allowedHosts_)) return false;
  std::string_view authority = targetAuthority(r.target);
  return authority.empty() || hostAllowed(authority, addr_, port, allowedHosts_);
}

void Server::serveHTTP(httpd::ResponseWriter& w, httpd::Request& r) {
  if (!requestHostAllowed(r)) {
    httpd::sendError(w, 403, "host not allowed");
    return;
  }
  // Before anything looks at the path: a stranger learns nothing and costs no remote call.
  if (!admit(access_.get(), r, w, failedLoginDelay_)) return;
  if (webdav_ && r.method != "GET" && r.method != "HEAD") return serveWebDAV(listings_, w, r);
  if (r.method != "GET" && r.method != "HEAD") {
    w.setHeader("Allow", "GET, HEAD");
    httpd::sendError(w, 405, "method not allowed");
    return;
  }
  auto file = listings_.stat(r.ctx, r.path);
  if (!file) {
    if (base::is(file.error(), baidu::errNotFound()))
      httpd::sendError(w, 404, "404 page not found");
    else
      sendFailure(w, r, file.error());
    return;
  }
  if (file->isDirectory())
    serveDirectory(w, r);
  else
    serveFile(w, r, *file);
}

void Server::serveDirectory(httpd::ResponseWriter& w, httpd::Request& r) {
  auto files = listings_.list(r.ctx, r.path);
  if (!files) {
    sendFailure(w, r, files.error());
    return;
  }
  // The same path answers a page or the JSON by the Accept header; a cache must keep both apart.
  w.setHeader("Vary", "Accept");
  if (prefersHTML(firstHeader(r.headers, "Accept"))) return sendListingPage(w, r, **files);
  w.setHeader("Content-Type", "application/json; charset=utf-8");
  if (r.method == "HEAD") {
    w.writeHeader(200);
    return;
  }
  std::string body = baidu::encodeFiles(**files, -1) + '\n';
  w.setHeader("Content-Length", std::to_string(body.size()));
  w.writeHeader(200);
  (void)w.write(body);  // a failed write means the client left; nothing more to do
}

void Server::serveFile(httpd::ResponseWriter& w, httpd::Request& r, const baidu::File& file) {
  std::string lastModified = file.modTime().formatHTTP();
  std::string etag = entityTag(file);
  const base::Time now = base::Time::now();
  // A client whose copy is current needs no byte of it, whatever range it asks for.
  if (notModified(r, etag, file.modTime(), now)) {
    w.setHeader("ETag", etag);
    w.setHeader("Last-Modified", lastModified);
    w.writeHeader(304);
    return;
  }
  std::string range = firstHeader(r.headers, "Range");
  // A stale validator turns the request into one for the whole file, as if no Range was sent.
  if (!range.empty() && !rangeApplies(firstHeader(r.headers, "If-Range"), etag, lastModified, file.modTime(), now))
    range.clear();
  auto rg = parseRange(range, file.size);
  if (!rg) {
    w.setHeader("Content-Range", fmt::format("bytes */{}", file.size));
    httpd::sendError(w, 416, rg.error().message());
    return;
  }
  w.setHeader("Accept-Ranges", "bytes");
  w.setHeader("Last-Modified", lastModified);
  w.setHeader("ETag", etag);
  w.setHeader("Content-Type", contentTypeFor(file.name()));
  w.setHeader("X-Content-Type-Options", "nosniff");
  if (r.query.count("download") != 0) w.setHeader("Content-Disposition", attachmentDisposition(file.name()));
  int status = rg->partial ? 206 : 200;
  if (r.method == "HEAD" || rg->length == 0) {
    setLengthHeaders(w, *rg, file.size);
    w.writeHeader(status);
    return;
  }

  if (ahead_ && r.method == "GET" && rg->length >= kAheadFrom && serveAhead(w, r, file, *rg, status)) return;

  auto opened = client_->open(r.ctx, file, rg->start, rg->length);
  if (!opened) {
    // The failure is no version of the file: a cache must not keep it under the file's tag.
    w.removeHeader("ETag");
    w.removeHeader("Content-Disposition");
    sendFailure(w, r, opened.error());
    return;
  }
  std::unique_ptr<base::HTTPResponse> stream = std::move(*opened);
  base::ScopeGuard closeStream([&stream] { stream->close(); });

  setLengthHeaders(w, *rg, file.size);
  w.writeHeader(status);
  // A client that left, or a server that stops, ends the stream too: that is no failure.
  if (auto broke = copyN(copiers_, w, *stream, rg->length); broke && !r.ctx.done()) traceCutShort(r, *broke);
}

// False, with nothing sent, when the answers fetched ahead hold their whole budget: the caller
// answers over one connection then.
bool Server::serveAhead(httpd::ResponseWriter& w, httpd::Request& r, const baidu::File& file, const RequestedRange& rg,
                        int status) {
  std::optional<base::Error> failed;
  auto outcome = ahead_->send(
      r.ctx, *client_, file, rg.start, rg.length,
      [&] {
        setLengthHeaders(w, rg, file.size);
        w.writeHeader(status);
      },
      [&w](std::string_view bytes) { return static_cast<bool>(w.write(bytes.data(), bytes.size())); }, failed);
  if (outcome == AheadOutcome::NoShare) return false;
  if (outcome == AheadOutcome::Failed) sendFailure(w, r, *failed);
  if (outcome == AheadOutcome::Sent && failed && !r.ctx.done()) traceCutShort(r, *failed);
  return true;
}

}  // namespace netdrift::serve
