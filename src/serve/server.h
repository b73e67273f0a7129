// Read-only HTTP access to the remote tree: a directory is answered with its entries as JSON, a
// file with its content, whole or as one byte range. Every request path goes to the service's
// interface as is; it maps it under the configured root, so no path reaches outside it. Requests
// that need one directory's listing at the same time share it (see transfer/shared_listing.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "baidu/remote.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "base/worker_group.h"
#include "httpd/server.h"
#include "httpd/tls.h"
#include "serve/access.h"
#include "serve/access_log.h"
#include "serve/fetch_ahead.h"
#include "transfer/shared_listing.h"

namespace netdrift::serve {

// One byte range of a file to answer: `length` bytes from `start`; `partial` answers 206.
struct RequestedRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
  bool partial = false;
};

// Reads a Range header value (empty: the whole file) against a file of `size` bytes. Only a
// single "bytes=START-[END]" range is accepted; an END past the file is cut to its last byte.
base::Result<RequestedRange> parseRange(std::string_view header, std::int64_t size);

// Whether a Range sent with the If-Range value `ifRange` still applies to the file answered
// with `lastModified` (empty: no If-Range sent). A client that resumes after the file was
// replaced would splice bytes of the new version onto the old one, so only the exact date
// serve sends counts, and only when it is strong: at least a second before `now`, the answer's
// own date, since a file changed twice within its second shows one date for both. A tag never
// matches here: those are compared by rangeApplies (serve/conditional.h).
bool rangeStillApplies(std::string_view ifRange, std::string_view lastModified, const base::Time& modTime,
                       const base::Time& now);

// A keep-alive connection that has sat idle this long is closed, and so is one whose client
// has taken no byte of its answer for this long (ending the download that feeds it). Players
// and browsers pause between range requests for seconds, not minutes; a client that went away
// without closing, or stopped reading, must not hold its connection's thread for good.
inline constexpr std::chrono::milliseconds kIdleTimeout = std::chrono::seconds(60);
// Connections served at once; one more takes the place of the keep-alive connection that has
// waited longest for its next request, or of one too slow (below), or is answered 503 when
// every one is in the middle of a request that moves. Each holds a thread, and one that downloads holds a second and up
// to 2 MiB of copy buffers, so this keeps a burst of clients to a few hundred threads and a few hundred MiB instead of
// whatever they ask for. A browser opens about six connections per server, so this leaves room for a household of them.
inline constexpr std::size_t kMaxConnections = 128;
// Connections from one client address. Every local client shares 127.0.0.1, so this leaves
// a browser's six, a player's few and a download tool's sixteen together room; past it one host
// waits for its own connections rather than taking everyone's place.
inline constexpr std::size_t kMaxConnectionsPerAddress = 64;
// When every place is taken, a connection makes room for a new one when its request header is
// not complete after kSlowAfter, or its client took less than kMinRate bytes a second of the
// answer over the last kSlowAfter: a handful of clients that trickle a header or read a few
// bytes now and then could otherwise keep everyone else out for as long as they like.
inline constexpr std::chrono::milliseconds kSlowAfter = std::chrono::seconds(5);
inline constexpr std::uint64_t kMinRate = 4 * 1024;

// Whether a request whose Host (or absolute target's authority) is `host` may be answered by a
// serve listening on `listenAddr` ("host:port" as configured) at the bound `port`. A page of any
// site can get a browser to send requests to a name of its own that resolves to this machine,
// and read the answers: only names that no outside party can point here are answered. Those
// are the listen address with its port (any address of this machine given as a number, when
// listening on all of them), a loopback name (localhost, 127.0.0.1, [::1]) with any port or
// none, since a forwarded port may name it with another, and the `allowed` names ("name",
// any port; "name:port", that port alone). Names are compared without case.
bool hostAllowed(std::string_view host, std::string_view listenAddr, std::uint16_t port,
                 const std::vector<std::string>& allowed);

// Whether `entry` can name a host for hostAllowed: "name" or "name:port", an IPv6 address in
// brackets. A URL or a path never matches a Host, so taking one would only refuse its clients.
bool validHostEntry(std::string_view entry);

