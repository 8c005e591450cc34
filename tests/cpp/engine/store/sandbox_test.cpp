#include "engine/store/sandbox.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/engine_support.hpp"

namespace velmoradb {
namespace {

using testing_support::open_memory_engine;

int defensive_of(VelmoraDB& e) {
  auto w = e.lock_writer();
  int on = -1;
  sqlite3_db_config(w->raw(), SQLITE_DBCONFIG_DEFENSIVE, -1, &on);
  return on;
}

CallerSqlResult<CallerRows> run_one(VelmoraDB& e, const std::string& sql, const std::vector<SqlValue>& values = {}) {
  CallerSqlGuard sandbox(e.lock_writer());
  auto st = prepare_caller_statement(sandbox, sql);
  if (!st) return std::unexpected(st.error());
  for (std::size_t idx = 0; idx < values.size(); ++idx) {
    if (auto bound = st->bind(static_cast<int>(idx) + 1, values[idx]); !bound) return std::unexpected(bound.error());
  }
  return st->run(values.size());
}

TEST(Sandbox, AttachAndDetachAreRefused) {
  EngineRef e = open_memory_engine(8);
  testing_support::TempDir dir;
  const std::string target = dir.file("other.db");
  for (const char* sql : {"ATTACH DATABASE ?1 AS other", "ATTACH ?1 AS other"}) {
    SCOPED_TRACE(sql);
    auto got = run_one(*e, sql, {target});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), (CallerSqlError{SQLITE_AUTH, "not authorized"}));
  }
  {
    CallerSqlGuard sandbox(e->lock_writer());
    auto got = run_caller_script(sandbox, "SELECT 1; ATTACH DATABASE '" + target + "' AS other; SELECT 2;");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().sqlite_code, SQLITE_AUTH);
  }
  EXPECT_FALSE(std::filesystem::exists(target)) << "a refused ATTACH creates no file";
  auto detach = run_one(*e, "DETACH DATABASE temp");
  ASSERT_FALSE(detach);
  EXPECT_EQ(detach.error().sqlite_code, SQLITE_AUTH);
}

// The defensive switch keeps caller SQL off the full-text index's shadow tables and the
// schema, through a single statement and through a script alike.
TEST(Sandbox, ShadowTablesAndTheSchemaCannotBeWritten) {
  EngineRef e = open_memory_engine(8);
  const char* const kWrites[] = {
      "INSERT INTO memories_fts_data (id, block) VALUES (987654, x'00')",
      "DELETE FROM memories_fts_idx",
      "UPDATE memories_fts_config SET v = 99",
  };
  for (const char* sql : kWrites) {
    SCOPED_TRACE(sql);
    auto got = run_one(*e, sql);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().sqlite_code, 0) << "SQLite refuses it, not the sandbox's own checks";
    CallerSqlGuard sandbox(e->lock_writer());
    EXPECT_FALSE(run_caller_script(sandbox, sql));
  }
  {
    CallerSqlGuard sandbox(e->lock_writer());
    EXPECT_FALSE(
        run_caller_script(sandbox, "PRAGMA writable_schema=ON; DELETE FROM sqlite_master WHERE name = 'meta'"));
  }
  auto w = e->lock_writer();
  auto blocks = query_int(*w, "SELECT COUNT(*) FROM memories_fts_data WHERE id = 987654");
  ASSERT_TRUE(blocks) << blocks.error().message;
  EXPECT_EQ(**blocks, 0);
  auto meta = query_int(*w, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'meta'");
  ASSERT_TRUE(meta);
  EXPECT_EQ(**meta, 1);
}

