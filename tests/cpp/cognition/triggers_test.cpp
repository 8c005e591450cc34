/*
 * Checks the detectors that scan memories, conflicts and claims and propose trigger candidates.
 * Each test fills a store, rewrites columns to place rows just inside or outside a threshold,
 * calls one detector and compares the candidate's urgency, reason and context. Where age matters,
 * a FixedClock is created before the call, since the detectors take no time argument.
 * check_all_triggers combines them, sorts by urgency and cuts to a maximum; proposing writes
 * nothing to trigger_log, which is left to firing.
 */
#include "cognition/triggers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cognition/redundancy.hpp"
#include "support/cognition_store.hpp"

namespace velmoradb {
namespace {

using cognition::Trigger;
using testing_support::CognitionStore;
using testing_support::FixedClock;
using testing_support::kNow;
using testing_support::sql_num;

// Seconds in a day, so the cases can state ages in days while the columns hold seconds.
constexpr double kDay = 86400.0;

// Unwraps a result for use inside expressions. It uses EXPECT because the fatal ASSERT macros need
// a function returning void. On an error it returns an empty list, and the recorded failure keeps
// a test that expects an empty list from passing by accident.
std::vector<Trigger> ok(Result<std::vector<Trigger>> r) {
  EXPECT_TRUE(r) << r.error().message;
  return r ? std::move(*r) : std::vector<Trigger>{};
}

// An empty store must give an empty list from every detector called here, not an error, even where
// an average or a count has no rows to work on.
TEST(TriggerDetectors, EmptyStoreProposesNothing) {
  CognitionStore s;
  FixedClock clock(kNow);
  auto& e = *s.e;
  EXPECT_TRUE(ok(cognition::check_decay_triggers(e, 0.5, 0.1, 10)).empty());
  EXPECT_TRUE(ok(cognition::check_consolidation_triggers(e, 10)).empty());
  EXPECT_TRUE(ok(cognition::check_conflict_escalation_triggers(e)).empty());
  EXPECT_TRUE(ok(cognition::check_temporal_drift_triggers(e)).empty());
  EXPECT_TRUE(ok(cognition::check_relationship_insight_triggers(e)).empty());
  EXPECT_TRUE(ok(cognition::check_valence_trend_triggers(e)).empty());
  EXPECT_TRUE(ok(cognition::check_entity_anomaly_triggers(e)).empty());
  EXPECT_TRUE(ok(cognition::check_all_triggers(e, 0.5, 0.1, 10)).empty());
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM trigger_log"), "0");
}

// A memory qualifies when its importance reaches the first threshold and its decayed score lies
// below the second. Urgency is the part of the importance that has been lost.
TEST(TriggerDetectors, DecayReview) {
  struct Case {
    const char* name;
    double importance;
    double half_life;
    double accessed_days_ago;
    bool qualifies;
    double urgency;
  };
  // With a half-life of 7 days, 21 days give 0.9 / 8 = 0.1125, still above 0.1, while 28 days give
  // 0.9 / 16 = 0.05625, and the urgency is 0.9 - 0.05625 = 0.84375. A half-life of zero or less
  // counts as fully decayed, so the urgency equals the importance and no division by zero can leak
  // into it.
  const Case kCases[] = {
      {"21_days", 0.9, 604800, 21, false, 0},
      {"28_days", 0.9, 604800, 28, true, 0.84375},
      {"zero_half_life", 0.7, 0, 0, true, 0.7},
      {"negative_half_life", 0.6, -5, 0, true, 0.6},
      {"future_access", 0.9, 604800, -2, false, 0},
      {"below_importance_threshold", 0.49, 0, 0, false, 0},
      {"at_importance_threshold", 0.5, 0, 0, true, 0.5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CognitionStore s;
    FixedClock clock(kNow);
    const std::string rid = s.add("the deploy key rotates monthly");
    // The columns are set directly because age and half-life need exact values. The valence -0.25
    // has an exact binary form, so it can be compared for equality after the round trip.
    s.set(rid, "importance = " + sql_num(c.importance) + ", half_life = " + sql_num(c.half_life) +
                   ", last_access = " + sql_num(kNow - c.accessed_days_ago * kDay) + ", valence = -0.25");
    auto got = ok(cognition::check_decay_triggers(*s.e, 0.5, 0.1, 10));
    ASSERT_EQ(got.size(), c.qualifies ? 1u : 0u);
    // The cases without a candidate stop here, since the checks below read the first element.
    if (!c.qualifies) continue;
    EXPECT_EQ(got[0].urgency, c.urgency);
    EXPECT_EQ(got[0].trigger_type, "decay_review");
    EXPECT_EQ(got[0].suggested_action, "ask_user_to_confirm_or_forget");
    EXPECT_EQ(got[0].source_rids, std::vector<std::string>{rid});
    EXPECT_EQ(got[0].context["text"], "the deploy key rotates monthly");
    EXPECT_EQ(got[0].context["type"], "episodic");
    EXPECT_EQ(got[0].context["valence"], -0.25);
  }
}

TEST(TriggerDetectors, DecayReasonAndCap) {
  CognitionStore s;
  FixedClock clock(kNow);
  const std::string rid = s.add("fading");
  s.set(rid, "importance = 0.9, half_life = 604800, last_access = " + sql_num(kNow - 28 * kDay));
  auto got = ok(cognition::check_decay_triggers(*s.e, 0.5, 0.1, 10));
  ASSERT_EQ(got.size(), 1u);
  // The text rounds each number differently: importance to one decimal, score to three and days to
  // none. The context checked next keeps the unrounded 0.05625.
  EXPECT_EQ(got[0].reason, "Important memory (importance=0.9) has decayed to 0.056 after 28 days");
  EXPECT_EQ(got[0].context["current_score"], 0.05625);
  EXPECT_EQ(got[0].context["days_since_access"], 28.0);
  // decayed equal to the threshold does not qualify
  EXPECT_TRUE(ok(cognition::check_decay_triggers(*s.e, 0.5, 0.05625, 10)).empty());
  // A maximum of 0 returns nothing, although the same memory qualifies with a maximum of 10.
  EXPECT_TRUE(ok(cognition::check_decay_triggers(*s.e, 0.5, 0.1, 0)).empty());
}

// A half-life of 0 makes urgency equal importance, so 0.6, 0.9, 0.6, 0.8 must come back as 0.9,
// 0.8, 0.6. The maximum of 3 drops one of the two at 0.6, so the cut has to follow the sort.
TEST(TriggerDetectors, DecaySortsByUrgencyStably) {
  CognitionStore s;
  FixedClock clock(kNow);
  std::vector<std::string> rids;
  for (double imp : {0.6, 0.9, 0.6, 0.8}) {
    rids.push_back(s.add("m"));
    s.set(rids.back(), "importance = " + sql_num(imp) + ", half_life = 0");
  }
  auto got = ok(cognition::check_decay_triggers(*s.e, 0.5, 0.1, 3));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].source_rids[0], rids[1]);
  EXPECT_EQ(got[1].source_rids[0], rids[3]);
  EXPECT_EQ(got[2].urgency, 0.6);
}

// On an encrypted store the detector has to open the text before it puts it into the context;
// sealing again is the job of the step that stores the trigger.
TEST(TriggerDetectors, DecayOpensSealedTexts) {
  CognitionStore s(/*encrypted=*/true);
  FixedClock clock(kNow);
  const std::string rid = s.add("sealed words");
  s.set(rid, "importance = 0.9, half_life = 0");
  auto got = ok(cognition::check_decay_triggers(*s.e, 0.5, 0.1, 10));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].context["text"], "sealed words");
}

