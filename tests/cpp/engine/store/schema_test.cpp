#include "engine/store/schema.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/diag.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "engine/engine.hpp"
#include "engine/store/migrations.hpp"
#include "engine/store/schema_probe.hpp"
#include "support/test_support.hpp"

namespace velmoradb {
namespace {

using testing_support::schema_store;
using testing_support::sql_rows;

// The connection state the open gives the writer before it touches the schema.
Connection bare_store(const std::string& path = ":memory:") {
  auto c = Connection::open_rw(path);
  if (!c) throw std::runtime_error(c.error().message);
  if (auto st = c->exec("PRAGMA foreign_keys=ON;"); !st) throw std::runtime_error(st.error().message);
  return std::move(*c);
}

void exec_ok(Connection& c, const std::string& sql) {
  auto st = c.exec(sql);
  ASSERT_TRUE(st) << sql << "\n" << st.error().message;
}

std::string text1(Connection& c, const std::string& sql) {
  auto rows = sql_rows(c, sql);
  return rows.empty() ? std::string("<no row>") : rows.front();
}

std::int64_t int1(Connection& c, const std::string& sql) {
  auto v = query_int(c, sql);
  EXPECT_TRUE(v) << sql << "\n" << v.error().message;
  return v && *v ? **v : -1;
}

// The rids whose text the full-text index matches for `query`, in rid order.
std::vector<std::string> fts_match(Connection& c, const char* query) {
  return sql_rows(c, std::string("SELECT m.rid FROM memories_fts f JOIN memories m ON m.rowid = f.rowid WHERE "
                                 "memories_fts MATCH '") + query + "' ORDER BY m.rid");
}

// The observable shape of a store: per table its columns (by name: a migrated table appends
// later columns at the end, so order differs), its indexes with their key columns and
// uniqueness, and the text of every view, trigger and explicit index.
std::map<std::string, std::set<std::string>> shape(Connection& c) {
  std::map<std::string, std::set<std::string>> out;
  auto tables = sql_rows(c,
                      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                      "AND name NOT LIKE 'memories_fts_%' ORDER BY name");
  for (const std::string& table : tables) {
    std::set<std::string>& entry = out["table " + table];
    for (const std::string& col : sql_rows(c, "SELECT name, type, \"notnull\", dflt_value, pk, hidden FROM pragma_table_xinfo('" +
                                               table + "')"))
      entry.insert("col " + col);
    for (const std::string& idx : sql_rows(c, "SELECT name, \"unique\", origin, partial FROM pragma_index_list('" + table +
                                               "')")) {
      std::string name = idx.substr(0, idx.find('|'));
      std::string cols;
      for (const std::string& key : sql_rows(c, "SELECT name, \"desc\" FROM pragma_index_xinfo('" + name + "') WHERE key = 1"))
        cols += key + ",";
      entry.insert("index " + idx + " on " + cols);
    }
    for (const std::string& fk : sql_rows(c, "SELECT \"table\", \"from\", \"to\" FROM pragma_foreign_key_list('" + table + "')"))
      entry.insert("references " + fk);
  }
  for (const std::string& obj : sql_rows(c,
                                      "SELECT type, name, sql FROM sqlite_master WHERE type IN ('view', 'trigger') OR "
                                      "(type = 'index' AND sql IS NOT NULL) ORDER BY name"))
    out["objects"].insert(obj);
  return out;
}

void expect_same_shape(Connection& got, Connection& want) {
  auto g = shape(got);
  auto w = shape(want);
  std::set<std::string> keys;
  for (auto& [k, v] : g) keys.insert(k);
  for (auto& [k, v] : w) keys.insert(k);
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    std::vector<std::string> missing, extra;
    std::set_difference(w[key].begin(), w[key].end(), g[key].begin(), g[key].end(), std::back_inserter(missing));
    std::set_difference(g[key].begin(), g[key].end(), w[key].begin(), w[key].end(), std::back_inserter(extra));
    for (const std::string& m : missing) ADD_FAILURE() << "missing: " << m;
    for (const std::string& e : extra) ADD_FAILURE() << "unexpected: " << e;
  }
}

// A store as the first released version wrote it: the five tables it had, in their first form.
Connection version1_store(const std::string& path = ":memory:") {
  Connection c = bare_store(path);
  exec_ok(c, R"sql(
    CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
    CREATE TABLE memories (
      rid TEXT PRIMARY KEY, type TEXT NOT NULL DEFAULT 'episodic', text TEXT NOT NULL, embedding BLOB,
      created_at REAL NOT NULL, updated_at REAL NOT NULL, importance REAL NOT NULL DEFAULT 0.5,
      half_life REAL NOT NULL DEFAULT 604800.0, last_access REAL NOT NULL, valence REAL NOT NULL DEFAULT 0.0,
      consolidated_into TEXT, consolidation_status TEXT DEFAULT 'active', metadata TEXT DEFAULT '{}');
    CREATE TABLE edges (
      edge_id TEXT PRIMARY KEY, src TEXT NOT NULL, dst TEXT NOT NULL, rel_type TEXT NOT NULL,
      weight REAL NOT NULL DEFAULT 1.0, created_at REAL NOT NULL, tombstoned INTEGER NOT NULL DEFAULT 0,
      UNIQUE (src, dst, rel_type));
    CREATE TABLE entities (
      name TEXT PRIMARY KEY, entity_type TEXT DEFAULT 'unknown', first_seen REAL NOT NULL,
      last_seen REAL NOT NULL, mention_count INTEGER NOT NULL DEFAULT 1, metadata TEXT DEFAULT '{}');
    CREATE TABLE oplog (
      op_id TEXT PRIMARY KEY, op_type TEXT NOT NULL, timestamp REAL NOT NULL, target_rid TEXT,
      payload TEXT NOT NULL DEFAULT '{}', actor_id TEXT DEFAULT 'local');
    INSERT INTO meta (key, value) VALUES ('schema_version', '1');
  )sql");
  return c;
}

// Brings a store to the shape of version `version` by applying the migrations below it, the
// way the releases between would have left it.
void upgrade_to(Connection& c, int version) {
  for (const Migration& m : migrations()) {
    if (m.number >= version) break;
    for (const std::string& stmt : split_migration_statements(m.sql)) {
      auto st = c.exec(stmt);
      if (!st) {
        auto in_effect = migration_statement_in_effect(c, stmt);
        ASSERT_TRUE(in_effect && *in_effect) << stmt << "\n" << st.error().message;
      }
    }
  }
}

void upgrade(Connection& c, int from_version) {
  auto st = run_migrations(c, from_version);
  ASSERT_TRUE(st) << st.error().message;
  exec_ok(c, base_schema());
}

// ----------------------------------------------------------------------------- base schema

TEST(BaseSchema, SecondRunChangesNothing) {
  Connection c = schema_store();
  exec_ok(c, "UPDATE learned_weights SET w_sim = 0.9, generation = 7 WHERE id = 1");
  exec_ok(c, "UPDATE personality_traits SET score = 0.9 WHERE trait_name = 'warmth'");
  exec_ok(c, "DELETE FROM personality_traits WHERE trait_name = 'depth'");
  exec_ok(c, "UPDATE meta SET value = '123' WHERE key = 'ranking_feature_epoch'");
  auto before = sql_rows(c, "SELECT type, name, sql FROM sqlite_master ORDER BY name");

  exec_ok(c, base_schema());

  EXPECT_EQ(sql_rows(c, "SELECT type, name, sql FROM sqlite_master ORDER BY name"), before);
  EXPECT_EQ(text1(c, "SELECT w_sim, generation FROM learned_weights"), "0.9|7");
  EXPECT_EQ(sql_rows(c, "SELECT trait_name, score FROM personality_traits ORDER BY trait_name"),
            (std::vector<std::string>{"attentiveness|0.5", "depth|0.5", "energy|0.5", "warmth|0.9"}))
      << "a deleted trait comes back with its seed values; an existing one keeps its own";
  EXPECT_EQ(text1(c, "SELECT value FROM meta WHERE key = 'ranking_feature_epoch'"), "123");
}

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
  const char* const kTables[] = {
      "meta", "memories", "memory_chunks", "memories_fts", "reembed_events", "oplog", "idempotency_claims",
      "sync_peers", "replication_apply_log", "recall_impressions", "ranking_labels", "label_requests",
      "recall_demand", "recall_feedback", "learned_weights", "learned_weights_history", "record_revisions",
      "record_links", "entities", "entity_aliases", "memory_entities", "claims", "propositions", "contest_state",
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
}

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
      "applied", "embedding", "embedding_model", "applied_generation"}},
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
    {"pack_mounts", {"pack_id", "file_name", "name", "version", "content_digest", "installed_at"}},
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
      Connection c = migrated ? version1_store() : schema_store();
      if (migrated) upgrade(c, 1);
      auto st = c.exec(std::string("BEGIN;") + r.sql + ";COMMIT;");
      EXPECT_FALSE(st);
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
  exec_ok(c, "INSERT INTO claims (claim_id, src, dst, rel_type, created_at, polarity) VALUES ('c2', 'a', 'b', 'r', 1, -1)");
  exec_ok(c, "INSERT INTO claims (claim_id, src, dst, rel_type, created_at, extractor) VALUES ('c3', 'a', 'b', 'r', 1, 'x')");
  // Records without a key never collide in the idempotency index; a key is scoped by actor.
  for (const char* rid : {"m1", "m2"})
    exec_ok(c, std::string("INSERT INTO memories (rid, text, created_at, updated_at, last_access) VALUES ('") + rid +
                   "', 't', 0, 0, 0)");
  exec_ok(c, "INSERT INTO memories (rid, text, created_at, updated_at, last_access, idempotency_key, origin_actor) "
             "VALUES ('m3', 't', 0, 0, 0, 'k', 'a1'), ('m4', 't', 0, 0, 0, 'k', 'a2')");
  // A move type missing from the registry is accepted.
  exec_ok(c, "INSERT INTO move_events (move_id, move_type, operator_version, actor_id, observability, created_at, "
             "hlc, origin_actor) VALUES ('m', 'invented', 'v', 'a', 'observed', 0, x'00', 'o')");
  // An ended session frees the client for a new active one.
  exec_ok(c, "INSERT INTO sessions (session_id, client_id, started_at, status) VALUES ('s1', 'c', 0, 'ended')");
  exec_ok(c, "INSERT INTO sessions (session_id, client_id, started_at) VALUES ('s2', 'c', 0)");
}

