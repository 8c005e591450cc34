/*
 * Checks the figures stats() reports, both in its result struct and in the JSON made from it. Each
 * test opens an in-memory engine, puts it in a known state by raw SQL, by setting engine fields or
 * by writing to the graph index, and then compares a new stats() call with that state. Together
 * they separate three kinds of figure: memory counts that follow the namespace filter, store-wide
 * counts that ignore it, and policy or window values read from the engine. The last test covers
 * tables that cannot be read.
 */
#include "engine/open/stats.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "support/engine_support.hpp"

namespace velmoradb {
namespace {

using testing_support::open_memory_engine;
using testing_support::exec;

// Inserts the row by SQL alone, without an embedding, so status and tier can be combined freely.
// The writer lock is released on return, before the caller asks for stats. A failed ASSERT leaves
// only this helper: the calling test is marked failed but runs on.
void add_memory(VelmoraDB& e, const std::string& rid, const std::string& ns, const std::string& status,
                const std::string& tier) {
  auto w = e.lock_writer();
  auto st = w->prepare(
      "INSERT INTO memories (rid, text, created_at, updated_at, last_access, namespace, consolidation_status, "
      "storage_tier) VALUES (?1, 'x', 1.0, 1.0, 1.0, ?2, ?3, ?4)");
  ASSERT_TRUE(st);
  st->bind(1, rid).bind(2, ns).bind(3, status).bind(4, tier);
  ASSERT_TRUE(st->exec());
}

TEST(Stats, KeysInOrderAndZeroOnAFreshStore) {
  EngineRef e = open_memory_engine(8);
  auto s = stats(*e);
  ASSERT_TRUE(s) << s.error().message;
  // An ordered_json keeps insertion order; a plain nlohmann::json would sort the keys and the
  // order check below would mean nothing.
  const nlohmann::ordered_json j = engine_stats_to_json(*s);
  const std::vector<std::string> want = {
      "active_memories",       "consolidated_memories",        "tombstoned_memories",
      "archived_memories",     "edges",                        "entities",
      "operations",            "open_conflicts",               "resolved_conflicts",
      "pending_triggers",      "active_patterns",              "scoring_cache_entries",
      "vec_index_entries",     "graph_index_entities",         "graph_index_edges",
      "status_read_policy",    "superseded_records",           "superseded_served_since_boot",
      "provenance_gate_mode",  "provenance_flagged_since_boot", "embedder_window_chars",
      "embedder_truncated_writes", "embedder_chunked_writes",  "chunk_vectors",
      "apostrophe_entities",   "possessive_aliases",           "degraded"};
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Comparing whole lists makes a missing, added or moved key fail, so a new statistic has to be
  // entered in the list at its place.
  EXPECT_EQ(keys, want);
  for (const std::string& k : want) {
    SCOPED_TRACE(k);
    // These are the values that are not counts. A fresh engine of this width excludes superseded
    // records, enforces the provenance gate, and has neither an embedder window nor a degraded
    // message, so the last two are null and not 0.
    if (k == "status_read_policy") EXPECT_EQ(j[k], "exclude_superseded");
    else if (k == "provenance_gate_mode") EXPECT_EQ(j[k], "enforce");
    else if (k == "embedder_window_chars" || k == "degraded") EXPECT_TRUE(j[k].is_null());
    else EXPECT_EQ(j[k], 0);
  }
}

TEST(Stats, PoliciesAndWindowFollowTheEngine) {
  EngineRef e = open_memory_engine(8);
  struct Case {
    bool exclude;
    std::uint8_t gate;
    std::size_t window;
    const char* want_policy;
    const char* want_gate;
    std::optional<std::uint64_t> want_window;
  };
  // Gate values 0, 1 and 2 read as off, warn and enforce, and the out-of-range 7 reads as off. A
  // window of 0 or SIZE_MAX is reported as no window, while 1 and 512 come through as they are.
  const Case cases[] = {
      {false, 0, 0, "legacy", "off", std::nullopt},
      {true, 1, 512, "exclude_superseded", "warn", 512},
      {false, 2, SIZE_MAX, "legacy", "enforce", std::nullopt},
      {false, 7, 1, "legacy", "off", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_gate);
    // One engine serves all the cases, so each case sets all three fields and nothing carries over
    // from the one before.
    e->exclude_superseded = c.exclude;
    e->provenance_gate = c.gate;
    e->embedder_window_chars = c.window;
    auto s = stats(*e);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->status_read_policy, c.want_policy);
    EXPECT_EQ(s->provenance_gate_mode, c.want_gate);
    EXPECT_EQ(s->embedder_window_chars, c.want_window);
  }
}

TEST(Stats, NamespaceNarrowsOnlyTheMemoryCounts) {
  EngineRef e = open_memory_engine(8);
  add_memory(*e, "r1", "default", "active", "hot");
  add_memory(*e, "r2", "default", "active", "cold");  // active and cold: counts in both
  add_memory(*e, "r3", "default", "consolidated", "hot");
  add_memory(*e, "r4", "o'brien", "tombstoned", "cold");
  // The empty namespace and the one with a leading space are near misses: a filter that trimmed,
  // or took empty for no filter, would change the counts expected below.
  add_memory(*e, "r5", "", "active", "hot");
  add_memory(*e, "r6", " default", "active", "hot");
  exec(*e,
       "INSERT INTO oplog (op_id, op_type, timestamp, payload, applied) VALUES ('o1', 'record', 1.0, '{}', 0);"
       "INSERT INTO conflicts (conflict_id, conflict_type, status, memory_a, memory_b, detected_at, detected_by, "
       "detection_reason, hlc, origin_actor) VALUES ('c1', 'minor', 'open', 'r1', 'r2', 1, 't', 't', x'00', 'a'), "
       "('c2', 'minor', 'resolved', 'r1', 'r2', 1, 't', 't', x'00', 'a'), ('c3', 'minor', 'dismissed', 'r1', 'r2', 1, 't', 't', x'00', 'a');");

  struct Case {
    const char* name;
    std::optional<std::string> ns;
    std::int64_t active, consolidated, tombstoned, archived;
  };
  // For the whole store, r1, r2, r5 and r6 are active, r3 is consolidated and r4 is tombstoned.
  // Archived goes by the cold tier whatever the status, so r2 and r4 make 2 and the four counts
  // add up to 8 for six rows. The apostrophe case would break a query that spliced the namespace
  // in unescaped.
  const Case cases[] = {
      {"whole store", std::nullopt, 4, 1, 1, 2},
      {"default", std::string("default"), 2, 1, 0, 1},
      {"apostrophe", std::string("o'brien"), 0, 0, 1, 1},
      {"empty matches only empty", std::string(""), 1, 0, 0, 0},
      {"no trimming", std::string(" default"), 1, 0, 0, 0},
      {"unknown", std::string("nobody"), 0, 0, 0, 0},
  };
  // Taken once before the loop as the baseline that the filtered calls must match in their
  // store-wide counts.
  auto whole = stats(*e);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->operations, 1);  // a pending row counts
  EXPECT_EQ(whole->open_conflicts, 1);
  // A dismissed conflict counts as resolved: c2 and c3 make 2, leaving c1 as the open one.
  EXPECT_EQ(whole->resolved_conflicts, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No value means the whole store, while an empty string is a real filter that finds only r5.
    auto s = stats(*e, c.ns);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->active_memories, c.active);
    EXPECT_EQ(s->consolidated_memories, c.consolidated);
    EXPECT_EQ(s->tombstoned_memories, c.tombstoned);
    EXPECT_EQ(s->archived_memories, c.archived);
    EXPECT_EQ(s->operations, whole->operations);
    EXPECT_EQ(s->open_conflicts, whole->open_conflicts);
    EXPECT_EQ(s->resolved_conflicts, whole->resolved_conflicts);
  }
}

