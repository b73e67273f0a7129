// The mounted tree: the file system, which owns every node's place in it, and the kernel's ids
// of the nodes. Nodes form a tree: each knows its parent directory and its name there, so a
// rename moves one node and with it everything beneath, and a node's path is read off the tree
// when a request needs it. Directories (dir_node.h) answer the kernel's requests with calls of
// the service's interface (baidu::Remote); files (file_node.h) created or staged through the
// mount are known here until the service has them.
//
// Locks, each held only for short steps and never across a call of the service:
//   NodeTable::mu_        the kernel ids and their lookup counts; taken before the tree lock.
//   treeMu_ (TreeLock)    every node's place (Node::Place), each directory's children and
//                         pending empty files (DirNode::Children), the kept listings, `root_`.
//   movesMu_              the paths of uploads and moves under way.
//   quotaMu_              the capacity last asked for; held across its one call, so that many
//                         statfs calls ask once.
// A node's own records have their own locks (dir_node.h, file_node.h), never held while the
// tree lock is taken.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "baidu/remote.h"
#include "baidu/types.h"
#include "baidu/upload.h"
#include "base/context.h"
#include "base/error.h"
#include "base/worker_group.h"
#include "cache/content_cache.h"
#include "mount/read_ahead.h"
#include "mount/recovery.h"
#include "transfer/shared_listing.h"

namespace netdrift::mount {

// The 64-bit FNV-1a hash of a path: the inode number an entry is first given, the same in
// every run.
std::uint64_t inode(std::string_view path);

// The service's entry at `path`, or none when nothing is there.
base::Result<std::optional<baidu::File>> statIfPresent(baidu::Remote& client, const base::Context& ctx,
                                                       const std::string& path);
// The service still holds the version `known` stands for: the same kind and fs_id, and the same
// MD5 where both records carry one.
bool sameVersion(const baidu::File& now, const baidu::File& known);
// The service's record of the version `known` stands for (by its fs_id, one call however large
// the directory) when it is still at `path` (user view); none when it is gone or elsewhere.
base::Result<std::optional<baidu::File>> heldAt(baidu::Remote& client, const base::Context& ctx,
                                                const baidu::File& known, const std::string& path);

// What a node reports to stat(2).
struct Attributes {
  std::uint64_t ino = 0;
  mode_t mode = 0;
  std::int64_t size = 0;
  std::int64_t mtimeSeconds = 0;
  std::int32_t mtimeNanoseconds = 0;
};

// The entry of that name in a listing (the last, should the listing hold the name twice).
std::optional<baidu::File> entryNamed(const std::vector<baidu::File>& entries, std::string_view name);
// The modification time stat(2) shows for a service record: the local one it was uploaded with,
// else the service's.
void fillTimes(Attributes& a, const baidu::File& record);

class Node;
class DirNode;
class FileNode;
class Handle;
class KeptBytes;
class WriteHandle;
class WriteBack;
class PendingUploads;
struct WriteBackOptions;

// Told, one line at a time without its newline, what the mount did with the user's bytes on
// its own (a write it could not upload, kept for recovery). Called from request threads.
using NoticeSink = std::function<void(const std::string& line)>;

// How long what the mount has learned may be used again without asking the service.
struct Freshness {
  // How long the kernel may keep entries and attributes, and so how long a directory's listing
  // answers the next reading of it and lookups of the names it holds. Zero: every path walk
  // and every listing asks again (a lookup lists the parent, sharing a listing under way).
  std::chrono::milliseconds attributes{1000};
  // How long a listing answers every lookup in its directory, also of names it lacks.
  std::chrono::milliseconds listings{0};
};

// What a write handle's upload saved.
struct SavedUpload {
  std::string target;               // the path it was for (user view)
  baidu::File file;                 // the service's record of the bytes saved
  std::string path;                 // where they were saved: `target`, or beside it
  baidu::UploadPlan checksums;      // theirs
  bool beside = false;              // under a conflict name, beside another client's file
  std::optional<baidu::File> kept;  // then that client's entry at `target`, when known
};

// Proof that the tree lock is held: only the file system, which owns the lock, makes one. Every
// step that reads or changes what the lock guards (a node's place, a directory's children and
// kept listing) asks for it, so that none can be taken without the lock.
class TreeLock {
 public:
  explicit TreeLock(std::mutex& treeMu) : lk_(treeMu) {}
  TreeLock(const TreeLock&) = delete;
  TreeLock& operator=(const TreeLock&) = delete;

 private:
  std::lock_guard<std::mutex> lk_;
};

// The kernel's node ids and the node objects they stand for, with the kernel's lookup count of
// each: an id stays known until the kernel forgets every lookup that returned it.
class NodeTable {
 public:
  static constexpr std::uint64_t kRootID = 1;

  NodeTable() = default;
  explicit NodeTable(std::shared_ptr<DirNode> root);
  // Gives `root` the root's id, held for as long as the table is.
  void holdRoot(std::shared_ptr<DirNode> root);
  // Lets go of every node, the root's too: serving has ended.
  void clear();

