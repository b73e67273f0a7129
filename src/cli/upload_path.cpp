/*
 * Copies one local file or a directory tree to a remote path through an uploadPathClient.
 * uploadLocalPath checks the exclude patterns and the source, then either sends the single file
 * with uploadRegularFile or hands the resolved root to uploadLocalDirectory together with
 * standardUploadWalk. The walk knows only the local side and calls a visit function for what it
 * finds; the visit decides whether to skip, create a remote directory or upload, and its answer
 * steers the walk. Parents are visited before their children, so a remote directory is ensured
 * before anything is put in it. The visits share one summary and the first file failure, from
 * which the final status is built.
 */
#include "cli/upload_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "base/path.h"
#include "cli/upload_exclude.h"

namespace netdrift::cli {

namespace {

using base::osError;

// Callers come here after ctx.done() and need an error to return, so a context that holds none
// yields the plain cancelled error.
base::Error contextError(const base::Context& ctx) { return ctx.err().value_or(base::ErrCanceled()); }

// For a symbolic link this gives the link's own size and mode, so a link to a regular file does
// not count as regular here.
base::Result<localFileInfo> lstatInfo(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::fail(osError("lstat", path, errno));
  return localFileInfo{static_cast<std::int64_t>(st.st_size), st.st_mode};
}

// The information is read only when asked for, and afresh on each call, so the size is the one at
// upload time and not at listing time. The lambda keeps its own copy of the path because the entry
// outlives the argument.
uploadWalkEntry walkEntry(std::string name, mode_t type, const std::string& path) {
  uploadWalkEntry entry;
  entry.name = std::move(name);
  entry.type = type & S_IFMT;
  entry.info = [path] { return lstatInfo(path); };
  return entry;
}

// None of the S_IF constants is 0, which leaves 0 free to mean that the listing did not tell the
// type.
mode_t typeOfDirent(unsigned char type) {
  switch (type) {
    case DT_DIR: return S_IFDIR;
    case DT_REG: return S_IFREG;
    case DT_LNK: return S_IFLNK;
    case DT_FIFO: return S_IFIFO;
    case DT_SOCK: return S_IFSOCK;
    case DT_CHR: return S_IFCHR;
    case DT_BLK: return S_IFBLK;
    default: return 0;
  }
}

// Avoids a doubled slash below the file system root: "/" and "a" give "/a", "/data" and "a" give
// "/data/a".
std::string childPath(const std::string& dir, const std::string& name) {
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Both fields can be filled at once: a failed open leaves the entries empty, while a read that
// breaks off midway keeps the names already seen.
struct directoryListing {
  std::vector<uploadWalkEntry> entries;  // what was read before an error, too
  std::optional<base::Error> err;
};

// Every entry of the directory, sorted by name, typed without following links.
directoryListing listDirectory(const std::string& dir) {
  directoryListing out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    out.err = osError("open", dir, errno);
    return out;
  }
  // Closes the directory on every way out of the loop. It must stay open during the loop because
  // fstatat works relative to its descriptor.
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared each time round because an earlier fstatat may have left a value in it.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) out.err = osError("readdir", dir, errno);
      break;
    }
    std::string name = e->d_name;
    // Following these two would send the walk round in the same directory or up out of the tree.
    if (name == "." || name == "..") continue;
    mode_t type = typeOfDirent(e->d_type);
    if (type == 0) {
      // File systems that do not report types in the listing.
      struct stat st {};
      if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = st.st_mode;
      } else if (errno == ENOENT) {
        continue;  // removed since the listing
      }
      // Otherwise the type stays unknown and the entry's information reports the error.
    }
    // Built in its own statement, since the next one moves the name away.
    const std::string path = childPath(dir, name);
    out.entries.push_back(walkEntry(std::move(name), type, path));
  }
  // std::string orders by unsigned bytes.
  std::sort(out.entries.begin(), out.entries.end(),
            [](const uploadWalkEntry& a, const uploadWalkEntry& b) { return a.name < b.name; });
  return out;
}

