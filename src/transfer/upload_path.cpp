#include "transfer/upload_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/outside_text.h"
#include "base/path.h"
#include "transfer/download_part.h"
#include "transfer/download_temp.h"
#include "transfer/file_pool.h"
#include "transfer/upload_exclude.h"
#include "transfer/upload_record.h"

namespace netdrift::transfer {

namespace {

base::Error contextError(const base::Context& ctx) { return ctx.err().value_or(base::errCanceled()); }

// A local name inside an error: a control character in it must not reach the terminal as one.
std::string shownLocalPath(std::string_view path) { return base::escapeControls(path); }

// "op path: reason" for a local path.
base::Error osError(std::string_view op, std::string_view path, int err) {
  return base::osError(op, shownLocalPath(path), err);
}

LocalFileInfo infoOf(const struct stat& st) {
  return LocalFileInfo{static_cast<std::int64_t>(st.st_size), st.st_mode, st.st_dev, st.st_ino,
                       static_cast<std::int64_t>(st.st_mtim.tv_sec)};
}

base::Result<LocalFileInfo> lstatInfo(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::fail(osError("lstat", path, errno));
  return infoOf(st);
}

// A directory held open while its entries are visited: they are examined and opened relative
// to it, never again through the path that led to it.
struct OpenDirectory {
  explicit OpenDirectory(int f) : fd(f) {}
  ~OpenDirectory() { ::close(fd); }
  OpenDirectory(const OpenDirectory&) = delete;
  OpenDirectory& operator=(const OpenDirectory&) = delete;
  const int fd;
};
using SharedDirectory = std::shared_ptr<const OpenDirectory>;

// An entry of `dir` (null for the walk's root, which is reached by its path).
UploadWalkEntry walkEntry(std::string name, mode_t type, const std::string& path, const SharedDirectory& dir) {
  UploadWalkEntry entry;
  entry.type = type & S_IFMT;
  if (dir == nullptr) {
    entry.info = [path] { return lstatInfo(path); };
  } else {
    entry.info = [dir, name, path]() -> base::Result<LocalFileInfo> {
      struct stat st {};
      if (::fstatat(dir->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return base::fail(osError("lstat", path, errno));
      return infoOf(st);
    };
    entry.open = [dir, name, path](const LocalFileInfo& seen) {
      return openUploadFile(dir->fd, name, path, seen, false);
    };
  }
  entry.name = std::move(name);
  return entry;
}

mode_t typeOfDirent(unsigned char type) {
  switch (type) {
    case DT_DIR:
      return S_IFDIR;
    case DT_REG:
      return S_IFREG;
    case DT_LNK:
      return S_IFLNK;
    case DT_FIFO:
      return S_IFIFO;
    case DT_SOCK:
      return S_IFSOCK;
    case DT_CHR:
      return S_IFCHR;
    case DT_BLK:
      return S_IFBLK;
    default:
      return 0;
  }
}

std::string childPath(const std::string& dir, const std::string& name) {
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

struct DirectoryListing {
  SharedDirectory dir;                   // held while the entries are visited
  std::vector<UploadWalkEntry> entries;  // what was read before an error, too
  std::optional<base::Error> err;
};

// Every entry of the directory `name` below `parentFd` (the walk's root: its path below
// AT_FDCWD), sorted by name, typed without following links. The directory itself is not
// reached through a link either: one swapped in since its parent was listed is refused.
DirectoryListing listDirectory(int parentFd, const std::string& name, const std::string& path) {
  DirectoryListing out;
  const int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    out.err = osError("open", path, errno);
    return out;
  }
  out.dir = std::make_shared<const OpenDirectory>(fd);
  // The listing reads through a descriptor of its own; the held one keeps its offset untouched.
  const int listFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR* d = listFd < 0 ? nullptr : ::fdopendir(listFd);
  if (d == nullptr) {
    out.err = osError("open", path, errno);
    if (listFd >= 0) ::close(listFd);
    return out;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) out.err = osError("readdir", path, errno);
      break;
    }
    std::string entryName = e->d_name;
    if (entryName == "." || entryName == "..") continue;
    mode_t type = typeOfDirent(e->d_type);
    if (type == 0) {
      // File systems that do not report types in the listing.
      struct stat st {};
      if (::fstatat(fd, entryName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = st.st_mode;
      } else if (errno == ENOENT) {
        continue;  // removed since the listing
      }
      // Otherwise the type stays unknown and the entry's information reports the error.
    }
    const std::string entryPath = childPath(path, entryName);
    out.entries.push_back(walkEntry(std::move(entryName), type, entryPath, out.dir));
  }
  // std::string orders by unsigned bytes.
  std::sort(out.entries.begin(), out.entries.end(),
            [](const UploadWalkEntry& a, const UploadWalkEntry& b) { return a.name < b.name; });
  return out;
}

// `parentFd` is the open directory that holds `entry` (AT_FDCWD for the root, named by its path).
base::Status walkDirectory(int parentFd, const std::string& path, const UploadWalkEntry& entry,
                           const UploadWalkVisit& visit) {
  auto answer = visit(path, &entry, nullptr);
  if (!answer) return base::fail(answer.error());
  if (!entry.isDirectory() || *answer == UploadWalkAction::SkipDirectory) return {};
  // Listed completely before the first entry is visited, so uploads never race the listing.
  DirectoryListing listing = listDirectory(parentFd, parentFd == AT_FDCWD ? path : entry.name, path);
  if (listing.err) {
    auto again = visit(path, &entry, &*listing.err);
    if (!again) return base::fail(again.error());
    if (*again == UploadWalkAction::SkipDirectory) return {};
  }
  for (const auto& child : listing.entries) {
    if (auto st = walkDirectory(listing.dir->fd, childPath(path, child.name), child, visit); !st) return st;
  }
  return {};
}

// `path` below `root`, both absolute: the part after the root and its slash.
base::Result<std::string> relativePath(const std::string& root, const std::string& path) {
  const std::string base = base::cleanPath(root);
  const std::string target = base::cleanPath(path);
  if (base == target) return std::string(".");
  const std::string prefix = base == "/" ? base : base + "/";
  if (target.size() > prefix.size() && target.compare(0, prefix.size(), prefix) == 0)
    return target.substr(prefix.size());
  return base::fail(fmt::format("can't make {} relative to {}", shownLocalPath(path), shownLocalPath(root)));
}

// The record that keeps the upload of `localPath` (absolute) to `remotePath` resumable, when
// the options keep records; `refused` stands in for the options' callback.
std::unique_ptr<UploadRecord> uploadRecordFor(const UploadPathOptions& options, const std::string& localPath,
                                              const std::string& remotePath, std::int64_t size,
                                              std::function<void(const std::string&)> refused) {
  // A file of one part is sent again as quickly as it would be continued.
  if (options.resumeDir.empty() || size <= baidu::kMinPartSize) return nullptr;
  if (!options.resumeRefused) refused = nullptr;
  return std::make_unique<UploadRecord>(options.resumeDir, localPath, remotePath, std::move(refused));
}

// The path made absolute against the working directory, cleaned.
base::Result<std::string> absolutePath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return base::cleanPath(path);
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), std::free);
  if (!cwd) return base::fail(base::Error::make("read the working directory: " + base::errnoText(errno)));
  return base::cleanPath(std::string(cwd.get()) + "/" + path);
}

