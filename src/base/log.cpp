#include "base/log.h"

#include <atomic>
#include <mutex>
#include <string>

#include "base/outside_text.h"

namespace netdrift::base {

namespace {

// The one lock: held while a line is written, so that a sink that writes in pieces still
// writes one line at a time.
std::mutex& sinkMu() {
  static std::mutex mu;
  return mu;
}

LogSink& sink() {
  static LogSink s;
  return s;
}

std::atomic<bool>& on() {
  static std::atomic<bool> b{false};
  return b;
}

}  // namespace

void setLogSink(LogSink s) {
  std::lock_guard lk(sinkMu());
  on().store(static_cast<bool>(s));
  sink() = std::move(s);
}

bool logging() { return on().load(std::memory_order_relaxed); }

void logLine(std::string_view text) {
  if (!logging()) return;
  std::string line = escapeControls(text);
  line += '\n';
  std::lock_guard lk(sinkMu());
  if (sink()) sink()(line);
}

}  // namespace netdrift::base
