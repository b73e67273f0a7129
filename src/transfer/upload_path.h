// The tree upload: one local file, or a whole local directory walked depth-first, becomes the
// same tree under a remote path. Exclude patterns prune the walk; links, empty and special files
// and unreadable entries are skipped and reported; a failed file is counted and the walk goes on.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "baidu/remote.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "transfer/filter.h"
#include "transfer/known_listing.h"

namespace netdrift::transfer {

// A local file opened for its upload: the client reads it by position and never opens the
// name again, so what is uploaded is the file that was checked. Closes the descriptor.
class OpenedUploadFile {
 public:
  OpenedUploadFile(int fd, std::int64_t size, base::Time modTime) : fd_(fd), size_(size), modTime_(modTime) {}
  ~OpenedUploadFile();
  OpenedUploadFile(OpenedUploadFile&& o) noexcept : fd_(o.fd_), size_(o.size_), modTime_(o.modTime_) { o.fd_ = -1; }
  OpenedUploadFile& operator=(OpenedUploadFile&& o) noexcept;
  OpenedUploadFile(const OpenedUploadFile&) = delete;
  OpenedUploadFile& operator=(const OpenedUploadFile&) = delete;

  int fd() const { return fd_; }
  // Gives the descriptor up to the caller.
  int release() { return std::exchange(fd_, -1); }
  std::int64_t size() const { return size_; }
  const base::Time& modTime() const { return modTime_; }

 private:
  int fd_;
  std::int64_t size_;
  base::Time modTime_;
};

// Called from the client's upload workers (one call at a time for one file; with several
// transfers, calls for different files may come at once) as well as the caller's thread.
using UploadPathProgress = std::function<void(const std::string& localPath, const std::string& remotePath,
                                              std::int64_t sent, std::int64_t total)>;
// Why the walk left an entry out; the command words it for its reader.
enum class SkipReason {
  Excluded,         // matched by an exclude pattern
  SymbolicLink,     // links are never followed
  Unreadable,       // the walk could not read it: `detail` is the error's text
  NoInformation,    // its file information could not be read: `detail` is the error's text
  UnsupportedType,  // neither a directory nor a regular file: `detail` is its type as a mode string
  EmptyFile,        // the service takes no empty files
  Filtered,         // left out by another filter flag: `detail` is the flag, as "--max-size"
};

struct UploadSkip {
  SkipReason reason = SkipReason::Excluded;
  std::string detail;

  bool operator==(const UploadSkip&) const = default;
};

// The callbacks below are called on the caller's thread when one file is uploaded at a time;
// with several transfers, from the upload workers too, but never two at once.
using UploadPathSkipped = std::function<void(const std::string& localPath, const UploadSkip& skip)>;
using UploadPathFailed =
    std::function<void(const std::string& localPath, const std::string& remotePath, const base::Error& err)>;
// A file uploaded (`size` bytes), or left alone because the remote file is the same.
using UploadPathDone =
    std::function<void(const std::string& localPath, const std::string& remotePath, std::int64_t size)>;
// What a directory upload is about to go through: its regular, non-empty, not excluded files.
using UploadPathPlanned = std::function<void(std::int64_t files, std::int64_t bytes)>;

inline constexpr int kMaxUploadTransfers = 16;

struct UploadPathOptions {
  // Raw for uploadLocalPath, normalised for uploadLocalDirectory.
  std::vector<std::string> excludes;
  // When set, decides instead of `excludes` which entries are taken.
  std::optional<Filter> filter;
  UploadPathProgress progress;  // each may be empty
  UploadPathSkipped skipped;
  UploadPathFailed failed;
  UploadPathDone uploaded;
  UploadPathDone unchanged;
  // When set, a directory's files are counted by a walk of their own before any upload.
  UploadPathPlanned planned;
  // Files of a directory uploaded at once, from 1 to kMaxUploadTransfers. With 1 the walk
  // uploads each file itself; with more, a pool of workers takes the files from the walk.
  int transfers = 1;
  // A file whose remote entry is a file of the same size and modification time (in seconds,
  // as this program's uploads set it) is not read, and counted as unchanged. Each remote
  // directory is listed once for its files.
  bool skipUnchanged = false;
  // Where the uploads of files of several parts keep their records between runs, so that an
  // interrupted one continues with the parts the service lacks (made owner-only when
  // missing); empty: no records, and every upload starts afresh.
  std::string resumeDir;
  // A file's record could not be continued (the file changed, or the service forgot the
  // upload): it was dropped and the file is sent whole. Called as the callbacks above are.
  std::function<void(const std::string& localPath)> resumeRefused;
  // Remote listings taken already, used in place of listing those directories again.
  KnownListing known;
};

struct UploadPathSummary {
  std::int64_t files = 0;
  std::int64_t directories = 0;  // the target root and every subdirectory ensured remotely
  std::int64_t skipped = 0;
  std::int64_t failed = 0;     // failed files of a directory walk
  std::int64_t bytes = 0;      // sizes of the uploaded files
  std::int64_t unchanged = 0;  // files left alone by skipUnchanged

