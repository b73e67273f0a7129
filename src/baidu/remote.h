// What the program's users of the service (the transfers, serve, the mount) need of it, in the user's
// paths below the configured root: the Client implements it over the service, and a fake in
// memory implements it in the tests, where it can force what the service only does by chance
// (a listing that changes between two calls, an answer that fails on the Nth call).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "baidu/types.h"
#include "baidu/upload.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/time.h"

namespace netdrift::baidu {

class ContentVersion;

// A local file open for its upload, read by position (from several threads at once); `name`
// names it in messages only.
struct UploadSource {
  int fd = -1;
  std::int64_t size = 0;
  base::Time modTime;
  std::string name;
  // Keeps the upload's resume point across runs; none: the upload is not resumable.
  UploadJournal* journal = nullptr;
};

class Remote {
 public:
  virtual ~Remote() = default;

  // The path below the root of a record's path (File::path holds the service's path).
  virtual std::string apiPath(std::string_view path) const = 0;
  // The service's path of a path below the root, as records hold it.
  virtual std::string remotePath(std::string_view path) const = 0;

  // The entries of a directory, every page of it; the entries that had to be left out are
  // appended to `skipped`.
  virtual base::Result<std::vector<File>> list(const base::Context& ctx, std::string_view path) = 0;
  virtual base::Result<std::vector<File>> list(const base::Context& ctx, std::string_view path,
                                               std::vector<SkippedEntry>& skipped) = 0;
  // The entry at `path`, as its parent's listing shows it; the root is known without asking.
  virtual base::Result<File> stat(const base::Context& ctx, std::string_view path) = 0;
  // The entry of that fs_id wherever it is now, in one call; none once it is gone.
  virtual base::Result<std::optional<File>> statID(const base::Context& ctx, std::int64_t fsID) = 0;

  virtual base::Result<File> mkdir(const base::Context& ctx, std::string_view path) = 0;
  // A directory at `path`, made when missing; a file there fails.
  virtual base::Status ensureDirectory(const base::Context& ctx, std::string_view path) = 0;
  // The same for `path` and each of its parents.
  virtual base::Status mkdirAll(const base::Context& ctx, std::string_view path) = 0;
  virtual base::Status deletePath(const base::Context& ctx, std::string_view path) = 0;
  virtual base::Status move(const base::Context& ctx, std::string_view from, std::string_view to) = 0;
  // A move that replaces an entry already at `to`, in the same one call.
  virtual base::Status moveReplacing(const base::Context& ctx, std::string_view from, std::string_view to) = 0;
  virtual base::Status copy(const base::Context& ctx, std::string_view from, std::string_view to) = 0;
  virtual base::Result<Quota> quota(const base::Context& ctx) = 0;

  // Many files' links asked ahead, so that their opens ask none; a failure only leaves the
  // files to ask at their open.
  virtual base::Status prefetchDownloadLinks(const base::Context& ctx, const std::vector<File>& files) = 0;
  // The file's link followed ahead to where its bytes are served, so that its next open is one
  // request.
  virtual base::Status resolveDownload(const base::Context& ctx, const File& file) = 0;
  // The file's content from `offset` (`length` bytes, or to the end when 0), exactly the bytes
  // asked for, of a file of the listed size; with a `version`, every answer must also be of the
  // version that its first answer was. The stream is the caller's to close.
  virtual base::Result<std::unique_ptr<base::HTTPResponse>> open(const base::Context& ctx, const File& file,
                                                                 std::int64_t offset, std::int64_t length,
                                                                 ContentVersion* version = nullptr) = 0;

  // The open file `source` becomes the file at `path`, replacing a file there. `progress` may
  // be empty. A file that changed while it was read fails with errChangedWhileUploaded.
  virtual base::Result<File> upload(const base::Context& ctx, const UploadSource& source, std::string_view path,
                                    const UploadProgress& progress) = 0;
  // The same from an open `fd` of `size` bytes, with `modTime` recorded; `plan`, when given,
  // receives the checksums the upload was made with, and `onExisting` says what a file already
  // at `path` makes of it.
  virtual base::Result<File> upload(const base::Context& ctx, int fd, std::int64_t size, std::string_view path,
                                    const UploadProgress& progress, const base::Time& modTime, UploadPlan* plan,
                                    OnExisting onExisting) = 0;
  // The file of those checksums made again at `path` with another modification time, from the
  // content the service holds: no byte is sent. Fails when the service asks for any.
  virtual base::Result<File> recreate(const base::Context& ctx, const UploadPlan& plan, std::string_view path,
                                      const base::Time& modTime) = 0;
  // From now on the upload part size is asked once and kept for the uploads of the next `age`
  // instead of being asked by each (for a run of many files).
  virtual void keepUploadPartSize(std::chrono::steady_clock::duration age) = 0;
};

}  // namespace netdrift::baidu