  // The node of an id, or null for one the kernel should not hold.
  std::shared_ptr<Node> get(std::uint64_t id) const;

  // Counts one lookup of `node` and gives its id: the one it has, or for a node new to the
  // kernel the inode number of its path, unless another node holds that number.
  std::uint64_t remember(const std::shared_ptr<Node>& node);

  void forget(std::uint64_t id, std::uint64_t lookups);

 private:
  struct Entry {
    std::shared_ptr<Node> node;
    std::uint64_t lookups = 0;
  };
  // Taken before the tree lock (a new id is the inode number of the node's path), never after it.
  mutable std::mutex mu_;
  std::unordered_map<std::uint64_t, Entry> nodes_;
};

class FileSystem : public std::enable_shared_from_this<FileSystem> {
 public:
  // An empty `notice` sends the lines to standard error.
  FileSystem(std::shared_ptr<baidu::Remote> client, bool readOnly, NoticeSink notice, Freshness freshness,
             LocalDirectories directories);
  ~FileSystem();
  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;

  // The one root node of this file system.
  std::shared_ptr<DirNode> root();
  // The kernel's ids of the nodes it was told of, the root's among them.
  NodeTable& kernelIDs() { return kernelIDs_; }
  // Lets go of the tree: the root and the pending empty files, which hold the file system in
  // turn. Called when serving has ended.
  void close();
  // The node standing for the entry `record` named `leaf` in `parent`: the one the tree knows
  // there when it is of the same kind (a file takes the newer record), else a new one in its place.
  std::shared_ptr<Node> child(const std::shared_ptr<DirNode>& parent, const std::string& leaf,
                              const baidu::File& record);
  // The node of a user-view path, made along the way from the records given for each of its
  // directories; for tests and tools that start from a path.
  std::shared_ptr<Node> node(const std::string& path, const baidu::File& record);

  baidu::Remote& client() const { return *client_; }
  transfer::SharedListings& listings() { return listings_; }
  bool readOnly() const { return readOnly_; }
  const Freshness& freshness() const { return freshness_; }
  const LocalDirectories& directories() const { return directories_; }
  void notice(const std::string& line) const;
  // What the directories' kept listings may hold together (about 300 bytes an entry, and about
  // 100 more for its place in the index by name); a listing beyond it answers only its own request.
  static constexpr std::int64_t kKeptEntries = 400'000;
  // What the reads of all handles may hold together (read-ahead streams, each read's bytes, the
  // connections' buffers), and the part of it that the streams leave to the reads themselves.
  static constexpr std::int64_t kReadBytes = std::int64_t{256} << 20;
  static constexpr std::int64_t kReadsReserve = std::int64_t{32} << 20;
  ReadAheadBudget& prefetchBudget() { return prefetchBudget_; }

  // The files' contents kept on local disk, when the mount keeps them (null: every read asks the
  // service). Set before serving starts.
  cache::ContentCache* contentCache() const { return contentCache_.get(); }
  void setContentCache(std::shared_ptr<cache::ContentCache> cache);
  // Follows the links of `files` (whose links were just asked) to where their bytes are served,
  // in the background, so that the first read of each is one request. Only with a content cache.
  void resolveAhead(std::vector<baidu::File> files);
  // Tells the kernel to drop the pages it keeps of the node with that id: its content changed.
  // Set while mounted; called from request threads, it only queues the id.
  void setPageInvalidator(std::function<void(std::uint64_t id)> invalidate);
  void invalidatePages(std::uint64_t id) const;

  // The account's capacity for statfs, asked of the service at most once a minute.
  base::Result<baidu::Quota> quota(const base::Context& ctx);

  // The files created through the mount and closed empty, which only the mount knows.
  std::size_t pendingEmptyFiles() const;

  // What keeps an unmount waiting: write handles not yet released, and their uploads under way.
  int openWriters() const { return openWriters_.load(); }
  int uploadsInFlight() const { return uploads_.load(); }
  void writerOpened() { ++openWriters_; }
  void writerClosed() { --openWriters_; }
  void uploadStarted() { ++uploads_; }
  void uploadEnded() { --uploads_; }

  // Write-back (write_back.h): closed files wait in `queue` and are uploaded later. Started once,
  // before serving; none means every close uploads.
  void startWriteBack(PendingUploads queue, const WriteBackOptions& options);
  WriteBack* writeBack() const { return writeBack_.get(); }