base::Result<std::string> resolveLinks(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), std::free);
  if (!real) return base::fail(osError("realpath", path, errno));
  return std::string(real.get());
}

base::Error uploadError(const std::string& localPath, const std::string& remotePath, const base::Error& err) {
  return base::wrap(fmt::format("upload {} to {}", shownLocalPath(localPath), shownLocalPath(remotePath)), err);
}

bool isRemoteNotFound(const base::Error& err) {
  if (base::is(err, baidu::errNotFound())) return true;
  const auto* api = base::as<baidu::APIError>(err);
  return api != nullptr && api->effectiveErrno() == -9;
}

// The remote listings that tell whether a file is unchanged: those of the directory being
// walked and of its ancestors. A depth-first walk never comes back to a directory it has left,
// so each remote directory is listed once and only one branch's listings are held.
class RemoteListings {
 public:
  RemoteListings() = default;
  explicit RemoteListings(KnownListing known) : known_(std::move(known)) {}

  // Whether the remote entry at `remotePath` is a file of the local file's size and time.
  base::Result<bool> unchanged(const base::Context& ctx, baidu::Remote& client, const std::string& remotePath,
                               const LocalFileInfo& info) {
    auto entry = find(ctx, client, remotePath);
    if (!entry) return base::fail(entry.error());
    if (!*entry) return false;
    const baidu::File& f = **entry;
    // Another type at the name is not unchanged: its upload fails as it would without the flag.
    return !f.isDirectory() && f.size == info.size && f.localMtime == info.modTime && info.modTime != 0;
  }