TEST(BaseSchema, EdgesViewRenamesClaimId) {
  Connection c = schema_store();
  exec_ok(c, "INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at, tombstoned, namespace) VALUES "
             "('c1', 'Ada', 'Acme', 'works_at', 0.5, 10, 1, 'ns')");
  EXPECT_EQ(text1(c, "SELECT edge_id, src, dst, rel_type, weight, tombstoned, polarity, modality, extractor, "
                     "confidence_band, namespace FROM edges"),
            "c1|Ada|Acme|works_at|0.5|1|1|asserted|manual|medium|ns")
      << "the view shows withdrawn claims too; readers filter on tombstoned";
}

TEST(BaseSchema, GeneratedColumnsReadMetadataAndTolerateSealedText) {
  Connection c = schema_store();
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

TEST(BaseSchema, PendingOpQueryUsesThePartialIndex) {
  Connection c = schema_store();
  auto plan = sql_rows(c, "EXPLAIN QUERY PLAN SELECT op_id, op_type, payload, embedding_model FROM oplog WHERE applied = 0 "
                       "ORDER BY hlc, op_id LIMIT 64");
  std::string joined;
  for (const std::string& row : plan) joined += row + "\n";
  EXPECT_NE(joined.find("idx_oplog_pending_ordered"), std::string::npos) << joined;
  EXPECT_EQ(joined.find("TEMP B-TREE"), std::string::npos) << "the pending query must not sort\n" << joined;
}

// ----------------------------------------------------------------------------- splitting

struct SplitCase {
  const char* name;
  const char* in;
  std::vector<std::string> want;
};

const SplitCase kSplitCases[] = {
    {"comment after a statement", "ALTER TABLE t ADD COLUMN c TEXT; -- adds c; and more\nSELECT 1;",
     {"ALTER TABLE t ADD COLUMN c TEXT", "SELECT 1"}},
    {"whole-line comment and blanks", "-- header\n\n  SELECT 1 ;\n;\n  \n", {"SELECT 1"}},
    {"crlf line ends", "SELECT 1;\r\nSELECT 2;\r\n", {"SELECT 1", "SELECT 2"}},
    {"no final semicolon", "SELECT 1;\nSELECT 2", {"SELECT 1", "SELECT 2"}},
    {"semicolon inside a literal", "INSERT INTO t VALUES ('a;b', 'it''s;');SELECT 2;",
     {"INSERT INTO t VALUES ('a;b', 'it''s;')", "SELECT 2"}},
    {"trigger body stays whole",
     "CREATE TRIGGER IF NOT EXISTS tr AFTER UPDATE OF text ON m BEGIN\n  DELETE FROM x;\n  INSERT INTO x VALUES "
     "(CASE WHEN new.a THEN 1 ELSE 2 END);\nEND;\nSELECT 3;",
     {"CREATE TRIGGER IF NOT EXISTS tr AFTER UPDATE OF text ON m BEGIN\n  DELETE FROM x;\n  INSERT INTO x VALUES "
      "(CASE WHEN new.a THEN 1 ELSE 2 END);\nEND",
      "SELECT 3"}},
    {"temp trigger", "CREATE TEMP TRIGGER t2 BEFORE DELETE ON m BEGIN SELECT 1; END; SELECT 4;",
     {"CREATE TEMP TRIGGER t2 BEFORE DELETE ON m BEGIN SELECT 1; END", "SELECT 4"}},
    {"plain transaction words", "BEGIN; SELECT CASE WHEN 1 THEN 2 END; COMMIT;",
     {"BEGIN", "SELECT CASE WHEN 1 THEN 2 END", "COMMIT"}},
};

TEST(MigrationSplit, Table) {
  for (const SplitCase& c : kSplitCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_migration_statements(c.in), c.want);
  }
}

