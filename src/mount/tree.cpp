/*
 * Keeps the in-memory tree of one mount and ties it to the remote client and to the ids the kernel
 * uses. A remote record becomes a node through `child` or `node`, `link` gives it its place, and
 * `NodeTable` then hands out an id for it and counts the lookups. Directories know their children
 * through weak pointers, so a node lives only while something else holds it; files in
 * `pendingEmpty` are held strongly. Places are guarded by the tree lock, which is taken after the
 * id table's lock or `movesMu_`, not before them. Uploads and moves exclude each other by path
 * through begin and end calls.
 */
#include "mount/tree.h"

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
#include "mount/file_node.h"
#include "mount/write_back.h"
#include "mount/write_handle.h"

namespace netdrift::mount {

// A 64-bit FNV-1a hash of the path, so the same path gives the same number in every mount. It is
// only a starting point: `NodeTable::remember` steps past results that are reserved or already
// taken.
std::uint64_t inode(std::string_view path) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : path) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// Separates "not there" from "could not ask": a not-found answer is a success holding an empty
// optional, while other errors are passed on. Callers must check both layers before using the
// file.
base::Result<std::optional<baidu::File>> statIfPresent(baidu::Remote& client, const base::Context& ctx,
                                                       const std::string& path) {
  auto entry = client.stat(ctx, path);
  if (entry) return std::optional<baidu::File>(std::move(*entry));
  if (base::is(entry.error(), baidu::errNotFound())) return std::optional<baidu::File>();
  return base::fail(entry.error());
}

// A checksum missing on either side counts as no evidence of a change, so then the kind and `fsID`
// decide alone. With equal ids, md5 "" against "x" is the same version, but "y" against "x" is
// not.
bool sameVersion(const baidu::File& now, const baidu::File& known) {
  if (now.isDirectory() != known.isDirectory() || now.fsID != known.fsID) return false;
  return now.md5.empty() || known.md5.empty() || now.md5 == known.md5;
}

// Asks by id rather than by path whether `path` still holds the version in `known`. An empty
// answer means it does not: the id is unknown, gone, at another path, or its content differs. An
// error means only that the question was not answered.
base::Result<std::optional<baidu::File>> heldAt(baidu::Remote& client, const base::Context& ctx,
                                                const baidu::File& known, const std::string& path) {
  // A record without an id cannot be looked up this way, so no request is made.
  if (known.fsID == 0) return std::optional<baidu::File>();
  auto now = client.statID(ctx, known.fsID);
  if (!now) return base::fail(now.error());
  if (!*now || (*now)->path != client.remotePath(path) || !sameVersion(**now, known))
    return std::optional<baidu::File>();
  return now;
}

// The entry of that name in a listing (the last, should the listing hold the name twice).
std::optional<baidu::File> entryNamed(const std::vector<baidu::File>& entries, std::string_view name) {
  std::optional<baidu::File> found;
  for (const auto& f : entries)
    if (f.name() == name) found = f;
  return found;
}

// Takes the first nonzero time in the order local, server, general. With times 0, 500 and 700 the
// result is 500; when all three are 0, `a` keeps the value the caller gave it.
void fillTimes(Attributes& a, const baidu::File& record) {
  for (std::int64_t t : {record.localMtime, record.serverMtime, record.mtime}) {
    if (t != 0) {
      a.mtimeSeconds = t;
      return;
    }
  }
}

// ---- the file system ----

FileSystem::FileSystem(std::shared_ptr<baidu::Remote> client, bool readOnly, NoticeSink notice, Freshness freshness,
                       LocalDirectories directories)
    : client_(client),
      readOnly_(readOnly),
      notice_(std::move(notice)),
      freshness_(freshness),
      directories_(std::move(directories)),
      listings_(client) {
  // Every upload of the mount would otherwise ask the membership level first.
  client_->keepUploadPartSize(std::chrono::minutes(10));
}

