#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

namespace netdrift::base {

namespace {

// "op path: reason", carrying the step.
Error stepError(AtomicFileStep::Kind kind, std::string_view op, const std::string& path, int err) {
  return Error::withPayload(osError(op, path, err).message(), AtomicFileStep{kind, err});
}

// Makes a rename in `dir` durable: without it a crash soon after can bring the old file back.
void syncDirectory(int dirFd, const std::string& dir) {
  if (dirFd != AT_FDCWD) {
    (void)::fsync(dirFd);
    return;
  }
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

Result<AtomicFile> AtomicFile::create(const std::string& dir, std::string_view prefix) {
  std::string path = dir + "/" + std::string(prefix) + "XXXXXX";
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return fail(osError("open", dir + "/" + std::string(prefix) + "*", errno));
  std::string name = path;
  return AtomicFile(fd, std::move(path), dir, AT_FDCWD, std::move(name));
}

Result<AtomicFile> AtomicFile::createAt(int dirFd, const std::string& dir, std::string_view prefix) {
  // The random part as mkstemp makes it, which has no form relative to a directory.
  static constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr int kAttempts = 100;
  int err = EEXIST;
  for (int i = 0; i < kAttempts && err == EEXIST; ++i) {
    unsigned char random[6];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      err = errno;
      break;
    }
    std::string name(prefix);
    for (unsigned char r : random) name += kLetters[r % kLetters.size()];
    const int fd = ::openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      std::string path = dir + "/" + name;
      return AtomicFile(fd, std::move(path), dir, dirFd, std::move(name));
    }
    err = errno;
  }
  return fail(osError("open", dir + "/" + std::string(prefix) + "*", err));
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      dir_(std::move(other.dir_)),
      dirFd_(other.dirFd_),
      name_(std::move(other.name_)),
      lockFd_(std::exchange(other.lockFd_, -1)) {
  other.path_.clear();
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlinkat(dirFd_, name_.c_str(), 0);
  if (lockFd_ >= 0) ::close(lockFd_);
}

Result<bool> AtomicFile::holdLock() {
  if (lockFd_ >= 0) return true;
  // A duplicate shares the lock of the open file, and outlives the close before the rename.
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(osError("lock", path_, errno));
  int rc = 0;
  while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return false;
    return fail(osError("lock", path_, err));
  }
  lockFd_ = fd;
  return true;
}

Status AtomicFile::close() {
  if (fd_ < 0) return {};
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return fail(stepError(AtomicFileStep::Close, "close", path_, errno));
  return {};
}

Status AtomicFile::commit(const std::string& target) {
  std::vector<Error> errs;
  // The content must be on disk before the rename makes it the file: otherwise a crash can leave
  // the new name over an empty or partial file where the old one was intact.
  if (fd_ >= 0 && ::fsync(fd_) != 0) errs.push_back(stepError(AtomicFileStep::Sync, "fsync", path_, errno));
  if (auto st = close(); !st) errs.push_back(st.error());
  if (!errs.empty()) return fail(join(errs));
  if (::renameat(dirFd_, name_.c_str(), dirFd_, target.c_str()) != 0) {
    const int err = errno;
    const std::string shown = dirFd_ == AT_FDCWD ? target : dir_ + "/" + target;
    return fail(stepError(AtomicFileStep::Rename, "rename", path_ + " " + shown, err));
  }
  path_.clear();
  if (lockFd_ >= 0) ::close(std::exchange(lockFd_, -1));
  syncDirectory(dirFd_, dir_);
  return {};
}

}  // namespace netdrift::base
