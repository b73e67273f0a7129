#include "mount/node_table.h"

namespace netdrift::mount {

NodeTable::NodeTable(std::shared_ptr<DirNode> root) {
  root->setID(kRootID);
  nodes_[kRootID] = {std::move(root), 1};
}

std::shared_ptr<Node> NodeTable::get(std::uint64_t id) const {
  std::lock_guard lk(mu_);
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : it->second.node;
}

std::uint64_t NodeTable::remember(const std::shared_ptr<Node>& node) {
  std::lock_guard lk(mu_);
  if (const std::uint64_t id = node->id(); id != 0) {
    auto it = nodes_.find(id);
    if (it != nodes_.end() && it->second.node == node) {
      ++it->second.lookups;
      return id;
    }
    if (it == nodes_.end()) {  // forgotten by the kernel, kept alive by the tree or a handle
      nodes_.emplace(id, Entry{node, 1});
      return id;
    }
  }
  // Ids 0 and 1 are not for ordinary nodes; a taken id moves on to the next free one.
  for (std::uint64_t id = inode(node->path());; ++id) {
    if (id <= kRootID || nodes_.contains(id)) continue;
    node->setID(id);
    nodes_.emplace(id, Entry{node, 1});
    return id;
  }
}

void NodeTable::forget(std::uint64_t id, std::uint64_t lookups) {
  std::shared_ptr<Node> dropped;  // let go after the lock: it may hold the last reference of others
  std::lock_guard lk(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return;
  it->second.lookups = lookups >= it->second.lookups ? 0 : it->second.lookups - lookups;
  if (it->second.lookups == 0 && id != kRootID) {
    dropped = std::move(it->second.node);
    nodes_.erase(it);
  }
}

}  // namespace netdrift::mount
