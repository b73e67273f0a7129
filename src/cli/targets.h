// Where a command that puts one source somewhere (mv, cp, upload of a file, download) puts it,
// by the rule of cp(1): a target that is a directory receives the source under its own name,
// and a target written with a trailing "/" must be a directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "baidu/remote.h"
#include "base/context.h"
#include "base/error.h"

namespace netdrift::cli {

// What a target path names now, as far as the rule cares.
enum class TargetKind { Missing, File, Directory };

// The path that receives a source called `sourceName` for the target as typed, which names an
// entry of `kind`: inside a directory under that name, else the target itself. A trailing "/"
// on anything but a directory is the error "not a directory".
base::Result<std::string> placeInTarget(std::string_view target, TargetKind kind, std::string_view sourceName);

// The rule over a remote target, looked up with one Stat; `step` prefixes the errors
// ("cp /a.txt to /inbox/").
base::Result<std::string> remoteTarget(const base::Context& ctx, baidu::Remote& remote, std::string_view step,
                                       std::string_view target, std::string_view sourceName);

// The rule over a local target, looked up with stat(2), which follows symbolic links as cp(1)
// does.
base::Result<std::string> localTarget(std::string_view step, std::string_view target, std::string_view sourceName);

// The name a remote or local source path gives its entry: its last element after cleaning.
std::string sourceName(std::string_view path);

// Whether a lookup failed because the entry (or a directory above it) is not there: the service
// answers a listing of a missing directory with errno -9.
bool isMissingEntry(const base::Error& err);

// What `ls` shows when the listing of `path` failed with `listError`: a file is listed as its
// one entry, as ls(1) does; a configured root that was never made says how to make it.
// Anything else is the listing's error.
base::Result<std::vector<baidu::File>> listedAlone(const base::Context& ctx, baidu::Remote& remote,
                                                   std::string_view path, const base::Error& listError);

}  // namespace netdrift::cli
