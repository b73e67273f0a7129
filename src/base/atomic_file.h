// A file that replaces another whole or not at all: written under a temporary name beside its
// target, made durable, then renamed over it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace netdrift::base {

// The step of `AtomicFile::commit` that failed and its errno, carried by the step's error for
// callers that word each step in their own terms.
struct AtomicFileStep {
  enum Kind { Sync, Close, Rename };
  Kind kind;
  int err;
};

class AtomicFile {
 public:
  // A new file "<dir>/<prefix>" plus a random part, created exclusively by mkstemp (owner-only)
  // and open for writing. Fails with "open <dir>/<prefix>*: <reason>".
  static Result<AtomicFile> create(const std::string& dir, std::string_view prefix);
  // The same in the open directory `dirFd`, which `dir` names in messages: the file is made,
  // renamed, removed and the directory flushed relative to `dirFd`, so that a link swapped in
  // for the directory's path since it was opened leads nowhere. `commit` then takes a name in
  // that directory. `dirFd` stays the caller's and must outlive the file.
  static Result<AtomicFile> createAt(int dirFd, const std::string& dir, std::string_view prefix);

  // Closes the file if it is still open and removes it unless it was renamed.
  ~AtomicFile();
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Flushes the content to disk, closes the file and renames it to `target`, which must lie in
  // the same directory; then flushes the directory, so that the rename survives a crash. A
  // failed flush or close (joined when both fail) leaves the target untouched. The directory's
  // flush is not reported: once the rename is done, the target has been replaced.
  Status commit(const std::string& target);

  // Closes the file without replacing anything; it is removed at destruction. Returns the
  // close's error.
  Status close();

  // Locks the file (flock) until it is renamed or removed, also past the close of `commit`, so
  // that whoever sweeps the leftovers of killed writers can tell it from theirs. False, without
  // waiting, when another holds the lock already: a sweep that is about to remove the file.
  Result<bool> holdLock();

 private:
  AtomicFile(int fd, std::string path, std::string dir, int dirFd, std::string name)
      : fd_(fd), path_(std::move(path)), dir_(std::move(dir)), dirFd_(dirFd), name_(std::move(name)) {}

  int fd_;
  std::string path_;  // empty once renamed, or moved from
  std::string dir_;
  int dirFd_;         // AT_FDCWD when the file is reached by its path
  std::string name_;  // the file relative to dirFd_
  int lockFd_ = -1;   // a second descriptor of the file that holds its lock
};

}  // namespace netdrift::base
