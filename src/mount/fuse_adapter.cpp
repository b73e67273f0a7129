#define FUSE_USE_VERSION 312
#include "mount/fuse_adapter.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <unordered_set>
#include <vector>

#include "base/log.h"
#include "mount/errors.h"
#include "mount/write_handle.h"

namespace netdrift::mount {

// A directory's entries, taken when reading starts at offset 0 and served by index.
struct DirListing {
  std::vector<std::shared_ptr<Node>> entries;
};

namespace {

// Requests the kernel may have in flight in the background (reads ahead, releases).
constexpr unsigned kMaxBackground = 64;

FUSEAdapter& adapterOf(fuse_req_t req) { return *static_cast<FUSEAdapter*>(fuse_req_userdata(req)); }

// How long the kernel may keep what it was told.
double kernelTimeout(const FUSEAdapter& a) {
  return std::chrono::duration<double>(a.fileSystem().freshness().attributes).count();
}

// One kernel request: its context, cancelled when the kernel interrupts the request, and its
// one reply. The interrupt callback is unregistered before any reply, since replying frees
// the request.
class Request {
 public:
  // `operation` on the node `id` (on its entry `name`, when given) names the request in the
  // verbose log, should it fail.
  Request(fuse_req_t req, const char* operation, fuse_ino_t id, const char* name = nullptr)
      : req_(req), ctx_(base::Context::background().withCancel()), operation_(operation), id_(id), name_(name) {
    fuse_req_interrupt_func(req_, &Request::interrupted, this);
  }
  ~Request() {
    if (!replied_) fail(EIO);  // a path that forgot to answer must not leave the caller waiting
  }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const base::Context& ctx() const { return ctx_; }
  FUSEAdapter& adapter() const { return adapterOf(req_); }

  void fail(int number) { fuse_reply_err(settle(), number); }
  void fail(const base::Error& err) {
    const int number = kernelErrno(err);
    if (base::logging()) traceFailure(operation_, subject(), number, err);
    fail(number);
  }
  // A rename names its target too.
  void alsoAt(fuse_ino_t id, const char* name) {
    toID_ = id;
    toName_ = name;
  }
  void ok() { fuse_reply_err(settle(), 0); }
  void reply(const base::Status& st) { st ? ok() : fail(st.error()); }
  // False when the kernel no longer waits for the answer (the request was interrupted).
  bool entry(const fuse_entry_param& e) { return fuse_reply_entry(settle(), &e) == 0; }
  bool create(const fuse_entry_param& e, const fuse_file_info& fi) { return fuse_reply_create(settle(), &e, &fi) == 0; }
  bool open(const fuse_file_info& fi) { return fuse_reply_open(settle(), &fi) == 0; }
  void attr(const struct stat& st) { fuse_reply_attr(settle(), &st, kernelTimeout(adapter())); }
  void buf(const char* data, size_t size) { fuse_reply_buf(settle(), data, size); }
  // False when the kernel no longer waits for the answer.
  bool listed(const char* data, size_t size) { return fuse_reply_buf(settle(), data, size) == 0; }
  void written(size_t n) { fuse_reply_write(settle(), n); }
  void statfs(const struct statvfs& st) { fuse_reply_statfs(settle(), &st); }

 private:
  static void interrupted(fuse_req_t, void* self) { static_cast<Request*>(self)->ctx_.cancel(); }
  fuse_req_t settle() {
    fuse_req_interrupt_func(req_, nullptr, nullptr);
    replied_ = true;
    return req_;
  }
  // The path the request is about, as the node is named now.
  std::string pathOf(fuse_ino_t id, const char* name) const {
    auto node = adapter().nodes().get(id);
    std::string path = node ? node->path() : fmt::format("<node {}>", id);
    if (!name) return path;
    return path == "/" ? path + name : path + "/" + name;
  }
  std::string subject() const {
    std::string s = pathOf(id_, name_);
    if (toName_) s += " -> " + pathOf(toID_, toName_);
    return s;
  }

