// The kernel's node ids and the node objects they stand for, with the kernel's lookup count of
// each: an id stays known until the kernel forgets every lookup that returned it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "mount/nodes.h"

namespace netdrift::mount {

class NodeTable {
 public:
  static constexpr std::uint64_t kRootID = 1;

  explicit NodeTable(std::shared_ptr<DirNode> root);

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
  mutable std::mutex mu_;
  std::unordered_map<std::uint64_t, Entry> nodes_;
};

}  // namespace netdrift::mount
