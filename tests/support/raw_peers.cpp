/*
 * Runs small socket peers on loopback that each misbehave in one fixed way. Two of them serve from
 * a thread of their own, started last in the constructor once the descriptor and port are set, and
 * joined in the destructor before the listening socket is closed. The third has no thread: it
 * leaves connections waiting in the kernel's queue. Tests reach a peer through the address its url
 * method builds from the chosen port.
 */
#include "support/raw_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "support/ports.h"

namespace netdrift::testing {

namespace {

std::string loopbackURL(std::uint16_t port, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

}  // namespace

FixedAnswerServer::FixedAnswerServer(std::string answer) : answer_(std::move(answer)) {
  auto listener = listenOnLoopback(16);
  fd_ = listener.fd;
  port_ = listener.port;
  thread_ = std::thread([this] { serve(); });
}

FixedAnswerServer::~FixedAnswerServer() {
  // The flag must be set before the join, or serve would loop on; the socket is closed last
  // because serve still polls it.
  stopping_ = true;
  thread_.join();
  ::close(fd_);
}

std::string FixedAnswerServer::url(std::string_view path) const { return loopbackURL(port_, path); }

void FixedAnswerServer::serve() {
  // Polls with a short timeout so that the destructor's stop is seen promptly.
  while (!stopping_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) continue;
    // The answer goes out once the request's head is in; a request body is not expected.
    std::string got;
    char buf[4096];
    // The blank line that ends the head may be split between two reads, so the search runs over
    // all bytes received so far.
    while (got.find("\r\n\r\n") == std::string::npos && !stopping_) {
      pollfd in{c, POLLIN, 0};
      if (::poll(&in, 1, 20) <= 0) continue;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    std::string_view rest = answer_;
    // send may take only part of the answer, so the rest is offered again until none is left or
    // the client has gone.
    while (!rest.empty()) {
      ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::close(c);
  }
}

SilentListener::SilentListener(bool full) {
  auto listener = listenOnLoopback(full ? 0 : 16);
  fd_ = listener.fd;
  port_ = listener.port;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(listener.port);
  // Connects until one attempt stays unanswered: the queue is then full.
  for (int i = 0; full && i < 16; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    pollfd p{c, POLLOUT, 0};
    // A completed handshake makes the socket writable; 200 ms without that means the attempt went
    // unanswered.
    if (::poll(&p, 1, 200) <= 0) {
      ::close(c);
      break;
    }
    // Connected fillers stay open until the destructor, holding their places in the queue.
    fillers_.push_back(c);
  }
}

SilentListener::~SilentListener() {
  for (int c : fillers_) ::close(c);
  ::close(fd_);
}

std::string SilentListener::url(std::string_view path) const { return loopbackURL(port_, path); }

SlowReader::SlowReader(std::size_t chunk, std::chrono::milliseconds pace) {
  auto listener = listenOnLoopback(4, static_cast<int>(chunk));
  fd_ = listener.fd;
  port_ = listener.port;
  thread_ = std::thread([this, chunk, pace] {
    pollfd p{fd_, POLLIN, 0};
    // Bounded to 10 seconds so that the destructor's join returns even when no client ever
    // connects.
    if (::poll(&p, 1, 10000) <= 0) return;
    int c = ::accept(fd_, nullptr, nullptr);
    std::string got;
    std::vector<char> buf(chunk);
    size_t want = std::string::npos;
    while (got.size() < want) {
      ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got.append(buf.data(), static_cast<size_t>(n));
      if (size_t end = got.find("\r\n\r\n"); want == std::string::npos && end != std::string::npos) {
        size_t at = got.find("Content-Length: ");
        // The total is the head, its blank line and the body: with the blank line found at 96 and
        // a Content-Length of 5000, reading goes on to 96 + 4 + 5000 = 5100 bytes.
        want = end + 4 + std::stoul(got.substr(at + 16));
      }
      // The pace is the point: the sender has to wait on each chunk's room.
      std::this_thread::sleep_for(pace);
    }
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(c);
  });
}

SlowReader::~SlowReader() {
  thread_.join();
  ::close(fd_);
}

std::string SlowReader::url(std::string_view path) const { return loopbackURL(port_, path); }

}  // namespace netdrift::testing
