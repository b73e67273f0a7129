#include "cli/transfer_lines.h"

#include "cli/output.h"
#include "cli/terminal_width.h"

namespace netdrift::cli {

TransferLines::TransferLines(std::string label, bool live, bool verbose)
    : label_(std::move(label)), live_(live), verbose_(verbose) {}

ProgressLine& TransferLines::lineLocked() {
  if (!line_) {
    ProgressLook look;
    look.label = label_;
    look.countsFiles = tree_;
    look.columns = stderrColumns;
    line_.emplace([](std::string_view text) { writeStderr(text); }, std::move(look));
  }
  return *line_;
}

void TransferLines::printLocked(const std::string& text) {
  if (line_)
    line_->above(text);
  else
    writeStderr(text);
}

void TransferLines::planned(std::int64_t files, std::int64_t bytes) {
  std::lock_guard lk(mu_);
  tree_ = true;
  if (live_) lineLocked().addPlanned(files, bytes);
}

void TransferLines::expect(const std::string& key, std::int64_t size) {
  std::lock_guard lk(mu_);
  tree_ = true;
  if (!live_) return;
  lineLocked().addPlanned(1, size);
  inFlight_.try_emplace(key, 0, size);
}

void TransferLines::countLocked(const std::string& key, const std::string& name, std::int64_t sent,
                                std::int64_t total) {
  if (!live_) return;
  ProgressLine& line = lineLocked();
  const auto [it, fresh] = inFlight_.try_emplace(key, 0, total);
  // A single file's size is the whole plan.
  if (fresh && !tree_) line.addPlanned(0, total);
  line.setName(name);
  line.add(sent - it->second.first);
  it->second.first = sent;
}

void TransferLines::progress(const std::string& key, const std::string& name, std::int64_t sent, std::int64_t total) {
  std::lock_guard lk(mu_);
  countLocked(key, name, sent, total);
}

void TransferLines::arrived(const std::string& key, const std::string& name, std::int64_t bytes, std::int64_t total) {
  std::lock_guard lk(mu_);
  const auto it = inFlight_.find(key);
  countLocked(key, name, (it == inFlight_.end() ? 0 : it->second.first) + bytes, total);
}

void TransferLines::done(const std::string& key, const std::string& text, std::int64_t size) {
  std::lock_guard lk(mu_);
  if (line_) {
    // The file's last report stands for all of its bytes once it is done.
    const auto it = inFlight_.find(key);
    line_->add(size - (it == inFlight_.end() ? 0 : it->second.first));
    if (tree_) line_->fileDone();
  }
  inFlight_.erase(key);
  if (tree_ || !live_) printLocked(text);
}

void TransferLines::unchanged(const std::string& text, std::int64_t size, bool planned) {
  std::lock_guard lk(mu_);
  if (line_ && planned) {
    line_->add(size);
    line_->fileDone();
  }
  if (verbose_) printLocked(text);
}

void TransferLines::skipped(const std::string& text) {
  std::lock_guard lk(mu_);
  printLocked(text);
}

void TransferLines::failed(const std::string& key, const std::string& text, bool planned) {
  std::lock_guard lk(mu_);
  const auto it = inFlight_.find(key);
  const bool counted = planned || it != inFlight_.end();
  if (it != inFlight_.end()) {
    if (line_) line_->addPlanned(0, it->second.first - it->second.second);
    inFlight_.erase(it);
  }
  if (line_ && tree_ && counted) line_->fileDone();
  printLocked(text);
}

void TransferLines::finish(const std::string& summary) {
  std::lock_guard lk(mu_);
  if (line_) line_->finish();
  if (!summary.empty()) writeStderr(summary);
}

}  // namespace netdrift::cli