  fuse_req_t req_;
  base::Context ctx_;
  bool replied_ = false;
  const char* operation_;
  fuse_ino_t id_;
  const char* name_;
  fuse_ino_t toID_ = 0;
  const char* toName_ = nullptr;
};

// Times as the service keeps one for a file (its modification time) stand for all three;
// blocks are counted as du(1) and stat(1) count them.
struct stat toStat(const Attributes& a) {
  struct stat st {};
  st.st_ino = a.ino;
  st.st_mode = a.mode;
  st.st_nlink = 1;
  st.st_size = a.size;
  st.st_blocks = (a.size + 511) / 512;
  st.st_blksize = 4096;
  st.st_mtim.tv_sec = a.mtimeSeconds;
  st.st_mtim.tv_nsec = a.mtimeNanoseconds;
  st.st_atim = st.st_mtim;
  st.st_ctim = st.st_mtim;
  return st;
}

fuse_entry_param entryOf(const FUSEAdapter& a, std::uint64_t id, const Node& node) {
  fuse_entry_param e{};
  e.ino = id;
  e.attr = toStat(node.attr());
  e.attr_timeout = kernelTimeout(a);
  e.entry_timeout = kernelTimeout(a);
  return e;
}

std::shared_ptr<DirNode> dirOf(FUSEAdapter& a, fuse_ino_t id) {
  return std::dynamic_pointer_cast<DirNode>(a.nodes().get(id));
}
std::shared_ptr<FileNode> fileOf(FUSEAdapter& a, fuse_ino_t id) {
  return std::dynamic_pointer_cast<FileNode>(a.nodes().get(id));
}

// The handle objects behind the kernel's file handles.
using HandleRef = std::shared_ptr<Handle>;
Handle& handleOf(const fuse_file_info* fi) { return **reinterpret_cast<HandleRef*>(fi->fh); }
HandleRef share(const fuse_file_info* fi) { return *reinterpret_cast<HandleRef*>(fi->fh); }
std::uint64_t keep(FUSEAdapter& a, HandleRef handle) {
  auto* ref = new HandleRef(std::move(handle));
  a.opened(ref);
  return reinterpret_cast<std::uint64_t>(ref);
}
HandleRef take(FUSEAdapter& a, const fuse_file_info* fi) {
  auto* ref = reinterpret_cast<HandleRef*>(fi->fh);
  a.closed(ref);
  HandleRef handle = std::move(*ref);
  delete ref;
  return handle;
}

// A node that the kernel was told about but never learned: its lookup is not counted.
void replyEntry(Request& r, const std::shared_ptr<Node>& node) {
  const std::uint64_t id = r.adapter().nodes().remember(node);
  if (!r.entry(entryOf(r.adapter(), id, *node))) r.adapter().nodes().forget(id, 1);
}

// ---- operations ----

void opInit(void*, fuse_conn_info* conn) {
  // O_TRUNC reaches open, so that a truncating open never downloads the old content and its
  // size change comes with a handle.
  if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  // One listing hands the kernel every child's attributes, so that ls -l and du ask nothing
  // more; always, not only when the kernel guesses that lookups will follow.
  if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
  conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
  conn->max_background = kMaxBackground;
  conn->congestion_threshold = kMaxBackground * 3 / 4;
}

void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Request r(req, "lookup", parent, name);
  auto dir = dirOf(r.adapter(), parent);
  if (!dir) return r.fail(ENOTDIR);
  auto node = dir->lookup(r.ctx(), name);
  if (!node) {
    // A name that is not there is remembered by the kernel as long as one that is.
    if (kernelErrno(node.error()) == ENOENT && kernelTimeout(r.adapter()) > 0) {
      fuse_entry_param none{};
      none.entry_timeout = kernelTimeout(r.adapter());
      (void)r.entry(none);
      return;
    }
    return r.fail(node.error());
  }
  replyEntry(r, *node);
}

void opForget(fuse_req_t req, fuse_ino_t id, uint64_t lookups) {
  adapterOf(req).nodes().forget(id, lookups);
  fuse_reply_none(req);
}

void opForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  auto& nodes = adapterOf(req).nodes();
  for (size_t i = 0; i < count; ++i) nodes.forget(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void opGetattr(fuse_req_t req, fuse_ino_t id, fuse_file_info*) {
  Request r(req, "getattr", id);
  auto node = r.adapter().nodes().get(id);
  if (!node) return r.fail(ENOENT);
  r.attr(toStat(node->attr()));
}

// The modification time a setattr asks for, if any.
std::optional<timespec> requestedModTime(const struct stat* attr, int toSet) {
  if (toSet & FUSE_SET_ATTR_MTIME_NOW) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
  }
  if (toSet & FUSE_SET_ATTR_MTIME) return attr->st_mtim;
  return std::nullopt;
}

void opSetattr(fuse_req_t req, fuse_ino_t id, struct stat* attr, int toSet, fuse_file_info* fi) {
  Request r(req, "setattr", id);
  auto node = r.adapter().nodes().get(id);
  if (!node) return r.fail(ENOENT);
  const bool sizeGiven = (toSet & FUSE_SET_ATTR_SIZE) != 0;
  const auto mtime = requestedModTime(attr, toSet);
  // Modes and owners are answered as any file's here: accepted, and shown as they always are.
  if (auto file = std::dynamic_pointer_cast<FileNode>(node)) {
    auto st =
        fi ? handleOf(fi).setattr(r.ctx(), sizeGiven, attr->st_size) : file->setattr(r.ctx(), sizeGiven, attr->st_size);
    if (!st) return r.fail(st.error());
    if (mtime) {
      if (auto set = file->setModTime(r.ctx(), *mtime); !set) return r.fail(set.error());
    }
  } else if (sizeGiven) {
    return r.fail(EISDIR);
  } else if (auto dir = std::dynamic_pointer_cast<DirNode>(node); dir && mtime) {
    if (auto set = dir->setModTime(*mtime); !set) return r.fail(set.error());
  }
  r.attr(toStat(node->attr()));
}

void opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
  Request r(req, "mkdir", parent, name);
  auto dir = dirOf(r.adapter(), parent);
  if (!dir) return r.fail(ENOTDIR);
  auto node = dir->mkdir(r.ctx(), name);
  if (!node) return r.fail(node.error());
  replyEntry(r, *node);
}

void opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Request r(req, "unlink", parent, name);
  auto dir = dirOf(r.adapter(), parent);
  if (!dir) return r.fail(ENOTDIR);
  r.reply(dir->remove(r.ctx(), name, false));
}

void opRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Request r(req, "rmdir", parent, name);
  auto dir = dirOf(r.adapter(), parent);
  if (!dir) return r.fail(ENOTDIR);
  r.reply(dir->remove(r.ctx(), name, true));
}

void opRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
              unsigned int flags) {
  Request r(req, "rename", parent, name);
  r.alsoAt(newParent, newName);
  auto dir = dirOf(r.adapter(), parent);
  if (!dir) return r.fail(ENOTDIR);
  auto target = r.adapter().nodes().get(newParent);
  if (!target) return r.fail(ENOENT);
  if (flags & RENAME_EXCHANGE) return r.fail(EINVAL);  // the service cannot swap two entries
  if (flags & RENAME_NOREPLACE) {
    auto targetDir = std::dynamic_pointer_cast<DirNode>(target);
    if (!targetDir) return r.fail(ENOTDIR);
    auto existing = targetDir->lookup(r.ctx(), newName);
    if (existing) return r.fail(EEXIST);
    if (kernelErrno(existing.error()) != ENOENT) return r.fail(existing.error());
  }
  r.reply(dir->rename(r.ctx(), name, *target, newName));
}

void opOpen(fuse_req_t req, fuse_ino_t id, fuse_file_info* fi) {
  Request r(req, "open", id);
  auto file = fileOf(r.adapter(), id);
  if (!file) return r.fail(EISDIR);
  auto handle = file->open(r.ctx(), fi->flags);
  if (!handle) return r.fail(handle.error());
  // With contents kept, opens go through the kernel's page cache, so that reads again are local
  // and a shared mmap works (sqlite's WAL maps its index file writable). A read of a known
  // version keeps the pages while the version holds; they are dropped when it changes, and at a
  // write open, whose pages hold what it writes until its upload. Without the cache every open
  // is direct, as it always was.
  const bool reading = (fi->flags & O_ACCMODE) != O_WRONLY && (fi->flags & O_ACCMODE) != O_RDWR;
  fi->direct_io = 1;
  if (reading && file->pageCacheable()) {
    fi->direct_io = 0;
    fi->keep_cache = file->pagesCurrent() ? 1 : 0;
  } else if (!reading && r.adapter().fileSystem().contentCache()) {
    fi->direct_io = 0;
    file->forgetPages();
  }
  fi->fh = keep(r.adapter(), *handle);
  // An open the caller gave up on gets no release from the kernel: release it here.
  if (!r.open(*fi)) (void)take(r.adapter(), fi)->release(base::Context::background());
}

void opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t, fuse_file_info* fi) {
  Request r(req, "create", parent, name);
  auto dir = dirOf(r.adapter(), parent);
  if (!dir) return r.fail(ENOTDIR);
  auto created = dir->create(r.ctx(), name);
  if (!created) return r.fail(created.error());
  auto [file, handle] = std::move(*created);
  const std::uint64_t id = r.adapter().nodes().remember(file);
  fi->direct_io = r.adapter().fileSystem().contentCache() ? 0 : 1;  // as a write open (see opOpen)
  fi->fh = keep(r.adapter(), handle);
  if (!r.create(entryOf(r.adapter(), id, *file), *fi)) {
    r.adapter().nodes().forget(id, 1);
    (void)take(r.adapter(), fi)->release(base::Context::background());
  }
}

void opRead(fuse_req_t req, fuse_ino_t id, size_t size, off_t offset, fuse_file_info* fi) {
  Request r(req, "read", id);
  // The reply is sent from inside the handle, and may let the reader close the file at once: the
  // release can then drop the kernel's reference while this thread is still in the handle.
  const HandleRef handle = share(fi);
  auto st = handle->readTo(r.ctx(), offset, size, [&](std::string_view bytes) { r.buf(bytes.data(), bytes.size()); });
  if (!st) r.fail(st.error());
}

void opWrite(fuse_req_t req, fuse_ino_t id, const char* data, size_t size, off_t offset, fuse_file_info* fi) {
  Request r(req, "write", id);
  auto n = handleOf(fi).write(r.ctx(), offset, data, size);
  if (!n) return r.fail(n.error());
  r.written(*n);
}

void opFlush(fuse_req_t req, fuse_ino_t id, fuse_file_info* fi) {
  Request r(req, "flush", id);
  r.reply(handleOf(fi).flush(r.ctx()));
}

void opRelease(fuse_req_t req, fuse_ino_t id, fuse_file_info* fi) {
  Request r(req, "release", id);
  r.reply(take(r.adapter(), fi)->release(r.ctx()));
}

void opFsync(fuse_req_t req, fuse_ino_t id, int, fuse_file_info* fi) {
  Request r(req, "fsync", id);
  r.reply(handleOf(fi).fsync(r.ctx()));
}

// The account's capacity as the file system's size, in 4 KiB blocks.
void opStatfs(fuse_req_t req, fuse_ino_t id) {
  Request r(req, "statfs", id);
  auto quota = r.adapter().fileSystem().quota(r.ctx());
  if (!quota) return r.fail(quota.error());
  constexpr std::uint64_t kBlock = 4096;
  struct statvfs st {};
  st.f_bsize = kBlock;
  st.f_frsize = kBlock;
  st.f_blocks = static_cast<fsblkcnt_t>(std::max<std::int64_t>(quota->total, 0)) / kBlock;
  const std::int64_t free = std::max<std::int64_t>(quota->total - quota->used, 0);
  st.f_bfree = static_cast<fsblkcnt_t>(free) / kBlock;
  st.f_bavail = st.f_bfree;
  st.f_namemax = 255;
  r.statfs(st);
}

void opOpendir(fuse_req_t req, fuse_ino_t id, fuse_file_info* fi) {
  Request r(req, "opendir", id);
  if (!dirOf(r.adapter(), id)) return r.fail(ENOTDIR);
  auto* listing = new DirListing;
  r.adapter().opened(listing);
  fi->fh = reinterpret_cast<std::uint64_t>(listing);
  if (!r.open(*fi)) {
    r.adapter().closed(listing);
    delete listing;
  }
}

// The listing of `id` when reading starts over; false when the request was answered with an error.
bool fillListing(Request& r, fuse_ino_t id, DirListing& listing, off_t offset) {
  if (offset != 0) return true;
  auto dir = dirOf(r.adapter(), id);
  if (!dir) {
    r.fail(ENOTDIR);
    return false;
  }
  auto entries = dir->readDirAll(r.ctx());
  if (!entries) {
    r.fail(entries.error());
    return false;
  }
  listing.entries = std::move(*entries);
  return true;
}

