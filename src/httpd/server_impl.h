// What the parts of the server share, private to this module: the server's state and its
// connection registry (listener.cpp), the connection record that a connection's thread works on
// (connection.cpp), the writer that frames answers (response_writer.cpp), the watcher that ends a
// request's context when its client goes away (hangup_monitor.cpp) and the socket helpers
// (socket_io.cpp).
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "httpd/server.h"
#include "httpd/tls.h"

namespace netdrift::httpd {

using Clock = std::chrono::steady_clock;

namespace detail {

// ---- Sockets ----

// Sends every byte of the vectors, resuming after partial sends; 0 or the errno of the failure,
// ETIMEDOUT when the socket's send time limit passed without a byte taken.
int sendAll(int fd, iovec* iov, int count);
int sendString(int fd, std::string_view s);
// Drops the first `sent` bytes from the vectors.
void consumeSent(iovec*& iov, int& count, std::size_t sent);
// Waits until the socket takes more (or failed); false when `limit` (0: none) passed first.
bool waitWritable(int fd, std::chrono::milliseconds limit);
// Waits until the socket is readable (or hung up). False when the deadline passed with nothing
// to read.
bool waitReadable(int fd, std::optional<Clock::time_point> deadline);
// Closes the write side and waits briefly for the client to finish sending, so that unread
// input does not make the kernel reset the connection before the client has read our answer.
void lingerClose(int fd);
// Makes the coming close() of `fd` a reset instead of an orderly end, so that the client cannot
// take an answer cut short for a complete one. The errno text when the socket refused it.
std::optional<std::string> resetOnClose(int fd);
// "ip:port", or "[ip]:port" for IPv6.
std::string formatAddress(const sockaddr* sa);

// ---- HTTP framing ----

std::string reasonPhrase(int code);
// Whether the comma-separated header value `list` holds `token` (compared without case).
bool hasToken(std::string_view list, std::string_view token);
// A complete plain-text error answer that closes the connection.
std::string plainError(int status);
void sendPlainError(int fd, int status);

// Watches the sockets of requests whose handlers are running, and ends a request's context as
// soon as its client is gone: the connection is reset or the server shut it down. One thread for
// all requests, so a blocked handler that is not writing still learns within moments that nobody
// is waiting for its answer.
//
// A client that closed in order looks the same as one that only shut down its sending side and
// waits for the answer: both show just the end of input. `onEndOfInput` then sends something
// the client must accept if it is still there (the socket of a closed one answers with a reset).
class HangupMonitor {
 public:
  HangupMonitor();
  ~HangupMonitor();
  HangupMonitor(const HangupMonitor&) = delete;
  HangupMonitor& operator=(const HangupMonitor&) = delete;

  // Returns an id for unwatch, 0 when the socket could not be watched. `onEndOfInput` and
  // `onHangup` (just before the context is cancelled) run on the monitor's thread, each at most
  // once and never after unwatch; they must not block.
  std::uint64_t watch(int fd, const base::Context& ctx, std::function<void()> onEndOfInput,
                      std::function<void()> onHangup = {});
  void unwatch(int fd, std::uint64_t id);

 private:
  struct Watched {
    int fd;
    base::Context ctx;
    std::function<void()> onEndOfInput;
    std::function<void()> onHangup;
  };
  void run();

  int ep_ = -1;
  int wake_ = -1;
  std::mutex mu_;
  std::thread thread_;
  std::uint64_t nextID_ = 1;
  std::map<std::uint64_t, Watched> watched_;
};

struct Conn {
  std::uint64_t id = 0;
  int fd = -1;
  SSL* ssl = nullptr;  // the TLS session over fd, when the server speaks TLS
  std::string remote;
  Clock::time_point acceptedAt;
  std::thread thread;
  // Guarded by the server's mutex.
  bool active = false;   // reading or answering a request (not waiting for the next one)
  bool closing = false;  // the server shut the socket down
  // Answered a request and waits for the next with none of it read yet: closing it loses
  // nothing, so a full server makes room with it.
  bool keptAlive = false;
  Clock::time_point idleSince;  // when keptAlive began
  std::string ip;               // the client's address without the port
  // Reading a request header, since `headerSince` (the accept, for the first request).
  bool readingHeader = false;
  Clock::time_point headerSince;
  // A body under way: the request's (`outbound` false) or the answer's. `moved` counts the bytes
  // read, or handed to the kernel, for it; the client has taken what the kernel no longer holds.
  // The mark is the last time the client had taken a stretch's worth (minRate * slowAfter) more
  // than at the mark before. An answer counts against the client only while a send waits for it.
  bool inBody = false;
  bool outbound = false;
  bool sendWaiting = false;
  std::uint64_t moved = 0;
  Clock::time_point markAt;
  std::uint64_t markBytes = 0;
};

// ---- TLS (tls.cpp) ----

// Runs the server's side of the handshake on the connection's socket before `deadline`, and
// leaves the session in `c.ssl` (freed by tlsFree whatever the outcome); false when it failed
// or ran out of time. Reads of the session then wait at most `idleTimeout` (0: no limit).
bool tlsHandshake(Conn& c, const TlsContext& tls, std::optional<Clock::time_point> deadline,
                  std::chrono::milliseconds idleTimeout);
// Reads up to `n` bytes: their count, 0 at the end of input, or -1 with `err` set to an errno
// (ETIMEDOUT when the socket's time limit passed).
long tlsRead(SSL* ssl, void* p, std::size_t n, int& err);
// Sends every byte through the session: 0 or an errno, as sendAll.
int tlsSend(SSL* ssl, const iovec* iov, int count);
// Tells the client the session ends here, so that it can tell a whole answer from a cut one.
void tlsNotifyClose(SSL* ssl);
void tlsFree(Conn& c);

// Sends on the connection, through its TLS session if it has one; as sendAll.
int connSend(Conn& c, iovec* iov, int count);
int sendString(Conn& c, std::string_view s);
void sendPlainError(Conn& c, int status);

}  // namespace detail

struct Server::Impl {
  Impl(Handler h, ServerOptions o) : handler(std::move(h)), opts(o) {}

