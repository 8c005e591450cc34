/*
 * Runs the base schema on SQLite connections and checks what it leaves behind: tables and views,
 * column order, seed rows, constraints, generated columns, full-text triggers and query plans. The
 * FullTextHold tests then follow a hold from its start through release, rollback and a leftover
 * committed row. Most tests start from schema_store; the constraint test also upgrades a version 1
 * store, so that both routes face the same bad rows. Expected rows are written as text, with a bar
 * between columns and NULL for a null, and each test works on connections of its own.
 */
#include "engine/store/schema.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/sqlite.hpp"
#include "engine/store/full_text_hold.hpp"
#include "support/schema_stores.hpp"
#include "support/test_support.hpp"

namespace velmoradb {
namespace {

using testing_support::exec_ok;
using testing_support::fts_match;
using testing_support::int1;
using testing_support::schema_store;
using testing_support::sql_rows;
using testing_support::text1;
using testing_support::upgrade;
using testing_support::version1_store;

// ----------------------------------------------------------------------------- base schema

TEST(BaseSchema, SecondRunChangesNothing) {
  Connection c = schema_store();
  // Every edit moves a seeded value away from its seed, so a second run that overwrote rows would
  // show. The weights row would fall back from 0.9 and generation 7 to 0.5 and 0. The deleted
  // trait covers the other direction: the seeding has to work row by row, not skip the table
  // because some rows are there.
  exec_ok(c, "UPDATE learned_weights SET w_sim = 0.9, generation = 7 WHERE id = 1");
  exec_ok(c, "UPDATE personality_traits SET score = 0.9 WHERE trait_name = 'warmth'");
  exec_ok(c, "DELETE FROM personality_traits WHERE trait_name = 'depth'");
  exec_ok(c, "UPDATE meta SET value = '123' WHERE key = 'ranking_feature_epoch'");
  // The stored SQL text is part of the snapshot, so an object that kept its name but was defined
  // differently by the second run would also fail the comparison.
  auto before = sql_rows(c, "SELECT type, name, sql FROM sqlite_master ORDER BY name");

  exec_ok(c, base_schema());

  EXPECT_EQ(sql_rows(c, "SELECT type, name, sql FROM sqlite_master ORDER BY name"), before);
  EXPECT_EQ(text1(c, "SELECT w_sim, generation FROM learned_weights"), "0.9|7");
  EXPECT_EQ(sql_rows(c, "SELECT trait_name, score FROM personality_traits ORDER BY trait_name"),
            (std::vector<std::string>{"attentiveness|0.5", "depth|0.5", "energy|0.5", "warmth|0.9"}))
      << "a deleted trait comes back with its seed values; an existing one keeps its own";
  EXPECT_EQ(text1(c, "SELECT value FROM meta WHERE key = 'ranking_feature_epoch'"), "123");
}

// The seeds are compared as text, which separates real from integer columns: a trait's confidence
// reads 0.0 while its sample_count reads 0. The weights row starts with a null updated_at, whereas
// the traits start with 0.0, so a reader has to expect both forms of "not updated yet".
TEST(BaseSchema, SeedsOnAFreshStore) {
  Connection c = schema_store();
  EXPECT_EQ(text1(c, "SELECT id, w_sim, w_decay, w_recency, gate_tau, alpha_imp, keyword_boost, updated_at, "
                     "feedback_count, generation FROM learned_weights"),
            "1|0.5|0.2|0.3|0.25|0.8|0.31|NULL|0|0");
  EXPECT_EQ(sql_rows(c, "SELECT trait_name, score, confidence, sample_count, updated_at FROM personality_traits "
                     "ORDER BY trait_name"),
            (std::vector<std::string>{"attentiveness|0.5|0.0|0|0.0", "depth|0.5|0.0|0|0.0", "energy|0.5|0.0|0|0.0",
                                      "warmth|0.5|0.0|0|0.0"}));
  EXPECT_EQ(sql_rows(c, "SELECT key, value FROM meta"), (std::vector<std::string>{"ranking_feature_epoch|0"}));
  EXPECT_EQ(int1(c, "SELECT COUNT(*) FROM relation_policies"), 0) << "only the upgrade seeds policies";
}

TEST(BaseSchema, EveryTableExists) {
  Connection c = schema_store();
  // The virtual table memories_fts belongs in this list because sqlite_master gives virtual tables
  // the type 'table' too. The names edges, memory_entities and oplog do not: they are views and
  // are checked by type after the loop.
  const char* const kTables[] = {
      "meta", "memories", "memory_chunks", "memories_fts", "reembed_events", "oplog_rows", "idempotency_claims",
      "sync_peers", "replication_apply_log", "recall_impressions", "ranking_labels", "label_requests",
      "recall_demand", "recall_feedback", "learned_weights", "learned_weights_history", "record_revisions",
      "record_links", "entities", "entity_aliases", "mention_names", "memory_mentions", "claims", "propositions", "contest_state",
      "mobility_state", "relation_policies", "move_type_registry", "inference_basis_registry", "move_output_edge",
      "move_adversarial_instance", "conflicts", "substitution_categories", "substitution_members", "trigger_log",
      "trigger_source_rids", "personality_traits", "patterns", "pattern_evidence", "pattern_entities",
      "consolidation_members", "pack_mounts", "trusted_publishers", "namespace_importance_stats", "sessions",
      "conversation_turns", "tasks", "skill_outcomes", "variables", "state_assertions", "rule_edges",
      "scenario_specs", "actor_profile", "compression_artifact", "move_events", "move_input_edge",
      "move_side_effect_edge", "move_correction_event", "move_composition_rule", "move_type_profile",
      "cognitive_nodes", "cognitive_edges", "cognitive_node_hwm"};
  for (const char* table : kTables) {
    SCOPED_TRACE(table);
    EXPECT_EQ(int1(c, std::string("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = '") + table + "'"), 1);
  }
  EXPECT_EQ(text1(c, "SELECT type FROM sqlite_master WHERE name = 'edges'"), "view");
  EXPECT_EQ(text1(c, "SELECT type FROM sqlite_master WHERE name = 'memory_entities'"), "view");
  EXPECT_EQ(text1(c, "SELECT type FROM sqlite_master WHERE name = 'oplog'"), "view");
}

// The expected layout of one table or view. The list is compared as a whole, so a column that is
// added, dropped or moved fails the test. For the oplog view this also pins what differs from
// oplog_rows: the view ends in rowid and does not show payload_form.
struct TableColumns {
  const char* table;
  std::vector<std::string> columns;  // in table order
};

// Columns as the owning subsystems read them, checked for a representative set of tables.
const TableColumns kColumns[] = {
    {"memories",
     {"rid", "type", "text", "embedding", "created_at", "updated_at", "importance", "half_life", "last_access",
      "access_count", "valence", "consolidated_into", "consolidation_status", "storage_tier", "metadata", "namespace",
      "certainty", "domain", "source", "emotional_state", "session_id", "due_at", "temporal_kind",
      "tombstone_reason", "created_at_unix_micros", "embedding_model", "prior_rid", "resolution_kind",
      "dismissal_reason", "confidence_at_write", "embedding_new", "embedding_new_model", "embedding_generation",
      "confidence_basis", "idempotency_key", "origin_actor", "kind", "drive_id"}},
    {"oplog",
     {"op_id", "op_type", "timestamp", "target_rid", "payload", "actor_id", "hlc", "embedding_hash", "origin_actor",
      "applied", "embedding", "embedding_model", "applied_generation", "rowid"}},
    {"oplog_rows",
     {"op_id", "op_type", "timestamp", "target_rid", "payload", "actor_id", "hlc", "embedding_hash", "origin_actor",
      "applied", "embedding", "embedding_model", "applied_generation", "payload_form"}},
    {"idempotency_claims",
     {"origin_actor", "namespace", "idempotency_key", "rid", "payload_digest", "op_id", "route", "generation", "state",
      "created_at"}},
    {"claims",
     {"claim_id", "src", "dst", "rel_type", "weight", "created_at", "tombstoned", "polarity", "modality", "valid_from",
      "valid_to", "extractor", "extractor_version", "confidence_band", "source_memory_rid", "span_start", "span_end",
      "namespace", "proposition_id", "regime_tag", "self_generated", "source_lineage", "modality_signal"}},
    {"edges",
     {"edge_id", "src", "dst", "rel_type", "weight", "created_at", "tombstoned", "polarity", "modality", "valid_from",
      "valid_to", "extractor", "extractor_version", "confidence_band", "source_memory_rid", "span_start", "span_end",
      "namespace"}},
    {"record_links",
     {"link_id", "source_rid", "target_rid", "link_type", "status", "selection_state", "created_at", "hlc",
      "origin_actor"}},
    {"conflicts",
     {"conflict_id", "conflict_type", "priority", "status", "memory_a", "memory_b", "entity", "rel_type", "detected_at",
      "detected_by", "detection_reason", "resolved_at", "resolved_by", "strategy", "winner_rid", "resolution_note", "hlc",
      "origin_actor"}},
    {"substitution_members",
     {"id", "category_id", "token_normalized", "token_display", "confidence", "source", "status", "context_hint",
      "created_at", "updated_at", "hlc", "origin_actor"}},
    {"trigger_log",
     {"trigger_id", "trigger_type", "urgency", "status", "reason", "suggested_action", "source_rids", "context",
      "created_at", "delivered_at", "acknowledged_at", "acted_at", "expires_at", "cooldown_key", "hlc",
      "origin_actor"}},
    {"recall_impressions",
     {"episode_id", "rid", "rank", "f_similarity", "f_decay", "f_recency", "f_importance", "f_valence",
      "keyword_boosted", "score", "weight_generation", "namespace", "query_hash", "created_at"}},
    {"sessions",
     {"session_id", "namespace", "client_id", "status", "started_at", "ended_at", "summary", "avg_valence",
      "memory_count", "topics", "metadata", "hlc", "origin_actor"}},
    {"pack_mounts", {"pack_id", "file_name", "name", "version", "content_digest", "installed_at", "publisher_pubkey", "signer_recorded"}},
    {"mobility_state",
     {"proposition_id", "regime", "snapshot_ts", "support_mass", "attack_mass", "source_diversity",
      "effective_independence", "temporal_coherence", "transportability", "mutability", "load_bearingness",
      "modality_consilience", "self_gen_local", "self_gen_ancestral", "contamination_risk", "novelty_isolation",
      "tier_write_components", "tier_read_components", "tier_bg_components", "formula_version", "content_hash",
      "live_claim_count", "state_status", "computed_at"}},
    {"reembed_events", {"generation", "phase", "timestamp", "payload_json"}},
    {"memory_chunks", {"rid", "chunk_idx", "embedding"}},
};

TEST(BaseSchema, TablesHaveTheirColumns) {
  Connection c = schema_store();
  for (const TableColumns& t : kColumns) {
    SCOPED_TRACE(t.table);
    EXPECT_EQ(sql_rows(c, std::string("SELECT name FROM pragma_table_xinfo('") + t.table + "')"), t.columns);
  }
}

// One case that must be refused. The sql may hold several statements, where the earlier ones put
// in the parent row or the first of two colliding rows that the last one needs.
struct Refusal {
  const char* name;
  const char* sql;
};

// Constraints that the owning subsystems rely on the database to enforce.
const Refusal kRefused[] = {
    {"second weights row", "INSERT INTO learned_weights (id) VALUES (2)"},
    {"label source outside the vocabulary",
     "INSERT INTO ranking_labels VALUES ('l', 'e', 'r', 'guess', 1, 1.0, 0.0)"},
    {"label polarity zero", "INSERT INTO ranking_labels VALUES ('l', 'e', 'r', 'explicit', 0, 1.0, 0.0)"},
    {"history status", "INSERT INTO learned_weights_history (generation, weights_json, fitted_at, status) VALUES (1, '{}', 0, 'live')"},
    {"registry status", "INSERT INTO move_type_registry (move_type, status, introduced_at) VALUES ('x', 'retired', 0)"},
    {"move observability",
     "INSERT INTO move_events (move_id, move_type, operator_version, actor_id, observability, created_at, hlc, "
     "origin_actor) VALUES ('m', 't', 'v', 'a', 'guessed', 0, x'00', 'o')"},
    {"member confidence above 1",
     "INSERT INTO substitution_categories VALUES ('c', 'n', 'exclusive', 'active', 0, 0, x'00', 'o');"
     "INSERT INTO substitution_members (id, category_id, token_normalized, token_display, confidence, source, "
     "created_at, updated_at, hlc, origin_actor) VALUES ('m', 'c', 't', 'T', 1.5, 's', 0, 0, x'00', 'o')"},
    {"member of a missing category",
     "INSERT INTO substitution_members (id, category_id, token_normalized, token_display, confidence, source, "
     "created_at, updated_at, hlc, origin_actor) VALUES ('m', 'nope', 't', 'T', 0.5, 's', 0, 0, x'00', 'o')"},
    {"second active session of a client",
     "INSERT INTO sessions (session_id, client_id, started_at) VALUES ('s1', 'c', 0);"
     "INSERT INTO sessions (session_id, client_id, started_at) VALUES ('s2', 'c', 0)"},
    {"second keyed record in one scope",
     "INSERT INTO memories (rid, text, created_at, updated_at, last_access, idempotency_key, origin_actor) VALUES "
     "('a', 't', 0, 0, 0, 'k', 'me');"
     "INSERT INTO memories (rid, text, created_at, updated_at, last_access, idempotency_key, origin_actor) VALUES "
     "('b', 't', 0, 0, 0, 'k', 'me')"},
    {"contest state status", "INSERT INTO propositions VALUES ('p', 's', 'r', 'd', 'default', 0);"
                             "INSERT INTO contest_state (proposition_id, state_status) VALUES ('p', 'done')"},
    {"mobility state status", "INSERT INTO propositions VALUES ('p', 's', 'r', 'd', 'default', 0);"
                              "INSERT INTO mobility_state (proposition_id, snapshot_ts, state_status) VALUES ('p', 1, 'done')"},
    {"claim of a missing proposition",
     "INSERT INTO claims (claim_id, src, dst, rel_type, created_at, proposition_id) VALUES ('c', 'a', 'b', 'r', 0, 'nope')"},
};

// A store created fresh and one upgraded from the first version must refuse the same rows:
// constraints added by ALTER TABLE or carried through the claims rebuild are not visible in
// the column lists compared elsewhere.
TEST(BaseSchema, ConstraintsRefuseBadRows) {
  for (bool migrated : {false, true}) {
    for (const Refusal& r : kRefused) {
      SCOPED_TRACE(std::string(r.name) + (migrated ? " (migrated store)" : " (fresh store)"));
      // A new store for each case keeps the cases apart: a refused script leaves its transaction
      // open and its set-up rows in place, and the next case on the same connection would fail at
      // BEGIN for the wrong reason.
      Connection c = migrated ? version1_store() : schema_store();
      if (migrated) upgrade(c, 1);
      // The COMMIT belongs to the text under test: a foreign key that is declared deferred is
      // checked only when the transaction commits, so a bad row could otherwise pass unnoticed.
      // The cases with a missing category or proposition also need foreign key enforcement
      // switched on for the connection.
      auto st = c.exec(std::string("BEGIN;") + r.sql + ";COMMIT;");
      EXPECT_FALSE(st);
      // EXPECT_FALSE lets the test go on after a failure, so the error is read only when there is
      // one. Its kind shows that the database refused the row.
      if (!st) {
        EXPECT_EQ(st.error().kind, ErrorKind::Database);
      }
    }
  }
}

TEST(BaseSchema, RowsTheConstraintsAllow) {
  Connection c = schema_store();
  // Two polarities, or two extractors, of one triple are separate claims.
  exec_ok(c, "INSERT INTO claims (claim_id, src, dst, rel_type, created_at) VALUES ('c1', 'a', 'b', 'r', 1)");
  // The first claim takes the defaults, polarity 1 and extractor 'manual'. This one differs from
  // it only in polarity -1, and the next only in extractor 'x', so each insert tests one part of
  // the key on its own.
  exec_ok(c, "INSERT INTO claims (claim_id, src, dst, rel_type, created_at, polarity) VALUES ('c2', 'a', 'b', 'r', 1, -1)");
  exec_ok(c, "INSERT INTO claims (claim_id, src, dst, rel_type, created_at, extractor) VALUES ('c3', 'a', 'b', 'r', 1, 'x')");
  // Records without a key never collide in the idempotency index; a key is scoped by actor.
  for (const char* rid : {"m1", "m2"})
    exec_ok(c, std::string("INSERT INTO memories (rid, text, created_at, updated_at, last_access) VALUES ('") + rid +
                   "', 't', 0, 0, 0)");
  // Both rows carry the key 'k' and differ in origin_actor, 'a1' against 'a2'. The refused case in
  // kRefused uses the same key with 'me' twice.
  exec_ok(c, "INSERT INTO memories (rid, text, created_at, updated_at, last_access, idempotency_key, origin_actor) "
             "VALUES ('m3', 't', 0, 0, 0, 'k', 'a1'), ('m4', 't', 0, 0, 0, 'k', 'a2')");
  // A move type missing from the registry is accepted.
  exec_ok(c, "INSERT INTO move_events (move_id, move_type, operator_version, actor_id, observability, created_at, "
             "hlc, origin_actor) VALUES ('m', 'invented', 'v', 'a', 'observed', 0, x'00', 'o')");
  // An ended session frees the client for a new active one.
  exec_ok(c, "INSERT INTO sessions (session_id, client_id, started_at, status) VALUES ('s1', 'c', 0, 'ended')");
  // No status is given, so this session takes the default, which counts as active: two such
  // inserts for one client are what kRefused expects to fail.
  exec_ok(c, "INSERT INTO sessions (session_id, client_id, started_at) VALUES ('s2', 'c', 0)");
}

// memory_entities is a view over the keyed mention rows; what a caller writes through it lands
// there and reads back as the table did, with the table's refusals and one more: a rid that no
// memory has (the row could not read back).
TEST(BaseSchema, MemoryEntitiesViewWritesAndReadsTheKeyedRows) {
  Connection c = schema_store();
  auto rows = [&] { return sql_rows(c, "SELECT memory_rid, entity_name FROM memory_entities ORDER BY 1, 2"); };
  // A waiting mention holds a name_id instead of the text, so the join to mention_names is needed
  // to read it back as a name.
  auto pending = [&] {
    return sql_rows(c, "SELECT p.memory_rid, n.name FROM pending_mentions p JOIN mention_names n USING (name_id) "
                       "ORDER BY 1, 2");
  };
  exec_ok(c, "INSERT INTO memories (rid, text, created_at, updated_at, last_access) VALUES ('m1', 't', 0, 0, 0), "
             "('m2', 't', 0, 0, 0)");
  exec_ok(c, "INSERT INTO memory_entities (memory_rid, entity_name) VALUES ('m1', 'Ada'), ('m1', 'Acme'), ('m2', 'Ada')");
  // The pair m1 and 'Ada' is there already. OR IGNORE has to drop it silently, even though the
  // write goes through a view, while the plain INSERT of the same pair further down must fail.
  // That leaves three mentions that share two stored names.
  exec_ok(c, "INSERT OR IGNORE INTO memory_entities (memory_rid, entity_name) VALUES ('m1', 'Ada')");
  EXPECT_EQ(rows(), (std::vector<std::string>{"m1|Acme", "m1|Ada", "m2|Ada"}));
  EXPECT_EQ(int1(c, "SELECT COUNT(*) FROM mention_names"), 2) << "each name is stored once";
  EXPECT_EQ(int1(c, "SELECT COUNT(*) FROM memory_mentions"), 3);

  struct Refused {
    const char* name;
    const char* sql;
    const char* message;
  };
  // SQLite accepts writes to a view only through INSTEAD OF triggers, so these refusals have to
  // come out of the trigger bodies. The unknown rid is inserted with OR IGNORE to show that this
  // refusal is not swallowed as a duplicate is. The null cases must name memory_entities, the name
  // the caller used, and not the keyed table below it. Renaming 'Acme' to 'Ada' collides because
  // m1 already mentions 'Ada'.
  for (const Refused& r : {
           Refused{"duplicate", "INSERT INTO memory_entities (memory_rid, entity_name) VALUES ('m1', 'Ada')", "UNIQUE"},
           Refused{"no such memory", "INSERT OR IGNORE INTO memory_entities (memory_rid, entity_name) VALUES ('zz', 'Ada')",
                   "no memory has this memory_rid"},
           Refused{"null name", "INSERT INTO memory_entities (memory_rid, entity_name) VALUES ('m1', NULL)",
                   "NOT NULL constraint failed: memory_entities.entity_name"},
           Refused{"null rid", "INSERT INTO memory_entities (memory_rid, entity_name) VALUES (NULL, 'Ada')",
                   "NOT NULL constraint failed: memory_entities.memory_rid"},
           Refused{"update onto a duplicate", "UPDATE memory_entities SET entity_name = 'Ada' WHERE entity_name = 'Acme'",
                   "UNIQUE"},
           Refused{"update to no memory", "UPDATE memory_entities SET memory_rid = 'zz' WHERE memory_rid = 'm2'",
                   "no memory has this memory_rid"},
       }) {
    SCOPED_TRACE(r.name);
    auto st = c.exec(r.sql);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message.find(r.message), std::string::npos) << st.error().message;
  }
  EXPECT_EQ(rows(), (std::vector<std::string>{"m1|Acme", "m1|Ada", "m2|Ada"})) << "a refused statement changes nothing";

