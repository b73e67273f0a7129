// The download command's tree form, `download -r`: its flags and its lines on standard error.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "baidu/client.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/filter_flags.h"
#include "transfer/tree_download.h"

namespace netdrift::cli {

struct DownloadTreeFlags {
  bool recursive = false;
  int transfers = 1;
  bool skipUnchanged = false;
  bool verbose = false;  // a line for each file left alone
  bool resume = true;    // for the one-file form too
  bool dryRun = false;
  FilterFlags filters;
  // Built from `filters` before the run.
  std::optional<transfer::Filter> filter;

  // Whether any flag of the tree form was given, to refuse it on the one-file form.
  bool anyTreeFlag() const { return transfers != 1 || skipUnchanged || !filters.excludes.empty(); }
};

// The reason shown after "跳过 <path>: " for a remote entry the download left out.
std::string downloadSkipText(const transfer::DownloadSkip& skip);

// Downloads the remote directory args[0] into the local directory args[1], printing one line per
// file done, skipped or failed (left alone too when verbose), and the summary; on a terminal a
// live progress line below them.
base::Status runDownloadTree(const base::Context& ctx, baidu::Client& client, const std::vector<std::string>& args,
                             const DownloadTreeFlags& flags);

}  // namespace netdrift::cli
