#include "knowledge/graph_index.hpp"

namespace velmoradb {

std::size_t GraphIndex::relation_count() const {
  std::size_t total = 0;
  for (const auto& list : adjacency) total += list.size();
  return total / 2;
}

Result<GraphIndex> build_graph_index(Connection& /*conn*/) {
  // Seam: no entity extraction exists yet, so nothing can populate the graph tables and the
  // index starts empty. The knowledge-graph work replaces this with the real build.
  return GraphIndex{};
}

}  // namespace velmoradb
