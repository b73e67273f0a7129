// Lines about what a long-running command is doing, for a user who asked to see them: failed
// operations, retries, token renewals. Nothing is written until a sink is set. Each line reaches
// the sink whole and alone, so lines from concurrent workers never run into each other.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string_view>
#include <utility>

namespace netdrift::base {

// Takes one line, its line feed included.
using LogSink = std::function<void(std::string_view line)>;

// Where lines go from now on; an empty sink stops them.
void setLogSink(LogSink sink);

// Whether a line would be written: callers test it before they spend time making one.
bool logging();

// `text` as one line. Control characters in it (a line feed of a joined error, a path's escape
// sequence) are escaped, so that one call is always exactly one line.
void logLine(std::string_view text);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  if (logging()) logLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace netdrift::base
