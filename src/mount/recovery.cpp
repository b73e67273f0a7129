#include "mount/recovery.h"

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "base/path.h"
#include "base/user_dirs.h"

namespace netdrift::mount {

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

std::pair<std::string, std::optional<base::Error>> preserveFailedWrite(const std::string& localPath,
                                                                       std::string_view remotePath) {
  auto dir = recoveryDirectory();
  if (!dir) return {localPath, dir.error()};
  if (auto made = base::makeDirectories(*dir, 0700); !made) return {localPath, made.error()};
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::string target = base::joinPath(*dir, recoveryFileName(now, remotePath));
  if (std::rename(localPath.c_str(), target.c_str()) != 0) {
    return {localPath, base::osError(fmt::format("rename {}", localPath), target, errno)};
  }
  return {target, std::nullopt};
}

}  // namespace netdrift::mount
