// The tree upload: one local file, or a whole local directory walked depth-first, becomes the
// same tree under a remote path. Exclude patterns prune the walk; links, empty and special files
// and unreadable entries are skipped and reported; a failed file is counted and the walk goes on.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "baidu/client.h"
#include "base/context.h"
#include "base/error.h"

namespace netdrift::cli {

// What the tree upload needs of the service; the Client provides it (`clientUploadPath`).
// Remote paths are absolute in the user's view.
class uploadPathClient {
 public:
  virtual ~uploadPathClient() = default;
  virtual base::Status EnsureDirectory(const base::Context& ctx, std::string_view remotePath) = 0;
  virtual base::Status MkdirAll(const base::Context& ctx, std::string_view remotePath) = 0;
  virtual base::Result<baidu::File> UploadFile(const base::Context& ctx, const std::string& localPath,
                                               std::string_view remotePath, const baidu::UploadProgress& progress) = 0;
};

// The Client behind the command's uploads.
class clientUploadPath : public uploadPathClient {
 public:
  explicit clientUploadPath(baidu::Client& client) : client_(client) {}
  base::Status EnsureDirectory(const base::Context& ctx, std::string_view remotePath) override;
  base::Status MkdirAll(const base::Context& ctx, std::string_view remotePath) override;
  base::Result<baidu::File> UploadFile(const base::Context& ctx, const std::string& localPath,
                                       std::string_view remotePath, const baidu::UploadProgress& progress) override;

 private:
  baidu::Client& client_;
};

// Called from the client's upload workers (one call at a time) as well as the caller's thread.
using uploadPathProgress = std::function<void(const std::string& localPath, const std::string& remotePath,
                                              std::int64_t sent, std::int64_t total)>;
// The two below are called on the caller's thread only.
using uploadPathSkipped = std::function<void(const std::string& localPath, const std::string& reason)>;
using uploadPathFailed =
    std::function<void(const std::string& localPath, const std::string& remotePath, const base::Error& err)>;

struct uploadPathOptions {
  // Raw for uploadLocalPath, normalised for uploadLocalDirectory.
  std::vector<std::string> Excludes;
  uploadPathProgress Progress;  // each may be empty
  uploadPathSkipped Skipped;
  uploadPathFailed Failed;
};

struct uploadPathSummary {
  std::int64_t Files = 0;
  std::int64_t Directories = 0;  // the target root and every subdirectory ensured remotely
  std::int64_t Skipped = 0;
  std::int64_t Failed = 0;       // failed files of a directory walk
  std::int64_t Bytes = 0;        // sizes of the uploaded files

  bool operator==(const uploadPathSummary&) const = default;
};

// The counts always come back, with the error when there is one.
struct uploadPathResult {
  uploadPathSummary summary;
  base::Status status;
};

// A local entry's file information, taken without following links unless said otherwise.
struct localFileInfo {
  std::int64_t size = 0;
  mode_t mode = 0;

  bool isRegular() const { return S_ISREG(mode); }
  bool isDirectory() const { return S_ISDIR(mode); }
};

// One entry as a walk found it.
struct uploadWalkEntry {
  std::string name;
  mode_t type = 0;  // the S_IFMT bits, as the directory listing or lstat gave them
  // The entry's file information, not following a link.
  std::function<base::Result<localFileInfo>()> info;

  bool isDirectory() const { return S_ISDIR(type); }
  bool isSymlink() const { return S_ISLNK(type); }
};

enum class uploadWalkAction { Continue, SkipDirectory };

// The walk's call for every entry: its path, the entry (null when even the root could not be
// examined) and the error met for it (null for an ordinary visit). An error answer ends the walk.
using uploadWalkVisit = std::function<base::Result<uploadWalkAction>(
    const std::string& path, const uploadWalkEntry* entry, const base::Error* err)>;
// Walks the tree at `root`, calling `visit` for the root and every entry below it; returns the
// error answer that ended the walk, if any.
using uploadWalk = std::function<base::Status(const std::string& root, const uploadWalkVisit& visit)>;

// Depth-first pre-order; each directory is listed completely first and its entries visited in
// byte order of their names. Links are never followed. A directory that cannot be listed is
// visited a second time with the listing error.
base::Status standardUploadWalk(const std::string& root, const uploadWalkVisit& visit);

// The command's entry point: `localPath` as typed (a file, a directory, or a link to either),
// `remotePath` as typed, `options.Excludes` raw.
uploadPathResult uploadLocalPath(const base::Context& ctx, uploadPathClient& client, const std::string& localPath,
                                 const std::string& remotePath, const uploadPathOptions& options);

// `localRoot` absolute with its links resolved, `remoteRoot` clean, `options.Excludes`
// normalised.
uploadPathResult uploadLocalDirectory(const base::Context& ctx, uploadPathClient& client, const std::string& localRoot,
                                      const std::string& remoteRoot, const uploadWalk& walk,
                                      const uploadPathOptions& options);

// Uploads one file of the given information to exactly `remotePath` and counts it.
base::Status uploadRegularFile(const base::Context& ctx, uploadPathClient& client, const std::string& localPath,
                               const std::string& remotePath, const uploadPathProgress& progress,
                               const localFileInfo& info, uploadPathSummary& summary);

// Absolute and clean: "", "." and "/" are all "/"; "a/b/" is "/a/b".
std::string cleanUploadRemotePath(std::string_view path);

// The name under which a file's progress is shown: its path below the upload's target, or
// its last element when the target is the file itself or "/".
std::string uploadProgressPath(std::string_view target, std::string_view remotePath);

// Counts a skip and tells the callback.
void reportUploadSkip(const uploadPathOptions& options, uploadPathSummary& summary, const std::string& localPath,
                      const std::string& reason);
// Counts a failure, keeps it when it is the first, and tells the callback.
void reportUploadFailure(const uploadPathOptions& options, uploadPathSummary& summary,
                         std::optional<base::Error>& firstFailure, const std::string& localPath,
                         const std::string& remotePath, const base::Error& err);

// The type bits as a mode string: "p---------" for a named pipe, "Dc---------" for a
// character device.
std::string uploadFileTypeString(mode_t mode);

// Skip reasons.
inline constexpr const char* kSkipExcluded = "已被 --exclude 规则排除";
inline constexpr const char* kSkipSymlink = "符号链接不会被跟随";
inline constexpr const char* kSkipUnreadable = "无法读取: ";
inline constexpr const char* kSkipNoInfo = "无法读取文件信息: ";
inline constexpr const char* kSkipUnsupported = "不支持的本地文件类型 ";
inline constexpr const char* kSkipEmpty = "百度开放 API 不支持空文件";

}  // namespace netdrift::cli
