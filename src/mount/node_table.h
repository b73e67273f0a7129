// The kernel's node ids and the node objects they stand for, with the kernel's lookup count of
// each: an id stays known until the kernel forgets every lookup that returned it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "mount/nodes.h"

namespace netdrift::mount {

class NodeTable {
 public:
  static constexpr std::uint64_t kRootID = 1;

  explicit NodeTable(std::shared_ptr<DirNode> root);

  // The node of an id, or null for one the kernel should not hold.
  std::shared_ptr<Node> get(std::uint64_t id) const;

  // Counts one lookup of `node` and gives its id: the inode number of its path, unless that
  // number is taken by another path. A node already known at the path, of the same kind, is
  // kept, so that writers of one file meet at one node; a file node takes the newer record.
  // `fresh` puts `node` in its place instead (a created file or directory).
  std::pair<std::uint64_t, std::shared_ptr<Node>> remember(std::shared_ptr<Node> node, bool fresh);

  void forget(std::uint64_t id, std::uint64_t lookups);

 private:
  struct Entry {
    std::shared_ptr<Node> node;
    std::uint64_t lookups = 0;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::uint64_t, Entry> nodes_;
};

}  // namespace netdrift::mount
