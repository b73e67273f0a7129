/*
 * Counts bytes and files and shows them as one line rewritten in place. add, addPlanned and
 * fileDone update the totals under mu_ and redraw at most once per kRedrawEvery; above puts other
 * output over the line, and finish draws the last state and ends it. A draw builds the text, plain
 * or fitted to the terminal's width, and redraw blanks what a longer line left behind. write_ runs
 * with mu_ held, so it must not call back into the same object.
 */
#include "cli/progress.h"

#include <fmt/format.h>

#include <vector>

#include "cli/app.h"
#include "cli/terminal_width.h"

namespace netdrift::cli {

ProgressLine::ProgressLine(std::function<void(std::string_view)> write, std::int64_t total,
                           std::function<Clock::time_point()> now)
    : ProgressLine(std::move(write), ProgressLook{}, std::move(now)) {
  total_ = total;
}

// start_ is set by calling now_, so the class has to declare now_ before start_: members are
// initialised in declaration order, whatever the order of this list.
ProgressLine::ProgressLine(std::function<void(std::string_view)> write, ProgressLook look,
                           std::function<Clock::time_point()> now)
    : write_(std::move(write)), now_(std::move(now)), look_(std::move(look)), start_(now_()) {}

void ProgressLine::add(std::int64_t bytes) {
  std::lock_guard lk(mu_);
  done_ += bytes;
  maybeDrawLocked();
}

void ProgressLine::addPlanned(std::int64_t files, std::int64_t bytes) {
  std::lock_guard lk(mu_);
  files_ += files;
  total_ += bytes;
  maybeDrawLocked();
}

void ProgressLine::fileDone() {
  std::lock_guard lk(mu_);
  ++filesDone_;
  maybeDrawLocked();
}

// Does not draw: the new name appears with the next redraw.
void ProgressLine::setName(std::string name) {
  std::lock_guard lk(mu_);
  name_ = std::move(name);
}

void ProgressLine::above(std::string_view text) {
  std::lock_guard lk(mu_);
  const bool shown = look_.live && !finished_ && lastWidth_ > 0;
  // lastWidth_ counts columns, so 60 puts 60 blanks between the two carriage returns. `text`
  // should end in a line feed, or the redraw below starts on the same row and overwrites it.
  if (shown) write_("\r" + std::string(lastWidth_, ' ') + "\r");
  lastWidth_ = 0;
  write_(text);
  if (shown) drawLocked(now_());
}

void ProgressLine::finish() {
  std::lock_guard lk(mu_);
  if (finished_) return;
  // Drawn without a test of look_.live, so a look that is not live still gets this one final line.
  drawLocked(now_());
  finished_ = true;
  write_("\n");
}

void ProgressLine::maybeDrawLocked() {
  if (finished_ || !look_.live) return;
  const auto at = now_();
  // The first draw is immediate. A skipped one loses nothing, since the counters are already
  // updated and the next draw shows them.
  if (!drawn_ || at - lastDraw_ >= kRedrawEvery) drawLocked(at);
}

namespace {

// Whole seconds as "1:02:03", or "4:05" below an hour.
std::string clockText(std::int64_t seconds) {
  if (seconds >= 3600) return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
  return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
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
  // Adding 0.999 before truncation rounds up to whole seconds: 10 bytes left at 4 a second is 2.5,
  // shown as 0:03. Below one byte a second no estimate is given, which also keeps a zero rate out
  // of the division.
  if (done >= total)
    left = clockText(0);
  else if (rate >= 1)
    left = clockText(static_cast<std::int64_t>(static_cast<double>(total - done) / rate + 0.999));
  return {percent, rate, left};
}

// Below this, a name is not worth showing cut: the figures beside it go first.
constexpr size_t kFewestNameColumns = 8;

// Words joined by single spaces, empty ones left out.
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (w.empty()) continue;
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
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

std::string ProgressLine::fitted(const ProgressFigures& f, size_t columns) {
  const auto [percent, rate, left] = paceOf(f.done, f.total, f.elapsed);
  // One column stays free so that a full line does not push the cursor onto the next row.
  const size_t budget = columns > 0 ? columns - 1 : 0;
  const std::string bytesFull = formatBytes(f.done) + " / " + formatBytes(f.total);
  const std::string bytesShort = formatBytes(f.done);
  const std::string percentText = fmt::format("({:.1f}%)", percent);
  const std::string filesText = f.files >= 0 ? fmt::format("文件 {}/{}", f.filesDone, f.files) : "";
  const std::string rateText = formatBytes(static_cast<std::int64_t>(rate)) + "/s";
  const std::string leftText = "剩余 " + left;
  // Each step leaves out one more of the figures that matter least.
  std::vector<std::vector<std::string>> steps = {
      {bytesFull, percentText, filesText, rateText, leftText},
      {bytesFull, percentText, filesText, leftText},
      {bytesShort, percentText, filesText, leftText},
      {bytesShort, percentText, filesText},
      {bytesShort, percentText},
      {percentText},
  };
  // What a tree has done is told by its files more than by its bytes.
  if (!filesText.empty()) steps.insert(steps.begin() + 4, {percentText, filesText});
  const size_t nameWidth = terminalColumns(f.name);
  // The first step that fits is taken; the last one returns in any case, cut to the budget if need
  // be.
  for (size_t i = 0; i < steps.size(); ++i) {
    const std::string figures = joined(steps[i]);
    const size_t fixed = terminalColumns(f.label) + 1 + terminalColumns(figures);
    const bool last = i + 1 == steps.size();
    if (f.name.empty()) {
      if (fixed <= budget || last) return fitName(joined({std::string(f.label), figures}), budget);
      continue;
    }
    // The test comes before the subtraction because size_t would wrap. With a budget of 79, a
    // label of 4 columns and figures of 50, fixed is 55 and room is 23. A name of 5 columns needs
    // just 5; a long one needs at least 8.
    const size_t room = fixed + 1 < budget ? budget - fixed - 1 : 0;
    if (room >= std::min(nameWidth, kFewestNameColumns) || (last && room > 0))
      return joined({std::string(f.label), fitName(f.name, room), figures});
    if (last) return fitName(joined({std::string(f.label), figures}), budget);
  }
  return {};
}

std::string ProgressLine::redraw(std::string line, size_t& lastWidth) {
  const size_t width = terminalColumns(line);
  // A shorter line than the last leaves its tail on the screen unless it is blanked.
  if (width < lastWidth) line.append(lastWidth - width, ' ');
  lastWidth = width;
  return "\r" + line;
}

std::string ProgressLine::lineLocked(Clock::time_point at, size_t& budget) const {
  const auto elapsed = at - start_;
  if (!look_.columns) {
    // Zero tells drawLocked that no width is known, so it leaves lastWidth_ alone.
    budget = 0;
    if (look_.countsFiles) return uploadText(done_, total_, filesDone_, files_, elapsed);
    return text(done_, total_, elapsed);
  }
  size_t columns = look_.columns();
  if (columns == 0) columns = kDefaultColumns;
  budget = columns - 1;
  // A file count of -1 makes fitted leave out the file figures; zero would show them as 0/0.
  ProgressFigures figures{look_.label, name_, done_, total_, filesDone_, look_.countsFiles ? files_ : -1, elapsed};
  return fitted(figures, columns);
}

void ProgressLine::drawLocked(Clock::time_point at) {
  size_t budget = 0;
  // Has to run first, since it sets the `budget` that the clamp below uses. After a line of 100
  // columns in a window now 80 wide, budget is 79 and lastWidth_ drops to 79.
  std::string line = lineLocked(at, budget);
  // A narrowed window: blanking the old line's whole width would wrap.
  if (budget > 0 && lastWidth_ > budget) lastWidth_ = budget;
  write_(redraw(std::move(line), lastWidth_));
  lastDraw_ = at;
  drawn_ = true;
}

}  // namespace netdrift::cli