  Handler handler;
  ServerOptions opts;
  // Parent of every request's context; ended by close() and by a shutdown that ran out of time.
  base::Context baseCtx = base::Context::background().withCancel();
  detail::HangupMonitor monitor;

  mutable std::mutex mu;
  std::condition_variable cv;
  int listenFd = -1;
  int wakeFd = -1;  // wakes the accept loop
  bool serving = false;
  bool stopping = false;
  std::string boundAddr;
  std::uint16_t boundPort = 0;
  std::uint64_t nextConnID = 1;
  std::map<std::uint64_t, std::shared_ptr<detail::Conn>> conns;
  std::vector<std::thread> finished;  // threads of ended connections, still to be joined
  std::thread background;             // the serve loop started by start()

  // listener.cpp
  base::Status listen(std::string_view address);
  base::Status serve();
  base::Status acceptLoop();
  void stopListening(std::unique_lock<std::mutex>& lk);
  void shutDownConnsLocked(bool idleOnly);
  // Shuts down a connection whose client has closed its side, to make room for a new one; false
  // when there is none. A client that closed its connections and at once opens new ones finds
  // the old ones still here for a moment, until their threads see the end (or, in a handler,
  // until the hang-up is noticed); they are the first to go. A client that closed its side and
  // still waits for an answer loses it, which only happens at a full server. With `ip`, only
  // among that address's.
  bool closeOneHungUpLocked(const std::string* ip);
  // Shuts down the keep-alive connection that has waited longest for its next request, to make
  // room for a new one; false when none waits so. With `ip`, only among that address's.
  bool closeOneKeptAliveLocked(const std::string* ip = nullptr);
  // Shuts down the connection stuck longest below the progress it owes (see slowAfter); false
  // when none is. With `ip`, only among that address's.
  bool closeSlowestLocked(const std::string* ip);
  // Makes room for a new connection by closing one of those open (of `ip`'s, if given).
  bool makeRoomLocked(const std::string* ip);
  // The bytes a body must move in slowAfter, and the move of the mark once it has.
  std::uint64_t stretchBytes() const;
  void advanceMarkLocked(detail::Conn& c, Clock::time_point now);

  // Progress of a connection's request, told by its thread (connection.cpp); the start of a
  // header is set in place, with the other state the thread changes for a new request.
  bool judgesProgress() const { return opts.slowAfter.count() > 0 && opts.minRate > 0; }
  void headerEnds(detail::Conn& c);
  void bodyBegins(detail::Conn& c, bool outbound);
  void bodyMoved(detail::Conn& c, std::uint64_t n);
  void sendWaits(detail::Conn& c, bool waiting);
  void bodyEnds(detail::Conn& c);
  // The client of a connection under way hung up: it holds no room from now on, although its
  // handler may take a while to notice.
  void clientGone(detail::Conn& c);
  void reap();
  // Registers the accepted socket and starts its thread, or refuses it when the server is
  // stopping or full.
  void startConn(int fd, const sockaddr* remote);

  // connection.cpp: serves the connection's requests until it ends, then leaves the registry.
  void runConn(const std::shared_ptr<detail::Conn>& c);
  // Hands a line to the owner's error log.
  void logError(const std::string& line) const;
};

namespace detail {

// Frames one answer on the connection's socket: the status line and headers, then the body as
// is, chunked, or dropped for HEAD.
class Writer final : public ResponseWriter {
 public:
  Writer(Server::Impl& srv, Conn& conn, base::Context ctx, int version, bool clientClose, bool head)
      : srv_(srv),
        conn_(conn),
        fd_(conn.fd),
        ctx_(std::move(ctx)),
        version_(version),
        close_(clientClose),
        head_(head) {}

  Headers& headers() override { return headers_; }
  bool headerSent() const override { return headerSent_; }
  bool isHead() const override { return head_; }
  void writeHeader(int status) override;
  base::Status write(const char* data, std::size_t size) override;
  void abort() override;

  // Completes the answer after the handler returned.
  void finish();
  // Tells the client of an HTTP/1.1 request, before the answer has begun, that its request is
  // being worked on, so that a client that went away shows by refusing it. Called from another
  // thread while the handler runs; never blocks.
  void probeClient();
  bool keepAlive() const { return !close_ && !broken_; }
  // A send failed because the client took nothing for the send time limit: whatever is still
  // queued for it should be dropped rather than left to the kernel.
  bool stalled() const { return stalled_; }

 private:
  // The client is gone (or stopped reading; `err` is the send's errno): nothing more can be
  // sent and the work for it should stop.
  void broke(int err);
  // Sends as sendAll does; when the server judges progress, without blocking in the kernel, so
  // that the bytes the client takes and the time spent waiting on it are known as they pass.
  int send(iovec* iov, int count);
  int sendTls(iovec* iov, int count);

  Server::Impl& srv_;
  Conn& conn_;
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
  bool stalled_ = false;
  std::mutex sendMu_;     // held while the header goes out, so that a probe cannot interleave
  bool started_ = false;  // guarded by sendMu_: the answer's bytes began (or the answer was dropped)
  std::optional<std::uint64_t> declared_;
  std::uint64_t written_ = 0;
};

}  // namespace detail
}  // namespace netdrift::httpd