// Visits the entry, then its children by recursion. The errors returned are those the visit
// answered with; a listing error goes to the visit, which decides whether it ends the walk.
base::Status walkDirectory(const std::string& path, const uploadWalkEntry& entry, const uploadWalkVisit& visit) {
  auto answer = visit(path, &entry, nullptr);
  if (!answer) return base::fail(answer.error());
  // SkipDirectory answered for anything but a directory has no further effect: its siblings are
  // still visited.
  if (!entry.isDirectory() || *answer == uploadWalkAction::SkipDirectory) return {};
  // Listed completely before the first entry is visited, so uploads never race the listing.
  directoryListing listing = listDirectory(path);
  if (listing.err) {
    // If the answer to this second visit is Continue, the children read before the error are still
    // walked below.
    auto again = visit(path, &entry, &*listing.err);
    if (!again) return base::fail(again.error());
    if (*again == uploadWalkAction::SkipDirectory) return {};
  }
  for (const auto& child : listing.entries) {
    // An error from one child also ends the visits to its remaining siblings, and so unwinds the
    // whole recursion.
    if (auto st = walkDirectory(childPath(path, child.name), child, visit); !st) return st;
  }
  return {};
}

// `path` below `root`, both absolute: the part after the root and its slash.
base::Result<std::string> relativePath(const std::string& root, const std::string& path) {
  const std::string base = base::cleanPath(root);
  const std::string target = base::cleanPath(path);
  if (base == target) return std::string(".");
  // The closing slash keeps siblings apart: with root "/data" the prefix is "/data/", so
  // "/data/a/b" gives "a/b" but "/database" does not match. The root "/" already ends in its slash
  // and must not get a second.
  const std::string prefix = base == "/" ? base : base + "/";
  if (target.size() > prefix.size() && target.compare(0, prefix.size(), prefix) == 0) return target.substr(prefix.size());
  return base::fail(fmt::format("can't make {} relative to {}", path, root));
}

// The path made absolute against the working directory, cleaned.
base::Result<std::string> absolutePath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return base::cleanPath(path);
  // With a null buffer getcwd allocates one of the needed size, which has to be released with
  // free.
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), std::free);
  if (!cwd) return base::fail(base::Error::New("getwd: " + base::errnoText(errno)));
  return base::cleanPath(std::string(cwd.get()) + "/" + path);
}

// realpath resolves links in every element of the path, not just the last, and fails when an
// element does not exist. The buffer it allocates is released with free.
base::Result<std::string> resolveLinks(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), std::free);
  if (!real) return base::fail(osError("realpath", path, errno));
  return std::string(real.get());
}

}  // namespace

base::Status clientUploadPath::EnsureDirectory(const base::Context& ctx, std::string_view remotePath) {
  return client_.EnsureDirectory(ctx, remotePath);
}

base::Status clientUploadPath::MkdirAll(const base::Context& ctx, std::string_view remotePath) {
  return client_.MkdirAll(ctx, remotePath);
}

base::Result<baidu::File> clientUploadPath::UploadFile(const base::Context& ctx, const std::string& localPath,
                                                       std::string_view remotePath,
                                                       const baidu::UploadProgress& progress) {
  return client_.UploadFile(ctx, localPath, remotePath, progress);
}

// When the root cannot be examined there is nothing to walk, so the visit alone decides: unless it
// answers with an error, the walk counts as successful. A root that is itself a link is visited as
// a link and not entered.
base::Status standardUploadWalk(const std::string& root, const uploadWalkVisit& visit) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    const base::Error err = osError("lstat", root, errno);
    auto answer = visit(root, nullptr, &err);
    if (!answer) return base::fail(answer.error());
    return {};
  }
  return walkDirectory(root, walkEntry(base::lastElement(root), st.st_mode, root), visit);
}

std::string cleanUploadRemotePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return base::cleanPath("/" + std::string(path));
}

// With target "docs" the prefix is "/docs/", so "/docs/x/y.txt" is shown as "x/y.txt". With target
// "/" the prefix becomes "//", which no clean path starts with, and the last element is shown.
std::string uploadProgressPath(std::string_view target, std::string_view remotePath) {
  const std::string prefix = cleanUploadRemotePath(target) + "/";
  std::string_view candidate = remotePath;
  if (remotePath.substr(0, prefix.size()) == prefix) candidate.remove_prefix(prefix.size());
  // The prefix is never empty, so an unchanged candidate means that it did not match.
  if (candidate == remotePath) return base::lastElement(remotePath);
  return std::string(candidate);
}

// The nine dashes stand where permissions would be; the real permission bits are not shown. A
// regular file gives ten dashes.
std::string uploadFileTypeString(mode_t mode) {
  std::string s;
  switch (mode & S_IFMT) {
    case S_IFREG: break;
    case S_IFDIR: s = "d"; break;
    case S_IFLNK: s = "L"; break;
    case S_IFBLK: s = "D"; break;
    case S_IFIFO: s = "p"; break;
    case S_IFSOCK: s = "S"; break;
    case S_IFCHR: s = "Dc"; break;
    default: s = "?"; break;
  }
  if (s.empty()) s = "-";
  return s + "---------";
}

