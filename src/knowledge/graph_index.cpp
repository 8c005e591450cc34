#include "knowledge/graph_index.hpp"

#include <algorithm>

namespace velmoradb {

std::size_t GraphIndex::relation_count() const {
  std::size_t total = 0;
  for (const auto& list : adjacency) total += list.size();
  return total / 2;
}

std::uint32_t graph_index_node(GraphIndex& g, std::string_view name, std::string_view entity_type,
                               std::uint32_t mention_count) {
  std::string key(name);
  if (auto it = g.name_to_node.find(key); it != g.name_to_node.end()) return it->second;
  const auto id = static_cast<std::uint32_t>(g.names.size());
  g.name_to_node.emplace(key, id);
  g.names.push_back(std::move(key));
  g.adjacency.emplace_back();
  g.node_memories.emplace_back();
  g.entity_types.emplace_back(entity_type);
  g.mention_counts.push_back(mention_count);
  return id;
}

void graph_index_add_entity(GraphIndex& g, std::string_view name, std::string_view entity_type) {
  if (auto it = g.name_to_node.find(std::string(name)); it != g.name_to_node.end()) {
    const std::uint32_t id = it->second;
    ++g.mention_counts[id];
    if (g.entity_types[id] == "unknown" && entity_type != "unknown") g.entity_types[id] = std::string(entity_type);
    return;
  }
  graph_index_node(g, name, entity_type, 1);
}

void graph_index_add_edge(GraphIndex& g, std::string_view a, std::string_view b, float weight) {
  const std::uint32_t ia = graph_index_node(g, a, "unknown", 0);
  const std::uint32_t ib = graph_index_node(g, b, "unknown", 0);
  std::erase_if(g.adjacency[ia], [&](const auto& entry) { return entry.first == ib; });
  std::erase_if(g.adjacency[ib], [&](const auto& entry) { return entry.first == ia; });
  g.adjacency[ia].emplace_back(ib, weight);
  g.adjacency[ib].emplace_back(ia, weight);
}

void graph_index_link_memory(GraphIndex& g, std::string_view rid, std::string_view entity) {
  const std::uint32_t node = graph_index_node(g, entity, "unknown", 0);
  std::vector<std::uint32_t>& nodes = g.rid_to_nodes[std::string(rid)];
  if (std::find(nodes.begin(), nodes.end(), node) == nodes.end()) nodes.push_back(node);
  std::vector<std::string>& rids = g.node_memories[node];
  if (std::find(rids.begin(), rids.end(), rid) == rids.end()) rids.emplace_back(rid);
}

void graph_index_unlink_memory(GraphIndex& g, std::string_view rid) {
  auto it = g.rid_to_nodes.find(std::string(rid));
  if (it == g.rid_to_nodes.end()) return;
  for (std::uint32_t node : it->second) std::erase(g.node_memories[node], rid);
  g.rid_to_nodes.erase(it);
}

Result<GraphIndex> build_graph_index(Connection& /*conn*/) {
  // Seam: no entity extraction exists yet, so nothing can populate the graph tables and the
  // index starts empty. The knowledge-graph work replaces this with the real build.
  return GraphIndex{};
}

}  // namespace velmoradb