  // Whether the listing of its parent, which the files there need anyway, shows a directory at
  // `remotePath`; then it need not be looked up again before its files.
  bool isDirectory(const base::Context& ctx, baidu::Remote& client, const std::string& remotePath) {
    auto entry = find(ctx, client, remotePath);
    return entry && *entry && (*entry)->isDirectory();
  }

 private:
  // The remote entry at `remotePath`, from the listing of its directory.
  base::Result<const baidu::File*> find(const base::Context& ctx, baidu::Remote& client,
                                        const std::string& remotePath) {
    const std::string dir = base::parentDir(remotePath);
    while (!branch_.empty() && !holds(branch_.back().dir, dir)) branch_.pop_back();
    if (branch_.empty() || branch_.back().dir != dir) {
      auto entries = listed(ctx, client, dir);
      // An interrupted listing says nothing of the directory; the walk ends on it anyway.
      if (!entries && ctx.done()) return base::fail(contextError(ctx));
      Listed listed{dir, {}, {}};
      if (entries) {
        for (auto& f : *entries) listed.byName.emplace(f.name(), std::move(f));
      } else if (!isRemoteNotFound(entries.error())) {
        listed.err = base::wrap(fmt::format("list {}", shownLocalPath(dir)), entries.error());
      }
      branch_.push_back(std::move(listed));
    }
    const Listed& listed = branch_.back();
    if (listed.err) return base::fail(*listed.err);
    auto it = listed.byName.find(base::lastElement(remotePath));
    if (it == listed.byName.end()) return static_cast<const baidu::File*>(nullptr);
    return &it->second;
  }

  base::Result<std::vector<baidu::File>> listed(const base::Context& ctx, baidu::Remote& client,
                                                const std::string& dir) {
    std::vector<baidu::File> entries;
    std::vector<baidu::SkippedEntry> skipped;
    if (known_ && known_(dir, entries, skipped)) return entries;
    return client.list(ctx, dir);
  }

  KnownListing known_;

  struct Listed {
    std::string dir;
    std::optional<base::Error> err;  // the listing failed: the directory's files fail with it
    std::map<std::string, baidu::File> byName;
  };

  // `dir` is `ancestor` or below it.
  static bool holds(const std::string& ancestor, const std::string& dir) {
    if (ancestor == dir || ancestor == "/") return true;
    return dir.size() > ancestor.size() && dir.compare(0, ancestor.size(), ancestor) == 0 &&
           dir[ancestor.size()] == '/';
  }

  std::vector<Listed> branch_;
};

// A download's temporary file, a part of no file of the user's: under way or left by a killed
// run, its bytes are not a file to keep, and the tree upload passes over it without a word.
bool isDownloadLeftover(const UploadWalkEntry& entry) {
  return !entry.isDirectory() && (isDownloadTempName(entry.name) || isDownloadPartName(entry.name));
}

// The skip that a filter's verdict stands for; none when the entry is taken.
std::optional<UploadSkip> filterSkip(FilterVerdict verdict) {
  if (verdict == FilterVerdict::Admitted) return std::nullopt;
  if (verdict == FilterVerdict::Excluded) return UploadSkip{SkipReason::Excluded, {}};
  return UploadSkip{SkipReason::Filtered, std::string(filterFlagOf(verdict))};
}

// The filter of a directory upload, whose `excludes` are normalised already.
Filter treeFilter(const UploadPathOptions& options) {
  return options.filter ? *options.filter : Filter::excluding(options.excludes);
}

