// A file of the mounted tree, and the handles the kernel reads it through.
//
// Locks: FileNode::mu_ guards the file's record, its checksums, the registered writer and its
// readers with their kept bytes; ReadHandle::mu_ the version a read handle reads. Neither is held
// across a call of the service or while the tree lock (tree.h) is taken.
#pragma once

#include "mount/tree.h"

namespace netdrift::mount {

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

struct StagingFile;

// Keeps the content just stored as `record` in the mount's content cache, when it keeps
// contents: `fd` holds the very bytes uploaded (a staging or waiting file), so that reading the
// file back, also after a remount, asks the service for none of them.
void keepUploaded(FileSystem& fs, const baidu::File& record, int fd);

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
  // Whether the record of `fsID` is of the content this mount last uploaded to the file.
  bool savedHere(std::int64_t fsID) const;

  // Read handles open on the file. When the service's file is about to be removed, or replaced by
  // a rename, keepForReaders copies its bytes into a nameless local file that they read instead,
  // as an open file stays readable after its removal; the copy goes with the last of them.
  void readerOpened();
  void readerClosed();
  base::Status keepForReaders(const base::Context& ctx);
  std::shared_ptr<const KeptBytes> keptBytes() const;

  // The record of an upload through the mount, with the checksums of its content, kept while
  // the file is that upload's.
  void setUploaded(baidu::File info, baidu::UploadPlan checksums);

  // Content waiting in the write-back queue (write_back.h), shown and read in place of the
  // service's until its upload has ended.
  struct Waiting {
    std::shared_ptr<const KeptBytes> bytes;
    std::int64_t mtimeSeconds = 0;
    std::int32_t mtimeNanoseconds = 0;
  };
  void setWaiting(std::optional<Waiting> waiting);
  std::optional<Waiting> waiting() const;
  // Whether a read open may go through the kernel's page cache: the mount keeps contents, the
  // file's version on the service is known and nobody writes it through the mount. The kernel's
  // pages then stay valid while the version holds, and are dropped when it changes.
  bool pageCacheable() const;
  // Whether the pages the kernel may hold of the file are of the version known now; notes that
  // version as the one the next open's pages are of.
  bool pagesCurrent();
  // The kernel's pages may hold what a writer wrote and the service may never get: the next
  // read open has them dropped.
  void forgetPages();

 private:
  std::shared_ptr<WriteHandle> activeHandle() const;
  base::Result<std::shared_ptr<Handle>> openForWriting(const base::Context& ctx, int flags);
  base::Status truncateUnopened(const base::Context& ctx, std::int64_t size);
  base::Status stage(const base::Context& ctx, const baidu::File& record, const StagingFile& staging);

  // Guards all below; never held across a call of the service, nor while taking the tree lock.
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
  std::optional<Waiting> waiting_;
  // The version the kernel's pages of the file are of, once an open let it keep them.
  std::int64_t pagesID_ = 0, pagesSize_ = 0;
  std::string pagesMD5_;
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
  explicit ReadHandle(std::shared_ptr<FileNode> file);
  ~ReadHandle() override;
  ReadHandle(const ReadHandle&) = delete;
  ReadHandle& operator=(const ReadHandle&) = delete;
  base::Result<size_t> read(const base::Context& ctx, std::int64_t offset, char* buf, size_t size) override;
  base::Status readTo(const base::Context& ctx, std::int64_t offset, size_t size, const ReadSink& sink) override;
  // An fsync through any descriptor of the file saves the open write handle's content.
  base::Status fsync(const base::Context& ctx) override { return file_->fsync(ctx); }

 private:
  // The version the next read is of.
  baidu::File version();
  // The read through the mount's content cache: from the bytes kept there, else fetched (a
  // small file whole, at once) and kept.
  base::Status readCached(const base::Context& ctx, cache::ContentCache& cache, const baidu::File& record,
                          std::int64_t offset, size_t length, const ReadSink& sink);
  base::Status readOf(const base::Context& ctx, const baidu::File& record, std::int64_t offset, size_t size,
                      const ReadSink& sink);
  static base::Status readWaiting(const FileNode::Waiting& waiting, std::int64_t offset, size_t size,
                                  const ReadSink& sink);

  const std::shared_ptr<FileNode> file_;
  ReadAhead readAhead_;
  std::mutex mu_;
  baidu::File record_;               // the version read; under mu_
  std::atomic<bool> served_{false};  // bytes of it were handed on
  const std::string pinned_;         // the service path kept in the content cache while open
};

}  // namespace netdrift::mount
