#include "cli/output.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace netdrift::cli {

void endByClosedPipe() {
  // The signal is aimed at this thread, with its default action restored and unmasked here,
  // so it ends the process even while other threads block or ignore it.
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(SIGPIPE);
  std::_Exit(128 + SIGPIPE);
}

void endIfClosedPipe(int err) {
  if (err == EPIPE) endByClosedPipe();
}

void writeStderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      endIfClosedPipe(errno);
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace netdrift::cli
