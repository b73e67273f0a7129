#include "transfer/check.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "baidu/content_check.h"
#include "base/digest.h"
#include "base/fd_io.h"
#include "base/outside_text.h"
#include "base/path.h"
#include "transfer/file_pool.h"
#include "transfer/shared_listing.h"

namespace netdrift::transfer {

namespace {

base::Error contextError(const base::Context& ctx) { return ctx.err().value_or(base::errCanceled()); }

std::string joinRelative(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
}

std::string joinRemote(const std::string& parent, const std::string& name) {
  return parent == "/" ? "/" + name : parent + "/" + name;
}

// Links asked in one call: the service's most.
constexpr size_t kLinkBatch = 100;
// Files waiting for a free transfer beyond those being compared, so that the walk lists the
// next directory and asks its links while the transfers are busy.
constexpr size_t kBacklog = 64;
constexpr size_t kHashBuffer = 1 << 20;

// One side's entry of a directory: a local one as lstat saw it, a remote one as listed.
struct LocalEntry {
  mode_t mode = 0;
  std::int64_t size = 0;
};

struct Side {
  std::optional<LocalEntry> local;
  const baidu::File* remote = nullptr;
};

// A file on both sides of the same size, to be compared by content.
struct ContentJob {
  std::string relative;
  std::string localPath;
  baidu::File remote;
};

class TreeCheck {
 public:
  TreeCheck(const base::Context& ctx, std::shared_ptr<baidu::Remote> client, const CheckOptions& options, Filter filter)
      : ctx_(ctx), client_(std::move(client)), listings_(client_), options_(options), filter_(std::move(filter)) {
    if (options.checksum) pool_.emplace(ctx, std::clamp(options.transfers, 1, kMaxCheckTransfers), kBacklog);
  }

  CheckResult run(const std::string& localRoot, const std::string& remoteRoot) {
    base::Status walked = directory(localRoot, remoteRoot, "", true, true);
    if (pool_) pool_->wait();
    std::lock_guard lk(mu_);
    if (!walked) return {summary_, walked};
    if (ctx_.done()) return {summary_, base::fail(contextError(ctx_))};
    if (firstFailure_) {
      return {summary_, base::fail(base::wrapText(fmt::format("{} entries could not be compared; first failure: {}",
                                                              summary_.failed, firstFailure_->message()),
                                                  *firstFailure_))};
    }
    return {summary_, {}};
  }

 private:
  // Compares one directory that one side or both have: each name of either side once, the
  // files first (those of equal size handed to the content comparison), then the
  // subdirectories. Only the interrupt ends the walk; anything else is one entry's failure.
  base::Status directory(const std::string& localPath, const std::string& remotePath, const std::string& relative,
                         bool hasLocal, bool hasRemote) {
    std::map<std::string, Side> names;
    baidu::Listing listing;
    if (hasRemote) {
      auto listed = listings_.list(ctx_, remotePath);
      if (!listed) {
        if (ctx_.done()) return base::fail(contextError(ctx_));
        fail(relative, base::wrap(fmt::format("list {}", base::escapeControls(remotePath)), listed.error()));
        return {};
      }
      listing = *listed;
      for (const auto& f : *listing) {
        const std::string name = f.name();
        const std::int64_t modTime = f.localMtime != 0 ? f.localMtime : f.serverMtime;
        if (filter_.admits(joinRelative(relative, name), f.isDirectory(), f.size, modTime)) names[name].remote = &f;
      }
    }
    if (hasLocal && !readLocal(localPath, relative, names)) return {};

    std::vector<ContentJob> jobs;
    std::vector<std::string> subdirectories;
    for (const auto& [name, side] : names) {
      const std::string rel = joinRelative(relative, name);
      const bool localDir = side.local && S_ISDIR(side.local->mode);
      const bool remoteDir = side.remote && side.remote->isDirectory();
      if (side.local && !localDir && !S_ISREG(side.local->mode)) {
        skipped(rel, "not a regular file or directory");
        if (side.remote && !remoteDir) onlyRemote(rel);
        if (remoteDir) subdirectories.push_back(name);
        continue;
      }
      if (localDir || remoteDir) {
        if (side.local && side.remote && localDir != remoteDir) {
          differ(rel, {localDir ? CheckDifferenceKind::LocalDirectory : CheckDifferenceKind::RemoteDirectory,
                       side.local->size, side.remote->size});
          continue;
        }
        subdirectories.push_back(name);
        continue;
      }
      if (!side.remote) {
        onlyLocal(rel);
      } else if (!side.local) {
        onlyRemote(rel);
      } else if (side.local->size != side.remote->size) {
        differ(rel, {CheckDifferenceKind::Size, side.local->size, side.remote->size});
      } else if (!options_.checksum || side.remote->size == 0) {
        // Two empty files hold the same bytes: there is nothing to ask the service.
        same();
      } else {
        jobs.push_back({rel, localPath + "/" + name, *side.remote});
      }
    }
    if (auto st = compareContents(jobs); !st) return st;
    for (const auto& name : subdirectories) {
      if (ctx_.done()) return base::fail(contextError(ctx_));
      const Side& side = names[name];
      const bool local = side.local && S_ISDIR(side.local->mode);
      const bool remote = side.remote != nullptr;
      if (auto st = directory(localPath + "/" + name, joinRemote(remotePath, name), joinRelative(relative, name), local,
                              remote);
          !st)
        return st;
    }
    return {};
  }

