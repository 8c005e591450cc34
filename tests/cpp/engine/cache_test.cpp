/*
 * Checks the cache of record metadata from two sides: filling a map from the memories table, and
 * changing a live cache by upsert, mark and remove. The load tests build a small in-memory SQLite
 * table, insert rows through add and pass the connection to load_record_cache, so no engine is
 * opened. The last test uses a RecordMetaCache alone, with no database behind it.
 */
#include "engine/cache.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace velmoradb {
namespace {

// The columns the cache reads, without the rest of the store's schema.
Connection memories_only() {
  auto c = Connection::open_rw(":memory:");
  // ASSERT macros need a function returning void, so this helper throws instead, and gtest reports
  // the exception as a test failure.
  if (!c) throw std::runtime_error(c.error().message);
  auto s = c->exec(
      "CREATE TABLE memories (rid TEXT PRIMARY KEY, type TEXT, text TEXT, created_at REAL, importance REAL, "
      "half_life REAL, last_access REAL, valence REAL, consolidation_status TEXT, namespace TEXT, access_count "
      "INTEGER, certainty REAL, domain TEXT, source TEXT, emotional_state TEXT)");
  if (!s) throw std::runtime_error(s.error().message);
  return std::move(*c);
}

// The literals in the INSERT are the values the load test expects back, so change both together. A
// failed ASSERT leaves only this helper: the test is marked failed, but its caller runs on.
void add(Connection& c, const char* rid, const char* status, const char* emotional = nullptr) {
  auto st = c.prepare(
      "INSERT INTO memories VALUES (?1, 'episodic', 't', 10.0, 0.5, 100.0, 11.0, 0.25, ?2, 'ns', 3, 0.8, 'general', "
      "'user', ?3)");
  ASSERT_TRUE(st);
  st->bind(1, rid).bind(2, status);
  if (emotional) st->bind(3, emotional);
  else st->bind(3, nullptr);
  ASSERT_TRUE(st->exec());
}

TEST(RecordMetaCache, LoadSkipsTombstonedAndReadsColumns) {
  Connection c = memories_only();
  add(c, "a", "active", "calm");
  add(c, "b", "consolidated");
  add(c, "c", "tombstoned");
  auto map = load_record_cache(c);
  ASSERT_TRUE(map) << map.error().message;
  // Two of three rows: a consolidated record stays in the cache, a tombstoned one does not.
  ASSERT_EQ(map->size(), 2u);
  const RecordMeta& a = map->at("a");
  EXPECT_EQ(a.created_at, 10.0);
  EXPECT_EQ(a.half_life, 100.0);
  EXPECT_EQ(a.last_access, 11.0);
  EXPECT_EQ(a.valence, 0.25);
  EXPECT_EQ(a.access_count, 3);
  EXPECT_EQ(a.namespace_, "ns");
  EXPECT_EQ(a.emotional_state, std::optional<std::string>("calm"));
  EXPECT_FALSE(map->at("b").emotional_state);
  EXPECT_FALSE(map->contains("c"));
}

TEST(RecordMetaCache, OnlyTombstonedGivesEmpty) {
  Connection c = memories_only();
  add(c, "x", "tombstoned");
  auto map = load_record_cache(c);
  ASSERT_TRUE(map);
  EXPECT_TRUE(map->empty());
}

TEST(RecordMetaCache, NullColumnFailsWholeLoad) {
  Connection c = memories_only();
  add(c, "a", "active");
  // The columns left out are NULL. One such row fails the load even though 'a' is complete.
  ASSERT_TRUE(c.exec("INSERT INTO memories (rid, consolidation_status) VALUES ('b', 'active')"));
  auto map = load_record_cache(c);
  ASSERT_FALSE(map);
  EXPECT_EQ(map.error().kind, ErrorKind::Database);
}

TEST(RecordMetaCache, UpsertRemoveMark) {
  RecordMetaCache cache;
  RecordMeta m;
  m.importance = 0.5;
  cache.upsert("r", m);
  cache.mark_consolidated("r", 0.3);
  auto got = cache.get("r");
  ASSERT_TRUE(got);
  // The factor multiplies the old importance: 0.5 * 0.3 = 0.15.
  EXPECT_DOUBLE_EQ(got->importance, 0.15);
  EXPECT_EQ(got->consolidation_status, "consolidated");
  cache.mark_consolidated("absent", 0.3);  // no entry, no error
  EXPECT_EQ(cache.size(), 1u);
  m.importance = 0.9;
  cache.upsert("r", m);  // replaced whole
  // m never had its status set, so the default "active" replaces "consolidated".
  EXPECT_EQ(cache.get("r")->consolidation_status, "active");
  cache.remove("r");
  cache.remove("r");
  EXPECT_FALSE(cache.get("r"));
}

}  // namespace
}  // namespace velmoradb
