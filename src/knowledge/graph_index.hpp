// The in-memory entity graph that recall and the write routes consult, held by the engine
// behind its graph lock. Node names are the normalised entity names; every relation stands in
// the adjacency lists of both its ends.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace velmoradb {

struct GraphIndex {
  std::vector<std::string> nodes;                      // one entry per entity node
  std::vector<std::string> node_types;                 // parallel to nodes
  std::vector<std::vector<std::size_t>> adjacency;     // per node, indexes of its neighbours
  std::unordered_map<std::string, std::size_t> by_name;
  // Memory links, both directions: rid -> entity nodes it mentions, node -> rids mentioning it.
  std::unordered_map<std::string, std::vector<std::size_t>> memory_nodes;
  std::unordered_map<std::size_t, std::vector<std::string>> node_memories;

  [[nodiscard]] std::size_t node_count() const { return nodes.size(); }
  // Each relation is listed at both ends, so the relation count is half the list lengths.
  [[nodiscard]] std::size_t relation_count() const;
};

// Removes `rid` from every entity node it is linked to; a rid the index does not hold changes
// nothing. Caller holds the graph lock exclusively.
void graph_index_unlink_memory(GraphIndex& g, const std::string& rid);
// Links `rid` to the node of `entity` in both directions without duplicates; an entity the
// index has no node for is skipped. Caller holds the graph lock exclusively.
void graph_index_link_memory(GraphIndex& g, const std::string& rid, const std::string& entity);

// Builds the entity graph from the database.
// Seam: the knowledge-graph work fills this from the entity, alias, memory-entity, edge and
// claim tables; until it lands the engine opens with an empty graph.
[[nodiscard]] Result<GraphIndex> build_graph_index(Connection& conn);

}  // namespace velmoradb
