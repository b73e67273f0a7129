// Standard output and standard error once their reader has gone. The program ignores SIGPIPE,
// so that a peer closing a socket is an error to handle rather than the end of the process;
// its own standard streams it treats as every Unix tool does: a write into a pipe whose reader
// has gone ends the process quietly, by SIGPIPE, whatever the command was doing.
#pragma once

#include <string_view>

#include "base/error.h"

namespace netdrift::cli {

// Ends the process by SIGPIPE at once (status 141 should the signal not end it).
[[noreturn]] void endByClosedPipe();

// For a failed write to standard output or standard error: ends the process as above when
// `err` (the write's errno) says that the reader has gone, and returns otherwise.
void endIfClosedPipe(int err);

// All of `text` on standard error, unbuffered. A closed pipe ends the process; any other
// failure is ignored, since nothing is left to report it on.
void writeStderr(std::string_view text);

// `text` on standard output, flushed. A closed pipe ends the process as above; any other failed
// write is the command's error, as for data.
base::Status writeStdout(std::string_view text);

}  // namespace netdrift::cli
