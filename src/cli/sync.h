// The sync command, and the dry runs of the tree transfers, which share its plan.
#pragma once

#include <string>
#include <vector>

#include "baidu/remote.h"
#include "base/context.h"
#include "base/error.h"
#include "transfer/filter.h"

namespace netdrift::cli {

struct DryRunTree {
  transfer::Filter filter;  // as the real run's, so that the lists agree
  bool skipUnchanged = false;
};

// What `upload LOCAL REMOTE` would send: a line per file and the summary; nothing written.
// `remoteTarget` is where the command would put it (for a single file, the file's own path).
base::Status dryRunUpload(const base::Context& ctx, baidu::Remote& remote, const std::string& localPath,
                          const std::string& remoteTarget, const DryRunTree& flags);

// What `download -r REMOTE LOCAL` would fetch.
base::Status dryRunDownloadTree(const base::Context& ctx, baidu::Remote& remote, const std::string& remoteDir,
                                const std::string& localDir, const DryRunTree& flags);

}  // namespace netdrift::cli
