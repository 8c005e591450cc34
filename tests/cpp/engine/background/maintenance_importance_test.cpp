/*
 * Checks the pass that lowers the importance of memories left unused for long, first as a bare
 * formula and then on a real store. The store tests plant rows with a chosen importance, idle time
 * and access count, fix the clock at kNow, and compare the report with what the table and the
 * cache hold afterwards. The clock must be fixed before the pass runs, since the idle times were
 * counted back from kNow.
 */
#include "engine/background/maintenance_importance.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/diag.hpp"
#include "engine/engine.hpp"
#include "engine/lifecycle/storage.hpp"
#include "support/lifecycle_store.hpp"
#include "support/test_support.hpp"

namespace velmoradb {
namespace {

using testing_support::FixedClock;
using testing_support::LifecycleStore;

constexpr double kNow = 1'800'000'000.0;
constexpr double kDay = 86400.0;

TEST(ImportanceRecalibration, WorkedValues) {
  struct Case {
    const char* name;
    double importance;
    std::int64_t access_count;
    double idle_days;
    double want;
  };
  // The expected values fit one sum. Without recalls, 1.0 - 0.5 * 0.6 gives 0.7 at 90 days and no
  // less at 200, while 45 days take off half as much and give 0.85. One recall divides the 0.6 by
  // ln 2 + 1, about 1.693, which leaves 0.8228. A row already lower than its result, such as 0.65,
  // is not raised.
  const Case kCases[] = {
      {"never_recalled_90_days", 0.9, 0, 90, 0.7},
      {"never_recalled_200_days", 0.9, 0, 200, 0.7},
      {"never_recalled_45_days", 0.9, 0, 45, 0.85},
      {"recalled_once_90_days", 0.9, 1, 90, 1.0 - 0.5 * (0.6 / (std::log(2.0) + 1.0))},
      {"below_the_floor_of_the_target", 0.65, 0, 90, 0.65},
      {"at_baseline", 0.5, 0, 90, 0.5},
      {"used_an_hour_ago", 0.9, 10, 1.0 / 24.0, 0.9},
      {"future_last_access", 0.9, 0, -5, 0.9},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(recalibrated_importance(c.importance, c.access_count, kNow - c.idle_days * kDay, kNow), c.want, 1e-9);
  }
  // Repeats the recalled_once_90_days case as a plain number, so a slip in the expression used
  // above would show.
  EXPECT_NEAR(recalibrated_importance(0.9, 1, kNow - 90 * kDay, kNow), 0.8228, 1e-4);
}

struct RecalStore {
  LifecycleStore s;
  // Recording first gives a complete row; the SQL then sets what a new record cannot have, a last
  // access far in the past. The importance is passed to the record as well, so that a copy taken
  // at that time agrees with the table.
  std::string add(double importance, double idle_days, std::int64_t access_count = 0) {
    const std::string rid = s.add("memory " + std::to_string(++n), [&](RecordInput& in) { in.importance = importance; });
    s.exec("UPDATE memories SET importance = " + std::to_string(importance) + ", last_access = " +
           std::to_string(kNow - idle_days * kDay) + ", access_count = " + std::to_string(access_count) +
           " WHERE rid = '" + rid + "'");
    return rid;
  }
  double importance(const std::string& rid) { return std::stod(s.one("SELECT importance FROM memories WHERE rid = '" + rid + "'")); }
  int n = 0;
};

TEST(ImportanceRecalibration, DryRunReportsWhatTheRealPassDoes) {
  RecalStore f;
  const std::string stale = f.add(0.9, 100);
  const std::string fresh = f.add(0.9, 0.01, 10);
  f.add(0.4, 100);
  const std::string consolidated = f.add(0.9, 100);
  f.s.exec("UPDATE memories SET consolidation_status = 'consolidated' WHERE rid = '" + consolidated + "'");
  FixedClock clock(kNow);

  diag::CaptureSink sink;
  auto dry = recalibrate_unused_importance(*f.s.e, true);
  ASSERT_TRUE(dry) << dry.error().message;
  EXPECT_TRUE(dry->dry_run);
  EXPECT_EQ(dry->scanned, 2u);
  EXPECT_EQ(dry->adjusted, 1u);
  // Of the two rows scanned only the stale one moves, from 0.9 to 0.7, which is the whole drift of
  // 0.2.
  EXPECT_NEAR(dry->total_drift, 0.2, 1e-9);
  EXPECT_EQ(dry->sample_rids, std::vector<std::string>{stale});
  EXPECT_DOUBLE_EQ(f.importance(stale), 0.9);
  // The dry run must stay silent, so the single message counted after the real pass can only come
  // from that pass.
  EXPECT_TRUE(sink.find("unused-importance recalibration complete").empty());

  auto real = recalibrate_unused_importance(*f.s.e, false);
  ASSERT_TRUE(real) << real.error().message;
  EXPECT_FALSE(real->dry_run);
  EXPECT_EQ(real->scanned, dry->scanned);
  EXPECT_EQ(real->adjusted, dry->adjusted);
  EXPECT_DOUBLE_EQ(real->total_drift, dry->total_drift);
  EXPECT_EQ(real->sample_rids, dry->sample_rids);
  EXPECT_NEAR(f.importance(stale), 0.7, 1e-12);
  EXPECT_DOUBLE_EQ(f.importance(fresh), 0.9);
  // The cached copy has to follow the table, or readers of the cache would go on seeing 0.9.
  EXPECT_NEAR(f.s.e->meta_cache.get(stale)->importance, 0.7, 1e-12);
  ASSERT_EQ(sink.find("unused-importance recalibration complete").size(), 1u);
  // Local only: nothing for peers.
  EXPECT_EQ(f.s.one("SELECT COUNT(*) FROM oplog WHERE target_rid = '" + stale + "' AND op_type != 'record' AND "
                    "op_type NOT LIKE 'materialize%'"),
            "0");
}

TEST(ImportanceRecalibration, SamplesAreCappedAndColdRowsCount) {
  RecalStore f;
  std::vector<std::string> rids;
  for (int idx = 0; idx < 60; ++idx) rids.push_back(f.add(0.95, 120));
  // Archived before the pass, to show that the cold tier is adjusted along with the other rows.
  ASSERT_TRUE(archive(*f.s.e, rids.back()));
  FixedClock clock(kNow);
  auto r = recalibrate_unused_importance(*f.s.e, false);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->adjusted, 60u);
  EXPECT_EQ(r->sample_rids.size(), 50u);
  EXPECT_NEAR(f.importance(rids.back()), 0.7, 1e-12);  // the cold one too
}

TEST(ImportanceRecalibration, FailedUpdateRollsEveryRowBack) {
  RecalStore f;
  const std::string a = f.add(0.9, 100);
  const std::string b = f.add(0.9, 100);
  // The trigger refuses the update of b alone, so a shows what happens to a row whose own update
  // is allowed. It must keep 0.9 in the table and in the cache, which means that the cache may
  // take new values only once the table's are certain to stay.
  f.s.exec("CREATE TRIGGER refuse_b BEFORE UPDATE OF importance ON memories WHEN NEW.rid = '" + b +
           "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  FixedClock clock(kNow);
  auto r = recalibrate_unused_importance(*f.s.e, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Database);
  EXPECT_DOUBLE_EQ(f.importance(a), 0.9);
  EXPECT_DOUBLE_EQ(f.s.e->meta_cache.get(a)->importance, 0.9);
}

}  // namespace
}  // namespace velmoradb
