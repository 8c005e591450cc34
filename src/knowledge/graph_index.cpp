#include "knowledge/graph_index.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "base/diag.hpp"
#include "knowledge/extraction.hpp"
#include "knowledge/words.hpp"

// Per-thread state: graph_index_mentioned_nodes' list of pointers to the distinct tokens it is
// given, on each thread that looks up mentions (a recall's thread or a lane worker, for the
// query; a thread extracting a record's knowledge, for the record's text). Cleared and refilled
// per call, so that a lookup allocates no list once warm, and never trimmed: it keeps 8 bytes per
// token of the longest token list the thread has seen, a whole record text for extraction. Freed
// at thread exit; its pointers are dead once the call returns.
namespace velmoradb {

std::span<const std::uint32_t> GraphIndex::nodes_of_memory(std::string_view rid) const {
  const std::uint32_t slot = memory_rids.find(rid);
  if (slot == TextSlots::kNone) return {};
  return memory_nodes.list(slot);
}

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
  g.node_memories.add_list();
  g.entity_types.emplace_back(entity_type);
  g.mention_counts.push_back(mention_count);
  if (const std::vector<std::string> tokens = tokenize_words(g.names.back()); !tokens.empty())
    g.first_token_nodes[tokens.front()].push_back(id);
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
  const std::uint32_t slot = g.memory_rids.intern(rid);
  if (slot == g.memory_nodes.size()) g.memory_nodes.add_list();
  // Links are symmetric, so the memory's own (short) list says whether the link exists; the
  // node's list of memories can be long for a much-mentioned entity and is not searched.
  const std::span<const std::uint32_t> nodes = g.memory_nodes.list(slot);
  if (std::find(nodes.begin(), nodes.end(), node) != nodes.end()) return;
  g.memory_nodes.push_back(slot, node);
  g.node_memories.push_back(node, slot);
}

void graph_index_unlink_memory(GraphIndex& g, std::string_view rid) {
  const std::uint32_t slot = g.memory_rids.find(rid);
  if (slot == TextSlots::kNone) return;
  for (std::uint32_t node : g.memory_nodes.list(slot)) g.node_memories.erase(node, slot);
  g.memory_nodes.clear_list(slot);
}

GraphExpansionMap graph_expansion_map(const GraphExpansion& expansion) {
  GraphExpansionMap out;
  out.reserve(expansion.size());
  for (const GraphExpansionEntry& entry : expansion) out.emplace(entry.name, std::make_pair(entry.hops, entry.score));
  return out;
}

std::optional<std::string> graph_index_entity_type(const GraphIndex& g, std::string_view name) {
  auto it = g.name_to_node.find(std::string(name));
  if (it == g.name_to_node.end()) return std::nullopt;
  return g.entity_types[it->second];
}

GraphExpansion graph_index_expand(const GraphIndex& g, std::span<const std::string> seeds, std::uint8_t max_hops,
                                  std::size_t max_entries) {
  struct Queued {
    std::uint32_t node;
    std::uint8_t hops;
    double score;
  };
  GraphExpansion result;
  std::unordered_set<std::uint32_t> visited;
  std::deque<Queued> queue;
  for (const std::string& seed : seeds) {
    auto it = g.name_to_node.find(seed);
    if (it == g.name_to_node.end() || !visited.insert(it->second).second) continue;
    result.push_back(GraphExpansionEntry{seed, 0, 1.0});
    queue.push_back(Queued{it->second, 0, 1.0});
  }
  while (!queue.empty()) {
    const Queued front = queue.front();
    queue.pop_front();
    if (front.hops >= max_hops || result.size() >= max_entries) break;
    const auto next_hops = static_cast<std::uint8_t>(front.hops + 1);
    for (const auto& [neighbour, weight] : g.adjacency[front.node]) {
      if (visited.count(neighbour) > 0) continue;
      if (result.size() >= max_entries) break;
      const double score = static_cast<double>(weight) * front.score;
      visited.insert(neighbour);
      result.push_back(GraphExpansionEntry{g.names[neighbour], next_hops, score});
      if (next_hops < max_hops) queue.push_back(Queued{neighbour, next_hops, score});
    }
  }
  return result;
}

