// The emulated account's storage: the file tree in memory, file contents on disk as blobs named
// by their MD5 (so copies and identical uploads share one blob), and uploads in progress with
// their parts. Every operation takes the store's one lock; file bytes are written and read
// outside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "emulator/emulator.h"
#include "emulator/util.h"

namespace netdrift::emulator {

// A refusal in the service's terms: its error number and message.
struct ServiceError {
  int code = 0;
  std::string message;
};

template <typename T>
using Outcome = tl::expected<T, ServiceError>;

inline tl::unexpected<ServiceError> refuse(int code, std::string message) {
  return tl::unexpected<ServiceError>(ServiceError{code, std::move(message)});
}

// Content written to a temporary file of the data directory, hashed on the way, waiting to be
// committed as a blob; removed when dropped uncommitted.
class StagedBlob {
 public:
  StagedBlob() = default;
  StagedBlob(std::string tmpPath, std::string md5, std::string sliceMD5, std::int64_t size)
      : tmpPath_(std::move(tmpPath)), md5_(std::move(md5)), sliceMD5_(std::move(sliceMD5)), size_(size) {}
  ~StagedBlob();
  StagedBlob(StagedBlob&& o) noexcept;
  StagedBlob& operator=(StagedBlob&& o) noexcept;

  const std::string& md5() const { return md5_; }
  const std::string& sliceMD5() const { return sliceMD5_; }
  std::int64_t size() const { return size_; }

 private:
  friend class Store;
  std::string tmpPath_, md5_, sliceMD5_;
  std::int64_t size_ = 0;
};

// An open stored file for streaming: the descriptor stays readable even if the file is
// deleted or replaced meanwhile.
struct OpenFile {
  Entry entry;
  int fd = -1;
  OpenFile() = default;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();
};

enum class OnConflict { Fail, Overwrite, Rename, Skip, ReturnExisting };

class Store {
 public:
  explicit Store(const Clock& clock) : clock_(clock) {}
  ~Store();

  // Prepares the data directory (made when missing; a fresh temporary one when empty).
  base::Status open(const std::string& dataDir);
  const std::string& dataDir() const { return dataDir_; }
  void setQuota(std::int64_t q);
  // Upload ids are forgotten this long after their precreate (0: never).
  void setUploadTTL(std::chrono::seconds ttl);
  std::int64_t quota() const;
  std::int64_t used() const;

  // --- contents ---
  base::Result<StagedBlob> stageBytes(std::string_view data);
  base::Result<StagedBlob> stageLocalFile(const std::string& path);
  base::Result<StagedBlob> stageFiles(const std::vector<std::string>& paths);

  // --- the tree; paths are absolute and clean ---
  std::optional<Entry> stat(const std::string& path) const;
  std::optional<Entry> byID(std::int64_t fsID) const;
  Outcome<std::vector<Entry>> list(const std::string& dir) const;
  Outcome<Entry> makeDir(const std::string& path, OnConflict onConflict);
  // Makes a file from staged content; `localCtime`/`localMtime` 0 mean now.
  Outcome<Entry> commitFile(const std::string& path, StagedBlob blob, OnConflict onConflict, std::int64_t localCtime,
                            std::int64_t localMtime, bool checkQuota);
  // A file from content already stored with this size and checksums (a rapid upload).
  std::optional<Outcome<Entry>> linkStored(const std::string& path, std::int64_t size, std::string_view md5,
                                           std::string_view sliceMD5, OnConflict onConflict, std::int64_t localCtime,
                                           std::int64_t localMtime);
  Outcome<void> remove(const std::string& path);
  // Moves or copies `src` to the full path `dst` (the parent made when missing).
  Outcome<std::string> move(const std::string& src, const std::string& dst, OnConflict onConflict);
  Outcome<std::string> copy(const std::string& src, const std::string& dst, OnConflict onConflict);
  Outcome<std::unique_ptr<OpenFile>> openFile(std::int64_t fsID) const;