void opReaddir(fuse_req_t req, fuse_ino_t id, size_t size, off_t offset, fuse_file_info* fi) {
  Request r(req, "readdir", id);
  auto& listing = *reinterpret_cast<DirListing*>(fi->fh);
  if (!fillListing(r, id, listing, offset)) return;
  std::vector<char> buf(size);
  size_t used = 0;
  for (size_t i = static_cast<size_t>(offset); i < listing.entries.size(); ++i) {
    const Node& node = *listing.entries[i];
    struct stat st {};
    st.st_ino = inode(node.path());
    st.st_mode = node.isDir() ? S_IFDIR : S_IFREG;
    const std::string name = node.leafName();
    const size_t need =
        fuse_add_direntry(req, buf.data() + used, size - used, name.c_str(), &st, static_cast<off_t>(i + 1));
    if (need > size - used) break;
    used += need;
  }
  r.buf(buf.data(), used);
}

// The same with each child's attributes; every entry handed over counts as a lookup of it.
void opReaddirplus(fuse_req_t req, fuse_ino_t id, size_t size, off_t offset, fuse_file_info* fi) {
  Request r(req, "readdirplus", id);
  auto& listing = *reinterpret_cast<DirListing*>(fi->fh);
  if (!fillListing(r, id, listing, offset)) return;
  auto& nodes = r.adapter().nodes();
  std::vector<char> buf(size);
  std::vector<std::uint64_t> counted;
  size_t used = 0;
  for (size_t i = static_cast<size_t>(offset); i < listing.entries.size(); ++i) {
    const auto& node = listing.entries[i];
    const std::string name = node->leafName();
    const std::uint64_t ino = nodes.remember(node);
    const fuse_entry_param e = entryOf(r.adapter(), ino, *node);
    const size_t need =
        fuse_add_direntry_plus(req, buf.data() + used, size - used, name.c_str(), &e, static_cast<off_t>(i + 1));
    if (need > size - used) {
      nodes.forget(ino, 1);
      break;
    }
    counted.push_back(ino);
    used += need;
  }
  if (!r.listed(buf.data(), used))
    for (std::uint64_t ino : counted) nodes.forget(ino, 1);
}

void opReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  auto* listing = reinterpret_cast<DirListing*>(fi->fh);
  adapterOf(req).closed(listing);
  delete listing;
  fuse_reply_err(req, 0);
}

fuse_lowlevel_ops makeOperations() {
  fuse_lowlevel_ops ops{};
  ops.init = opInit;
  ops.lookup = opLookup;
  ops.forget = opForget;
  ops.forget_multi = opForgetMulti;
  ops.getattr = opGetattr;
  ops.setattr = opSetattr;
  ops.mkdir = opMkdir;
  ops.unlink = opUnlink;
  ops.rmdir = opRmdir;
  ops.rename = opRename;
  ops.open = opOpen;
  ops.create = opCreate;
  ops.read = opRead;
  ops.write = opWrite;
  ops.flush = opFlush;
  ops.release = opRelease;
  ops.fsync = opFsync;
  ops.opendir = opOpendir;
  ops.statfs = opStatfs;
  ops.readdir = opReaddir;
  ops.readdirplus = opReaddirplus;
  ops.releasedir = opReleasedir;
  return ops;
}

}  // namespace

FUSEAdapter::FUSEAdapter(std::shared_ptr<FileSystem> fs) : fs_(std::move(fs)) { (void)fs_->root(); }

void FUSEAdapter::opened(std::shared_ptr<Handle>* handle) {
  std::lock_guard lk(openMu_);
  handles_.insert(handle);
}

void FUSEAdapter::closed(std::shared_ptr<Handle>* handle) {
  std::lock_guard lk(openMu_);
  handles_.erase(handle);
}

void FUSEAdapter::opened(DirListing* listing) {
  std::lock_guard lk(openMu_);
  listings_.insert(listing);
}

void FUSEAdapter::closed(DirListing* listing) {
  std::lock_guard lk(openMu_);
  listings_.erase(listing);
}

std::size_t FUSEAdapter::releaseLeftovers() {
  std::unordered_set<std::shared_ptr<Handle>*> handles;
  std::unordered_set<DirListing*> listings;
  {
    std::lock_guard lk(openMu_);
    handles.swap(handles_);
    listings.swap(listings_);
  }
  for (auto* l : listings) delete l;
  for (auto* ref : handles) {
    (void)(*ref)->release(base::Context::background());  // a write still unsaved is saved or kept
    delete ref;
  }
  return handles.size();
}

const fuse_lowlevel_ops& FUSEAdapter::operations() {
  static const fuse_lowlevel_ops kOps = makeOperations();
  return kOps;
}

}  // namespace netdrift::mount
