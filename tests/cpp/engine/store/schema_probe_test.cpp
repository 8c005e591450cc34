/*
 * Builds small schemas by hand and checks two readers of them: SchemaProbe, which tells what kind
 * of object a name stands for and whether a table has a column, and migration_statement_in_effect,
 * which judges a migration statement by the schema it finds. Each test opens its own connection
 * through bare_store and creates its objects before asking. An answer of "not there" and a schema
 * that could not be read must stay apart, so the tests check the result first and its value
 * second.
 */
#include "engine/store/schema_probe.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>

#include "base/sqlite.hpp"
#include "support/schema_stores.hpp"

namespace velmoradb {
namespace {

using testing_support::bare_store;
using testing_support::exec_ok;

// Names are asked without regard to case, in main first and then in temp unless qualified.
TEST(SchemaProbe, ObjectsByNameAcrossMainAndTemp) {
  Connection c = bare_store();
  // Two tables are named t on purpose. Plain SQL would resolve an unqualified t to the temp one,
  // while the probe looks in main first, so shadow_col is found only through temp.t.
  exec_ok(c, "CREATE TABLE t (a INTEGER, g TEXT GENERATED ALWAYS AS (a) VIRTUAL); CREATE VIEW v AS SELECT a FROM t;"
             "CREATE TEMP TABLE only_temp (x); CREATE TEMP TABLE t (shadow_col);");
  SchemaProbe probe(c);
  struct Case {
    const char* name;
    std::optional<std::string> want;
  };
  const Case kCases[] = {
      {"t", "table"},        {"T", "table"},           {"v", "view"},       {"main.v", "view"},
      {"temp.v", std::nullopt}, {"only_temp", "table"}, {"temp.only_temp", "table"},
      {"main.only_temp", std::nullopt}, {"gone", std::nullopt},
  };
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.name);
    // The result has two layers: the outer one fails when the schema cannot be read, the inner
    // optional is empty when no object has the name. A missing object such as main.only_temp must
    // pass the outer check.
    auto got = probe.object_type(tc.name);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, tc.want);
  }
  EXPECT_EQ(probe.is_table("v"), Result<bool>(false));
  EXPECT_EQ(probe.is_table("only_temp"), Result<bool>(true));
  EXPECT_EQ(probe.has_column("t", "G"), Result<bool>(true)) << "a generated column counts";
  EXPECT_EQ(probe.has_column("t", "shadow_col"), Result<bool>(false)) << "unqualified columns are main's";
  EXPECT_EQ(probe.has_column("temp.t", "shadow_col"), Result<bool>(true));
}

// A schema that cannot be read is an error, never "no such object".
TEST(SchemaProbe, AnUnreadableSchemaIsAnError) {
  Connection c = bare_store();
  exec_ok(c, "CREATE TABLE t (a INTEGER)");
  auto refuse_reads = [](void*, int action, const char*, const char*, const char*, const char*) {
    return action == SQLITE_READ || action == SQLITE_PRAGMA || action == SQLITE_FUNCTION ? SQLITE_DENY : SQLITE_OK;
  };
  sqlite3_set_authorizer(c.raw(), refuse_reads, nullptr);
  SchemaProbe probe(c);
  EXPECT_FALSE(probe.object_type("t"));
  EXPECT_FALSE(probe.is_table("t"));
  EXPECT_FALSE(probe.has_column("t", "a"));
  // With a readable schema both statements would give true, as the same cases in the next test do;
  // here the unreadable schema must win over that answer.
  EXPECT_FALSE(migration_statement_in_effect(c, "DROP TABLE gone"));
  EXPECT_FALSE(migration_statement_in_effect(c, "ALTER TABLE t ADD COLUMN a INTEGER"));
  sqlite3_set_authorizer(c.raw(), nullptr, nullptr);
}

// Only the schema decides what a failed statement means.
TEST(SchemaProbe, StatementInEffectReadsTheSchema) {
  Connection c = bare_store();
  exec_ok(c, "CREATE TABLE t (a INTEGER, g TEXT GENERATED ALWAYS AS (a) VIRTUAL); CREATE VIEW v AS SELECT a FROM t;"
             "CREATE INDEX idx_t_a ON t(a);");
  struct Case {
    const char* stmt;
    bool want;
  };
  // A column rename counts as in effect when the old name is gone and the new one is there: old_a
  // TO a is true, but x TO y is false because t has neither. DROP VIEW IF EXISTS t is false since
  // t still exists, though as a table.
  const Case kCases[] = {
      {"ALTER TABLE t ADD COLUMN a INTEGER", true},
      {"ALTER TABLE t ADD COLUMN g TEXT", true},  // a generated column counts
      {"ALTER TABLE t ADD COLUMN b INTEGER", false},
      {"ALTER TABLE v ADD COLUMN b INTEGER", true},
      {"ALTER TABLE gone ADD COLUMN b INTEGER", true},
      {"ALTER TABLE t RENAME TO v", true},
      {"ALTER TABLE t RENAME TO fresh_name", false},
      {"ALTER TABLE t RENAME COLUMN old_a TO a", true},
      {"ALTER TABLE t RENAME COLUMN a TO b", false},
      {"ALTER TABLE t RENAME COLUMN x TO y", false},
      {"CREATE INDEX IF NOT EXISTS idx_t_a ON t(a)", true},
      {"CREATE INDEX IF NOT EXISTS idx_t_b ON t(b)", false},
      {"CREATE INDEX IF NOT EXISTS idx_gone ON gone(b)", true},
      {"CREATE TRIGGER IF NOT EXISTS trg AFTER INSERT ON gone BEGIN SELECT 1; END", true},
      {"CREATE TRIGGER IF NOT EXISTS trg AFTER INSERT ON t BEGIN SELECT 1; END", false},
      {"DROP TABLE gone", true},
      {"DROP VIEW IF EXISTS t", false},
      {"INSERT INTO gone (a) VALUES (1)", true},
      {"UPDATE t SET a = (SELECT x FROM gone)", true},
      {"UPDATE t SET a = 'FROM gone'", false},  // a word inside a literal names nothing
      {"INSERT INTO t (a) SELECT value FROM json_each('[1]')", false},
      {"UPDATE t SET missing = 1", false},
      {"SELECT nope FROM t", false},
  };
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.stmt);
    auto got = migration_statement_in_effect(c, tc.stmt);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, tc.want);
  }
}

}  // namespace
}  // namespace velmoradb
