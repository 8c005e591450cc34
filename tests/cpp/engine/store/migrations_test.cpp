#include "engine/store/migrations.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/diag.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "engine/engine.hpp"
#include "engine/open/open.hpp"
#include "engine/store/schema.hpp"
#include "support/schema_stores.hpp"
#include "support/test_support.hpp"

namespace velmoradb {
namespace {

using testing_support::bare_store;
using testing_support::exec_ok;
using testing_support::fts_match;
using testing_support::expect_same_shape;
using testing_support::int1;
using testing_support::schema_store;
using testing_support::shape;
using testing_support::sql_rows;
using testing_support::text1;
using testing_support::upgrade;
using testing_support::upgrade_to;
using testing_support::version1_store;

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

TEST(Migrations, NumberedOneToThirtySevenThenFortyToFortyFive) {
  std::vector<int> got;
  for (const Migration& m : migrations()) got.push_back(m.number);
  std::vector<int> want;
  for (int n = 1; n <= 37; ++n) want.push_back(n);
  for (int n = 40; n <= 45; ++n) want.push_back(n);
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

TEST(Migrations, FortyTwoDropsTheIdleIndexesAndKeepsEveryMention) {
  Connection c = version1_store();
  upgrade_to(c, 42);
  exec_ok(c, R"sql(
    INSERT INTO memories (rid, text, created_at, updated_at, last_access, metadata) VALUES
      ('r1', 'Ada joined Acme', 1.0, 1.0, 1.0, '{"kind":"note"}'), ('r2', 'Ada left', 2.0, 2.0, 2.0, '{}');
    INSERT INTO memory_entities (memory_rid, entity_name) VALUES ('r1', 'Ada'), ('r1', 'Acme'), ('r2', 'Ada');
  )sql");
  ASSERT_EQ(int1(c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_memory_entities_rid'"), 1);

  upgrade(c, 42);
  Connection fresh = schema_store();
  expect_same_shape(c, fresh);
  EXPECT_EQ(sql_rows(c, "SELECT memory_rid, entity_name FROM memory_entities ORDER BY 1, 2"),
            (std::vector<std::string>{"r1|Acme", "r1|Ada", "r2|Ada"}));
  EXPECT_EQ(int1(c, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('idx_memories_namespace', "
                    "'idx_memories_access_count', 'idx_memories_source', 'idx_oplog_actor', 'idx_oplog_timestamp', "
                    "'idx_memory_entities_rid', 'idx_memory_entities_entity', 'memory_entities_rebuilt')"),
            0);
  // The filters the dropped or narrowed indexes served still find an index.
  struct PlanCase {
    const char* sql;
    const char* index;
  };
  for (const PlanCase& p : {PlanCase{"SELECT rid FROM memories WHERE kind = 'note'", "idx_memories_kind"},
                            PlanCase{"SELECT rid FROM memories WHERE drive_id = 'd'", "idx_memories_drive_id"},
                            PlanCase{"SELECT COUNT(*) FROM memories WHERE namespace = 'w'", "idx_memories_session"},
                            PlanCase{"SELECT entity_name FROM memory_entities WHERE memory_rid = 'r1'",
                                     "USING PRIMARY KEY (memory_id=?)"},
                            PlanCase{"SELECT memory_rid FROM memory_entities WHERE entity_name = 'Ada'",
                                     "idx_memory_mentions_name"}}) {
    SCOPED_TRACE(p.sql);
    const auto plan = sql_rows(c, std::string("EXPLAIN QUERY PLAN ") + p.sql);
    bool found = false;
    for (const std::string& row : plan) found = found || row.find(p.index) != std::string::npos;
    EXPECT_TRUE(found) << testing::PrintToString(plan);
  }
  EXPECT_EQ(text1(c, "SELECT rid FROM memories WHERE kind = 'note'"), "r1");
}

// The mentions as the release before wrote them (text keys, no rowid), moved to integer keys:
// every row of a memory reads back the same through the view, one naming no memory is kept as a
// pending row, the names enter the dictionary in name order, and writes through the view work.
TEST(Migrations, FortyFourMovesTheMentionsToIntegerKeys) {
  Connection c = version1_store();
  upgrade_to(c, 44);
  ASSERT_EQ(text1(c, "SELECT type FROM sqlite_master WHERE name = 'memory_entities'"), "table");
  // Rowids in another order than the rids; a name shared, an alias-like pair, a unicode name.
  exec_ok(c, R"sql(
    INSERT INTO memories (rid, text, created_at, updated_at, last_access) VALUES
      ('r3', 'c', 1.0, 1.0, 1.0), ('r1', 'a', 1.0, 1.0, 1.0), ('r2', 'b', 1.0, 1.0, 1.0);
    INSERT INTO memory_entities (memory_rid, entity_name) VALUES ('r1', 'Ada'), ('r1', 'Acme'), ('r2', 'Ada'),
      ('r3', 'Zoë'), ('r3', 'Acme'), ('ghost', 'Ada');
  )sql");
  const std::vector<std::string> before =
      sql_rows(c, "SELECT me.memory_rid, me.entity_name FROM memory_entities me JOIN memories m ON m.rid = me.memory_rid "
                  "ORDER BY 1, 2");
  ASSERT_EQ(before.size(), 5u);

  upgrade(c, 44);
  EXPECT_EQ(text1(c, "SELECT value FROM meta WHERE key = 'schema_version'"), "46");
  Connection fresh = schema_store();
  expect_same_shape(c, fresh);
  EXPECT_EQ(sql_rows(c, "SELECT memory_rid, entity_name FROM memory_entities ORDER BY 1, 2"), before);
  EXPECT_EQ(sql_rows(c, "SELECT name FROM mention_names ORDER BY name_id"),
            (std::vector<std::string>{"Acme", "Ada", "Zoë"}));
  EXPECT_EQ(int1(c, "SELECT COUNT(*) FROM memory_mentions"), 5);
  EXPECT_EQ(sql_rows(c, "SELECT p.memory_rid, n.name FROM pending_mentions p JOIN mention_names n USING (name_id)"),
            (std::vector<std::string>{"ghost|Ada"}));
  exec_ok(c, "INSERT OR IGNORE INTO memory_entities (memory_rid, entity_name) VALUES ('r2', 'Acme'), ('r2', 'Ada')");
  EXPECT_EQ(sql_rows(c, "SELECT entity_name FROM memory_entities WHERE memory_rid = 'r2' ORDER BY 1"),
            (std::vector<std::string>{"Acme", "Ada"}));

  // Run again (an upgrade that stopped after the copy replays it): nothing changes.
  const auto shape_after = shape(c);
  upgrade(c, 44);
  EXPECT_EQ(shape(c), shape_after);
  EXPECT_EQ(int1(c, "SELECT COUNT(*) FROM memory_mentions"), 6);
  EXPECT_EQ(int1(c, "SELECT COUNT(*) FROM pending_mentions"), 1);
}

// The op-log as the release before wrote it: a table of full payloads. The move renames it and
// puts the view in its place, so every row reads back the same, in the same order, and writes by
// hand through `oplog` still land; a replay of the move changes nothing.
TEST(Migrations, FortyFiveReadsTheOpLogThroughTheViewUnchanged) {
  Connection c = version1_store();
  upgrade_to(c, 45);
  ASSERT_EQ(text1(c, "SELECT type FROM sqlite_master WHERE name = 'oplog'"), "table");
  exec_ok(c, R"sql(
    INSERT INTO oplog (op_id, op_type, timestamp, target_rid, payload, actor_id, hlc, origin_actor, applied)
      VALUES ('o2', 'record', 2.0, 'r1', '{"certainty":0.8,"rid":"r1","text":"a"}', 'me', x'02', 'me', 1),
             ('o1', 'forget', 3.0, 'r1', '{"reason":null,"rid":"r1"}', 'me', x'01', 'me', 1),
             ('o3', 'materialize_record_post', 4.0, 'r1', '{"rid":"r1"}', 'me', x'03', 'me', 0);
  )sql");
  const char* kRead = "SELECT rowid, op_id, op_type, timestamp, target_rid, payload, actor_id, hex(hlc), origin_actor, "
                      "applied FROM oplog ORDER BY rowid";
  const std::vector<std::string> before = sql_rows(c, kRead);

  upgrade(c, 45);
  EXPECT_EQ(text1(c, "SELECT type FROM sqlite_master WHERE name = 'oplog'"), "view");
  Connection fresh = schema_store();
  expect_same_shape(c, fresh);
  EXPECT_EQ(sql_rows(c, kRead), before);
  EXPECT_EQ(int1(c, "SELECT COUNT(*) FROM oplog_rows WHERE payload_form = 0"), 3);
  // The pending row is still found by the materializer's index.
  EXPECT_EQ(text1(c, "SELECT op_id FROM oplog WHERE applied = 0 ORDER BY hlc, op_id"), "o3");

  // By hand through the view: an insert takes the defaults, an update and a delete reach the row.
  exec_ok(c, "INSERT INTO oplog (op_id, op_type, timestamp, payload) VALUES ('o4', 'think', 5.0, '{}')");
  EXPECT_EQ(text1(c, "SELECT actor_id || ' ' || origin_actor || ' ' || applied FROM oplog WHERE op_id = 'o4'"),
            "local local 1");
  exec_ok(c, "INSERT OR IGNORE INTO oplog (op_id, op_type, timestamp) VALUES ('o4', 'again', 6.0)");
  EXPECT_EQ(text1(c, "SELECT op_type FROM oplog WHERE op_id = 'o4'"), "think");
  exec_ok(c, "UPDATE oplog SET applied = 1 WHERE op_id = 'o3'");
  EXPECT_EQ(text1(c, "SELECT applied || ' ' || payload FROM oplog WHERE op_id = 'o3'"), "1 {\"rid\":\"r1\"}");
  exec_ok(c, "DELETE FROM oplog WHERE op_id = 'o4'");
  EXPECT_EQ(int1(c, "SELECT COUNT(*) FROM oplog_rows"), 3);

  const auto shape_after = shape(c);
  upgrade(c, 45);
  EXPECT_EQ(shape(c), shape_after);
  EXPECT_EQ(int1(c, "SELECT COUNT(*) FROM oplog"), 3);
}

// An update by hand keeps a compact payload it leaves alone, and stores one it changes as given.
TEST(Migrations, AnUpdateThroughTheOpLogViewKeepsOrReplacesTheCompactPayload) {
  Connection c = schema_store();
  exec_ok(c, "INSERT INTO oplog_rows (op_id, op_type, timestamp, target_rid, payload, payload_form) VALUES "
             "('o1', 'record', 1.0, 'r1', '{\"created_at\":1,\"text\":\"a\",\"updated_at\":1}', 1)");
  const std::string full = text1(c, "SELECT payload FROM oplog");
  EXPECT_NE(full.find("\"rid\":\"r1\""), std::string::npos) << full;
  EXPECT_NE(full.find("\"certainty\":0.8"), std::string::npos) << full;
  exec_ok(c, "UPDATE oplog SET applied = 0");
  EXPECT_EQ(int1(c, "SELECT payload_form FROM oplog_rows"), 1);
  EXPECT_EQ(text1(c, "SELECT payload FROM oplog"), full);
  // The rid is rebuilt from target_rid: moving the row keeps the payload as it read.
  exec_ok(c, "UPDATE oplog SET target_rid = 'r2'");
  EXPECT_EQ(int1(c, "SELECT payload_form FROM oplog_rows"), 0);
  EXPECT_EQ(text1(c, "SELECT payload FROM oplog"), full);
  exec_ok(c, "UPDATE oplog SET payload = '{\"x\":1}'");
  EXPECT_EQ(text1(c, "SELECT payload || ' ' || payload_form FROM oplog_rows"), "{\"x\":1} 0");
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

  upgrade(c, 43);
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

// The move builds the name index once, after the rows are in (a sort, where an index kept during
// the copy costs a random insert per row), and the larger page cache the migrations run with is
// given back: the connection leaves with the cache it came with, also when a migration fails.
TEST(Migrations, FortyFourIndexesTheNamesAfterTheCopyAndTheCacheIsGivenBack) {
  const Migration& m = *std::find_if(migrations().begin(), migrations().end(),
                                     [](const Migration& m) { return m.number == 44; });
  const auto stmts = split_migration_statements(m.sql);
  const auto at = [&](std::string_view head) {
    return std::find_if(stmts.begin(), stmts.end(), [&](const std::string& s) { return s.starts_with(head); });
  };
  const auto copy = at("INSERT OR IGNORE INTO memory_mentions");
  const auto index = at("CREATE INDEX IF NOT EXISTS idx_memory_mentions_name");
  ASSERT_NE(copy, stmts.end());
  ASSERT_NE(index, stmts.end());
  EXPECT_LT(copy, index);

  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "a migration fails" : "the migrations complete");
    Connection c = version1_store();
    ASSERT_NO_FATAL_FAILURE(upgrade_to(c, 44));
    exec_ok(c, "UPDATE meta SET value = '44' WHERE key = 'schema_version'");
    exec_ok(c, "PRAGMA cache_size = -3000");
    {
      std::optional<MigrationFaultScope> fault;
      if (fails) fault.emplace(MigrationFault{44, 1});
      EXPECT_EQ(static_cast<bool>(run_migrations(c, 44)), !fails);
    }
    EXPECT_EQ(int1(c, "PRAGMA cache_size"), -3000);
  }
  // A store with nothing to migrate keeps its cache untouched.
  Connection fresh = schema_store();
  exec_ok(fresh, "PRAGMA cache_size = -2500");
  ASSERT_TRUE(run_migrations(fresh, 46));
  EXPECT_EQ(int1(fresh, "PRAGMA cache_size"), -2500);
}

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
      // Migration 44 drops the text-keyed mention table after copying it: the drop is undone.
      {"mention_move_after_the_drop", 44, {44, 0}, "44", "DROP TABLE IF EXISTS memory_entities"},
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
    EXPECT_EQ(schema_version(c), "46");
    exec_ok(c, base_schema());
    ASSERT_TRUE(put_full_text_hold_in_place(c));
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
  EXPECT_EQ(text1(*c, "SELECT value FROM meta WHERE key = 'schema_version'"), "46");
  EXPECT_EQ(text1(*c, "SELECT rid, created_at_unix_micros, tombstone_reason FROM memories"), "r1|5000000|NULL");
  Connection fresh = schema_store();
  auto got = shape(*c);
  auto want = shape(fresh);
  EXPECT_EQ(got["table memories"], want["table memories"]);
}

}  // namespace
}  // namespace velmoradb
