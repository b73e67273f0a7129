/*
 * Writes text to the two standard streams and ends the process by SIGPIPE when a write fails with
 * EPIPE.
 */
#include "cli/output.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/end_by_signal.h"
#include "base/fd_io.h"
#include "base/format.h"

namespace netdrift::cli {

void endByClosedPipe() { base::endBySignal(SIGPIPE); }

void endIfClosedPipe(int err) {
  if (err == EPIPE) endByClosedPipe();
}

void writeStderr(std::string_view text) {
  if (int err = base::writeAll(STDERR_FILENO, text)) endIfClosedPipe(err);
}

base::Status writeStdout(std::string_view text) {
  // fwrite may just fill the stdio buffer, so a closed pipe can first show up at the fflush.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    endIfClosedPipe(errno);
    return base::fail(base::osError("write", "/dev/stdout", errno));
  }
  return {};
}

}  // namespace netdrift::cli
