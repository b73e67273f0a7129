// The mounted tree's nodes and handles: directories and files stand for remote entries by their
// path in the user's view, and answer the kernel's requests with calls of the one Client.
// Nothing is cached between requests except what a file node last knew of its remote record.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "baidu/client.h"
#include "baidu/types.h"
#include "base/context.h"
#include "base/error.h"
#include "mount/read_ahead.h"

namespace netdrift::mount {

// The 64-bit FNV-1a hash of a path: an entry's inode number, the same in every lookup,
// listing and run.
std::uint64_t inode(std::string_view path);

// What a node reports to stat(2); everything else keeps the FUSE layer's defaults.
struct Attributes {
  std::uint64_t ino = 0;
  mode_t mode = 0;
  std::int64_t size = 0;
  std::int64_t mtimeSeconds = 0;
  std::int32_t mtimeNanoseconds = 0;
};

struct DirEntry {
  std::uint64_t ino = 0;
  bool isDir = false;
  std::string name;
};

class Node;
class DirNode;
class FileNode;
class Handle;
class WriteHandle;

// Told, one line at a time without its newline, what the mount did with the user's bytes on
// its own (a write it could not upload, kept for recovery). Called from request threads.
using NoticeSink = std::function<void(const std::string& line)>;

class FileSystem : public std::enable_shared_from_this<FileSystem> {
 public:
  // An empty `notice` sends the lines to standard error.
  FileSystem(std::shared_ptr<baidu::Client> client, bool readOnly, NoticeSink notice = {});

  std::shared_ptr<DirNode> root();
  // A directory node for a record with isdir 1, otherwise a file node carrying the record.
  std::shared_ptr<Node> node(const std::string& path, const baidu::File& record);

  baidu::Client& client() const { return *client_; }
  bool readOnly() const { return readOnly_; }
  void notice(const std::string& line) const;
  // What all read handles' prefetch streams may hold together.
  static constexpr std::int64_t kReadAheadBytes = std::int64_t{256} << 20;
  ReadAheadBudget& prefetchBudget() { return prefetchBudget_; }

 private:
  const std::shared_ptr<baidu::Client> client_;
  const bool readOnly_;
  const NoticeSink notice_;
  ReadAheadBudget prefetchBudget_{kReadAheadBytes};
};

class Node {
 public:
  virtual ~Node() = default;
  const std::string& name() const { return name_; }
  FileSystem& fileSystem() const { return *fs_; }
  virtual bool isDir() const = 0;
  virtual Attributes attr() const = 0;

 protected:
  Node(std::shared_ptr<FileSystem> fs, std::string name) : fs_(std::move(fs)), name_(std::move(name)) {}
  const std::shared_ptr<FileSystem> fs_;
  const std::string name_;
};

class DirNode : public Node {
 public:
  DirNode(std::shared_ptr<FileSystem> fs, std::string name) : Node(std::move(fs), std::move(name)) {}
  bool isDir() const override { return true; }
  Attributes attr() const override;

  base::Result<std::shared_ptr<Node>> lookup(const base::Context& ctx, std::string_view child);
  base::Result<std::vector<DirEntry>> readDirAll(const base::Context& ctx);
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
};

class FileNode : public Node, public std::enable_shared_from_this<FileNode> {
 public:
  FileNode(std::shared_ptr<FileSystem> fs, std::string name, baidu::File info)
      : Node(std::move(fs), std::move(name)), info_(std::move(info)) {}
  bool isDir() const override { return false; }
  Attributes attr() const override;

  // A read handle, or for a write open a write handle over a staging file that holds the
  // file's current content (none when the flags truncate).
  base::Result<std::shared_ptr<Handle>> open(const base::Context& ctx, int flags);
  // A size change, forwarded to the open write handle; other changes are accepted and ignored.
  base::Status setattr(const base::Context& ctx, bool sizeGiven, std::int64_t size);
  base::Status fsync(const base::Context& ctx);

  baidu::File info() const;
  // The record of a newer look at the service (a lookup) or of a finished upload.
  void setInfo(baidu::File info);
  // Registers a write handle made for a node that nobody else can see yet.
  void registerNew(const std::shared_ptr<WriteHandle>& handle);
  // Clears the registration when `handle` is still the registered one.
  void unregister(const WriteHandle* handle);

 private:
  std::shared_ptr<WriteHandle> activeHandle() const;
  base::Result<std::shared_ptr<Handle>> openForWriting(const base::Context& ctx, int flags);

  mutable std::mutex mu_;
  std::condition_variable writerGone_;  // the registered writer was released
  baidu::File info_;
  std::weak_ptr<WriteHandle> active_;
  // A write open between its check and its registration: a second one is refused meanwhile.
  bool preparing_ = false;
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
// a row make `ReadAhead` fetch ahead of them.
class ReadHandle : public Handle {
 public:
  explicit ReadHandle(std::shared_ptr<FileNode> file)
      : file_(std::move(file)), readAhead_(file_->fileSystem().client(), file_->fileSystem().prefetchBudget()) {}
  base::Result<size_t> read(const base::Context& ctx, std::int64_t offset, char* buf, size_t size) override;
  base::Status readTo(const base::Context& ctx, std::int64_t offset, size_t size, const ReadSink& sink) override;
  // An fsync through any descriptor of the file saves the open write handle's content.
  base::Status fsync(const base::Context& ctx) override { return file_->fsync(ctx); }

 private:
  const std::shared_ptr<FileNode> file_;
  ReadAhead readAhead_;
};

}  // namespace netdrift::mount
