// The entry point: one process runs one command and ends with status 0 or 1.
#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/outside_text.h"
#include "cli/app.h"
#include "cli/complete_remote.h"
#include "cli/output.h"

int main(int argc, char** argv) {
  using namespace netdrift;
  // Before anything else: the binding blocks the signals for every thread started later.
  base::Context ctx = base::Context::background().withCancel();
  base::SignalBinding signals(ctx);
  // A socket closed by its peer is an error to handle, not a reason to die. The standard
  // streams end the process by SIGPIPE themselves when their reader goes (cli/output.h).
  std::signal(SIGPIPE, SIG_IGN);

  cli::Application app;
  auto root = app.command();
  // Beside the command table, hidden: what the completion scripts call for remote paths.
  root->addCommand(cli::completeRemoteCommand(app));
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto st = root->execute(ctx, args); !st) {
    std::cout.flush();
    std::fflush(stdout);
    // Names and texts from the service reach errors: no escape sequence reaches the terminal.
    // Line feeds stay, since they separate the errors of a joined failure.
    if (!base::is(st.error(), cli::errShownFailure()))
      cli::writeStderr(fmt::format("错误: {}\n", base::escapeControlsKeepingLines(st.error().message())));
    // At once: worker threads may still hold the client, and the signals stay bound until
    // the very end.
    std::_Exit(1);
  }
  signals.release();
  return 0;
}