TEST(Stats, EntityAndGraphCounts) {
  EngineRef e = open_memory_engine(8);
  exec(*e,
       "INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) VALUES "
       "('alice', 'person', 1, 1, 1), ('bob''s car', 'unknown', 1, 1, 1);"
       "INSERT INTO entity_aliases (alias, canonical_name, source, created_at) VALUES "
       "('bob''s', 'bob', 'possessive_migration_v1', 1), ('al', 'alice', 'explicit', 1);");
  {
    // The block ends the write handle before stats() reads the graph index.
    const SharedGraphIndex::Writer graph = e->graph_index.write();
    graph_index_add_entity(*graph, "alice", "person");
    // "bob" was not added as an entity; the edge brings in its missing endpoint, which is why two
    // graph entities are expected below.
    graph_index_add_edge(*graph, "alice", "bob", 1.0f);
  }
  auto s = stats(*e);
  ASSERT_TRUE(s) << s.error().message;
  // The table and the graph index are counted separately. Both give 2 here, but the table holds
  // alice and bob's car while the graph holds alice and bob.
  EXPECT_EQ(s->entities, 2);
  EXPECT_EQ(s->apostrophe_entities, 1u);
  // Of the two aliases only bob's, written with the migration source, is counted; the explicit
  // alias al is not.
  EXPECT_EQ(s->possessive_aliases, 1u);
  EXPECT_EQ(s->graph_index_entities, 2u);
  EXPECT_EQ(s->graph_index_edges, 1u);
}

