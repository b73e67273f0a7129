// One-way tree sync: what a destination tree lacks or holds differently from its source, and
// what it holds that the source does not. The plan is made from listings alone (local stat(2),
// remote listings), never from a file's bytes, so that a dry run reads nothing else.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "baidu/remote.h"
#include "base/context.h"
#include "base/error.h"
#include "transfer/filter.h"
#include "transfer/known_listing.h"

namespace netdrift::transfer {

enum class SyncDirection { Upload, Download };  // local to remote, remote to local

struct SyncCopy {
  std::string relativePath;
  std::int64_t size = 0;
};

struct SyncDeletion {
  std::string relativePath;
  bool directory = false;  // deleted whole, with everything below it
};

struct SyncPlan {
  std::vector<SyncCopy> copies;
  std::vector<SyncDeletion> deletions;
  std::int64_t unchanged = 0;    // source files the destination holds alike
  std::int64_t directories = 0;  // the source root and every directory below it
  std::int64_t excluded = 0;     // entries of either side left out by a pattern or a filter
  // With keepListings: the remote listings the plan was made from, for the transfer that follows.
  KnownListing listings;
};

struct SyncPlanOptions {
  SyncDirection direction = SyncDirection::Upload;
  // Which entries of either side are taken (by default all); a file is judged by its own side's
  // size and modification time.
  Filter filter;
  // Files of the same size and modification time are left alone, as the tree transfers'
  // --skip-unchanged decides; without it every source file is copied.
  bool skipUnchanged = true;
  bool keepListings = false;
};

// Lists both trees. A destination root that does not exist is an empty tree; any listing that
// fails fails the plan. A destination directory missing from the source is one deletion, unless
// something excluded lies below it: then only its other entries are deleted. Nothing that the
// filter leaves out is deleted: neither a destination entry it leaves out, nor one at the path
// of a source entry it leaves out (a file too large here may be smaller there).
base::Result<SyncPlan> planSync(const base::Context& ctx, baidu::Remote& remote, const std::string& localRoot,
                                const std::string& remoteRoot, const SyncPlanOptions& options);

// Deletes the remote entries below `remoteRoot`, batched.
base::Status deleteRemoteEntries(const base::Context& ctx, baidu::Remote& remote, const std::string& remoteRoot,
                                 const std::vector<SyncDeletion>& deletions);

// Deletes one local entry below `localRoot`: moved to the same relative path below `backupDir`
// when it is not empty, else removed.
base::Status deleteLocalEntry(const std::string& localRoot, const SyncDeletion& deletion, const std::string& backupDir);

}  // namespace netdrift::transfer
