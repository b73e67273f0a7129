/*
 * Writes to standard error straight through the descriptor and turns EPIPE, the errno of a
 * readerless pipe, into death by SIGPIPE.
 */
#include "cli/output.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "base/end_by_signal.h"
#include "base/fd_io.h"

namespace netdrift::cli {

void endByClosedPipe() { base::endBySignal(SIGPIPE); }

void endIfClosedPipe(int err) {
  if (err == EPIPE) endByClosedPipe();
}

void writeStderr(std::string_view text) {
  if (int err = base::writeAll(STDERR_FILENO, text)) endIfClosedPipe(err);
}

}  // namespace netdrift::cli