// The files that a directory upload will try: regular, non-empty and taken by the filter,
// found by a walk of their own that reads no content.
void countUploadTree(const std::string& localRoot, const UploadWalk& walk, const Filter& filter, std::int64_t& files,
                     std::int64_t& bytes) {
  using Action = UploadWalkAction;
  const UploadWalkVisit visit = [&](const std::string& path, const UploadWalkEntry* entry,
                                    const base::Error* err) -> base::Result<Action> {
    const bool isDirectory = entry != nullptr && entry->isDirectory();
    if (err != nullptr) return isDirectory ? Action::SkipDirectory : Action::Continue;
    if (path == localRoot || entry == nullptr) return Action::Continue;
    if (isDownloadLeftover(*entry)) return Action::Continue;
    auto relative = relativePath(localRoot, path);
    if (!relative) return Action::Continue;
    if (filter.pathVerdict(*relative, isDirectory) != FilterVerdict::Admitted)
      return isDirectory ? Action::SkipDirectory : Action::Continue;
    if (isDirectory || entry->isSymlink()) return Action::Continue;
    auto info = entry->info ? entry->info() : lstatInfo(path);
    if (info && info->isRegular() && info->size > 0 &&
        filter.fileVerdict(info->size, info->modTime) == FilterVerdict::Admitted) {
      ++files;
      bytes += info->size;
    }
    return Action::Continue;
  };
  (void)walk(localRoot, visit);
}

}  // namespace

OpenedUploadFile::~OpenedUploadFile() {
  if (fd_ >= 0) ::close(fd_);
}

OpenedUploadFile& OpenedUploadFile::operator=(OpenedUploadFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    size_ = o.size_;
    modTime_ = o.modTime_;
  }
  return *this;
}

base::Result<OpenedUploadFile> openUploadFile(int dirFd, const std::string& name, const std::string& path,
                                              const LocalFileInfo& seen, bool followLinks) {
  auto changed = [&](const std::string& how) {
    return base::fail(
        base::wrap("open local file",
                   base::Error::make(fmt::format("{} changed since it was examined: {}", shownLocalPath(path), how))));
  };
  // O_NONBLOCK: a FIFO swapped in opens at once (and is refused below) instead of waiting for a
  // writer past every signal. It changes nothing for the regular file read later.
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (followLinks ? 0 : O_NOFOLLOW);
  const int fd = ::openat(dirFd, name.c_str(), flags);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP && !followLinks) {
      struct stat st {};
      if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return changed("it is now a symbolic link");
    }
    return base::fail(base::wrap("open local file", osError("open", path, err)));
  }
  OpenedUploadFile file(fd, 0, {});
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::fail(base::wrap("stat local file", osError("stat", path, errno)));
  if (!S_ISREG(st.st_mode)) return changed("it is now of type " + uploadFileTypeString(st.st_mode));
  if (seen.inode != 0 && (st.st_ino != seen.inode || st.st_dev != seen.device))
    return changed("it is now another file");
  if (st.st_size != seen.size)
    return changed(fmt::format("its size was {} bytes and is now {}", seen.size, st.st_size));
  return OpenedUploadFile(file.release(), st.st_size,
                          base::Time::fromUnix(st.st_mtim.tv_sec, static_cast<std::int32_t>(st.st_mtim.tv_nsec), 0));
}

base::Status standardUploadWalk(const std::string& root, const UploadWalkVisit& visit) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    const base::Error err = osError("lstat", root, errno);
    auto answer = visit(root, nullptr, &err);
    if (!answer) return base::fail(answer.error());
    return {};
  }
  return walkDirectory(AT_FDCWD, root, walkEntry(base::lastElement(root), st.st_mode, root, nullptr), visit);
}

std::string cleanUploadRemotePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return base::cleanPath("/" + std::string(path));
}

std::string uploadProgressPath(std::string_view target, std::string_view remotePath) {
  const std::string prefix = cleanUploadRemotePath(target) + "/";
  std::string_view candidate = remotePath;
  if (remotePath.substr(0, prefix.size()) == prefix) candidate.remove_prefix(prefix.size());
  if (candidate == remotePath) return base::lastElement(remotePath);
  return std::string(candidate);
}

std::string uploadFileTypeString(mode_t mode) {
  std::string s;
  switch (mode & S_IFMT) {
    case S_IFREG:
      break;
    case S_IFDIR:
      s = "d";
      break;
    case S_IFLNK:
      s = "L";
      break;
    case S_IFBLK:
      s = "D";
      break;
    case S_IFIFO:
      s = "p";
      break;
    case S_IFSOCK:
      s = "S";
      break;
    case S_IFCHR:
      s = "Dc";
      break;
    default:
      s = "?";
      break;
  }
  if (s.empty()) s = "-";
  return s + "---------";
}

