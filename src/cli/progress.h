// The one live progress line of a transfer on standard error: bytes, percent, rate, time left
// and, for a tree, files done; redrawn in place at most ten times a second, fitted to the
// terminal's width, and closed by a newline.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace netdrift::cli {

// What a line shows and how it is drawn.
struct ProgressLook {
  std::string label = "下载";
  bool countsFiles = false;  // a tree: files done of those known so far
  // The terminal's columns, asked at every draw so that a resized window is followed; 0 when it
  // does not say. Empty: the line is not fitted to any width.
  std::function<size_t()> columns;
  // Redrawn as the transfer goes; false: drawn once, by finish, as a line for a file or a pipe.
  bool live = true;
};

// The figures of one drawing.
struct ProgressFigures {
  std::string_view label, name;
  std::int64_t done = 0, total = 0;
  std::int64_t filesDone = 0, files = -1;  // files below 0: not a tree
  std::chrono::steady_clock::duration elapsed{};
};

class ProgressLine {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kRedrawEvery = std::chrono::milliseconds(100);
  // Below this, a terminal of unknown width is taken as the usual 80 columns.
  static constexpr size_t kDefaultColumns = 80;

  // `write` receives each redraw ("\r" and the line, padded over a longer previous one); `now`
  // is the clock, replaceable for tests. This form is a download's line of `total` bytes.
  ProgressLine(std::function<void(std::string_view)> write, std::int64_t total,
               std::function<Clock::time_point()> now = Clock::now);
  ProgressLine(std::function<void(std::string_view)> write, ProgressLook look,
               std::function<Clock::time_point()> now = Clock::now);

  // Counts `bytes` more as done; redraws when the last redraw is old enough. Every operation is
  // safe to call from several threads at once.
  void add(std::int64_t bytes);
  // `files` more files of `bytes` bytes are known to come (negative to take back what will not).
  void addPlanned(std::int64_t files, std::int64_t bytes);
  void fileDone();
  // The name shown from the next redraw on, cut in the middle where the width needs it.
  void setName(std::string name);
  // A finished line of its own (with its newline) above the live one, which is drawn again
  // below it.
  void above(std::string_view text);
  // Draws the line as it stands and ends it with a newline; later calls do nothing but let
  // `above` lines through.
  void finish();

  // A download's line for `done` bytes after `elapsed`, without the leading "\r".
  static std::string text(std::int64_t done, std::int64_t total, Clock::duration elapsed);
  // An upload of many files: the bytes and files done of those planned, the rate and the time
  // left, without the leading "\r".
  static std::string uploadText(std::int64_t done, std::int64_t total, std::int64_t filesDone, std::int64_t files,
                                Clock::duration elapsed);
  // The line within `columns` terminal columns, its last one left free (a terminal may wrap
  // there): the figures that matter least are dropped first (the rate, the total, the time left,
  // a tree's bytes before its files) and the name gets the columns that are left.
  static std::string fitted(const ProgressFigures& figures, size_t columns);
  // "\r" and `line`, padded over the previous line of `lastWidth` columns, which becomes the
  // line's own.
  static std::string redraw(std::string line, size_t& lastWidth);

 private:
  void drawLocked(Clock::time_point at);
  void maybeDrawLocked();
  std::string lineLocked(Clock::time_point at, size_t& budget) const;

  std::function<void(std::string_view)> write_;
  std::function<Clock::time_point()> now_;
  const ProgressLook look_;
  std::mutex mu_;
  const Clock::time_point start_;
  Clock::time_point lastDraw_{};
  std::int64_t done_ = 0, total_ = 0, filesDone_ = 0, files_ = 0;
  std::string name_;
  size_t lastWidth_ = 0;  // columns of the line on the screen; 0 when none is
  bool drawn_ = false, finished_ = false;
};

}  // namespace netdrift::cli
