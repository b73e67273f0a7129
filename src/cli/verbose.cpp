#include "cli/verbose.h"

#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/fd_io.h"
#include "base/log.h"
#include "base/time.h"

namespace netdrift::cli {

void logToStderr() {
  // Once standard error is gone (the pipe's reader ended), the lines stop. The mount or the
  // server goes on: what it serves matters more than a log that no one reads any more, and a
  // mount ended by SIGPIPE would leave a dead mount point behind.
  auto gone = std::make_shared<std::atomic<bool>>(false);
  base::setLogSink([gone](std::string_view line) {
    if (gone->load()) return;
    // A mount or a server runs for days: a line is worth little without its time.
    const std::string text = base::Time::now().inLocal().formatDateTime() + " " + std::string(line);
    if (base::writeAll(STDERR_FILENO, text) != 0) gone->store(true);
  });
}

}  // namespace netdrift::cli
