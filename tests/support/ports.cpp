/*
 * Makes loopback TCP sockets at ports the kernel picks: both public functions bind to port 0 and
 * then ask the socket which port it got. One closes the socket and returns just the number, the
 * other leaves it listening and hands over the descriptor.
 */
#include "support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace netdrift::testing {

namespace {

sockaddr_in loopbackAddress() {
  // Zeroed, so sin_port stays 0 and bind takes a free port.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

std::uint16_t boundPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The kernel fills the port in network byte order.
  return ntohs(addr.sin_port);
}

}  // namespace

std::uint16_t freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopbackAddress();
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const std::uint16_t port = boundPort(fd);
  ::close(fd);
  return port;
}

LoopbackListener listenOnLoopback(int backlog, int receiveBuffer) {
  LoopbackListener l;
  l.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (receiveBuffer > 0) ::setsockopt(l.fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr = loopbackAddress();
  ::bind(l.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(l.fd, backlog);
  l.port = boundPort(l.fd);
  return l;
}

}  // namespace netdrift::testing
