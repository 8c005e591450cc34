// Stores in the shapes the schema tests compare: the bare connection the open starts from, a
// store as the first released version wrote it, the migrations applied by hand up to a version
// or by the runner, and the observable shape of a store for comparing a migrated store with a
// fresh one. Every helper that cannot make its store throws, failing the running test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "engine/store/migrations.hpp"
#include "engine/store/schema.hpp"
#include "engine/store/schema_probe.hpp"
#include "support/test_support.hpp"

namespace velmoradb::testing_support {

// The connection state the open gives the writer before it touches the schema.
inline Connection bare_store(const std::string& path = ":memory:") {
  auto c = Connection::open_rw(path);
  if (!c) throw std::runtime_error(c.error().message);
  if (auto st = c->exec("PRAGMA foreign_keys=ON;"); !st) throw std::runtime_error(st.error().message);
  return std::move(*c);
}

inline void exec_ok(Connection& c, const std::string& sql) {
  auto st = c.exec(sql);
  ASSERT_TRUE(st) << sql << "\n" << st.error().message;
}

inline std::string text1(Connection& c, const std::string& sql) {
  auto rows = sql_rows(c, sql);
  return rows.empty() ? std::string("<no row>") : rows.front();
}

inline std::int64_t int1(Connection& c, const std::string& sql) {
  auto v = query_int(c, sql);
  EXPECT_TRUE(v) << sql << "\n" << v.error().message;
  return v && *v ? **v : -1;
}

// The rids whose text the full-text index matches for `query`, in rid order.
inline std::vector<std::string> fts_match(Connection& c, const char* query) {
  return sql_rows(c, std::string("SELECT m.rid FROM memories_fts f JOIN memories m ON m.rowid = f.rowid WHERE "
                                 "memories_fts MATCH '") + query + "' ORDER BY m.rid");
}

// The observable shape of a store: per table its columns (by name: a migrated table appends
// later columns at the end, so order differs) and whether it has a rowid, its indexes with their
// key columns and uniqueness, and the text of every view, trigger and explicit index.
inline std::map<std::string, std::set<std::string>> shape(Connection& c) {
  std::map<std::string, std::set<std::string>> out;
  auto tables = sql_rows(c,
                      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                      "AND name NOT LIKE 'memories_fts_%' ORDER BY name");
  for (const std::string& table : tables) {
    std::set<std::string>& entry = out["table " + table];
    for (const std::string& wr : sql_rows(c, "SELECT wr FROM pragma_table_list('" + table + "') WHERE schema = 'main'"))
      entry.insert("without_rowid " + wr);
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

inline void expect_same_shape(Connection& got, Connection& want) {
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
inline Connection version1_store(const std::string& path = ":memory:") {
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
inline void upgrade_to(Connection& c, int version) {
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

inline void upgrade(Connection& c, int from_version) {
  auto st = run_migrations(c, from_version);
  ASSERT_TRUE(st) << st.error().message;
  exec_ok(c, base_schema());
  auto held = put_full_text_hold_in_place(c);  // as an open does after the base schema
  ASSERT_TRUE(held) << held.error().message;
}

}  // namespace velmoradb::testing_support
