// The lines that an upload or a tree download writes on standard error: one per file done, left
// alone, skipped or failed, then the summary; on a terminal one live progress line below them.
// Every call may come from any transfer worker.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "cli/progress.h"

namespace netdrift::cli {

class TransferLines {
 public:
  // `label` heads the live line ("上传", "下载"); `live`: standard error is a terminal.
  // `verbose`: files left alone get a line of their own, else only the summary counts them.
  TransferLines(std::string label, bool live, bool verbose);

  // The transfer is a tree: `files` more files of `bytes` bytes are known to come. Until the
  // first call the live line is that of a single file.
  void planned(std::int64_t files, std::int64_t bytes);
  // A tree's file `key` of `size` bytes is to come, announced one at a time.
  void expect(const std::string& key, std::int64_t size);
  // The file `key`, shown as `name`, has sent `sent` of its `total` bytes.
  void progress(const std::string& key, const std::string& name, std::int64_t sent, std::int64_t total);
  // `bytes` more of the file `key` of `total` bytes arrived.
  void arrived(const std::string& key, const std::string& name, std::int64_t bytes, std::int64_t total);
  // The file is in place: all of its `size` bytes count, and in a tree `text` says so.
  void done(const std::string& key, const std::string& text, std::int64_t size);
  // A file left alone; `planned`: it was among the files announced.
  void unchanged(const std::string& text, std::int64_t size, bool planned);
  void skipped(const std::string& text);
  // What the file still had to send will not come: the plan shrinks by it. `planned`: the key
  // was among the files announced by count alone, so that it counts as done even unseen.
  void failed(const std::string& key, const std::string& text, bool planned);
  // The live line finished (also after an interrupt), then `summary` when not empty.
  void finish(const std::string& summary);

  bool live() const { return live_; }

 private:
  ProgressLine& lineLocked();
  void printLocked(const std::string& text);
  void countLocked(const std::string& key, const std::string& name, std::int64_t sent, std::int64_t total);

  const std::string label_;
  const bool live_, verbose_;
  std::mutex mu_;  // guards everything below and the order of the lines
  bool tree_ = false;
  std::optional<ProgressLine> line_;
  // Per file under way: bytes counted so far and its size.
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> inFlight_;
};

}  // namespace netdrift::cli
