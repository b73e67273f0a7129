// The downloads' temporary files: each new file's bytes arrive under a hidden name beside its
// target and are renamed over it once whole. A download that is killed leaves its file behind;
// the tree download sweeps such leftovers from the directories it writes, and the tree upload
// never sends them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_file.h"
#include "base/error.h"

namespace netdrift::transfer {

inline constexpr std::string_view kDownloadTempPrefix = ".netdrift-download-";

// Whether `name` has the form of a download's temporary file: the prefix and the six letters or
// digits of its random part.
bool isDownloadTempName(std::string_view name);

// A new temporary file for a download into the directory `dir`, held locked while it lives so
// that a sweep never takes it for a leftover. With `dirFd` other than AT_FDCWD the file is made
// in that open directory (`dir` names it in messages) and its commit takes a name there.
base::Result<base::AtomicFile> createDownloadTemp(int dirFd, const std::string& dir);

// Removes from the open directory `dirFd` the temporary files that killed downloads left: the
// regular files of the current user with a temporary file's name that no live download holds
// locked. Links, directories and other entries of that name are left alone. Returns the names
// removed; a file that cannot be examined or removed stays, silently, as before the sweep.
std::vector<std::string> removeDownloadLeftovers(int dirFd);

}  // namespace netdrift::transfer
