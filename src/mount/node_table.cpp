#include "mount/node_table.h"

namespace netdrift::mount {

NodeTable::NodeTable(std::shared_ptr<DirNode> root) { nodes_[kRootID] = {std::move(root), 1}; }

std::shared_ptr<Node> NodeTable::get(std::uint64_t id) const {
  std::lock_guard lk(mu_);
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : it->second.node;
}

std::pair<std::uint64_t, std::shared_ptr<Node>> NodeTable::remember(std::shared_ptr<Node> node, bool fresh) {
  std::lock_guard lk(mu_);
  if (node->name() == "/") {
    ++nodes_[kRootID].lookups;
    return {kRootID, nodes_[kRootID].node};
  }
  // Ids 0 and 1 are not for ordinary nodes; a taken id moves on to the next free one.
  for (std::uint64_t id = inode(node->name());; ++id) {
    if (id <= kRootID) continue;
    auto it = nodes_.find(id);
    if (it == nodes_.end()) {
      nodes_.emplace(id, Entry{node, 1});
      return {id, node};
    }
    Entry& known = it->second;
    if (known.node->name() != node->name()) continue;
    ++known.lookups;
    if (!fresh && known.node->isDir() == node->isDir()) {
      if (auto* file = dynamic_cast<FileNode*>(known.node.get())) file->setInfo(static_cast<FileNode&>(*node).info());
    } else {
      known.node = std::move(node);
    }
    return {id, known.node};
  }
}

void NodeTable::forget(std::uint64_t id, std::uint64_t lookups) {
  std::lock_guard lk(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return;
  it->second.lookups = lookups >= it->second.lookups ? 0 : it->second.lookups - lookups;
  if (it->second.lookups == 0 && id != kRootID) nodes_.erase(it);
}

}  // namespace netdrift::mount
