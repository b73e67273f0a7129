// Write-back: files closed in the mount wait in the upload queue on local disk
// (pending_uploads.h) and are uploaded a while after their last close, a few at a time. Until
// then a rename, a time set or a removal changes the waiting upload and calls nothing, and the
// file shows and reads its waiting content.
//
// Locks: WriteBack::mu_ guards the entries and the removal of their files from the queue, so that
// an entry gone from memory is gone from disk; it is never held across a call of the service,
// nor while a node's or the tree's lock is taken.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/worker_group.h"
#include "mount/pending_uploads.h"
#include "mount/tree.h"

namespace netdrift::mount {

struct WriteBackOptions {
  std::chrono::milliseconds delay{0};          // after the last close
  int transfers = 4;                           // uploads at once
  int tries = 5;                               // then the bytes go to the recovery directory
  std::chrono::milliseconds firstRetry{2000};  // doubled after each failed try
};

class WriteBack {
 public:
  WriteBack(FileSystem& fs, PendingUploads queue, WriteBackOptions options);
  // Ends what is under way; what waits stays in the queue for the next mount.
  ~WriteBack();
  WriteBack(const WriteBack&) = delete;
  WriteBack& operator=(const WriteBack&) = delete;

  // Takes the uploads a mount before left in the queue: each file shows in the tree with its
  // waiting content and is uploaded at once. Then starts uploading.
  void start();

  // `size` bytes of `fd` are the file's content now, to be uploaded over `opened` (fs_id 0:
  // over nothing): synced into the queue before this returns. A waiting upload of the file
  // takes the new content and keeps the version it replaces.
  base::Status stage(const std::shared_ptr<FileNode>& file, int fd, std::int64_t size, const timespec& mtime,
                     const baidu::File& opened);
  // A writer opened the file: no upload of it starts until it lets go, and one under way is
  // waited for, so that the writer starts from the version the service then holds.
  void hold(FileNode& file);
  // The writer was released: the file's upload is due after the delay.
  void letGo(FileNode& file);
  bool waiting(const FileNode& file) const;
  // The service's version that the file's waiting upload replaces (fs_id 0: none).
  baidu::File replacing(const FileNode& file) const;

  // The file moved in the tree (its path is read off it); a file it replaced is given as
  // `replaced`, with the service's entry at the new path that the upload may replace.
  void moved(const FileNode& file, const std::optional<baidu::File>& replacedOnService);
  // A directory moved: the waiting files beneath it have new paths, which their records take.
  void movedBeneath();
  void timeSet(FileNode& file, const timespec& mtime);
  // The file was removed, or replaced by a rename: its waiting upload is dropped. When the
  // waiting upload of `successor` takes its place and its own upload is under way already, the
  // successor waits for it and then replaces what it stored: a version the mount made itself.
  // Answers the service's version that the dropped upload was to replace (fs_id 0: none).
  baidu::File cancel(const FileNode& file, const FileNode* successor = nullptr);
  // Uploads the file's waiting content now and reports the outcome of that upload.
  base::Status uploadNow(const base::Context& ctx, FileNode& file);
  // The waiting content went to the service another way (a writer's own upload): dropped.
  void superseded(const FileNode& file);

  struct Stats {
    std::size_t count = 0;
    std::int64_t bytes = 0;
  };
  Stats stats() const;
  // Makes every upload due now and waits until none is left or `ctx` ends.
  bool drain(const base::Context& ctx);

 private:
  struct Entry {
    PendingEntry record;
    std::shared_ptr<FileNode> file;
    std::int64_t size = 0;
    std::uint64_t generation = 0;  // one more at every new content
    std::chrono::steady_clock::time_point due{};
    int holds = 0;
    bool running = false;
    bool resumed = false;  // left by an earlier mount: it may have reached the service already
    bool forced = false;   // an fsync waits for it: sent even while a writer holds the file
    int tries = 0;
    std::optional<base::Error> lastError;  // of the last try, for uploadNow
    std::uint64_t finished = 0;            // tries ended
    const FileNode* after = nullptr;       // a cancelled upload under way that it replaces
  };
  using Key = const FileNode*;

  void resume();
  void dispatch();
  void upload(Key key);
  // A copy of `key`'s entry; none when it was cancelled, its successor then let go.
  std::optional<Entry> stillWaiting(Key key);
  // After a try of `key`'s upload of content `generation`: removed, due again, or recovered.
  void finish(Key key, std::uint64_t generation, const base::Result<SavedUpload>& saved);
  // The bytes of an upload that failed its last try, moved to the recovery directory; false
  // when they could not be, and stay in the queue.
  bool recover(const PendingEntry& entry, const base::Error& err);
  // Takes a finished or given-up entry's files out of the queue, under `mu_`.
  void drop(const PendingEntry& entry, const std::optional<base::Error>& lost);
  // A cancelled upload of `key` ended: its successor may go, replacing what it stored. Under
  // `mu_`.
  void handOver(Key key, const base::Result<SavedUpload>& saved);
  // One try at `path`, which the upload holds: the bytes sent, or found on the service already
  // after a try cut short.
  base::Result<SavedUpload> send(const base::Context& ctx, const Entry& snapshot, const std::string& path);
  void showWaiting(const Entry& entry);

  FileSystem& fs_;
  PendingUploads queue_;
  const WriteBackOptions options_;
  base::Context ctx_;  // ends with the write-back; every upload runs under it
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::map<Key, Entry> entries_;
  std::map<Key, int> holds_;             // writers open on a file
  std::map<Key, base::Error> outcomes_;  // the last try's error of an upload given up
  std::map<Key, Key> handedTo_;          // cancelled uploads under way, to their successors
  bool stopping_ = false;
  bool urgent_ = false;  // everything is due now (an unmount waits)
  std::unique_ptr<base::Executor> uploads_;
  std::thread deadlines_;
};

// "NAME (conflict YYYY-MM-DD HHMMSS)" beside `path`, the extension kept at the end.
std::string conflictPath(const std::string& path);
// Uploads `size` bytes of `fd` to `path`, replacing only `opened` (fs_id 0: nothing); when
// another version is there, the bytes are saved beside it under a conflict name, and when
// these very bytes are there already, nothing is sent again.
base::Result<SavedUpload> saveReplacing(baidu::Remote& client, const base::Context& ctx, int fd, std::int64_t size,
                                        const std::string& path, const base::Time& modTime, const baidu::File& opened);

}  // namespace netdrift::mount
