// The user's per-user directories, as the environment names them, and making directories.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace netdrift::base {

// $XDG_CACHE_HOME when set and not empty (it must then be absolute), else $HOME/.cache.
Result<std::string> userCacheDir();
// The same for the values of $XDG_CACHE_HOME and $HOME given (null when unset).
Result<std::string> userCacheDir(const char* xdgCacheHome, const char* home);

// Makes `dir` and its missing parents with `mode` (before the umask); an existing directory is
// fine, anything else in the way is ENOTDIR. The error names the directory that could not be made.
Status makeDirectories(const std::string& dir, mode_t mode);

}  // namespace netdrift::base
