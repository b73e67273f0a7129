#include "transfer/download.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <optional>

#include "base/atomic_file.h"
#include "base/digest.h"
#include "base/fd_io.h"
#include "base/outside_text.h"
#include "base/user_dirs.h"
#include "transfer/download_part.h"
#include "transfer/download_temp.h"
#include "transfer/range_policy.h"

namespace netdrift::transfer {

namespace {

base::Error sizeMismatch(std::string text, std::int64_t got, std::int64_t want, bool beyond) {
  return base::Error::withPayload(std::move(text), SizeMismatch{got, want, beyond});
}

// Takes fetched ranges into the file, each batch at its own offset.
class FileRangeSink final : public RangeSink {
 public:
  FileRangeSink(int fd, std::string_view name) : fd_(fd), name_(name) {}

  base::Status write(size_t, std::int64_t offset, const char* data, size_t size) override {
    return base::writeAt(fd_, name_, std::string_view(data, size), static_cast<off_t>(offset));
  }

 private:
  int fd_;
  // A view, not a copy: the string passed as name must outlive the sink, as writeTo's parameter
  // does.
  std::string_view name_;
};

// Asked only after regular files and symbolic links are ruled out, so neither has a name here.
const char* fileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "directory";
  if (S_ISFIFO(mode)) return "named pipe";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISSOCK(mode)) return "socket";
  return "special file";
}

// Copies on the body of one answer, whose first byte is byte `got` of the file: adds to `got`
// what arrived, and sets `transport` when reading the answer failed, a fault that asking for
// the rest may mend. Bytes past the file's size are never written.
base::Status copyBody(base::HTTPResponse& from, const baidu::File& file, std::int64_t& got, const ByteWriter& write,
                      const ByteCounter& onBytes, bool& transport) {
  const std::int64_t want = file.size;
  constexpr size_t kChunk = 256 << 10;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  for (;;) {
    // One byte more than the rest is asked for, so that a body running past the size shows.
    const std::int64_t rest = want > got ? want - got : 0;
    auto n = from.read(buf.get(), static_cast<size_t>(std::min<std::int64_t>(rest + 1, kChunk)));
    if (!n) {
      transport = true;
      return base::fail(n.error());
    }
    if (*n == 0) break;
    const auto keep = static_cast<size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(*n), rest));
    if (auto st = write(buf.get(), keep); !st) return st;
    if (onBytes) onBytes(static_cast<std::int64_t>(keep));
    got += static_cast<std::int64_t>(*n);
    if (got > want)
      return base::fail(sizeMismatch(
          fmt::format("download {}: got more than {} bytes, expected {}", file.path, want, want), got, want, true));
  }
  if (got != want)
    return base::fail(
        sizeMismatch(fmt::format("download {}: got {} bytes, expected {}", file.path, got, want), got, want, false));
  return {};
}

// The size a whole file's answer announces must be the entry's.
base::Status checkAnnounced(const base::HTTPResponse& from, const baidu::File& file) {
  const std::int64_t want = file.size;
  if (auto announced = from.header("Content-Length"); !announced.empty()) {
    std::int64_t length = 0;
    auto [end, ec] = std::from_chars(announced.data(), announced.data() + announced.size(), length);
    if (ec == std::errc() && end == announced.data() + announced.size() && length != want)
      return base::fail(
          sizeMismatch(fmt::format("download {}: the answer announces {} bytes, expected {}", file.path, length, want),
                       length, want, false));
  }
  return {};
}

// The whole file over one stream, `first` its first answer (checked against `version`). A read
// that fails is followed by a request for the rest, checked as the ranged workers check theirs
// (the same range, of the same version), and attempts that bring no byte are bounded as theirs
// are. The bytes are then held to the Content-MD5 of the answers.
base::Status copyResuming(const base::Context& ctx, baidu::Remote& client, const baidu::File& file,
                          base::HTTPResponse& first, baidu::ContentVersion& version,
                          std::chrono::milliseconds retryPause, const ByteWriter& write, const ByteCounter& onBytes) {
  if (auto st = checkAnnounced(first, file); !st) return st;
  base::MD5 md5;
  const ByteWriter hashed = [&](const char* data, size_t size) {
    md5.update(data, size);
    return write(data, size);
  };
  const int attempts = FetchOptions{}.attempts;
  auto pause = retryPause;
  int failures = 0;
  std::int64_t got = 0, before = 0;
  bool transport = false;
  base::Status st = copyBody(first, file, got, hashed, onBytes, transport);
  // The connection failing after the last byte leaves nothing to ask for.
  while (!st && !(transport && got == file.size)) {
    if (!transport) return st;
    if (auto err = ctx.err()) return base::fail(*err);
    if (got > before) {
      failures = 0;
      pause = retryPause;
    } else {
      if (++failures >= attempts) return st;
      if (auto slept = base::sleepContext(ctx, pause); !slept) return slept;
      pause *= 2;
    }
    before = got;
    transport = false;
    auto rest = client.open(ctx, file, got, 0, &version);
    if (!rest) {
      // Asking again would bring the same wrong bytes, or mix two versions of the file.
      if (base::is(rest.error(), baidu::errContentChanged()) || base::is(rest.error(), baidu::errWrongRange()))
        return base::fail(rest.error());
      st = base::fail(rest.error());
      transport = true;
      continue;
    }
    st = copyBody(**rest, file, got, hashed, onBytes, transport);
    (*rest)->close();
  }
  return version.checkWhole(file.path, md5.hex());
}