TEST(TriggerDetectors, ConsolidationReadiness) {
  struct Case {
    int episodic;
    int semantic;
    // A negative value marks a case where no candidate is expected.
    double urgency;  // < 0: no candidate
  };
  // The minimum of 10 is inclusive. The urgencies fit the count divided by 50 with a ceiling of 1:
  // 10 gives 0.2, and 60 would give 1.2 but is held at 1.0. In the last case 14 memories exist but
  // 9 are episodic, so semantic ones do not help to reach the minimum.
  const Case kCases[] = {{10, 0, 0.2}, {60, 0, 1.0}, {9, 5, -1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.episodic);
    CognitionStore s;
    for (int idx = 0; idx < c.episodic; ++idx) s.add("e" + std::to_string(idx));
    for (int idx = 0; idx < c.semantic; ++idx) s.add("s", [](RecordInput& in) { in.memory_type = "semantic"; });
    auto got = ok(cognition::check_consolidation_triggers(*s.e, 10));
    if (c.urgency < 0) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].urgency, c.urgency);
    EXPECT_EQ(got[0].reason, std::to_string(c.episodic) + " episodic memories could be consolidated");
    EXPECT_EQ(got[0].context["episodic_count"], c.episodic);
    EXPECT_EQ(got[0].context["total_active"], c.episodic + c.semantic);
    // This candidate concerns the store as a whole and names no rids, so its cooldown key is the
    // type alone.
    EXPECT_TRUE(got[0].source_rids.empty());
  }
}

