#include "mount/file_node.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "baidu/content_check.h"
#include "base/entry_name.h"
#include "base/fd_io.h"
#include "base/outside_text.h"
#include "base/path.h"
#include "base/scope_guard.h"
#include "mount/dir_node.h"
#include "mount/errors.h"
#include "mount/write_back.h"
#include "mount/write_handle.h"

namespace netdrift::mount {

KeptBytes::~KeptBytes() { ::close(fd_); }

void FileNode::readerOpened() {
  std::lock_guard lk(mu_);
  ++readers_;
}

void FileNode::readerClosed() {
  std::shared_ptr<const KeptBytes> last;  // closed after the lock
  std::lock_guard lk(mu_);
  if (--readers_ == 0) last = std::move(kept_);
}

std::shared_ptr<const KeptBytes> FileNode::keptBytes() const {
  std::lock_guard lk(mu_);
  return kept_;
}

base::Status FileNode::keepForReaders(const base::Context& ctx) {
  baidu::File record;
  {
    std::lock_guard lk(mu_);
    if (readers_ == 0 || kept_ || info_.fsID == 0) return {};
    record = info_;
  }
  auto staging = createStagingFile(fs_->directories().staging);
  if (!staging) return base::fail(staging.error());
  // Nameless at once: neither a recovery of a later mount nor anyone else finds it.
  ::unlink(staging->path.c_str());
  if (auto st = stage(ctx, record, *staging); !st) {
    ::close(staging->fd);
    return base::fail(base::wrap(fmt::format("keep the bytes of the open file {}", path()), st.error()));
  }
  auto kept = std::make_shared<const KeptBytes>(staging->fd, record.size);
  std::lock_guard lk(mu_);
  if (readers_ > 0 && !kept_) kept_ = std::move(kept);
  return {};
}

namespace {
// Copies the content of `record` into `staging` from the content cache when it holds all of it;
// false, with the staging file left empty, when it does not.
bool stageFromCache(FileSystem& fs, const baidu::File& record, const StagingFile& staging) {
  auto* cache = fs.contentCache();
  if (!cache || record.fsID == 0 || record.path.empty() || record.size <= 0) return false;
  const cache::Version version = cache::Version::of(record);
  if (!cache->holds(record.path, version, 0, record.size)) return false;
  constexpr std::int64_t kChunk = std::int64_t{1} << 20;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  for (std::int64_t at = 0; at < record.size; at += kChunk) {
    const auto n = static_cast<size_t>(std::min(kChunk, record.size - at));
    auto hit = cache->read(record.path, version, at, buf.get(), n);
    if (!hit || !*hit || base::pwriteAll(staging.fd, {buf.get(), n}, static_cast<off_t>(at)) != 0) {
      (void)::ftruncate(staging.fd, 0);  // evicted meanwhile, or the disk failed: fetched instead
      return false;
    }
  }
  return true;
}
}  // namespace

void keepUploaded(FileSystem& fs, const baidu::File& record, int fd) {
  auto* cache = fs.contentCache();
  if (!cache || record.fsID == 0 || record.path.empty() || record.isDirectory()) return;
  struct stat st {};
  // Bytes that are not the size stored are not of that version.
  if (::fstat(fd, &st) != 0 || st.st_size != record.size) return;
  cache->keepWhole(record.path, cache::Version::of(record), fd);
}

// The content of `record` in `staging`: from the content cache where it holds it, else fetched.
base::Status FileNode::stage(const base::Context& ctx, const baidu::File& record, const StagingFile& staging) {
  if (stageFromCache(*fs_, record, staging)) return {};
  return fillStagingFile(ctx, fs_->client(), record, staging);
}

namespace {
constexpr auto kWriterReleaseWait = std::chrono::seconds(1);

// Stages the content that waits in the write-back queue, which is newer than the service's.
base::Status copyWaiting(const FileNode::Waiting& waiting, const StagingFile& staging) {
  std::string buf(std::size_t{1} << 20, '\0');
  for (std::int64_t at = 0; at < waiting.bytes->size();) {
    auto got = base::preadFull(waiting.bytes->fd(), buf.data(), buf.size(), static_cast<off_t>(at));
    if (!got) return base::fail(base::osError("read the waiting upload for", staging.path, got.error()));
    if (*got == 0) break;
    if (auto st = base::writeAt(staging.fd, staging.path, std::string_view(buf.data(), *got), static_cast<off_t>(at));
        !st)
      return st;
    at += static_cast<std::int64_t>(*got);
  }
  return {};
}

// The answer was of another version than the one read, or there is none under its id any more.
bool versionMismatch(const base::Error& err) {
  return base::is(err, baidu::errContentChanged()) || base::is(err, baidu::errVersionGone());
}
}  // namespace

Attributes FileNode::attr() const {
  std::shared_ptr<WriteHandle> writer;
  Attributes a;
  {
    std::lock_guard lk(mu_);
    a.size = info_.size;
    fillTimes(a, info_);
    if (shownTime_ != 0) a.mtimeSeconds = shownTime_;
    if (waiting_) {
      a.size = waiting_->bytes->size();
      a.mtimeSeconds = waiting_->mtimeSeconds;
      a.mtimeNanoseconds = waiting_->mtimeNanoseconds;
    }
    writer = active_.lock();
  }
  a.ino = inode(path());
  a.mode = S_IFREG | 0644;
  // A file being written shows what it will be once saved.
  if (writer) {
    if (auto staged = writer->staged()) {
      a.size = staged->size;
      if (staged->changed) {
        a.mtimeSeconds = staged->mtimeSeconds;
        a.mtimeNanoseconds = staged->mtimeNanoseconds;
      }
    }
  }
  return a;
}

void FileNode::setWaiting(std::optional<Waiting> waiting) {
  std::optional<Waiting> old;  // its descriptor closed after the lock
  std::lock_guard lk(mu_);
  old = std::exchange(waiting_, std::move(waiting));
}

std::optional<FileNode::Waiting> FileNode::waiting() const {
  std::lock_guard lk(mu_);
  return waiting_;
}

void FileNode::setUploaded(baidu::File info, baidu::UploadPlan checksums) {
  {
    std::lock_guard lk(mu_);
    checksumsOf_ = info.fsID;
    checksums_ = std::move(checksums);
    info_ = std::move(info);
    shownTime_ = 0;
  }
  fs_->invalidatePages(id());
}

bool FileNode::pageCacheable() const {
  if (!fs_->contentCache()) return false;
  std::lock_guard lk(mu_);
  return info_.fsID != 0 && !active_.lock() && !preparing_;
}

bool FileNode::pagesCurrent() {
  std::lock_guard lk(mu_);
  const bool current = pagesID_ == info_.fsID && pagesSize_ == info_.size && pagesMD5_ == info_.md5;
  pagesID_ = info_.fsID;
  pagesSize_ = info_.size;
  pagesMD5_ = info_.md5;
  return current;
}

base::Status FileNode::setModTime(const base::Context& ctx, const timespec& mtime) {
  if (fs_->readOnly()) return base::fail(errnoError(EROFS));
  if (auto handle = activeHandle()) {
    auto given = handle->setModTime(mtime);
    if (!given) return base::fail(given.error());
    if (*given) return {};
  }
  if (auto* writeBack = fs_->writeBack(); writeBack && writeBack->waiting(*this)) {
    writeBack->timeSet(*this, mtime);  // sent with the upload that waits
    return {};
  }
  std::optional<baidu::UploadPlan> checksums;
  baidu::File uploaded;
  {
    std::lock_guard lk(mu_);
    const bool known = checksums_ && info_.fsID != 0 && checksumsOf_ == info_.fsID && checksums_->size == info_.size;
    if (!known) {
      // Only the whole content sent again could set it on the service: this node shows it.
      shownTime_ = mtime.tv_sec;
      return {};
    }
    checksums = checksums_;
    uploaded = info_;
  }
  auto taken = fs_->beginUpload(ctx, *this);
  if (!taken) return base::fail(taken.error());
  const std::string path = *taken;
  base::ScopeGuard gate([&] { fs_->endUpload(path); });
  // Made again only over the very version this mount uploaded: another client's newer file at
  // the path would otherwise be replaced by the old content.
  auto held = heldAt(fs_->client(), ctx, uploaded, path);
  if (!held) return base::fail(base::wrap(fmt::format("set the time of {}", path), held.error()));
  if (!*held) {
    // Shown as the service has it, here and in the kept listing, which would otherwise hand the
    // old record back to the next lookup.
    auto now = statIfPresent(fs_->client(), ctx, path);
    if (now && *now && !(*now)->isDirectory()) {
      baidu::File record = **now;
      record.serverFilename = leafName();
      setInfo(record);
      if (auto dir = parent()) dir->listingPut(record);
    }
    std::lock_guard lk(mu_);
    checksums_.reset();
    shownTime_ = mtime.tv_sec;
    return {};
  }
  auto made = fs_->client().recreate(ctx, *checksums, path, base::Time::fromUnix(mtime.tv_sec, 0, 0));
  if (!made) return base::fail(base::wrap(fmt::format("set the time of {}", path), made.error()));
  made->localMtime = mtime.tv_sec;  // the answer carries the service's own times only
  if (auto* cache = fs_->contentCache(); cache && made->path == uploaded.path)
    cache->carryOver(uploaded.path, cache::Version::of(uploaded), cache::Version::of(*made));
  SavedUpload saved;
  saved.target = saved.path = path;
  saved.file = std::move(*made);
  saved.checksums = std::move(*checksums);
  fs_->recordUpload(*this, path, std::move(saved));
  return {};
}

bool FileNode::localOnly() const {
  std::lock_guard lk(mu_);
  return info_.fsID == 0;
}

bool FileNode::savedHere(std::int64_t fsID) const {
  std::lock_guard lk(mu_);
  return fsID != 0 && checksums_ && checksumsOf_ == fsID;
}

base::Result<std::optional<baidu::File>> FileNode::refresh(const base::Context& ctx) {
  auto dir = parent();
  if (!dir) return std::optional<baidu::File>();  // removed through the mount
  auto entries = dir->listing(ctx, std::chrono::milliseconds(0));
  if (!entries) return base::fail(entries.error());
  auto found = entryNamed(**entries, leafName());
  if (!found || found->isDirectory()) return std::optional<baidu::File>();
  setInfo(*found);
  return found;
}

baidu::File FileNode::info() const {
  std::lock_guard lk(mu_);
  return info_;
}

void FileNode::setInfo(baidu::File info) {
  bool changed = false;
  {
    std::lock_guard lk(mu_);
    if (info.fsID != info_.fsID) shownTime_ = 0;  // other content: the time set on the old one goes with it
    changed = info.fsID != info_.fsID || info.size != info_.size || info.md5 != info_.md5;
    info_ = std::move(info);
  }
  // Pages the kernel keeps of the old content would otherwise be read by those who have it open.
  if (changed) fs_->invalidatePages(id());
}

void FileNode::registerNew(const std::shared_ptr<WriteHandle>& handle) {
  std::lock_guard lk(mu_);
  active_ = handle;
}

void FileNode::unregister(const WriteHandle* handle) {
  {
    std::lock_guard lk(mu_);
    if (active_.lock().get() == handle) active_.reset();
    writerGone_.notify_all();
  }
  // What the writer left in the kernel's pages is not known to be the service's content.
  if (fs_->contentCache()) {
    forgetPages();
    fs_->invalidatePages(id());
  }
}

void FileNode::forgetPages() {
  std::lock_guard lk(mu_);
  pagesID_ = pagesSize_ = 0;
  pagesMD5_.clear();
}

std::shared_ptr<WriteHandle> FileNode::activeHandle() const {
  std::lock_guard lk(mu_);
  return active_.lock();
}

base::Result<std::shared_ptr<Handle>> FileNode::open(const base::Context& ctx, int flags) {
  const int mode = flags & O_ACCMODE;
  if (mode == O_WRONLY || mode == O_RDWR) return openForWriting(ctx, flags);
  // With contents kept, the first read of a file is one request for its bytes: its link was
  // asked with its neighbours' in the directory.
  if (fs_->contentCache())
    if (auto dir = parent()) dir->askLinksNear(ctx, leafName(), info().fsID);
  return std::make_shared<ReadHandle>(shared_from_this());
}

base::Result<std::shared_ptr<Handle>> FileNode::openForWriting(const base::Context& ctx, int flags) {
  if (fs_->readOnly()) return base::fail(errnoError(EROFS));
  // Held before the record is read: an upload under way is waited for, so that the content is
  // staged over the version it leaves on the service. The write handle lets go at its release.
  auto* writeBack = fs_->writeBack();
  if (writeBack) writeBack->hold(*this);
  base::ScopeGuard held([&] {
    if (writeBack) writeBack->letGo(*this);
  });
  baidu::File record;
  {
    // Checked and reserved in one step, so that two opens cannot both pass while the first
    // is still downloading the content. The kernel releases a closed file after close(2) has
    // returned: a writer that closes and opens again at once finds its old handle still
    // registered for a moment, so a registered writer gets a short while to go.
    // Registered before the lock is taken and dropped after it is let go: the callback takes it.
    auto wake = ctx.onDone([this] {
      std::lock_guard lock(mu_);
      writerGone_.notify_all();
    });
    std::unique_lock lk(mu_);
    const bool free =
        writerGone_.wait_for(lk, kWriterReleaseWait, [&] { return ctx.done() || (!active_.lock() && !preparing_); });
    if (!free || ctx.done()) return base::fail(errnoError(EBUSY));
    preparing_ = true;
    record = info_;
  }
  auto prepared = [&]() -> base::Result<std::shared_ptr<WriteHandle>> {
    auto staging = createStagingFile(fs_->directories().staging);
    if (!staging) return base::fail(staging.error());
    const bool truncate = (flags & O_TRUNC) != 0;
    if (auto waiting = this->waiting(); waiting && !truncate) {
      if (auto st = copyWaiting(*waiting, *staging); !st) {
        discardStagingFile(*staging);
        return base::fail(st.error());
      }
    } else if (!truncate && record.size > 0) {
      auto st = stage(ctx, record, *staging);
      // The version known is no longer the service's: the one it holds now is the one opened.
      if (!st && !ctx.done() && versionMismatch(st.error())) {
        auto now = refresh(ctx);
        if (now && *now && ::ftruncate(staging->fd, 0) == 0) {
          record = **now;
          st = record.size > 0 ? stage(ctx, record, *staging) : base::Status{};
        }
      }
      if (!st) {
        discardStagingFile(*staging);
        return base::fail(st.error());
      }
    }
    return std::make_shared<WriteHandle>(shared_from_this(), std::move(*staging), truncate, (flags & O_APPEND) != 0,
                                         record);
  }();
  std::lock_guard lk(mu_);
  preparing_ = false;
  writerGone_.notify_all();
  if (!prepared) return base::fail(prepared.error());
  active_ = *prepared;
  held.dismiss();
  return std::shared_ptr<Handle>(*prepared);
}

base::Status FileNode::setattr(const base::Context& ctx, bool sizeGiven, std::int64_t size) {
  if (fs_->readOnly() && sizeGiven) return base::fail(errnoError(EROFS));
  if (!sizeGiven) return {};
  if (auto handle = activeHandle()) return handle->truncate(size);
  return truncateUnopened(ctx, size);
}

base::Status FileNode::truncateUnopened(const base::Context& ctx, std::int64_t size) {
  if (size < 0) return base::fail(errnoError(EINVAL));
  if (size == attr().size) return {};
  if (size == 0 && !localOnly()) {
    // As a truncating open closed empty: the service keeps no empty file, and deleting the
    // stored one would lose it.
    fs_->notice(fmt::format("netdrift: {}: Baidu Netdisk does not support empty files; the stored content stays",
                            base::escapeControls(path())));
    return base::fail(errnoError(EPERM));
  }
  // Staged, cut or extended and uploaded as through a write open closed at once.
  auto opened = openForWriting(ctx, O_WRONLY | (size == 0 ? O_TRUNC : 0));
  if (!opened) return base::fail(opened.error());
  auto& handle = static_cast<WriteHandle&>(**opened);
  auto cut = handle.truncate(size);
  auto released = handle.release(ctx);
  if (!cut) return cut;
  return released;
}

base::Status FileNode::fsync(const base::Context& ctx) {
  auto handle = activeHandle();
  if (handle) return handle->fsync(ctx);
  // Closed and waiting to be uploaded: fsync waits for the upload and reports it.
  if (auto* writeBack = fs_->writeBack()) return writeBack->uploadNow(ctx, *this);
  return {};
}

// ---- handles ----

base::Result<size_t> Handle::write(const base::Context&, std::int64_t, const char*, size_t) {
  return base::fail(errnoError(EBADF));
}
base::Status Handle::setattr(const base::Context&, bool, std::int64_t) { return base::fail(errnoError(EBADF)); }
base::Status Handle::readTo(const base::Context& ctx, std::int64_t offset, size_t size, const ReadSink& sink) {
  std::unique_ptr<char[]> buf(new char[size]);  // uninitialised: only the bytes read are handed on
  auto n = read(ctx, offset, buf.get(), size);
  if (!n) return base::fail(n.error());
  sink({buf.get(), *n});
  return {};
}
base::Status Handle::fsync(const base::Context&) { return {}; }
base::Status Handle::flush(const base::Context&) { return {}; }
base::Status Handle::release(const base::Context&) { return {}; }

base::Result<size_t> ReadHandle::read(const base::Context& ctx, std::int64_t offset, char* buf, size_t size) {
  size_t got = 0;
  auto st = readTo(ctx, offset, size, [&](std::string_view bytes) {
    if (!bytes.empty()) std::memcpy(buf, bytes.data(), bytes.size());
    got = bytes.size();
  });
  if (!st) return base::fail(st.error());
  return got;
}

namespace {

// The very bytes a read handle reads: one id, one size, one MD5.
bool sameBytes(const baidu::File& a, const baidu::File& b) {
  return a.fsID == b.fsID && a.size == b.size && a.md5 == b.md5;
}

}  // namespace

namespace {
// Files up to this size are fetched whole at their first read when contents are kept: one
// request, and every later read of them local.
constexpr std::int64_t kWholeFileAtOnce = std::int64_t{1} << 20;
}  // namespace

ReadHandle::ReadHandle(std::shared_ptr<FileNode> file)
    : file_(std::move(file)),
      readAhead_(file_->fileSystem().client(), file_->fileSystem().prefetchBudget()),
      record_(file_->info()),
      pinned_(file_->fileSystem().contentCache() ? record_.path : std::string()) {
  file_->readerOpened();
  if (!pinned_.empty()) file_->fileSystem().contentCache()->pin(pinned_);
}

ReadHandle::~ReadHandle() {
  if (!pinned_.empty()) file_->fileSystem().contentCache()->unpin(pinned_);
  file_->readerClosed();
}

base::Status ReadHandle::readCached(const base::Context& ctx, cache::ContentCache& cache, const baidu::File& record,
                                    std::int64_t offset, size_t length, const ReadSink& sink) {
  const cache::Version version = cache::Version::of(record);
  std::unique_ptr<char[]> buf(new char[length]);  // uninitialised: handed on only when filled
  auto hit = cache.read(record.path, version, offset, buf.get(), length);
  if (hit && *hit) {
    served_ = true;
    sink({buf.get(), length});
    return {};
  }
  buf.reset();
  if (record.size <= kWholeFileAtOnce) {
    return readAhead_.readTo(ctx, record, 0, static_cast<size_t>(record.size), [&](std::string_view whole) {
      cache.keep(record.path, version, 0, whole);
      const auto from = std::min(whole.size(), static_cast<size_t>(offset));
      const std::string_view bytes = whole.substr(from, length);
      if (!bytes.empty()) served_ = true;
      sink(bytes);
    });
  }
  return readAhead_.readTo(ctx, record, offset, length, [&](std::string_view bytes) {
    cache.keep(record.path, version, offset, bytes);
    if (!bytes.empty()) served_ = true;
    sink(bytes);
  });
}

baidu::File ReadHandle::version() {
  const baidu::File now = file_->info();
  const bool saved = file_->savedHere(now.fsID);
  std::lock_guard lk(mu_);
  if (!served_.load() || saved || sameBytes(now, record_)) record_ = now;
  return record_;
}

base::Status ReadHandle::readOf(const base::Context& ctx, const baidu::File& record, std::int64_t offset, size_t size,
                                const ReadSink& sink) {
  if (offset < 0 || offset >= record.size) {  // no request past the end
    sink({});
    return {};
  }
  const auto length =
      static_cast<size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(size), record.size - offset));
  if (auto kept = file_->keptBytes()) {  // the service's file is gone: its bytes are here
    std::unique_ptr<char[]> buf(new char[length]);
    auto got = base::preadFull(kept->fd(), buf.get(), length, static_cast<off_t>(offset));
    if (!got) return base::fail(base::osError("read kept bytes of", record.path, got.error()));
    sink({buf.get(), *got});
    return {};
  }
  if (auto* cache = file_->fileSystem().contentCache(); cache && record.fsID != 0 && !record.path.empty())
    return readCached(ctx, *cache, record, offset, length, sink);
  return readAhead_.readTo(ctx, record, offset, length, [&](std::string_view bytes) {
    if (!bytes.empty()) served_ = true;
    sink(bytes);
  });
}

