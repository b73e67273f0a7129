// The entry point: one process runs one command and ends with status 0 or 1.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/outside_text.h"
#include "cli/app.h"

int main(int argc, char** argv) {
  using namespace netdrift;
  // Before anything else: the binding blocks the signals for every thread started later.
  base::Context ctx = base::Context::Background().withCancel();
  base::SignalBinding signals(ctx);
  // A closed pipe on standard output is an error that `cat` reports, not a reason to die.
  std::signal(SIGPIPE, SIG_IGN);

  cli::application app;
  auto root = app.command();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto st = root->execute(ctx, args); !st) {
    std::cout.flush();
    std::fflush(stdout);
    // Names and texts from the service reach errors: no escape sequence reaches the terminal.
    // Line feeds stay, since they separate the errors of a joined failure.
    fmt::print(stderr, "错误: {}\n", base::escapeControlsKeepingLines(st.error().message()));
    std::fflush(stderr);
    // At once: worker threads may still hold the client, and the signals stay absorbed
    // until the very end.
    std::_Exit(1);
  }
  signals.release();
  return 0;
}
