// The in-memory entity graph that recall and the write routes consult, held by the engine
// behind its graph lock. Nodes are entity names compared as exact bytes; the undirected,
// weighted edges come from live claims, each stored in both endpoints' lists; every node knows
// the memories that mention it. A cache of the entity, alias, claim and memory-entity tables:
// built at open (and by a rebuild), kept current by the single updates below, never written back.
//
// Locks: the updates need the graph lock held exclusively, the reads shared.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/list_pool.hpp"
#include "base/sqlite.hpp"
#include "base/text_slots.hpp"

namespace velmoradb {

struct GraphIndex {
  // Node ids are dense positions in the five per-node lists, given in creation order; a node is
  // never removed between builds.
  std::vector<std::string> names;
  std::vector<std::vector<std::pair<std::uint32_t, float>>> adjacency;  // (neighbour, weight), insertion order
  ListPool node_memories;                                               // memory slots, link order, no duplicates
  std::vector<std::string> entity_types;                                // "unknown" when no type is known
  std::vector<std::uint32_t> mention_counts;
  std::unordered_map<std::string, std::uint32_t> name_to_node;
  // The memories, each under a dense slot: its rid is held once here, and the links on both
  // sides name the slot. A build gives the slots in rid order; later links add slots at the end.
  // A slot stays when its links are dropped (until the next build), so a rid keeps its slot.
  // Pending mentions (a rid with no memory row) are linked under their rid like any other.
  TextSlots memory_rids;
  ListPool memory_nodes;  // per slot: node ids, link order, no duplicates; empty when unlinked
  // Node ids by the first word token (tokenize_words) of their name, ascending; a name without
  // tokens is in no list. Kept by graph_index_node, through which every node is created, so a
  // mention lookup costs the text's tokens, not the graph's size.
  std::unordered_map<std::string, std::vector<std::uint32_t>> first_token_nodes;

  [[nodiscard]] std::size_t node_count() const { return names.size(); }
  // The memory slot of `rid`; TextSlots::kNone for a rid never linked since the build.
  [[nodiscard]] std::uint32_t memory_slot(std::string_view rid) const { return memory_rids.find(rid); }
  // The node ids linked to `rid`, in link order; empty for an unknown or unlinked rid.
  [[nodiscard]] std::span<const std::uint32_t> nodes_of_memory(std::string_view rid) const;
  // The node ids linked to a memory slot (below memory_rids.size()), in link order.
  [[nodiscard]] std::span<const std::uint32_t> nodes_of_slot(std::uint32_t slot) const {
    return memory_nodes.list(slot);
  }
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

// --- reads (the caller holds the graph lock shared) ---

// One entity reached by an expansion: how many edges from the nearest seed, and the product of
// the edge weights on the path by which the breadth-first order first reached it.
struct GraphExpansionEntry {
  std::string name;
  std::uint8_t hops = 0;
  double score = 0.0;
  bool operator==(const GraphExpansionEntry&) const = default;
};
using GraphExpansion = std::vector<GraphExpansionEntry>;
// entity name -> (hops, score), as proximity reads it.
using GraphExpansionMap = std::unordered_map<std::string, std::pair<std::uint8_t, double>>;
[[nodiscard]] GraphExpansionMap graph_expansion_map(const GraphExpansion& expansion);

// An entity whose name occurs in a token list.
struct GraphMention {
  std::string name;
  std::string entity_type;
  std::uint32_t mention_count = 0;
  bool operator==(const GraphMention&) const = default;
};

// The node's entity type; none for a name that is no node.
[[nodiscard]] std::optional<std::string> graph_index_entity_type(const GraphIndex& g, std::string_view name);
// Breadth-first expansion from `seeds` (unknown names skipped, each node once), in discovery
// order. Every distinct known seed is in the result at hops 0 with score 1.0, even beyond
// `max_entries`; further entities are added while the result holds fewer than `max_entries`
// and their hops stay within `max_hops`. A node keeps the score of its first discovery.
[[nodiscard]] GraphExpansion graph_index_expand(const GraphIndex& g, std::span<const std::string> seeds,
                                                std::uint8_t max_hops, std::size_t max_entries);
// The best score / 4^hops over the memory's linked entities found in `expansion`; 0 for an
// unknown rid, a memory without links or no linked entity in the map. Never NaN or negative.
[[nodiscard]] double graph_index_proximity(const GraphIndex& g, std::string_view rid,
                                           const GraphExpansionMap& expansion);
// The same for a memory slot (TextSlots::kNone gives 0).
[[nodiscard]] double graph_index_slot_proximity(const GraphIndex& g, std::uint32_t slot,
                                                const GraphExpansionMap& expansion);
// The ids, ascending, of the nodes whose name's word tokens occur contiguously in `tokens` (the
// tokens of tokenize_words).
[[nodiscard]] std::vector<std::uint32_t> graph_index_mentioned_nodes(const GraphIndex& g,
                                                                     std::span<const std::string> tokens);
// The nodes, in node-id order, whose name's word tokens occur contiguously in `tokens` (the
// tokens of tokenize_words). A name without tokens never matches.
[[nodiscard]] std::vector<GraphMention> graph_index_find_mentions(const GraphIndex& g,
                                                                  std::span<const std::string> tokens);
// The names of the nodes typed exactly `entity_type`, in node-id order.
[[nodiscard]] std::vector<std::string> graph_index_entities_by_type(const GraphIndex& g, std::string_view entity_type);
// The memory's entities in link order; empty for an unknown rid.
[[nodiscard]] std::vector<std::string> graph_index_entities_of_memory(const GraphIndex& g, std::string_view rid);
// The rids of the node's memories, in link order.
[[nodiscard]] std::vector<std::string> graph_index_memories_of_node(const GraphIndex& g, std::uint32_t node);
// The union of the entities of `rids`, each once, in no defined order.
[[nodiscard]] std::vector<std::string> graph_index_entities_of_memories(const GraphIndex& g,
                                                                        std::span<const std::string> rids);
// The union of the memories of `names`, each once, sorted ascending (rids are UUIDv7, so this
// is creation order).
[[nodiscard]] std::vector<std::string> graph_index_memories_of_entities(const GraphIndex& g,
                                                                        std::span<const std::string> names);

// --- build ---

// Builds the entity graph from the database: aliases folded into their canonical entity (one
// level, the counts added up), the entities that are no noise names (or that a manual claim
// names), the edges of the live claims (each pair once per claim, not merged) and the memory
// links of the known nodes. Rows come in the order SQLite returns them, which fixes node ids.
// A failing alias or manual-claim read is treated as empty; the entity, edge and memory-link
// reads fail the build with Database, also for a NULL or wrongly typed column, except a NULL
// entity_type, which is read as "unknown" with one WARN per build. Needs no lock of the index;
// the caller holds `conn` (the writer lock, or a connection not yet shared).
[[nodiscard]] Result<GraphIndex> build_graph_index(Connection& conn);

}  // namespace velmoradb
