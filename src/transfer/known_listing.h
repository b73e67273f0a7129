// A listing of a remote directory that the caller took already, handed to a tree transfer so
// that it does not ask the service again.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "baidu/types.h"

namespace netdrift::transfer {

// Fills `entries` and `skipped` with the listing of `dir` (a clean path below the root) and
// returns true, or returns false when it has none; each listing is handed out once.
using KnownListing = std::function<bool(const std::string& dir, std::vector<baidu::File>& entries,
                                        std::vector<baidu::SkippedEntry>& skipped)>;

}  // namespace netdrift::transfer