  bool operator==(const UploadPathSummary&) const = default;
};

// The counts always come back, with the error when there is one.
struct UploadPathResult {
  UploadPathSummary summary;
  base::Status status;
};

// A local entry's file information, taken without following links unless said otherwise.
struct LocalFileInfo {
  std::int64_t size = 0;
  mode_t mode = 0;
  // The file's identity; 0 for both when a walk does not know it.
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t modTime = 0;  // whole seconds; 0 when a walk does not know it

  bool isRegular() const { return S_ISREG(mode); }
  bool isDirectory() const { return S_ISDIR(mode); }
};

// One entry as a walk found it.
struct UploadWalkEntry {
  std::string name;
  mode_t type = 0;  // the S_IFMT bits, as the directory listing or lstat gave them
  // The entry's file information, not following a link.
  std::function<base::Result<LocalFileInfo>()> info;
  // Opens the entry for its upload as `openUploadFile` does, relative to the directory that the
  // walk listed; may be empty, and then the entry is opened by its path.
  std::function<base::Result<OpenedUploadFile>(const LocalFileInfo& seen)> open;

  bool isDirectory() const { return S_ISDIR(type); }
  bool isSymlink() const { return S_ISLNK(type); }
};

enum class UploadWalkAction { Continue, SkipDirectory };

// The walk's call for every entry: its path, the entry (null when even the root could not be
// examined) and the error met for it (null for an ordinary visit). An error answer ends the walk.
using UploadWalkVisit = std::function<base::Result<UploadWalkAction>(
    const std::string& path, const UploadWalkEntry* entry, const base::Error* err)>;
// Walks the tree at `root`, calling `visit` for the root and every entry below it; returns the
// error answer that ended the walk, if any.
using UploadWalk = std::function<base::Status(const std::string& root, const UploadWalkVisit& visit)>;

// Depth-first pre-order; each directory is listed completely first and its entries visited in
// byte order of their names. Links are never followed. A directory that cannot be listed is
// visited a second time with the listing error. Every directory is opened relative to its
// parent's open directory, and its entries are examined and opened relative to its own, so
// an entry swapped for a link while the walk runs never leads outside the tree, and no path
// grows too long for the system.
base::Status standardUploadWalk(const std::string& root, const UploadWalkVisit& visit);

// The command's entry point: `localPath` as typed (a file, a directory, or a link to either),
// `remotePath` as typed, `options.excludes` raw.
UploadPathResult uploadLocalPath(const base::Context& ctx, baidu::Remote& client, const std::string& localPath,
                                 const std::string& remotePath, const UploadPathOptions& options);

// `localRoot` absolute with its links resolved, `remoteRoot` clean, `options.excludes`
// normalised.
UploadPathResult uploadLocalDirectory(const base::Context& ctx, baidu::Remote& client, const std::string& localRoot,
                                      const std::string& remoteRoot, const UploadWalk& walk,
                                      const UploadPathOptions& options);

// Opens `name` below the directory `dirFd` (or AT_FDCWD) for reading, as the upload of a file
// that was examined as `seen`: without waiting on a FIFO, through no symbolic link unless
// `followLinks`, and only when it is still a regular file of that size (and that identity, when
// known). Anything else is refused with an error saying how the file changed; `path` names it.
base::Result<OpenedUploadFile> openUploadFile(int dirFd, const std::string& name, const std::string& path,
                                              const LocalFileInfo& seen, bool followLinks);

using UploadFileOpener = std::function<base::Result<OpenedUploadFile>()>;

// Uploads one file of the given information to exactly `remotePath` and counts it; `open`
// gives the file to read, and `journal`, when given, keeps its upload resumable.
base::Status uploadRegularFile(const base::Context& ctx, baidu::Remote& client, const std::string& localPath,
                               const std::string& remotePath, const UploadPathProgress& progress,
                               const LocalFileInfo& info, const UploadFileOpener& open, UploadPathSummary& summary,
                               baidu::UploadJournal* journal = nullptr);

// Absolute and clean: "", "." and "/" are all "/"; "a/b/" is "/a/b".
std::string cleanUploadRemotePath(std::string_view path);

// The name under which a file's progress is shown: its path below the upload's target, or
// its last element when the target is the file itself or "/".
std::string uploadProgressPath(std::string_view target, std::string_view remotePath);

// Counts a skip and tells the callback.
void reportUploadSkip(const UploadPathOptions& options, UploadPathSummary& summary, const std::string& localPath,
                      UploadSkip skip);
// Counts a failure, keeps it when it is the first, and tells the callback.
void reportUploadFailure(const UploadPathOptions& options, UploadPathSummary& summary,
                         std::optional<base::Error>& firstFailure, const std::string& localPath,
                         const std::string& remotePath, const base::Error& err);

// The type bits as a mode string: "p---------" for a named pipe, "Dc---------" for a
// character device.
std::string uploadFileTypeString(mode_t mode);

}  // namespace netdrift::transfer
