#include <fmt/format.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <system_error>

#include "httpd/exception_text.h"
#include "httpd/server_impl.h"

namespace netdrift::httpd {

using detail::formatAddress;

base::Status Server::Impl::listen(std::string_view address) {
  std::string addr(address);
  auto failWith = [&](std::string_view step, int e) {
    return base::fail(fmt::format("listen tcp {}: {}: {}", addr, step, base::errnoText(e)));
  };
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos)
    return base::fail(fmt::format("listen tcp {}: address {}: missing port in address", addr, addr));
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty()) port.push_back('0');  // not port = "0", which GCC 12 flags with a false -Wrestrict
  // The resolver takes a number above 65535 and wraps it, which would listen somewhere other
  // than asked; a service name is left to it.
  if (port.find_first_not_of("0123456789") == std::string::npos) {
    unsigned long number = 0;
    for (char d : port) number = std::min(number * 10 + static_cast<unsigned long>(d - '0'), 65536ul);
    if (number > 65535) return base::fail(fmt::format("listen tcp {}: address {}: invalid port", addr, port));
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return base::fail(fmt::format("listen tcp {}: lookup {}: {}", addr, host,
                                  rc == EAI_SYSTEM ? base::errnoText(errno) : "无法解析该主机名"));
  // An empty host binds every interface: prefer the dual-stack IPv6 socket. A name such as
  // "localhost" prefers its IPv4 address, which is what clients given the same name try first.
  addrinfo* pick = res;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == (host.empty() ? AF_INET6 : AF_INET)) {
      pick = ai;
      break;
    }
  }
  int fd = ::socket(pick->ai_family, pick->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, pick->ai_protocol);
  if (fd < 0) {
    int e = errno;
    ::freeaddrinfo(res);
    return failWith("socket", e);
  }
  int one = 1, zero = 0;
  // Without the second option an empty host would quietly listen on IPv6 only.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      (pick->ai_family == AF_INET6 && host.empty() &&
       ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0)) {
    int e = errno;
    ::freeaddrinfo(res);
    ::close(fd);
    return failWith("setsockopt", e);
  }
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
  stopping = true;
  if (!serving) {
    if (listenFd >= 0) ::close(listenFd);
    listenFd = -1;
    return;
  }
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
  cv.wait(lk, [&] { return !serving; });
}

void Server::Impl::shutDownConnsLocked(bool idleOnly) {
  for (auto& [id, c] : conns) {
    if (idleOnly && c->active) continue;
    if (!c->closing) {
      c->closing = true;
      ::shutdown(c->fd, SHUT_RDWR);
    }
  }
}

bool Server::Impl::closeOneKeptAliveLocked(const std::string* ip) {
  detail::Conn* oldest = nullptr;
  for (auto& [id, c] : conns) {
    if (c->active || c->closing || !c->keptAlive || (ip && c->ip != *ip)) continue;
    // Its next request has already arrived: the client would lose it.
    int pending = 0;
    if (::ioctl(c->fd, FIONREAD, &pending) != 0 || pending > 0) continue;
    if (!oldest || c->idleSince < oldest->idleSince) oldest = c.get();
  }
  if (!oldest) return false;
  oldest->closing = true;
  ::shutdown(oldest->fd, SHUT_RDWR);
  return true;
}

