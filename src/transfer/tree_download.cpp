#include "transfer/tree_download.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "base/outside_text.h"
#include "base/path.h"
#include "base/user_dirs.h"
#include "transfer/download.h"
#include "transfer/download_temp.h"
#include "transfer/file_pool.h"
#include "transfer/upload_exclude.h"

namespace netdrift::transfer {

namespace {

base::Error contextError(const base::Context& ctx) { return ctx.err().value_or(base::errCanceled()); }

// Errors the file system gives for a name it will not hold, rather than for a state of the disk.
bool nameRefused(int err) { return err == ENAMETOOLONG || err == EILSEQ || err == EINVAL; }

std::string joinRelative(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
}

// The time that the remote record keeps for the file as its uploader knew it, else the
// service's own; 0 when it has neither.
std::int64_t remoteModTime(const baidu::File& f) { return f.localMtime != 0 ? f.localMtime : f.serverMtime; }

// A local directory of the download, open for as long as the walk or a transfer of one of its
// files needs it. Everything below it is made, examined and renamed relative to `fd`: a link
// swapped in for its path, or for any directory above it, after its check leads nowhere.
struct LocalDirectory {
  explicit LocalDirectory(int fd, std::string path) : fd(fd), path(std::move(path)) {}
  ~LocalDirectory() { ::close(fd); }
  LocalDirectory(const LocalDirectory&) = delete;
  LocalDirectory& operator=(const LocalDirectory&) = delete;

  int fd;
  std::string path;  // names it in messages
};
using SharedLocalDirectory = std::shared_ptr<const LocalDirectory>;

// Files whose links are asked in one call (the service's most), just before they are fetched.
constexpr size_t kLinkBatch = 100;
// Files that may wait for the lookahead beyond those it holds: enough to keep the transfers fed
// while the walk lists the next directory and asks its links.
constexpr size_t kLookaheadBacklog = 64;

class TreeDownload {
 public:
  TreeDownload(const base::Context& ctx, baidu::Remote& client, const DownloadTreeOptions& options, Filter filter)
      : ctx_(ctx), client_(client), options_(options), filter_(std::move(filter)) {
    if (options.transfers > 1) {
      const int transfers = std::min(options.transfers, kMaxDownloadTransfers);
      pool_.emplace(ctx, transfers);
      lookahead_.emplace(ctx, transfers, kLookaheadBacklog);
    }
  }

  // Every file handed to the pool is done (or ended by the interrupt) once this returns.
  DownloadTreeResult run(const std::string& remoteRoot, const SharedLocalDirectory& localRoot) {
    {
      std::lock_guard lk(mu_);
      ++summary_.directories;
    }
    base::Status walked = directory(remoteRoot, localRoot, "");
    // The lookahead hands its files to the transfers: it ends first.
    if (lookahead_) lookahead_->wait();
    if (pool_) pool_->wait();
    std::lock_guard lk(mu_);
    if (!walked) return {summary_, walked};
    if (ctx_.done()) return {summary_, base::fail(contextError(ctx_))};
    if (summary_.failed >= 1) {
      return {summary_, base::fail(base::wrapText(fmt::format("{} files failed to download; first failure: {}",
                                                              summary_.failed, firstFailure_->message()),
                                                  *firstFailure_))};
    }
    return {summary_, {}};
  }

 private:
  // Lists one remote directory, then fetches its files (their links asked a batch at a time)
  // before it goes down into its subdirectories, each in the service's order. Only the
  // interrupt ends the walk; everything else is one entry's failure or skip.
  base::Status directory(const std::string& remotePath, const SharedLocalDirectory& local,
                         const std::string& relative) {
    std::vector<baidu::SkippedEntry> leftOut;
    std::vector<baidu::File> known;
    auto entries = options_.known && options_.known(remotePath, known, leftOut)
                       ? base::Result<std::vector<baidu::File>>(std::move(known))
                       : client_.list(ctx_, remotePath, leftOut);
    if (!entries) {
      if (ctx_.done()) return base::fail(contextError(ctx_));
      fail(relative, base::wrap(fmt::format("list {}", base::escapeControls(remotePath)), entries.error()));
      return {};
    }
    for (const auto& entry : leftOut)
      skip(joinRelative(relative, entry.name), {DownloadSkipReason::UnsafeName, entry.reason});
    // Every remote entry kept has a local name of its own: of two with one name (a listing
    // that holds an entry twice, or a file and a directory alike), the first in the service's
    // order is downloaded and the second would replace it or mix with it.
    std::set<std::string> taken;
    std::vector<const baidu::File*> files, subdirectories;
    for (const auto& f : *entries) {
      const std::string name = f.name();
      const std::string rel = joinRelative(relative, name);
      if (auto why = unsafeDownloadName(name); !why.empty()) {
        skip(rel, {DownloadSkipReason::UnsafeName, why});
      } else if (auto verdict = filter_.verdict(rel, f.isDirectory(), f.size, remoteModTime(f));
                 verdict != FilterVerdict::Admitted) {
        skip(rel, verdict == FilterVerdict::Excluded
                      ? DownloadSkip{DownloadSkipReason::Excluded, {}}
                      : DownloadSkip{DownloadSkipReason::Filtered, std::string(filterFlagOf(verdict))});
      } else if (!taken.insert(name).second) {
        skip(rel, {DownloadSkipReason::SameLocalName, {}});
      } else {
        (f.isDirectory() ? subdirectories : files).push_back(&f);
      }
    }
    // Files of this directory are written only after the sweep, so that it meets no file of
    // this run; another run's files under way are locked and stay.
    (void)removeDownloadLeftovers(local->fd);
    if (auto st = fetchFiles(files, local, relative); !st) return st;
    for (const baidu::File* f : subdirectories) {
      if (ctx_.done()) return base::fail(contextError(ctx_));
      const std::string name = f->name();
      const std::string rel = joinRelative(relative, name);
      auto child = makeDirectory(*local, name, rel);
      if (!child) continue;
      const std::string remoteChild = remotePath == "/" ? "/" + name : remotePath + "/" + name;
      if (auto st = directory(remoteChild, child, rel); !st) return st;
    }
    return {};
  }

