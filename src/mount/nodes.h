// The mounted tree's nodes and handles. Nodes form a tree: each knows its parent directory and
// its name there, so a rename moves one node and with it everything beneath, and a node's path
// is read off the tree when a request needs it. Directories answer the kernel's requests with
// calls of the one Client; files created or staged through the mount are known here until the
// service has them.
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
#include <utility>
#include <vector>

#include "baidu/client.h"
#include "baidu/types.h"
#include "baidu/upload.h"
#include "base/context.h"
#include "base/error.h"
#include "mount/read_ahead.h"
#include "transfer/shared_listing.h"

namespace netdrift::mount {

// The 64-bit FNV-1a hash of a path: the inode number an entry is first given, the same in
// every run.
std::uint64_t inode(std::string_view path);

// The service's entry at `path`, or none when nothing is there.
base::Result<std::optional<baidu::File>> statIfPresent(baidu::Client& client, const base::Context& ctx,
                                                       const std::string& path);
// The service still holds the version `known` stands for: the same kind and fs_id, and the same
// MD5 where both records carry one.
bool sameVersion(const baidu::File& now, const baidu::File& known);
// The service's record of the version `known` stands for (by its fs_id, one call however large
// the directory) when it is still at `path` (user view); none when it is gone or elsewhere.
base::Result<std::optional<baidu::File>> heldAt(baidu::Client& client, const base::Context& ctx,
                                                const baidu::File& known, const std::string& path);

// What a node reports to stat(2).
struct Attributes {
  std::uint64_t ino = 0;
  mode_t mode = 0;
  std::int64_t size = 0;
  std::int64_t mtimeSeconds = 0;
  std::int32_t mtimeNanoseconds = 0;
};

class Node;
class DirNode;
class FileNode;
class Handle;
class KeptBytes;
class WriteHandle;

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

class FileSystem : public std::enable_shared_from_this<FileSystem> {
 public:
  // An empty `notice` sends the lines to standard error.
  FileSystem(std::shared_ptr<baidu::Client> client, bool readOnly, NoticeSink notice = {},
             Freshness freshness = {});

  // The one root node of this file system.
  std::shared_ptr<DirNode> root();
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

  baidu::Client& client() const { return *client_; }
  transfer::SharedListings& listings() { return listings_; }
  bool readOnly() const { return readOnly_; }
  const Freshness& freshness() const { return freshness_; }
  void notice(const std::string& line) const;
  // What the directories' kept listings may hold together (about 300 bytes an entry); a listing
  // beyond it answers only its own request.
  static constexpr std::int64_t kKeptEntries = 400'000;
  // What the reads of all handles may hold together (read-ahead streams, each read's bytes, the
  // connections' buffers), and the part of it that the streams leave to the reads themselves.
  static constexpr std::int64_t kReadBytes = std::int64_t{256} << 20;
  static constexpr std::int64_t kReadsReserve = std::int64_t{32} << 20;
  ReadAheadBudget& prefetchBudget() { return prefetchBudget_; }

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
  // Keeps `file` in `parent` as the pending empty file `leaf` when it is still the entry
  // there; a null `file` ends what was pending at `leaf` (it was uploaded).
  void keepPending(DirNode& parent, const std::string& leaf, const std::shared_ptr<FileNode>& file);

  // An upload's path holds from its first call until its file is created: the service makes
  // missing directories along it again. So an upload takes its path here once no rename is
  // moving an entry at or above it, and lets it go when it has ended; a rename holds its two
  // paths against new uploads beneath them and waits for those under way to end.
  base::Result<std::string> beginUpload(const base::Context& ctx, const Node& node);
  void endUpload(const std::string& path);
  base::Status beginMove(const base::Context& ctx, const std::vector<std::string>& paths);
  void endMove(const std::vector<std::string>& paths);

 private:
  friend class Node;
  friend class DirNode;
  friend class FileNode;

  // Links `node` into `parent` as `leaf`; what was there leaves the tree.
  void link(const std::shared_ptr<DirNode>& parent, const std::string& leaf, const std::shared_ptr<Node>& node);
  // Takes the node at `leaf` out of `parent`, if any (it then stands for no entry).
  void unlink(DirNode& parent, std::string_view leaf);
  std::shared_ptr<Node> known(const DirNode& parent, std::string_view leaf) const;
  // Every directory node still alive in the tree, from the root down; under the tree lock.
  void forEachKnownDirLocked(const std::function<void(DirNode&)>& visit) const;

  const std::shared_ptr<baidu::Client> client_;
  const bool readOnly_;
  const NoticeSink notice_;
  const Freshness freshness_;
  ReadAheadBudget prefetchBudget_{kReadBytes, kReadsReserve};
  transfer::SharedListings listings_;
  // Guards every node's place in the tree (parent, name, children) and the directories' kept
  // listings. Held only for those short steps, never across a call or another lock.
  mutable std::mutex treeMu_;
  std::shared_ptr<DirNode> root_;
  // Entries held in kept listings, all directories together.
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