namespace {

// The bytes of its body the client has taken: for an answer, those the kernel no longer holds.
std::uint64_t taken(const detail::Conn& c) {
  if (!c.outbound) return c.moved;
  int queued = 0;
  if (::ioctl(c.fd, SIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
  return c.moved - std::min<std::uint64_t>(c.moved, static_cast<std::uint64_t>(queued));
}

}  // namespace

std::uint64_t Server::Impl::stretchBytes() const {
  auto ms = static_cast<std::uint64_t>(opts.slowAfter.count());
  return std::max<std::uint64_t>(1, opts.minRate * ms / 1000);
}

void Server::Impl::advanceMarkLocked(detail::Conn& c, Clock::time_point now) {
  // The client cannot have taken more than was moved: no need to ask the kernel yet.
  if (c.moved - std::min(c.moved, c.markBytes) < stretchBytes()) return;
  std::uint64_t got = taken(c);
  if (got - std::min(got, c.markBytes) >= stretchBytes()) {
    c.markAt = now;
    c.markBytes = got;
  }
}

bool Server::Impl::closeSlowestLocked(const std::string* ip) {
  if (!judgesProgress()) return false;
  auto now = Clock::now();
  detail::Conn* slowest = nullptr;
  Clock::duration stuckLongest{};
  for (auto& [id, c] : conns) {
    if (c->closing || (ip && c->ip != *ip)) continue;
    Clock::duration stuck{};
    if (c->readingHeader) {
      stuck = now - c->headerSince;
    } else if (c->inBody && (!c->outbound || c->sendWaiting)) {
      advanceMarkLocked(*c, now);
      stuck = now - c->markAt;
    } else {
      continue;
    }
    if (stuck < opts.slowAfter) continue;
    if (!slowest || stuck > stuckLongest) {
      slowest = c.get();
      stuckLongest = stuck;
    }
  }
  if (!slowest) return false;
  slowest->closing = true;
  ::shutdown(slowest->fd, SHUT_RDWR);
  return true;
}

void Server::Impl::clientGone(detail::Conn& c) {
  std::lock_guard lk(mu);
  // A client that closes its connections and opens new ones at once (a player's seek, a load
  // tool's next run) must find their room free, not held until each abandoned request has
  // wound down. Nothing more can pass either way, so the socket is shut down like one closed
  // to make room.
  if (c.closing) return;
  c.closing = true;
  ::shutdown(c.fd, SHUT_RDWR);
}

bool Server::Impl::closeOneHungUpLocked(const std::string* ip) {
  for (auto& [id, c] : conns) {
    if (c->closing || (ip && c->ip != *ip)) continue;
    pollfd pfd{c->fd, POLLRDHUP, 0};
    if (::poll(&pfd, 1, 0) != 1 || (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
    c->closing = true;
    ::shutdown(c->fd, SHUT_RDWR);
    return true;
  }
  return false;
}

bool Server::Impl::makeRoomLocked(const std::string* ip) {
  return closeOneHungUpLocked(ip) || closeOneKeptAliveLocked(ip) || closeSlowestLocked(ip);
}

void Server::Impl::headerEnds(detail::Conn& c) {
  std::lock_guard lk(mu);
  c.readingHeader = false;
}

void Server::Impl::bodyBegins(detail::Conn& c, bool outbound) {
  if (!judgesProgress()) return;
  std::lock_guard lk(mu);
  c.inBody = true;
  c.outbound = outbound;
  c.sendWaiting = false;
  c.moved = 0;
  c.markAt = Clock::now();
  c.markBytes = 0;
}

void Server::Impl::bodyMoved(detail::Conn& c, std::uint64_t n) {
  if (!judgesProgress()) return;
  std::lock_guard lk(mu);
  if (!c.inBody) return;
  c.moved += n;
  advanceMarkLocked(c, Clock::now());
}

void Server::Impl::sendWaits(detail::Conn& c, bool waiting) {
  std::lock_guard lk(mu);
  c.sendWaiting = waiting;
  if (waiting) advanceMarkLocked(c, Clock::now());
}

void Server::Impl::bodyEnds(detail::Conn& c) {
  if (!judgesProgress()) return;
  std::lock_guard lk(mu);
  c.inBody = false;
  c.sendWaiting = false;
}

void Server::Impl::reap() {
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
  base::Status st;
  try {
    st = acceptLoop();
  } catch (const std::exception& e) {
    st = base::fail(fmt::format("accept tcp {}: {}", boundAddr, exceptionText(e)));
  } catch (...) {
    st = base::fail(fmt::format("accept tcp {}: unknown exception", boundAddr));
  }
  std::lock_guard lk(mu);
  if (listenFd >= 0) ::close(listenFd);
  listenFd = -1;
  serving = false;
  cv.notify_all();
  return st;
}

base::Status Server::Impl::acceptLoop() {
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    {
      std::lock_guard lk(mu);
      if (stopping) return {};
    }
    if (r <= 0) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      switch (e) {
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
          std::unique_lock lk(mu);
          cv.wait_for(lk, backoff, [&] { return stopping; });
          continue;
        }
        default:
          return base::fail(fmt::format("accept tcp {}: {}", boundAddr, base::errnoText(e)));
      }
    }
    backoff = std::chrono::milliseconds(0);
    // Failing, it only leaves small writes to be delayed by the kernel: serve the client anyway.
    int one = 1;
    [[maybe_unused]] int nodelay = ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A client that stops reading would hold its connection's thread, and the work feeding the
    // answer, for good: a send that moves no byte for the idle timeout fails instead.
    if (opts.idleTimeout.count() > 0) {
      auto ms = opts.idleTimeout.count();
      timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
      if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
        logError("http: send time limit: " + base::errnoText(errno));
    }
    startConn(fd, reinterpret_cast<sockaddr*>(&ss));
    reap();
  }
}

namespace {

// Answers a connection beyond the bound without giving it a thread. The answer fits in a new
// socket's empty send buffer, so neither the send nor the drain ever holds up the accept loop;
// what the client already sent is read first so that closing does not reset the connection
// under the answer.
void refuseBusy(int fd, bool plain) {
  static const std::string kAnswer = detail::plainError(503);
  // A TLS client would only read the answer as a broken handshake.
  if (plain) (void)::send(fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  char buf[16384];
  for (int i = 0; i < 64 && ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0; ++i) {
  }
  ::close(fd);
}

}  // namespace

void Server::Impl::startConn(int fd, const sockaddr* remote) {
  std::shared_ptr<detail::Conn> c;
  try {
    c = std::make_shared<detail::Conn>();
    c->remote = formatAddress(remote);
  } catch (const std::exception&) {
    ::close(fd);
    return;
  }
  c->fd = fd;
  c->acceptedAt = Clock::now();
  c->readingHeader = true;
  c->headerSince = c->acceptedAt;
  c->ip = c->remote.substr(0, c->remote.rfind(':'));
  std::unique_lock lk(mu);
  if (stopping) {
    ::close(fd);
    return;
  }
  // Connections already shut down are on their way out and hold no room.
  auto openOf = [&](const std::string* ip) {
    return static_cast<std::size_t>(std::count_if(conns.begin(), conns.end(), [&](const auto& kv) {
      return !kv.second->closing && (!ip || kv.second->ip == *ip);
    }));
  };
  bool full = (opts.maxConnectionsPerAddress > 0 && openOf(&c->ip) >= opts.maxConnectionsPerAddress &&
               !makeRoomLocked(&c->ip)) ||
              (opts.maxConnections > 0 && conns.size() >= opts.maxConnections &&
               openOf(nullptr) >= opts.maxConnections && !makeRoomLocked(nullptr));
  if (full) {
    lk.unlock();
    refuseBusy(fd, !opts.tls);
    return;
  }
  c->id = nextConnID++;
  try {
    conns.emplace(c->id, c);
  } catch (const std::exception&) {
    ::close(fd);
    return;
  }
  try {
    c->thread = std::thread([this, c] { runConn(c); });
  } catch (const std::system_error&) {
    conns.erase(c->id);
    ::close(fd);
  }
}

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_unique<Impl>(std::move(handler), options)) {
  impl_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Server::~Server() {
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
  if (impl_->wakeFd < 0) return base::fail(fmt::format("listen tcp {}: eventfd: {}", address, base::errnoText(errno)));
  return impl_->listen(address);
}

std::string Server::address() const {
  std::lock_guard lk(impl_->mu);
  return impl_->boundAddr;
}

std::uint16_t Server::port() const {
  std::lock_guard lk(impl_->mu);
  return impl_->boundPort;
}

base::Status Server::serve() { return impl_->serve(); }

base::Status Server::start(std::string_view address) {
  if (auto st = listen(address); !st) return st;
  if (impl_->background.joinable()) return base::fail("start: server already started");
  try {
    impl_->background = std::thread([this] { (void)impl_->serve(); });  // serve() does not throw
  } catch (const std::system_error& e) {
    return base::fail(fmt::format("start: {}", base::systemErrorText(e)));
  }
  return {};
}

base::Status Server::shutdown(const base::Context& ctx) {
  {
    std::unique_lock lk(impl_->mu);
    impl_->stopListening(lk);
    impl_->shutDownConnsLocked(true);
  }
  auto reg = ctx.onDone([this] {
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
  impl_->baseCtx.cancel();
  std::lock_guard lk(impl_->mu);
  impl_->shutDownConnsLocked(false);
}

std::size_t Server::activeConnections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->conns.size();
}

std::size_t Server::keptAliveConnections() const {
  std::lock_guard lk(impl_->mu);
  return static_cast<std::size_t>(std::count_if(impl_->conns.begin(), impl_->conns.end(), [](const auto& kv) {
    return kv.second->keptAlive && !kv.second->active && !kv.second->closing;
  }));
}

}  // namespace netdrift::httpd