double graph_index_proximity(const GraphIndex& g, std::string_view rid, const GraphExpansionMap& expansion) {
  return graph_index_slot_proximity(g, g.memory_slot(rid), expansion);
}

double graph_index_slot_proximity(const GraphIndex& g, std::uint32_t slot, const GraphExpansionMap& expansion) {
  double best = 0.0;
  if (slot == TextSlots::kNone || expansion.empty()) return best;
  for (std::uint32_t node : g.nodes_of_slot(slot)) {
    auto hit = expansion.find(g.names[node]);
    if (hit == expansion.end()) continue;
    // score / 4^hops, exact in binary.
    const double value = std::ldexp(hit->second.second, -2 * static_cast<int>(hit->second.first));
    if (value > best) best = value;  // a NaN never compares greater
  }
  return best;
}

std::vector<std::uint32_t> graph_index_mentioned_nodes(const GraphIndex& g, std::span<const std::string> tokens) {
  std::vector<std::uint32_t> out;
  // Each distinct token once. A node is listed under its first token alone, so no node is met
  // twice, and the order the tokens are taken in does not matter: the result is sorted. The
  // tokens are pointed at from this thread's list, kept from one query to the next.
  thread_local std::vector<const std::string*> distinct;
  distinct.clear();
  for (const std::string& token : tokens) distinct.push_back(&token);
  std::sort(distinct.begin(), distinct.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  distinct.erase(std::unique(distinct.begin(), distinct.end(),
                             [](const std::string* a, const std::string* b) { return *a == *b; }),
                 distinct.end());
  for (const std::string* token : distinct) {
    auto it = g.first_token_nodes.find(*token);
    if (it == g.first_token_nodes.end()) continue;
    for (std::uint32_t node : it->second)
      if (contains_token_phrase(g.names[node], tokens)) out.push_back(node);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<GraphMention> graph_index_find_mentions(const GraphIndex& g, std::span<const std::string> tokens) {
  std::vector<GraphMention> out;
  for (std::uint32_t node : graph_index_mentioned_nodes(g, tokens))
    out.push_back(GraphMention{g.names[node], g.entity_types[node], g.mention_counts[node]});
  return out;
}

std::vector<std::string> graph_index_entities_by_type(const GraphIndex& g, std::string_view entity_type) {
  std::vector<std::string> out;
  for (std::size_t node = 0; node < g.names.size(); ++node)
    if (g.entity_types[node] == entity_type) out.push_back(g.names[node]);
  return out;
}

std::vector<std::string> graph_index_entities_of_memory(const GraphIndex& g, std::string_view rid) {
  std::vector<std::string> out;
  const std::span<const std::uint32_t> nodes = g.nodes_of_memory(rid);
  out.reserve(nodes.size());
  for (std::uint32_t node : nodes) out.push_back(g.names[node]);
  return out;
}

std::vector<std::string> graph_index_memories_of_node(const GraphIndex& g, std::uint32_t node) {
  std::vector<std::string> out;
  const std::span<const std::uint32_t> slots = g.node_memories.list(node);
  out.reserve(slots.size());
  for (std::uint32_t slot : slots) out.emplace_back(g.memory_rids.text(slot));
  return out;
}

std::vector<std::string> graph_index_entities_of_memories(const GraphIndex& g, std::span<const std::string> rids) {
  std::unordered_set<std::uint32_t> nodes;
  for (const std::string& rid : rids) {
    const std::span<const std::uint32_t> linked = g.nodes_of_memory(rid);
    nodes.insert(linked.begin(), linked.end());
  }
  std::vector<std::string> out;
  out.reserve(nodes.size());
  for (std::uint32_t node : nodes) out.push_back(g.names[node]);
  return out;
}

std::vector<std::string> graph_index_memories_of_entities(const GraphIndex& g, std::span<const std::string> names) {
  std::vector<std::uint32_t> slots;
  for (const std::string& name : names) {
    auto it = g.name_to_node.find(name);
    if (it == g.name_to_node.end()) continue;
    const std::span<const std::uint32_t> linked = g.node_memories.list(it->second);
    slots.insert(slots.end(), linked.begin(), linked.end());
  }
  std::sort(slots.begin(), slots.end());
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
  // Slots are distinct rids: ordered by their texts, no two tie.
  std::sort(slots.begin(), slots.end(),
            [&](std::uint32_t a, std::uint32_t b) { return g.memory_rids.text(a) < g.memory_rids.text(b); });
  std::vector<std::string> out;
  out.reserve(slots.size());
  for (std::uint32_t slot : slots) out.emplace_back(g.memory_rids.text(slot));
  return out;
}

namespace {

constexpr std::string_view kTarget = "velmoradb::knowledge::graph_index";

using AliasMap = std::unordered_map<std::string, std::string>;

// One level of alias resolution: the alias map's value, else the name itself.
const std::string& graph_index_canonical(const AliasMap& aliases, const std::string& name) {
  auto it = aliases.find(name);
  return it == aliases.end() ? name : it->second;
}

// Every row of a two-text-column query, or none when the query cannot be read (these sources
// are optional: an older store may lack the table).
template <class Fn>
void read_optional_pairs(Connection& conn, std::string_view sql, int columns, Fn&& on_row, const std::function<void()>& reset) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return;
  bool typed = true;
  Status walked = for_each_row(*stmt, [&](const Stmt& row) {
    for (int col = 0; col < columns; ++col) typed = typed && row.column_type(col) == SQLITE_TEXT;
    if (typed) on_row(row);
    return typed;
  });
  if (!walked || !typed) reset();
}

EngineError bad_column(std::string_view source, std::string_view column, int type) {
  return err::database(fmt::format("graph index build: {} row has {} in column {}", source,
                                   type == SQLITE_NULL ? "NULL" : "a value of the wrong type", column));
}

// A text column of a required source; a NULL or non-text value fails the build.
Result<std::string> required_text(const Stmt& stmt, int col, std::string_view source, std::string_view column) {
  const int type = stmt.column_type(col);
  if (type != SQLITE_TEXT) return fail(bad_column(source, column, type));
  return stmt.text(col);
}

struct EntityRow {
  std::string name;
  std::string entity_type;
  std::uint32_t mention_count = 0;
};

// A mentioned name's node (kNoNode when the name, after its alias, is no node) and its rank in
// name order.
struct NameKey {
  static constexpr std::uint32_t kNoNode = UINT32_MAX;
  std::uint32_t node = kNoNode;
  std::uint32_t rank = 0;
};

// The names of the mention dictionary by id: a dense array when the ids are (they are given by
// the dictionary itself, in order), else a sorted list searched by id.
class NameKeys {
 public:
  void add(std::int64_t id, NameKey key) { by_id_.emplace_back(id, key); }
  void seal() {
    std::sort(by_id_.begin(), by_id_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (by_id_.empty() || by_id_.front().first < 0) return;
    const auto top = static_cast<std::uint64_t>(by_id_.back().first);
    if (top > 4 * static_cast<std::uint64_t>(by_id_.size()) + 1024) return;
    dense_.assign(static_cast<std::size_t>(top) + 1, NameKey{});
    for (const auto& [id, key] : by_id_) dense_[static_cast<std::size_t>(id)] = key;
    by_id_.clear();
  }
  [[nodiscard]] const NameKey* find(std::int64_t id) const {
    if (!dense_.empty()) {
      if (id < 0 || static_cast<std::uint64_t>(id) >= dense_.size()) return nullptr;
      return &dense_[static_cast<std::size_t>(id)];
    }
    auto it = std::lower_bound(by_id_.begin(), by_id_.end(), id, [](const auto& e, std::int64_t v) { return e.first < v; });
    return it == by_id_.end() || it->first != id ? nullptr : &it->second;
  }

 private:
  std::vector<std::pair<std::int64_t, NameKey>> by_id_;
  std::vector<NameKey> dense_;
};

// The memory links of the known nodes, as graph_index_link_memory would make them from the
// mention rows in the order (entity name, rid): a memory's nodes in the order of their names, a
// node's memories by name (an alias's own rows after or before its canonical name's, as the
// names sort), then rid, each link once. The mentions are stored by integer keys, so the names
// are read once each from the dictionary, in name order (its name index), which resolves each
// to its node and gives it its rank; then the memories in rid order (the rid index), each with
// its rows by rowid, the pending mentions (rids without a memory row) merged in by rid. A
// memory's rid is read once, into its slot, so the slots come in rid order; its rows are ordered
// by the ranks of their names into its list of nodes, and no keyed row carries a text. A node's
// memories are then the slots that list it, in slot order (rid order): one counting pass lays
// every node's list out at its final size. A node that aliases fold other names into gets its
// memories ordered by (name, rid) after.
Status build_memory_links(Connection& conn, const AliasMap& aliases, GraphIndex& g) {
  // Nodes that some alias folds into: their rows, as (name rank, memory slot).
  std::unordered_map<std::uint32_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>> folded;
  for (const auto& entry : aliases)
    if (auto it = g.name_to_node.find(entry.second); it != g.name_to_node.end()) folded.try_emplace(it->second);

  NameKeys names;
  {
    auto stmt = conn.prepare("SELECT name_id, name FROM mention_names ORDER BY name");
    if (!stmt) return fail(stmt.error());
    std::string name;  // reused: the lookups allocate nothing once warm
    std::uint32_t rank = 0;
    Status walked = for_each_row(*stmt, [&](const Stmt& row) -> Status {
      if (const int type = row.column_type(1); type != SQLITE_TEXT)
        return fail(bad_column("mention_names", "name", type));
      NameKey key;
      key.rank = rank++;
      name.assign(row.text_view(1));
      const std::string& canonical = aliases.empty() ? name : graph_index_canonical(aliases, name);
      // A memory link never creates a node.
      if (auto found = g.name_to_node.find(canonical); found != g.name_to_node.end()) key.node = found->second;
      names.add(row.int64(0), key);
      return {};
    });
    if (!walked) return fail(walked.error());
    names.seal();
  }

  // The pending mentions (of rids with no memory row: few), merged into the memories' rid order.
  std::vector<std::pair<std::string, std::int64_t>> pending;
  {
    auto stmt = conn.prepare("SELECT memory_rid, name_id FROM pending_mentions ORDER BY memory_rid");
    if (!stmt) return fail(stmt.error());
    Status walked = for_each_row(*stmt, [&](const Stmt& row) -> Status {
      if (const int type = row.column_type(0); type != SQLITE_TEXT)
        return fail(bad_column("pending_mentions", "memory_rid", type));
      pending.emplace_back(row.text(0), row.int64(1));
      return {};
    });
    if (!walked) return fail(walked.error());
  }
  std::size_t next_pending = 0;

  std::vector<NameKey> rows;          // the current memory's named nodes
  std::vector<std::uint32_t> linked;  // the current memory's nodes, each once
  auto add_row = [&](std::int64_t name_id) {
    const NameKey* key = names.find(name_id);
    if (key != nullptr && key->node != NameKey::kNoNode) rows.push_back(*key);
  };
  // Rids come here in ascending order, each once (a pending rid equal to a memory's joins the
  // memory's rows), so each gets the next slot and its list is laid down whole.
  auto link_memory = [&](std::string_view rid) {
    if (rows.empty()) return;
    std::sort(rows.begin(), rows.end(), [](const NameKey& a, const NameKey& b) { return a.rank < b.rank; });
    const std::uint32_t slot = g.memory_rids.intern(rid);
    linked.clear();
    for (const NameKey& key : rows) {
      if (auto fold = folded.find(key.node); fold != folded.end()) fold->second.emplace_back(key.rank, slot);
      if (std::find(linked.begin(), linked.end(), key.node) == linked.end()) linked.push_back(key.node);
    }
    if (slot == g.memory_nodes.size()) {
      g.memory_nodes.append_list(linked);
    } else {
      // Not met with rids in order, each once; kept whole all the same.
      for (std::uint32_t node : linked) {
        const std::span<const std::uint32_t> has = g.memory_nodes.list(slot);
        if (std::find(has.begin(), has.end(), node) == has.end()) g.memory_nodes.push_back(slot, node);
      }
    }
    rows.clear();
  };
  // Links the pending rids that sort before `upto` (all with none); the rows of one equal to it
  // join its memory's.
  auto link_pending = [&](const std::string* upto) {
    while (next_pending < pending.size() && (upto == nullptr || pending[next_pending].first < *upto)) {
      const std::string& rid = pending[next_pending].first;
      while (next_pending < pending.size() && pending[next_pending].first == rid) add_row(pending[next_pending++].second);
      link_memory(rid);
    }
    if (upto == nullptr) return;
    while (next_pending < pending.size() && pending[next_pending].first == *upto) add_row(pending[next_pending++].second);
  };

  // CROSS JOIN keeps memories the outer loop, so that the rows come in rid order from its index.
  auto stmt = conn.prepare(
      "SELECT m.rowid, m.rid, x.name_id FROM memories m CROSS JOIN memory_mentions x ON x.memory_id = m.rowid "
      "ORDER BY m.rid");
  if (!stmt) return fail(stmt.error());
  std::optional<std::int64_t> memory;
  std::string memory_rid;
  Status walked = for_each_row(*stmt, [&](const Stmt& row) -> Status {
    const std::int64_t id = row.int64(0);
    if (!memory || *memory != id) {
      if (memory) link_memory(memory_rid);
      if (const int type = row.column_type(1); type != SQLITE_TEXT)
        return fail(bad_column("memories", "rid", type));
      memory = id;
      memory_rid.assign(row.text_view(1));
      link_pending(&memory_rid);
    }
    add_row(row.int64(2));
    return {};
  });
  if (!walked) return fail(walked.error());
  if (memory) link_memory(memory_rid);
  link_pending(nullptr);

  // Each node's memories: the slots that list it, ascending.
  const std::size_t slot_count = g.memory_nodes.size();
  std::vector<std::uint32_t> degree(g.node_count(), 0);
  for (std::size_t slot = 0; slot < slot_count; ++slot)
    for (std::uint32_t node : g.memory_nodes.list(slot)) ++degree[node];
  // The nodes' lists were made empty with the nodes; they are laid out anew at their sizes.
  g.node_memories = ListPool();
  g.node_memories.append_lists_with_room(degree);
  for (std::size_t slot = 0; slot < slot_count; ++slot)
    for (std::uint32_t node : g.memory_nodes.list(slot)) g.node_memories.push_back(node, static_cast<std::uint32_t>(slot));

  std::vector<std::uint32_t> ordered;
  for (auto& [node, entries] : folded) {
    // Entries arrive in rid order, so a stable sort by name rank gives (name, rid).
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    ordered.clear();
    std::unordered_set<std::uint32_t> seen;
    for (const auto& entry : entries)
      if (seen.insert(entry.second).second) ordered.push_back(entry.second);
    g.node_memories.assign(node, ordered);
  }
  return {};
}

}  // namespace

Result<GraphIndex> build_graph_index(Connection& conn) {
  GraphIndex g;

  AliasMap aliases;
  read_optional_pairs(
      conn, "SELECT alias, canonical_name FROM entity_aliases", 2,
      [&](const Stmt& stmt) { aliases.insert_or_assign(stmt.text(0), stmt.text(1)); }, [&] { aliases.clear(); });

  std::unordered_set<std::string> manual;
  read_optional_pairs(
      conn,
      "SELECT src FROM claims WHERE extractor = 'manual' UNION SELECT dst FROM claims WHERE extractor = 'manual'", 1,
      [&](const Stmt& stmt) { manual.insert(stmt.text(0)); }, [&] { manual.clear(); });
  auto keeps = [&](const std::string& name) { return manual.count(name) > 0 || !knowledge::is_noise_entity_name(name); };

  std::vector<EntityRow> entities;
  std::uint64_t untyped = 0;
  {
    auto stmt = conn.prepare("SELECT name, entity_type, mention_count FROM entities");
    if (!stmt) return fail(stmt.error());
    Status walked = for_each_row(*stmt, [&](const Stmt& row) -> Status {
      EntityRow e;
      auto name = required_text(row, 0, "entities", "name");
      if (!name) return fail(name.error());
      e.name = std::move(*name);
      // An entity written without a type is still an entity: it is read as "unknown" (the
      // column's own default) instead of failing the build and with it every open.
      const int type_col = row.column_type(1);
      if (type_col == SQLITE_NULL) {
        e.entity_type = "unknown";
        ++untyped;
      } else if (type_col == SQLITE_TEXT) {
        e.entity_type = row.text(1);
      } else {
        return fail(bad_column("entities", "entity_type", type_col));
      }
      if (const int count_col = row.column_type(2); count_col != SQLITE_INTEGER)
        return fail(bad_column("entities", "mention_count", count_col));
      e.mention_count = static_cast<std::uint32_t>(static_cast<std::uint64_t>(row.int64(2)));
      entities.push_back(std::move(e));
      return {};
    });
    if (!walked) return fail(walked.error());
  }
  if (untyped > 0)
    diag::emit(diag::Level::Warn, kTarget, "entity rows without an entity_type read as \"unknown\"",
               {diag::f("rows", untyped)});

  for (const EntityRow& e : entities) {
    if (aliases.count(e.name) > 0) continue;
    if (keeps(e.name)) graph_index_node(g, e.name, e.entity_type, e.mention_count);
  }
  for (const EntityRow& e : entities) {
    if (aliases.count(e.name) == 0) continue;
    const std::uint32_t node = graph_index_node(g, graph_index_canonical(aliases, e.name), "unknown", 0);
    g.mention_counts[node] += e.mention_count;
  }

  {
    auto stmt = conn.prepare("SELECT src, dst, weight FROM edges WHERE tombstoned = 0");
    if (!stmt) return fail(stmt.error());
    Status walked = for_each_row(*stmt, [&](const Stmt& row) -> Status {
      auto src = required_text(row, 0, "edges", "src");
      if (!src) return fail(src.error());
      auto dst = required_text(row, 1, "edges", "dst");
      if (!dst) return fail(dst.error());
      if (const int w = row.column_type(2); w != SQLITE_FLOAT && w != SQLITE_INTEGER)
        return fail(bad_column("edges", "weight", w));
      const auto weight = static_cast<float>(row.real(2));
      const std::string& a = graph_index_canonical(aliases, *src);
      const std::string& b = graph_index_canonical(aliases, *dst);
      if (!keeps(a) || !keeps(b)) return {};
      const std::uint32_t ia = graph_index_node(g, a, "unknown", 0);
      const std::uint32_t ib = graph_index_node(g, b, "unknown", 0);
      // No merge here: two live claims between one pair give two entries on each side.
      g.adjacency[ia].emplace_back(ib, weight);
      g.adjacency[ib].emplace_back(ia, weight);
      return {};
    });
    if (!walked) return fail(walked.error());
  }

  if (Status linked = build_memory_links(conn, aliases, g); !linked) return fail(linked.error());
  return g;
}

}  // namespace velmoradb
