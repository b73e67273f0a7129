// libfuse's low-level operations over the mount's nodes and handles: kernel node ids become
// nodes through the tree's table of them, file handles become handle objects, every request gets a
// context that the kernel's interrupt cancels, and every request gets exactly one reply.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "mount/nodes.h"

struct fuse_lowlevel_ops;

namespace netdrift::mount {

struct DirListing;

class FUSEAdapter {
 public:
  explicit FUSEAdapter(std::shared_ptr<FileSystem> fs);

  // The operations table; libfuse hands each operation this adapter as its user data.
  static const fuse_lowlevel_ops& operations();

  NodeTable& nodes() { return fs_->kernelIDs(); }
  FileSystem& fileSystem() const { return *fs_; }

  // The file handles and directory listings handed to the kernel and not released yet, so that
  // those the kernel never releases (its connection ended first) are released once serving has
  // ended: a write not yet saved is then saved, or kept for recovery.
  void opened(std::shared_ptr<Handle>* handle);
  void closed(std::shared_ptr<Handle>* handle);
  void opened(DirListing* listing);
  void closed(DirListing* listing);
  // Releases what the kernel left open; returns how many file handles that was.
  std::size_t releaseLeftovers();

 private:
  std::shared_ptr<FileSystem> fs_;
  std::mutex openMu_;
  std::unordered_set<std::shared_ptr<Handle>*> handles_;
  std::unordered_set<DirListing*> listings_;
};

}  // namespace netdrift::mount
