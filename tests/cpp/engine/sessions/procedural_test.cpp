/*
 * Checks how procedural memories are written, reinforced, recalled and summed up per domain, and
 * how skill outcome rows are counted. The tests work on a fresh store, call the engine functions
 * and then read the SQLite tables back as text, so they see what was persisted and not just what a
 * call returned. For reinforcement they also compare the metadata cache and the oplog with the
 * row, since the three have to agree. States such as consolidated or tombstoned are set with plain
 * SQL once the record exists.
 */
#include "engine/sessions/procedural.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/sessions/skills.hpp"
#include "support/lifecycle_store.hpp"

namespace velmoradb {
namespace {

using testing_support::FixedClock;
using testing_support::LifecycleStore;

struct ProceduralStore : LifecycleStore {
  // The task context is fixed to "deploying", which the exact metadata string in
  // WritesAProceduralRecord relies on. A failed write is reported with EXPECT because ASSERT
  // cannot be used in a function that returns a value; the caller then goes on with an empty rid.
  std::string procedure(const std::string& text, double effectiveness = 0.5, const std::string& domain = "general",
                        const std::string& ns = "default", std::vector<float> v = {1.0f, 0.0f, 0.0f, 0.0f}) {
    auto rid = record_procedural(*e, text, std::move(v), domain, "deploying", effectiveness, ns);
    EXPECT_TRUE(rid) << rid.error().message;
    return rid ? *rid : std::string();
  }
  // The column text is pasted into the SELECT, so callers can pass a whole expression and compare
  // several columns in one string. A NULL operand makes an SQLite || chain NULL, so nullable
  // columns have to be wrapped, as in (emotional_state IS NULL).
  std::string field(const std::string& col, const std::string& rid) const {
    return one("SELECT " + col + " FROM memories WHERE rid = '" + rid + "'");
  }
  std::string ops(const std::string& type) const {
    return one("SELECT COUNT(*) FROM oplog WHERE op_type = '" + type + "'");
  }
};

// Effectiveness is limited to 0..1 for the two scoring columns, while metadata keeps what the
// caller passed: 1.7 is stored as 1.0 in importance and certainty but stays 1.7 in the JSON.
TEST(RecordProcedural, ClampsEffectivenessAndKeepsTheGivenValueInMetadata) {
  struct Case {
    const char* name;
    double effectiveness;
    const char* stored;     // importance and certainty
    nlohmann::json in_metadata;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case kCases[] = {
      {"above_one", 1.7, "1.0", 1.7},
      {"below_zero", -0.2, "0.0", -0.2},
      {"infinite", inf, "1.0", nullptr},
      {"inside", 0.25, "0.25", 0.25},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ProceduralStore s;
    const std::string rid = s.procedure("restart the worker", c.effectiveness);
    EXPECT_EQ(s.field("importance || '|' || certainty", rid), std::string(c.stored) + "|" + c.stored);
    const auto metadata = nlohmann::json::parse(s.field("metadata", rid));
    EXPECT_EQ(metadata["effectiveness"], c.in_metadata);
  }
}

TEST(RecordProcedural, WritesAProceduralRecord) {
  ProceduralStore s;
  const std::string rid = s.procedure("drain the queue first", 0.5, "ops", "work");
  EXPECT_EQ(s.field("type || '|' || source || '|' || valence || '|' || half_life || '|' || domain || '|' || namespace ||"
                    " '|' || (emotional_state IS NULL)",
                    rid),
            "procedural|inference|0.0|2419200.0|ops|work|1");
  // Compared as raw text, so this pins the key order and spacing as well as the values.
  EXPECT_EQ(s.field("metadata", rid), R"({"effectiveness":0.5,"source_type":"procedural","task_context":"deploying"})");
}

TEST(RecordProcedural, RefusesNaNAndWritesNothing) {
  ProceduralStore s;
  // NaN cannot be clamped to either end of the range, so it is an error where infinity is
  // accepted. The row count is read before the next call and therefore speaks for this one alone.
  auto rid = record_procedural(*s.e, "x", {1.0f, 0.0f, 0.0f, 0.0f}, "general", "", std::nan(""), "default");
  ASSERT_FALSE(rid);
  EXPECT_EQ(rid.error().kind, ErrorKind::InvalidScalar);
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM memories"), "0");
  // The scalar is valid this time, so the one-component vector is what gets refused, under a
  // different error kind.
  auto wrong = record_procedural(*s.e, "x", {1.0f}, "general", "", 0.5, "default");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, ErrorKind::InvalidEmbedding);
}

// The expected values fit new = old + 0.3 * (outcome - old): from 0.5, an outcome of 1.0 gives
// 0.65 and an outcome of 0.0 gives 0.35.
TEST(ReinforceProcedural, MovesImportanceAndCertaintyTowardTheOutcome) {
  struct Case {
    const char* name;
    double old_importance;
    double outcome;
    double want;
  };
  const Case kCases[] = {
      {"success", 0.5, 1.0, 0.65},
      {"failure", 0.5, 0.0, 0.35},
      {"clamped_high", 0.9, 2.0, 1.0},
      {"clamped_low", 0.2, -1.0, 0.0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ProceduralStore s;
    const std::string rid = s.procedure("roll back", c.old_importance);
    // Set only after the procedure is recorded, so a last_access of 12345.0 can come from the
    // reinforcement alone.
    FixedClock clock(12345.0);
    auto done = reinforce_procedural(*s.e, rid, c.outcome);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_TRUE(*done);
    EXPECT_NEAR(std::stod(s.field("importance", rid)), c.want, 1e-12);
    EXPECT_NEAR(std::stod(s.field("certainty", rid)), c.want, 1e-12);
    // Reinforcing moves last_access but does not count as an access.
    EXPECT_EQ(s.field("last_access || '|' || access_count", rid), "12345.0|0");
    // The cache holds the same scores as the row; an update that reached only one of them would
    // leave the two disagreeing.
    auto cached = s.e->meta_cache.get(rid);
    ASSERT_TRUE(cached);
    EXPECT_NEAR(cached->importance, c.want, 1e-12);
    EXPECT_NEAR(cached->certainty, c.want, 1e-12);
    EXPECT_EQ(cached->last_access, 12345.0);
    EXPECT_EQ(s.ops("reinforce_procedural"), "1");
    const auto payload =
        nlohmann::json::parse(s.one("SELECT payload FROM oplog WHERE op_type = 'reinforce_procedural'"));
    EXPECT_EQ(payload["rid"], rid);
    EXPECT_DOUBLE_EQ(payload["old_importance"].get<double>(), c.old_importance);
    EXPECT_NEAR(payload["new_importance"].get<double>(), c.want, 1e-12);
  }
}

TEST(ReinforceProcedural, OnlyActiveProceduralRecords) {
  ProceduralStore s;
  const std::string semantic = s.add("a fact", [](RecordInput& in) { in.memory_type = "semantic"; });
  const std::string consolidated = s.procedure("old way");
  s.exec("UPDATE memories SET consolidation_status = 'consolidated' WHERE rid = '" + consolidated + "'");
  // An unknown rid, a record of another type and a procedure that is no longer active are not
  // errors: the call succeeds with false, changes no score and logs nothing.
  for (const std::string& rid : {std::string("no-such-rid"), semantic, consolidated}) {
    SCOPED_TRACE(rid);
    auto done = reinforce_procedural(*s.e, rid, 1.0);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_FALSE(*done);
  }
  EXPECT_EQ(s.field("importance", consolidated), "0.5");
  EXPECT_EQ(s.ops("reinforce_procedural"), "0");

  const std::string active = s.procedure("new way");
  // Even on a record that could be reinforced, a NaN outcome is an error and not a false result,
  // and it leaves both the row and the oplog as they were.
  auto nan = reinforce_procedural(*s.e, active, std::nan(""));
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().kind, ErrorKind::InvalidScalar);
  EXPECT_EQ(s.field("importance", active), "0.5");
  EXPECT_EQ(s.ops("reinforce_procedural"), "0");
}

TEST(SurfaceProcedural, RecallsOnlyProceduresAndReinforcesNothing) {
  ProceduralStore s;
  const std::string proc = s.procedure("restart the service", 0.8);
  // This memory has the same embedding as the query and the procedure, so similarity cannot keep
  // it out of the result; only the type can.
  s.add("restart happened yesterday", [](RecordInput& in) { in.embedding = {1.0f, 0.0f, 0.0f, 0.0f}; });
  const std::string before = s.field("access_count || '|' || last_access || '|' || half_life", proc);
  auto found = surface_procedural(*s.e, {1.0f, 0.0f, 0.0f, 0.0f}, std::nullopt, std::nullopt, 5, std::nullopt);
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().rid, proc);
  EXPECT_EQ(found->front().type, "procedural");
  // Closing writes are applied before the row is compared, so a reinforcement postponed until then
  // would show up as a difference.
  s.e->apply_closing_writes_now();
  EXPECT_EQ(s.field("access_count || '|' || last_access || '|' || half_life", proc), before);
  EXPECT_EQ(s.ops("reinforce"), "0");

