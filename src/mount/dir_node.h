// A directory of the mounted tree: its kept listing of the service's entries and the changes
// the mount makes in it.
//
// Locks: the tree lock (tree.h) guards the directory's children and its kept listing;
// `recordMu_` guards its record and the time set through the mount. Neither is held while the
// other is taken.
#pragma once

#include <unordered_set>

#include "mount/tree.h"

namespace netdrift::mount {

// A directory's listing kept for the requests after it, keyed by name: a lookup or a change is
// one step in the index, never a scan or a copy of the whole listing. The mount's own changes
// are noted beside the service's entries; the entries are put together again, once, when they
// are next asked for whole.
class KeptListing {
 public:
  explicit KeptListing(baidu::Listing listed);

  // The entry named `name` (the last, should the service list the name twice).
  std::optional<baidu::File> find(std::string_view name) const;
  // `record` in the place of its name's entry, or after all others when the name is not listed.
  void put(const baidu::File& record);
  // Takes out the entry named `name` (every one, should the service list the name twice).
  void drop(std::string_view name);
  // How many entries it holds.
  std::size_t size() const { return size_; }
  // The entries in the service's order, with the changes made since: the names added through
  // the mount after all others, in the order they came. What it returns is never changed after.
  baidu::Listing entries();

 private:
  struct Place {
    std::size_t first = 0;
    std::size_t last = 0;
    std::size_t count = 0;
  };
  // The service's entry at `name` that a change may still replace in its place.
  bool listedInPlace(std::string_view name) const;

  baidu::Listing listed_;                             // as listed, or as last put together
  std::map<std::string, Place, std::less<>> places_;  // where each name of `listed_` is
  // Since then: a listed name's new record, or none once it was dropped.
  std::map<std::string, std::optional<baidu::File>, std::less<>> changed_;
  std::map<std::string, baidu::File, std::less<>> added_;  // names not in `listed_`
  std::vector<std::string> addedOrder_;
  std::size_t size_ = 0;
};

class DirNode : public Node, public std::enable_shared_from_this<DirNode> {
 public:
  DirNode(std::shared_ptr<FileSystem> fs, std::shared_ptr<DirNode> parent, std::string leaf, baidu::File record = {})
      : Node(std::move(fs), std::move(parent), std::move(leaf)), record_(std::move(record)) {}
  ~DirNode() override;
  bool isDir() const override { return true; }
  Attributes attr() const override;

  base::Result<std::shared_ptr<Node>> lookup(const base::Context& ctx, std::string_view child);
  // The directory's entries, each with its node: the service's listing with the files that
  // only the mount knows yet (created, staged or pending) added.
  base::Result<std::vector<std::shared_ptr<Node>>> readDirAll(const base::Context& ctx);
  base::Result<std::shared_ptr<Node>> mkdir(const base::Context& ctx, std::string_view child);
  // A new file known only here until its write handle uploads it.
  base::Result<std::pair<std::shared_ptr<FileNode>, std::shared_ptr<WriteHandle>>> create(const base::Context& ctx,
                                                                                          std::string_view child);
  base::Status remove(const base::Context& ctx, std::string_view child, bool directory);
  // Moves a child to `newName` in `target`, replacing what is there as rename(2) does.
  base::Status rename(const base::Context& ctx, std::string_view oldName, const Node& target, std::string_view newName);

  // The cleaned path of a child of this directory.
  std::string childPath(std::string_view child) const;
  // Holds files that only the mount knows (new ones being written, pending empty ones), which
  // the service's listing of it lacks.
  bool holdsLocalFiles() const;
  baidu::File record() const;
  void setRecord(baidu::File record);
  // The service keeps no times for directories: one set here lasts as long as the node.
  base::Status setModTime(const timespec& mtime);

