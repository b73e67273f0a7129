#include "cli/output.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "base/end_by_signal.h"

namespace netdrift::cli {

void endByClosedPipe() { base::endBySignal(SIGPIPE); }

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