  exec_ok(c, "UPDATE memory_entities SET entity_name = 'Acme Corp' WHERE memory_rid = 'm1' AND entity_name = 'Acme'");
  // m2 loses its only mention, 'Ada'. The name itself is shared with m1, so m1 must go on reading
  // it.
  exec_ok(c, "DELETE FROM memory_entities WHERE memory_rid = 'm2'");
  EXPECT_EQ(rows(), (std::vector<std::string>{"m1|Acme Corp", "m1|Ada"}));

  // A deleted memory row's mentions wait under its rid, and a memory given the freed rowid
  // starts with none; a memory of that rid inserted again has them back.
  const std::int64_t freed = int1(c, "SELECT rowid FROM memories WHERE rid = 'm1'");
  exec_ok(c, "DELETE FROM memories WHERE rid = 'm1'");
  EXPECT_EQ(pending(), (std::vector<std::string>{"m1|Acme Corp", "m1|Ada"}));
  // The rowid is set by hand because SQLite would normally pick one above the largest in use, and
  // m2, inserted after m1, still holds a higher one. If the mentions had stayed under the freed
  // number, m3 would now show m1's two names.
  exec_ok(c, "INSERT INTO memories (rowid, rid, text, created_at, updated_at, last_access) VALUES (" +
                 std::to_string(freed) + ", 'm3', 't', 0, 0, 0)");
  EXPECT_EQ(rows(), std::vector<std::string>{});
  exec_ok(c, "INSERT INTO memories (rid, text, created_at, updated_at, last_access) VALUES ('m1', 't', 0, 0, 0)");
  EXPECT_EQ(rows(), (std::vector<std::string>{"m1|Acme Corp", "m1|Ada"}));
  // The waiting rows are moved and not copied. Left behind, they would be a second record of
  // mentions that are live again.
  EXPECT_EQ(pending(), std::vector<std::string>{});

