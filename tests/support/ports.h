// Loopback ports and listening sockets for tests.
#pragma once

#include <cstdint>

namespace netdrift::testing {

// A loopback port that was free a moment ago: bound once and released. Nothing listens on it
// until a test does.
std::uint16_t freeLoopbackPort();

// A socket listening on 127.0.0.1 at a port the kernel chose. The caller closes `fd`.
struct LoopbackListener {
  int fd = -1;
  std::uint16_t port = 0;
};

// `receiveBuffer` > 0 sets SO_RCVBUF before listening, so that accepted connections take
// only that much at a time.
LoopbackListener listenOnLoopback(int backlog, int receiveBuffer = 0);

}  // namespace netdrift::testing
