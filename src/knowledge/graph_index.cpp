#include "knowledge/graph_index.hpp"

#include <algorithm>

namespace velmoradb {

std::size_t GraphIndex::relation_count() const {
  std::size_t total = 0;
  for (const auto& list : adjacency) total += list.size();
  return total / 2;
}

void graph_index_unlink_memory(GraphIndex& g, const std::string& rid) {
  auto it = g.memory_nodes.find(rid);
  if (it == g.memory_nodes.end()) return;
  for (std::size_t node : it->second) {
    auto back = g.node_memories.find(node);
    if (back == g.node_memories.end()) continue;
    std::erase(back->second, rid);
    if (back->second.empty()) g.node_memories.erase(back);
  }
  g.memory_nodes.erase(it);
}

void graph_index_link_memory(GraphIndex& g, const std::string& rid, const std::string& entity) {
  auto node = g.by_name.find(entity);
  if (node == g.by_name.end()) return;
  std::vector<std::size_t>& nodes = g.memory_nodes[rid];
  if (std::find(nodes.begin(), nodes.end(), node->second) != nodes.end()) return;
  nodes.push_back(node->second);
  g.node_memories[node->second].push_back(rid);
}

Result<GraphIndex> build_graph_index(Connection& /*conn*/) {
  // Seam: no entity extraction exists yet, so nothing can populate the graph tables and the
  // index starts empty. The knowledge-graph work replaces this with the real build.
  return GraphIndex{};
}

}  // namespace velmoradb
