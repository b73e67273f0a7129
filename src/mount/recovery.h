// Where the bytes of a write that could not be uploaded go: a recovery directory under the
// user's cache directory, one file per failure, named by time and by the file's name.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace netdrift::mount {

// "<cache>/netdrift/failed-writes".
base::Result<std::string> recoveryDirectory();

// "YYYYMMDD-HHMMSS.nnnnnnnnn-<base name>" for the local time `now`; the base name is the last
// element of `remotePath` with "/" written "_", "remote-file" when that is empty or ".".
std::string recoveryFileName(const timespec& now, std::string_view remotePath);

// Moves `localPath` into the recovery directory (a rename only: no copy). Returns where the
// bytes now lie, which is `localPath` itself when the move could not be made, with the error.
std::pair<std::string, std::optional<base::Error>> preserveFailedWrite(const std::string& localPath,
                                                                       std::string_view remotePath);

}  // namespace netdrift::mount
