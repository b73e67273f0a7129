// Running a blocking loop (a server, a FUSE session) on a thread of its own until it returns
// or the caller's context ends, whichever comes first.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace netdrift::base {

// Runs `work` on a new thread and waits for it to return or for `ctx` to end. When ctx ends
// first, `stop` is called to make work return (and again every `retryStop`, when given, while it
// has not); the thread is always joined before this returns. True when work returned on its
// own; fails only when no thread could be started (the text is the system's).
Result<bool> runUntilDone(const Context& ctx, const std::function<void()>& work, const std::function<void()>& stop,
                          std::optional<std::chrono::milliseconds> retryStop = std::nullopt);

}  // namespace netdrift::base
