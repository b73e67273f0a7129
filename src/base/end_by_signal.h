// Ending the process by a signal's default action, from any thread, even while the program
// ignores or blocks that signal elsewhere: a second interrupt, a closed output pipe.
#pragma once

namespace netdrift::base {

// Restores the default action of `sig`, unblocks it on this thread and raises it here; exits
// with 128 + `sig` should the signal not end the process.
[[noreturn]] void endBySignal(int sig);

}  // namespace netdrift::base