  // The text matches the stored procedure, yet nothing is found, because that procedure lives in
  // the default namespace.
  auto other_ns = surface_procedural(*s.e, {1.0f, 0.0f, 0.0f, 0.0f}, std::string("restart"), std::nullopt, 5,
                                     std::string("elsewhere"));
  ASSERT_TRUE(other_ns) << other_ns.error().message;
  EXPECT_TRUE(other_ns->empty());
}

TEST(ProceduralStats, CountsActiveProceduresPerDomain) {
  ProceduralStore s;
  EXPECT_TRUE(procedural_stats(*s.e, std::nullopt)->empty());
  s.procedure("a", 0.2, "ops", "work");
  s.procedure("b", 0.4, "ops", "work");
  s.procedure("c", 0.9, "ops", "home");
  s.procedure("d", 0.6, "cooking", "home");
  const std::string gone = s.procedure("e", 0.6, "cooking", "home");
  // Leaves cooking with one active procedure out of two, so its expected count of 1 shows that
  // tombstoned rows are skipped.
  s.exec("UPDATE memories SET consolidation_status = 'tombstoned' WHERE rid = '" + gone + "'");

  auto all = procedural_stats(*s.e, std::nullopt);
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_EQ(all->size(), 2u);
  // The domain with more procedures comes first; sorting by name or by highest average would put
  // cooking ahead. The ops average spans both namespaces: (0.2 + 0.4 + 0.9) / 3 = 0.5.
  EXPECT_EQ((*all)[0].domain, "ops");
  EXPECT_EQ((*all)[0].count, 3);
  EXPECT_NEAR((*all)[0].avg_effectiveness, 0.5, 1e-12);
  EXPECT_EQ((*all)[1].domain, "cooking");
  EXPECT_EQ((*all)[1].count, 1);

  auto home = procedural_stats(*s.e, std::string("home"));
  ASSERT_TRUE(home);
  ASSERT_EQ(home->size(), 2u);
  // Both domains have one procedure in this namespace, so their order is a tie and only the sum is
  // checked.
  EXPECT_EQ((*home)[0].count + (*home)[1].count, 2);
  EXPECT_TRUE(procedural_stats(*s.e, std::string(""))->empty());
}

TEST(SkillOutcomes, CountsTheTimelineRows) {
  LifecycleStore s;
  EXPECT_EQ(*skill_outcome_count(*s.e), 0u);
  // Both rows share one dedup_key, so a result of 2 shows that rows are counted and not distinct
  // keys.
  s.exec("INSERT INTO skill_outcomes (dedup_key, outcome, created_at) VALUES ('k', 'accepted', 1), ('k', 'failed', 2)");
  EXPECT_EQ(*skill_outcome_count(*s.e), 2u);
}

}  // namespace
}  // namespace velmoradb