namespace {
// Links followed ahead at once, and the jobs (a share of one directory's batch each) waiting.
constexpr size_t kResolvers = 4;
// One batch makes at most `kResolvers` jobs, so 64 waiting jobs are the full batches of 16
// directories.
constexpr size_t kResolveBacklog = 64;
// Files up to this size are read whole in one request: theirs is the round trip saved.
constexpr std::int64_t kResolvedUpTo = std::int64_t{1} << 20;
}  // namespace

// The context is cancelled first so that jobs stop at their next `ctx.done()` check instead of
// working through their share while the executor is torn down.
FileSystem::~FileSystem() {
  resolveCtx_.cancel();
  resolver_.reset();
}

// The resolver exists only once a cache has been set; until then `resolveAhead` does nothing. A
// later call changes the cache but keeps the resolver already running.
void FileSystem::setContentCache(std::shared_ptr<cache::ContentCache> cache) {
  contentCache_ = std::move(cache);
  if (contentCache_ && !resolver_)
    resolver_ = std::make_unique<base::Executor>(resolveCtx_, kResolvers, kResolveBacklog);
}

// Best effort: neither a refused job nor a failed lookup is reported, and the read then follows
// the link itself. Files of exactly `kResolvedUpTo` bytes are still included.
void FileSystem::resolveAhead(std::vector<baidu::File> files) {
  if (!resolver_) return;
  std::erase_if(files, [](const baidu::File& f) { return f.size > kResolvedUpTo; });
  // Shared among the workers, each taking every kResolvers-th file, so that they keep ahead of a
  // reader going through the files in order.
  auto batch = std::make_shared<const std::vector<baidu::File>>(std::move(files));
  // With 10 files the jobs take 0, 4, 8, then 1, 5, 9, then 2, 6 and 3, 7. A batch smaller than
  // `kResolvers` gets one job per file, and an empty one gets none.
  for (size_t first = 0; first < std::min(kResolvers, batch->size()); ++first) {
    (void)resolver_->submit([client = client_, batch, first, ctx = resolver_->context()]() -> base::Status {
      for (size_t i = first; i < batch->size() && !ctx.done(); i += kResolvers)
        (void)client->resolveDownload(ctx, (*batch)[i]);  // a failure leaves the read to follow it
      return {};
    });
  }
}

void FileSystem::setPageInvalidator(std::function<void(std::uint64_t id)> invalidate) {
  std::lock_guard lk(invalidatorMu_);
  invalidator_ = std::move(invalidate);
}

// The callback runs under `invalidatorMu_`, so `setPageInvalidator` returns only when no call to
// the old callback is under way. For the same reason the callback must not set a new one. Id 0
// marks a node that was never given an id, so there is nothing to invalidate.
void FileSystem::invalidatePages(std::uint64_t id) const {
  std::lock_guard lk(invalidatorMu_);
  if (invalidator_ && id != 0) invalidator_(id);
}