// There are two separate ways to qualify: more than five open conflicts, or a critical one left
// open too long.
TEST(TriggerDetectors, ConflictEscalation) {
  struct Case {
    const char* name;
    int open;
    bool aging_critical;
    double urgency;  // < 0: none
  };
  // Five open conflicts give nothing and six give 0.6, in line with the count divided by 10;
  // twelve would give 1.2 and is held at 1.0. One aging critical conflict is enough by itself,
  // with urgency 0.4, though the count is far below six.
  const Case kCases[] = {{"five", 5, false, -1}, {"six", 6, false, 0.6}, {"twelve", 12, false, 1.0},
                         {"one_aging_critical", 0, true, 0.4}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CognitionStore s;
    FixedClock clock(kNow);
    for (int idx = 0; idx < c.open; ++idx)
      s.conflict(ConflictType::Preference, "a" + std::to_string(idx), "b" + std::to_string(idx));
    if (c.aging_critical) {
      // The detection time is moved to 259201 seconds ago, one second more than three days, to
      // make this conflict count as aging.
      const Conflict k = s.conflict(ConflictType::IdentityFact, "x", "y");
      s.exec("UPDATE conflicts SET detected_at = " + sql_num(kNow - 259201) + " WHERE conflict_id = '" +
             k.conflict_id + "'");
    }
    auto got = ok(cognition::check_conflict_escalation_triggers(*s.e));
    if (c.urgency < 0) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    // Compared with a tolerance of a few units in the last place, because the expected decimals
    // have no exact binary form.
    EXPECT_DOUBLE_EQ(got[0].urgency, c.urgency);
    const int open = c.open + (c.aging_critical ? 1 : 0);
    EXPECT_EQ(got[0].reason, std::to_string(open) + " open conflicts need attention");
    EXPECT_EQ(got[0].context["critical_aging"], c.aging_critical);
  }
}

