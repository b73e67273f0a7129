#include "cli/verbose.h"

#include <string>

#include "base/log.h"
#include "base/time.h"
#include "cli/output.h"

namespace netdrift::cli {

void logToStderr() {
  base::setLogSink([](std::string_view line) {
    // A mount or a server runs for days: a line is worth little without its time.
    writeStderr(base::Time::now().inLocal().formatDateTime() + " " + std::string(line));
  });
}

}  // namespace netdrift::cli
