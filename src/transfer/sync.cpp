#include "transfer/sync.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "baidu/types.h"
#include "base/outside_text.h"
#include "base/path.h"
#include "transfer/tree_download.h"

namespace netdrift::transfer {

namespace {

namespace fs = std::filesystem;

// What a listing tells of one entry: enough to compare, nothing read from the file.
struct Listed {
  bool directory = false;
  std::int64_t size = 0;
  std::int64_t modTime = 0;  // whole seconds; 0 when unknown
};

// Entries by their path relative to a root, in byte order, so that a directory comes before
// everything below it.
using Tree = std::map<std::string, Listed>;

// Remote listings by directory, kept for the transfer after the plan.
struct Listings {
  std::mutex mu;
  std::map<std::string, std::pair<std::vector<baidu::File>, std::vector<baidu::SkippedEntry>>> byDir;
};

// Each directory holding something excluded, at any depth, so that it is never deleted whole.
using Holders = std::set<std::string>;

// The paths of one side that the filter left out.
using LeftOut = std::set<std::string>;

std::string joinRelative(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
}

void markHolders(const std::string& rel, Holders& holders) {
  for (auto slash = rel.rfind('/'); slash != std::string::npos; slash = rel.rfind('/', slash - 1)) {
    holders.insert(rel.substr(0, slash));
    if (slash == 0) break;
  }
}

bool missingRemote(const base::Error& err) {
  if (base::is(err, baidu::errNotFound())) return true;
  const auto* api = base::as<baidu::APIError>(err);
  return api != nullptr && api->effectiveErrno() == -9;
}

// Remote directories listed at once while the plan walks the tree a level at a time: the walk
// waits on round trips, not on work.
constexpr std::size_t kListers = 8;

// One directory to list: its service path and its path relative to the root.
struct PendingDirectory {
  std::string path, rel;
};

// The remote tree as the tree upload and download see it: the time the uploader kept, or, for
// a download, the service's own.
struct RemoteWalk {
  const Filter& filter;
  bool upload;
  Tree& tree;
  Holders& holders;
  LeftOut& leftOut;
  std::int64_t& excluded;
  Listings* kept;