  // The files of one directory that need fetching, their links asked ahead a batch at a time,
  // just before the batch goes to the transfers.
  base::Status fetchFiles(const std::vector<const baidu::File*>& files, const SharedLocalDirectory& local,
                          const std::string& relative) {
    std::vector<baidu::File> batch;
    auto flush = [&]() -> base::Status {
      // A batch that fails leaves each file to ask its own link.
      if (!batch.empty()) (void)client_.prefetchDownloadLinks(ctx_, batch);
      for (const auto& f : batch) {
        if (ctx_.done()) return base::fail(contextError(ctx_));
        const std::string name = f.name();
        if (auto st = dispatch(f, local, name, joinRelative(relative, name)); !st) return st;
      }
      batch.clear();
      return {};
    };
    for (const baidu::File* f : files) {
      if (ctx_.done()) return base::fail(contextError(ctx_));
      const std::string name = f->name();
      const std::string rel = joinRelative(relative, name);
      if (!needsFetch(*f, *local, name, rel)) continue;
      if (options_.queued) {
        std::lock_guard lk(mu_);
        options_.queued(rel, f->size);
      }
      batch.push_back(*f);
      if (batch.size() == kLinkBatch)
        if (auto st = flush(); !st) return st;
    }
    return flush();
  }

  // Makes the local directory `name` in `parent`, or finds it there, and opens it; null when
  // the entry was reported instead.
  SharedLocalDirectory makeDirectory(const LocalDirectory& parent, const std::string& name, const std::string& rel) {
    const std::string localPath = parent.path + "/" + name;
    if (::mkdirat(parent.fd, name.c_str(), 0755) != 0 && errno != EEXIST) {
      const int err = errno;
      if (nameRefused(err)) {
        skip(rel, {DownloadSkipReason::LocalNameRefused, base::osError("mkdir", showLocal(localPath), err).message()});
      } else {
        fail(rel, base::osError("mkdir", showLocal(localPath), err));
      }
      return nullptr;
    }
    // What was there already must be a directory of its own: a link would lead the files
    // below it anywhere. Opened without following one, it stays the directory checked.
    const int fd = ::openat(parent.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      struct stat st {};
      if ((err == ELOOP || err == ENOTDIR) && ::fstatat(parent.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          !S_ISDIR(st.st_mode)) {
        fail(rel, base::Error::make(fmt::format("refusing to download into {}: it is {}", showLocal(localPath),
                                                S_ISLNK(st.st_mode) ? "a symbolic link" : "not a directory")));
      } else {
        fail(rel, base::osError("open", showLocal(localPath), err));
      }
      return nullptr;
    }
    auto dir = std::make_shared<const LocalDirectory>(fd, localPath);
    std::lock_guard lk(mu_);
    ++summary_.directories;
    return dir;
  }

  // Whether the file is to be fetched: false when it is reported (a local name refused, an
  // entry of the user's in the way) or counted as unchanged instead.
  bool needsFetch(const baidu::File& f, const LocalDirectory& dir, const std::string& name, const std::string& rel) {
    const std::string localPath = dir.path + "/" + name;
    struct stat st {};
    if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      if (nameRefused(err)) {
        skip(rel, {DownloadSkipReason::LocalNameRefused, base::osError("stat", showLocal(localPath), err).message()});
        return false;
      }
      if (err != ENOENT) {
        fail(rel, base::osError("stat", showLocal(localPath), err));
        return false;
      }
    } else if (!S_ISREG(st.st_mode)) {
      // The rename would put the file in place of a link, a directory or a device: the entry in
      // the way is the user's, not this download's to replace.
      fail(rel, base::Error::make(fmt::format("refusing to download to {}: it is {}", showLocal(localPath),
                                              S_ISLNK(st.st_mode) ? "a symbolic link" : "not a regular file")));
      return false;
    } else if (options_.skipUnchanged && st.st_size == f.size && remoteModTime(f) != 0 &&
               st.st_mtim.tv_sec == remoteModTime(f)) {
      std::lock_guard lk(mu_);
      ++summary_.unchanged;
      if (options_.unchanged) options_.unchanged(rel, f.size);
      return false;
    }
    return true;
  }