void reportUploadSkip(const UploadPathOptions& options, UploadPathSummary& summary, const std::string& localPath,
                      UploadSkip skip) {
  ++summary.skipped;
  if (options.skipped) options.skipped(localPath, skip);
}

void reportUploadFailure(const UploadPathOptions& options, UploadPathSummary& summary,
                         std::optional<base::Error>& firstFailure, const std::string& localPath,
                         const std::string& remotePath, const base::Error& err) {
  if (!firstFailure) firstFailure = err;
  ++summary.failed;
  if (options.failed) options.failed(localPath, remotePath, err);
}

base::Status uploadRegularFile(const base::Context& ctx, baidu::Remote& client, const std::string& localPath,
                               const std::string& remotePath, const UploadPathProgress& progress,
                               const LocalFileInfo& info, const UploadFileOpener& open, UploadPathSummary& summary,
                               baidu::UploadJournal* journal) {
  const std::int64_t size = info.size;
  if (progress && size > 0) progress(localPath, remotePath, 0, size);
  auto uploadFailed = [&](const base::Error& err) {
    return base::fail(
        base::wrap(fmt::format("upload {} to {}", shownLocalPath(localPath), shownLocalPath(remotePath)), err));
  };
  auto file = open();
  if (!file) return uploadFailed(file.error());
  // Written by the client's workers, read here once UploadFile has returned.
  std::atomic<bool> reachedTotal{false};
  const baidu::UploadProgress report = [&](std::int64_t sent, std::int64_t total) {
    reachedTotal.store(sent >= total);
    if (progress) progress(localPath, remotePath, sent, total);
  };
  auto uploaded = client.upload(ctx, baidu::UploadSource{file->fd(), file->size(), file->modTime(), localPath, journal},
                                remotePath, report);
  if (!uploaded) return uploadFailed(uploaded.error());
  // The display must end at 100% even when the client's last report stopped short of it.
  if (progress && size > 0 && !reachedTotal.load()) progress(localPath, remotePath, size, size);
  ++summary.files;
  summary.bytes += size;
  return {};
}

