#include "mount/recovery.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "base/fd_io.h"
#include "base/path.h"
#include "base/scope_guard.h"
#include "base/user_dirs.h"

namespace netdrift::mount {

namespace {

base::Status copyContent(const base::Context& ctx, int in, const std::string& from, int out, const std::string& to) {
  std::unique_ptr<char[]> buf(new char[1 << 20]);
  for (;;) {
    if (auto err = ctx.err()) return base::fail(*err);
    auto n = base::readSome(in, buf.get(), 1 << 20);
    if (!n) return base::fail(base::osError("read", from, n.error()));
    if (*n == 0) return {};
    if (int err = base::writeAll(out, std::string_view(buf.get(), *n)))
      return base::fail(base::osError("write", to, err));
  }
}

// The copy behind a move across file systems. The bytes reach `to` only whole and on disk:
// written under a temporary name in the same directory, synced, renamed, and the directory
// synced. Anything that fails removes what was made, so `to` is either complete or absent.
base::Status copyDurably(const base::Context& ctx, const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return base::fail(base::osError("open", from, errno));
  base::ScopeGuard closeIn([in] { ::close(in); });
  const std::string dir = base::parentDir(to);
  std::string temporary = base::joinPath(dir, ".netdrift-copy-XXXXXX");
  int out = ::mkostemp(temporary.data(), O_CLOEXEC);  // owner-only, like the staging file
  if (out < 0) return base::fail(base::osError("create", temporary, errno));
  base::ScopeGuard closeOut([&out] {
    if (out >= 0) ::close(out);
  });
  std::string placed = temporary;  // what to remove when a later step fails
  auto st = copyContent(ctx, in, from, out, temporary);
  if (st && ::fsync(out) != 0) st = base::fail(base::osError("sync", temporary, errno));
  if (st && ::close(std::exchange(out, -1)) != 0) st = base::fail(base::osError("close", temporary, errno));
  if (st) {
    if (std::rename(temporary.c_str(), to.c_str()) == 0)
      placed = to;
    else
      st = base::fail(base::osError(fmt::format("rename {}", temporary), to, errno));
  }
  if (st) {
    const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0 || ::fsync(d) != 0) st = base::fail(base::osError("sync", dir, errno));
    if (d >= 0) ::close(d);
  }
  if (!st) ::unlink(placed.c_str());
  return st;
}

}  // namespace

LocalDirectories LocalDirectories::fromEnvironment() {
  const char* tmp = std::getenv("TMPDIR");
  return {tmp && *tmp ? tmp : "/tmp", recoveryDirectory(base::userCacheDir())};
}

base::Result<std::string> recoveryDirectory(const base::Result<std::string>& cache) {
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
                                                                       const base::Result<std::string>& dir,
                                                                       const std::string& localPath,
                                                                       std::string_view remotePath) {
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