  using Listing = baidu::Listing;
  // The directory's listing: the one kept from less than `maxAge` ago, else a new one.
  base::Result<Listing> listing(const base::Context& ctx, std::chrono::milliseconds maxAge);
  // The mount's own changes, applied to the kept listing so that it never shows them late.
  void listingPut(const baidu::File& record);
  void listingDrop(std::string_view leaf);
  // Lets go of the kept listing: what it holds was listed under a path the directory has left.
  void forgetListing();
  // Asks the links of the files from `leaf` (whose fs_id is `fsID`) on in the kept listing, a
  // hundred in one call, unless `leaf`'s was asked already: the opens after it ask none. Asked
  // at an open rather than with the listing, so that a directory of 100,000 files costs no
  // thousand calls up front, only one per hundred files opened.
  void askLinksNear(const base::Context& ctx, std::string_view leaf, std::int64_t fsID);

  // What the tree holds of the directory, under its lock: the nodes it knows there, and the files
  // created here and closed empty, which live only here (the service cannot store them).
  struct Children {
    std::map<std::string, std::weak_ptr<Node>, std::less<>> known;
    std::map<std::string, std::shared_ptr<FileNode>, std::less<>> pendingEmpty;
  };
  Children& children(const TreeLock&) { return children_; }
  const Children& children(const TreeLock&) const { return children_; }

 private:
  // The entry `name` of the listing kept from less than `maxAge` ago; none when there is no such
  // listing or it lacks the name.
  std::optional<baidu::File> keptEntry(std::chrono::milliseconds maxAge, std::string_view name) const;
  // The entry `name` of the directory's listing: the one kept from less than `maxAge` ago, else
  // a new one.
  base::Result<std::optional<baidu::File>> listedEntry(const base::Context& ctx, std::chrono::milliseconds maxAge,
                                                       std::string_view name);
  void keepListing(Listing listing, std::chrono::steady_clock::time_point at);
  std::shared_ptr<FileNode> localOnlyChild(std::string_view leaf) const;
  // Before a removal of `local`, a file only the mount has at `child`: the service's file that
  // its waiting upload was to replace is removed, when it is still there.
  base::Status removeReplaced(const base::Context& ctx, std::string_view child, const FileNode& local);
  // The entry at `leaf` as the service has it now (none: nothing there), for the tree and the
  // kept listing after a change was refused because it was not what the mount knew.
  void refreshChild(const std::string& leaf, const std::optional<baidu::File>& now);
  // Refuses a removal of `child` when the service's entry is not the one `node` stands for
  // (or, when it knows none, not of the kind asked for), as POSIX answers for what is there.
  base::Status checkUnchanged(const base::Context& ctx, std::string_view child, const Node* node, bool directory);
  // What the service has at `newName` now, for a move there; refused when it is not what the
  // mount knows there (`replaced`).
  base::Result<std::optional<baidu::File>> targetNow(const base::Context& ctx, std::string_view newName,
                                                     const Node* replaced);
  // What the source of a move over `existing` is now (true: a directory): its node's kind may be
  // a moment old. A source that is no longer of that kind is answered for what is there.
  base::Result<bool> replacingSourceKind(const base::Context& ctx, std::string_view oldName, const Node* moving,
                                         const baidu::File& existing);
  // A rename of a new file whose upload waits, over `replaced` (what the mount knows at the target).
  base::Status renameWaiting(const std::shared_ptr<FileNode>& file, const std::shared_ptr<Node>& replaced,
                             const std::shared_ptr<DirNode>& into, std::string_view newName);
  // The nodes of the listed entries, in the listing's order.
  std::vector<std::shared_ptr<Node>> nodesOf(const Listing& listing);

  // Guards `record_` and `shownTime_`.
  mutable std::mutex recordMu_;
  baidu::File record_;
  std::int64_t shownTime_ = 0;  // set through the mount; under recordMu_
  // Under the tree lock.
  Children children_;
  std::optional<KeptListing> kept_;
  std::chrono::steady_clock::time_point keptAt_{};
  // The fs_ids whose links were asked since the listing was last kept; under linksMu_.
  std::mutex linksMu_;
  std::unordered_set<std::int64_t> linksAsked_;
};

}  // namespace netdrift::mount
