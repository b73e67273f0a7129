#include "base/user_dirs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "base/outside_text.h"
#include "base/path.h"

namespace netdrift::base {

Result<std::string> userCacheDir() { return userCacheDir(std::getenv("XDG_CACHE_HOME"), std::getenv("HOME")); }

Result<std::string> userCacheDir(const char* xdg, const char* home) {
  if (xdg && *xdg) {
    // A relative value is a mistake, not a reason to look elsewhere.
    if (*xdg != '/') return fail("path in $XDG_CACHE_HOME is relative");
    return cleanPath(xdg);
  }
  if (!home || !*home) return fail("neither $XDG_CACHE_HOME nor $HOME are defined");
  return joinPath(home, ".cache");
}

Status makeDirectories(const std::string& dir, mode_t mode) {
  if (dir.empty() || dir == "/" || dir == ".") return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(osError("mkdir", escapeControls(dir), ENOTDIR));
  }
  // The parent of "a" is "." and of "/a" is "/", which the first line takes as made.
  if (auto made = makeDirectories(parentDir(dir), mode); !made) return made;
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return fail(osError("mkdir", escapeControls(dir), errno));
  return {};
}

}  // namespace netdrift::base