  // Takes one listing's entries into the tree; its subdirectories go to `next`.
  void add(const PendingDirectory& dir, const std::vector<baidu::File>& entries, std::vector<PendingDirectory>& next) {
    for (const auto& f : entries) {
      const std::string name = f.name();
      const std::string child = joinRelative(dir.rel, name);
      // A name that cannot be a local one is left out by the download too.
      if (!upload && !unsafeDownloadName(name).empty()) {
        ++excluded;
        continue;
      }
      // Judged by the time the tree download would judge it by, in either direction.
      const std::int64_t serviceTime = f.localMtime != 0 ? f.localMtime : f.serverMtime;
      if (!filter.admits(child, f.isDirectory(), f.size, serviceTime)) {
        ++excluded;
        markHolders(child, holders);
        leftOut.insert(child);
        continue;
      }
      const std::int64_t time = upload ? f.localMtime : serviceTime;
      tree[child] = {f.isDirectory(), f.size, time};
      if (f.isDirectory()) next.push_back({dir.path == "/" ? "/" + name : dir.path + "/" + name, child});
    }
  }
};

struct DirectoryListing {
  base::Result<std::vector<baidu::File>> entries{std::vector<baidu::File>()};
  std::vector<baidu::SkippedEntry> skipped;
};

// Lists every directory of `level`, up to kListers at once.
std::vector<DirectoryListing> listLevel(const base::Context& ctx, baidu::Remote& remote,
                                        const std::vector<PendingDirectory>& level) {
  std::vector<DirectoryListing> out(level.size());
  std::atomic<std::size_t> nextIndex{0};
  auto work = [&] {
    for (std::size_t i = nextIndex++; i < level.size(); i = nextIndex++)
      out[i].entries = remote.list(ctx, level[i].path, out[i].skipped);
  };
  std::vector<std::thread> threads;
  for (std::size_t t = 1; t < std::min(kListers, level.size()); ++t) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  return out;
}

base::Status listRemote(const base::Context& ctx, baidu::Remote& remote, const std::string& root, RemoteWalk& walk) {
  std::vector<PendingDirectory> level{{root, ""}};
  while (!level.empty()) {
    auto listings = listLevel(ctx, remote, level);
    std::vector<PendingDirectory> next;
    for (std::size_t i = 0; i < level.size(); ++i) {
      auto& listing = listings[i];
      if (!listing.entries) {
        if (level[i].rel.empty() && missingRemote(listing.entries.error())) return {};
        return base::fail(
            base::wrap(fmt::format("list {}", base::escapeControls(level[i].path)), listing.entries.error()));
      }
      walk.add(level[i], *listing.entries, next);
      if (walk.kept != nullptr) {
        std::lock_guard lk(walk.kept->mu);
        walk.kept->byDir[level[i].path] = {std::move(*listing.entries), std::move(listing.skipped)};
      }
    }
    level = std::move(next);
  }
  return {};
}

base::Status listLocal(const base::Context& ctx, const std::string& root, const Filter& filter, Tree& tree,
                       Holders& holders, LeftOut& leftOut, std::int64_t& excluded) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return {};
  const fs::path base(root);
  fs::recursive_directory_iterator it(base, fs::directory_options::none, ec);
  if (ec) return base::fail(base::osError("list", base::escapeControls(root), ec.value()));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ctx.done()) return base::fail(ctx.err().value_or(base::errCanceled()));
    // The walk's paths are the root's own followed by the names below it; nothing is resolved,
    // so a link stays the entry it is.
    std::string rel = it->path().native().substr(base.native().size());
    while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    // An excluded path is never read; the rest are judged once their kind and size are known.
    struct stat st {};
    bool admitted = filter.pathVerdict(rel, false) != FilterVerdict::Excluded;
    if (admitted) {
      if (::lstat(it->path().c_str(), &st) != 0)
        return base::fail(base::osError("stat", base::escapeControls(it->path().string()), errno));
      admitted = filter.admits(rel, S_ISDIR(st.st_mode), st.st_size, st.st_mtim.tv_sec);
    }
    if (!admitted) {
      ++excluded;
      markHolders(rel, holders);
      leftOut.insert(rel);
      it.disable_recursion_pending();
      continue;
    }
    tree[rel] = {S_ISDIR(st.st_mode), st.st_size, st.st_mtim.tv_sec};
  }
  if (ec) return base::fail(base::osError("list", base::escapeControls(root), ec.value()));
  return {};
}

// Whether the source file needs copying over what the destination holds at its path.
bool differs(const Listed& source, const Tree& destination, const std::string& rel, SyncDirection direction) {
  const auto it = destination.find(rel);
  if (it == destination.end() || it->second.directory) return true;
  const Listed& local = direction == SyncDirection::Upload ? source : it->second;
  const Listed& remote = direction == SyncDirection::Upload ? it->second : source;
  return remote.size != local.size || remote.modTime == 0 || remote.modTime != local.modTime;
}

bool below(const std::string& rel, const std::string& dir) {
  return rel.size() > dir.size() && rel.compare(0, dir.size(), dir) == 0 && rel[dir.size()] == '/';
}

}  // namespace

