#include "transfer/download_temp.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/scope_guard.h"

namespace netdrift::transfer {

namespace {

constexpr size_t kRandomPart = 6;

bool isRandomLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes `name` when it is a leftover. It is opened without following links and locked
// without waiting: a live download holds its lock until the file is renamed or removed. The
// name must still lead to the locked file when it is removed, so that a file made since under
// that name is never taken.
bool removeIfLeftover(int dirFd, const std::string& name) {
  struct stat seen {};
  if (::fstatat(dirFd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode) ||
      seen.st_uid != ::geteuid())
    return false;
  const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  const base::ScopeGuard closer([fd] { ::close(fd); });
  struct stat held {};
  if (::fstat(fd, &held) != 0 || !sameFile(seen, held)) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  struct stat now {};
  if (::fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(now, held)) return false;
  return ::unlinkat(dirFd, name.c_str(), 0) == 0;
}

}  // namespace

bool isDownloadTempName(std::string_view name) {
  if (name.size() != kDownloadTempPrefix.size() + kRandomPart ||
      name.substr(0, kDownloadTempPrefix.size()) != kDownloadTempPrefix)
    return false;
  for (char c : name.substr(kDownloadTempPrefix.size()))
    if (!isRandomLetter(c)) return false;
  return true;
}

base::Result<base::AtomicFile> createDownloadTemp(int dirFd, const std::string& dir) {
  // A sweep may take the file in the moment between its making and its lock: then it holds
  // the lock or has removed the file already, and another is made.
  constexpr int kAttempts = 8;
  for (int i = 0; i < kAttempts; ++i) {
    auto file = dirFd == AT_FDCWD ? base::AtomicFile::create(dir, kDownloadTempPrefix)
                                  : base::AtomicFile::createAt(dirFd, dir, kDownloadTempPrefix);
    if (!file) return file;
    auto locked = file->holdLock();
    if (!locked) return base::fail(locked.error());
    if (!*locked) continue;
    struct stat st {};
    if (::fstat(file->fd(), &st) != 0) return base::fail(base::osError("stat", file->path(), errno));
    if (st.st_nlink > 0) return file;
  }
  return base::fail(
      base::Error::make(fmt::format("open {}/{}*: removed as a leftover as it was made", dir, kDownloadTempPrefix)));
}

std::vector<std::string> removeDownloadLeftovers(int dirFd) {
  std::vector<std::string> removed;
  // The listing reads through a descriptor of its own, opened again so that it has its own offset.
  const int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return removed;
  DIR* d = ::fdopendir(listFd);
  if (d == nullptr) {
    ::close(listFd);
    return removed;
  }
  std::vector<std::string> candidates;
  while (const dirent* e = ::readdir(d))
    if (isDownloadTempName(e->d_name)) candidates.emplace_back(e->d_name);
  ::closedir(d);
  for (const auto& name : candidates)
    if (removeIfLeftover(dirFd, name)) removed.push_back(name);
  return removed;
}

}  // namespace netdrift::transfer
