#include "mount/dir_node.h"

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
#include "mount/errors.h"
#include "mount/file_node.h"
#include "mount/write_back.h"
#include "mount/write_handle.h"

namespace netdrift::mount {

namespace {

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
  const std::int64_t known = node ? knownRecord(*node).fsID : 0;
  if (known != 0 && now->fsID != known) return ENOENT;  // the entry it knew is gone
  return 0;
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
  if (kept_) fs_->countKept(-static_cast<std::int64_t>(kept_->size()));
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

std::string DirNode::childPath(std::string_view child) const {
  return base::cleanPath(path() + "/" + std::string(child));
}

KeptListing::KeptListing(baidu::Listing listed) : listed_(std::move(listed)), size_(listed_->size()) {
  for (std::size_t i = 0; i < listed_->size(); ++i) {
    auto [it, fresh] = places_.try_emplace((*listed_)[i].name(), Place{i, i, 0});
    it->second.last = i;
    ++it->second.count;
  }
}

bool KeptListing::listedInPlace(std::string_view name) const {
  if (!places_.contains(name)) return false;
  auto it = changed_.find(name);
  return it == changed_.end() || it->second.has_value();
}

std::optional<baidu::File> KeptListing::find(std::string_view name) const {
  if (auto it = added_.find(name); it != added_.end()) return it->second;
  if (auto it = changed_.find(name); it != changed_.end()) return it->second;
  if (auto it = places_.find(name); it != places_.end()) return (*listed_)[it->second.last];
  return std::nullopt;
}

void KeptListing::put(const baidu::File& record) {
  std::string name = record.name();
  if (auto it = added_.find(name); it != added_.end()) {
    it->second = record;
  } else if (listedInPlace(name)) {
    size_ -= places_.find(name)->second.count - 1;  // a name listed twice is listed once from now on
    changed_.insert_or_assign(std::move(name), record);
  } else {
    ++size_;
    addedOrder_.push_back(name);
    added_.emplace(std::move(name), record);
  }
}

void KeptListing::drop(std::string_view name) {
  if (auto it = added_.find(name); it != added_.end()) {
    added_.erase(it);
    std::erase(addedOrder_, name);
    --size_;
  }
  if (listedInPlace(name)) {
    size_ -= places_.find(name)->second.count;
    changed_.insert_or_assign(std::string(name), std::nullopt);
  }
}

baidu::Listing KeptListing::entries() {
  if (changed_.empty() && added_.empty()) return listed_;
  auto entries = std::make_shared<std::vector<baidu::File>>();
  entries->reserve(size_);
  for (std::size_t i = 0; i < listed_->size(); ++i) {
    const baidu::File& f = (*listed_)[i];
    const std::string name = f.name();
    auto changed = changed_.find(name);
    if (changed == changed_.end())
      entries->push_back(f);
    else if (changed->second && places_.find(name)->second.first == i)
      entries->push_back(*changed->second);
  }
  for (const auto& name : addedOrder_) entries->push_back(added_.find(name)->second);
  *this = KeptListing(std::move(entries));
  return listed_;
}

std::optional<baidu::File> DirNode::keptEntry(std::chrono::milliseconds maxAge, std::string_view name) const {
  if (maxAge.count() <= 0) return std::nullopt;
  auto lock = fs_->lockTree();
  if (kept_ && std::chrono::steady_clock::now() - keptAt_ < maxAge) return kept_->find(name);
  return std::nullopt;
}

base::Result<std::optional<baidu::File>> DirNode::listedEntry(const base::Context& ctx,
                                                              std::chrono::milliseconds maxAge, std::string_view name) {
  if (maxAge.count() > 0) {
    auto lock = fs_->lockTree();
    if (kept_ && std::chrono::steady_clock::now() - keptAt_ < maxAge) return kept_->find(name);
  }
  auto entries = listing(ctx, std::chrono::milliseconds(0));
  if (!entries) return base::fail(entries.error());
  return entryNamed(**entries, name);
}

base::Result<DirNode::Listing> DirNode::listing(const base::Context& ctx, std::chrono::milliseconds maxAge) {
  const auto now = std::chrono::steady_clock::now();
  if (maxAge.count() > 0) {
    auto lock = fs_->lockTree();
    if (kept_ && now - keptAt_ < maxAge) return kept_->entries();
  }
  auto listed = fs_->listings().list(ctx, path());
  if (!listed) return base::fail(listed.error());
  // Kept from the moment it was asked for, and only when someone may read it again.
  if (fs_->freshness().attributes.count() > 0 || fs_->freshness().listings.count() > 0) keepListing(*listed, now);
  return *listed;
}

void DirNode::keepListing(Listing listing, std::chrono::steady_clock::time_point at) {
  {
    // Asked again with the new listing: a link cached still costs no call, an expired one does.
    std::lock_guard lk(linksMu_);
    linksAsked_.clear();
  }
  // Indexed before the tree lock is taken, and the listing it replaces let go after it.
  KeptListing fresh(std::move(listing));
  std::optional<KeptListing> old;
  auto lock = fs_->lockTree();
  const auto before = kept_ ? static_cast<std::int64_t>(kept_->size()) : 0;
  const auto after = static_cast<std::int64_t>(fresh.size());
  old = std::exchange(kept_, std::nullopt);
  if (fs_->keptEntries() - before + after > FileSystem::kKeptEntries) {
    fs_->countKept(-before);
    return;
  }
  fs_->countKept(after - before);
  kept_.emplace(std::move(fresh));
  keptAt_ = at;
}

void DirNode::askLinksNear(const base::Context& ctx, std::string_view leaf, std::int64_t fsID) {
  constexpr size_t kLinksPerCall = 100;  // the most the service answers in one call
  {
    std::lock_guard lk(linksMu_);
    if (fsID == 0 || linksAsked_.count(fsID) > 0) return;
  }
  Listing entries;
  {
    auto lock = fs_->lockTree();
    if (!kept_) return;  // nothing listed to ask for beyond the file itself
    entries = kept_->entries();
  }
  std::vector<baidu::File> batch;
  {
    std::lock_guard lk(linksMu_);
    auto at = std::find_if(entries->begin(), entries->end(), [&](const baidu::File& f) { return f.name() == leaf; });
    for (auto it = at; it != entries->end() && batch.size() < kLinksPerCall; ++it)
      if (!it->isDirectory() && it->fsID != 0 && linksAsked_.insert(it->fsID).second) batch.push_back(*it);
  }
  // What the cache holds whole is read without a link.
  if (auto* cache = fs_->contentCache())
    std::erase_if(batch, [cache](const baidu::File& f) {
      return f.size > 0 && cache->holds(f.path, cache::Version::of(f), 0, f.size);
    });
  // A failure leaves each file to ask for its own link at its first read.
  if (batch.empty() || !fs_->client().prefetchDownloadLinks(ctx, batch)) return;
  // The file opened is read at once and follows its own link.
  if (batch.front().name() == leaf) batch.erase(batch.begin());
  fs_->resolveAhead(std::move(batch));
}

void DirNode::listingPut(const baidu::File& record) {
  auto lock = fs_->lockTree();
  if (!kept_) return;
  const auto before = static_cast<std::int64_t>(kept_->size());
  kept_->put(record);
  fs_->countKept(static_cast<std::int64_t>(kept_->size()) - before);
}

void DirNode::listingDrop(std::string_view leaf) {
  auto lock = fs_->lockTree();
  if (!kept_) return;
  const auto before = static_cast<std::int64_t>(kept_->size());
  kept_->drop(leaf);
  fs_->countKept(static_cast<std::int64_t>(kept_->size()) - before);
}

std::shared_ptr<FileNode> DirNode::localOnlyChild(std::string_view leaf) const {
  std::shared_ptr<Node> node;
  {
    auto lock = fs_->lockTree();
    node = fs_->known(lock, *this, leaf);
  }
  auto file = std::dynamic_pointer_cast<FileNode>(node);
  return file && file->localOnly() ? file : nullptr;
}

base::Status DirNode::removeReplaced(const base::Context& ctx, std::string_view child, const FileNode& local) {
  auto* writeBack = fs_->writeBack();
  const baidu::File replaced = writeBack ? writeBack->replacing(local) : baidu::File{};
  if (replaced.fsID == 0) return {};
  // Renamed over a file of the service, which its upload was to replace: that file went with the
  // rename, and would come back. Only that version is removed, never one saved there since.
  const std::string path = childPath(child);
  auto held = heldAt(fs_->client(), ctx, replaced, path);
  if (!held) return base::fail(held.error());
  if (!*held) return {};
  if (auto st = fs_->client().deletePath(ctx, path); !st) return st;
  listingDrop(child);
  return {};
}

base::Status DirNode::checkUnchanged(const base::Context& ctx, std::string_view child, const Node* node,
                                     bool directory) {
  auto& client = fs_->client();
  const std::string path = childPath(child);
  const baidu::File known = node ? knownRecord(*node) : baidu::File{};
  if (known.fsID != 0 && known.isDirectory() == directory) {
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
    auto lock = fs_->lockTree();
    if (!children_.pendingEmpty.empty()) return true;
    for (const auto& [leaf, weak] : children_.known)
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
  found = keptEntry(fs_->freshness().attributes, child);
  if (!found) {
    auto listed = listedEntry(ctx, fs_->freshness().listings, child);
    if (!listed) return base::fail(listed.error());
    found = std::move(*listed);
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
    auto lock = fs_->lockTree();
    for (auto it = children_.known.begin(); it != children_.known.end();) {
      auto node = it->second.lock();
      if (!node) {
        it = children_.known.erase(it);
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

base::Result<std::pair<std::shared_ptr<FileNode>, std::shared_ptr<WriteHandle>>> DirNode::create(
    const base::Context&, std::string_view child) {
  if (fs_->readOnly()) return base::fail(errnoError(EROFS));
  if (auto st = checkNewName(*fs_, childPath(child)); !st) return base::fail(st.error());
  auto staging = createStagingFile(fs_->directories().staging);
  if (!staging) return base::fail(staging.error());
  baidu::File info;
  info.path = fs_->client().remotePath(childPath(child));
  info.serverFilename = std::string(child);
  // The time of its creation until an upload brings the service's record.
  info.localCtime = info.localMtime = static_cast<std::int64_t>(std::time(nullptr));
  auto file = std::make_shared<FileNode>(fs_, shared_from_this(), std::string(child), std::move(info));
  if (auto* writeBack = fs_->writeBack()) writeBack->hold(*file);  // let go at the handle's release
  auto handle = std::make_shared<WriteHandle>(file, std::move(*staging), /*dirty=*/true, /*append=*/false);
  file->registerNew(handle);
  fs_->link(shared_from_this(), std::string(child), file);
  return std::make_pair(std::move(file), std::move(handle));
}

base::Status DirNode::remove(const base::Context& ctx, std::string_view child, bool directory) {
  if (fs_->readOnly()) return base::fail(errnoError(EROFS));
  // A file whose upload waits: the upload is dropped, after the one under way (if any) has ended.
  std::shared_ptr<FileNode> waiting;
  auto* writeBack = fs_->writeBack();
  if (!directory && writeBack) {
    waiting = std::dynamic_pointer_cast<FileNode>(fs_->known(*this, child));
    if (waiting) writeBack->hold(*waiting);
  }
  base::ScopeGuard letGo([&] {
    if (waiting) writeBack->letGo(*waiting);
  });
  if (!directory) {
    if (auto local = localOnlyChild(child)) {  // the service never had it
      if (auto st = removeReplaced(ctx, child, *local); !st) return st;
      if (writeBack) writeBack->cancel(*local);
      fs_->unlink(*this, child);
      return {};
    }
  }
  auto& client = fs_->client();
  const std::string path = childPath(child);
  std::shared_ptr<Node> node;
  {
    auto lock = fs_->lockTree();
    node = fs_->known(lock, *this, child);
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
  if (waiting) writeBack->cancel(*waiting);
  fs_->unlink(*this, child);
  listingDrop(child);
  return {};
}

namespace {

// Moves the entry at `from` to `to` on the service, replacing `existing`, what is there now, as
// rename(2) does. The source's kind, when given, spares a look at it.
base::Status moveOnService(baidu::Remote& client, const base::Context& ctx, const std::string& from,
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
    file.fileSystem().notice(
        fmt::format("netdrift: {} not replaced by the empty file {}: the service stores no empty "
                    "files; the old content stays",
                    base::escapeControls(to), base::escapeControls(file.path())));
    return base::fail(errnoError(EIO));
  }
  return file.fileSystem().client().deletePath(ctx, to);
}

// The refusal of a rename whose target the service has as `existing` while the mount knows
// `known` there: a file other than the one it knows (or one where it knows only its own new
// file), or a directory holding files only the mount has. 0 when the rename may go on.
int replacedUnseen(const std::optional<baidu::File>& existing, const Node* known, const baidu::File& record) {
  if (!existing || !known) return 0;
  if (const auto* dir = dynamic_cast<const DirNode*>(known))
    return existing->isDirectory() && dir->holdsLocalFiles() ? ENOTEMPTY : 0;
  if (existing->isDirectory()) return 0;  // answered for the kinds by the move
  return existing->fsID != record.fsID ? EEXIST : 0;
}

}  // namespace

base::Result<std::optional<baidu::File>> DirNode::targetNow(const base::Context& ctx, std::string_view newName,
                                                            const Node* replaced) {
  auto& client = fs_->client();
  const std::string to = childPath(newName);
  // A file only the mount has, whose upload waits to replace a file there, stands for that one.
  baidu::File known = replaced ? knownRecord(*replaced) : baidu::File{};
  if (const auto* file = dynamic_cast<const FileNode*>(replaced); file && known.fsID == 0 && fs_->writeBack())
    known = fs_->writeBack()->replacing(*file);
  auto existing = replaced ? heldAt(client, ctx, known, to) : std::optional<baidu::File>();
  if (existing && !*existing) existing = statIfPresent(client, ctx, to);  // not what it knew, if anything
  if (!existing) return base::fail(existing.error());
  if (const int refused = replacedUnseen(*existing, replaced, known)) {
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
    auto lock = fs_->lockTree();
    moving = fs_->known(lock, *this, oldName);
    replaced = fs_->known(lock, *into, newName);
  }
  auto file = std::dynamic_pointer_cast<FileNode>(moving);
  auto* writeBack = fs_->writeBack();
  if (file && file->localOnly() && writeBack && writeBack->waiting(*file))
    return renameWaiting(file, replaced, into, newName);
  // The target is always asked for: a kept listing may be a moment old, and what is there
  // now decides between a move, a replacing move and a refusal.
  auto existing = into->targetNow(ctx, newName, replaced.get());
  if (!existing) return base::fail(existing.error());
  if (auto kept = std::dynamic_pointer_cast<FileNode>(replaced); kept && *existing) {
    if (auto st = kept->keepForReaders(ctx); !st) return st;
  }
  const bool waits = file && writeBack && writeBack->waiting(*file);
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
  if (auto replacedFile = std::dynamic_pointer_cast<FileNode>(replaced); replacedFile && writeBack)
    writeBack->cancel(*replacedFile);  // replaced by the rename: its waiting content goes with it
  if (!moving) {                       // the kernel knows no node of it: the next lookup finds it
    fs_->unlink(*into, newName);
    into->listingDrop(newName);
    return {};
  }
  fs_->move(moving, into, std::string(newName), client.remotePath(to));
  if (waits) writeBack->moved(*file, *existing);
  if (writeBack && moving->isDir()) writeBack->movedBeneath();
  return {};
}

base::Status DirNode::renameWaiting(const std::shared_ptr<FileNode>& file, const std::shared_ptr<Node>& replaced,
                                    const std::shared_ptr<DirNode>& into, std::string_view newName) {
  // A new file whose upload waits moves without a call: its upload goes to the new path and
  // replaces there only the version the mount knows (a file it has not seen there is kept, and
  // these bytes saved beside it), so that a temporary name never reaches the service.
  std::optional<baidu::File> existing;
  if (replaced) {
    if (replaced->isDir()) return base::fail(errnoError(EISDIR));
    // Cancelled first: an upload of it under way held the rename until its record was known,
    // and one taken from the queue that has not started sends nothing now.
    const baidu::File dropped = fs_->writeBack()->cancel(static_cast<const FileNode&>(*replaced), file.get());
    // The service still holds what a dropped upload was to replace (a file renamed over one
    // that itself waited knows no record of its own); with none waiting, what the mount knows.
    const baidu::File known = dropped.fsID != 0 ? dropped : knownRecord(*replaced);
    if (known.fsID != 0) existing = known;
  }
  fs_->move(file, into, std::string(newName), fs_->client().remotePath(into->childPath(newName)));
  into->listingDrop(newName);
  fs_->writeBack()->moved(*file, existing);
  return {};
}

void DirNode::forgetListing() {
  std::optional<KeptListing> old;  // let go after the lock
  auto lock = fs_->lockTree();
  if (kept_) fs_->countKept(-static_cast<std::int64_t>(kept_->size()));
  old = std::exchange(kept_, std::nullopt);
}

baidu::File DirNode::record() const {
  std::lock_guard lk(recordMu_);
  return record_;
}

}  // namespace netdrift::mount
