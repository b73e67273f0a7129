// Uploads waiting on local disk: each one the content of a file closed in the mount, with the
// path it goes to, its time and the service's version it may replace. Kept so that a power cut
// loses none: the content is synced before its record exists, and a record is written beside
// its target, synced, renamed over it and the directory synced.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace netdrift::mount {

struct PendingEntry {
  std::string id;          // names its two files in the queue's directory
  std::string remotePath;  // user view
  std::int64_t mtimeSeconds = 0;
  std::int32_t mtimeNanoseconds = 0;
  // The version the content replaces (its fs_id and MD5); fs_id 0: a new file, which replaces
  // nothing.
  std::int64_t openedFsid = 0;
  std::string openedMD5;
  bool operator==(const PendingEntry&) const = default;
};

class PendingUploads {
 public:
  // The queue in `dir`, made (owner-only) with its missing parents when it is not there, and
  // held for as long as this object lives: a second mount with the same folder would send the
  // same uploads, so it is refused.
  static base::Result<PendingUploads> open(const std::string& dir);

  const std::string& dir() const { return dir_; }
  // "<dir>/<id>.data": the bytes to upload.
  std::string contentPath(const std::string& id) const;

  // Copies `size` bytes of `fd` from its start into the entry's content, then writes its record:
  // once this returns the entry survives a crash. An entry without an id gets a new one; one
  // with an id has its content replaced whole.
  base::Status put(PendingEntry& entry, int fd, std::int64_t size);
  // Writes the entry's record again (a new path, time or version), its content unchanged.
  base::Status update(const PendingEntry& entry);
  // Removes the entry: its record first, so that no record is ever left without its content.
  void remove(const std::string& id);
  // The entries a record names, in the order they were first put; content files whose record
  // was never written (a crash during a put) are removed.
  std::vector<PendingEntry> load();

 private:
  PendingUploads(std::string dir, std::shared_ptr<const int> lock) : dir_(std::move(dir)), lock_(std::move(lock)) {}
  std::string recordPath(const std::string& id) const;

  std::string dir_;
  std::shared_ptr<const int> lock_;  // the descriptor that holds the folder's lock
};

}  // namespace netdrift::mount
