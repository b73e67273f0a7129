#include "cli/targets.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "baidu/types.h"
#include "base/path.h"

namespace netdrift::cli {

namespace {

constexpr int kNoSuchEntry = -9;

bool endsInSlash(std::string_view path) { return !path.empty() && path.back() == '/'; }

// The target without its trailing slashes; the root stays "/".
std::string_view withoutTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

base::Error inStep(std::string_view step, const base::Error& err) { return base::wrap(std::string(step), err); }

}  // namespace

base::Result<std::string> placeInTarget(std::string_view target, TargetKind kind, std::string_view sourceName) {
  if (kind == TargetKind::Directory) {
    const std::string_view dir = withoutTrailingSlashes(target);
    if (dir == "/") return "/" + std::string(sourceName);
    return std::string(dir) + "/" + std::string(sourceName);
  }
  if (endsInSlash(target)) return base::fail("not a directory");
  return std::string(target);
}

base::Result<std::string> remoteTarget(const base::Context& ctx, baidu::Remote& remote, std::string_view step,
                                       std::string_view target, std::string_view sourceName) {
  TargetKind kind = TargetKind::Missing;
  auto entry = remote.stat(ctx, withoutTrailingSlashes(target));
  if (entry) {
    kind = entry->isDirectory() ? TargetKind::Directory : TargetKind::File;
  } else if (!isMissingEntry(entry.error())) {
    return base::fail(inStep(step, entry.error()));
  }
  auto placed = placeInTarget(target, kind, sourceName);
  if (!placed) return base::fail(inStep(step, placed.error()));
  return placed;
}

base::Result<std::string> localTarget(std::string_view step, std::string_view target, std::string_view sourceName) {
  TargetKind kind = TargetKind::Missing;
  const std::string path(withoutTrailingSlashes(target));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    kind = S_ISDIR(st.st_mode) ? TargetKind::Directory : TargetKind::File;
  } else if (errno != ENOENT && errno != ENOTDIR) {
    return base::fail(inStep(step, base::osError("stat", path, errno)));
  }
  auto placed = placeInTarget(target, kind, sourceName);
  if (!placed) return base::fail(inStep(step, placed.error()));
  return placed;
}

std::string sourceName(std::string_view path) { return base::lastElement(base::cleanPath(path)); }

bool isMissingEntry(const base::Error& err) {
  if (base::is(err, baidu::errNotFound())) return true;
  const auto* api = base::as<baidu::APIError>(err);
  return api != nullptr && api->effectiveErrno() == kNoSuchEntry;
}

base::Result<std::vector<baidu::File>> listedAlone(const base::Context& ctx, baidu::Remote& remote,
                                                   std::string_view path, const base::Error& listError) {
  if (!isMissingEntry(listError)) return base::fail(listError);
  const std::string root = remote.remotePath("/");
  if (remote.remotePath(path) == root) {
    return base::fail(base::wrapText(
        fmt::format("ls {}: remote root {} does not exist; run `netdrift mkdir /` or `netdrift auth` to create it",
                    path, root),
        listError));
  }
  // The service answers a listing of a file as it does one of a missing directory.
  auto entry = remote.stat(ctx, path);
  if (!entry || entry->isDirectory()) return base::fail(listError);
  return std::vector<baidu::File>{std::move(*entry)};
}

}  // namespace netdrift::cli