// The count rises even when no callback is set, so the summary does not depend on anyone
// listening.
void reportUploadSkip(const uploadPathOptions& options, uploadPathSummary& summary, const std::string& localPath,
                      const std::string& reason) {
  ++summary.Skipped;
  if (options.Skipped) options.Skipped(localPath, reason);
}

void reportUploadFailure(const uploadPathOptions& options, uploadPathSummary& summary,
                         std::optional<base::Error>& firstFailure, const std::string& localPath,
                         const std::string& remotePath, const base::Error& err) {
  // Later failures are only counted and passed to the callback; the final message of the directory
  // upload quotes this first one.
  if (!firstFailure) firstFailure = err;
  ++summary.Failed;
  if (options.Failed) options.Failed(localPath, remotePath, err);
}

// The summary changes only on success; counting a failure is left to the caller. The bytes added
// are the size in `info`, not what the client reported as sent.
base::Status uploadRegularFile(const base::Context& ctx, uploadPathClient& client, const std::string& localPath,
                               const std::string& remotePath, const uploadPathProgress& progress,
                               const localFileInfo& info, uploadPathSummary& summary) {
  const std::int64_t size = info.size;
  // Shows the file at 0% before the client's first report. An empty file has no progress to show.
  if (progress && size > 0) progress(localPath, remotePath, 0, size);
  // Written by the client's workers, read here once UploadFile has returned.
  std::atomic<bool> reachedTotal{false};
  const baidu::UploadProgress report = [&](std::int64_t sent, std::int64_t total) {
    // Holds the state of the latest report, not whether the total was ever reached: 10 of 10
    // followed by 4 of 10 clears it, and the closing report below is then sent.
    reachedTotal.store(sent >= total);
    if (progress) progress(localPath, remotePath, sent, total);
  };
  auto uploaded = client.UploadFile(ctx, localPath, remotePath, report);
  if (!uploaded) return base::fail(base::wrap(fmt::format("upload {} to {}", localPath, remotePath), uploaded.error()));
  // The display must end at 100% even when the client's last report stopped short of it.
  if (progress && size > 0 && !reachedTotal.load()) progress(localPath, remotePath, size, size);
  ++summary.Files;
  summary.Bytes += size;
  return {};
}

