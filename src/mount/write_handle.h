// Writes through the mount: the whole new content of a file is staged in a local file and
// uploaded whole when the application flushes, fsyncs or finally closes it. A last upload that
// fails leaves the bytes in a recovery file named on standard error.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "baidu/client.h"
#include "mount/nodes.h"

namespace netdrift::mount {

// An open, owner-only "netdrift-write-*" file in the temporary directory, locked (flock) by
// the descriptor for as long as it is in use.
struct StagingFile {
  int fd = -1;
  std::string path;
};

base::Result<StagingFile> createStagingFile();
// Closes and removes a staging file that never became a handle's.
void discardStagingFile(StagingFile& file);

// A staging file that its mount left behind, and where its bytes are now.
struct AbandonedStagingFile {
  std::string stagedAt;
  std::string keptAt;  // `stagedAt` when the move failed
  std::optional<base::Error> error;
};

// Moves the staging files of this user that no process holds (their mount was killed, or its
// connection ended before the release) into the recovery directory, until `ctx` ends.
std::vector<AbandonedStagingFile> recoverAbandonedStagingFiles(const base::Context& ctx);
// Copies the remote file's current content into the staging file, a large file in ranges over
// several connections as `download` fetches it; an answer of another length than the record's
// size fails rather than staging a cut copy.
base::Status fillStagingFile(const base::Context& ctx, baidu::Client& client, const baidu::File& record,
                             const StagingFile& file);

// What a write handle holds now, for stat(2) while the file is open.
struct StagedState {
  std::int64_t size = 0;
  bool changed = false;  // written since it was opened or last saved: the times are the staging file's
  std::int64_t mtimeSeconds = 0;
  std::int32_t mtimeNanoseconds = 0;
};

class WriteHandle : public Handle {
 public:
  // `append` writes every write at the end of the staged content, whatever offset the kernel
  // computed from a size it may know only from before the open.
  // `opened` is the service's version the content was staged from, the only one an upload
  // may replace (none, fs_id 0, for a new file or one staged empty).
  WriteHandle(std::shared_ptr<FileNode> node, StagingFile file, bool dirty, bool append, baidu::File opened = {});
  ~WriteHandle() override;

  base::Result<size_t> read(const base::Context& ctx, std::int64_t offset, char* buf, size_t size) override;
  base::Result<size_t> write(const base::Context& ctx, std::int64_t offset, const char* data, size_t size) override;
  base::Status setattr(const base::Context& ctx, bool sizeGiven, std::int64_t size) override;
  base::Status fsync(const base::Context& ctx) override;
  base::Status flush(const base::Context& ctx) override;
  base::Status release(const base::Context& ctx) override;

  base::Status truncate(std::int64_t size);
  // The time the next upload gives the file (unless written again before it). False when the
  // handle is being released: its last upload is then made or under way, and the time is for
  // the file on the service.
  base::Result<bool> setModTime(const timespec& mtime);
  // The staged size and times, without waiting for an upload under way; none once released.
  std::optional<StagedState> staged() const;
  // Uploads the staging file when it holds unsaved changes. Holds the handle's lock throughout,
  // so reads and writes wait for the upload.
  base::Status sync(const base::Context& ctx);

 private:
  const std::shared_ptr<FileNode> node_;
  StagingFile file_;
  const bool append_;
  std::mutex mu_;
  bool dirty_;
  bool done_ = false;
  bool closing_ = false;  // the release has begun
  // Read by staged() without the handle's lock, which an upload holds for its whole length.
  mutable std::mutex stagedMu_;
  StagedState staged_;
  bool released_ = false;
  // Under `mu_`: the version the next upload may replace, and once this content was saved beside
  // another client's file, the path it was saved at.
  baidu::File opened_;
  std::string savedAt_;

  struct Saved {
    baidu::File file;
    std::string path;
    std::optional<baidu::File> kept;  // the other client's entry at the node's path, when known
    bool beside = false;              // saved under a conflict name
  };
  // Uploads `size` bytes of the staging file to `path`, replacing only the version it opened;
  // when another is there, beside it under a conflict name.
  base::Result<Saved> save(const base::Context& ctx, std::int64_t size, const std::string& path,
                           const base::Time& modTime, baidu::UploadPlan& checksums);

  // A new file released empty stays in its directory as a pending entry.
  void keepIfEmpty();
  // After the staging file's size changed, under `mu_`.
  void restage(bool changed);
};

}  // namespace netdrift::mount
