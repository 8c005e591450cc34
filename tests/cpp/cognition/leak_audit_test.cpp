/*
 * Exercises the audit that looks for memories with no trace of where they came from. Two sources
 * of provenance count, record rows in the oplog and rows in the replication apply log, and the
 * earliest oplog timestamp sets the start of the window. The tests set rows inserted past the
 * engine against normally added ones, then read the floor, the full count and the capped rid list.
 */
#include "cognition/leak_audit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/lifecycle_store.hpp"

namespace velmoradb {
namespace {

using testing_support::LifecycleStore;

// Writes to memories alone, with no oplog row beside it, which makes the row a candidate once its
// created_at lies inside the window.
void raw_memory(LifecycleStore& s, const std::string& rid, double created_at, const char* status = "active") {
  s.exec("INSERT INTO memories (rid, type, text, embedding, created_at, updated_at, importance, half_life, "
         "last_access, valence, metadata, namespace, certainty, domain, source, consolidation_status) VALUES ('" +
         rid + "', 'episodic', 't', x'00000000', " + std::to_string(created_at) + ", 1, 0.5, 1, 1, 0, '{}', "
         "'default', 0.8, 'general', 'user', '" + status + "')");
}

TEST(LeakAudit, FreshStoreHasNoFloor) {
  LifecycleStore s;
  raw_memory(s, "orphan", 5.0);
  auto a = audit_leak_candidates(*s.e, 100);
  ASSERT_TRUE(a) << a.error().message;
  // The orphan has no provenance either, but without a window start it is not counted.
  EXPECT_FALSE(a->window_floor);
  EXPECT_EQ(a->candidate_count, 0u);
  EXPECT_TRUE(a->candidate_rids.empty());
}

TEST(LeakAudit, OnlyInWindowMemoriesWithoutProvenance) {
  LifecycleStore s;
  const std::string recorded = s.add("recorded normally");
  const double floor = std::stod(s.one("SELECT MIN(timestamp) FROM oplog"));
  raw_memory(s, "before-window", floor - 100.0);
  // leak3 is tombstoned and still counts, so deletion does not excuse a missing record.
  for (int idx = 0; idx < 7; ++idx)
    raw_memory(s, "leak" + std::to_string(idx), floor + 10.0 + idx, idx == 3 ? "tombstoned" : "active");
  raw_memory(s, "replicated", floor + 50.0);
  s.exec("INSERT INTO replication_apply_log (rid, op_type, source_actor, applied_at) VALUES ('replicated', 'record', "
         "'peer', 1)");
  auto a = audit_leak_candidates(*s.e, 5);
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(a->window_floor);
  EXPECT_DOUBLE_EQ(*a->window_floor, floor);
  // The count covers all seven leaks whatever the limit, while the list holds the newest five,
  // from leak6 at floor + 16 down to leak2 at floor + 12.
  EXPECT_EQ(a->candidate_count, 7u);
  EXPECT_EQ(a->candidate_rids, (std::vector<std::string>{"leak6", "leak5", "leak4", "leak3", "leak2"}));
  auto none = audit_leak_candidates(*s.e, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->candidate_count, 7u);
  EXPECT_TRUE(none->candidate_rids.empty());
  // Losing its record row makes a normal memory a candidate too.
  s.exec("DELETE FROM oplog WHERE target_rid = '" + recorded + "' AND op_type = 'record'");
  s.exec("INSERT INTO oplog (op_id, op_type, timestamp, target_rid, payload, actor_id, hlc, origin_actor, applied) "
         "VALUES ('keep-floor', 'note', 0, NULL, '{}', 'a', x'00', 'a', 1)");
  auto after = audit_leak_candidates(*s.e, 100);
  ASSERT_TRUE(after);
  // Seven leaks, the memory that lost its record row, and before-window, which now lies inside the
  // window, make nine.
  EXPECT_EQ(after->candidate_count, 9u);  // the window now reaches back to 0
}

// SQLite lets a TEXT primary key hold NULL; one such row must not hide every candidate.
TEST(LeakAudit, NullRidInTheApplyLogSilencesNothing) {
  LifecycleStore s;
  s.add("recorded normally");
  const double floor = std::stod(s.one("SELECT MIN(timestamp) FROM oplog"));
  raw_memory(s, "leak", floor + 10.0);
  s.exec("INSERT INTO replication_apply_log (rid, op_type, source_actor, applied_at) VALUES (NULL, 'record', 'peer', 1)");
  auto a = audit_leak_candidates(*s.e, 10);
  ASSERT_TRUE(a) << a.error().message;
  // In SQL, NOT IN against a set that holds NULL is never true, so a plain exclusion would lose
  // the leak as well.
  EXPECT_EQ(a->candidate_count, 1u);
  EXPECT_EQ(a->candidate_rids, std::vector<std::string>{"leak"});
}

}  // namespace
}  // namespace velmoradb
