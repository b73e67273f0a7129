// Writes through the mount: the whole new content of a file is staged in a local file and
// uploaded whole when the application flushes, fsyncs or finally closes it. A last upload that
// fails leaves the bytes in a recovery file named on standard error.
//
// Locks: WriteHandle::mu_ guards the staging file, its record and the handle's life, and is held
// for a whole upload so that reads and writes wait for it; `stagedMu_` guards only what stat(2)
// is shown (StagedState), so that it never waits for an upload. The file's and the tree's locks
// (file_node.h, tree.h) are taken under `mu_`, never the other way round.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "baidu/remote.h"
#include "mount/file_node.h"
#include "mount/write_back.h"

namespace netdrift::mount {

// An open, owner-only "netdrift-write-*" file in the staging directory, locked (flock) by
// the descriptor for as long as it is in use, with its record beside it.
struct StagingFile {
  int fd = -1;
  std::string path;
};

// Made with a record that says it holds nothing unsaved: what it gets before its first write
// is a copy of the remote content, if anything.
base::Result<StagingFile> createStagingFile(const std::string& dir);
// Closes and removes a staging file that never became a handle's.
void discardStagingFile(StagingFile& file);

// What a staging file is, for the mount that finds it after its own mount ended: the remote
// file it stages (the path in the user's view) and whether it holds bytes not saved there.
// Kept beside it as the small file ".<staging name>.record", replaced whole on every change:
// a kill leaves it as it was, on any file system (the temporary directory is often a tmpfs,
// which may keep no extended attributes). The record says "unsaved" before such bytes are
// written, and "saved" only after the upload of them succeeded.
struct StagingRecord {
  std::string remotePath;
  bool unsaved = false;
  bool operator==(const StagingRecord&) const = default;
};
std::string stagingRecordPath(const std::string& stagingPath);
// Written beside its target, synced, renamed over it and the directory synced.
base::Status writeStagingRecord(const std::string& stagingPath, const StagingRecord& record);
// None when there is no record, or one that cannot be read as such.
std::optional<StagingRecord> readStagingRecord(const std::string& stagingPath);

// A staging file that its mount left behind, and where its bytes are now.
struct AbandonedStagingFile {
  std::string stagedAt;
  std::string remotePath;  // from its record; empty when it had none that could be read
  bool unsaved = true;     // false: its record says nothing in it is unsaved, and it was removed
  std::string keptAt;      // `stagedAt` when the move or the removal failed; empty when removed
  std::optional<base::Error> error;
};

// Takes the staging files of this user in `dirs.staging` that no process holds (their mount
// was killed, or its connection ended before the release), until `ctx` ends: one with unsaved
// bytes, or without a record that can be read, is moved into `dirs.recovery`, named after its
// remote file when its record names one; the others are removed, and so are records left
// without their file.
std::vector<AbandonedStagingFile> recoverAbandonedStagingFiles(const base::Context& ctx, const LocalDirectories& dirs);
// Copies the remote file's current content into the staging file, a large file in ranges over
// several connections as `download` fetches it; an answer of another length than the record's
// size fails rather than staging a cut copy.
base::Status fillStagingFile(const base::Context& ctx, baidu::Remote& client, const baidu::File& record,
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
  // A read's buffer is held from the mount's read budget, as every read's is.
  base::Status readTo(const base::Context& ctx, std::int64_t offset, size_t size, const ReadSink& sink) override;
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
  // so reads and writes wait for the upload. With write-back the changes go into the upload
  // queue instead, unless `direct`.
  base::Status sync(const base::Context& ctx, bool direct = false);

 private:
  // The handle's life, each change made under `mu_` (Released under `stagedMu_` too, which is all
  // that staged() takes):
  //   Saved -> Unsaved                   a write, a size or a time not uploaded yet
  //   Unsaved -> Saved                   uploaded, or nothing to save: the node left the tree
  //   Saved -> Closing                   the release began
  //   Unsaved -> ClosingUnsaved          the release began with changes to upload
  //   Closing <-> ClosingUnsaved         as Saved and Unsaved, while the release goes on
  //   Closing, ClosingUnsaved -> Released  the staging file was removed or kept for recovery
  // A handle the kernel never released ends as it is: its bytes stay where they are.
  enum class State { Saved, Unsaved, Closing, ClosingUnsaved, Released };
  // After a change that the next upload saves; under `mu_`.
  void markUnsaved();
  // After an upload of everything written, or when nothing may be saved; under `mu_`.
  void markSaved();
  bool unsaved() const;
  bool closing() const;

  const std::shared_ptr<FileNode> node_;
  StagingFile file_;
  const bool append_;
  // Held for a whole upload, so that reads and writes wait for it.
  std::mutex mu_;
  std::atomic<State> state_;
  // Read by staged() without the handle's lock, which an upload holds for its whole length.
  mutable std::mutex stagedMu_;
  StagedState staged_;
  // Under `mu_`: the version the next upload may replace, and once this content was saved beside
  // another client's file, the path it was saved at.
  baidu::File opened_;
  std::string savedAt_;

  // Uploads `size` bytes of the staging file to `path`, replacing only the version it opened;
  // when another is there, beside it under a conflict name.
  base::Result<SavedUpload> save(const base::Context& ctx, std::int64_t size, const std::string& path,
                                 const base::Time& modTime);
  // Puts the staged content into the write-back queue, under `mu_`.
  base::Status queue(WriteBack& writeBack, std::int64_t size, const timespec& mtime);

  // What the staging file's record says now; under `mu_`.
  StagingRecord recorded_;

  // A new file released empty stays in its directory as a pending entry.
  void keepIfEmpty();
  // Before bytes that are not saved reach the staging file, under `mu_`: the record says so,
  // under the file's path now.
  void recordUnsaved();
  // Replaces the record, under `mu_`. One that cannot be written is removed, so that it never
  // says less than the truth: without a record the staging file is recovered whole.
  void record(StagingRecord r);
  // After the staging file's size changed, under `mu_`.
  void restage(bool changed);
};

}  // namespace netdrift::mount