// If the remote root cannot be made, nothing is walked and the summary is all zeros. File failures
// do not stop the walk, but they turn the final status into an error.
uploadPathResult uploadLocalDirectory(const base::Context& ctx, uploadPathClient& client, const std::string& localRoot,
                                      const std::string& remoteRoot, const uploadWalk& walk,
                                      const uploadPathOptions& options) {
  if (auto st = client.MkdirAll(ctx, remoteRoot); !st) return {{}, st};
  uploadPathSummary summary;
  summary.Directories = 1;
  std::optional<base::Error> firstFailure;

  using action = uploadWalkAction;
  const uploadWalkVisit visit = [&](const std::string& path, const uploadWalkEntry* entry,
                                    const base::Error* err) -> base::Result<action> {
    const bool isDirectory = entry != nullptr && entry->isDirectory();
    if (err != nullptr) {
      // A listing cut short by the interrupt is not an unreadable directory.
      if (ctx.done()) return base::fail(contextError(ctx));
      reportUploadSkip(options, summary, path, kSkipUnreadable + err->message());
      // Drops the children that were read before the listing failed. The directory was already
      // counted when first visited, so it appears under both Directories and Skipped.
      return isDirectory ? action::SkipDirectory : action::Continue;
    }
    if (ctx.done()) return base::fail(contextError(ctx));
    // MkdirAll has made the root already.
    if (path == localRoot) return action::Continue;
    auto relative = relativePath(localRoot, path);
    if (!relative) return base::fail(base::wrap("make local path relative", relative.error()));
    // Tested before the type and before any remote call, so an excluded directory is neither
    // created remotely nor entered, and an excluded link is reported as excluded.
    if (matchesUploadExclude(*relative, options.Excludes)) {
      reportUploadSkip(options, summary, path, kSkipExcluded);
      return isDirectory ? action::SkipDirectory : action::Continue;
    }
    // With remote root "/backup", "a/b.txt" goes to "/backup/a/b.txt". Cleaning removes the
    // doubled slash that a remote root of "/" would leave.
    const std::string remotePath = base::cleanPath(remoteRoot + "/" + *relative);

    // A walk that gives no entry leaves its type to be read here.
    uploadWalkEntry examined;
    if (entry == nullptr) {
      auto info = lstatInfo(path);
      // If lstat fails the type is 0, neither directory nor link, so the entry falls through to
      // the information check below, which reports the error.
      examined = walkEntry(base::lastElement(path), info ? info->mode : 0, path);
      entry = &examined;
    }
    if (entry->isDirectory()) {
      // Unlike a failed file, a remote directory that cannot be ensured ends the whole walk.
      if (auto st = client.EnsureDirectory(ctx, remotePath); !st) return base::fail(st.error());
      ++summary.Directories;
      return action::Continue;
    }
    // Must come before the regular-file check, which would report a link as an unsupported type.
    if (entry->isSymlink()) {
      reportUploadSkip(options, summary, path, kSkipSymlink);
      return action::Continue;
    }
    auto info = entry->info ? entry->info() : lstatInfo(path);
    if (!info) {
      reportUploadSkip(options, summary, path, kSkipNoInfo + info.error().message());
      return action::Continue;
    }
    // The mode just read decides, since the listed type may be unknown or out of date by now.
    if (!info->isRegular()) {
      reportUploadSkip(options, summary, path, kSkipUnsupported + uploadFileTypeString(info->mode));
      return action::Continue;
    }
    if (info->size == 0) {
      reportUploadSkip(options, summary, path, kSkipEmpty);
      return action::Continue;
    }
    if (auto st = uploadRegularFile(ctx, client, path, remotePath, options.Progress, *info, summary); !st) {
      // An interrupted file is not a failed one: the whole walk ends instead.
      if (ctx.done()) return base::fail(contextError(ctx));
      reportUploadFailure(options, summary, firstFailure, path, remotePath, st.error());
    }
    return action::Continue;
  };

  // An error that ended the walk takes precedence over failed files, and the counts so far go back
  // with it.
  if (auto st = walk(localRoot, visit); !st) return {summary, st};
  // reportUploadFailure raises the count and stores the first failure together, so firstFailure is
  // set whenever this holds.
  if (summary.Failed >= 1) {
    return {summary, base::fail(base::wrapText(fmt::format("{} files failed to upload; first failure: {}", summary.Failed,
                                                           firstFailure->message()),
                                               *firstFailure))};
  }
  return {summary, {}};
}

uploadPathResult uploadLocalPath(const base::Context& ctx, uploadPathClient& client, const std::string& localPath,
                                 const std::string& remotePath, const uploadPathOptions& options) {
  // A bad pattern is refused before the source is looked at or anything is sent.
  auto patterns = normalizeUploadExcludes(options.Excludes);
  if (!patterns) return {{}, base::fail(patterns.error())};
  struct stat st {};
  if (::stat(localPath.c_str(), &st) != 0)
    return {{}, base::fail(base::wrap("stat local source", osError("stat", localPath, errno)))};
  const std::string remote = cleanUploadRemotePath(remotePath);

  if (S_ISDIR(st.st_mode)) {
    auto absolute = absolutePath(localPath);
    if (!absolute) return {{}, base::fail(base::wrap("resolve local source", absolute.error()))};
    // The walk does not enter a root that is a link, so a source given as a link to a directory
    // has to be resolved first.
    auto resolved = resolveLinks(*absolute);
    if (!resolved) return {{}, base::fail(base::wrap("resolve local source links", resolved.error()))};
    // A copy, because the caller's options are const; the callbacks come along with it.
    uploadPathOptions normalised = options;
    normalised.Excludes = std::move(*patterns);
    return uploadLocalDirectory(ctx, client, *resolved, remote, standardUploadWalk, normalised);
  }
  if (!S_ISREG(st.st_mode)) return {{}, base::fail(fmt::format("unsupported local file type: {}", localPath))};

  uploadPathSummary summary;
  // A single file has no source root to be relative to, so the patterns see only its last element.
  // Being excluded is a skip, not an error.
  if (matchesUploadExclude(base::lastElement(localPath), *patterns)) {
    reportUploadSkip(options, summary, localPath, kSkipExcluded);
    return {summary, {}};
  }
  // The remote path names the file itself. An empty file goes to the client, which refuses it.
  auto uploaded = uploadRegularFile(ctx, client, localPath, remote, options.Progress,
                                    localFileInfo{static_cast<std::int64_t>(st.st_size), st.st_mode}, summary);
  // A failure here shows only in the status; summary.Failed stays 0.
  return {summary, uploaded};
}

}  // namespace netdrift::cli