UploadPathResult uploadLocalDirectory(const base::Context& ctx, baidu::Remote& client, const std::string& localRoot,
                                      const std::string& remoteRoot, const UploadWalk& walk,
                                      const UploadPathOptions& options) {
  if (auto st = client.mkdirAll(ctx, remoteRoot); !st) return {{}, st};
  const Filter filter = treeFilter(options);
  if (options.planned) {
    std::int64_t files = 0, bytes = 0;
    countUploadTree(localRoot, walk, filter, files, bytes);
    options.planned(files, bytes);
  }
  UploadPathSummary summary;
  summary.directories = 1;
  std::optional<base::Error> firstFailure;
  // Guards the summary, the first failure and every report: with several transfers the
  // workers report their files while the walk reports its skips.
  std::mutex reportMu;
  auto skip = [&](const std::string& path, UploadSkip why) {
    std::lock_guard lk(reportMu);
    reportUploadSkip(options, summary, path, std::move(why));
  };
  auto fail = [&](const std::string& path, const std::string& remotePath, const base::Error& err) {
    std::lock_guard lk(reportMu);
    reportUploadFailure(options, summary, firstFailure, path, remotePath, err);
  };
  // One file's upload, counted and reported; on the walk's thread or a pool worker.
  auto uploadOne = [&](const std::string& path, const std::string& remotePath, const LocalFileInfo& info,
                       const UploadFileOpener& open) -> base::Status {
    UploadPathSummary one;
    auto record = uploadRecordFor(options, path, remotePath, info.size, [&](const std::string& p) {
      std::lock_guard lk(reportMu);
      options.resumeRefused(p);
    });
    if (auto st = uploadRegularFile(ctx, client, path, remotePath, options.progress, info, open, one, record.get());
        !st) {
      // An interrupted file is not a failed one: the whole walk ends instead.
      if (ctx.done()) return base::fail(contextError(ctx));
      fail(path, remotePath, st.error());
      return {};
    }
    std::lock_guard lk(reportMu);
    summary.files += one.files;
    summary.bytes += one.bytes;
    if (options.uploaded) options.uploaded(path, remotePath, info.size);
    return {};
  };
  // With several transfers, each file's part workers run beside those of the others: at most
  // `transfers` × `upload_parts` part uploads (and connections) at once. A part streams from its
  // file, so memory grows with the transfers by each one's read buffers, not by part sizes.
  std::optional<FilePool> pool;
  if (options.transfers > 1) pool.emplace(ctx, std::min(options.transfers, kMaxUploadTransfers));
  RemoteListings remote(options.known);

  using Action = UploadWalkAction;
  const UploadWalkVisit visit = [&](const std::string& path, const UploadWalkEntry* entry,
                                    const base::Error* err) -> base::Result<Action> {
    const bool isDirectory = entry != nullptr && entry->isDirectory();
    if (err != nullptr) {
      // A listing cut short by the interrupt is not an unreadable directory.
      if (ctx.done()) return base::fail(contextError(ctx));
      // A directory that cannot be read leaves every file in it behind: a failure, not a skip.
      if (isDirectory || path == localRoot) {
        auto relative = relativePath(localRoot, path);
        const std::string remotePath = relative ? base::cleanPath(remoteRoot + "/" + *relative) : remoteRoot;
        fail(path, remotePath, uploadError(path, remotePath, *err));
        return Action::SkipDirectory;
      }
      skip(path, {SkipReason::Unreadable, err->message()});
      return Action::Continue;
    }
    if (ctx.done()) return base::fail(contextError(ctx));
    // MkdirAll has made the root already.
    if (path == localRoot) return Action::Continue;
    if (entry != nullptr && isDownloadLeftover(*entry)) return Action::Continue;
    auto relative = relativePath(localRoot, path);
    if (!relative) return base::fail(base::wrap("make local path relative", relative.error()));
    if (auto left = filterSkip(filter.pathVerdict(*relative, isDirectory))) {
      skip(path, std::move(*left));
      return isDirectory ? Action::SkipDirectory : Action::Continue;
    }
    const std::string remotePath = base::cleanPath(remoteRoot + "/" + *relative);

    // A walk that gives no entry leaves its type to be read here.
    UploadWalkEntry examined;
    if (entry == nullptr) {
      auto info = lstatInfo(path);
      examined = walkEntry(base::lastElement(path), info ? info->mode : 0, path, nullptr);
      entry = &examined;
    }
    if (entry->isDirectory()) {
      const bool listedAsDirectory = options.skipUnchanged && remote.isDirectory(ctx, client, remotePath);
      if (!listedAsDirectory) {
        if (auto st = client.ensureDirectory(ctx, remotePath); !st) return base::fail(st.error());
      }
      std::lock_guard lk(reportMu);
      ++summary.directories;
      return Action::Continue;
    }
    if (entry->isSymlink()) {
      skip(path, {SkipReason::SymbolicLink, {}});
      return Action::Continue;
    }
    auto info = entry->info ? entry->info() : lstatInfo(path);
    if (!info) {
      skip(path, {SkipReason::NoInformation, info.error().message()});
      return Action::Continue;
    }
    if (!info->isRegular()) {
      skip(path, {SkipReason::UnsupportedType, uploadFileTypeString(info->mode)});
      return Action::Continue;
    }
    if (info->size == 0) {
      skip(path, {SkipReason::EmptyFile, {}});
      return Action::Continue;
    }
    if (auto left = filterSkip(filter.fileVerdict(info->size, info->modTime))) {
      skip(path, std::move(*left));
      return Action::Continue;
    }
    if (options.skipUnchanged) {
      auto same = remote.unchanged(ctx, client, remotePath, *info);
      if (!same) {
        if (ctx.done()) return base::fail(contextError(ctx));
        fail(path, remotePath, uploadError(path, remotePath, same.error()));
        return Action::Continue;
      }
      if (*same) {
        std::lock_guard lk(reportMu);
        ++summary.unchanged;
        if (options.unchanged) options.unchanged(path, remotePath, info->size);
        return Action::Continue;
      }
    }
    // The entry's opener holds its directory open until the upload is done with it.
    UploadFileOpener open = [opener = entry->open, path, seen = *info] {
      return opener ? opener(seen) : openUploadFile(AT_FDCWD, path, path, seen, false);
    };
    if (!pool) {
      if (auto st = uploadOne(path, remotePath, *info, open); !st) return base::fail(st.error());
      return Action::Continue;
    }
    // An interrupted file ends nothing by itself here: the walk sees the interrupt at its next entry.
    if (!pool->put(
            [&uploadOne, path, remotePath, seen = *info, open] { (void)uploadOne(path, remotePath, seen, open); }))
      return base::fail(contextError(ctx));
    return Action::Continue;
  };

  auto walked = walk(localRoot, visit);
  // Every file handed over is finished (or ended by the interrupt) before the counts are read.
  if (pool) pool->wait();
  if (!walked) return {summary, walked};
  if (ctx.done() && pool) return {summary, base::fail(contextError(ctx))};
  if (summary.failed >= 1) {
    return {summary, base::fail(base::wrapText(fmt::format("{} files failed to upload; first failure: {}",
                                                           summary.failed, firstFailure->message()),
                                               *firstFailure))};
  }
  return {summary, {}};
}