  // The tree lock, for a short step over what it guards; never held across a call of the service.
  TreeLock lockTree() const { return TreeLock(treeMu_); }
  // The node the tree knows at `leaf` in `parent`, if any.
  std::shared_ptr<Node> known(const DirNode& parent, std::string_view leaf) const;
  std::shared_ptr<Node> known(const TreeLock& lock, const DirNode& parent, std::string_view leaf) const;
  // Links `node` into `parent` as `leaf`; what was there leaves the tree.
  void link(const std::shared_ptr<DirNode>& parent, const std::string& leaf, const std::shared_ptr<Node>& node);
  // Takes the node at `leaf` out of `parent`, if any (it then stands for no entry).
  void unlink(DirNode& parent, std::string_view leaf);
  // Links `node`, moved on the service to `remote`, into `parent` as `leaf`, with its record and
  // the kept listing of `parent` saying so.
  void move(const std::shared_ptr<Node>& node, const std::shared_ptr<DirNode>& parent, const std::string& leaf,
            const std::string& remote);
  // Keeps `file` in `parent` as the pending empty file `leaf` when it is still the entry
  // there; a null `file` ends what was pending at `leaf` (it was uploaded).
  void keepPending(DirNode& parent, const std::string& leaf, const std::shared_ptr<FileNode>& file);
  // What a write handle's upload saved, recorded for the file's node at `nodePath`, its
  // directory's kept listing and the pending empty files: the node takes the new version, or
  // when the bytes were saved beside another client's file, that client's entry at the target.
  void recordUpload(FileNode& file, const std::string& nodePath, SavedUpload saved);
  // The entries all kept listings hold together, and a change of it.
  std::int64_t keptEntries() const { return keptEntries_.load(); }
  void countKept(std::int64_t change) { keptEntries_ += change; }

  // An upload's path holds from its first call until its file is created: the service makes
  // missing directories along it again. So an upload takes its path here once no rename is
  // moving an entry at or above it, and lets it go when it has ended; a rename holds its two
  // paths against new uploads beneath them and waits for those under way to end.
  base::Result<std::string> beginUpload(const base::Context& ctx, const Node& node);
  void endUpload(const std::string& path);
  base::Status beginMove(const base::Context& ctx, const std::vector<std::string>& paths);
  void endMove(const std::vector<std::string>& paths);

 private:
  // Every directory node still alive in the tree, from the root down.
  void forEachKnownDir(const TreeLock& lock, const std::function<void(DirNode&)>& visit) const;

  const std::shared_ptr<baidu::Remote> client_;
  const bool readOnly_;
  const NoticeSink notice_;
  const Freshness freshness_;
  const LocalDirectories directories_;
  ReadAheadBudget prefetchBudget_{kReadBytes, kReadsReserve};
  std::shared_ptr<cache::ContentCache> contentCache_;
  // Follows links ahead (resolveAhead); its jobs hold the client, never the file system.
  const base::Context resolveCtx_ = base::Context::background().withCancel();
  std::unique_ptr<base::Executor> resolver_;
  mutable std::mutex invalidatorMu_;
  std::function<void(std::uint64_t)> invalidator_;  // under invalidatorMu_
  transfer::SharedListings listings_;
  // The tree lock (see TreeLock): guards every node's place in the tree (parent, name), the
  // directories' children and pending empty files, their kept listings and `root_`. Held only for
  // those short steps, never across a call of the service; the kernel ids' lock comes before it.
  mutable std::mutex treeMu_;
  std::shared_ptr<DirNode> root_;
  NodeTable kernelIDs_;
  // Entries held in kept listings, all directories together; changed under the tree lock.
  std::atomic<std::int64_t> keptEntries_{0};
  std::atomic<int> openWriters_{0};
  std::atomic<int> uploads_{0};
  std::mutex movesMu_;
  std::condition_variable movesChanged_;
  std::multiset<std::string> uploadPaths_;  // under movesMu_, as the two below
  std::multiset<std::string> movingPaths_;
  std::mutex quotaMu_;
  std::optional<baidu::Quota> quota_;
  std::chrono::steady_clock::time_point quotaAt_{};
  // Set before serving, let go at close: it holds the nodes of the files that wait.
  std::unique_ptr<WriteBack> writeBack_;
};

class Node {
 public:
  virtual ~Node() = default;
  // The entry's path in the user's view now ("/" for the root).
  std::string path() const;
  // The directory the entry is in now (null for the root and for an entry removed meanwhile).
  std::shared_ptr<DirNode> parent() const;
  // The entry's name in that directory now.
  std::string leafName() const;
  // False once the entry was removed, or replaced by a rename, through the mount.
  bool inTree() const;
  FileSystem& fileSystem() const { return *fs_; }
  virtual bool isDir() const = 0;
  virtual Attributes attr() const = 0;

  // The kernel's id of the node, given once when the kernel first learns of it.
  std::uint64_t id() const { return id_.load(); }
  void setID(std::uint64_t id) { id_.store(id); }

  // Where the node is in the tree; changed only by the tree's steps (link, unlink).
  struct Place {
    std::shared_ptr<DirNode> parent;
    std::string leaf;
    bool inTree = true;  // false once the entry was removed, or replaced by a rename
  };
  Place& place(const TreeLock&) { return place_; }
  const Place& place(const TreeLock&) const { return place_; }
  std::string path(const TreeLock& lock) const;

 protected:
  Node(std::shared_ptr<FileSystem> fs, std::shared_ptr<DirNode> parent, std::string leaf)
      : fs_(std::move(fs)), place_{std::move(parent), std::move(leaf)} {}

  const std::shared_ptr<FileSystem> fs_;

 private:
  Place place_;  // under the tree lock
  std::atomic<std::uint64_t> id_{0};
};

}  // namespace netdrift::mount