void FileSystem::notice(const std::string& line) const {
  if (notice_) return notice_(line);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

std::shared_ptr<DirNode> FileSystem::root() {
  std::shared_ptr<DirNode> made;
  {
    auto lock = lockTree();
    if (root_) return root_;
    // `shared_from_this` requires that the file system is already owned by a `shared_ptr`, so this
    // cannot run from the constructor.
    root_ = made = std::make_shared<DirNode>(shared_from_this(), nullptr, "");
  }
  kernelIDs_.holdRoot(made);  // outside the tree lock, which the table's lock comes before
  return made;
}

// Walks depth first with its own stack, each directory before those beneath it. Children whose
// weak pointer has expired are skipped, and without a root nothing is visited. The caller's lock
// is held throughout, so `visit` must use `lock` and not call methods that take the tree lock
// themselves.
void FileSystem::forEachKnownDir(const TreeLock& lock, const std::function<void(DirNode&)>& visit) const {
  std::vector<DirNode*> dirs;
  if (root_) dirs.push_back(root_.get());
  while (!dirs.empty()) {
    DirNode* d = dirs.back();
    dirs.pop_back();
    visit(*d);
    for (const auto& [leaf, weak] : d->children(lock).known)
      if (auto n = weak.lock(); n && n->isDir()) dirs.push_back(static_cast<DirNode*>(n.get()));
  }
}

void FileSystem::startWriteBack(PendingUploads queue, const WriteBackOptions& options) {
  writeBack_ = std::make_unique<WriteBack>(*this, std::move(queue), options);
  writeBack_->start();
}

// The write-back ends first, while the tree is still in place. The nodes are moved into locals, so
// that their last references are dropped after the tree lock is released.
void FileSystem::close() {
  writeBack_.reset();                              // what still waits stays in the queue
  std::vector<std::shared_ptr<FileNode>> pending;  // let go after the lock
  std::shared_ptr<DirNode> root;
  {
    auto lock = lockTree();
    forEachKnownDir(lock, [&](DirNode& d) {
      auto& pendingHere = d.children(lock).pendingEmpty;
      for (auto& [leaf, file] : pendingHere) pending.push_back(std::move(file));
      pendingHere.clear();
    });
    root = std::move(root_);
  }
  kernelIDs_.clear();
  // Serving has ended: no link is followed ahead any more, and what was read is recorded for
  // the next mount.
  resolveCtx_.cancel();
  if (contentCache_) contentCache_->flush();
}

// An expired weak pointer gives null, the same as a name that was never seen.
std::shared_ptr<Node> FileSystem::known(const TreeLock& lock, const DirNode& parent, std::string_view leaf) const {
  const auto& known = parent.children(lock).known;
  auto it = known.find(leaf);
  return it == known.end() ? nullptr : it->second.lock();
}

std::shared_ptr<Node> FileSystem::known(const DirNode& parent, std::string_view leaf) const {
  auto lock = lockTree();
  return known(lock, parent, leaf);
}

// Puts `node` at `leaf` of `parent`, taking it out of its former place in the same locked step, so
// no other thread sees it in two places or in none. Another node already at that name is marked
// out of the tree but stays usable for whoever holds it.
void FileSystem::link(const std::shared_ptr<DirNode>& parent, const std::string& leaf,
                      const std::shared_ptr<Node>& node) {
  auto lock = lockTree();
  auto& into = parent->children(lock);
  if (auto old = known(lock, *parent, leaf); old && old != node) old->place(lock).inTree = false;
  into.pendingEmpty.erase(leaf);
  Node::Place& place = node->place(lock);
  if (place.parent) {
    auto& from = place.parent->children(lock);
    // The entry is removed only if it still stands for this node. If "a" was unlinked and a new
    // file made there, moving the old node must leave the new one's entry alone.
    if (auto it = from.known.find(place.leaf); it != from.known.end() && it->second.lock() == node)
      from.known.erase(it);
    // A file still waiting as pending and empty takes that state along, and with it the strong
    // reference that keeps it alive.
    if (auto it = from.pendingEmpty.find(place.leaf); it != from.pendingEmpty.end() && it->second == node) {
      into.pendingEmpty[leaf] = it->second;
      from.pendingEmpty.erase(it);
    }
  }
  place.parent = parent;
  place.leaf = leaf;
  place.inTree = true;
  into.known[leaf] = node;
}

// Only `inTree` is cleared; the node keeps its parent and leaf. So `path()` still gives the last
// path of an unlinked node, while `parent()` returns null for it.
void FileSystem::unlink(DirNode& parent, std::string_view leaf) {
  auto lock = lockTree();
  auto& from = parent.children(lock);
  from.pendingEmpty.erase(std::string(leaf));
  auto it = from.known.find(leaf);
  if (it == from.known.end()) return;
  if (auto node = it->second.lock()) node->place(lock).inTree = false;
  from.known.erase(it);
}

// The node is placed first, then its record is rewritten to the new path and name, and the new
// parent's listing is given that record. A file that exists only locally is not put in the
// listing.
void FileSystem::move(const std::shared_ptr<Node>& node, const std::shared_ptr<DirNode>& parent,
                      const std::string& leaf, const std::string& remote) {
  link(parent, leaf, node);
  if (auto file = std::dynamic_pointer_cast<FileNode>(node)) {
    baidu::File info = file->info();
    info.path = remote;
    info.serverFilename = leaf;
    file->setInfo(info);
    if (!file->localOnly()) parent->listingPut(info);
  } else if (auto dir = std::dynamic_pointer_cast<DirNode>(node)) {
    baidu::File record = dir->record();
    record.path = remote;
    record.serverFilename = leaf;
    record.isDir = 1;
    dir->setRecord(record);
    parent->listingPut(record);
    // What the directory had listed was read under its former path, so it is dropped.
    dir->forgetListing();
  }
}

// Reuses the node already known at that name, refreshing its record, so that ids and open handles
// go on with the same object. When the name has changed between file and directory a new node is
// made, and `link` marks the old one out of the tree.
std::shared_ptr<Node> FileSystem::child(const std::shared_ptr<DirNode>& parent, const std::string& leaf,
                                        const baidu::File& record) {
  std::shared_ptr<Node> node = known(*parent, leaf);
  if (node && node->isDir() == record.isDirectory()) {
    if (auto* file = dynamic_cast<FileNode*>(node.get())) file->setInfo(record);
    if (auto* dir = dynamic_cast<DirNode*>(node.get())) dir->setRecord(record);
    return node;
  }
  if (record.isDirectory())
    node = std::make_shared<DirNode>(shared_from_this(), parent, leaf, record);
  else
    node = std::make_shared<FileNode>(shared_from_this(), parent, leaf, record);
  link(parent, leaf, node);
  return node;
}

// Makes the chain of directories down to `path` without asking the service; the directories on the
// way get records with only a path and the directory mark.
std::shared_ptr<Node> FileSystem::node(const std::string& path, const baidu::File& record) {
  const std::string clean = base::cleanPath("/" + path);
  if (clean == "/") return root();
  std::shared_ptr<DirNode> dir = root();
  std::string_view rest = std::string_view(clean).substr(1);
  for (size_t slash; (slash = rest.find('/')) != std::string_view::npos; rest.remove_prefix(slash + 1)) {
    baidu::File dirRecord;
    dirRecord.isDir = 1;
    // The prefix ends at the current slash. For "/a/b/c" the first round has `rest` "a/b/c" and
    // takes 6 - 5 + 1 = 2 characters, "/a"; the second has "b/c" and takes 6 - 3 + 1 = 4, "/a/b".
    dirRecord.path = client_->remotePath(clean.substr(0, clean.size() - rest.size() + slash));
    dir = std::static_pointer_cast<DirNode>(child(dir, std::string(rest.substr(0, slash)), dirRecord));
  }
  return child(dir, std::string(rest), record);
}

std::size_t FileSystem::pendingEmptyFiles() const {
  auto lock = lockTree();
  std::size_t count = 0;
  forEachKnownDir(lock, [&](const DirNode& d) { count += d.children(lock).pendingEmpty.size(); });
  return count;
}

// A null `file` ends the pending state of that name.
void FileSystem::keepPending(DirNode& parent, const std::string& leaf, const std::shared_ptr<FileNode>& file) {
  auto lock = lockTree();
  auto& pending = parent.children(lock).pendingEmpty;
  if (!file) {
    pending.erase(leaf);
    return;
  }
  // The file may have been moved, replaced or unlinked before the lock was taken; recording it
  // then would keep a node alive under a name it no longer has.
  if (known(lock, parent, leaf) == file && file->place(lock).inTree) pending[leaf] = file;
}

// Brings node and listing up to date after an upload. If the node has left the tree there is no
// parent, and only the node itself is updated.
void FileSystem::recordUpload(FileNode& file, const std::string& nodePath, SavedUpload saved) {
  auto parent = file.parent();
  if (saved.beside) {
    // The node goes on standing for its path, which holds the other client's file now.
    if (saved.kept && !saved.kept->isDirectory()) {
      baidu::File kept = *saved.kept;
      kept.serverFilename = base::lastElement(saved.target);
      file.setInfo(kept);
      if (parent) parent->listingPut(kept);
    }
  } else {
    file.setUploaded(saved.file, std::move(saved.checksums));
  }
  // In both cases the uploaded file is listed under the name it was saved as, and the node's own
  // name stops being pending.
  if (parent) {
    baidu::File listed = saved.file;
    listed.serverFilename = base::lastElement(saved.path);
    parent->listingPut(listed);
    keepPending(*parent, base::lastElement(nodePath), nullptr);
  }
}

namespace {

// True when `path` is `top` or an entry beneath it.
bool atOrBeneath(std::string_view path, std::string_view top) {
  // The root needs its own case: for "/a" the character after the prefix "/" is "a", so the test
  // below would fail.
  if (top == "/") return true;
  // The prefix must end at a path boundary: "/a/b/c" lies beneath "/a/b", but "/a/bc" does not.
  return path.starts_with(top) && (path.size() == top.size() || path[top.size()] == '/');
}

}  // namespace

// Waits until no move covers the node's path, then registers that path. The caller must pass the
// returned string to `endUpload`; on an error nothing was registered.
base::Result<std::string> FileSystem::beginUpload(const base::Context& ctx, const Node& node) {
  // The callback takes the mutex before notifying, so the end of `ctx` cannot slip in between the
  // waiter's check and its sleep. It is declared before `lk`, so on return the mutex is released
  // before `wake` is destroyed.
  auto wake = ctx.onDone([this] {
    std::lock_guard lock(movesMu_);
    movesChanged_.notify_all();
  });
  std::unique_lock lk(movesMu_);
  std::string path;
  movesChanged_.wait(lk, [&] {
    if (ctx.done()) return true;
    path = node.path();  // read again after every move: one may have changed it
    return std::none_of(movingPaths_.begin(), movingPaths_.end(),
                        [&](const std::string& moving) { return atOrBeneath(path, moving); });
  });
  if (ctx.done()) return base::fail(errnoError(EINTR));
  uploadPaths_.insert(path);
  return path;
}

void FileSystem::endUpload(const std::string& path) {
  std::lock_guard lk(movesMu_);
  // Erasing through the iterator removes a single entry rather than every equal one.
  if (auto it = uploadPaths_.find(path); it != uploadPaths_.end()) uploadPaths_.erase(it);
  movesChanged_.notify_all();
}

// Waits until no upload runs at or beneath any of `paths`. It does not wait for other moves. After
// success the caller owes an `endMove` with the same paths; after an error that has already been
// done.
base::Status FileSystem::beginMove(const base::Context& ctx, const std::vector<std::string>& paths) {
  auto wake = ctx.onDone([this] {
    std::lock_guard lock(movesMu_);
    movesChanged_.notify_all();
  });
  std::unique_lock lk(movesMu_);
  // Held first, so that uploads starting meanwhile cannot keep the move waiting.
  movingPaths_.insert(paths.begin(), paths.end());
  movesChanged_.wait(lk, [&] {
    return ctx.done() || std::none_of(uploadPaths_.begin(), uploadPaths_.end(), [&](const std::string& uploading) {
             return std::any_of(paths.begin(), paths.end(), [&](const auto& p) { return atOrBeneath(uploading, p); });
           });
  });
  if (!ctx.done()) return {};
  // `endMove` locks the same mutex, so it must be released first.
  lk.unlock();
  endMove(paths);
  return base::fail(errnoError(EINTR));
}

void FileSystem::endMove(const std::vector<std::string>& paths) {
  std::lock_guard lk(movesMu_);
  for (const auto& p : paths)
    if (auto it = movingPaths_.find(p); it != movingPaths_.end()) movingPaths_.erase(it);
  movesChanged_.notify_all();
}

base::Result<baidu::Quota> FileSystem::quota(const base::Context& ctx) {
  constexpr auto kQuotaAge = std::chrono::minutes(1);
  std::lock_guard lk(quotaMu_);  // held across the call: statfs of many callers asks once
  const auto now = std::chrono::steady_clock::now();
  // Only a successful answer is kept; after a failure the next caller asks again.
  if (quota_ && now - quotaAt_ < kQuotaAge) return *quota_;
  auto q = client_->quota(ctx);
  if (!q) return base::fail(q.error());
  quota_ = *q;
  quotaAt_ = now;
  return *q;
}

// ---- the tree ----

std::string Node::path(const TreeLock& lock) const {
  std::vector<const std::string*> leaves;
  for (const Node* n = this; n->place(lock).parent; n = n->place(lock).parent.get())
    leaves.push_back(&n->place(lock).leaf);
  if (leaves.empty()) return "/";
  std::string out;
  for (auto it = leaves.rbegin(); it != leaves.rend(); ++it) out += "/" + **it;
  return out;
}

// Takes the tree lock itself; code that already holds it uses the overload above.
std::string Node::path() const {
  auto lock = fs_->lockTree();
  return path(lock);
}

std::shared_ptr<DirNode> Node::parent() const {
  auto lock = fs_->lockTree();
  return place_.inTree ? place_.parent : nullptr;
}

std::string Node::leafName() const {
  auto lock = fs_->lockTree();
  return place_.leaf;
}

bool Node::inTree() const {
  auto lock = fs_->lockTree();
  return place_.inTree;
}

// ---- the kernel's ids ----

NodeTable::NodeTable(std::shared_ptr<DirNode> root) { holdRoot(std::move(root)); }

// The root has a fixed id and starts with one lookup; `forget` keeps its entry even when the count
// reaches 0.
void NodeTable::holdRoot(std::shared_ptr<DirNode> root) {
  root->setID(kRootID);
  std::lock_guard lk(mu_);
  nodes_[kRootID] = {std::move(root), 1};
}

void NodeTable::clear() {
  std::unordered_map<std::uint64_t, Entry> dropped;  // let go after the lock
  std::lock_guard lk(mu_);
  dropped.swap(nodes_);
}

std::shared_ptr<Node> NodeTable::get(std::uint64_t id) const {
  std::lock_guard lk(mu_);
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : it->second.node;
}

// Each call adds one lookup that the kernel later gives back through `forget`. A node keeps its id
// across moves, since the path is hashed only when it needs a new one. If its old id has meanwhile
// gone to another node, it gets a fresh id.
std::uint64_t NodeTable::remember(const std::shared_ptr<Node>& node) {
  std::lock_guard lk(mu_);
  if (const std::uint64_t id = node->id(); id != 0) {
    auto it = nodes_.find(id);
    if (it != nodes_.end() && it->second.node == node) {
      ++it->second.lookups;
      return id;
    }
    if (it == nodes_.end()) {  // forgotten by the kernel, kept alive by the tree or a handle
      nodes_.emplace(id, Entry{node, 1});
      return id;
    }
  }
  // Ids 0 and 1 are not for ordinary nodes; a taken id moves on to the next free one.
  for (std::uint64_t id = inode(node->path());; ++id) {
    // This test also covers wrap-around: an id that overflows to 0 is skipped, as is 1.
    if (id <= kRootID || nodes_.contains(id)) continue;
    node->setID(id);
    nodes_.emplace(id, Entry{node, 1});
    return id;
  }
}

void NodeTable::forget(std::uint64_t id, std::uint64_t lookups) {
  std::shared_ptr<Node> dropped;  // let go after the lock: it may hold the last reference of others
  std::lock_guard lk(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return;
  // The count stops at 0 instead of wrapping: forgetting 5 of 3 lookups leaves 0, and forgetting 2
  // of 3 leaves 1.
  it->second.lookups = lookups >= it->second.lookups ? 0 : it->second.lookups - lookups;
  if (it->second.lookups == 0 && id != kRootID) {
    dropped = std::move(it->second.node);
    nodes_.erase(it);
  }
}

}  // namespace netdrift::mount
