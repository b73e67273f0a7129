// A small HTTP/1.1 server on Boost.Beast for the parts of the system that answer HTTP: the
// read-only file server, the authorization callback, the service emulator and test fixtures.
// Each connection is served on a thread of its own, so a slow answer never blocks other
// clients. A handler gets the whole request (body included, up to a limit; a large body as a
// temporary file when the server is given a spool directory) and a response writer that
// streams: headers first, then the body in pieces straight to the socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"

namespace netdrift::httpd {

class TlsContext;  // httpd/tls.h

using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the last header called `name` (compared without regard to case), or "".
std::string headerValue(const Headers& headers, std::string_view name);

// A request body that was written to a temporary file instead of memory. The server removes
// the file and closes the descriptor once the handler has returned.
struct BodyFile {
  std::string path;
  int fd = -1;  // left at the end of the body by the writing: read it by position (pread)
  std::uint64_t size = 0;
};

struct Request {
  std::string method;    // the method token exactly as sent ("GET", "get", "PROPFIND")
  std::string target;    // the request target as sent
  std::string path;      // the target's path, percent-decoded
  std::string rawQuery;  // the target's query string, undecoded, without "?"
  base::Values query;    // the decoded query
  Headers headers;
  std::string body;  // empty when the body went to `bodyFile`
  std::optional<BodyFile> bodyFile;
  std::string remoteAddr;  // "ip:port"
  int version = 11;        // of the request line: 10 or 11
  // Ends when the client goes away or the server is stopped; handlers pass it to the work
  // they start so that abandoned work stops. A client that only shut down its sending side is
  // still there: before the answer has begun, an HTTP/1.1 one is sent an interim 102 answer,
  // which the socket of a client that closed refuses.
  base::Context ctx = base::Context::background();

  std::string header(std::string_view name) const { return headerValue(headers, name); }
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Headers to send; change them before the first writeHeader/write.
  virtual Headers& headers() = 0;
  void setHeader(std::string name, std::string value);
  void removeHeader(std::string_view name);
  // Sends the status line and the headers. With a Content-Length header the body is sent as
  // is; without one, the body is chunked. A second call does nothing.
  virtual void writeHeader(int status) = 0;
  // Sends body bytes (sending a 200 header first if none was sent). Fails when the client has
  // gone away; the request's context is then ended too.
  virtual base::Status write(const char* data, size_t size) = 0;
  base::Status write(std::string_view s) { return write(s.data(), s.size()); }
  virtual bool headerSent() const = 0;
  // Drops the connection at once, without finishing the answer (for fault injection).
  virtual void abort() = 0;
  // Whether the request was a HEAD: the writer then drops body bytes.
  virtual bool isHead() const = 0;
};

// Answers a whole text body with the given status and content type.
void sendText(ResponseWriter& w, int status, std::string_view contentType, std::string_view body);
// A plain-text error answer, `message` and a newline, that browsers must not sniff into
// something else. Framing and type set for the intended answer are replaced; its other headers
// (Allow, Content-Range, Last-Modified) stay.
void sendError(ResponseWriter& w, int status, std::string_view message);

using Handler = std::function<void(Request&, ResponseWriter&)>;

// Told, one line at a time without its newline, of what the server could not hand to anyone
// else: a handler that threw, a connection that failed outside any request, a socket option
// that would not take. Called from connection threads, possibly at once.
using ErrorLog = std::function<void(const std::string& line)>;

struct ServerOptions {
  // Time allowed to read a request's header; 0 means no limit.
  std::chrono::milliseconds readHeaderTimeout{0};
  // Bodies larger than this are refused with 413.
  std::uint64_t bodyLimit = 64ull << 20;
  // Where bodies longer than `spoolThreshold` are written, so that a connection holds at most
  // the threshold in memory however large the body. Empty: every body is held in memory.
  std::string spoolDir{};
  std::uint64_t spoolThreshold = 1u << 20;
  // A connection waiting this long for its next request (or its first) is closed, and so is
  // one whose send has moved no byte for this long (its request's context ends); 0 means no
  // limit. Without one, idle keep-alive clients, and clients that stop reading an answer, each
  // hold a thread for as long as they like.
  std::chrono::milliseconds idleTimeout{0};
  // Connections served at once. One beyond the bound takes the place of the keep-alive
  // connection that has waited longest for its next request, or else of the slowest one (see
  // slowAfter); with none such, it is answered 503 and closed without reaching the handler. 0
  // means no bound.
  std::size_t maxConnections = 0;
  // Connections served at once from one client address, made room for in the same way among
  // that address's own; 0 means no bound. Without it one host can take every place.
  std::size_t maxConnectionsPerAddress = 0;
  // A full server closes a connection that makes too little progress to take in a new one: one
  // whose request header is not complete after this long, or whose body (the request's, or an
  // answer the client is taking) moved fewer than `minRate` bytes a second over the last
  // stretch this long while the server waited on the client; the one stuck longest goes. A
  // connection whose handler is working is never taken for slow. 0 (either): none is so judged,
  // and a server held by slow clients refuses everyone else for as long as they like.
  std::chrono::milliseconds slowAfter{0};
  std::uint64_t minRate = 0;
  // Where the server's own failures go; empty: standard error.
  ErrorLog errorLog{};
  // Speaks TLS on every connection with this certificate and key; none: plain HTTP.
  std::shared_ptr<const TlsContext> tls{};
};

class Server {
 public:
  Server(Handler handler, ServerOptions options = {});
  ~Server();  // stops at once if still running
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds "host:port" (port 0: any free port) and listens.
  base::Status listen(std::string_view address);
  // The bound address as "host:port", valid after listen.
  std::string address() const;
  std::uint16_t port() const;

  // Accepts connections until shutdown() or close(); returns the accept loop's error or success
  // after a stop. Runs on the calling thread.
  base::Status serve();
  // listen() then serve() on a background thread; returns once listening.
  base::Status start(std::string_view address);

  // Graceful stop: closes the listener at once, lets requests in progress finish, closes idle
  // connections, and waits until all connections ended or `ctx` ends; then closes the rest
  // (ending their request contexts) and returns the context's error if it ended first.
  base::Status shutdown(const base::Context& ctx);
  // Immediate stop: closes the listener and every connection.
  void close();

  // The number of connections open right now.
  std::size_t activeConnections() const;
  // Of those, the ones that were answered and wait for their next request: a full server
  // closes the one that waited longest to make room for a new connection.
  std::size_t keptAliveConnections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace netdrift::httpd
