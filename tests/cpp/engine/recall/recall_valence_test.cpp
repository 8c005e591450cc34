/*
 * Checks two lanes that add candidates to a recall pool: a valence scan, which brings in emotional
 * memories matching the sentiment of the query, and a lexical rescue, which searches by words when
 * the pool is weak. Most tests call a lane directly through LaneCall, with a store, a fixed time
 * and default weights, then compare the pool it leaves. Score checks rebuild the candidate with
 * admit_candidate and look at the ratio, so that only the lift of the lane is measured. Two tests
 * go through recall_explained instead, to show that the trace credits the lane.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/scoring.hpp"
#include "engine/learning/feedback.hpp"
#include "engine/recall/keywords.hpp"
#include "engine/recall/pool_slots.hpp"
#include "engine/recall/recall_explain.hpp"
#include "engine/recall/recall_internal.hpp"
#include "engine/recall/recall_valence.hpp"
#include "support/recall_store.hpp"

namespace velmoradb {
namespace {

using testing_support::RecallStore;
using testing_support::unit_mix;
using Strings = std::vector<std::string>;

constexpr double kNow = 1'800'000'000.0;

// An attempt context over the store for calling one lane directly.
struct LaneCall {
  // Declaration order matters here: ctx is built from s and q and takes the address of rec, and
  // members are initialized in the order they are declared. Moving ctx above them would hand it
  // objects that do not exist yet.
  RecallStore& s;
  RecallQuery q;
  LaneRecorder rec;
  AttemptContext ctx;
  LaneCall(RecallStore& store, double sentiment, std::optional<std::string> text = std::nullopt)
      : s(store),
        q(RecallQuery::make(unit_mix(RecallStore::kDim, 1.0), 10)),
        ctx{*store.e, q, kNow, LearnedWeights{}, sentiment, recall_tuning(), &rec} {
    // Set after ctx is built, so the rescue tests count on the lane seeing the current text of q
    // through ctx.
    q.query_text = std::move(text);
  }
};

// Keeps pool order, which lets a test check ranking as well as membership.
Strings rids_of(const std::vector<RecallCandidate>& pool) {
  Strings out;
  for (const RecallCandidate& c : pool) out.push_back(c.rid);
  return out;
}

TEST(ValenceLane, FilterTable) {
  struct Case {
    const char* name;
    double valence, importance, sentiment;
    const char* status;
    bool pooled, other_namespace, kept;
  };
  const Case kCases[] = {
      {"positive match", 0.8, 0.6, 1.0, "active", false, false, true},
      {"exactly the floors", 0.4, 0.5, 1.0, "active", false, false, true},
      {"valence below 0.4", 0.35, 0.6, 1.0, "active", false, false, false},
      {"importance below 0.5", 0.8, 0.45, 1.0, "active", false, false, false},
      {"opposite sign", -0.8, 0.6, 1.0, "active", false, false, false},
      {"negative match", -0.8, 0.6, -1.0, "active", false, false, true},
      {"consolidated", 0.8, 0.6, 1.0, "consolidated", false, false, false},
      {"already pooled", 0.8, 0.6, 1.0, "active", true, false, false},
      {"request filter", 0.8, 0.6, 1.0, "active", false, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RecordMeta m;
    m.valence = c.valence;
    m.importance = c.importance;
    m.consolidation_status = c.status;
    // The query asks for "default", so "elsewhere" fails the request's own filter even though
    // valence and importance pass.
    m.namespace_ = c.other_namespace ? "elsewhere" : "default";
    RecallQuery q = RecallQuery::make({}, 10);
    q.namespace_ = "default";
    q.include_consolidated = true;  // consolidated records never enter the valence lane anyway
    // The pooled case holds one candidate with the same rid that is passed to the filter below;
    // otherwise the pool is empty.
    std::vector<RecallCandidate> pool(c.pooled ? 1 : 0);
    if (c.pooled) pool[0].rid = "r";
    const PoolSlots pooled(pool);
    EXPECT_EQ(valence_scan_filter("r", m, ValenceScanContext{pooled, c.sentiment, q}), c.kept);
  }
}

// Only the 30 largest |valence| x importance are scored; keys equal after scaling by 1e6 go by
// rid.
TEST(ValenceLane, ScoresAtMostThirtyByValenceKey) {
  // The 40 records all pass the floors and share one embedding, so the cap and the key alone
  // decide who is scored.
  RecallStore s;
  std::vector<std::pair<double, std::string>> keyed;
  for (int idx = 0; idx < 25; ++idx) {
    RecallStore::Opts o;
    o.valence = 0.9;
    o.importance = 0.6 + idx * 0.01;
    // The key is stored negated so that an ascending sort puts the largest first. These keys run
    // from 0.9 x 0.60 = 0.54 to 0.9 x 0.84 = 0.756, in steps of 0.009, which stay distinct after
    // scaling by 1e6.
    keyed.emplace_back(-0.9 * *o.importance, s.add("glad " + std::to_string(idx), unit_mix(RecallStore::kDim, 0.5), o));
  }
  for (int idx = 0; idx < 15; ++idx) {
    RecallStore::Opts o;
    o.valence = 0.5;
    o.importance = 0.6;
    // All 15 keys are 0.5 x 0.6 = 0.3, below every "glad" key, so these records tie and only the
    // rid can order them.
    keyed.emplace_back(-0.3, s.add("fine " + std::to_string(idx), unit_mix(RecallStore::kDim, 0.5), o));
  }
  std::sort(keyed.begin(), keyed.end());
  Strings want;
  // The expected 30 are the 25 "glad" records followed by the 5 "fine" ones with the smallest
  // rids.
  for (std::size_t idx = 0; idx < 30; ++idx) want.push_back(keyed[idx].second);

  LaneCall call(s, 1.0);
  std::vector<RecallCandidate> pool;
  ASSERT_TRUE(valence_scan_lane(call.ctx, pool));
  // Compared in order: the lane has to append by descending key, not just pick the right set.
  EXPECT_EQ(rids_of(pool), want);
  EXPECT_EQ(call.rec.added_count("valence_scan"), 30U);
  for (const RecallCandidate& c : pool) EXPECT_EQ(why_texts(c).back(), "valence_match");
}

// The lift follows the same key that ranks the scan: valence 0.9 x importance 0.8 = 0.72, and the
// expected ratio 1.072 equals 1 + 0.1 x 0.72.
TEST(ValenceLane, LiftsByValenceKeyAndDropsDissimilar) {
  RecallStore s;
  RecallStore::Opts o;
  o.valence = 0.9;
  o.importance = 0.8;
  const std::string near = s.add("proud moment", unit_mix(RecallStore::kDim, 0.6), o);
  s.add("far away", unit_mix(RecallStore::kDim, 0.01), o);  // similarity below 0.02
  LaneCall call(s, 1.0);
  std::vector<RecallCandidate> pool;
  ASSERT_TRUE(valence_scan_lane(call.ctx, pool));
  ASSERT_EQ(rids_of(pool), Strings{near});
  const RecordMeta m = *s.e->meta_cache.get(near);
  // Rebuilt from the similarity the lane found, with the same time, sentiment and weights, so
  // everything except the lift cancels out in the ratio.
  const RecallCandidate base = admit_candidate(near, m, pool[0].scores.similarity, kNow, 1.0, LearnedWeights{});
  EXPECT_DOUBLE_EQ(pool[0].score / base.score, 1.072);
  // The lane must keep the ordinary reasons in their order and add its own at the end.
  Strings why = base.why_retrieved;
  why.emplace_back("valence_match");
  EXPECT_EQ(why_texts(pool[0]), why);
}

// The stored record would pass the filter for a positive query, so the empty pool comes from the
// neutral sentiment alone. Skipping is a success, not an error: the lane returns true and leaves
// the reason in the recorder, from where fused_pool_trace copies it into the lane's trace. The
// band includes 0.5 itself.
TEST(ValenceLane, NeutralQuerySkipsWithReason) {
  RecallStore s;
  RecallStore::Opts o;
  o.valence = 0.9;
  o.importance = 0.8;
  s.add("proud moment", unit_mix(RecallStore::kDim, 0.6), o);
  LaneCall call(s, 0.0);
  std::vector<RecallCandidate> pool;
  ASSERT_TRUE(valence_scan_lane(call.ctx, pool));
  EXPECT_TRUE(pool.empty());
  RecallExplain x = fused_pool_trace(pool, {}, call.rec, 0.0);
  EXPECT_EQ(x.lanes.at("valence_scan"),
            lane_trace_new("never_ran", 0, "query_sentiment 0.00 inside neutral band (|s| <= 0.5)"));
}

// Through a whole recall: a joyful query brings in an important joyful memory the vector search
// of top_k 1 did not reach, and the trace counts it; on an encrypted store too, where no
// word-based lane runs.
TEST(ValenceLane, JoinsTheRecallAndTheTrace) {
  static constexpr std::array<std::uint8_t, 32> kKey = {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,
                                                        3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    RecallStore s(encrypted ? std::optional<testing_support::MasterKey>(kKey) : std::nullopt);
    // At 0.99 these lie much nearer to the query than the joyful record at 0.3, so a vector search
    // for one result does not reach that record.
    for (int idx = 0; idx < 20; ++idx) s.add("filler " + std::to_string(idx), unit_mix(RecallStore::kDim, 0.99, 2));
    RecallStore::Opts o;
    o.valence = 0.9;
    o.importance = 0.6;
    const std::string joyful = s.add("the party", unit_mix(RecallStore::kDim, 0.3, 3), o);
    RecallQuery q = RecallQuery::make(unit_mix(RecallStore::kDim, 1.0), 1);
    q.query_text = "a happy wonderful day";
    q.skip_reinforce = true;
    // A precondition of the test: if the wording stopped counting as positive, the lane would skip
    // and the checks below would fail for an unrelated reason.
    ASSERT_EQ(text_valence_sign(*q.query_text), 1.0);
    auto r = recall_explained(*s.e, q);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->explain.query_sentiment, 1.0);
    EXPECT_EQ(r->explain.lanes.at("valence_scan"), lane_trace_new("ran", 1));
    // On the plain store the full-text lane runs but finds nothing, since no stored text shares a
    // word with the query.
    EXPECT_EQ(r->explain.lanes.at("fts").status, encrypted ? "never_ran" : "ran_empty");
    auto row = std::find_if(r->explain.pool.begin(), r->explain.pool.end(),
                            [&](const PoolEntryTrace& p) { return p.rid == joyful; });
    ASSERT_NE(row, r->explain.pool.end());
    // The exact list shows that no other lane admitted the record as well.
    EXPECT_EQ(row->lanes_admitted, Strings{"valence_scan"});
  }
}

// Covers the way from query text to full-text expression. The two stop word lists differ on
// purpose in the expectations: a query made only of full-text stop words can still give the rescue
// something to search for.
TEST(LexicalRescue, KeywordsAndMatchExpression) {
  EXPECT_EQ(extract_rescue_keywords("went shopping"), (Strings{"went", "shopping"}));
  // "without" and "should" are stop words of the full-text lane only; "them" is one of both.
  EXPECT_EQ(extract_rescue_keywords("without them we should"), (Strings{"without", "should"}));
  EXPECT_EQ(extract_keywords("without them we should"), Strings{});
  // Size and last entry pin the list, so a change to the stop words has to be repeated here.
  EXPECT_EQ(rescue_stop_words().size(), 56U);
  EXPECT_EQ(rescue_stop_words().back(), "them");
  // An irregular verb brings its other forms, while "shopping" adds a quoted stem with a prefix
  // star, so "went shopping" also finds "go" or "shopper".
  EXPECT_EQ(rescue_match_expression({"went", "shopping"}),
            R"("went" OR "go" OR "gone" OR "going" OR "shopping" OR "shopp"*)");
  // A quote inside a word is doubled, as FTS5 strings require; left single, it would end the
  // string early and break the expression.
  EXPECT_EQ(rescue_match_expression({"say\"x"}), R"("say""x")");
  EXPECT_EQ(rescue_match_expression({}), "");
}

// The result never drops below 0.0, so an empty pool and one with only negative scores both count
// as weak. NaN is placed first because a maximum seeded from the first element would keep it: each
// later comparison with NaN is false.
TEST(LexicalRescue, BestPoolScore) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto pool_of = [](std::vector<double> scores) {
    std::vector<RecallCandidate> pool;
    for (double v : scores) {
      RecallCandidate c;
      c.score = v;
      pool.push_back(c);
    }
    return pool;
  };
  EXPECT_EQ(best_pool_score({}), 0.0);
  EXPECT_EQ(best_pool_score(pool_of({-0.3})), 0.0);
  EXPECT_EQ(best_pool_score(pool_of({nan, 0.2, 0.4})), 0.4);
}

// The rescue runs below a best pool score of 0.55 only, adds only unpooled matches of enough
// similarity, and lifts by importance.
TEST(LexicalRescue, RunsOnlyForAWeakPool) {
  struct Case {
    const char* name;
    double best;
    bool runs;
  };
  // A best of -1.0 means that no entry is put in the pool at all. The first two rows sit on either
  // side of the limit and show that 0.55 itself no longer rescues.
  const Case kCases[] = {{"0.549 rescues", 0.549, true}, {"0.55 does not", 0.55, false}, {"empty pool", -1.0, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RecallStore s;
    RecallStore::Opts o;
    o.importance = 0.7;
    const std::string hit = s.add("we went to the market", unit_mix(RecallStore::kDim, 0.5), o);
    s.add("shopping without a list", unit_mix(RecallStore::kDim, 0.05), o);  // similarity below 0.1
    // Matches "shopping" and is similar enough, so only its place in the pool keeps it out; in the
    // empty pool case the rescue has to find it.
    const std::string pooled = s.add("shopping again", unit_mix(RecallStore::kDim, 0.5), o);
    LaneCall call(s, 0.0, "went shopping");
    std::vector<RecallCandidate> pool;
    if (c.best >= 0.0) {
      RecallCandidate p;
      p.rid = pooled;
      p.score = c.best;
      pool.push_back(p);
    }
    ASSERT_TRUE(lexical_rescue_lane(call.ctx, pool));
    // The lane appends, so skipping the one planted entry leaves what the lane added.
    std::vector<RecallCandidate> added(pool.begin() + (c.best >= 0.0 ? 1 : 0), pool.end());
    if (!c.runs) {
      EXPECT_TRUE(added.empty());
      continue;
    }
    Strings want{hit};
    if (c.best < 0.0) want = {hit, pooled};
    // Both sides are sorted because the order of rescued records is not part of this check.
    std::sort(want.begin(), want.end());
    Strings got = rids_of(added);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    for (const RecallCandidate& a : added) {
      const RecordMeta m = *s.e->meta_cache.get(a.rid);
      const RecallCandidate base = admit_candidate(a.rid, m, a.scores.similarity, kNow, 0.0, LearnedWeights{});
      // With importance 0.7 the expected lift is 1 + 0.1 x 0.7 = 1.07.
      EXPECT_DOUBLE_EQ(a.score / base.score, 1.07);
      EXPECT_EQ(why_texts(a).back(), "lexical_rescue");
    }
  }
}

// The query is the single word "should", which the full-text lane drops as a stop word and the
// rescue keeps, so "fts" never runs and the rescue is the only word search left.
TEST(LexicalRescue, AppearsInTheTraceByItsSignal) {
  RecallStore s;
  // These are nearer than the target at 0.2, so one vector result does not reach it, yet weak
  // enough to leave the best pool score below the 0.55 limit of the rescue.
  for (int idx = 0; idx < 20; ++idx) s.add("filler " + std::to_string(idx), unit_mix(RecallStore::kDim, 0.3, 2));
  RecallStore::Opts o;
  o.importance = 0.4;  // below the full-text lane's importance query, found by the rescue
  o.ns = "default";
  const std::string target = s.add("they should sing", unit_mix(RecallStore::kDim, 0.2, 3), o);
  RecallQuery q = RecallQuery::make(unit_mix(RecallStore::kDim, 1.0), 1);
  q.query_text = "should";
  q.skip_reinforce = true;
  auto r = recall_explained(*s.e, q);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->explain.lanes.at("fts").status, "never_ran");
  auto row = std::find_if(r->explain.pool.begin(), r->explain.pool.end(),
                          [&](const PoolEntryTrace& p) { return p.rid == target; });
  ASSERT_NE(row, r->explain.pool.end());
  EXPECT_EQ(row->lanes_admitted, Strings{"lexical_rescue"});
}

}  // namespace
}  // namespace velmoradb
