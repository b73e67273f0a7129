#include "base/atomic_file.h"

#include <fcntl.h>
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
void syncDirectory(const std::string& dir) {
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
  return AtomicFile(fd, std::move(path), dir);
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), dir_(std::move(other.dir_)) {
  other.path_.clear();
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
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
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    const int err = errno;
    return fail(stepError(AtomicFileStep::Rename, "rename", path_ + " " + target, err));
  }
  path_.clear();
  syncDirectory(dir_);
  return {};
}

}  // namespace netdrift::base
