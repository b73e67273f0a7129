#include "mount/write_handle.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <vector>

#include "base/atomic_file.h"
#include "base/fd_io.h"
#include "base/outside_text.h"
#include "base/path.h"
#include "base/scope_guard.h"
#include "base/time.h"
#include "mount/dir_node.h"
#include "mount/recovery.h"
#include "transfer/download.h"
#include "transfer/range_policy.h"

namespace netdrift::mount {

namespace {

constexpr std::string_view kStagingPrefix = "netdrift-write-";
constexpr std::string_view kRecordSuffix = ".record";
// An empty, unlocked staging file this young may be one that a running mount has made and not
// yet locked.
constexpr int kNewStagingSeconds = 5;
// The record's layout: a first line, "unsaved yes" or "unsaved no", then "path " and the path
// to the end, so that any byte of a name is kept as it is.
constexpr std::string_view kRecordHead = "netdrift staging record\n";
constexpr size_t kRecordLimit = 64 << 10;

base::Status joined(std::vector<base::Error> errors) {
  if (errors.empty()) return {};
  if (errors.size() == 1) return base::fail(std::move(errors[0]));
  return base::fail(base::join(errors));
}

}  // namespace

std::string stagingRecordPath(const std::string& stagingPath) {
  return base::joinPath(base::parentDir(stagingPath),
                        "." + base::lastElement(stagingPath) + std::string(kRecordSuffix));
}

base::Status writeStagingRecord(const std::string& stagingPath, const StagingRecord& record) {
  const std::string target = stagingRecordPath(stagingPath);
  auto file = base::AtomicFile::create(base::parentDir(target), base::lastElement(target) + "-");
  if (!file) return base::fail(base::wrap("write staging record", file.error()));
  const std::string text =
      fmt::format("{}unsaved {}\npath {}", kRecordHead, record.unsaved ? "yes" : "no", record.remotePath);
  if (int err = base::writeAll(file->fd(), text)) return base::fail(base::osError("write", file->path(), err));
  if (auto st = file->commit(target); !st) return base::fail(base::wrap("write staging record", st.error()));
  return {};
}

std::optional<StagingRecord> readStagingRecord(const std::string& stagingPath) {
  const std::string path = stagingRecordPath(stagingPath);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      st.st_size <= static_cast<off_t>(kRecordLimit)) {
    text.resize(static_cast<size_t>(st.st_size));
    auto n = base::preadFull(fd, text.data(), text.size(), 0);
    text.resize(n ? *n : 0);
  }
  ::close(fd);
  std::string_view rest = text;
  if (!rest.starts_with(kRecordHead)) return std::nullopt;
  rest.remove_prefix(kRecordHead.size());
  StagingRecord record;
  if (rest.starts_with("unsaved yes\n"))
    record.unsaved = true;
  else if (!rest.starts_with("unsaved no\n"))
    return std::nullopt;
  rest.remove_prefix(rest.find('\n') + 1);
  if (!rest.starts_with("path ")) return std::nullopt;
  record.remotePath = std::string(rest.substr(5));
  return record;
}

base::Result<StagingFile> createStagingFile(const std::string& dir) {
  std::string name = base::joinPath(dir, std::string(kStagingPrefix) + "XXXXXX");
  int fd = ::mkostemp(name.data(), O_CLOEXEC);  // owner-only, made exclusively
  if (fd < 0) return base::fail(base::osError("create staging file", name, errno));
  // Held until the file is gone or preserved: a file nobody holds is one whose mount ended,
  // and the next mount takes it into the recovery directory.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::unlink(name.c_str());
    ::close(fd);
    return base::fail(base::osError("lock staging file", name, err));
  }
  // Without its record the file would be recovered whole should the mount end now, as it
  // would be were the record not written: nothing is lost either way.
  (void)writeStagingRecord(name, StagingRecord{});
  return StagingFile{fd, std::move(name)};
}

void discardStagingFile(StagingFile& file) {
  ::unlink(file.path.c_str());  // before the lock goes with the descriptor
  ::unlink(stagingRecordPath(file.path).c_str());
  if (file.fd >= 0) ::close(file.fd);
  file.fd = -1;
}

