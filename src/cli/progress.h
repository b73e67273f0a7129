// The live progress line of a download on standard error: bytes, percent, rate and time left,
// redrawn in place at most ten times a second and closed by a newline.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace netdrift::cli {

class ProgressLine {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kRedrawEvery = std::chrono::milliseconds(100);

  // `write` receives each redraw ("\r" and the line, padded over a longer previous one); `now`
  // is the clock, replaceable for tests.
  ProgressLine(std::function<void(std::string_view)> write, std::int64_t total,
               std::function<Clock::time_point()> now = Clock::now);

  // Counts `bytes` more as done; redraws when the last redraw is old enough. Safe to call from
  // several threads at once.
  void add(std::int64_t bytes);
  // Draws the line as it stands and ends it with a newline; later calls do nothing.
  void finish();

  // The line's text for `done` bytes after `elapsed`, without the leading "\r".
  static std::string text(std::int64_t done, std::int64_t total, Clock::duration elapsed);
  // An upload of many files: the bytes and files done of those planned, the rate and the time
  // left, without the leading "\r".
  static std::string uploadText(std::int64_t done, std::int64_t total, std::int64_t filesDone, std::int64_t files,
                                Clock::duration elapsed);
  // "\r" and `line`, padded over the previous line of `lastWidth` columns, which becomes the
  // line's own.
  static std::string redraw(std::string line, size_t& lastWidth);

 private:
  void drawLocked(Clock::time_point at);

  std::function<void(std::string_view)> write_;
  std::function<Clock::time_point()> now_;
  const std::int64_t total_;
  std::mutex mu_;
  const Clock::time_point start_;
  Clock::time_point lastDraw_{};
  std::int64_t done_ = 0;
  size_t lastWidth_ = 0;
  bool drawn_ = false, finished_ = false;
};

}  // namespace netdrift::cli
