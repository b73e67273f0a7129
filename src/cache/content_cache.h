// File contents kept on local disk by their version on the service, so that a file read once is
// read again without asking for its bytes, also by a later mount with the same cache directory.
//
// Each file is a data file holding the bytes fetched at their own offsets (sparse: only the
// ranges fetched are there) beside a record naming the path, the version (fs_id, size, MD5,
// modification time) and the ranges held, with a checksum over it. A range enters the record
// only once its bytes are on disk (the data file is flushed first), and the record is replaced
// whole by a rename; a record that does not check is dropped with its data. So a crash costs at
// most the ranges kept since the last record, never wrong bytes.
//
// Files open in the mount are pinned and never evicted; the least recently used of the others
// go when room is wanted. When the pinned files alone fill the size, they stay and nothing new
// is kept until room comes back: reads then go to the service, as without a cache.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "baidu/types.h"
#include "base/error.h"

namespace netdrift::cache {

// The version of a file's content as the service lists it: bytes of one version are never
// served for another.
struct Version {
  std::int64_t fsID = 0;
  std::int64_t size = 0;
  std::string md5;
  std::int64_t mtime = 0;  // the service's modification time

  static Version of(const baidu::File& record);
  bool operator==(const Version&) const = default;
};

// The folder a mount keeps its cache in when none is given: one per configuration file and
// remote root, under `<XDG_CACHE_HOME or HOME/.cache>/netdrift/`. The environment's values are
// given (null when unset).
base::Result<std::string> defaultDirectory(const char* xdgCacheHome, const char* home, std::string_view configPath,
                                           std::string_view remoteRoot);

// A size as the command line gives it: a count of bytes, or one followed by K, M, G or T (powers
// of 1024; "KiB", "MB" and lower case read the same), as in "512M" or "1G".
base::Result<std::int64_t> parseSize(std::string_view text);

class ContentCache {
 public:
  // The cache in `dir` (made with mode 0700 when missing), holding at most `maxBytes` of file
  // content; what an earlier run kept there is found again. One process at a time uses a folder:
  // another would evict and rewrite files under this one's index.
  static base::Result<std::unique_ptr<ContentCache>> open(const std::string& dir, std::int64_t maxBytes);
  ~ContentCache();
  ContentCache(const ContentCache&) = delete;
  ContentCache& operator=(const ContentCache&) = delete;

  // Copies the bytes at `offset` of the file at `path` into `buf` when the cache holds all
  // `length` of them for `version`; false when it does not. An entry of another version is
  // dropped.
  base::Result<bool> read(std::string_view path, const Version& version, std::int64_t offset, char* buf, size_t length);
  // Keeps `bytes`, fetched at `offset` of the file at `path` of `version`. Nothing is kept when
  // no room can be made; a failure to write is no failure of the read that fetched them.
  void keep(std::string_view path, const Version& version, std::int64_t offset, std::string_view bytes);
  // Keeps the whole content of `version`, the first `version.size` bytes of `fd`: the bytes a
  // file was just stored from, so that reading it back, also after a remount, asks for none.
  // Nothing is kept when no room can be made or `fd` holds fewer bytes.
  void keepWhole(std::string_view path, const Version& version, int fd);
  // The service made `to`, a new version of the very bytes of `from` (its time set anew, say):
  // what is kept of `from` at `path` is kept as `to` from now on.
  void carryOver(std::string_view path, const Version& from, const Version& to);
  // Whether the cache holds all of [offset, offset + length) for that version.
  bool holds(std::string_view path, const Version& version, std::int64_t offset, std::int64_t length);

  // A file open in the mount: never evicted until unpinned as often as pinned.
  void pin(std::string_view path);
  void unpin(std::string_view path);
  // Writes the records of what was kept since they were last written.
  void flush();

  std::int64_t maxBytes() const { return maxBytes_; }
  std::int64_t usedBytes() const;
  std::size_t files() const;
  const std::string& directory() const { return dir_; }

 private:
  struct Entry {
    std::string path;
    Version version;
    std::string data;                             // the data file's name
    std::map<std::int64_t, std::int64_t> ranges;  // offset -> end, disjoint and not touching
    std::int64_t held = 0;                        // bytes in `ranges`
    std::int64_t reserved = 0;                    // bytes being written
    std::int64_t unrecorded = 0;                  // bytes held that the record does not name yet
    int writers = 0;                              // keeps writing into the data file
    std::uint64_t generation = 0;                 // tells an entry made anew from the one it replaced
    std::list<std::string>::iterator lru;
  };

  ContentCache(std::string dir, int dirFd, std::int64_t maxBytes)
      : dir_(std::move(dir)), dirFd_(dirFd), maxBytes_(maxBytes) {}
  void load();
  static std::string keyOf(std::string_view path);
  // A data file's name is new for every entry: a record that outlived its entry in a crash
  // (its removal not yet on disk) names a file that is gone, never a later entry's bytes.
  static std::string newDataName(const std::string& key);
  std::string recordName(const std::string& key) const { return key + ".rec"; }
  // The entry of `path` for `version`, made (or made anew over another version) when `create`.
  Entry* entryLocked(const std::string& key, std::string_view path, const Version& version, bool create);
  void dropLocked(const std::string& key);
  void touchLocked(const std::string& key, Entry& e);
  // Evicts unpinned entries, least recently used first, until `bytes` more fit.
  bool makeRoomLocked(std::int64_t bytes, const std::string& keep);
  // Writes the record of `ranges`, whose bytes are on disk, for `e`.
  void writeRecordLocked(const std::string& key, const Entry& e, const std::map<std::int64_t, std::int64_t>& ranges);
  // Flushes the data file of `key` and then records what it held before the flush.
  void persist(const std::string& key);

  const std::string dir_;
  const int dirFd_;
  const std::int64_t maxBytes_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // by key
  std::list<std::string> lru_;                      // keys, most recently used first
  std::unordered_map<std::string, int> pins_;       // by key: open files, whatever version
  std::int64_t used_ = 0;                           // held and reserved, all entries
  std::uint64_t generations_ = 0;
};

}  // namespace netdrift::cache