  // One file to its transfer. With several at once, the file's link is first followed to the
  // host of its bytes by a worker of the lookahead, so that the transfer itself is one request
  // and the waits for the links overlap the transfers.
  base::Status dispatch(const baidu::File& f, const SharedLocalDirectory& dir, const std::string& name,
                        const std::string& rel) {
    if (!pool_) {
      fetch(f, *dir, name, rel);
      return {};
    }
    // The job holds the directory open until its file is in place.
    auto job = [this, f, dir, name, rel] { fetch(f, *dir, name, rel); };
    auto resolveThenFetch = [this, f, job] {
      // A link that cannot be followed ahead is followed by the transfer itself.
      (void)client_.resolveDownload(ctx_, f);
      (void)pool_->put(job);
    };
    if (!lookahead_->put(resolveThenFetch)) return base::fail(contextError(ctx_));
    return {};
  }

  void fetch(const baidu::File& f, const LocalDirectory& dir, const std::string& name, const std::string& rel) {
    DownloadOptions options;
    options.resume = options_.resume;
    options.notice = options_.notice;
    if (const std::int64_t t = remoteModTime(f); t != 0) options.modTime = t;
    if (options_.arrived)
      options.onBytes = [this, &rel, &f](std::int64_t bytes) { options_.arrived(rel, bytes, f.size); };
    const std::string localPath = dir.path + "/" + name;
    auto st = downloadEntryAt(ctx_, client_, f, dir.fd, dir.path, name, options);
    if (!st) {
      // An interrupted file is no failure of its own: the run ends with the interrupt.
      if (ctx_.done()) return;
      fail(rel, base::wrap(fmt::format("download {} to {}", base::escapeControls(client_.apiPath(f.path)),
                                       showLocal(localPath)),
                           st.error()));
      return;
    }
    std::lock_guard lk(mu_);
    ++summary_.files;
    summary_.bytes += f.size;
    if (options_.downloaded) options_.downloaded(rel, f.size);
  }

  static std::string showLocal(std::string_view path) { return base::escapeControls(path); }

  void skip(const std::string& rel, const DownloadSkip& why) {
    std::lock_guard lk(mu_);
    ++summary_.skipped;
    if (options_.skipped) options_.skipped(rel, why);
  }

  void fail(const std::string& rel, const base::Error& err) {
    std::lock_guard lk(mu_);
    ++summary_.failed;
    if (!firstFailure_) firstFailure_ = err;
    if (options_.failed) options_.failed(rel, err);
  }

  const base::Context& ctx_;
  baidu::Remote& client_;
  const DownloadTreeOptions& options_;
  const Filter filter_;
  std::mutex mu_;  // guards the counts and the order of the callbacks
  DownloadTreeSummary summary_;
  std::optional<base::Error> firstFailure_;
  std::optional<FilePool> pool_;       // the transfers
  std::optional<FilePool> lookahead_;  // last: its workers, which feed pool_, end first
};

}  // namespace

std::string unsafeDownloadName(std::string_view name) {
  if (name.empty()) return "empty name";
  if (name == "." || name == "..") return fmt::format("the name {} would leave its directory", name);
  if (name.find('/') != std::string_view::npos) return "the name holds '/'";
  if (name.find('\0') != std::string_view::npos) return "the name holds NUL";
  return {};
}

DownloadTreeResult downloadTree(const base::Context& ctx, baidu::Remote& client, const std::string& remoteDir,
                                const std::string& localDir, const DownloadTreeOptions& options) {
  auto patterns = normalizeUploadExcludes(options.filter ? std::vector<std::string>{} : options.excludes);
  if (!patterns) return {{}, base::fail(patterns.error())};
  Filter filter = options.filter ? *options.filter : Filter::excluding(*patterns);
  auto root = client.stat(ctx, remoteDir);
  if (!root) return {{}, base::fail(root.error())};
  if (!root->isDirectory())
    return {{},
            base::fail(fmt::format("{} is not a directory; without -r a single file is downloaded",
                                   base::escapeControls(remoteDir)))};
  // The target as typed is the user's own choice, links in it included.
  if (auto made = base::makeDirectories(localDir, 0777); !made) return {{}, base::fail(made.error())};
  std::error_code ec;
  if (!std::filesystem::is_directory(localDir, ec))
    return {{}, base::fail(fmt::format("{} is not a directory", base::escapeControls(localDir)))};
  const int fd = ::open(localDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {{}, base::fail(base::osError("open", base::escapeControls(localDir), errno))};
  const auto localRoot = std::make_shared<const LocalDirectory>(fd, localDir);
  TreeDownload tree(ctx, client, options, std::move(filter));
  return tree.run(base::cleanPath("/" + remoteDir), localRoot);
}

}  // namespace netdrift::transfer