// Caller SQL keeps to the store's rows: no statement may drop, alter, index, add a trigger to
// or shadow one of the store's own objects, in a single statement or a script, whatever the
// letter case; the refusal says why, and the store keeps its rows and its schema.
TEST(Sandbox, TheStoresOwnSchemaCannotBeChanged) {
  EngineRef e = open_memory_engine(8);
  ASSERT_TRUE(run_one(*e, "INSERT INTO memories (rid, text, created_at, updated_at, last_access) VALUES ('r1', "
                          "'kept', 1.0, 1.0, 1.0)"));
  auto schema_rows = [&] {
    auto w = e->lock_writer();
    return query_int(*w, "SELECT COUNT(*) FROM sqlite_master").value().value();
  };
  const std::int64_t schema_before = schema_rows();
  struct Case {
    const char* sql;
    const char* says;
  };
  const Case kCases[] = {
      {"DROP TABLE memories", "DROP TABLE memories"},
      {"drop table IF EXISTS Memories", "DROP TABLE memories"},
      {"DROP TABLE memories_fts", "DROP TABLE memories_fts"},
      {"DROP TABLE oplog", "DROP TABLE oplog"},
      {"DROP INDEX idx_memories_type", "DROP INDEX idx_memories_type"},
      {"DROP TRIGGER memories_fts_insert", "DROP TRIGGER memories_fts_insert"},
      {"DROP VIEW edges", "DROP VIEW edges"},
      {"ALTER TABLE memories ADD COLUMN extra TEXT", "ALTER TABLE memories"},
      {"ALTER TABLE meta RENAME TO meta_old", "ALTER TABLE meta"},
      {"ALTER TABLE memories RENAME COLUMN text TO body", "ALTER TABLE memories"},
      {"CREATE UNIQUE INDEX one_text ON memories(text)", "CREATE INDEX ON memories"},
      {"CREATE TRIGGER wipe AFTER INSERT ON memories BEGIN DELETE FROM memories; END", "CREATE TRIGGER ON memories"},
      {"CREATE TEMP TRIGGER wipe AFTER INSERT ON main.memories BEGIN DELETE FROM memories; END",
       "CREATE TRIGGER ON memories"},
      {"CREATE TEMP TABLE memories (rid TEXT)", "CREATE TABLE memories"},
      {"CREATE TEMP VIEW meta AS SELECT 1 AS key, 2 AS value", "CREATE VIEW meta"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sql);
    auto got = run_one(*e, c.sql);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().sqlite_code, SQLITE_AUTH);
    EXPECT_TRUE(got.error().message.starts_with(std::string("not authorized: ") + c.says +
                                                " would change the store's own schema"))
        << got.error().message;
    CallerSqlGuard sandbox(e->lock_writer());
    auto script = run_caller_script(sandbox, std::string("SELECT 1; ") + c.sql + "; SELECT 2;");
    ASSERT_FALSE(script);
    EXPECT_EQ(script.error().sqlite_code, SQLITE_AUTH);
    EXPECT_TRUE(script.error().message.starts_with("not authorized: ")) << script.error().message;
  }
  EXPECT_EQ(schema_rows(), schema_before);
  auto kept = run_one(*e, "SELECT text FROM memories");
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->rows.size(), 1u);
  EXPECT_EQ(std::get<std::string>(kept->rows[0][0]), "kept");
}

// What the docs promise through the connection still works: the store's rows are read and
// written, and the caller's own tables come and go with their indexes and triggers.
TEST(Sandbox, RowsAndTheCallersOwnTablesStayOpen) {
  EngineRef e = open_memory_engine(8);
  const char* const kAllowed[] = {
      "INSERT INTO memories (rid, text, created_at, updated_at, last_access) VALUES ('r1', 'one', 1.0, 1.0, 1.0)",
      "UPDATE memories SET importance = 0.9 WHERE rid = 'r1'",
      "INSERT OR REPLACE INTO meta (key, value) VALUES ('caller_key', 'v')",
      "CREATE TABLE mine (x)",
      "CREATE INDEX mine_x ON mine(x)",
      "CREATE TRIGGER mine_log AFTER INSERT ON mine BEGIN SELECT 1; END",
      "ALTER TABLE mine ADD COLUMN y",
      "CREATE TEMP TABLE scratch (z)",
      "CREATE VIEW mine_view AS SELECT x FROM mine",
      "DROP VIEW mine_view",
      "DROP TRIGGER mine_log",
      "DROP INDEX mine_x",
      "DROP TABLE mine",
      "DELETE FROM memories WHERE rid = 'r1'",
  };
  for (const char* sql : kAllowed) {
    SCOPED_TRACE(sql);
    auto got = run_one(*e, sql);
    EXPECT_TRUE(got) << got.error().message;
  }
}

