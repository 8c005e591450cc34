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

  [[nodiscard]] std::size_t node_count() const { return nodes.size(); }
  // Each relation is listed at both ends, so the relation count is half the list lengths.
  [[nodiscard]] std::size_t relation_count() const;
};

// Builds the entity graph from the database.
// Seam: the knowledge-graph work fills this from the entity, alias, memory-entity, edge and
// claim tables; until it lands the engine opens with an empty graph.
[[nodiscard]] Result<GraphIndex> build_graph_index(Connection& conn);

}  // namespace velmoradb