base::Status ReadHandle::readWaiting(const FileNode::Waiting& waiting, std::int64_t offset, size_t size,
                                     const ReadSink& sink) {
  const std::int64_t end = waiting.bytes->size();
  if (offset < 0 || offset >= end) {
    sink({});
    return {};
  }
  const auto length = static_cast<size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(size), end - offset));
  std::unique_ptr<char[]> buf(new char[length]);
  auto got = base::preadFull(waiting.bytes->fd(), buf.get(), length, static_cast<off_t>(offset));
  if (!got) return base::fail(base::osError("read the waiting upload of", "file", got.error()));
  sink({buf.get(), *got});
  return {};
}

base::Status ReadHandle::readTo(const base::Context& ctx, std::int64_t offset, size_t size, const ReadSink& sink) {
  if (auto waiting = file_->waiting()) return readWaiting(*waiting, offset, size, sink);
  const baidu::File record = version();
  auto st = readOf(ctx, record, offset, size, sink);
  if (st || ctx.done() || !versionMismatch(st.error())) return st;
  // The version read is not the service's any more: one new look at the directory tells what is
  // there now, for this read and for every open after it.
  auto now = file_->refresh(ctx);
  if (!now) return st;
  if (!*now) return base::fail(errnoError(ESTALE));  // gone, or no longer a file
  if (sameBytes(**now, record)) return st;           // listed as before: not the version's fault
  {
    std::lock_guard lk(mu_);
    if (served_.load() && !file_->savedHere((*now)->fsID)) return base::fail(errnoError(ESTALE));
    record_ = **now;
  }
  return readOf(ctx, **now, offset, size, sink);
}

}  // namespace netdrift::mount