  // --- uploads in progress ---
  // What a precreate starts: the upload's id and the part numbers still wanted, ascending; none
  // when every part was carried over.
  struct Begun {
    std::string uploadID;
    std::vector<int> wanted;
  };
  // Starts an upload of `size` bytes whose parts have the MD5s of `blockList`. A part that an
  // unfinished upload of the same path and size holds at the same position, with the same MD5
  // and the length this plan gives that position, is carried into the new upload, as the
  // service resumes an interrupted upload. Each path keeps only its few latest unfinished
  // uploads, and the store a bounded number in all; older ones go with their parts. A
  // finished upload goes at once.
  Begun beginUpload(const std::string& path, std::int64_t size, const std::vector<std::string>& blockList);
  // Stores part `partSeq` of an upload and returns its MD5; a part sent again replaces the first.
  Outcome<std::string> putPart(const std::string& uploadID, const std::string& path, int partSeq,
                               std::string_view data);
  // The same, from `length` bytes at `offset` of the file `fd`, copied through a fixed buffer.
  Outcome<std::string> putPart(const std::string& uploadID, const std::string& path, int partSeq, int fd,
                               std::uint64_t offset, std::uint64_t length);
  // Assembles the parts listed by MD5 in `blockList` into the file at `path`.
  Outcome<Entry> finishUpload(const std::string& uploadID, const std::string& path, std::int64_t size,
                              const std::vector<std::string>& blockList, OnConflict onConflict, std::int64_t localCtime,
                              std::int64_t localMtime);

 private:
  struct Node {
    Entry entry;
    std::string blob;                // md5 of the content, files only
    std::set<std::string> children;  // names, directories only
  };
  struct Blob {
    std::int64_t size = 0;
    std::string sliceMD5;
    int refs = 0;
  };
  struct Part {
    std::string md5;
    std::int64_t size = 0;
    std::string file;
  };
  struct Upload {
    std::string path;
    std::int64_t size = 0;
    std::map<int, Part> parts;
    bool finishing = false;    // create is assembling it: its parts must not change
    std::uint64_t order = 0;   // when it began, for dropping the oldest
    std::int64_t begunAt = 0;  // the clock's seconds at its precreate
  };

  std::string blobPath(const std::string& md5) const;
  std::string tmpPath() const;
  base::Result<StagedBlob> stageFrom(const std::function<base::Result<size_t>(char*, size_t)>& read);
  Outcome<std::string> storePart(const std::string& uploadID, const std::string& path, int partSeq,
                                 const std::function<base::Result<size_t>(char*, size_t)>& read);
  std::string uploadDir(const std::string& uploadID) const;
  // All below run under mu_.
  Outcome<Node*> ensureDirsLocked(const std::string& path);
  Outcome<std::string> resolveConflictLocked(const std::string& path, OnConflict onConflict, bool isDir, bool& skip,
                                             bool& existing);
  void removeLocked(const std::string& path);
  void unrefBlobLocked(const std::string& md5);
  std::int64_t subtreeSizeLocked(const std::string& path) const;
  // Forgets the uploads beyond the bounds, oldest first, never `keep` nor one being assembled;
  // returns their directories, to be removed once the lock is released.
  std::vector<std::string> dropSurplusUploadsLocked(const std::string& path, const std::string& keep);
  // Forgets the uploads whose id has outlived its time, never one being assembled; returns
  // their directories as above.
  std::vector<std::string> dropExpiredUploadsLocked();
  bool expiredLocked(const Upload& up) const;
  Entry makeFileEntryLocked(const std::string& path, const std::string& md5, std::int64_t size, std::int64_t localCtime,
                            std::int64_t localMtime);
  Outcome<Entry> insertFileLocked(const std::string& path, const std::string& md5, std::int64_t size,
                                  OnConflict onConflict, std::int64_t localCtime, std::int64_t localMtime,
                                  bool checkQuota);

  const Clock& clock_;
  std::string dataDir_;
  bool ownsDataDir_ = false;
  mutable std::mutex mu_;
  std::map<std::string, Node> nodes_;
  std::map<std::int64_t, std::string> byID_;
  std::map<std::string, Blob> blobs_;
  std::map<std::string, Upload> uploads_;
  std::uint64_t nextUploadOrder_ = 0;
  std::int64_t uploadTTL_ = 0;  // seconds; 0: upload ids never expire
  std::int64_t nextFSID_ = 0;
  std::int64_t used_ = 0;
  std::int64_t quota_ = 0;
};

std::string baseName(const std::string& path);

}  // namespace netdrift::emulator
