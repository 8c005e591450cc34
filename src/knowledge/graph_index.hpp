// The in-memory entity graph that recall and the write routes consult, held by the engine
// behind its graph lock. Nodes are entity names compared as exact bytes; the undirected,
// weighted edges come from live claims, each stored in both endpoints' lists; every node knows
// the memories that mention it. A cache of the entity, alias, claim and memory-entity tables:
// built at open (and by a rebuild), kept current by the single updates below, never written back.
//
// Locks: the updates need the graph lock held exclusively, the reads shared.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace velmoradb {

struct GraphIndex {
  // Node ids are dense positions in the five per-node lists, given in creation order; a node is
  // never removed between builds.
  std::vector<std::string> names;
  std::vector<std::vector<std::pair<std::uint32_t, float>>> adjacency;  // (neighbour, weight), insertion order
  std::vector<std::vector<std::string>> node_memories;                  // rids, link order, no duplicates
  std::vector<std::string> entity_types;                                // "unknown" when no type is known
  std::vector<std::uint32_t> mention_counts;
  std::unordered_map<std::string, std::uint32_t> name_to_node;
  std::unordered_map<std::string, std::vector<std::uint32_t>> rid_to_nodes;  // link order, no duplicates

  [[nodiscard]] std::size_t node_count() const { return names.size(); }
  // Each edge is listed at both ends, so the edge count is half the list lengths.
  [[nodiscard]] std::size_t relation_count() const;
};

// The node id of `name`, creating the node with `entity_type` and `mention_count` when the name
// is absent (an existing node is left as it is).
std::uint32_t graph_index_node(GraphIndex& g, std::string_view name, std::string_view entity_type,
                               std::uint32_t mention_count);
// One more mention of `name`: an existing node's count grows by one and an "unknown" type takes
// the given one; an absent name becomes a node of the given type with count 1.
void graph_index_add_entity(GraphIndex& g, std::string_view name, std::string_view entity_type);
// Sets the undirected edge a-b to `weight`, replacing an earlier one; missing endpoints become
// nodes of type "unknown" with count 0.
void graph_index_add_edge(GraphIndex& g, std::string_view a, std::string_view b, float weight);
// Links `rid` and the node of `entity` in both directions without duplicates, creating the node
// (type "unknown", count 0) when it is absent.
void graph_index_link_memory(GraphIndex& g, std::string_view rid, std::string_view entity);
// Drops every link of `rid`; an unknown rid changes nothing and the nodes stay.
void graph_index_unlink_memory(GraphIndex& g, std::string_view rid);

// Builds the entity graph from the database.
// Seam: the knowledge-graph work fills this from the entity, alias, memory-entity, edge and
// claim tables; until it lands the engine opens with an empty graph.
[[nodiscard]] Result<GraphIndex> build_graph_index(Connection& conn);

}  // namespace velmoradb
