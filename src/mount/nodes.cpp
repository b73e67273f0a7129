#include "mount/nodes.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "base/path.h"
#include "mount/errors.h"
#include "mount/write_handle.h"

namespace netdrift::mount {

std::uint64_t inode(std::string_view path) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : path) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// ---- the file system ----

FileSystem::FileSystem(std::shared_ptr<baidu::Client> client, bool readOnly, NoticeSink notice)
    : client_(std::move(client)), readOnly_(readOnly), notice_(std::move(notice)) {}

void FileSystem::notice(const std::string& line) const {
  if (notice_) return notice_(line);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

std::shared_ptr<DirNode> FileSystem::root() { return std::make_shared<DirNode>(shared_from_this(), "/"); }

std::shared_ptr<Node> FileSystem::node(const std::string& path, const baidu::File& record) {
  if (record.isDirectory()) return std::make_shared<DirNode>(shared_from_this(), path);
  return std::make_shared<FileNode>(shared_from_this(), path, record);
}

// ---- directories ----

Attributes DirNode::attr() const {
  Attributes a;
  a.ino = inode(name_);
  a.mode = S_IFDIR | 0755;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  a.mtimeSeconds = now.tv_sec;
  a.mtimeNanoseconds = static_cast<std::int32_t>(now.tv_nsec);
  return a;
}

std::string DirNode::childPath(std::string_view child) const { return base::cleanPath(name_ + "/" + std::string(child)); }

base::Result<std::shared_ptr<Node>> DirNode::lookup(const base::Context& ctx, std::string_view child) {
  auto& client = fs_->client();
  auto entry = client.stat(ctx, childPath(child));
  if (!entry) {
    if (base::is(entry.error(), baidu::errNotFound())) return base::fail(errnoError(ENOENT));
    return base::fail(entry.error());
  }
  return fs_->node(client.apiPath(entry->path), *entry);
}

base::Result<std::vector<DirEntry>> DirNode::readDirAll(const base::Context& ctx) {
  auto& client = fs_->client();
  auto files = client.list(ctx, name_);
  if (!files) return base::fail(files.error());
  std::vector<DirEntry> entries;
  entries.reserve(files->size());
  for (const auto& f : *files) entries.push_back({inode(client.apiPath(f.path)), f.isDirectory(), f.name()});
  return entries;
}

base::Result<std::shared_ptr<Node>> DirNode::mkdir(const base::Context& ctx, std::string_view child) {
  if (fs_->readOnly()) return base::fail(errnoError(EROFS));
  const std::string path = childPath(child);
  auto made = fs_->client().mkdir(ctx, path);
  if (!made) return base::fail(made.error());
  return fs_->node(path, *made);
}

base::Result<std::pair<std::shared_ptr<FileNode>, std::shared_ptr<WriteHandle>>> DirNode::create(const base::Context&,
                                                                                        std::string_view child) {
  if (fs_->readOnly()) return base::fail(errnoError(EROFS));
  const std::string path = childPath(child);
  auto staging = createStagingFile();
  if (!staging) return base::fail(staging.error());
  baidu::File info;
  info.path = fs_->client().remotePath(path);
  info.serverFilename = std::string(child);
  auto file = std::make_shared<FileNode>(fs_, path, std::move(info));
  auto handle = std::make_shared<WriteHandle>(file, std::move(*staging), /*dirty=*/true, /*append=*/false);
  file->registerNew(handle);
  return std::make_pair(std::move(file), std::move(handle));
}

base::Status DirNode::remove(const base::Context& ctx, std::string_view child, bool directory) {
  if (fs_->readOnly()) return base::fail(errnoError(EROFS));
  auto& client = fs_->client();
  const std::string path = childPath(child);
  if (directory) {
    auto entries = client.list(ctx, path);
    if (!entries) return base::fail(entries.error());
    if (!entries->empty()) return base::fail(errnoError(ENOTEMPTY));
  }
  return client.deletePath(ctx, path);
}

namespace {

base::Result<std::optional<baidu::File>> statIfPresent(baidu::Client& client, const base::Context& ctx,
                                                       const std::string& path) {
  auto entry = client.stat(ctx, path);
  if (entry) return std::optional<baidu::File>(std::move(*entry));
  if (base::is(entry.error(), baidu::errNotFound())) return std::optional<baidu::File>();
  return base::fail(entry.error());
}

}  // namespace

base::Status DirNode::rename(const base::Context& ctx, std::string_view oldName, const Node& target,
                         std::string_view newName) {
  if (fs_->readOnly()) return base::fail(errnoError(EROFS));
  const auto* targetDir = dynamic_cast<const DirNode*>(&target);
  if (!targetDir) return base::fail(errnoError(ENOTDIR));
  auto& client = fs_->client();
  const std::string from = childPath(oldName);
  const std::string to = targetDir->childPath(newName);
  if (from == to) return {};

  // rename(2) replaces what is at the target; editors, rsync and atomic saves rely on it.
  auto existing = statIfPresent(client, ctx, to);
  if (!existing) return base::fail(existing.error());
  if (!*existing) return client.move(ctx, from, to);
  auto source = statIfPresent(client, ctx, from);
  if (!source) return base::fail(source.error());
  if (!*source) return base::fail(errnoError(ENOENT));

  const bool sourceIsDir = (*source)->isDirectory();
  const bool targetIsDir = (*existing)->isDirectory();
  if (!sourceIsDir && targetIsDir) return base::fail(errnoError(EISDIR));
  if (sourceIsDir && !targetIsDir) return base::fail(errnoError(ENOTDIR));
  if (!sourceIsDir) return client.moveReplacing(ctx, from, to);  // one call: the target is never missing
  auto inTarget = client.list(ctx, to);
  if (!inTarget) return base::fail(inTarget.error());
  if (!inTarget->empty()) return base::fail(errnoError(ENOTEMPTY));
  // An empty directory holds nothing to lose if the move after its removal fails.
  if (auto st = client.deletePath(ctx, to); !st) return st;
  return client.move(ctx, from, to);
}

// ---- files ----

namespace {
constexpr auto kWriterReleaseWait = std::chrono::seconds(1);
}  // namespace

Attributes FileNode::attr() const {
  std::lock_guard lk(mu_);
  Attributes a;
  a.ino = inode(name_);
  a.mode = S_IFREG | 0644;
  a.size = info_.size;
  for (std::int64_t t : {info_.localMtime, info_.serverMtime, info_.mtime}) {
    if (t != 0) {
      a.mtimeSeconds = t;
      break;
    }
  }
  return a;
}

baidu::File FileNode::info() const {
  std::lock_guard lk(mu_);
  return info_;
}

void FileNode::setInfo(baidu::File info) {
  std::lock_guard lk(mu_);
  info_ = std::move(info);
}

void FileNode::registerNew(const std::shared_ptr<WriteHandle>& handle) {
  std::lock_guard lk(mu_);
  active_ = handle;
}

void FileNode::unregister(const WriteHandle* handle) {
  std::lock_guard lk(mu_);
  if (active_.lock().get() == handle) active_.reset();
  writerGone_.notify_all();
}

std::shared_ptr<WriteHandle> FileNode::activeHandle() const {
  std::lock_guard lk(mu_);
  return active_.lock();
}

base::Result<std::shared_ptr<Handle>> FileNode::open(const base::Context& ctx, int flags) {
  const int mode = flags & O_ACCMODE;
  if (mode == O_WRONLY || mode == O_RDWR) return openForWriting(ctx, flags);
  return std::make_shared<ReadHandle>(shared_from_this());
}

base::Result<std::shared_ptr<Handle>> FileNode::openForWriting(const base::Context& ctx, int flags) {
  if (fs_->readOnly()) return base::fail(errnoError(EROFS));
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
    const bool free = writerGone_.wait_for(lk, kWriterReleaseWait, [&] {
      return ctx.done() || (!active_.lock() && !preparing_);
    });
    if (!free || ctx.done()) return base::fail(errnoError(EBUSY));
    preparing_ = true;
    record = info_;
  }
  auto prepared = [&]() -> base::Result<std::shared_ptr<WriteHandle>> {
    auto staging = createStagingFile();
    if (!staging) return base::fail(staging.error());
    const bool truncate = (flags & O_TRUNC) != 0;
    if (!truncate && record.size > 0) {
      if (auto st = fillStagingFile(ctx, fs_->client(), record, *staging); !st) {
        discardStagingFile(*staging);
        return base::fail(st.error());
      }
    }
    return std::make_shared<WriteHandle>(shared_from_this(), std::move(*staging), truncate,
                                         (flags & O_APPEND) != 0);
  }();
  std::lock_guard lk(mu_);
  preparing_ = false;
  writerGone_.notify_all();
  if (!prepared) return base::fail(prepared.error());
  active_ = *prepared;
  return std::shared_ptr<Handle>(*prepared);
}

base::Status FileNode::setattr(const base::Context&, bool sizeGiven, std::int64_t size) {
  if (fs_->readOnly() && sizeGiven) return base::fail(errnoError(EROFS));
  if (!sizeGiven) return {};
  auto handle = activeHandle();
  if (!handle) return base::fail(errnoError(EBADF));
  return handle->truncate(size);
}

base::Status FileNode::fsync(const base::Context& ctx) {
  auto handle = activeHandle();
  if (!handle) return {};
  return handle->sync(ctx);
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

base::Status ReadHandle::readTo(const base::Context& ctx, std::int64_t offset, size_t size, const ReadSink& sink) {
  const baidu::File record = file_->info();
  if (offset < 0 || offset >= record.size) {  // no request past the end
    sink({});
    return {};
  }
  const auto length = static_cast<size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(size), record.size - offset));
  return readAhead_.readTo(ctx, record, offset, length, sink);
}

}  // namespace netdrift::mount