// The MD5 of the first `size` bytes of the file open as `fd`.
base::Result<std::string> md5OfFile(int fd, const std::string& name, std::int64_t size) {
  constexpr size_t kChunk = 1 << 20;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  base::MD5 md5;
  for (std::int64_t at = 0; at < size;) {
    const auto want = static_cast<size_t>(std::min<std::int64_t>(size - at, kChunk));
    auto n = base::preadFull(fd, buf.get(), want, static_cast<off_t>(at));
    if (!n) return base::fail(base::osError("read", name, n.error()));
    if (*n == 0) return base::fail(fmt::format("read {}: ends at {} of {} bytes", name, at, size));
    md5.update(buf.get(), *n);
    at += static_cast<std::int64_t>(*n);
  }
  return md5.hex();
}

}  // namespace

base::Status copyWholeFile(base::HTTPResponse& from, const baidu::File& file, const ByteWriter& write,
                           const ByteCounter& onBytes) {
  if (auto st = checkAnnounced(from, file); !st) return st;
  std::int64_t got = 0;
  bool transport = false;
  return copyBody(from, file, got, write, onBytes, transport);
}

base::Status copyInOrder(const base::Context& ctx, baidu::Remote& client, const baidu::File& file,
                         const std::vector<ByteRange>& ranges, int connections, const ByteWriter& write) {
  ReorderBuffer buffer(ranges, kCatWindowPerConnection * static_cast<size_t>(connections));
  const base::Context fetchCtx = ctx.withCancel();
  baidu::ContentVersion version;
  FetchOptions options;
  options.connections = connections;
  options.version = &version;
  base::MD5 md5;
  // The workers' jobs run on a pool of this copy's own, while this thread hands the ranges on.
  base::Executor pool(ctx, static_cast<size_t>(std::max(connections, 1)));
  RangeFetch fetch(pool, fetchCtx, client, file, ranges, buffer, options, [&buffer](const base::Status& st) {
    if (!st) buffer.abandon(st.error());
  });
  auto stop = [&](base::Status result) {
    fetch.cancel();
    (void)fetch.wait();
    return result;
  };
  for (;;) {
    auto part = buffer.next(ctx);
    if (!part) return stop(base::fail(part.error()));
    if (!*part) break;
    md5.update((*part)->data.get(), (*part)->size);
    if (auto st = write((*part)->data.get(), (*part)->size); !st) return stop(st);
    buffer.recycle(std::move(**part));
  }
  if (auto fetched = fetch.wait(); !fetched) return fetched;
  return version.checkWhole(file.path, md5.hex());
}

base::Result<Download> Download::start(const base::Context& ctx, baidu::Remote& client, const baidu::File& file,
                                       std::vector<ByteRange> ranges, int connections) {
  Download d(ctx, client, file, std::move(ranges), connections);
  if (d.ranges_.empty()) {
    auto opened = client.open(ctx, file, 0, 0, d.version_.get());
    if (!opened) return base::fail(opened.error());
    d.body_ = std::move(*opened);
  }
  return d;
}

Download::~Download() {
  // A moved-from Download has a null body_, so the stream is closed once, by its last holder.
  if (body_) body_->close();
}

base::Status Download::writeTo(int fd, const std::string& name, const ByteCounter& onBytes, RangeSink* to) {
  FileRangeSink fileSink(fd, name);
  RangeSink& sink = to != nullptr ? *to : fileSink;
  if (body_) {
    std::int64_t offset = 0;
    return copyTo(
        [&](const char* data, size_t size) {
          auto st = sink.write(0, offset, data, size);
          offset += static_cast<std::int64_t>(size);
          return st;
        },
        onBytes);
  }
  FetchOptions options;
  options.connections = connections_;
  options.onBytes = onBytes;
  options.retryPause = retryPause_;
  options.version = version_.get();
  if (auto st = fetchRanges(*ctx_, *client_, file_, ranges_, sink, options); !st) return st;
  // The ranges came in any order: the digest is taken over the file once it is whole.
  if (version_->contentMD5().empty()) return {};
  auto md5 = md5OfFile(fd, name, file_.size);
  if (!md5) return base::fail(md5.error());
  return version_->checkWhole(file_.path, *md5);
}