  // The lookups by memory and by name, and a join through a memory's other columns, keep their
  // index searches: the view is flattened into the statement.
  for (const auto& [sql, step] : {std::pair<const char*, const char*>{
                                      "SELECT entity_name FROM memory_entities WHERE memory_rid = 'm1'",
                                      "USING PRIMARY KEY (memory_id=?)"},
                                  {"SELECT memory_rid FROM memory_entities WHERE entity_name = 'Ada'",
                                   "idx_memory_mentions_name (name_id=?)"},
                                  {"SELECT DISTINCT e.name FROM entities e JOIN memory_entities me ON me.entity_name = "
                                   "e.name JOIN memories m ON m.rid = me.memory_rid WHERE m.namespace = 'n' AND "
                                   "m.session_id = 's' LIMIT 5",
                                   "USING PRIMARY KEY (memory_id=?)"}}) {
    SCOPED_TRACE(sql);
    // Each plan row also carries step numbers, so the expected step is searched for as a part of
    // the row instead of comparing whole rows.
    const std::vector<std::string> plan = sql_rows(c, std::string("EXPLAIN QUERY PLAN ") + sql);
    bool found = false;
    for (const std::string& row : plan) {
      found = found || row.find(step) != std::string::npos;
      // AUTOMATIC marks an index that SQLite builds for this one statement because no stored index
      // fits, and CO-ROUTINE marks a view run as a subquery of its own. Either would mean that the
      // lookup reads far more rows than it returns, even if the wanted step also appears in the
      // plan.
      EXPECT_EQ(row.find("AUTOMATIC"), std::string::npos) << row;
      EXPECT_EQ(row.find("CO-ROUTINE"), std::string::npos) << row;
    }
    EXPECT_TRUE(found) << testing::PrintToString(plan);
  }
}

TEST(BaseSchema, EdgesViewRenamesClaimId) {
  Connection c = schema_store();
  exec_ok(c, "INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at, tombstoned, namespace) VALUES "
             "('c1', 'Ada', 'Acme', 'works_at', 0.5, 10, 1, 'ns')");
  // Polarity, modality, extractor and confidence_band are not in the insert, so 1, asserted,
  // manual and medium are the defaults of the claims table, read through the view.
  EXPECT_EQ(text1(c, "SELECT edge_id, src, dst, rel_type, weight, tombstoned, polarity, modality, extractor, "
                     "confidence_band, namespace FROM edges"),
            "c1|Ada|Acme|works_at|0.5|1|1|asserted|manual|medium|ns")
      << "the view shows withdrawn claims too; readers filter on tombstoned";
}

TEST(BaseSchema, GeneratedColumnsReadMetadataAndTolerateSealedText) {
  Connection c = schema_store();
  // SQLite's JSON functions raise an error on text that is not JSON. A kind or drive_id computed
  // without a check first would therefore make the 'sealed' row fail on insert or on read. It has
  // to give NULL, the same as '{}', which is valid JSON but lacks both keys.
  exec_ok(c, R"sql(INSERT INTO memories (rid, text, created_at, updated_at, last_access, metadata) VALUES
    ('plain', 't', 0, 0, 0, '{"drive_id":"d-1","kind":"note"}'),
    ('sealed', 't', 0, 0, 0, 'ENCv1:AAECAwQFBgcICQoLDA0ODw=='),
    ('nokind', 't', 0, 0, 0, '{}'))sql");
  EXPECT_EQ(sql_rows(c, "SELECT rid, kind, drive_id FROM memories ORDER BY rid"),
            (std::vector<std::string>{"nokind|NULL|NULL", "plain|note|d-1", "sealed|NULL|NULL"}));
  EXPECT_EQ(text1(c, "SELECT rid FROM memories WHERE kind = 'note'"), "plain");
}

TEST(BaseSchema, FullTextIndexFollowsInsertUpdateDelete) {
  Connection c = schema_store();
  exec_ok(c, "INSERT INTO memories (rid, text, created_at, updated_at, last_access) VALUES "
             "('a', 'the lighthouse keeper', 0, 0, 0), ('b', 'a quiet harbour', 0, 0, 0)");
  EXPECT_EQ(fts_match(c, "lighthouse"), std::vector<std::string>{"a"});

  // An update has two halves for the index: the tokens of the old text go out and those of the new
  // text come in. The search for 'lighthouse' checks the first half, the search for 'harbour' the
  // second.
  exec_ok(c, "UPDATE memories SET text = 'a stormy harbour' WHERE rid = 'a'");
  EXPECT_TRUE(fts_match(c, "lighthouse").empty()) << "old tokens must leave the index";
  EXPECT_EQ(fts_match(c, "harbour"), (std::vector<std::string>{"a", "b"}));

  exec_ok(c, "UPDATE memories SET importance = 0.9 WHERE rid = 'b'");  // not a text change
  exec_ok(c, "DELETE FROM memories WHERE rid = 'b'");
  EXPECT_EQ(fts_match(c, "harbour"), std::vector<std::string>{"a"});
  EXPECT_TRUE(fts_match(c, "quiet").empty());

  // The index agrees with its content table row for row.
  exec_ok(c, "INSERT INTO memories_fts(memories_fts, rank) VALUES ('integrity-check', 1)");
}

// While a hold stands the insert trigger writes nothing; its release writes the rows of every
// memory inserted since, and later inserts go through the trigger again.
TEST(FullTextHold, ReleaseIndexesWhatWasInsertedMeanwhile) {
  Connection c = schema_store();
  // Both arguments are pasted into the SQL text between single quotes, so neither may contain one.
  const auto insert = [&](const char* rid, const char* text) {
    exec_ok(c, fmt::format("INSERT INTO memories (rid, text, created_at, updated_at, last_access) VALUES ('{}', '{}', "
                           "0, 0, 0)",
                           rid, text));
  };
  insert("before", "a lighthouse");
  // The hold is taken inside a transaction, so the hold and the memories inserted under it are
  // committed or rolled back together, and a commit after the release never stores rows that the
  // index lacks.
  exec_ok(c, "BEGIN");
  auto hold = FullTextHold::begin(c);
  ASSERT_TRUE(hold) << hold.error().message;
  insert("h1", "lighthouse keeper");
  insert("h2", "harbour lighthouse");
  EXPECT_EQ(fts_match(c, "lighthouse"), std::vector<std::string>{"before"}) << "held rows are not in the index yet";
  ASSERT_TRUE(hold->release(c));
  EXPECT_FALSE(hold->held());
  // This insert follows the release but is still in the same transaction, which shows that the
  // trigger resumes at the release and does not wait for the commit.
  insert("after", "lighthouse again");
  exec_ok(c, "COMMIT");
  EXPECT_EQ(fts_match(c, "lighthouse"), (std::vector<std::string>{"after", "before", "h1", "h2"}));
  // A row left in this table would keep the insert trigger silent for later writers as well, so
  // the release has to remove it. The integrity check that follows compares the index with the
  // memories, including h1 and h2, which only the release has indexed.
  EXPECT_EQ(int1(c, "SELECT COUNT(*) FROM memories_fts_hold"), 0);
  exec_ok(c, "INSERT INTO memories_fts(memories_fts, rank) VALUES ('integrity-check', 1)");

  // A hold rolled back with its transaction leaves nothing behind.
  exec_ok(c, "BEGIN");
  ASSERT_TRUE(FullTextHold::begin(c));
  insert("gone", "lighthouse");
  // The hold is an ordinary table row, so the rollback takes it away along with the memory 'gone'.
  // No release is needed, and 'later' is indexed by the trigger at once.
  exec_ok(c, "ROLLBACK");
  EXPECT_EQ(int1(c, "SELECT COUNT(*) FROM memories_fts_hold"), 0);
  insert("later", "lighthouse");
  EXPECT_EQ(fts_match(c, "lighthouse"), (std::vector<std::string>{"after", "before", "h1", "h2", "later"}));
}

// A store made before the hold gets the trigger that heeds it, once; a store whose full-text
// trigger was dropped is left without one; a hold committed by a failed writer is cleared and the
// memories it kept out of the index are indexed.
TEST(FullTextHold, OlderStoresAndAHoldLeftCommitted) {
  Connection c = schema_store();
  // Puts back the older form of the trigger, which indexes every new memory without looking at
  // memories_fts_hold.
  exec_ok(c, "DROP TRIGGER memories_fts_insert; CREATE TRIGGER memories_fts_insert AFTER INSERT ON memories BEGIN "
             "INSERT INTO memories_fts(rowid, text) VALUES (new.rowid, new.text); END;");
  ASSERT_TRUE(put_full_text_hold_in_place(c));
  EXPECT_NE(text1(c, "SELECT sql FROM sqlite_master WHERE name = 'memories_fts_insert'").find("memories_fts_hold"),
            std::string::npos);
  // SQLite changes this number whenever the schema changes. Dropping the trigger and creating it
  // again with the same text would look identical in sqlite_master but would show here.
  const std::int64_t cookie = int1(c, "PRAGMA schema_version");
  ASSERT_TRUE(put_full_text_hold_in_place(c));
  EXPECT_EQ(int1(c, "PRAGMA schema_version"), cookie) << "a store that has the trigger is not written";

  // With no transaction open this row is committed by itself, which gives the state a writer
  // leaves when it stops between its commit and the release. The memory inserted next is stored
  // but not indexed until clear_left_full_text_hold catches up.
  exec_ok(c, "INSERT INTO memories_fts_hold (holder) VALUES (1)");
  exec_ok(c, "INSERT INTO memories (rid, text, created_at, updated_at, last_access) VALUES ('kept', 'lighthouse', 0, "
             "0, 0)");
  EXPECT_TRUE(fts_match(c, "lighthouse").empty());
  ASSERT_TRUE(clear_left_full_text_hold(c));
  EXPECT_EQ(fts_match(c, "lighthouse"), std::vector<std::string>{"kept"});
  EXPECT_EQ(int1(c, "SELECT COUNT(*) FROM memories_fts_hold"), 0);
  exec_ok(c, "INSERT INTO memories_fts(memories_fts, rank) VALUES ('integrity-check', 1)");

  // A second store, because the first one has its trigger by now. The call replaces an existing
  // trigger and must not create one, so the count stays 0.
  Connection bare = schema_store();
  exec_ok(bare, "DROP TRIGGER memories_fts_insert");
  ASSERT_TRUE(put_full_text_hold_in_place(bare));
  EXPECT_EQ(int1(bare, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'memories_fts_insert'"), 0);
}

TEST(BaseSchema, PendingOpQueryUsesThePartialIndex) {
  Connection c = schema_store();
  // The oplog name is a view, so the plan also shows that the query reaches the index of the table
  // below it. The index has to supply the order by hlc and op_id itself: then the scan can stop
  // after 64 entries, whereas a TEMP B-TREE step would mean reading and sorting all pending rows
  // before the first one is returned.
  auto plan = sql_rows(c, "EXPLAIN QUERY PLAN SELECT op_id, op_type, payload, embedding_model FROM oplog WHERE applied = 0 "
                       "ORDER BY hlc, op_id LIMIT 64");
  std::string joined;
  for (const std::string& row : plan) joined += row + "\n";
  EXPECT_NE(joined.find("idx_oplog_pending_ordered"), std::string::npos) << joined;
  EXPECT_EQ(joined.find("TEMP B-TREE"), std::string::npos) << "the pending query must not sort\n" << joined;
}

}  // namespace
}  // namespace velmoradb