// A pragma given a value is refused, in a statement and in a script, whatever its spelling,
// and leaves the connection as the engine set it: after each refusal the engine's own write
// still commits. Reading a pragma, and the pragmas that take an argument to say what to read,
// stay open.
TEST(Sandbox, PragmasThatSetAValueAreRefused) {
  testing_support::TempDir dir;
  EngineRef e = testing_support::open_engine_for_test(dir.file("store.db"), 8);
  const char* const kSetters[] = {
      "PRAGMA query_only=1",          "PRAGMA locking_mode=EXCLUSIVE", "PRAGMA journal_mode=DELETE",
      "PRAGMA synchronous=OFF",       "PRAGMA main.synchronous = 0",   "PRAGMA foreign_keys=OFF",
      "PRAGMA writable_schema=ON",    "pragma Query_Only = true",      "PRAGMA busy_timeout(0)",
      "PRAGMA max_page_count=10", "PRAGMA wal_autocheckpoint=0", "PRAGMA cache_size=1",
  };
  for (const char* sql : kSetters) {
    SCOPED_TRACE(sql);
    auto got = run_one(*e, sql);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().sqlite_code, SQLITE_AUTH);
    EXPECT_TRUE(got.error().message.starts_with("not authorized: PRAGMA ")) << got.error().message;
    CallerSqlGuard sandbox(e->lock_writer());
    auto script = run_caller_script(sandbox, std::string("SELECT 1; ") + sql);
    ASSERT_FALSE(script);
    EXPECT_TRUE(script.error().message.starts_with("not authorized: PRAGMA ")) << script.error().message;
  }
  {
    auto w = e->lock_writer();
    EXPECT_EQ(query_text(*w, "PRAGMA journal_mode").value().value(), "wal");
    EXPECT_EQ(query_int(*w, "PRAGMA query_only").value().value(), 0);
    EXPECT_EQ(query_int(*w, "PRAGMA synchronous").value().value(), 1) << "NORMAL";
    EXPECT_EQ(query_int(*w, "PRAGMA foreign_keys").value().value(), 1);
    EXPECT_EQ(query_text(*w, "PRAGMA locking_mode").value().value(), "normal");
    EXPECT_TRUE(w->exec("INSERT OR REPLACE INTO meta (key, value) VALUES ('after_pragmas', '1')"));
  }
  const char* const kReads[] = {
      "PRAGMA query_only",         "PRAGMA journal_mode",          "PRAGMA synchronous",
      "PRAGMA table_info(memories)", "PRAGMA index_list('memories')", "PRAGMA integrity_check(5)",
      "PRAGMA quick_check",        "SELECT name FROM pragma_table_info('meta')", "PRAGMA foreign_keys",
  };
  for (const char* sql : kReads) {
    SCOPED_TRACE(sql);
    auto got = run_one(*e, sql);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_FALSE(got->rows.empty());
  }
}

// The test switch lets a test plant a trigger on a store table; the rule is back once it is off.
TEST(Sandbox, SchemaChangesSwitchForTests) {
  EngineRef e = open_memory_engine(8);
  const char* kPlant = "CREATE TRIGGER refuse BEFORE INSERT ON memories BEGIN SELECT RAISE(ABORT, 'no'); END";
  set_caller_schema_changes_for_test(true);
  auto planted = run_one(*e, kPlant);
  auto dropped = run_one(*e, "DROP TRIGGER refuse");
  set_caller_schema_changes_for_test(false);
  EXPECT_TRUE(planted) << planted.error().message;
  EXPECT_TRUE(dropped) << dropped.error().message;
  EXPECT_FALSE(run_one(*e, kPlant));
}

// Whatever state the engine had the switches in comes back when the call ends, on success
// and after a refused statement alike, and the writer is held for the whole call.
TEST(Sandbox, SwitchesComeBackWhenTheCallEnds) {
  EngineRef e = open_memory_engine(8);
  for (int engine_defensive : {0, 1}) {
    SCOPED_TRACE(engine_defensive);
    {
      auto w = e->lock_writer();
      ASSERT_EQ(sqlite3_db_config(w->raw(), SQLITE_DBCONFIG_DEFENSIVE, engine_defensive, nullptr), SQLITE_OK);
    }
    for (const char* sql : {"SELECT 1", "ATTACH ':memory:' AS other", "SELEKT"}) {
      SCOPED_TRACE(sql);
      {
        CallerSqlGuard sandbox(e->lock_writer());
        EXPECT_THROW((void)e->lock_writer(), WriterReentry) << "the sandbox holds the writer";
        auto st = prepare_caller_statement(sandbox, sql);
        if (st) EXPECT_TRUE(st->run(0));
      }
      EXPECT_EQ(defensive_of(*e), engine_defensive);
      // The authorizer is gone: the engine's own connection attaches again.
      auto w = e->lock_writer();
      ASSERT_TRUE(w->exec("ATTACH ':memory:' AS engine_side; DETACH DATABASE engine_side"));
    }
  }
}

// Values travel as bound parameters in their own storage class; a text that reads as SQL is
// stored as that text and runs nothing.
TEST(Sandbox, ValuesAreBoundNeverSpliced) {
  EngineRef e = open_memory_engine(8);
  ASSERT_TRUE(run_one(*e, "CREATE TABLE t (id INTEGER PRIMARY KEY, v)"));
  struct Case {
    const char* name;
    SqlValue value;
    const char* kind;
  };
  const Case kCases[] = {
      {"null", SqlNull{}, "null"},
      {"integer", std::int64_t{-9223372036854775807LL - 1}, "integer"},
      {"real", 2.5, "real"},
      {"quote_text", std::string("x'); DROP TABLE t; --"), "text"},
      {"placeholder_text", std::string("?1"), "text"},
      {"invalid_utf8", std::string("\xff\xfe"), "text"},
      {"blob", std::vector<std::uint8_t>{0x00, 0xff, 0x27}, "blob"},
      {"empty_blob", std::vector<std::uint8_t>{}, "blob"},
  };
  std::int64_t id = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ++id;
    auto put = run_one(*e, "INSERT INTO t (id, v) VALUES (?1, ?2)", {id, c.value});
    ASSERT_TRUE(put) << put.error().message;
    EXPECT_EQ(put->changes, 1u);
    auto got = run_one(*e, "SELECT typeof(v) AS kind, v FROM t WHERE id = ?1", {id});
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->columns, (std::vector<std::string>{"kind", "v"}));
    ASSERT_EQ(got->rows.size(), 1u);
    EXPECT_EQ(got->rows[0][0], SqlValue{std::string(c.kind)});
    EXPECT_EQ(got->rows[0][1], c.value);
  }
  auto count = run_one(*e, "SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count) << "the table survived every value";
  EXPECT_EQ(count->rows.at(0).at(0), SqlValue{std::int64_t{id}});
}