  // Adds the local entries of `path` to `names`; false when the directory was reported instead.
  bool readLocal(const std::string& path, const std::string& relative, std::map<std::string, Side>& names) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!dir) {
      const int err = errno;
      if (fd >= 0) ::close(fd);
      fail(relative, base::osError("open", base::escapeControls(path), err));
      return false;
    }
    while (const dirent* d = ::readdir(dir)) {
      const std::string name = d->d_name;
      if (name == "." || name == "..") continue;
      const std::string rel = joinRelative(relative, name);
      // An excluded path is never read; the rest are judged once their kind and size are known.
      if (filter_.pathVerdict(rel, false) == FilterVerdict::Excluded) continue;
      struct stat st {};
      if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        fail(rel, base::osError("stat", base::escapeControls(path + "/" + name), errno));
        continue;
      }
      if (!filter_.admits(rel, S_ISDIR(st.st_mode), st.st_size, st.st_mtim.tv_sec)) continue;
      names[name].local = LocalEntry{st.st_mode, static_cast<std::int64_t>(st.st_size)};
    }
    ::closedir(dir);
    return true;
  }

  // The files of one directory compared by content on the transfers, their links asked a batch
  // at a time just before the batch is handed over.
  base::Status compareContents(const std::vector<ContentJob>& jobs) {
    for (size_t at = 0; at < jobs.size(); at += kLinkBatch) {
      const size_t end = std::min(jobs.size(), at + kLinkBatch);
      std::vector<baidu::File> batch;
      for (size_t i = at; i < end; ++i) batch.push_back(jobs[i].remote);
      // A batch that fails leaves each file to ask its own link.
      (void)client_->prefetchDownloadLinks(ctx_, batch);
      for (size_t i = at; i < end; ++i) {
        if (!pool_->put([this, job = jobs[i]] { compareContent(job); })) return base::fail(contextError(ctx_));
      }
    }
    return {};
  }

  void compareContent(const ContentJob& job) {
    auto remote = remoteMD5(job.remote);
    if (!remote) {
      if (!ctx_.done()) fail(job.relative, remote.error());
      return;
    }
    if (remote->empty()) {
      unchecked(job.relative, "the service sent no MD5 of the content");
      return;
    }
    auto local = localMD5(job.localPath);
    if (!local) {
      if (!ctx_.done()) fail(job.relative, local.error());
      return;
    }
    if (*local == *remote) {
      same();
    } else {
      differ(job.relative, {CheckDifferenceKind::Content, job.remote.size, job.remote.size});
    }
  }

  // The MD5 that the byte host sends with the file's first byte; "" when it sends none.
  base::Result<std::string> remoteMD5(const baidu::File& f) {
    auto answer = client_->open(ctx_, f, 0, 1);
    if (!answer)
      return base::fail(
          base::wrap(fmt::format("ask md5 of {}", base::escapeControls(client_->apiPath(f.path))), answer.error()));
    std::string md5 = baidu::contentMD5Hex((*answer)->header("Content-MD5"));
    (*answer)->close();
    return md5;
  }

  base::Result<std::string> localMD5(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return base::fail(base::osError("open", base::escapeControls(path), errno));
    base::MD5 md5;
    std::unique_ptr<char[]> buf(new char[kHashBuffer]);
    for (;;) {
      if (ctx_.done()) {
        ::close(fd);
        return base::fail(contextError(ctx_));
      }
      auto n = base::readSome(fd, buf.get(), kHashBuffer);
      if (!n) {
        const int err = n.error();
        ::close(fd);
        return base::fail(base::osError("read", base::escapeControls(path), err));
      }
      if (*n == 0) break;
      md5.update(buf.get(), *n);
    }
    ::close(fd);
    return md5.hex();
  }

  void same() {
    std::lock_guard lk(mu_);
    ++summary_.compared;
    ++summary_.same;
  }

  void differ(const std::string& rel, const CheckDifference& d) {
    std::lock_guard lk(mu_);
    ++summary_.compared;
    ++summary_.differ;
    if (options_.differs) options_.differs(rel, d);
  }

  void onlyLocal(const std::string& rel) {
    std::lock_guard lk(mu_);
    ++summary_.onlyLocal;
    if (options_.onlyLocal) options_.onlyLocal(rel);
  }

  void onlyRemote(const std::string& rel) {
    std::lock_guard lk(mu_);
    ++summary_.onlyRemote;
    if (options_.onlyRemote) options_.onlyRemote(rel);
  }

  // A file on both sides whose content could not be compared: not counted as the same.
  void unchecked(const std::string& rel, const std::string& why) {
    std::lock_guard lk(mu_);
    ++summary_.compared;
    ++summary_.unchecked;
    if (options_.unchecked) options_.unchecked(rel, why);
  }

  void skipped(const std::string& rel, const std::string& why) {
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
  std::shared_ptr<baidu::Remote> client_;
  SharedListings listings_;
  const CheckOptions& options_;
  const Filter filter_;
  std::mutex mu_;  // guards the counts and the order of the callbacks
  CheckSummary summary_;
  std::optional<base::Error> firstFailure_;
  std::optional<FilePool> pool_;  // last: its workers end before what they use goes
};

}  // namespace

CheckResult checkTrees(const base::Context& ctx, const std::shared_ptr<baidu::Remote>& client,
                       const std::string& localDir, const std::string& remoteDir, const CheckOptions& options) {
  if (options.transfers < 1 || options.transfers > kMaxCheckTransfers)
    return {{}, base::fail(fmt::format("--transfers must be between 1 and {}", kMaxCheckTransfers))};
  struct stat st {};
  if (::stat(localDir.c_str(), &st) != 0)
    return {{}, base::fail(base::osError("stat", base::escapeControls(localDir), errno))};
  if (!S_ISDIR(st.st_mode))
    return {{}, base::fail(fmt::format("{} is not a directory", base::escapeControls(localDir)))};
  auto root = client->stat(ctx, remoteDir);
  if (!root) return {{}, base::fail(root.error())};
  if (!root->isDirectory())
    return {{}, base::fail(fmt::format("{} is not a directory", base::escapeControls(remoteDir)))};
  TreeCheck check(ctx, client, options, options.filter);
  return check.run(localDir, base::cleanPath("/" + remoteDir));
}

}  // namespace netdrift::transfer
