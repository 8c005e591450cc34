/*
 * Checks how an importance score is lowered once a namespace's running average runs high, and how
 * the figures behind that are kept. Calibration reads a namespace's average and write count, which
 * the update call maintains, so most tests seed that row by hand and the last drives both through
 * real writes. The calls run under the engine's writer lock. The think counter and timestamp are
 * read back as text from the meta table.
 */
#include "engine/write_rows/importance.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "base/diag.hpp"
#include "base/time.hpp"
#include "engine/engine.hpp"
#include "support/engine_support.hpp"
#include "support/lifecycle_store.hpp"
#include "support/test_support.hpp"

namespace velmoradb {
namespace {

using testing_support::open_memory_engine;


TEST(ImportanceCalibration, Table) {
  struct Case {
    const char* name;
    std::optional<std::pair<double, int>> stats;  // (ewma, count) of namespace "default"
    const char* ns;
    double raw;
    double want;
  };
  // Deflation needs at least 8 writes, an average above 0.8 and a raw value above 0.7. The part
  // above 0.7 then shrinks by up to 0.25 of its 0.3 span, in proportion to (average - 0.8) / 0.2.
  // With average 0.9 and raw 1.0 the proportion is 0.5, so the span is 0.3 - 0.125 = 0.175 and the
  // result 0.875. In the last case the result is what gets clamped: clamping the raw 40 first
  // would give about 0.999999875, outside the tolerance.
  const Case kCases[] = {
      {"no_stats", std::nullopt, "default", 0.95, 0.95},
      {"raw_at_threshold", std::make_pair(1.0, 20), "default", 0.7, 0.7},
      {"too_few_writes", std::make_pair(1.0, 7), "default", 0.95, 0.95},
      {"average_not_saturated", std::make_pair(0.8, 20), "default", 0.95, 0.95},
      {"fully_saturated", std::make_pair(1.0, 8), "default", 1.0, 0.75},
      {"half_saturated", std::make_pair(0.9, 8), "default", 0.9, 0.7 + 0.2 / 0.3 * (0.3 - 0.125)},
      {"ewma_0_9_over_10", std::make_pair(0.9, 10), "default", 1.0, 0.875},
      {"saturated_0_85", std::make_pair(1.0, 8), "default", 0.85, 0.725},
      {"blank_namespace_reads_default", std::make_pair(1.0, 8), " \t", 1.0, 0.75},
      {"other_namespace_untouched", std::make_pair(1.0, 8), "other", 1.0, 1.0},
      {"above_one_clamped", std::make_pair(0.8000001, 8), "default", 40.0, 1.0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new engine per case keeps one case's stats row out of the next.
    EngineRef e = open_memory_engine(4);
    auto w = e->lock_writer();
    if (c.stats) {
      auto st = w->prepare("INSERT INTO namespace_importance_stats VALUES ('default', ?1, ?2, 0)");
      st->bind(1, c.stats->first).bind(2, c.stats->second);
      ASSERT_TRUE(st->exec());
    }
    auto got = calibrate_importance(w, c.ns, c.raw);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_NEAR(*got, c.want, 1e-12);
  }
}

TEST(ImportanceCalibration, DeflationIsAudited) {
  EngineRef e = open_memory_engine(4);
  auto w = e->lock_writer();
  ASSERT_TRUE(w->exec("INSERT INTO namespace_importance_stats VALUES ('default', 1.0, 9, 0)"));
  diag::CaptureSink sink;
  // 0.6 is under the 0.7 threshold, so nothing is deflated and no event may appear.
  ASSERT_TRUE(calibrate_importance(w, "default", 0.6));
  EXPECT_TRUE(sink.find("deflated saturated importance").empty());
  ASSERT_TRUE(calibrate_importance(w, "default", 0.9));
  auto events = sink.find("deflated saturated importance");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, diag::Level::Debug);
  EXPECT_EQ(events[0].target, "velmoradb::audit::importance");
  EXPECT_EQ(std::get<std::int64_t>(*diag::field(events[0], "count")), 9);
}

TEST(NamespaceImportance, AverageAndWritesSinceThink) {
  EngineRef e = open_memory_engine(4);
  testing_support::FixedClock clock(1234.5);
  auto w = e->lock_writer();
  ASSERT_TRUE(update_namespace_importance(w, "", 0.4));
  ASSERT_TRUE(update_namespace_importance(w, "default", 1.0));
  auto st = w->prepare("SELECT ewma, count, updated_at FROM namespace_importance_stats WHERE namespace = 'default'");
  ASSERT_TRUE(*st->step());
  // The first write seeds the average with its own value, 0.4; the second is weighted 0.15, giving
  // 0.34 + 0.15 = 0.49.
  EXPECT_DOUBLE_EQ(st->real(0), 0.85 * 0.4 + 0.15 * 1.0);
  EXPECT_EQ(st->int64(1), 2);
  EXPECT_EQ(st->real(2), 1234.5);

  ASSERT_TRUE(bump_writes_since_think(w, 1));
  ASSERT_TRUE(bump_writes_since_think(w, 41));
  auto v = meta_get(*w, "writes_since_think");
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, "42");
}

TEST(NamespaceImportance, ThinkCompletionStampsTheTimeAndResetsTheCounter) {
  struct Case {
    double now;
    const char* text;
  };
  // Whole seconds are stored without a fraction or exponent, even at 1e17.
  for (const Case& c : {Case{1700000000.0, "1700000000"}, Case{1700000000.25, "1700000000.25"},
                        Case{1e17, "100000000000000000"}, Case{0.1, "0.1"}}) {
    EngineRef e = open_memory_engine(4);
    auto w = e->lock_writer();
    // Starting from 7 makes the later "0" prove a reset.
    ASSERT_TRUE(bump_writes_since_think(w, 7));
    ASSERT_TRUE(record_think_completed(w, c.now));
    auto at = meta_get(*w, "last_think_at");
    ASSERT_TRUE(at && *at);
    EXPECT_EQ(**at, c.text);
    auto n = meta_get(*w, "writes_since_think");
    ASSERT_TRUE(n && *n);
    EXPECT_EQ(**n, "0");
  }
}

// The calibration is applied by the write path itself: the first eight writes keep their raw
// value, the ninth of 1.0 is stored as 0.75, and its raw 1.0 still feeds the average.
TEST(ImportanceCalibration, NinthSaturatedWriteIsDeflated) {
  testing_support::LifecycleStore s;
  for (int idx = 0; idx < 8; ++idx) s.add("saturated " + std::to_string(idx), [](RecordInput& in) { in.importance = 1.0; });
  // A write is calibrated before it is counted: the eighth sees a count of 7, this one sees 8.
  const std::string ninth = s.add("the ninth", [](RecordInput& in) { in.importance = 1.0; });
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM memories WHERE importance = 1.0"), "8");
  EXPECT_EQ(std::stod(s.one("SELECT importance FROM memories WHERE rid = '" + ninth + "'")), 0.75);
  // Feeding back the stored 0.75 would have lowered the average to 0.9625.
  EXPECT_EQ(s.one("SELECT ewma || ' ' || count FROM namespace_importance_stats WHERE namespace = 'default'"), "1.0 9");
}

}  // namespace
}  // namespace velmoradb