// ----------------------------------------------------------------------------- migrations

TEST(Migrations, NumberedOneToThirtySevenAndForty) {
  std::vector<int> got;
  for (const Migration& m : migrations()) got.push_back(m.number);
  std::vector<int> want;
  for (int n = 1; n <= 37; ++n) want.push_back(n);
  want.push_back(40);
  EXPECT_EQ(got, want);
  for (const Migration& m : migrations()) {
    SCOPED_TRACE(m.number);
    // Comments are cut at the first "--" without regard to quoting, so a literal holding one
    // would be truncated mid-statement.
    for (const std::string& stmt : split_migration_statements(m.sql)) EXPECT_EQ(stmt.find("--"), std::string::npos);
  }
}

TEST(Migrations, VersionOneStoreReachesTheCurrentShape) {
  Connection old = version1_store();
  exec_ok(old, R"sql(
    INSERT INTO memories (rid, type, text, created_at, updated_at, last_access, metadata) VALUES
      ('r1', 'episodic', 'the lighthouse keeper', 1700000000.25, 1700000000.25, 1700000000.25, '{"kind":"log"}');
    INSERT INTO edges VALUES ('e1', 'Ada', 'Acme', 'works_at', 1.0, 5.0, 0), ('e2', 'Ada', 'Initech', 'works_at', 1.0, 7.0, 0),
      ('e3', 'Bob', 'Acme', 'works_at', 1.0, 6.0, 1);
    INSERT INTO oplog (op_id, op_type, timestamp, payload) VALUES ('o1', 'record', 1.0, '{}');
  )sql");
  upgrade(old, 1);
  Connection fresh = schema_store();
  expect_same_shape(old, fresh);

  EXPECT_EQ(text1(old, "SELECT namespace, storage_tier, access_count, certainty, domain, source, created_at_unix_micros, kind "
                       "FROM memories"),
            "default|hot|0|0.8|general|user|1700000000250000|log");
  EXPECT_EQ(text1(old, "SELECT m.rid FROM memories_fts f JOIN memories m ON m.rowid = f.rowid WHERE memories_fts MATCH "
                       "'lighthouse'"),
            "r1")
      << "rows written before the full-text table existed are indexed";
  EXPECT_EQ(text1(old, "SELECT origin_actor, applied, hlc FROM oplog"), "local|1|NULL");
  EXPECT_EQ(sql_rows(old, "SELECT edge_id, dst, polarity, extractor, namespace FROM edges ORDER BY edge_id"),
            (std::vector<std::string>{"e1|Acme|1|manual|default", "e2|Initech|1|manual|default", "e3|Acme|1|manual|default"}));
  // One proposition per live triple, linked back; the withdrawn claim stays unlinked.
  EXPECT_EQ(int1(old, "SELECT COUNT(*) FROM propositions"), 2);
  EXPECT_EQ(int1(old, "SELECT COUNT(*) FROM claims c JOIN propositions p ON p.proposition_id = c.proposition_id AND "
                      "p.src = c.src AND p.dst = c.dst"),
            2);
  EXPECT_EQ(text1(old, "SELECT proposition_id FROM claims WHERE claim_id = 'e3'"), "NULL");
  for (const std::string& id : sql_rows(old, "SELECT proposition_id FROM propositions")) {
    auto parsed = parse_uuid(id);
    ASSERT_TRUE(parsed) << id;
    EXPECT_EQ(uuid_version(*parsed), 7) << id;
    EXPECT_EQ(uuid_variant(*parsed), 2) << id;
    EXPECT_EQ(uuid_to_string(*parsed), id) << "lower-case hyphenated form";
    EXPECT_NEAR(static_cast<double>(uuid_unix_ms(*parsed)) / 1000.0, now_secs(), 120.0);
  }
  EXPECT_EQ(text1(old, "SELECT value FROM meta WHERE key = 'active_generation'"), "0");
  EXPECT_EQ(text1(old, "SELECT value FROM meta WHERE key = 'source_normalization_log_v26'"),
            "normalized 0 rows from non-enum source to user");
  EXPECT_EQ(int1(old, "SELECT COUNT(*) FROM relation_policies WHERE namespace = '*'"), 12);
  EXPECT_EQ(text1(old, "SELECT overlap_allowed, temporal_required, missing_time_severity FROM relation_policies WHERE "
                       "relation_type = 'born_in'"),
            "0|0|high");
  EXPECT_EQ(int1(old, "SELECT generation FROM learned_weights"), 1) << "the upgrade passes the weight reset once";
  EXPECT_EQ(int1(old, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('idx_oplog_pending', 'claims_v17')"), 0);
  exec_ok(old, "INSERT INTO memories_fts(memories_fts, rank) VALUES ('integrity-check', 1)");
}

TEST(Migrations, ReplayOnACurrentStoreIsSkippedAndKeepsData) {
  Connection c = schema_store();
  exec_ok(c, R"sql(
    INSERT INTO memories (rid, text, created_at, updated_at, last_access, storage_tier, namespace, created_at_unix_micros)
      VALUES ('r1', 'harbour lights', 2.0, 2.0, 2.0, 'cold', 'work', 42);
    INSERT INTO propositions VALUES ('p1', 'Ada', 'works_at', 'Acme', 'default', 1.0);
    INSERT INTO claims (claim_id, src, dst, rel_type, created_at, proposition_id, regime_tag, self_generated,
                        source_lineage, modality_signal)
      VALUES ('c1', 'Ada', 'Acme', 'works_at', 1.0, 'p1', 'lab', 1, '["ocr"]', 'image');
    INSERT INTO record_links (link_id, source_rid, target_rid, link_type, selection_state, created_at, hlc, origin_actor)
      VALUES ('l1', 'a', 'b', 'supersedes', 'unselected', 1.0, x'00', 'me');
  )sql");
  auto before = shape(c);
  diag::CaptureSink sink;

  upgrade(c, 0);

  EXPECT_EQ(shape(c), before);
  EXPECT_EQ(text1(c, "SELECT storage_tier, namespace, created_at_unix_micros FROM memories"), "cold|work|42");
  EXPECT_EQ(text1(c, "SELECT claim_id, proposition_id, regime_tag, self_generated, source_lineage, modality_signal FROM claims"),
            "c1|p1|lab|1|[\"ocr\"]|image")
      << "rebuilding the claims table must not reset the columns it already had";
  EXPECT_EQ(int1(c, "SELECT COUNT(*) FROM propositions"), 1);
  EXPECT_EQ(text1(c, "SELECT selection_state FROM record_links"), "unselected");
  exec_ok(c, "INSERT INTO memories_fts(memories_fts, rank) VALUES ('integrity-check', 1)");

  bool saw_storage_tier = false;
  for (const diag::Event& e : sink.find("migration: skipping already-applied statement (idempotent replay)")) {
    EXPECT_EQ(e.level, diag::Level::Debug);
    EXPECT_EQ(e.target, "velmoradb::engine");
    const auto* stmt = diag::field(e, "statement");
    const auto* error = diag::field(e, "error");
    ASSERT_TRUE(stmt && error);
    const std::string& s = std::get<std::string>(*stmt);
    const std::string& msg = std::get<std::string>(*error);
    if (s == "ALTER TABLE memories ADD COLUMN storage_tier TEXT NOT NULL DEFAULT 'hot'") {
      saw_storage_tier = true;
      EXPECT_NE(msg.find("duplicate column name"), std::string::npos) << msg;
    }
  }
  EXPECT_TRUE(saw_storage_tier);
}

TEST(Migrations, StoreAtSixGetsFullTextAndJoinTables) {
  Connection c = version1_store();
  upgrade_to(c, 6);
  ASSERT_EQ(int1(c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'memories_fts'"), 0);
  exec_ok(c, R"sql(
    INSERT INTO memories (rid, text, created_at, updated_at, last_access) VALUES ('old', 'an old lantern', 0, 0, 0);
    INSERT INTO trigger_log (trigger_id, trigger_type, urgency, reason, suggested_action, source_rids, created_at, hlc, origin_actor)
      VALUES ('t1', 'decay', 0.5, 'r', 'a', '["m1","m2","m1"]', 0, x'00', 'me'),
             ('t2', 'decay', 0.5, 'r', 'a', 'not json', 0, x'00', 'me'),
             ('t3', 'decay', 0.5, 'r', 'a', '[]', 0, x'00', 'me');
    INSERT INTO patterns (pattern_id, pattern_type, confidence, description, evidence_rids, entity_names, first_seen,
                          last_confirmed, hlc, origin_actor)
      VALUES ('p1', 'entity_hub', 0.9, 'd', '["m1"]', '["Ada","Bob"]', 0, 0, x'00', 'me');
  )sql");

  upgrade(c, 6);

  EXPECT_EQ(fts_match(c, "lantern"), std::vector<std::string>{"old"});
  exec_ok(c, "INSERT INTO memories (rid, text, created_at, updated_at, last_access) VALUES ('new', 'a new lantern', 0, 0, 0)");
  EXPECT_EQ(fts_match(c, "lantern"), (std::vector<std::string>{"new", "old"})) << "the insert trigger was created whole";
  EXPECT_EQ(sql_rows(c, "SELECT trigger_id, rid FROM trigger_source_rids ORDER BY trigger_id, rid"),
            (std::vector<std::string>{"t1|m1", "t1|m2"}));
  EXPECT_EQ(sql_rows(c, "SELECT pattern_id, rid FROM pattern_evidence"), std::vector<std::string>{"p1|m1"});
  EXPECT_EQ(sql_rows(c, "SELECT entity_name FROM pattern_entities ORDER BY entity_name"),
            (std::vector<std::string>{"Ada", "Bob"}));
}

TEST(Migrations, SourceNormalizationIsLoggedOnce) {
  Connection c = version1_store();
  upgrade_to(c, 25);
  exec_ok(c, R"sql(INSERT INTO memories (rid, text, created_at, updated_at, last_access, source) VALUES
    ('a', 't', 0, 0, 0, 'chat'), ('b', 't', 0, 0, 0, 'User'), ('c', 't', 0, 0, 0, 'document'), ('d', 't', 0, 0, 0, 'user'))sql");

  upgrade(c, 25);
  EXPECT_EQ(sql_rows(c, "SELECT rid, source FROM memories ORDER BY rid"),
            (std::vector<std::string>{"a|user", "b|user", "c|document", "d|user"}));
  EXPECT_EQ(text1(c, "SELECT value FROM meta WHERE key = 'source_normalization_log_v26'"),
            "normalized 2 rows from non-enum source to user");

  // A replay (an upgrade interrupted after this step records the old version) finds nothing
  // left to rewrite and must not erase the count.
  upgrade(c, 25);
  EXPECT_EQ(text1(c, "SELECT value FROM meta WHERE key = 'source_normalization_log_v26'"),
            "normalized 2 rows from non-enum source to user");
}

TEST(Migrations, WeightResetRunsOnlyFromForty) {
  Connection c = schema_store();
  exec_ok(c, "UPDATE learned_weights SET w_sim = 0.9, keyword_boost = 0.05, generation = 4 WHERE id = 1");

  upgrade(c, 41);
  EXPECT_EQ(text1(c, "SELECT w_sim, generation FROM learned_weights"), "0.9|4") << "a current store runs no migration";
  EXPECT_EQ(text1(c, "SELECT value FROM meta WHERE key = 'ranking_feature_epoch'"), "0");

  upgrade(c, 40);
  EXPECT_EQ(text1(c, "SELECT w_sim, w_decay, w_recency, gate_tau, alpha_imp, keyword_boost, generation FROM learned_weights"),
            "0.5|0.2|0.3|0.25|0.8|0.31|5");
  auto epoch = query_text(c, "SELECT value FROM meta WHERE key = 'ranking_feature_epoch'");
  ASSERT_TRUE(epoch && *epoch);
  EXPECT_NEAR(std::stod(**epoch), now_secs(), 120.0);
  EXPECT_EQ(epoch->value().find('.'), std::string::npos) << "whole seconds";
  auto updated = query_text(c, "SELECT updated_at FROM learned_weights");
  ASSERT_TRUE(updated && *updated);
  EXPECT_NEAR(std::stod(**updated), now_secs(), 120.0);
}

TEST(Migrations, OtherErrorsStopTheRun) {
  Connection c = bare_store();
  // A table named like the view that the claims rebuild replaces cannot be dropped as a view.
  exec_ok(c, "CREATE TABLE claims (claim_id TEXT PRIMARY KEY); CREATE TABLE edges (edge_id TEXT PRIMARY KEY);");
  auto st = run_migrations(c, 17);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::Database);
  EXPECT_NE(st.error().message.find("use DROP TABLE to delete table edges"), std::string::npos) << st.error().message;
  EXPECT_EQ(int1(c, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('claims_v17', 'variables')"), 0)
      << "nothing after the failing statement runs";
}

TEST(Migrations, ClaimsRebuildInterruptedAfterTheDropIsFinishedByTheReplay) {
  Connection c = version1_store();
  exec_ok(c, "INSERT INTO edges VALUES ('e1', 'Ada', 'Acme', 'works_at', 1.0, 5.0, 0)");
  upgrade_to(c, 17);
  const Migration& rebuild = *std::find_if(migrations().begin(), migrations().end(),
                                           [](const Migration& m) { return m.number == 17; });
  // A store written before each migration ran in one savepoint: the rebuild died right after
  // the drop, and the version stayed 17.
  for (const std::string& stmt : split_migration_statements(rebuild.sql)) {
    auto st = c.exec(stmt);
    if (!st) {
      auto in_effect = migration_statement_in_effect(c, stmt);
      ASSERT_TRUE(in_effect && *in_effect) << stmt << "\n" << st.error().message;
    }
    if (stmt == "DROP TABLE claims") break;
  }
  ASSERT_EQ(int1(c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'claims'"), 0);

  upgrade(c, 17);
  EXPECT_EQ(text1(c, "SELECT edge_id, src, dst FROM edges"), "e1|Ada|Acme");
  Connection fresh = schema_store();
  expect_same_shape(c, fresh);
}

TEST(Migrations, ClaimsRebuildThatCannotCopyFailsWholeAndKeepsTheRows) {
  Connection c = bare_store();
  // A relation table that lost the columns the copy names: the copy fails, and the migration
  // with it; nothing of the rebuild stays.
  exec_ok(c, "CREATE TABLE claims (claim_id TEXT PRIMARY KEY, src TEXT NOT NULL, dst TEXT NOT NULL, rel_type TEXT NOT NULL, "
             "weight REAL NOT NULL DEFAULT 1.0, created_at REAL NOT NULL, tombstoned INTEGER NOT NULL DEFAULT 0);"
             "INSERT INTO claims VALUES ('c1', 'Ada', 'Acme', 'works_at', 1.0, 1.0, 0);");
  auto before = shape(c);
  auto st = run_migrations(c, 17);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::Database);
  EXPECT_NE(st.error().message.find("migration 17 failed"), std::string::npos) << st.error().message;
  EXPECT_NE(st.error().message.find("no such column: polarity"), std::string::npos) << st.error().message;
  EXPECT_EQ(text1(c, "SELECT claim_id, src FROM claims"), "c1|Ada");
  EXPECT_EQ(shape(c), before) << "the columns added ahead of the copy are rolled back too";
}

// A store at version 17 (its claims table without the columns of 18 and 19) is rebuilt with
// its rows and reaches the current shape.
TEST(Migrations, ClaimsRebuildFromSeventeenCarriesEveryRow) {
  Connection c = version1_store();
  exec_ok(c, "INSERT INTO edges VALUES ('e1', 'Ada', 'Acme', 'works_at', 1.0, 5.0, 0), ('e2', 'Bob', 'Acme', 'works_at', 1.0, 6.0, 1)");
  upgrade_to(c, 17);
  upgrade(c, 17);
  EXPECT_EQ(sql_rows(c, "SELECT claim_id, regime_tag, self_generated, source_lineage, modality_signal FROM claims ORDER BY claim_id"),
            (std::vector<std::string>{"e1|default|0|[]|text", "e2|default|0|[]|text"}));
  Connection fresh = schema_store();
  expect_same_shape(c, fresh);
}

// Clears the injected fault however the test ends.
struct MigrationFaultScope {
  explicit MigrationFaultScope(MigrationFault f) { set_migration_fault_for_test(f); }
  ~MigrationFaultScope() { set_migration_fault_for_test(std::nullopt); }
  MigrationFaultScope(const MigrationFaultScope&) = delete;
  MigrationFaultScope& operator=(const MigrationFaultScope&) = delete;
};

std::string schema_version(Connection& c) { return text1(c, "SELECT value FROM meta WHERE key = 'schema_version'"); }

// A migration that fails part-way leaves the store exactly as before it (tables, columns and
// the recorded version); the migrations before it stay applied with their version, and the
// next run after the fault is gone finishes the upgrade.
TEST(Migrations, AFailurePartWayRollsTheMigrationBackWhole) {
  struct Case {
    const char* name;
    int from;
    MigrationFault fault;
    const char* version_after_failure;
    const char* fail_after = nullptr;  // when set, the fault comes right after this statement
  };
  const Case kCases[] = {
      // Migration 5 adds storage_tier, then its index: the column must not outlive the failure.
      {"first_migration_after_its_first_statement", 5, {5, 1}, "5"},
      // Migration 17 drops and renames claims before its indexes: the rebuild is undone whole.
      {"claims_rebuild_after_the_drop", 17, {17, 0}, "17", "DROP TABLE claims"},
      // Everything through 23 lands, 24 fails after its first three columns.
      {"later_migration", 22, {24, 3}, "24"},
      // The statements all ran; only the version bump is left.
      {"before_the_version_bump", 27, {27, 3}, "27"},
  };
  for (Case tc : kCases) {
    SCOPED_TRACE(tc.name);
    if (tc.fail_after != nullptr) {
      const Migration& m = *std::find_if(migrations().begin(), migrations().end(),
                                         [&](const Migration& m) { return m.number == tc.fault.migration; });
      const auto stmts = split_migration_statements(m.sql);
      auto at = std::find(stmts.begin(), stmts.end(), tc.fail_after);
      ASSERT_NE(at, stmts.end());
      tc.fault.after_statements = static_cast<std::size_t>(at - stmts.begin()) + 1;
    }
    Connection c = version1_store();
    exec_ok(c, "INSERT INTO edges VALUES ('e1', 'Ada', 'Acme', 'works_at', 1.0, 5.0, 0)");
    exec_ok(c, "INSERT INTO memories (rid, text, created_at, updated_at, last_access) VALUES ('r1', 'a lamp', 1.0, 1.0, 1.0)");
    ASSERT_NO_FATAL_FAILURE(upgrade_to(c, tc.from));
    exec_ok(c, "UPDATE meta SET value = '" + std::to_string(tc.from) + "' WHERE key = 'schema_version'");

    // The shape the store must have after the failure: everything before the failing
    // migration applied, nothing of it.
    Connection want = version1_store();
    exec_ok(want, "INSERT INTO edges VALUES ('e1', 'Ada', 'Acme', 'works_at', 1.0, 5.0, 0)");
    ASSERT_NO_FATAL_FAILURE(upgrade_to(want, tc.fault.migration));

    {
      MigrationFaultScope fault(tc.fault);
      auto st = run_migrations(c, tc.from);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().kind, ErrorKind::Database);
      EXPECT_NE(st.error().message.find("migration " + std::to_string(tc.fault.migration) + " failed"), std::string::npos)
          << st.error().message;
      EXPECT_NE(st.error().message.find("injected migration fault"), std::string::npos) << st.error().message;
      EXPECT_FALSE(c.in_transaction()) << "the writer is never left inside the migration's savepoint";
    }
    EXPECT_EQ(schema_version(c), tc.version_after_failure);
    auto got_shape = shape(c);
    auto want_shape = shape(want);
    got_shape.erase("table meta");
    want_shape.erase("table meta");
    EXPECT_EQ(got_shape, want_shape);
    EXPECT_EQ(text1(c, "SELECT edge_id, src, dst FROM edges"), "e1|Ada|Acme");
    EXPECT_EQ(text1(c, "SELECT rid, text FROM memories"), "r1|a lamp");

    // The fault is gone: the next open replays from the recorded version and completes.
    auto st = run_migrations(c, std::stoi(schema_version(c)));
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(schema_version(c), "41");
    exec_ok(c, base_schema());
    Connection fresh = schema_store();
    expect_same_shape(c, fresh);
    EXPECT_EQ(text1(c, "SELECT edge_id, src, dst FROM edges"), "e1|Ada|Acme");
  }
}

// Replaces meta with a view over the same rows whose value for `key` cannot be read (the step
// fails), writes passing through to the rows. Everything else reads as before.
std::string unreadable_meta_key(const std::string& key) {
  return "ALTER TABLE meta RENAME TO meta_rows;"
         "CREATE VIEW meta AS SELECT key, CASE WHEN key = '" + key +
         "' THEN json('not json') ELSE value END AS value FROM meta_rows;"
         "CREATE TRIGGER meta_insert INSTEAD OF INSERT ON meta BEGIN "
         "  INSERT INTO meta_rows (key, value) VALUES (NEW.key, NEW.value); END;"
         "CREATE TRIGGER meta_update INSTEAD OF UPDATE ON meta BEGIN "
         "  UPDATE meta_rows SET value = NEW.value WHERE key = OLD.key; END;"
         "CREATE TRIGGER meta_delete INSTEAD OF DELETE ON meta BEGIN "
         "  DELETE FROM meta_rows WHERE key = OLD.key; END;";
}

// A read that fails, or a value that does not parse, used to read as "nothing there": a
// skipped migration run under a freshly stamped version, an interrupted reembed left
// undecided, a generation of 0. Each must fail the open and name what failed.
TEST(StoreOpen, UnreadableOrGarbledMetaFailsTheOpenWithItsCause) {
  struct Case {
    const char* name;
    std::string tamper;
    const char* want_prefix;
  };
  const std::string in_flight =
      R"(INSERT INTO meta (key, value) VALUES ('reembed_state', '{"generation":1,"phase":"Encoding"}');)";
  const Case kCases[] = {
      {"schema_version_unreadable", unreadable_meta_key("schema_version"),
       "database error: reading meta schema_version: "},
      {"reembed_state_unreadable", in_flight + unreadable_meta_key("reembed_state"),
       "database error: reading meta reembed_state: "},
      {"active_generation_text", "UPDATE meta SET value = 'two' WHERE key = 'active_generation'",
       "database error: meta active_generation 'two' is not a valid generation number"},
      {"active_generation_negative", "UPDATE meta SET value = '-1' WHERE key = 'active_generation'",
       "database error: meta active_generation '-1' is not a valid generation number"},
      {"active_generation_empty", "UPDATE meta SET value = '' WHERE key = 'active_generation'",
       "database error: meta active_generation '' is not a valid generation number"},
      {"active_generation_trailing", "UPDATE meta SET value = '3 ' WHERE key = 'active_generation'",
       "database error: meta active_generation '3 ' is not a valid generation number"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    const std::string path = dir.file("store.db");
    {
      auto first = open_engine(path, 4);
      ASSERT_TRUE(first) << first.error().message;
      ASSERT_TRUE(close_engine(*first));
    }
    {
      auto raw = Connection::open_rw(path);
      ASSERT_TRUE(raw) << raw.error().message;
      ASSERT_TRUE(raw->exec(c.tamper)) << c.tamper;
      ASSERT_TRUE(raw->close());
    }
    auto reopened = open_engine(path, 4);
    ASSERT_FALSE(reopened) << "the open succeeded";
    EXPECT_EQ(reopened.error().kind, ErrorKind::Database);
    EXPECT_EQ(reopened.error().message.rfind(c.want_prefix, 0), 0u) << reopened.error().message;
  }
}

// The same view with every key readable opens: the failures above come from the reads alone.
TEST(StoreOpen, AReadableMetaViewStillOpens) {
  testing_support::TempDir dir;
  const std::string path = dir.file("store.db");
  {
    auto first = open_engine(path, 4);
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(close_engine(*first));
  }
  {
    auto raw = Connection::open_rw(path);
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->exec(unreadable_meta_key("no_such_key")));
    ASSERT_TRUE(raw->close());
  }
  auto reopened = open_engine(path, 4);
  ASSERT_TRUE(reopened) << reopened.error().message;
}

// An open whose upgrade fails part-way fails with the migration's number and cause and leaves
// the file as it was before that migration; once the fault is gone the next open finishes the
// upgrade with every row kept.
TEST(StoreOpen, AnUpgradeThatFailsPartWayLeavesTheFileAndOpensLater) {
  testing_support::TempDir dir;
  const std::string path = dir.file("old.db");
  {
    Connection c = version1_store(path);
    exec_ok(c, "INSERT INTO memories (rid, type, text, created_at, updated_at, last_access) VALUES "
               "('r1', 'episodic', 'the lighthouse keeper', 5.0, 5.0, 5.0)");
    ASSERT_NO_FATAL_FAILURE(upgrade_to(c, 24));
    exec_ok(c, "UPDATE meta SET value = '24' WHERE key = 'schema_version'");
    ASSERT_TRUE(c.close());
  }
  auto columns = [&] {
    auto c = Connection::open_rw(path);
    EXPECT_TRUE(c);
    return sql_rows(*c, "SELECT name FROM pragma_table_xinfo('memories') ORDER BY cid");
  };
  const std::vector<std::string> columns_before = columns();
  {
    set_migration_fault_for_test(MigrationFault{24, 2});
    auto failed = open_engine(path, 4);
    set_migration_fault_for_test(std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ErrorKind::Database);
    EXPECT_EQ(failed.error().message, "database error: migration 24 failed (rolled back): injected migration fault");
  }
  EXPECT_EQ(columns(), columns_before) << "the two columns migration 24 had added are gone again";
  {
    auto c = Connection::open_rw(path);
    ASSERT_TRUE(c);
    EXPECT_EQ(text1(*c, "SELECT value FROM meta WHERE key = 'schema_version'"), "24");
    EXPECT_EQ(int1(*c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'memory_chunks'"), 0)
        << "the open stopped before the base schema";
  }

  auto reopened = open_engine(path, 4);
  ASSERT_TRUE(reopened) << reopened.error().message;
  ASSERT_TRUE(close_engine(*reopened));
  auto c = Connection::open_rw(path);
  ASSERT_TRUE(c);
  EXPECT_EQ(text1(*c, "SELECT value FROM meta WHERE key = 'schema_version'"), "41");
  EXPECT_EQ(text1(*c, "SELECT rid, created_at_unix_micros, tombstone_reason FROM memories"), "r1|5000000|NULL");
  Connection fresh = schema_store();
  auto got = shape(*c);
  auto want = shape(fresh);
  EXPECT_EQ(got["table memories"], want["table memories"]);
}

}  // namespace
}  // namespace velmoradb