 protected:
  Node(std::shared_ptr<FileSystem> fs, std::shared_ptr<DirNode> parent, std::string leaf)
      : fs_(std::move(fs)), parent_(std::move(parent)), leaf_(std::move(leaf)) {}
  std::string pathLocked() const;

  const std::shared_ptr<FileSystem> fs_;

 private:
  friend class FileSystem;
  friend class DirNode;
  // Under the tree lock.
  std::shared_ptr<DirNode> parent_;
  std::string leaf_;
  bool inTree_ = true;
  std::atomic<std::uint64_t> id_{0};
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
  base::Status rename(const base::Context& ctx, std::string_view oldName, const Node& target,
                      std::string_view newName);

  // The cleaned path of a child of this directory.
  std::string childPath(std::string_view child) const;
  // Holds files that only the mount knows (new ones being written, pending empty ones), which
  // the service's listing of it lacks.
  bool holdsLocalFiles() const;
  baidu::File record() const;
  void setRecord(baidu::File record);
  // The service keeps no times for directories: one set here lasts as long as the node.
  base::Status setModTime(const timespec& mtime);

 private:
  friend class FileSystem;
  friend class FileNode;
  friend class WriteHandle;
  using Listing = baidu::Listing;

  // The listing kept from less than `maxAge` ago, if any.
  Listing keptListing(std::chrono::milliseconds maxAge) const;
  // The directory's listing: the one kept from less than `maxAge` ago, else a new one.
  base::Result<Listing> listing(const base::Context& ctx, std::chrono::milliseconds maxAge);
  void keepListing(Listing listing, std::chrono::steady_clock::time_point at);
  // The mount's own changes, applied to the kept listing so that it never shows them late.
  void listingPut(const baidu::File& record);
  void listingDrop(std::string_view leaf);
  std::shared_ptr<FileNode> localOnlyChild(std::string_view leaf) const;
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
  // The nodes of the listed entries, in the listing's order.
  std::vector<std::shared_ptr<Node>> nodesOf(const Listing& listing);

  mutable std::mutex recordMu_;
  baidu::File record_;
  std::int64_t shownTime_ = 0;  // set through the mount; under recordMu_
  // Under the file system's tree lock.
  std::map<std::string, std::weak_ptr<Node>, std::less<>> children_;
  // Files created here and closed empty: the service cannot store them, so they live here.
  std::map<std::string, std::shared_ptr<FileNode>, std::less<>> pendingEmpty_;
  Listing kept_;
  std::chrono::steady_clock::time_point keptAt_{};
};

// A file's bytes in a local file without a name: nothing is left behind when the process ends.
class KeptBytes {
 public:
  KeptBytes(int fd, std::int64_t size) : fd_(fd), size_(size) {}
  ~KeptBytes();
  KeptBytes(const KeptBytes&) = delete;
  KeptBytes& operator=(const KeptBytes&) = delete;
  int fd() const { return fd_; }
  std::int64_t size() const { return size_; }

 private:
  const int fd_;
  const std::int64_t size_;
};

class FileNode : public Node, public std::enable_shared_from_this<FileNode> {
 public:
  FileNode(std::shared_ptr<FileSystem> fs, std::shared_ptr<DirNode> parent, std::string leaf, baidu::File info)
      : Node(std::move(fs), std::move(parent), std::move(leaf)), info_(std::move(info)) {}
  bool isDir() const override { return false; }
  Attributes attr() const override;

  // A read handle, or for a write open a write handle over a staging file that holds the
  // file's current content (none when the flags truncate).
  base::Result<std::shared_ptr<Handle>> open(const base::Context& ctx, int flags);
  // A size change, forwarded to the open write handle, else made by staging the file and
  // uploading it at its new size; other changes are accepted and ignored.
  base::Status setattr(const base::Context& ctx, bool sizeGiven, std::int64_t size);
  // The modification time the service keeps: given to the open write handle for its upload, or
  // set on the service's file by a checksum-only upload when this mount knows its checksums,
  // else kept by this node for as long as it lives.
  base::Status setModTime(const base::Context& ctx, const timespec& mtime);
  base::Status fsync(const base::Context& ctx);