base::Status Download::copyTo(const ByteWriter& write, const ByteCounter& onBytes) {
  if (!body_) return base::fail(fmt::format("download {}: no stream open", file_.path));
  return copyResuming(*ctx_, *client_, file_, *body_, *version_, retryPause_, write, onBytes);
}

// The bytes of `download` into a new temporary file in `dir`, renamed over `target` once they
// have all arrived and been made durable. With `dirFd` other than AT_FDCWD, `dir` is open there
// and `target` is a name in it.
static base::Status replaceWith(Download& download, const baidu::File& f, const std::string& dir,
                                const std::string& target, const DownloadOptions& options, int dirFd = AT_FDCWD) {
  auto file = createDownloadTemp(dirFd, dir);  // mode 0600
  if (!file) return base::fail(file.error());

  if (options.onStart) options.onStart(f);
  download.setRetryPause(options.retryPause);
  auto copied = download.writeTo(file->fd(), file->path(), options.onBytes);
  if (options.onCopied) options.onCopied();
  if (!copied) {
    std::vector<base::Error> errs{copied.error()};
    if (auto closed = file->close(); !closed) errs.push_back(closed.error());
    return base::fail(base::join(errs));
  }
  if (options.modTime) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(*options.modTime), 0}};
    if (::futimens(file->fd(), times) != 0) return base::fail(base::osError("set time of", file->path(), errno));
  }
  return file->commit(target);
}

namespace {

base::Status setModTime(int fd, const std::string& name, const DownloadOptions& options) {
  if (!options.modTime) return {};
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(*options.modTime), 0}};
  if (::futimens(fd, times) != 0) return base::fail(base::osError("set time of", name, errno));
  return {};
}

void tell(const DownloadOptions& options, const std::string& line) {
  if (options.notice) {
    options.notice(line);
  } else {
    fmt::print(stderr, "{}\n", line);
  }
}

std::int64_t totalLength(const std::vector<ByteRange>& ranges) {
  std::int64_t n = 0;
  for (const auto& r : ranges) n += r.length;
  return n;
}

// Bytes that no later attempt can make right: kept, they would only fail the next run again.
bool partIsWorthless(const base::Error& err) {
  return base::is(err, baidu::errCorruptTransfer()) || base::is(err, baidu::errContentChanged()) ||
         base::is(err, baidu::errVersionGone()) || base::is(err, baidu::errWrongRange());
}

// The ranges to fetch into a part that holds `done` of the file: all of them for a fresh one.
// A part found whole still has its last byte fetched again, so that its bytes are held to the
// Content-MD5 of an answer before they become the file.
std::vector<ByteRange> rangesToFetch(const baidu::File& f, const std::vector<ByteRange>& done, int connections) {
  if (done.empty()) return downloadRanges(f.size, connections);
  auto ranges = missingRanges(f.size, done, rangeChunkSize(f.size, connections, kMinRange, kMaxDownloadRange));
  if (ranges.empty() && f.size > 0) ranges.push_back({f.size - 1, 1});
  return ranges;
}

}  // namespace

// The download of `f` to the name `leaf` in `dir` (open as `dirFd`, or AT_FDCWD) through its part
// file, going on from a part left by an earlier run of the same version. `prepare` makes the
// directory once the transfer is known to start, when it may not exist yet.
static base::Status downloadThroughPart(const base::Context& ctx, baidu::Remote& client, const baidu::File& f,
                                        int dirFd, const std::string& dir, const std::string& leaf,
                                        const DownloadOptions& options,
                                        const std::function<base::Status()>& prepare = {}) {
  auto existing = PartFile::openExisting(dirFd, dir, leaf);
  if (!existing) return base::fail(existing.error());
  std::optional<PartFile> part = std::move(*existing);
  PartRecord base{f.fsID, f.size, f.md5, {}};
  if (part) {
    if (auto done = part->resumable(f)) {
      base.done = std::move(*done);
    } else {
      tell(options, fmt::format("{}: 已有的未完成下载{}，重新开始下载", base::escapeControls(part->path()),
                                part->record() ? "属于远端文件的另一个版本" : "无法继续"));
      if (auto st = part->reset(); !st) return st;
    }
  }
  std::vector<ByteRange> ranges = rangesToFetch(f, base.done, options.connections);
  // One stream is opened before the part file is made, so that a refused download leaves
  // nothing behind; ranges are requested by the workers once the file is there.
  auto download = Download::start(ctx, client, f, ranges, options.connections);
  if (!download) return base::fail(download.error());
  if (!part) {
    if (prepare) {
      if (auto st = prepare(); !st) return st;
    }
    auto made = PartFile::create(dirFd, dir, leaf);
    if (!made) return base::fail(made.error());
    part.emplace(std::move(*made));
  }

  if (options.onStart) options.onStart(f);
  // What an earlier run brought counts as arrived, so that a file's bytes add up to its size.
  if (options.onBytes && !base.done.empty()) options.onBytes(totalLength(base.done));
  download->setRetryPause(options.retryPause);
  std::vector<ByteRange> fetched = ranges.empty() ? std::vector<ByteRange>{{0, f.size}} : ranges;
  PartSink sink(*part, base, std::move(fetched));
  auto copied = download->writeTo(part->fd(), part->path(), options.onBytes, &sink);
  sink.stop();
  if (options.onCopied) options.onCopied();
  if (!copied) {
    if (partIsWorthless(copied.error())) {
      part->discard();
      return copied;
    }
    std::vector<base::Error> errs{copied.error()};
    if (auto kept = sink.flush(); !kept) errs.push_back(kept.error());
    // A part without a byte of the file is worth nothing to a later run.
    if (!part->record() || part->record()->done.empty()) part->discard();
    return base::fail(base::join(errs));
  }
  if (auto st = setModTime(part->fd(), part->path(), options); !st) return st;
  // A whole file that cannot take its place (a directory there) is not kept for another run.
  auto committed = part->commit(leaf);
  if (!committed) part->discard();
  return committed;
}

