#include "mount/nodes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "baidu/content_check.h"
#include "base/entry_name.h"
#include "base/fd_io.h"
#include "base/outside_text.h"
#include "base/path.h"
#include "base/scope_guard.h"
#include "mount/errors.h"
#include "mount/write_handle.h"

namespace netdrift::mount {

std::uint64_t inode(std::string_view path) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // Bytes are taken as unsigned: a signed char from a non-ASCII name would be sign-extended and
  // disturb the upper 56 bits of the hash.
  for (unsigned char c : path) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

base::Result<std::optional<baidu::File>> statIfPresent(baidu::Client& client, const base::Context& ctx,
                                                       const std::string& path) {
  auto entry = client.stat(ctx, path);
  if (entry) return std::optional<baidu::File>(std::move(*entry));
  if (base::is(entry.error(), baidu::errNotFound())) return std::optional<baidu::File>();
  return base::fail(entry.error());
}

bool sameVersion(const baidu::File& now, const baidu::File& known) {
  if (now.isDirectory() != known.isDirectory() || now.fsid != known.fsid) return false;
  return now.md5.empty() || known.md5.empty() || now.md5 == known.md5;
}

base::Result<std::optional<baidu::File>> heldAt(baidu::Client& client, const base::Context& ctx,
                                                const baidu::File& known, const std::string& path) {
  if (known.fsid == 0) return std::optional<baidu::File>();
  auto now = client.statID(ctx, known.fsid);
  if (!now) return base::fail(now.error());
  if (!*now || (*now)->path != client.remotePath(path) || !sameVersion(**now, known)) return std::optional<baidu::File>();
  return now;
}

// ---- the file system ----

FileSystem::FileSystem(std::shared_ptr<baidu::Client> client, bool readOnly, NoticeSink notice, Freshness freshness)
    : client_(client), readOnly_(readOnly), notice_(std::move(notice)), freshness_(freshness), listings_(client) {
  // Every upload of the mount would otherwise ask the membership level first.
  client_->keepUploadPartSize(std::chrono::minutes(10));
}

void FileSystem::notice(const std::string& line) const {
  if (notice_) return notice_(line);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

std::shared_ptr<DirNode> FileSystem::root() {
  std::lock_guard lk(treeMu_);
  if (!root_) root_ = std::make_shared<DirNode>(shared_from_this(), nullptr, "");
  return root_;
}

void FileSystem::forEachKnownDirLocked(const std::function<void(DirNode&)>& visit) const {
  std::vector<DirNode*> dirs;
  if (root_) dirs.push_back(root_.get());
  while (!dirs.empty()) {
    DirNode* d = dirs.back();
    dirs.pop_back();
    visit(*d);
    for (const auto& [leaf, weak] : d->children_)
      if (auto n = weak.lock(); n && n->isDir()) dirs.push_back(static_cast<DirNode*>(n.get()));
  }
}

void FileSystem::close() {
  std::vector<std::shared_ptr<FileNode>> pending;  // let go after the lock
  std::shared_ptr<DirNode> root;
  {
    std::lock_guard lk(treeMu_);
    forEachKnownDirLocked([&](DirNode& d) {
      for (auto& [leaf, file] : d.pendingEmpty_) pending.push_back(std::move(file));
      d.pendingEmpty_.clear();
    });
    root = std::move(root_);
  }
}

std::shared_ptr<Node> FileSystem::known(const DirNode& parent, std::string_view leaf) const {
  auto it = parent.children_.find(leaf);
  return it == parent.children_.end() ? nullptr : it->second.lock();
}

void FileSystem::link(const std::shared_ptr<DirNode>& parent, const std::string& leaf,
                      const std::shared_ptr<Node>& node) {
  std::lock_guard lk(treeMu_);
  if (auto old = known(*parent, leaf); old && old != node) old->inTree_ = false;
  parent->pendingEmpty_.erase(leaf);
  if (node->parent_) {
    DirNode& from = *node->parent_;
    if (auto it = from.children_.find(node->leaf_); it != from.children_.end() && it->second.lock() == node)
      from.children_.erase(it);
    if (auto it = from.pendingEmpty_.find(node->leaf_); it != from.pendingEmpty_.end() && it->second == node) {
      parent->pendingEmpty_[leaf] = it->second;
      from.pendingEmpty_.erase(it);
    }
  }
  node->parent_ = parent;
  node->leaf_ = leaf;
  node->inTree_ = true;
  parent->children_[leaf] = node;
}

void FileSystem::unlink(DirNode& parent, std::string_view leaf) {
  std::lock_guard lk(treeMu_);
  parent.pendingEmpty_.erase(std::string(leaf));
  auto it = parent.children_.find(leaf);
  if (it == parent.children_.end()) return;
  if (auto node = it->second.lock()) node->inTree_ = false;
  parent.children_.erase(it);
}

std::shared_ptr<Node> FileSystem::child(const std::shared_ptr<DirNode>& parent, const std::string& leaf,
                                        const baidu::File& record) {
  std::shared_ptr<Node> node;
  {
    std::lock_guard lk(treeMu_);
    node = known(*parent, leaf);
  }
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

std::shared_ptr<Node> FileSystem::node(const std::string& path, const baidu::File& record) {
  const std::string clean = base::cleanPath("/" + path);
  if (clean == "/") return root();
  std::shared_ptr<DirNode> dir = root();
  std::string_view rest = std::string_view(clean).substr(1);
  for (size_t slash; (slash = rest.find('/')) != std::string_view::npos; rest.remove_prefix(slash + 1)) {
    baidu::File dirRecord;
    dirRecord.isDir = 1;
    dirRecord.path = client_->remotePath(clean.substr(0, clean.size() - rest.size() + slash));
    dir = std::static_pointer_cast<DirNode>(child(dir, std::string(rest.substr(0, slash)), dirRecord));
  }
  return child(dir, std::string(rest), record);
}

std::size_t FileSystem::pendingEmptyFiles() const {
  std::lock_guard lk(treeMu_);
  std::size_t count = 0;
  forEachKnownDirLocked([&](const DirNode& d) { count += d.pendingEmpty_.size(); });
  return count;
}

void FileSystem::keepPending(DirNode& parent, const std::string& leaf, const std::shared_ptr<FileNode>& file) {
  std::lock_guard lk(treeMu_);
  if (!file) {
    parent.pendingEmpty_.erase(leaf);
    return;
  }
  if (known(parent, leaf) == file && file->inTree_) parent.pendingEmpty_[leaf] = file;
}

namespace {

// True when `path` is `top` or an entry beneath it.
bool atOrBeneath(std::string_view path, std::string_view top) {
  if (top == "/") return true;
  return path.starts_with(top) && (path.size() == top.size() || path[top.size()] == '/');
}

}  // namespace

base::Result<std::string> FileSystem::beginUpload(const base::Context& ctx, const Node& node) {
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
  if (auto it = uploadPaths_.find(path); it != uploadPaths_.end()) uploadPaths_.erase(it);
  movesChanged_.notify_all();
}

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
  if (quota_ && now - quotaAt_ < kQuotaAge) return *quota_;
  auto q = client_->quota(ctx);
  if (!q) return base::fail(q.error());
  quota_ = *q;
  quotaAt_ = now;
  return *q;
}

// ---- the tree ----

std::string Node::pathLocked() const {
  std::vector<const std::string*> leaves;
  for (const Node* n = this; n->parent_; n = n->parent_.get()) leaves.push_back(&n->leaf_);
  if (leaves.empty()) return "/";
  std::string out;
  for (auto it = leaves.rbegin(); it != leaves.rend(); ++it) out += "/" + **it;
  return out;
}

std::string Node::path() const {
  std::lock_guard lk(fs_->treeMu_);
  return pathLocked();
}

std::shared_ptr<DirNode> Node::parent() const {
  std::lock_guard lk(fs_->treeMu_);
  return inTree_ ? parent_ : nullptr;
}

std::string Node::leafName() const {
  std::lock_guard lk(fs_->treeMu_);
  return leaf_;
}

bool Node::inTree() const {
  std::lock_guard lk(fs_->treeMu_);
  return inTree_;
}

// ---- directories ----

namespace {

// The entry of that name in a listing (the last, should the listing hold the name twice).
std::optional<baidu::File> entryNamed(const std::vector<baidu::File>& entries, std::string_view name) {
  std::optional<baidu::File> found;
  for (const auto& f : entries)
    if (f.name() == name) found = f;
  return found;
}

// The record the mount knows of a node's entry (fs_id 0 when it knows none).
baidu::File knownRecord(const Node& node) {
  if (const auto* file = dynamic_cast<const FileNode*>(&node)) return file->info();
  baidu::File record = static_cast<const DirNode&>(node).record();
  record.isDir = 1;
  return record;
}

// The answer of a removal of a `directory` (or a file) when the service's entry `now` is not the
// one the mount acted on (`node`, when it knows one), as POSIX answers for what is there; 0
// when it is that entry.
int changedUnderneath(const std::optional<baidu::File>& now, const Node* node, bool directory) {
  if (!now) return ENOENT;
  if (now->isDirectory() != directory) return directory ? ENOTDIR : EISDIR;
  const std::int64_t known = node ? knownRecord(*node).fsid : 0;
  if (known != 0 && now->fsid != known) return ENOENT;  // the entry it knew is gone
  return 0;
}

void fillTimes(Attributes& a, const baidu::File& record) {
  for (std::int64_t t : {record.localMtime, record.serverMtime, record.mtime}) {
    if (t != 0) {
      a.mtimeSeconds = t;
      return;
    }
  }
}

}  // namespace

Attributes DirNode::attr() const {
  Attributes a;
  a.ino = inode(path());
  a.mode = S_IFDIR | 0755;
  {
    std::lock_guard lk(recordMu_);
    fillTimes(a, record_);
    if (shownTime_ != 0) a.mtimeSeconds = shownTime_;
  }
  if (a.mtimeSeconds == 0) {  // the root, or a directory the service gave no time for
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    a.mtimeSeconds = now.tv_sec;
    a.mtimeNanoseconds = static_cast<std::int32_t>(now.tv_nsec);
  }
  return a;
}

DirNode::~DirNode() {
  if (kept_) fs_->keptEntries_ -= static_cast<std::int64_t>(kept_->size());
}

void DirNode::setRecord(baidu::File record) {
  std::lock_guard lk(recordMu_);
  record_ = std::move(record);
}

base::Status DirNode::setModTime(const timespec& mtime) {
  if (fs_->readOnly()) return base::fail(errnoError(EROFS));
  std::lock_guard lk(recordMu_);
  shownTime_ = mtime.tv_sec;
  return {};
}

std::string DirNode::childPath(std::string_view child) const { return base::cleanPath(path() + "/" + std::string(child)); }

DirNode::Listing DirNode::keptListing(std::chrono::milliseconds maxAge) const {
  if (maxAge.count() <= 0) return nullptr;
  std::lock_guard lk(fs_->treeMu_);
  if (kept_ && std::chrono::steady_clock::now() - keptAt_ < maxAge) return kept_;
  return nullptr;
}

base::Result<DirNode::Listing> DirNode::listing(const base::Context& ctx, std::chrono::milliseconds maxAge) {
  const auto now = std::chrono::steady_clock::now();
  if (auto kept = keptListing(maxAge)) return kept;
  auto listed = fs_->listings().list(ctx, path());
  if (!listed) return base::fail(listed.error());
  // Kept from the moment it was asked for, and only when someone may read it again.
  if (fs_->freshness().attributes.count() > 0 || fs_->freshness().listings.count() > 0) keepListing(*listed, now);
  return *listed;
}

void DirNode::keepListing(Listing listing, std::chrono::steady_clock::time_point at) {
  std::lock_guard lk(fs_->treeMu_);
  const auto before = kept_ ? static_cast<std::int64_t>(kept_->size()) : 0;
  const auto after = static_cast<std::int64_t>(listing->size());
  if (fs_->keptEntries_.load() - before + after > FileSystem::kKeptEntries) {
    fs_->keptEntries_ -= before;
    kept_.reset();
    return;
  }
  fs_->keptEntries_ += after - before;
  kept_ = std::move(listing);
  keptAt_ = at;
}

void DirNode::listingPut(const baidu::File& record) {
  std::lock_guard lk(fs_->treeMu_);
  if (!kept_) return;
  auto entries = std::make_shared<std::vector<baidu::File>>(*kept_);
  const std::string leaf = record.name();
  auto it = std::find_if(entries->begin(), entries->end(), [&](const baidu::File& f) { return f.name() == leaf; });
  if (it == entries->end()) {
    entries->push_back(record);
    ++fs_->keptEntries_;
  } else {
    *it = record;
  }
  kept_ = std::move(entries);
}

void DirNode::listingDrop(std::string_view leaf) {
  std::lock_guard lk(fs_->treeMu_);
  if (!kept_) return;
  auto entries = std::make_shared<std::vector<baidu::File>>(*kept_);
  fs_->keptEntries_ -= static_cast<std::int64_t>(std::erase_if(*entries, [&](const baidu::File& f) { return f.name() == leaf; }));
  kept_ = std::move(entries);
}

std::shared_ptr<FileNode> DirNode::localOnlyChild(std::string_view leaf) const {
  std::shared_ptr<Node> node;
  {
    std::lock_guard lk(fs_->treeMu_);
    node = fs_->known(*this, leaf);
  }
  auto file = std::dynamic_pointer_cast<FileNode>(node);
  return file && file->localOnly() ? file : nullptr;
}

base::Status DirNode::checkUnchanged(const base::Context& ctx, std::string_view child, const Node* node,
                                     bool directory) {
  auto& client = fs_->client();
  const std::string path = childPath(child);
  const baidu::File known = node ? knownRecord(*node) : baidu::File{};
  if (known.fsid != 0 && known.isDirectory() == directory) {
    auto held = heldAt(client, ctx, known, path);
    if (!held) return base::fail(held.error());
    if (*held) return {};
  }
  // Not the entry it knew, or it knew none: what is there now decides.
  auto now = statIfPresent(client, ctx, path);
  if (!now) return base::fail(now.error());
  if (const int refused = changedUnderneath(*now, node, directory)) {
    refreshChild(std::string(child), *now);
    return base::fail(errnoError(refused));
  }
  return {};
}

bool DirNode::holdsLocalFiles() const {
  std::vector<std::shared_ptr<FileNode>> files;
  {
    std::lock_guard lk(fs_->treeMu_);
    if (!pendingEmpty_.empty()) return true;
    for (const auto& [leaf, weak] : children_)
      if (auto node = weak.lock(); node && !node->isDir()) files.push_back(std::static_pointer_cast<FileNode>(node));
  }
  return std::any_of(files.begin(), files.end(), [](const auto& f) { return f->localOnly(); });
}

void DirNode::refreshChild(const std::string& leaf, const std::optional<baidu::File>& now) {
  if (!now) {
    fs_->unlink(*this, leaf);
    listingDrop(leaf);
    return;
  }
  baidu::File record = *now;
  record.serverFilename = leaf;
  (void)fs_->child(shared_from_this(), leaf, record);
  listingPut(record);
}

std::vector<std::shared_ptr<Node>> DirNode::nodesOf(const Listing& listing) {
  auto self = shared_from_this();
  std::vector<std::shared_ptr<Node>> nodes;
  nodes.reserve(listing->size());
  for (const auto& f : *listing) nodes.push_back(fs_->child(self, f.name(), f));
  return nodes;
}

base::Result<std::shared_ptr<Node>> DirNode::lookup(const base::Context& ctx, std::string_view child) {
  if (auto local = localOnlyChild(child)) return std::shared_ptr<Node>(local);
  std::optional<baidu::File> found;
  // A name that a listing younger than the kernel's timeout holds is answered from it: the
  // kernel could have kept that very entry as long. A name it lacks may have been made
  // meanwhile, so only the listing cache (--dir-cache) answers "not there" without asking.
  if (auto kept = keptListing(fs_->freshness().attributes)) found = entryNamed(*kept, child);
  if (!found) {
    auto entries = listing(ctx, fs_->freshness().listings);
    if (!entries) return base::fail(entries.error());
    found = entryNamed(**entries, child);
  }
  if (!found) return base::fail(errnoError(ENOENT));
  return fs_->child(shared_from_this(), std::string(child), *found);
}

base::Result<std::vector<std::shared_ptr<Node>>> DirNode::readDirAll(const base::Context& ctx) {
  auto entries = listing(ctx, std::max(fs_->freshness().attributes, fs_->freshness().listings));
  if (!entries) return base::fail(entries.error());
  auto nodes = nodesOf(*entries);
  // What only the mount knows yet: files being written for the first time, and empty ones.
  std::vector<std::shared_ptr<Node>> local;
  {
    std::lock_guard lk(fs_->treeMu_);
    for (auto it = children_.begin(); it != children_.end();) {
      auto node = it->second.lock();
      if (!node) {
        it = children_.erase(it);
        continue;
      }
      if (!node->isDir()) local.push_back(node);
      ++it;
    }
  }
  for (auto& node : local) {
    if (!static_cast<FileNode&>(*node).localOnly()) continue;
    if (std::find(nodes.begin(), nodes.end(), node) == nodes.end()) nodes.push_back(std::move(node));
  }
  return nodes;
}

namespace {

// A name the service would refuse is refused before anything is made or staged under it: the
// file would otherwise be accepted here and its bytes fail to reach the service at its close.
base::Status checkNewName(const FileSystem& fs, const std::string& path) {
  switch (base::checkEntryName(base::lastElement(path))) {
    case base::EntryNameVerdict::Accepted:
      return {};
    case base::EntryNameVerdict::TooLong:
      return base::fail(errnoError(ENAMETOOLONG));
    case base::EntryNameVerdict::Refused:
      break;
  }
  std::string refused;
  for (char c : base::kRefusedNameCharacters) refused += refused.empty() ? std::string(1, c) : std::string(" ") + c;
  fs.notice(fmt::format("netdrift: {}: Baidu Netdisk does not allow this name (none of {} in a name)",
                        base::escapeControls(path), refused));
  return base::fail(errnoError(EINVAL));
}

}  // namespace

base::Result<std::shared_ptr<Node>> DirNode::mkdir(const base::Context& ctx, std::string_view child) {
  if (fs_->readOnly()) return base::fail(errnoError(EROFS));
  if (auto st = checkNewName(*fs_, childPath(child)); !st) return base::fail(st.error());
  auto made = fs_->client().mkdir(ctx, childPath(child));
  if (!made) return base::fail(made.error());
  baidu::File record = *made;
  if (record.isDirectory()) {
    record.serverFilename = std::string(child);
    listingPut(record);
  }
  return fs_->child(shared_from_this(), std::string(child), record);
}

base::Result<std::pair<std::shared_ptr<FileNode>, std::shared_ptr<WriteHandle>>> DirNode::create(const base::Context&,
                                                                                                 std::string_view child) {
  if (fs_->readOnly()) return base::fail(errnoError(EROFS));
  if (auto st = checkNewName(*fs_, childPath(child)); !st) return base::fail(st.error());
  auto staging = createStagingFile();
  if (!staging) return base::fail(staging.error());
  baidu::File info;
  info.path = fs_->client().remotePath(childPath(child));
  info.serverFilename = std::string(child);
  // The time of its creation until an upload brings the service's record.
  info.localCtime = info.localMtime = static_cast<std::int64_t>(std::time(nullptr));
  auto file = std::make_shared<FileNode>(fs_, shared_from_this(), std::string(child), std::move(info));
  auto handle = std::make_shared<WriteHandle>(file, std::move(*staging), /*dirty=*/true, /*append=*/false);
  file->registerNew(handle);
  fs_->link(shared_from_this(), std::string(child), file);
  return std::make_pair(std::move(file), std::move(handle));
}

base::Status DirNode::remove(const base::Context& ctx, std::string_view child, bool directory) {
  if (fs_->readOnly()) return base::fail(errnoError(EROFS));
  if (!directory) {
    if (auto local = localOnlyChild(child)) {  // the service never had it
      fs_->unlink(*this, child);
      return {};
    }
  }
  auto& client = fs_->client();
  const std::string path = childPath(child);
  std::shared_ptr<Node> node;
  {
    std::lock_guard lk(fs_->treeMu_);
    node = fs_->known(*this, child);
  }
  // The delete is sent only for what the mount acted on: another client may have put a
  // directory full of files, or a newer file, at the path meanwhile.
  if (auto st = checkUnchanged(ctx, child, node.get(), directory); !st) return st;
  if (directory) {
    if (auto dir = std::dynamic_pointer_cast<DirNode>(node); dir && dir->holdsLocalFiles())
      return base::fail(errnoError(ENOTEMPTY));
    auto entries = client.list(ctx, path);
    if (!entries) return base::fail(entries.error());
    if (!entries->empty()) return base::fail(errnoError(ENOTEMPTY));
  } else if (auto file = std::dynamic_pointer_cast<FileNode>(node)) {
    if (auto st = file->keepForReaders(ctx); !st) return st;
  }
  if (auto st = client.deletePath(ctx, path); !st) return st;
  fs_->unlink(*this, child);
  listingDrop(child);
  return {};
}

namespace {

// Moves the entry at `from` to `to` on the service, replacing `existing`, what is there now, as
// rename(2) does. The source's kind, when given, spares a look at it.
base::Status moveOnService(baidu::Client& client, const base::Context& ctx, const std::string& from,
                           const std::string& to, const std::optional<baidu::File>& existing,
                           std::optional<bool> knownSourceIsDir) {
  // rename(2) replaces what is at the target; editors, rsync and atomic saves rely on it.
  if (!existing) return client.move(ctx, from, to);
  bool sourceIsDir = false;
  if (knownSourceIsDir) {
    sourceIsDir = *knownSourceIsDir;
  } else {
    auto source = statIfPresent(client, ctx, from);
    if (!source) return base::fail(source.error());
    if (!*source) return base::fail(errnoError(ENOENT));
    sourceIsDir = (*source)->isDirectory();
  }

  const bool targetIsDir = existing->isDirectory();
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

// A file that only the mount knows takes the place of `existing`, what the service has at `to`.
// An empty one cannot: the service keeps no empty files, and the stored one would be lost (a
// `sed -i` that deleted every line renames such a file over the original).
base::Status replaceOnService(const base::Context& ctx, const FileNode& file, const std::string& to,
                              const std::optional<baidu::File>& existing) {
  if (!existing) return {};
  if (existing->isDirectory()) return base::fail(errnoError(EISDIR));
  if (file.attr().size == 0) {
    file.fileSystem().notice(fmt::format("netdrift: {} not replaced by the empty file {}: the service stores no empty "
                                         "files; the old content stays",
                                         base::escapeControls(to), base::escapeControls(file.path())));
    return base::fail(errnoError(EIO));
  }
  return file.fileSystem().client().deletePath(ctx, to);
}

// The refusal of a rename whose target the service has as `existing` while the mount knows
// `known` there: a file other than the one it knows (or one where it knows only its own new
// file), or a directory holding files only the mount has. 0 when the rename may go on.
int replacedUnseen(const std::optional<baidu::File>& existing, const Node* known) {
  if (!existing || !known) return 0;
  if (const auto* dir = dynamic_cast<const DirNode*>(known))
    return existing->isDirectory() && dir->holdsLocalFiles() ? ENOTEMPTY : 0;
  if (existing->isDirectory()) return 0;  // answered for the kinds by the move
  return existing->fsid != knownRecord(*known).fsid ? EEXIST : 0;
}

}  // namespace

base::Result<std::optional<baidu::File>> DirNode::targetNow(const base::Context& ctx, std::string_view newName,
                                                           const Node* replaced) {
  auto& client = fs_->client();
  const std::string to = childPath(newName);
  auto existing = replaced ? heldAt(client, ctx, knownRecord(*replaced), to) : std::optional<baidu::File>();
  if (existing && !*existing) existing = statIfPresent(client, ctx, to);  // not what it knew, if anything
  if (!existing) return base::fail(existing.error());
  if (const int refused = replacedUnseen(*existing, replaced)) {
    refreshChild(std::string(newName), *existing);
    return base::fail(errnoError(refused));
  }
  return existing;
}

base::Result<bool> DirNode::replacingSourceKind(const base::Context& ctx, std::string_view oldName, const Node* moving,
                                                const baidu::File& existing) {
  if (moving) {
    auto held = heldAt(fs_->client(), ctx, knownRecord(*moving), childPath(oldName));
    if (!held) return base::fail(held.error());
    if (*held) return (*held)->isDirectory();
  }
  auto source = statIfPresent(fs_->client(), ctx, childPath(oldName));
  if (!source) return base::fail(source.error());
  if (moving && (!*source || (*source)->isDirectory() != moving->isDir())) {
    refreshChild(std::string(oldName), *source);
    if (!*source || (*source)->isDirectory() == existing.isDirectory()) return base::fail(errnoError(ENOENT));
    return base::fail(errnoError((*source)->isDirectory() ? ENOTDIR : EISDIR));
  }
  if (!*source) return base::fail(errnoError(ENOENT));
  return (*source)->isDirectory();
}

base::Status DirNode::rename(const base::Context& ctx, std::string_view oldName, const Node& target,
                             std::string_view newName) {
  if (fs_->readOnly()) return base::fail(errnoError(EROFS));
  const auto* targetDir = dynamic_cast<const DirNode*>(&target);
  if (!targetDir) return base::fail(errnoError(ENOTDIR));
  auto into = std::const_pointer_cast<DirNode>(targetDir->shared_from_this());
  auto& client = fs_->client();
  if (auto st = checkNewName(*fs_, targetDir->childPath(newName)); !st) return st;
  const std::string from = childPath(oldName);
  const std::string to = targetDir->childPath(newName);
  if (from == to) return {};
  if (auto st = fs_->beginMove(ctx, {from, to}); !st) return st;
  base::ScopeGuard moved([&] { fs_->endMove({from, to}); });

  std::shared_ptr<Node> moving, replaced;
  {
    std::lock_guard lk(fs_->treeMu_);
    moving = fs_->known(*this, oldName);
    replaced = fs_->known(*into, newName);
  }
  // The target is always asked for: a kept listing may be a moment old, and what is there
  // now decides between a move, a replacing move and a refusal.
  auto existing = into->targetNow(ctx, newName, replaced.get());
  if (!existing) return base::fail(existing.error());
  if (auto kept = std::dynamic_pointer_cast<FileNode>(replaced); kept && *existing) {
    if (auto st = kept->keepForReaders(ctx); !st) return st;
  }
  auto file = std::dynamic_pointer_cast<FileNode>(moving);
  if (file && file->localOnly()) {
    if (auto st = replaceOnService(ctx, *file, to, *existing); !st) return st;
    into->listingDrop(newName);
  } else {
    std::optional<bool> sourceIsDir = moving ? std::optional<bool>(moving->isDir()) : std::nullopt;
    if (*existing) {
      auto now = replacingSourceKind(ctx, oldName, moving.get(), **existing);
      if (!now) return base::fail(now.error());
      sourceIsDir = *now;
    }
    if (auto st = moveOnService(client, ctx, from, to, *existing, sourceIsDir); !st) return st;
    listingDrop(oldName);
  }
  if (!moving) {  // the kernel knows no node of it: the next lookup finds it
    fs_->unlink(*into, newName);
    into->listingDrop(newName);
    return {};
  }
  fs_->link(into, std::string(newName), moving);
  const std::string remote = client.remotePath(to);
  if (file) {
    baidu::File info = file->info();
    info.path = remote;
    info.serverFilename = std::string(newName);
    file->setInfo(info);
    if (!file->localOnly()) into->listingPut(info);
  } else if (auto dir = std::dynamic_pointer_cast<DirNode>(moving)) {
    baidu::File record;
    {
      std::lock_guard lk(dir->recordMu_);
      record = dir->record_;
    }
    record.path = remote;
    record.serverFilename = std::string(newName);
    record.isDir = 1;
    dir->setRecord(record);
    into->listingPut(record);
    // What it held was listed under its old path.
    std::lock_guard lk(fs_->treeMu_);
    if (dir->kept_) fs_->keptEntries_ -= static_cast<std::int64_t>(dir->kept_->size());
    dir->kept_.reset();
  }
  return {};
}

baidu::File DirNode::record() const {
  std::lock_guard lk(recordMu_);
  return record_;
}

// ---- files ----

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
    if (readers_ == 0 || kept_ || info_.fsid == 0) return {};
    record = info_;
  }
  auto staging = createStagingFile();
  if (!staging) return base::fail(staging.error());
  // Nameless at once: neither a recovery of a later mount nor anyone else finds it.
  ::unlink(staging->path.c_str());
  if (auto st = fillStagingFile(ctx, fs_->client(), record, *staging); !st) {
    ::close(staging->fd);
    return base::fail(base::wrap(fmt::format("keep the bytes of the open file {}", path()), st.error()));
  }
  auto kept = std::make_shared<const KeptBytes>(staging->fd, record.size);
  std::lock_guard lk(mu_);
  if (readers_ > 0 && !kept_) kept_ = std::move(kept);
  return {};
}

namespace {
constexpr auto kWriterReleaseWait = std::chrono::seconds(1);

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

void FileNode::setUploaded(baidu::File info, baidu::UploadPlan checksums) {
  std::lock_guard lk(mu_);
  checksumsOf_ = info.fsid;
  checksums_ = std::move(checksums);
  info_ = std::move(info);
  shownTime_ = 0;
}

base::Status FileNode::setModTime(const base::Context& ctx, const timespec& mtime) {
  if (fs_->readOnly()) return base::fail(errnoError(EROFS));
  if (auto handle = activeHandle()) {
    auto given = handle->setModTime(mtime);
    if (!given) return base::fail(given.error());
    if (*given) return {};
  }
  std::optional<baidu::UploadPlan> checksums;
  baidu::File uploaded;
  {
    std::lock_guard lk(mu_);
    const bool known = checksums_ && info_.fsid != 0 && checksumsOf_ == info_.fsid && checksums_->size == info_.size;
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
  setUploaded(*made, std::move(*checksums));
  if (auto dir = parent()) {
    baidu::File listed = *made;
    listed.serverFilename = leafName();
    dir->listingPut(listed);
  }
  return {};
}

bool FileNode::localOnly() const {
  std::lock_guard lk(mu_);
  return info_.fsid == 0;
}

bool FileNode::savedHere(std::int64_t fsid) const {
  std::lock_guard lk(mu_);
  return fsid != 0 && checksums_ && checksumsOf_ == fsid;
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
  std::lock_guard lk(mu_);
  if (info.fsid != info_.fsid) shownTime_ = 0;  // other content: the time set on the old one goes with it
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
      auto st = fillStagingFile(ctx, fs_->client(), record, *staging);
      // The version known is no longer the service's: the one it holds now is the one opened.
      if (!st && !ctx.done() && versionMismatch(st.error())) {
        auto now = refresh(ctx);
        if (now && *now && ::ftruncate(staging->fd, 0) == 0) {
          record = **now;
          st = record.size > 0 ? fillStagingFile(ctx, fs_->client(), record, *staging) : base::Status{};
        }
      }
      if (!st) {
        discardStagingFile(*staging);
        return base::fail(st.error());
      }
    }
    return std::make_shared<WriteHandle>(shared_from_this(), std::move(*staging), truncate,
                                         (flags & O_APPEND) != 0, record);
  }();
  std::lock_guard lk(mu_);
  preparing_ = false;
  writerGone_.notify_all();
  if (!prepared) return base::fail(prepared.error());
  active_ = *prepared;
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
  const baidu::File record = info();
  if (size == record.size) return {};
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

namespace {

// The very bytes a read handle reads: one id, one size, one MD5.
bool sameBytes(const baidu::File& a, const baidu::File& b) {
  return a.fsid == b.fsid && a.size == b.size && a.md5 == b.md5;
}

}  // namespace

baidu::File ReadHandle::version() {
  const baidu::File now = file_->info();
  const bool saved = file_->savedHere(now.fsid);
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
  const auto length = static_cast<size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(size), record.size - offset));
  if (auto kept = file_->keptBytes()) {  // the service's file is gone: its bytes are here
    std::unique_ptr<char[]> buf(new char[length]);
    auto got = base::preadFull(kept->fd(), buf.get(), length, static_cast<off_t>(offset));
    if (!got) return base::fail(base::osError("read kept bytes of", record.path, got.error()));
    sink({buf.get(), *got});
    return {};
  }
  return readAhead_.readTo(ctx, record, offset, length, [&](std::string_view bytes) {
    if (!bytes.empty()) served_ = true;
    sink(bytes);
  });
}

base::Status ReadHandle::readTo(const base::Context& ctx, std::int64_t offset, size_t size, const ReadSink& sink) {
  const baidu::File record = version();
  auto st = readOf(ctx, record, offset, size, sink);
  if (st || ctx.done() || !versionMismatch(st.error())) return st;
  // The version read is not the service's any more: one new look at the directory tells what is
  // there now, for this read and for every open after it.
  auto now = file_->refresh(ctx);
  if (!now) return st;
  if (!*now) return base::fail(errnoError(ESTALE));  // gone, or no longer a file
  if (sameBytes(**now, record)) return st;       // listed as before: not the version's fault
  {
    std::lock_guard lk(mu_);
    if (served_.load() && !file_->savedHere((*now)->fsid)) return base::fail(errnoError(ESTALE));
    record_ = **now;
  }
  return readOf(ctx, **now, offset, size, sink);
}

}  // namespace netdrift::mount