// The limits of the HTTP server; tests lower them.
struct Options {
  std::chrono::milliseconds idleTimeout = kIdleTimeout;
  std::size_t maxConnections = kMaxConnections;
  std::size_t maxConnectionsPerAddress = kMaxConnectionsPerAddress;
  std::chrono::milliseconds slowAfter = kSlowAfter;
  std::uint64_t minRate = kMinRate;
  // Where the server tells of its own failures; empty: standard error.
  httpd::ErrorLog errorLog{};
  // Host names answered besides the listen address and the loopback names (see hostAllowed).
  std::vector<std::string> allowedHosts{};
  // Answer WebDAV clients too (see webdav.h); without it every method but GET and HEAD is 405.
  bool webdav = false;
  // Where each answered request is told of; none: nowhere.
  std::shared_ptr<AccessLog> accessLog{};
  // Who may read; none: everyone who can reach the address.
  std::shared_ptr<const Access> access{};
  // How long a request with wrong credentials waits for its answer.
  std::chrono::milliseconds failedLoginDelay = kFailedLoginDelay;
  // Answers over TLS with this certificate; none: plain HTTP.
  std::shared_ptr<const httpd::TlsContext> tls{};
  // Told the bound "host:port" once the listener is open (before any request is taken).
  std::function<void(const std::string& boundAddress)> onListening{};
  // Above 1: answers of at least kAheadFrom bytes are fetched ahead over that many connections,
  // holding together at most `aheadBudget` bytes (see serve/fetch_ahead.h).
  int connections = 1;
  std::int64_t aheadBudget = kAheadBudget;
};

class Server {
 public:
  Server(std::shared_ptr<baidu::Remote> client, std::string addr, Options options = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on the address and serves until listening fails or `ctx` ends. After `ctx` ended
  // it stops accepting, gives running requests up to 5 seconds and returns an error that
  // contains ctx's error (joined with the shutdown's, when that ran out of time).
  base::Status listenAndServe(const base::Context& ctx);

  // The request handler; safe to call from many threads at once.
  void serveHTTP(httpd::ResponseWriter& w, httpd::Request& r);

  // The requests waiting for the listing of the directory `path` right now.
  std::size_t waitingForListing(std::string_view path) const { return listings_.waiting(path); }
  // The most blocks one answer fetched ahead has held at once; 0 when none was.
  std::size_t peakAheadBlocks() const { return ahead_ ? ahead_->peakBlocks() : 0; }
  // The HTTP connections open right now.
  std::size_t activeConnections() const { return server_.activeConnections(); }

 private:
  bool requestHostAllowed(const httpd::Request& r) const;
  void serveDirectory(httpd::ResponseWriter& w, httpd::Request& r);
  void serveFile(httpd::ResponseWriter& w, httpd::Request& r, const baidu::File& file);
  bool serveAhead(httpd::ResponseWriter& w, httpd::Request& r, const baidu::File& file, const RequestedRange& rg,
                  int status);

  std::shared_ptr<baidu::Remote> client_;
  std::string addr_;
  std::vector<std::string> allowedHosts_;
  bool webdav_ = false;
  std::shared_ptr<AccessLog> accessLog_;
  std::shared_ptr<const Access> access_;
  std::chrono::milliseconds failedLoginDelay_;
  std::function<void(const std::string&)> onListening_;
  // Lookups and directory answers list through it, so that requests for one busy directory
  // share a listing. Declared before `server`, whose handlers use it, so it outlives them.
  transfer::SharedListings listings_;
  // The receiving halves of large copies, one per connection at most; before `server_` too.
  base::Executor copiers_;
  // Large answers over several connections; none with one. Before `server_` as well.
  std::unique_ptr<FetchAhead> ahead_;
  httpd::Server server_;
};

std::unique_ptr<Server> createServer(std::shared_ptr<baidu::Remote> client, std::string addr, Options options = {});

}  // namespace netdrift::serve