static std::string leafOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

base::Result<std::string> downloadTarget(const std::string& target) {
  constexpr int kMaxLinks = 40;  // as the kernel's own limit on a path's symbolic links
  std::string path = target;
  for (int links = 0;; ++links) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) {
        if (links == 0) return path;
        return base::fail(
            fmt::format("refusing to download to {}: it is a symbolic link to {}, which does not exist", target, path));
      }
      return base::fail(base::osError("stat", path, errno));
    }
    if (S_ISREG(st.st_mode)) return path;
    if (!S_ISLNK(st.st_mode))
      return base::fail(
          fmt::format("refusing to download to {}: it is a {}, not a regular file", target, fileKind(st.st_mode)));
    if (links == kMaxLinks) return base::fail(base::osError("stat", target, ELOOP));
    std::error_code ec;
    std::filesystem::path next = std::filesystem::read_symlink(path, ec);
    if (ec) return base::fail(base::osError("readlink", path, ec.value()));
    path = next.is_absolute() ? next.string() : (std::filesystem::path(path).parent_path() / next).string();
  }
}

base::Status downloadFile(const base::Context& ctx, baidu::Remote& client, const std::string& remotePath,
                          const std::string& localPath, const DownloadOptions& options) {
  // Checked before any request, so that a refused target costs no transfer.
  auto resolved = downloadTarget(localPath);
  if (!resolved) return base::fail(resolved.error());
  const std::string target = *resolved;
  auto f = client.stat(ctx, remotePath);
  if (!f) return base::fail(f.error());
  if (options.resume && partNamesFit(leafOf(target))) {
    const auto slash = target.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    return downloadThroughPart(ctx, client, *f, AT_FDCWD, dir, leafOf(target), options,
                               [&dir] { return base::makeDirectories(dir, 0777); });
  }
  // One stream is opened before the temporary file is made, so that a refused download leaves
  // nothing behind; ranges are requested by the workers once the file is there.
  auto download = Download::start(ctx, client, *f, downloadRanges(f->size, options.connections), options.connections);
  if (!download) return base::fail(download.error());

  const auto slash = target.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  if (auto st = base::makeDirectories(dir, 0777); !st) return st;
  return replaceWith(*download, *f, dir, target, options);
}

base::Status downloadEntry(const base::Context& ctx, baidu::Remote& client, const baidu::File& file,
                           const std::string& dir, const std::string& target, const DownloadOptions& options) {
  if (options.resume && partNamesFit(leafOf(target)))
    return downloadThroughPart(ctx, client, file, AT_FDCWD, dir, leafOf(target), options);
  auto download =
      Download::start(ctx, client, file, downloadRanges(file.size, options.connections), options.connections);
  if (!download) return base::fail(download.error());
  return replaceWith(*download, file, dir, target, options);
}

base::Status downloadEntryAt(const base::Context& ctx, baidu::Remote& client, const baidu::File& file, int dirFd,
                             const std::string& dir, const std::string& leaf, const DownloadOptions& options) {
  if (options.resume && partNamesFit(leaf)) return downloadThroughPart(ctx, client, file, dirFd, dir, leaf, options);
  auto download =
      Download::start(ctx, client, file, downloadRanges(file.size, options.connections), options.connections);
  if (!download) return base::fail(download.error());
  return replaceWith(*download, file, dir, leaf, options, dirFd);
}

}  // namespace netdrift::transfer