base::Result<SyncPlan> planSync(const base::Context& ctx, baidu::Remote& remote, const std::string& localRoot,
                                const std::string& remoteRoot, const SyncPlanOptions& options) {
  const bool upload = options.direction == SyncDirection::Upload;
  Tree local, remoteTree;
  Holders localHolders, remoteHolders;
  LeftOut localLeftOut, remoteLeftOut;
  SyncPlan plan;
  const Filter& filter = options.filter;
  if (auto st = listLocal(ctx, localRoot, filter, local, localHolders, localLeftOut, plan.excluded); !st)
    return base::fail(st.error());
  const std::string root = base::cleanPath("/" + remoteRoot);
  auto kept = options.keepListings ? std::make_shared<Listings>() : nullptr;
  RemoteWalk walk{filter, upload, remoteTree, remoteHolders, remoteLeftOut, plan.excluded, kept.get()};
  if (auto st = listRemote(ctx, remote, root, walk); !st) return base::fail(st.error());
  if (kept) {
    plan.listings = [kept](const std::string& dir, std::vector<baidu::File>& entries,
                           std::vector<baidu::SkippedEntry>& skipped) {
      std::lock_guard lk(kept->mu);
      auto it = kept->byDir.find(dir);
      if (it == kept->byDir.end()) return false;
      entries = std::move(it->second.first);
      skipped = std::move(it->second.second);
      kept->byDir.erase(it);
      return true;
    };
  }
  const Tree& source = upload ? local : remoteTree;
  const Tree& destination = upload ? remoteTree : local;
  const Holders& holders = upload ? remoteHolders : localHolders;
  const LeftOut& sourceLeftOut = upload ? localLeftOut : remoteLeftOut;
  plan.directories = 1;
  for (const auto& [rel, entry] : source) {
    if (entry.directory) {
      ++plan.directories;
      continue;
    }
    // Empty files are left to the transfer, which skips (upload) or writes them.
    if (upload && entry.size == 0) continue;
    if (!options.skipUnchanged || differs(entry, destination, rel, options.direction)) {
      plan.copies.push_back({rel, entry.size});
    } else {
      ++plan.unchanged;
    }
  }
  std::string deletedDir;
  for (const auto& [rel, entry] : destination) {
    if (!deletedDir.empty() && below(rel, deletedDir)) continue;
    if (source.count(rel) != 0 || sourceLeftOut.count(rel) != 0) continue;
    if (entry.directory && holders.count(rel) != 0) continue;  // its other entries go one by one
    plan.deletions.push_back({rel, entry.directory});
    if (entry.directory) deletedDir = rel;
  }
  return plan;
}

base::Status deleteRemoteEntries(const base::Context& ctx, baidu::Remote& remote, const std::string& remoteRoot,
                                 const std::vector<SyncDeletion>& deletions) {
  std::vector<std::string> paths;
  paths.reserve(deletions.size());
  const std::string root = base::cleanPath("/" + remoteRoot);
  for (const auto& d : deletions) paths.push_back(root == "/" ? "/" + d.relativePath : root + "/" + d.relativePath);
  if (auto st = remote.deletePaths(ctx, paths); !st) return base::fail(base::wrap("delete remote entries", st.error()));
  return {};
}

base::Status deleteLocalEntry(const std::string& localRoot, const SyncDeletion& deletion,
                              const std::string& backupDir) {
  const fs::path path = fs::path(localRoot) / deletion.relativePath;
  std::error_code ec;
  if (!backupDir.empty()) {
    const fs::path kept = fs::path(backupDir) / deletion.relativePath;
    fs::create_directories(kept.parent_path(), ec);
    if (ec) return base::fail(base::osError("mkdir", base::escapeControls(kept.parent_path().string()), ec.value()));
    // A file kept by an earlier run at the same place gives way to the newer one.
    if (fs::exists(fs::symlink_status(kept, ec))) fs::remove_all(kept, ec);
    fs::rename(path, kept, ec);
    if (ec)
      return base::fail(base::osError(fmt::format("move {} to", base::escapeControls(path.string())),
                                      base::escapeControls(kept.string()), ec.value()));
    return {};
  }
  fs::remove_all(path, ec);
  if (ec) return base::fail(base::osError("remove", base::escapeControls(path.string()), ec.value()));
  return {};
}

}  // namespace netdrift::transfer