// stats() answers whatever it cannot read: the lenient counts read 0, an essential one that
// fails is unknown (named, its error kept, said in degraded) and the others are read as usual.
// A failure that is not a damaged page marks nothing on the engine: the next stats() that reads
// every count is clean again.
TEST(Stats, LenientCountsReadZeroAndEssentialOnesThatFailAreUnknown) {
  {
    EngineRef e = open_memory_engine(8);
    // Both tables feed lenient counts, so their loss shows as 0 and the call still succeeds.
    exec(*e, "DROP TABLE memory_chunks; DROP TABLE entity_aliases;");
    add_memory(*e, "r1", "default", "active", "hot");
    auto s = stats(*e);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->chunk_vectors, 0u);
    EXPECT_EQ(s->possessive_aliases, 0u);
    EXPECT_EQ(s->active_memories, 1);
  }
  {
    EngineRef e = open_memory_engine(8);
    add_memory(*e, "r1", "default", "active", "hot");
    // This table feeds an essential count. The memory is added first so that a count of 1 can show
    // that the remaining figures are still read.
    exec(*e, "DROP TABLE trigger_log;");
    auto s = stats(*e);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->unknown, std::vector<std::string>{"pending_triggers"});
    ASSERT_TRUE(s->read_error);
    EXPECT_EQ(s->read_error->kind, ErrorKind::Database);
    EXPECT_EQ(s->active_memories, 1);
    ASSERT_TRUE(s->degraded);
    EXPECT_NE(s->degraded->find("stats: pending_triggers unknown, unreadable (database error: no such table: "
                                "trigger_log)"),
              std::string::npos)
        << *s->degraded;
    // Null in the JSON keeps an unknown count apart from a true zero.
    EXPECT_TRUE(engine_stats_to_json(*s)["pending_triggers"].is_null());
    EXPECT_EQ(engine_stats_to_json(*s)["active_memories"], 1);
    EXPECT_FALSE(e->degraded.refuses_writes()) << "a missing table is no damaged page";
    // A table with just the status column is enough for the count to work again, on the same
    // engine and without reopening it.
    exec(*e, "CREATE TABLE trigger_log (status TEXT)");
    auto again = stats(*e);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->unknown.empty());
    EXPECT_FALSE(again->degraded);
  }
}

}  // namespace
}  // namespace velmoradb