// All conditions must hold together: a semantic type, enough age since creation and no recent
// read. Each failing case breaks just one of them.
TEST(TriggerDetectors, TemporalDrift) {
  struct Case {
    const char* name;
    const char* type;
    double created_days_ago;
    double accessed_days_ago;
    bool qualifies;
  };
  // The read limit lies between 29 and 31 days, and a memory 89 days old is still too young.
  const Case kCases[] = {{"old_unread", "semantic", 400, 31, true},
                         {"read_recently", "semantic", 400, 29, false},
                         {"episodic", "episodic", 400, 31, false},
                         {"young", "semantic", 89, 31, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CognitionStore s;
    FixedClock clock(kNow);
    const std::string rid = s.add("the office is in Lyon");
    s.set(rid, std::string("type = '") + c.type + "', created_at = " + sql_num(kNow - c.created_days_ago * kDay) +
                   ", last_access = " + sql_num(kNow - c.accessed_days_ago * kDay));
    auto got = ok(cognition::check_temporal_drift_triggers(*s.e));
    ASSERT_EQ(got.size(), c.qualifies ? 1u : 0u);
    if (!c.qualifies) continue;
    EXPECT_EQ(got[0].urgency, 1.0);
    // The age in the text counts from creation, 400 days, and not from the last read 31 days ago.
    EXPECT_EQ(got[0].reason, "Semantic memory is 400 days old and may be outdated");
    EXPECT_EQ(got[0].source_rids, std::vector<std::string>{rid});
    EXPECT_EQ(got[0].context["text"], "the office is in Lyon");
  }
}

TEST(TriggerDetectors, RelationshipInsight) {
  struct Case {
    int live;
    int tombstoned;
    double urgency;  // < 0: none
  };
  // The first case has seven claims but four live ones, so tombstoned claims must be left out of
  // the degree, or it would pass the minimum of five. The urgencies fit the degree divided by 20:
  // 5 gives 0.25, and 25 is held at 1.0.
  const Case kCases[] = {{4, 3, -1}, {5, 0, 0.25}, {25, 0, 1.0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.live);
    CognitionStore s;
    for (int idx = 0; idx < c.live + c.tombstoned; ++idx) s.claim("acme", "knows", "p" + std::to_string(idx));
    // Each destination has one claim, so picking that many destinations tombstones exactly that
    // many claims and leaves four.
    if (c.tombstoned > 0)
      s.exec("UPDATE claims SET tombstoned = 1 WHERE dst IN (SELECT dst FROM claims ORDER BY dst LIMIT " +
             std::to_string(c.tombstoned) + ")");
    auto got = ok(cognition::check_relationship_insight_triggers(*s.e));
    if (c.urgency < 0) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].urgency, c.urgency);
    EXPECT_EQ(got[0].reason, "Entity 'acme' is a hub with " + std::to_string(c.live) + " connections");
    EXPECT_EQ(got[0].context["degree"], c.live);
  }
}