UploadPathResult uploadLocalPath(const base::Context& ctx, baidu::Remote& client, const std::string& localPath,
                                 const std::string& remotePath, const UploadPathOptions& options) {
  auto patterns = normalizeUploadExcludes(options.filter ? std::vector<std::string>{} : options.excludes);
  if (!patterns) return {{}, base::fail(patterns.error())};
  const Filter filter = options.filter ? *options.filter : Filter::excluding(*patterns);
  struct stat st {};
  if (::stat(localPath.c_str(), &st) != 0)
    return {{}, base::fail(base::wrap("stat local source", osError("stat", localPath, errno)))};
  const std::string remote = cleanUploadRemotePath(remotePath);
  // Many files each asking the membership level would double the calls of small files.
  // For as long as the client lives: a run is short beside a change of membership.
  if (options.transfers > 1 || options.skipUnchanged)
    client.keepUploadPartSize(std::chrono::steady_clock::duration::max());

  if (S_ISDIR(st.st_mode)) {
    auto absolute = absolutePath(localPath);
    if (!absolute) return {{}, base::fail(base::wrap("resolve local source", absolute.error()))};
    auto resolved = resolveLinks(*absolute);
    if (!resolved) return {{}, base::fail(base::wrap("resolve local source links", resolved.error()))};
    UploadPathOptions normalised = options;
    normalised.excludes = std::move(*patterns);
    normalised.filter = filter;
    return uploadLocalDirectory(ctx, client, *resolved, remote, standardUploadWalk, normalised);
  }
  if (!S_ISREG(st.st_mode))
    return {{}, base::fail(fmt::format("unsupported local file type: {}", shownLocalPath(localPath)))};

  UploadPathSummary summary;
  // The remote path names the file itself. An empty file goes to the client, which refuses it.
  // The source as typed may be a link to the file, so links are followed here, but the file
  // opened must still be the one examined above.
  const LocalFileInfo info = infoOf(st);
  if (auto left = filterSkip(filter.verdict(base::lastElement(localPath), false, info.size, info.modTime))) {
    reportUploadSkip(options, summary, localPath, std::move(*left));
    return {summary, {}};
  }
  if (options.skipUnchanged && info.size > 0) {
    RemoteListings listings;
    auto same = listings.unchanged(ctx, client, remote, info);
    if (!same) return {summary, base::fail(uploadError(localPath, remote, same.error()))};
    if (*same) {
      ++summary.unchanged;
      if (options.unchanged) options.unchanged(localPath, remote, info.size);
      return {summary, {}};
    }
  }
  const UploadFileOpener open = [&] { return openUploadFile(AT_FDCWD, localPath, localPath, info, true); };
  std::unique_ptr<UploadRecord> record;
  if (auto absolute = absolutePath(localPath))
    record = uploadRecordFor(options, *absolute, remote, info.size, [&options, &localPath](const std::string&) {
      // Named as typed, as every other line of a one-file upload names it.
      options.resumeRefused(localPath);
    });
  auto uploaded =
      uploadRegularFile(ctx, client, localPath, remote, options.progress, info, open, summary, record.get());
  if (uploaded && options.uploaded) options.uploaded(localPath, remote, info.size);
  return {summary, uploaded};
}

}  // namespace netdrift::transfer