// The sandbox's own refusals run nothing and say so with code 0.
TEST(Sandbox, CallsThatCannotRunRunNothing) {
  EngineRef e = open_memory_engine(8);
  ASSERT_TRUE(run_one(*e, "CREATE TABLE t (id INTEGER PRIMARY KEY)"));
  ASSERT_TRUE(run_one(*e, "INSERT INTO t (id) VALUES (1), (2)"));
  struct Case {
    const char* sql;
    std::vector<SqlValue> values;
    std::string want;
  };
  const Case kCases[] = {
      {"   -- only a comment", {}, "execute(): no SQL statement given"},
      {"DELETE FROM t WHERE id = 1; DELETE FROM t", {},
       "execute() runs exactly one SQL statement; use executescript() for several"},
      {"DELETE FROM t WHERE id = ?1 OR id = ?2", {std::int64_t{1}},
       "execute(): 1 parameter given, the statement needs 2"},
      {"DELETE FROM t", {std::int64_t{1}, std::int64_t{2}}, "execute(): 2 parameters given, the statement needs 0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sql);
    CallerSqlGuard sandbox(e->lock_writer());
    auto st = prepare_caller_statement(sandbox, c.sql);
    CallerSqlResult<CallerRows> got = std::unexpected(st ? CallerSqlError{} : st.error());
    if (st) {
      for (std::size_t idx = 0; idx < c.values.size() && idx < static_cast<std::size_t>(st->parameter_count()); ++idx)
        ASSERT_TRUE(st->bind(static_cast<int>(idx) + 1, c.values[idx]));
      got = st->run(c.values.size());
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), (CallerSqlError{0, c.want}));
  }
  auto left = run_one(*e, "SELECT COUNT(*) AS n FROM t");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->rows.at(0).at(0), SqlValue{std::int64_t{2}});
}

// A transaction the caller opened is committed by the commit call; without one it does nothing.
TEST(Sandbox, CommitEndsTheCallersTransaction) {
  EngineRef e = open_memory_engine(8);
  {
    CallerSqlGuard sandbox(e->lock_writer());
    EXPECT_TRUE(commit_caller_transaction(sandbox));
    ASSERT_TRUE(run_caller_script(sandbox, "CREATE TABLE kept (x); BEGIN; INSERT INTO kept VALUES (42);"));
    EXPECT_TRUE(commit_caller_transaction(sandbox));
  }
  auto w = e->lock_writer();
  EXPECT_FALSE(w->in_transaction());
  auto kept = query_int(*w, "SELECT x FROM kept");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(**kept, 42);
}

// A setup call SQLite refuses hands the connection to no caller SQL: every entry point returns
// the failure and runs nothing, and the writer's own switches are as they were.
TEST(Sandbox, ASetupCallThatFailsRunsNothing) {
  EngineRef e = open_memory_engine(8);
  const int defensive_before = defensive_of(*e);
  struct FailSetup {
    FailSetup() { fail_caller_sql_setup_for_test(true); }
    ~FailSetup() { fail_caller_sql_setup_for_test(false); }
  };
  {
    FailSetup failing;
    CallerSqlGuard sandbox(e->lock_writer());
    const std::string want_start = "the SQL sandbox could not be set up (turning the defensive switch on: ";
    auto prepared = prepare_caller_statement(sandbox, "CREATE TABLE mine (x)");
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().sqlite_code, SQLITE_ERROR);
    EXPECT_EQ(prepared.error().message.rfind(want_start, 0), 0U) << prepared.error().message;
    auto script = run_caller_script(sandbox, "CREATE TABLE mine (x)");
    ASSERT_FALSE(script);
    EXPECT_EQ(script.error(), prepared.error());
    EXPECT_FALSE(commit_caller_transaction(sandbox));
  }
  EXPECT_EQ(defensive_of(*e), defensive_before);
  auto w = e->lock_writer();
  auto made = query_int(*w, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'mine'");
  ASSERT_TRUE(made && *made);
  EXPECT_EQ(**made, 0) << "nothing ran";
}

}  // namespace
}  // namespace velmoradb
