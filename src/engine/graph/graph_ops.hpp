// The entity graph's operations apart from claim ingestion: manual relations, the
// co-occurrence pass, entity and edge reads, and the links between memories and the entities
// their texts mention.
//
// Locks: every statement runs on the writer connection under the writer lock (reads too);
// graph-index updates follow under the exclusive graph lock, always after the writer lock has
// been released, never together with it. The caller holds no engine lock, except for the
// functions on a held connection, whose contract says so.
//
// Mentions: a memory mentions an entity when the name's word tokens occur, contiguous and in
// order, among the tokens of its text (knowledge/words.hpp). Finding the memories that mention
// a name goes through the full-text index where that index tokenises the name as we do, and
// every candidate is confirmed on its text, so the index only narrows the search.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "engine/ops/op_apply.hpp"

namespace velmoradb {

struct VelmoraDB;
class FieldCipher;
class WriterGuard;

struct Entity {
  std::string name;
  std::string entity_type;
  double first_seen = 0.0;
  double last_seen = 0.0;
  std::int64_t mention_count = 0;
};

struct Edge {
  std::string edge_id;
  std::string src;
  std::string dst;
  std::string rel_type;
  double weight = 0.0;
};

struct AutoRelateReport {
  std::uint64_t pairs_considered = 0;
  std::uint64_t edges_upserted = 0;
  bool dry_run = true;
};

struct MentionLink {
  std::string rid;
  std::string name;
  bool operator==(const MentionLink&) const = default;
};

// A manual relation (extractor 'manual', polarity 1, namespace 'default'): the claim upsert,
// both entity upserts, the mention links of both names and the op-log row "relate", in one
// savepoint, then the graph index. Returns the stored claim's id: on a repeat of (src, dst,
// rel_type) the existing row takes the new weight and time and keeps its id, and that id is
// what the call returns and logs. A repeat also revives a claim that a conflict resolution
// tombstoned: stating the relation again is the caller saying it holds. InvalidInput for a NaN
// weight (the column cannot hold one); Database, and the op-log writer's Serialization and
// Encryption; an error leaves no row of the call behind, but for an in-memory effect that
// fails after the commit (add_relation_to_graph_index), whose error the call returns.
[[nodiscard]] Result<std::string> relate(VelmoraDB& e, std::string_view src, std::string_view dst,
                                         std::string_view rel_type, double weight);

// A relation written by relate_in, waiting for the graph index.
struct HeldRelation {
  std::string claim_id;
  std::string src;
  std::string dst;
  std::string src_type;
  std::string dst_type;
  double weight = 0.0;
  std::vector<MentionLink> links;
  AfterCommit later;  // the relate op's in-memory effects
};
// relate's rows (its own savepoint, nested in the caller's transaction when one is open) on the
// writer the caller holds; the graph index is left to add_relation_to_graph_index, which the
// caller runs once its transaction committed and the writer lock is released. The errors of
// relate.
[[nodiscard]] Result<HeldRelation> relate_in(VelmoraDB& e, WriterGuard& w, std::string_view src,
                                             std::string_view dst, std::string_view rel_type, double weight);
// The relation's after-commit effects (run_after_commit) and its mention links in the graph
// index. An effect's failure is returned once the links are in: the rows are committed, so the
// caller fails its call with it. Takes the graph lock: the caller holds no engine lock.
[[nodiscard]] Status add_relation_to_graph_index(VelmoraDB& e, const HeldRelation& held);

// Entity pairs mentioned by the same memories, most co-mentions first, at most `max_edges`;
// unless `dry_run`, each becomes a "co_occurs_with" claim of weight count / 10 clamped to
// [0.1, 1.0], and the graph index is rebuilt. Nothing is written or rebuilt when no pair is
// found. Database; a rebuild error after the claims were written.
[[nodiscard]] Result<AutoRelateReport> auto_relate(VelmoraDB& e, bool dry_run, std::uint64_t max_edges);

// Entities whose name is LIKE "%pattern%" (SQLite's LIKE: ASCII case-insensitive, "%" and "_"
// keep their meaning) and whose type equals `entity_type`, each filter only when given; most
// recently seen first, at most `limit`. Database.
[[nodiscard]] Result<std::vector<Entity>> search_entities(VelmoraDB& e, const std::optional<std::string>& pattern,
                                                          const std::optional<std::string>& entity_type,
                                                          std::uint64_t limit);

// Live relations with `entity` at either end (exact name, no alias lookup), of every
// extractor, polarity and namespace, in the table's order. Database.
[[nodiscard]] Result<std::vector<Edge>> get_edges(VelmoraDB& e, std::string_view entity);
// The same on the writer the caller holds.
[[nodiscard]] Result<std::vector<Edge>> get_edges_on(Connection& writer, std::string_view entity);

// Links a memory to an entity by hand; neither has to exist. Database.
[[nodiscard]] Status link_memory_entity(VelmoraDB& e, std::string_view memory_rid, std::string_view entity_name);

// Links every active memory to every entity its text mentions; returns the number of pairs
// found, links that already existed included. Encryption when a stored text cannot be
// opened; Database.
// It also starts (or keeps) the writer connection's mention notes: from then on every memory
// inserted active, re-texted or made active again, every mention link removed and every entity
// name added is noted, for link_noted_mentions. A pass that succeeds clears the EntityLinks
// cause of the degraded state when nothing marked it since the pass read the store. Takes the
// writer lock, then the graph index's, never together.
[[nodiscard]] Result<std::uint64_t> backfill_memory_entities(VelmoraDB& e);

// The same links as backfill_memory_entities would make, reading only what can have changed
// since the last pass on this connection: the noted memories (matched against every name) and
// the noted names (found in every other active memory, through the full-text index where it
// finds every mention the token match would: all such names together, from the in-memory mirror
// while it is ready, else from FTS5 with many names to a statement; else by one scan). With no
// notes yet on this connection it is the full pass. Returns the pairs found (links that existed
// included, some found twice); 0 with nothing noted. A failure keeps the notes for the next
// pass. Encryption when a stored text cannot be opened; Database.
[[nodiscard]] Result<std::uint64_t> link_noted_mentions(VelmoraDB& e);

// Links the active memories that mention either name and are not linked to it yet, in the
// table and the graph index. Database.
[[nodiscard]] Status link_entity_mentions(VelmoraDB& e, std::span<const std::string> names);

// The (memory, name) pairs link_entity_mentions would add, read on the writer the caller
// holds: active memories not yet linked to the name whose text mentions it. A name without
// tokens finds nothing; a text that cannot be opened is read as stored. Database.
[[nodiscard]] Result<std::vector<MentionLink>> find_unlinked_mentions(Connection& writer, const FieldCipher* cipher,
                                                                      std::span<const std::string> names);
// The same answer from a scan of every active memory, never the full-text index: the
// reference the indexed search is tested against.
[[nodiscard]] Result<std::vector<MentionLink>> find_unlinked_mentions_by_scan_for_test(
    Connection& writer, const FieldCipher* cipher, std::span<const std::string> names);
// Test and benchmark switch: while on, every mention search scans instead of using the index
// (the behaviour the index replaced). Process-wide.
void force_mention_scan_for_test(bool on);
// A (memory, name) pair by reference, for the run writer below.
struct MentionRef {
  std::string_view rid;
  std::string_view name;
};
// One pair's link: INSERT OR IGNORE of (rid, name) on the writer the caller holds; true when the
// link is new. The run writer below writes the same rows for many pairs at once. Database.
[[nodiscard]] Result<bool> insert_memory_link(WriterGuard& w, std::string_view rid, std::string_view name);
// insert_memory_link of each pair in their order, a few statements for the whole run however
// many pairs it holds: the same rows, name ids and answers (a pair given twice is new at most at
// its first place). One answer per pair. Database.
[[nodiscard]] Result<std::vector<bool>> insert_memory_link_run(WriterGuard& w, std::span<const MentionRef> pairs);
// insert_memory_link_run of the pairs, answers dropped. Database.
[[nodiscard]] Status insert_memory_links(WriterGuard& w, std::span<const MentionLink> links);
// Each pair into the graph index; takes the graph lock, so the caller holds no engine lock.
void link_mentions_in_graph_index(VelmoraDB& e, std::span<const MentionLink> links);

}  // namespace velmoradb
