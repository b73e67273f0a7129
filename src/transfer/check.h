// The comparison of a local tree with a remote one: which files only one side has, which differ
// in size and, when asked, which differ in content. Nothing is written on either side. A remote
// file's content is known by the MD5 that its byte host sends with a one-byte range, never by
// the MD5 of its listing, which is the service's own value and not always the content's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "baidu/remote.h"
#include "base/context.h"
#include "base/error.h"
#include "transfer/filter.h"

namespace netdrift::transfer {

// How a file present on both sides differs.
enum class CheckDifferenceKind {
  Size,             // the sizes differ
  Content,          // the sizes agree, the MD5 of the content does not
  LocalDirectory,   // a directory here, a file on the service
  RemoteDirectory,  // a file here, a directory on the service
};

struct CheckDifference {
  CheckDifferenceKind kind = CheckDifferenceKind::Size;
  std::int64_t localSize = 0, remoteSize = 0;
};

// Every callback gets the entry's path relative to the two roots (remote names as the service
// gave them: the reader escapes them). They are never called two at once.
using CheckPathSeen = std::function<void(const std::string& relativePath)>;
using CheckDiffers = std::function<void(const std::string& relativePath, const CheckDifference& difference)>;
using CheckNoted = std::function<void(const std::string& relativePath, const std::string& why)>;
using CheckFailed = std::function<void(const std::string& relativePath, const base::Error& err)>;

inline constexpr int kMaxCheckTransfers = 16;

struct CheckOptions {
  // Which entries of either side are compared (by default all); a file is judged by its own
  // side's size and modification time.
  Filter filter;
  bool checksum = false;    // compare content by MD5 where the sizes agree
  int transfers = 4;        // files compared by content at once, 1 to kMaxCheckTransfers
  CheckPathSeen onlyLocal;  // each may be empty
  CheckPathSeen onlyRemote;
  CheckDiffers differs;
  CheckNoted unchecked;  // same size, but the byte host sent no MD5 to compare with
  CheckNoted skipped;    // a local entry that is neither a regular file nor a directory
  CheckFailed failed;
};

struct CheckSummary {
  std::int64_t compared = 0;  // files on both sides
  std::int64_t same = 0;
  std::int64_t differ = 0;
  std::int64_t onlyLocal = 0;
  std::int64_t onlyRemote = 0;
  std::int64_t unchecked = 0;
  std::int64_t skipped = 0;
  std::int64_t failed = 0;  // files that could not be compared, directories that could not be listed

  // Whether the run showed the two trees to hold the same files.
  bool allSame() const { return differ == 0 && onlyLocal == 0 && onlyRemote == 0 && unchecked == 0 && failed == 0; }
  bool operator==(const CheckSummary&) const = default;
};

// The counts always come back, with the error when there is one (a root that cannot be read,
// the interrupt, or the first of the failures counted).
struct CheckResult {
  CheckSummary summary;
  base::Status status;
};

// Compares the local directory `localDir` with the remote directory `remoteDir` (both as
// typed). Each remote directory is listed once; the download links of the files compared by
// content are asked a hundred to a call.
CheckResult checkTrees(const base::Context& ctx, const std::shared_ptr<baidu::Remote>& client,
                       const std::string& localDir, const std::string& remoteDir, const CheckOptions& options);

}  // namespace netdrift::transfer
