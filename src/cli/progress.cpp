#include "cli/progress.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "cli/app.h"

namespace netdrift::cli {

ProgressLine::ProgressLine(std::function<void(std::string_view)> write, std::int64_t total,
                           std::function<Clock::time_point()> now)
    : write_(std::move(write)), now_(std::move(now)), total_(total), start_(now_()) {}

void ProgressLine::add(std::int64_t bytes) {
  std::lock_guard lk(mu_);
  done_ += bytes;
  if (finished_) return;
  const auto at = now_();
  if (!drawn_ || at - lastDraw_ >= kRedrawEvery) drawLocked(at);
}

void ProgressLine::finish() {
  std::lock_guard lk(mu_);
  if (finished_) return;
  drawLocked(now_());
  finished_ = true;
  write_("\n");
}

namespace {

// Whole seconds as "1:02:03", or "4:05" below an hour.
std::string clockText(std::int64_t seconds) {
  if (seconds >= 3600) return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
  return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

// Terminal columns of the line: its only non-ASCII characters are Chinese, two columns each.
size_t columns(std::string_view line) {
  size_t width = 0;
  for (size_t i = 0; i < line.size();) {
    char32_t rune = 0;
    const size_t n = base::decodeRune(line.substr(i), rune);
    width += rune < 0x80 ? 1 : 2;
    i += n > 0 ? n : 1;
  }
  return width;
}

struct Pace {
  double percent;
  double rate;  // bytes a second
  std::string left;
};

Pace paceOf(std::int64_t done, std::int64_t total, ProgressLine::Clock::duration elapsed) {
  const double percent = total > 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 100.0;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  std::string left = "--:--";
  if (done >= total)
    left = clockText(0);
  else if (rate >= 1)
    left = clockText(static_cast<std::int64_t>(static_cast<double>(total - done) / rate + 0.999));
  return {percent, rate, left};
}

}  // namespace

std::string ProgressLine::text(std::int64_t done, std::int64_t total, Clock::duration elapsed) {
  const auto [percent, rate, left] = paceOf(done, total, elapsed);
  return fmt::format("下载 {} / {} ({:.1f}%) {}/s 剩余 {}", formatBytes(done), formatBytes(total), percent,
                     formatBytes(static_cast<std::int64_t>(rate)), left);
}

std::string ProgressLine::uploadText(std::int64_t done, std::int64_t total, std::int64_t filesDone, std::int64_t files,
                                     Clock::duration elapsed) {
  const auto [percent, rate, left] = paceOf(done, total, elapsed);
  return fmt::format("上传 {} / {} ({:.1f}%) 文件 {}/{} {}/s 剩余 {}", formatBytes(done), formatBytes(total), percent,
                     filesDone, files, formatBytes(static_cast<std::int64_t>(rate)), left);
}

std::string ProgressLine::redraw(std::string line, size_t& lastWidth) {
  const size_t width = columns(line);
  // A shorter line than the last leaves its tail on the screen unless it is blanked.
  if (width < lastWidth) line.append(lastWidth - width, ' ');
  lastWidth = width;
  return "\r" + line;
}

void ProgressLine::drawLocked(Clock::time_point at) {
  write_(redraw(text(done_, total_, at - start_), lastWidth_));
  lastDraw_ = at;
  drawn_ = true;
}

}  // namespace netdrift::cli
