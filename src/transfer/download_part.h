// Downloads that survive their interruption: the bytes of a file under way stay in
// "NAME.netdrift-part" beside the target, and "NAME.netdrift-part.json" (0600) names the remote
// version they belong to (fs_id, size, MD5) and the byte ranges already on disk. A later run for
// the same target goes on with the missing ranges when the remote file is still that version.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "baidu/types.h"
#include "base/error.h"
#include "transfer/ranged.h"

namespace netdrift::transfer {

inline constexpr std::string_view kPartSuffix = ".netdrift-part";
inline constexpr std::string_view kPartRecordSuffix = ".netdrift-part.json";

// What the record of a part file holds.
struct PartRecord {
  std::int64_t fsID = 0;
  std::int64_t size = 0;
  std::string md5;
  std::vector<ByteRange> done;  // sorted, neither overlapping nor touching
  bool operator==(const PartRecord&) const = default;
};

std::string encodePartRecord(const PartRecord& record);
// Fails for anything but a record of this form whose ranges lie within its size.
base::Result<PartRecord> parsePartRecord(std::string_view text);

// `ranges` sorted and joined where they overlap or touch; empty ones dropped.
std::vector<ByteRange> mergeRanges(std::vector<ByteRange> ranges);
// The bytes of [0, size) outside `done`, each gap cut into pieces of at most `chunk` bytes.
std::vector<ByteRange> missingRanges(std::int64_t size, const std::vector<ByteRange>& done, std::int64_t chunk);

// Whether `name` is that of a part file or of its record (also one being written): the bytes
// of a download under way, not a file of the user's.
bool isDownloadPartName(std::string_view name);

// Whether a target of that name can have a part file and record beside it: the longest of the
// names must fit a directory entry.
bool partNamesFit(std::string_view leaf);

// The part file of one download, open and locked against a second run for the same target.
class PartFile {
 public:
  // The part file of `leaf` in the directory `dirFd` (AT_FDCWD: `dir` is its path), when there
  // is one; nothing is made. A part that another live download holds fails.
  static base::Result<std::optional<PartFile>> openExisting(int dirFd, const std::string& dir, const std::string& leaf);
  // A new, empty part file (mode 0600), replacing any left there.
  static base::Result<PartFile> create(int dirFd, const std::string& dir, const std::string& leaf);
  ~PartFile();
  PartFile(PartFile&& other) noexcept;
  PartFile& operator=(PartFile&&) = delete;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // The record beside the part, as read when it was opened; none when it is missing or unreadable.
  const std::optional<PartRecord>& record() const { return record_; }
  // The ranges of the record that the part holds, when the record is of `file`'s version.
  std::optional<std::vector<ByteRange>> resumable(const baidu::File& file) const;
  // Empties the part and drops its record, to start afresh.
  base::Status reset();

  // Makes the part's bytes durable, then names them in the record, replacing it atomically: a
  // record never claims bytes that are not on disk.
  base::Status save(const PartRecord& record);
  // The whole file: made durable and renamed to `target` (a name in the same directory); the
  // record is removed.
  base::Status commit(const std::string& target);
  // Gives up the part and its record, removing both.
  void discard();

 private:
  PartFile(int fd, int dirFd, std::string dir, std::string leaf);
  std::string shown(const std::string& name) const;
  void removeRecord() const;

  int fd_ = -1;
  int dirFd_;
  std::string dir_, leaf_, path_;
  std::optional<PartRecord> record_;
};

// Takes fetched ranges into the part file and keeps its record up to date: about once a second,
// and when `flush` is called, the bytes written so far are synced and named. The periodic saves
// run on a thread of their own, so that no connection waits for a sync.
class PartSink final : public RangeSink {
 public:
  // `fetched`: the ranges the fetch asks for, by index; `base` names the remote version and the
  // ranges already on disk.
  PartSink(PartFile& part, PartRecord base, std::vector<ByteRange> fetched);
  ~PartSink() override;
  PartSink(const PartSink&) = delete;
  PartSink& operator=(const PartSink&) = delete;

  base::Status write(size_t index, std::int64_t offset, const char* data, size_t size) override;
  // Syncs the bytes written and records them.
  base::Status flush();
  // Ends the periodic saves, before the part is renamed or removed: a save after that would
  // leave a record of nothing.
  void stop();

 private:
  PartRecord snapshot();

  PartFile& part_;
  const PartRecord base_;
  const std::vector<ByteRange> fetched_;
  std::mutex mu_;                  // guards got_
  std::vector<std::int64_t> got_;  // bytes of each fetched range on the file, from its start
  std::mutex saveMu_;              // one save at a time
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::thread saver_;
};

}  // namespace netdrift::transfer
