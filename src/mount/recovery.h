// Where the bytes of a write that could not be uploaded go: a recovery directory under the
// user's cache directory, one file per failure, named by time and by the file's name.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace netdrift::mount {

// Where the mount keeps bytes of its own on this machine, given to it rather than read by it.
struct LocalDirectories {
  std::string staging;                 // the write handles' staging files: "$TMPDIR", else "/tmp"
  base::Result<std::string> recovery;  // recoveryDirectory's answer; its error is why there is none

  // As the environment names them.
  static LocalDirectories fromEnvironment();
};

// "<cache>/netdrift/failed-writes" of the user's cache directory, or why there is none.
base::Result<std::string> recoveryDirectory(const base::Result<std::string>& cache);

// "YYYYMMDD-HHMMSS.nnnnnnnnn-<base name>" for the local time `now`; the base name is the last
// element of `remotePath` with "/" written "_", "remote-file" when that is empty or ".".
std::string recoveryFileName(const timespec& now, std::string_view remotePath);

// Moves the file at `from` to `to`: a rename, or when the two lie on different file systems a
// copy made durable (to a temporary name beside `to`, synced, renamed into place, the
// directory synced) after which `from` is removed. On failure nothing is left at `to` and the
// bytes are still at `from`, except when only the final removal failed: then they are in both
// places and the error says so. The end of `ctx` ends a copy.
base::Status moveFile(const base::Context& ctx, const std::string& from, const std::string& to);

// Moves `localPath` into the recovery directory `dir` (made when missing), named after
// `remotePath`. Returns where the bytes now lie, which is `localPath` itself when the move could
// not be made (also when there is no `dir`), with the error.
std::pair<std::string, std::optional<base::Error>> preserveFailedWrite(const base::Context& ctx,
                                                                       const base::Result<std::string>& dir,
                                                                       const std::string& localPath,
                                                                       std::string_view remotePath);

}  // namespace netdrift::mount
