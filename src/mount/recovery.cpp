#include "mount/recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/path.h"
#include "base/user_dirs.h"

namespace netdrift::mount {

namespace {

// A descriptor closed on every way out.
struct fdCloser {
  int fd = -1;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

base::Status writeAll(int fd, const std::string& path, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::osError("write", path, errno));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

base::Status copyContent(const base::Context& ctx, int in, const std::string& from, int out, const std::string& to) {
  std::unique_ptr<char[]> buf(new char[1 << 20]);
  for (;;) {
    if (auto err = ctx.err()) return base::fail(*err);
    ssize_t n = ::read(in, buf.get(), 1 << 20);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::osError("read", from, errno));
    }
    if (n == 0) return {};
    if (auto st = writeAll(out, to, buf.get(), static_cast<size_t>(n)); !st) return st;
  }
}

std::string directoryOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The copy behind a move across file systems. The bytes reach `to` only whole and on disk:
// written under a temporary name in the same directory, synced, renamed, and the directory
// synced. Anything that fails removes what was made, so `to` is either complete or absent.
base::Status copyDurably(const base::Context& ctx, const std::string& from, const std::string& to) {
  fdCloser in{::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (in.fd < 0) return base::fail(base::osError("open", from, errno));
  const std::string dir = directoryOf(to);
  std::string temporary = base::joinPath(dir, ".netdrift-copy-XXXXXX");
  fdCloser out{::mkostemp(temporary.data(), O_CLOEXEC)};  // owner-only, like the staging file
  if (out.fd < 0) return base::fail(base::osError("create", temporary, errno));
  std::string placed = temporary;  // what to remove when a later step fails
  auto st = copyContent(ctx, in.fd, from, out.fd, temporary);
  if (st && ::fsync(out.fd) != 0) st = base::fail(base::osError("sync", temporary, errno));
  if (st && ::close(std::exchange(out.fd, -1)) != 0) st = base::fail(base::osError("close", temporary, errno));
  if (st) {
    if (std::rename(temporary.c_str(), to.c_str()) == 0) placed = to;
    else st = base::fail(base::osError(fmt::format("rename {}", temporary), to, errno));
  }
  if (st) {
    fdCloser d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (d.fd < 0 || ::fsync(d.fd) != 0) st = base::fail(base::osError("sync", dir, errno));
  }
  if (!st) ::unlink(placed.c_str());
  return st;
}

}  // namespace

base::Result<std::string> recoveryDirectory() {
  auto cache = base::userCacheDir();
  if (!cache) return base::fail(cache.error());
  return base::joinPath(*cache, "netdrift/failed-writes");
}

std::string recoveryFileName(const timespec& now, std::string_view remotePath) {
  std::tm local{};
  ::localtime_r(&now.tv_sec, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  std::string base = base::lastElement(remotePath);
  for (char& c : base)
    if (c == '/') c = '_';
  if (base.empty() || base == ".") base = "remote-file";
  return fmt::format("{}.{:09d}-{}", stamp, now.tv_nsec, base);
}

base::Status moveFile(const base::Context& ctx, const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return {};
  if (errno != EXDEV) return base::fail(base::osError(fmt::format("rename {}", from), to, errno));
  // The temporary directory is often a tmpfs, gone at the next boot: the bytes are copied.
  if (auto st = copyDurably(ctx, from, to); !st)
    return base::fail(base::wrap(fmt::format("copy {}", from), st.error()));
  if (::unlink(from.c_str()) != 0) return base::fail(base::osError("remove", from, errno));
  return {};
}

std::pair<std::string, std::optional<base::Error>> preserveFailedWrite(const base::Context& ctx,
                                                                       const std::string& localPath,
                                                                       std::string_view remotePath) {
  auto dir = recoveryDirectory();
  if (!dir) return {localPath, dir.error()};
  if (auto made = base::makeDirectories(*dir, 0700); !made) return {localPath, made.error()};
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::string target = base::joinPath(*dir, recoveryFileName(now, remotePath));
  if (auto moved = moveFile(ctx, localPath, target); !moved) {
    // Only a copy whose source could not be removed is at the target.
    const bool copied = ::access(target.c_str(), F_OK) == 0;
    return {copied ? target : localPath, moved.error()};
  }
  return {target, std::nullopt};
}

}  // namespace netdrift::mount
