// The tree download: a remote directory becomes the same tree below a local directory, its
// files fetched one or several at a time, each the way a single download replaces its target.
// Remote names are outside input: a name that cannot stand for one local entry below the target
// is reported and skipped, and nothing is made outside the target or through a link in it, even
// one swapped in while the download runs. Each directory written is swept of the temporary
// files that killed downloads left there.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "baidu/remote.h"
#include "base/context.h"
#include "base/error.h"
#include "transfer/filter.h"
#include "transfer/known_listing.h"

namespace netdrift::transfer {

// Why the download left a remote entry out; the command words it for its reader.
enum class DownloadSkipReason {
  Excluded,          // matched by an exclude pattern
  UnsafeName,        // empty, "." or "..", or holding '/' or NUL: `detail` says which
  LocalNameRefused,  // the local file system would not take the name: `detail` is the error's text
  SameLocalName,     // an earlier entry of the same listing has the same name and is downloaded
  Filtered,          // left out by another filter flag: `detail` is the flag, as "--max-size"
};

struct DownloadSkip {
  DownloadSkipReason reason = DownloadSkipReason::Excluded;
  std::string detail;

  bool operator==(const DownloadSkip&) const = default;
};

// Every callback gets the entry's path relative to the remote directory, as the service named
// it (so possibly with control characters or NUL: the reader escapes it). With one transfer
// they are called on the caller's thread; with several, from the workers too, never two at once.
using DownloadTreeDone = std::function<void(const std::string& relativePath, std::int64_t size)>;
using DownloadTreeSkipped = std::function<void(const std::string& relativePath, const DownloadSkip& skip)>;
using DownloadTreeFailed = std::function<void(const std::string& relativePath, const base::Error& err)>;

inline constexpr int kMaxDownloadTransfers = 16;

struct DownloadTreeOptions {
  std::vector<std::string> excludes;  // raw --exclude values, relative to the remote directory
  std::optional<Filter> filter;       // when set, decides instead of `excludes`
  int transfers = 1;                  // files fetched at once, from 1 to kMaxDownloadTransfers
  // A local regular file of the remote file's size and modification time (whole seconds, as
  // this download sets it) is not fetched again, and counted as unchanged.
  bool skipUnchanged = false;
  // Each file as DownloadOptions::resume and DownloadOptions::notice.
  bool resume = true;
  std::function<void(const std::string& line)> notice;
  DownloadTreeDone downloaded;  // each may be empty
  DownloadTreeDone unchanged;
  DownloadTreeSkipped skipped;
  DownloadTreeFailed failed;
  // A file about to be fetched, told before any of its bytes; then each batch of its bytes as
  // it arrives, from the fetching thread (several at once with several transfers).
  DownloadTreeDone queued;
  std::function<void(const std::string& relativePath, std::int64_t bytes, std::int64_t size)> arrived;
  // Remote listings taken already, used in place of listing those directories again.
  KnownListing known;
};

struct DownloadTreeSummary {
  std::int64_t files = 0;
  std::int64_t directories = 0;  // the local root and every subdirectory made or found
  std::int64_t skipped = 0;
  std::int64_t failed = 0;  // files, and directories that could not be listed or made
  std::int64_t bytes = 0;   // sizes of the downloaded files
  std::int64_t unchanged = 0;

  bool operator==(const DownloadTreeSummary&) const = default;
};

// The counts always come back, with the error when there is one.
struct DownloadTreeResult {
  DownloadTreeSummary summary;
  base::Status status;
};

// Why `name`, one remote entry's name, cannot be one local entry; empty when it can.
std::string unsafeDownloadName(std::string_view name);

// Downloads the remote directory `remoteDir` (as typed) into `localDir` (as typed; made with its
// parents when missing). Each file goes through downloadEntryAt, with the remote record's time.
// A failed file is counted and the others go on; the result's error then names the first.
DownloadTreeResult downloadTree(const base::Context& ctx, baidu::Remote& client, const std::string& remoteDir,
                                const std::string& localDir, const DownloadTreeOptions& options);

}  // namespace netdrift::transfer