  baidu::File info() const;
  // The record of a newer look at the service (a lookup) or of a finished upload.
  void setInfo(baidu::File info);
  // Registers a write handle made for a node that nobody else can see yet.
  void registerNew(const std::shared_ptr<WriteHandle>& handle);
  // Clears the registration when `handle` is still the registered one.
  void unregister(const WriteHandle* handle);
  // Not on the service (yet): created here and not uploaded.
  bool localOnly() const;
  // What the service holds at the node's path now, from a new listing of its directory, which
  // the directory keeps for the lookups that follow: the file's record, which the node takes,
  // or none when the directory lists no file of that name.
  base::Result<std::optional<baidu::File>> refresh(const base::Context& ctx);
  // Whether the record of `fsid` is of the content this mount last uploaded to the file.
  bool savedHere(std::int64_t fsid) const;

  // Read handles open on the file. When the service's file is about to be removed, or replaced by
  // a rename, keepForReaders copies its bytes into a nameless local file that they read instead,
  // as an open file stays readable after its removal; the copy goes with the last of them.
  void readerOpened();
  void readerClosed();
  base::Status keepForReaders(const base::Context& ctx);
  std::shared_ptr<const KeptBytes> keptBytes() const;

 private:
  friend class WriteHandle;
  std::shared_ptr<WriteHandle> activeHandle() const;
  base::Result<std::shared_ptr<Handle>> openForWriting(const base::Context& ctx, int flags);
  base::Status truncateUnopened(const base::Context& ctx, std::int64_t size);

  // The checksums of the content this mount last uploaded to the file, while the file is that upload's.
  void setUploaded(baidu::File info, baidu::UploadPlan checksums);

  mutable std::mutex mu_;
  std::condition_variable writerGone_;  // the registered writer was released
  baidu::File info_;
  std::optional<baidu::UploadPlan> checksums_;
  std::int64_t checksumsOf_ = 0;  // the fs_id they are of
  std::int64_t shownTime_ = 0;    // set through the mount where the service could not keep it
  std::weak_ptr<WriteHandle> active_;
  // A write open between its check and its registration: a second one is refused meanwhile.
  bool preparing_ = false;
  int readers_ = 0;
  std::shared_ptr<const KeptBytes> kept_;
};

// An open file as the kernel's file handle refers to it.
class Handle {
 public:
  virtual ~Handle() = default;
  // Reads up to `size` bytes at `offset` into `buf`; fewer at the end of the file.
  virtual base::Result<size_t> read(const base::Context& ctx, std::int64_t offset, char* buf, size_t size) = 0;
  // The same read, its bytes handed to `sink` once it has succeeded: without a copy where the
  // handle holds them already, else through a buffer filled by `read`.
  virtual base::Status readTo(const base::Context& ctx, std::int64_t offset, size_t size, const ReadSink& sink);
  virtual base::Result<size_t> write(const base::Context& ctx, std::int64_t offset, const char* data, size_t size);
  virtual base::Status setattr(const base::Context& ctx, bool sizeGiven, std::int64_t size);
  virtual base::Status fsync(const base::Context& ctx);
  virtual base::Status flush(const base::Context& ctx);
  virtual base::Status release(const base::Context& ctx);
};

// Reads cut at the known size: each one a ranged request for exactly its bytes, until reads in
// a row make `ReadAhead` fetch ahead of them. Once it has handed on bytes of a version of the
// file, the handle reads that version for as long as the service serves it, whatever another
// client puts at the path meanwhile (as a local file opened before a rename over it); a save
// through this mount is read at once, as a local file's readers see a write. A read that finds
// its version no longer served looks at the directory again: a handle that has handed on
// nothing yet goes on with the current version, one that has answers ESTALE.
class ReadHandle : public Handle {
 public:
  explicit ReadHandle(std::shared_ptr<FileNode> file)
      : file_(std::move(file)),
        readAhead_(file_->fileSystem().client(), file_->fileSystem().prefetchBudget()),
        record_(file_->info()) {
    file_->readerOpened();
  }
  ~ReadHandle() override { file_->readerClosed(); }
  ReadHandle(const ReadHandle&) = delete;
  ReadHandle& operator=(const ReadHandle&) = delete;
  base::Result<size_t> read(const base::Context& ctx, std::int64_t offset, char* buf, size_t size) override;
  base::Status readTo(const base::Context& ctx, std::int64_t offset, size_t size, const ReadSink& sink) override;
  // An fsync through any descriptor of the file saves the open write handle's content.
  base::Status fsync(const base::Context& ctx) override { return file_->fsync(ctx); }

 private:
  // The version the next read is of.
  baidu::File version();
  base::Status readOf(const base::Context& ctx, const baidu::File& record, std::int64_t offset, size_t size,
                      const ReadSink& sink);

  const std::shared_ptr<FileNode> file_;
  ReadAhead readAhead_;
  std::mutex mu_;
  baidu::File record_;               // the version read; under mu_
  std::atomic<bool> served_{false};  // bytes of it were handed on
};

}  // namespace netdrift::mount