namespace {

// Takes one staging file that no process holds, examined as `st`: recovered or removed as its
// record tells.
AbandonedStagingFile takeAbandoned(const base::Context& ctx, const base::Result<std::string>& recovery,
                                   const std::string& path, const std::string& name, const struct stat& st) {
  AbandonedStagingFile found;
  found.stagedAt = path;
  const auto record = readStagingRecord(path);
  if (record) found.remotePath = record->remotePath;
  if (record && (!record->unsaved || st.st_size == 0)) {
    // Saved, a copy of the remote content, or nothing at all: no byte of the user's is only here.
    found.unsaved = false;
    if (::unlink(path.c_str()) != 0) {
      found.keptAt = path;
      found.error = base::osError("remove", path, errno);
    }
    return found;
  }
  auto [kept, error] = preserveFailedWrite(ctx, recovery, path, found.remotePath.empty() ? name : found.remotePath);
  found.keptAt = std::move(kept);
  found.error = std::move(error);
  return found;
}

// The staging file a record or a record's temporary file (".<staging name>.record...") is of.
std::string_view stagingOfRecord(std::string_view name) {
  name.remove_prefix(1);
  return name.substr(0, name.find(kRecordSuffix));
}

}  // namespace

std::vector<AbandonedStagingFile> recoverAbandonedStagingFiles(const base::Context& ctx, const LocalDirectories& dirs) {
  std::vector<AbandonedStagingFile> found;
  const std::string& dir = dirs.staging;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return found;  // nothing was ever staged there
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::string recordPrefix = "." + std::string(kStagingPrefix);
  std::vector<std::string> names, records;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view entry = e->d_name;
    if (entry.starts_with(kStagingPrefix) && entry.find('.') == std::string_view::npos)
      names.emplace_back(entry);
    else if (entry.starts_with(recordPrefix) && entry.find(kRecordSuffix) != std::string_view::npos)
      records.emplace_back(entry);
  }
  for (const auto& name : names) {
    if (ctx.done()) break;
    const std::string path = base::joinPath(dir, name);
    // Opened without following a link or waiting on a FIFO, and taken only when it is a
    // regular file of ours that no process holds.
    const int fd = ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {
    }, again{};
    const bool take = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                      ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                      // still there under its name: not uploaded and removed, nor preserved, meanwhile
                      ::fstatat(::dirfd(d), name.c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0 &&
                      again.st_ino == st.st_ino && again.st_dev == st.st_dev;
    // A record is written once the file is locked: one that has it was held and let go.
    const bool beingMade =
        st.st_size == 0 && now.tv_sec - st.st_ctim.tv_sec < kNewStagingSeconds && !readStagingRecord(path);
    if (take && !beingMade) found.push_back(takeAbandoned(ctx, dirs.recovery, path, name, st));
    ::close(fd);
  }
  // A record goes with its staging file: once that is gone (taken above, or removed by a mount
  // that ended before removing the record too), so is the record. A live one has its file.
  for (const auto& name : records) {
    if (ctx.done()) break;
    struct stat st {};
    const std::string staged(stagingOfRecord(name));
    if (::fstatat(::dirfd(d), staged.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
      ::unlinkat(::dirfd(d), name.c_str(), 0);
  }
  ::closedir(d);
  return found;
}

base::Status fillStagingFile(const base::Context& ctx, baidu::Remote& client, const baidu::File& record,
                             const StagingFile& file) {
  const auto ranges = transfer::downloadRanges(record.size, transfer::kMountConnections);
  auto download = transfer::Download::start(ctx, client, record, ranges, transfer::kMountConnections);
  if (!download) return base::fail(download.error());
  auto copied = download->writeTo(file.fd, file.path);
  if (copied) return {};
  // Staging a cut copy would upload it over the whole file at the next close.
  if (const auto* counts = base::as<transfer::SizeMismatch>(copied.error())) {
    const std::string path = base::escapeControls(record.path);
    if (counts->beyond)
      return base::fail(fmt::format("download {}: got more than {} bytes of {}", path, counts->want, counts->want));
    return base::fail(fmt::format("download {}: got {} bytes of {}", path, counts->got, counts->want));
  }
  return copied;
}

WriteHandle::WriteHandle(std::shared_ptr<FileNode> node, StagingFile file, bool dirty, bool append, baidu::File opened)
    : node_(std::move(node)),
      file_(std::move(file)),
      append_(append),
      state_(dirty ? State::Unsaved : State::Saved),
      opened_(std::move(opened)) {
  node_->fileSystem().writerOpened();
  std::lock_guard lk(mu_);
  restage(false);
}

void WriteHandle::markUnsaved() {
  if (state_.load() == State::Saved)
    state_ = State::Unsaved;
  else if (state_.load() == State::Closing)
    state_ = State::ClosingUnsaved;
}

void WriteHandle::markSaved() {
  if (state_.load() == State::Unsaved)
    state_ = State::Saved;
  else if (state_.load() == State::ClosingUnsaved)
    state_ = State::Closing;
}

bool WriteHandle::unsaved() const {
  const State s = state_.load();
  return s == State::Unsaved || s == State::ClosingUnsaved;
}

bool WriteHandle::closing() const {
  const State s = state_.load();
  return s == State::Closing || s == State::ClosingUnsaved;
}

void WriteHandle::recordUnsaved() {
  const std::string path = node_->path();
  if (recorded_.unsaved && recorded_.remotePath == path) return;
  record({path, true});
}

void WriteHandle::record(StagingRecord r) {
  if (writeStagingRecord(file_.path, r)) {
    recorded_ = std::move(r);
    return;
  }
  ::unlink(stagingRecordPath(file_.path).c_str());
  recorded_ = {};  // the next change tries again
}

void WriteHandle::restage(bool changed) {
  struct stat st {};
  if (::fstat(file_.fd, &st) != 0) return;
  std::lock_guard lk(stagedMu_);
  staged_.size = st.st_size;
  if (changed) {
    staged_.changed = true;
    staged_.mtimeSeconds = st.st_mtim.tv_sec;
    staged_.mtimeNanoseconds = static_cast<std::int32_t>(st.st_mtim.tv_nsec);
  }
}

std::optional<StagedState> WriteHandle::staged() const {
  std::lock_guard lk(stagedMu_);
  if (state_.load() == State::Released) return std::nullopt;
  return staged_;
}

WriteHandle::~WriteHandle() {
  // A handle the kernel never released (the connection ended first) keeps its bytes where
  // they are; only the descriptor goes.
  if (state_.load() == State::Released) return;
  if (file_.fd >= 0) ::close(file_.fd);
  node_->fileSystem().writerClosed();
}

base::Result<size_t> WriteHandle::read(const base::Context&, std::int64_t offset, char* buf, size_t size) {
  std::lock_guard lk(mu_);
  auto got = base::preadFull(file_.fd, buf, size, static_cast<off_t>(offset));
  if (!got) return base::fail(base::osError("read", file_.path, got.error()));
  return *got;
}

base::Status WriteHandle::readTo(const base::Context& ctx, std::int64_t offset, size_t size, const ReadSink& sink) {
  auto held = node_->fileSystem().prefetchBudget().hold(ctx, static_cast<std::int64_t>(size));
  if (!held) return base::fail(held.error());
  return Handle::readTo(ctx, offset, size, sink);
}

base::Result<size_t> WriteHandle::write(const base::Context&, std::int64_t offset, const char* data, size_t size) {
  std::lock_guard lk(mu_);
  off_t at = static_cast<off_t>(offset);
  if (append_) {
    struct stat st {};
    if (::fstat(file_.fd, &st) != 0) return base::fail(base::osError("stat", file_.path, errno));
    at = st.st_size;
  }
  if (size > 0) recordUnsaved();
  if (auto st = base::writeAt(file_.fd, file_.path, std::string_view(data, size), at); !st)
    return base::fail(st.error());
  if (size > 0) {
    markUnsaved();
    restage(true);
  }
  return size;
}

base::Status WriteHandle::setattr(const base::Context&, bool sizeGiven, std::int64_t size) {
  if (!sizeGiven) return {};
  return truncate(size);
}

base::Status WriteHandle::fsync(const base::Context& ctx) {
  auto* writeBack = node_->fileSystem().writeBack();
  if (!writeBack) return sync(ctx);
  // An fsync waits for the upload: what this handle holds unsaved is sent at once, and replaces
  // what waited in the queue; else what waits there is sent now.
  bool changed = false;
  {
    std::lock_guard lk(mu_);
    changed = unsaved();
  }
  if (auto st = sync(ctx, /*direct=*/true); !st) return st;
  if (changed) {
    writeBack->superseded(*node_);
    return {};
  }
  if (auto st = writeBack->uploadNow(ctx, *node_); !st) return st;
  std::lock_guard lk(mu_);
  if (!node_->localOnly()) opened_ = node_->info();
  return {};
}

base::Status WriteHandle::flush(const base::Context& ctx) { return sync(ctx); }

base::Status WriteHandle::truncate(std::int64_t size) {
  std::lock_guard lk(mu_);
  recordUnsaved();
  if (::ftruncate(file_.fd, static_cast<off_t>(size)) != 0)
    return base::fail(base::osError("truncate", file_.path, errno));
  markUnsaved();  // also at the same length: the next flush uploads
  restage(true);
  return {};
}

base::Result<bool> WriteHandle::setModTime(const timespec& mtime) {
  std::lock_guard lk(mu_);
  if (closing() || state_.load() == State::Released) return false;
  const timespec times[2] = {mtime, mtime};
  recordUnsaved();
  if (::futimens(file_.fd, times) != 0) return base::fail(base::osError("set the time of", file_.path, errno));
  markUnsaved();  // the time is saved by an upload
  restage(true);
  return true;
}

base::Status WriteHandle::sync(const base::Context& ctx, bool direct) {
  std::lock_guard lk(mu_);
  if (!unsaved()) return {};
  // Removed, or replaced by a rename, through the mount: nothing may bring it back.
  if (!node_->inTree()) {
    markSaved();
    record({recorded_.remotePath, false});
    return {};
  }
  struct stat st {};
  if (::fstat(file_.fd, &st) != 0) return base::fail(base::osError("stat", file_.path, errno));
  // A new file closed empty stays in the mount only (the service keeps no empty files); an
  // existing file cut to nothing is refused, so that nothing is deleted.
  FileSystem& fs = node_->fileSystem();
  if (st.st_size == 0 && node_->localOnly()) {
    if (auto* writeBack = fs.writeBack()) writeBack->cancel(*node_);  // content it had waiting is gone
    return {};
  }
  if (st.st_size == 0) return base::fail("Baidu Netdisk does not support empty files");
  if (auto* writeBack = fs.writeBack(); writeBack && !direct) return queue(*writeBack, st.st_size, st.st_mtim);
  const auto modTime = base::Time::fromUnix(st.st_mtim.tv_sec, static_cast<std::int32_t>(st.st_mtim.tv_nsec), 0);
  // Held until the node knows its record, so that a rename after it moves the uploaded file.
  auto taken = fs.beginUpload(ctx, *node_);
  if (!taken) return base::fail(taken.error());
  const std::string nodePath = *taken;
  base::ScopeGuard held([&] { fs.endUpload(nodePath); });
  if (!node_->inTree()) {  // replaced by the rename it waited for
    markSaved();
    return {};
  }
  // Once saved beside another client's file, this handle saves to its own copy there.
  const std::string path = savedAt_.empty() ? nodePath : savedAt_;
  fs.uploadStarted();
  auto saved = save(ctx, st.st_size, path, modTime);
  fs.uploadEnded();
  if (!saved) return base::fail(base::wrap(fmt::format("upload {}", path), saved.error()));
  baidu::File& uploaded = saved->file;
  // The service's answer to a creation carries its own times only; the file keeps ours.
  if (uploaded.localMtime == 0) uploaded.localMtime = modTime.unix();
  opened_ = uploaded;
  keepUploaded(fs, uploaded, file_.fd);
  if (saved->beside) {
    // The node goes on standing for its path; this content is saved to its own copy from now on.
    savedAt_ = saved->path;
    fs.notice(fmt::format("netdrift: {} was changed by another client; kept it, and saved this version as {}",
                          base::escapeControls(path), base::escapeControls(saved->path)));
  }
  fs.recordUpload(*node_, nodePath, std::move(*saved));
  markSaved();
  record({path, false});
  {
    std::lock_guard staged(stagedMu_);
    staged_.changed = false;
  }
  return {};
}

base::Result<SavedUpload> WriteHandle::save(const base::Context& ctx, std::int64_t size, const std::string& path,
                                            const base::Time& modTime) {
  return saveReplacing(node_->fileSystem().client(), ctx, file_.fd, size, path, modTime, opened_);
}

base::Status WriteHandle::queue(WriteBack& writeBack, std::int64_t size, const timespec& mtime) {
  if (auto queued = writeBack.stage(node_, file_.fd, size, mtime, opened_); !queued)
    return base::fail(base::wrap(fmt::format("upload {}", node_->path()), queued.error()));
  markSaved();
  record({recorded_.remotePath, false});  // the queue holds the bytes now
  std::lock_guard staged(stagedMu_);
  staged_.changed = false;
  return {};
}

void WriteHandle::keepIfEmpty() {
  struct stat st {};
  if (!node_->localOnly() || ::fstat(file_.fd, &st) != 0 || st.st_size != 0) return;
  // Its time from now on: the creation's, or one set while it was open.
  baidu::File info = node_->info();
  info.localMtime = st.st_mtim.tv_sec;
  node_->setInfo(std::move(info));
  if (auto parent = node_->parent()) node_->fileSystem().keepPending(*parent, node_->leafName(), node_);
}

base::Status WriteHandle::release(const base::Context& ctx) {
  {
    std::lock_guard lk(mu_);
    if (state_.load() == State::Saved)
      state_ = State::Closing;
    else if (state_.load() == State::Unsaved)
      state_ = State::ClosingUnsaved;
  }
  auto synced = sync(ctx);
  std::vector<base::Error> errors;
  bool first = false;
  {
    std::lock_guard lk(mu_);
    if (state_.load() != State::Released) {
      first = true;
      node_->fileSystem().writerClosed();
      // The staging file is moved or removed while its lock is still held, so that a mount
      // starting meanwhile never takes it for one of an ended mount.
      std::optional<base::Error> moveError;
      if (!synced) {
        // Not cut short by the request's end: the bytes are safest out of the temporary directory.
        const std::string name = node_->path();
        auto [kept, error] = preserveFailedWrite(base::Context::background(),
                                                 node_->fileSystem().directories().recovery, file_.path, name);
        moveError = std::move(error);
        if (kept == file_.path) {
          node_->fileSystem().notice(fmt::format(
              "netdrift: upload failed for {}; moving it to the recovery directory failed: {}; the bytes remain at {}",
              base::escapeControls(name), base::escapeControls(moveError ? moveError->message() : "not moved"),
              base::escapeControls(kept)));
        } else {
          node_->fileSystem().notice(fmt::format("netdrift: upload failed for {}; local recovery file: {}",
                                                 base::escapeControls(name), base::escapeControls(kept)));
        }
        errors.push_back(synced.error());
        // Bytes left in place keep the record that names them for the next mount.
        if (kept != file_.path) ::unlink(stagingRecordPath(file_.path).c_str());
      } else {
        keepIfEmpty();
        if (::unlink(file_.path.c_str()) != 0) errors.push_back(base::osError("remove", file_.path, errno));
        ::unlink(stagingRecordPath(file_.path).c_str());
      }
      if (::close(file_.fd) != 0) errors.push_back(base::osError("close", file_.path, errno));
      file_.fd = -1;
      if (moveError) errors.push_back(*moveError);
      std::lock_guard staged(stagedMu_);
      state_ = State::Released;
    }
  }
  node_->unregister(this);
  if (auto* writeBack = node_->fileSystem().writeBack(); writeBack && first) writeBack->letGo(*node_);
  return joined(std::move(errors));
}

}  // namespace netdrift::mount
