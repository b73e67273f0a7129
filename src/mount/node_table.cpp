/*
 * Keeps nodes by id, each with a count of lookups, under one mutex. remember adds one lookup per
 * call; forget subtracts them and erases the entry at zero, except the root's.
 */
#include "mount/node_table.h"

namespace netdrift::mount {

nodeTable::nodeTable(std::shared_ptr<Dir> root) { nodes[kRootID] = {std::move(root), 1}; }

std::shared_ptr<Node> nodeTable::get(std::uint64_t id) const {
  std::lock_guard lk(mu);
  auto it = nodes.find(id);
  return it == nodes.end() ? nullptr : it->second.node;
}

std::pair<std::uint64_t, std::shared_ptr<Node>> nodeTable::remember(std::shared_ptr<Node> node, bool fresh) {
  std::lock_guard lk(mu);
  if (node->name() == "/") {
    ++nodes[kRootID].lookups;
    return {kRootID, nodes[kRootID].node};
  }
  // Ids 0 and 1 are not for ordinary nodes; a taken id moves on to the next free one.
  for (std::uint64_t id = inode(node->name());; ++id) {
    if (id <= kRootID) continue;
    auto it = nodes.find(id);
    if (it == nodes.end()) {
      nodes.emplace(id, entry{node, 1});
      return {id, node};
    }
    entry& known = it->second;
    if (known.node->name() != node->name()) continue;
    ++known.lookups;
    // A known node of the same kind stays the object in use, a file just taking over the new info;
    // otherwise the new node replaces it under the same id.
    if (!fresh && known.node->isDir() == node->isDir()) {
      if (auto* file = dynamic_cast<File*>(known.node.get())) file->setInfo(static_cast<File&>(*node).info());
    } else {
      known.node = std::move(node);
    }
    return {id, known.node};
  }
}

void nodeTable::forget(std::uint64_t id, std::uint64_t lookups) {
  std::lock_guard lk(mu);
  auto it = nodes.find(id);
  if (it == nodes.end()) return;
  // The subtraction is unsigned, so it is clamped: forgetting 5 of 3 lookups leaves 0 instead of
  // wrapping.
  it->second.lookups = lookups >= it->second.lookups ? 0 : it->second.lookups - lookups;
  if (it->second.lookups == 0 && id != kRootID) nodes.erase(it);
}

}  // namespace netdrift::mount
