// libfuse's low-level operations over the mount's nodes and handles: kernel node ids become
// nodes through the node table, file handles become handle objects, every request gets a
// context that the kernel's interrupt cancels, and every request gets exactly one reply.
#pragma once

#include <memory>

#include "mount/node_table.h"
#include "mount/nodes.h"

struct fuse_lowlevel_ops;

namespace netdrift::mount {

class FuseAdapter {
 public:
  explicit FuseAdapter(std::shared_ptr<FileSystem> fs);

  // The operations table; libfuse hands each operation this adapter as its user data.
  static const fuse_lowlevel_ops& operations();

  NodeTable& nodes() { return nodes_; }
  FileSystem& fileSystem() const { return *fs_; }

 private:
  std::shared_ptr<FileSystem> fs_;
  NodeTable nodes_;
};

}  // namespace netdrift::mount