// Compares the mean valence of the past week with that of older memories; the sign of the
// difference gives the direction.
TEST(TriggerDetectors, ValenceTrend) {
  struct Case {
    const char* name;
    int recent;
    double recent_valence;
    int baseline;
    double baseline_valence;
    const char* reason;  // nullptr: none
  };
  // A shift from 0.1 to 0.5 is 0.40 and qualifies, while 0.1 to 0.35 is 0.25 and does not. Two
  // recent memories are too few even for a shift of 0.9, and without a baseline there is nothing
  // to compare with.
  const Case kCases[] = {
      {"positive", 3, 0.5, 3, 0.1, "Emotional tone has shifted positive by 0.40 over the past week"},
      {"negative", 4, -0.6, 3, 0.0, "Emotional tone has shifted negative by 0.60 over the past week"},
      {"small_shift", 3, 0.35, 3, 0.1, nullptr},
      {"too_few_recent", 2, 0.9, 3, 0.0, nullptr},
      {"no_baseline", 3, 0.9, 0, 0.0, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CognitionStore s;
    FixedClock clock(kNow);
    // One day ago falls inside the recent week, and the baseline rows at 20 days lie well outside
    // it, so the two groups cannot mix.
    for (int idx = 0; idx < c.recent; ++idx)
      s.set(s.add("r"), "valence = " + sql_num(c.recent_valence) + ", created_at = " + sql_num(kNow - kDay));
    for (int idx = 0; idx < c.baseline; ++idx)
      s.set(s.add("b"), "valence = " + sql_num(c.baseline_valence) + ", created_at = " + sql_num(kNow - 20 * kDay));
    auto got = ok(cognition::check_valence_trend_triggers(*s.e));
    ASSERT_EQ(got.size(), c.reason ? 1u : 0u);
    if (!c.reason) continue;
    EXPECT_EQ(got[0].reason, c.reason);
    // Means and differences of decimals pick up rounding errors, so a small tolerance is needed
    // here.
    EXPECT_NEAR(got[0].urgency, std::abs(c.recent_valence - c.baseline_valence), 1e-12);
    EXPECT_EQ(got[0].context["direction"], c.recent_valence > c.baseline_valence ? "positive" : "negative");
  }
}

// Having many values is suspicious for certain relations and normal for others: knows with four
// values gives nothing. The name must match exactly, so Works_At is ignored as well.
TEST(TriggerDetectors, EntityAnomalyWatchesExactRelationNames) {
  struct Case {
    const char* rel;
    bool qualifies;
  };
  const Case kCases[] = {{"works_at", true}, {"Works_At", false}, {"knows", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.rel);
    CognitionStore s;
    // Four different destinations for one source and relation; the count in the reason below is
    // the number of these values.
    for (const char* dst : {"acme", "globex", "initech", "hooli"}) s.claim("bob", c.rel, dst);
    auto got = ok(cognition::check_entity_anomaly_triggers(*s.e));
    ASSERT_EQ(got.size(), c.qualifies ? 1u : 0u);
    if (!c.qualifies) continue;
    EXPECT_EQ(got[0].urgency, 0.8);
    EXPECT_EQ(got[0].reason, "Entity 'bob' has 4 different values for 'works_at'");
    EXPECT_EQ(got[0].context["rel_type"], "works_at");
  }
}

TEST(TriggerDetectors, CheckAllSortsAcrossDetectorsAndCuts) {
  CognitionStore s;
  FixedClock clock(kNow);
  // With a half-life of 0 the urgencies are the importances themselves, and all five pass the
  // threshold of 0.3 used below.
  for (double imp : {0.8, 0.75, 0.6, 0.5, 0.4}) s.set(s.add("m"), "importance = " + sql_num(imp) + ", half_life = 0");
  // Seven open conflicts yield one candidate with urgency 0.7, which falls between the memories at
  // 0.75 and 0.6.
  for (int idx = 0; idx < 7; ++idx) s.conflict(ConflictType::Minor, "a" + std::to_string(idx), "b");
  s.exec("UPDATE memories SET embedding = NULL");  // no redundancy candidates
  // The decay detector's own cut keeps 0.8, 0.75, 0.6; the final cut keeps three of those and 0.7.
  auto got = ok(cognition::check_all_triggers(*s.e, 0.3, 0.1, 3));
  // The merged list is 0.8, 0.75, 0.7, 0.6, and the final cut drops the last. Joining the detector
  // results without sorting again would have kept 0.6 and lost the conflict.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].urgency, 0.8);
  EXPECT_EQ(got[1].urgency, 0.75);
  EXPECT_EQ(got[2].trigger_type, "conflict_escalation");
  EXPECT_TRUE(ok(cognition::check_all_triggers(*s.e, 0.3, 0.1, 0)).empty());
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM trigger_log"), "0");
}

// Six conflicts give 6 / 10 = 0.6, the same as the fully decayed memory, so the sort cannot
// separate them and the order in which the detectors run decides. An unstable sort could swap the
// two.
TEST(TriggerDetectors, CheckAllKeepsDetectorOrderAmongEqualUrgencies) {
  CognitionStore s;
  FixedClock clock(kNow);
  s.set(s.add("m"), "importance = 0.6, half_life = 0");
  for (int idx = 0; idx < 6; ++idx) s.conflict(ConflictType::Minor, "a" + std::to_string(idx), "b");
  auto got = ok(cognition::check_all_triggers(*s.e, 0.5, 0.1, 10));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].trigger_type, "decay_review");
  EXPECT_EQ(got[1].trigger_type, "conflict_escalation");
  // Confirms that the tie is exact; with even a tiny difference the order checked above would
  // prove nothing about stability.
  EXPECT_EQ(got[0].urgency, got[1].urgency);
}

}  // namespace
}  // namespace velmoradb
