/*
 * Checks the explained recall: the results together with a trace of which lanes ran, how the pool
 * was ranked and which rows were returned. Small stores are built so that a lane's gate, a tie or
 * a cut has a known outcome, and the trace is compared with it. One test runs plain and explained
 * recall on the same seeded store and requires equal results, so the trace may not influence
 * scoring or selection. The last test reads the diagnostic events to see that query words stay out
 * of them.
 */
#include "engine/recall/recall_explain.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/diag.hpp"
#include "engine/recall/diversify.hpp"
#include "support/recall_store.hpp"

namespace velmoradb {
namespace {

using testing_support::RecallStore;
using testing_support::unit_mix;
using Strings = std::vector<std::string>;

// Traces are compared whole, so this must match the reason text exactly, down to the two decimals
// of the sentiment.
constexpr const char* kNeutral = "query_sentiment 0.00 inside neutral band (|s| <= 0.5)";

RecallQuery ask(std::uint64_t top_k = 10) {
  RecallQuery q = RecallQuery::make(unit_mix(RecallStore::kDim, 1.0), top_k);
  // Leaves the recalled records unreinforced, so that one recall does not change what a following
  // one scores.
  q.skip_reinforce = true;
  return q;
}

// Keeps the container's order, so comparing the list checks the order of the lanes as well as
// their presence.
Strings lane_names(const RecallExplain& x) {
  Strings out;
  for (const auto& [name, lane] : x.lanes) out.push_back(name);
  return out;
}

// An empty index ends the recall before the other lanes are reached. The query has text, yet no
// entry for claims or full text appears, the sentiment stays 0 and the comparator line is the
// shorter one.
TEST(RecallExplain, EmptyStoreShowsOnlyTheVectorLane) {
  RecallStore s;
  RecallQuery q = ask();
  q.query_text = "what did I buy yesterday";
  auto r = recall_explained(*s.e, q);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->results.empty());
  const RecallExplain& x = r->explain;
  // ASSERT rather than EXPECT, because at() below throws when the lane is missing.
  ASSERT_EQ(lane_names(x), Strings{"vector"});
  EXPECT_EQ(x.lanes.at("vector"), lane_trace_new("ran_empty", 0));
  EXPECT_EQ(x.comparator, "rank_cmp: score quantized at 1e-6 desc, rid asc");
  EXPECT_EQ(x.score_algebra, "empty index short-circuit \u2014 no scoring ran");
  EXPECT_EQ(x.query_sentiment, 0.0);
  EXPECT_FALSE(x.bm25_near_best_fraction.has_value());
  EXPECT_TRUE(x.pool.empty());
}

// Every lane appears, in byte order, with the status and reason its gate gives.
TEST(RecallExplain, LaneStatusesFollowTheirGates) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    bool expand_entities;
    bool encrypted;
    std::map<std::string, LaneTrace> want;  // lanes whose entry is fixed by the case
  };
  const LaneTrace never_no_text = lane_trace_new("never_ran", 0, "no query_text");
  const LaneTrace never_fts = lane_trace_new("never_ran", 0, "no extractable keywords (or FTS unavailable)");
  const LaneTrace never_graph = lane_trace_new("never_ran", 0, "expand_entities=false");
  const LaneTrace neutral = lane_trace_new("never_ran", 0, kNeutral);
  const LaneTrace empty = lane_trace_new("ran_empty", 0);
  // A lane that a case leaves out of `want` is checked for presence only. "what is the" separates
  // two gates: there is text, so claims runs and finds nothing, but no keyword is left, so full
  // text never runs. In the encrypted store full text stays off even with keywords, for the same
  // stated reason.
  const Case kCases[] = {
      {"no query text", std::nullopt, false, false,
       {{"claims", never_no_text}, {"fts", never_no_text}, {"graph", never_graph}, {"valence_scan", neutral},
        {"pack", empty}}},
      {"stop words only", "what is the", false, false,
       {{"claims", empty}, {"fts", never_fts}, {"graph", never_graph}, {"valence_scan", neutral}}},
      {"keywords", "garden tomatoes", false, false,
       {{"claims", empty}, {"fts", lane_trace_new("ran", 1)}, {"graph", never_graph}}},
      {"encrypted store", "garden tomatoes", false, true, {{"fts", never_fts}, {"graph", never_graph}}},
      {"expand_entities", "garden tomatoes", true, false, {{"graph", empty}}},
  };
  static constexpr std::array<std::uint8_t, 32> kKey = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                                        7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new store for each case, since the key that makes it encrypted is given at construction.
    RecallStore s(c.encrypted ? std::optional<testing_support::MasterKey>(kKey) : std::nullopt);
    s.add("tomatoes grow in the garden", 0.9);
    // Shares no keyword with the query, so full text counts 1 while the vector lane counts both
    // records.
    s.add("a note about trains", 0.8);
    RecallQuery q = ask();
    q.query_text = c.text;
    q.expand_entities = c.expand_entities;
    auto r = recall_explained(*s.e, q);
    ASSERT_TRUE(r) << r.error().message;
    const RecallExplain& x = r->explain;
    EXPECT_EQ(lane_names(x),
              (Strings{"claims", "fts", "graph", "importance_fallback", "pack", "valence_scan", "vector"}));
    EXPECT_EQ(x.lanes.at("vector"), lane_trace_new("ran", 2));
    for (const auto& [lane, want] : c.want) EXPECT_EQ(x.lanes.at(lane), want) << lane;
    EXPECT_EQ(x.comparator, "rank_cmp: score quantized at 1e-6 desc, rid asc (every recall-path selection)");
    // Pins the length of the scoring description, so a change to that text needs this number
    // changed too.
    EXPECT_EQ(x.score_algebra.size(), 370U);
    // The fraction exists exactly when the full-text lane ran. The same holds for lexical scores
    // in the pool, checked next.
    EXPECT_EQ(x.bm25_near_best_fraction.has_value(), x.lanes.at("fts").status == "ran");
    const bool any_lex =
        std::any_of(x.pool.begin(), x.pool.end(), [](const PoolEntryTrace& row) { return row.lex.has_value(); });
    EXPECT_EQ(any_lex, x.lanes.at("fts").status == "ran");
  }
}

// Rounds to the nearest millionth, with the sign kept: 0.123456789 is 123456.789 millionths and
// becomes 0.123457, while 0.1234564 is 123456.4 and becomes 0.123456.
TEST(RecallExplain, ScoreQuantizedToSixDecimals) {
  const std::pair<double, double> kCases[] = {
      {0.123456789, 0.123457}, {-0.123456789, -0.123457}, {0.1234564, 0.123456}, {2.0, 2.0}, {0.0, 0.0}};
  for (auto [in, want] : kCases) {
    SCOPED_TRACE(in);
    EXPECT_DOUBLE_EQ(score_q(in), want);
  }
  // NaN equals nothing, itself included, so it cannot stand in the table above.
  EXPECT_TRUE(std::isnan(score_q(std::numeric_limits<double>::quiet_NaN())));
}

TEST(RecallExplain, LanesAdmittedInFixedOrder) {
  RecallCandidate all;
  all.rid = "r";
  // Marked in an order unlike the expected one, so the result cannot simply follow the order of
  // the calls.
  for (RecallLane lane : {RecallLane::Pack, RecallLane::KeywordReserve, RecallLane::Rescue, RecallLane::Graph,
                          RecallLane::Claims, RecallLane::FullText, RecallLane::Valence, RecallLane::Fallback,
                          RecallLane::Vector})
    all.mark(lane);
  EXPECT_EQ(lanes_admitted(all),
            (Strings{"vector", "fts", "claims", "graph", "lexical_rescue", "keyword_reserve", "importance_fallback",
                     "valence_scan", "pack"}));
  // The lanes are the candidate's bits, never its texts.
  RecallCandidate other;
  other.rid = "o";
  other.mark(RecallLane::Claims);
  other.mark(RecallLane::Graph);
  other.why_retrieved = {"keyword_match", "fts_sourced", "lexical_rescue", "valence_match"};
  EXPECT_EQ(lanes_admitted(other), (Strings{"claims", "graph"}));
}

// Ranks before fusion go by similarity (ties by rid), after fusion by pool position; exactly the
// returned rows are selected, the rows diversification dropped are not.
TEST(RecallExplain, PoolRanksAndSelection) {
  RecallStore s;
  // The two records at 0.9 share a vector and so tie on similarity, which forces the rid
  // comparison.
  for (double cos : {0.95, 0.9, 0.9, 0.6, 0.5, 0.4}) s.add("memory", unit_mix(RecallStore::kDim, cos), {});
  auto r = recall_explained(*s.e, ask(2));
  ASSERT_TRUE(r) << r.error().message;
  const RecallExplain& x = r->explain;
  ASSERT_EQ(x.pool.size(), 6U);
  ASSERT_EQ(r->results.size(), 2U);
  // Turns the trace round: order[rank] is the pool position of the row that had this rank before
  // fusion. The ranks must therefore run from 0 without gaps or repeats, or the neighbour
  // comparison below reads the wrong rows.
  std::vector<std::size_t> order(x.pool.size());
  for (std::size_t pos = 0; pos < x.pool.size(); ++pos) {
    const PoolEntryTrace& row = x.pool[pos];
    EXPECT_EQ(row.rank_post_fusion, pos);
    EXPECT_EQ(row.lanes_admitted, Strings{"vector"});
    EXPECT_EQ(row.selected, row.rid == r->results[0].rid || row.rid == r->results[1].rid) << row.rid;
    order[row.rank_pre_fusion] = pos;
  }
  for (std::size_t rank = 1; rank < order.size(); ++rank) {
    const PoolEntryTrace& a = x.pool[order[rank - 1]];
    const PoolEntryTrace& b = x.pool[order[rank]];
    EXPECT_TRUE(a.similarity > b.similarity || (a.similarity == b.similarity && a.rid < b.rid)) << rank;
  }
  EXPECT_EQ(std::count_if(x.pool.begin(), x.pool.end(), [](const PoolEntryTrace& row) { return row.selected; }), 2);
}

TEST(RecallExplain, NearBestFractionOfFullTextScores) {
  RecallStore s;
  s.add("tomatoes tomatoes tomatoes", 0.9);
  // BM25 favours a repeated term in a short text, so this long text with one mention scores below
  // the first record.
  s.add("one tomatoes among many other words in a longer text about the garden and the weather today", 0.8);
  s.add("nothing relevant", 0.7);
  RecallQuery q = ask();
  q.query_text = "tomatoes";
  auto r = recall_explained(*s.e, q);
  ASSERT_TRUE(r) << r.error().message;
  const RecallExplain& x = r->explain;
  ASSERT_EQ(x.lanes.at("fts"), lane_trace_new("ran", 2));
  // Works the fraction out again from the pool: rows with a lexical score of at least 0.9, divided
  // by rows that have one. The third record has none and is not counted, so one near row of two
  // gives 0.5.
  std::size_t near = 0, scored = 0;
  for (const PoolEntryTrace& row : x.pool) {
    if (!row.lex) continue;
    ++scored;
    near += *row.lex >= 0.9 ? 1 : 0;
  }
  ASSERT_EQ(scored, 2U);
  ASSERT_TRUE(x.bm25_near_best_fraction.has_value());
  EXPECT_DOUBLE_EQ(*x.bm25_near_best_fraction, static_cast<double>(near) / 2.0);
  EXPECT_LT(near, 2U);  // the two texts match with different strength
}

// The trace only observes: on a seeded store the explained recall returns what recall returns.
// At a top_k of 2 the plain recall ranks only the pool's first 20 candidates (all that
// diversification reads), the explained one ranks all of them for its trace; records come in
// pairs of one vector, so that diversification passes over near-duplicates and reaches deep
// into that head.
TEST(RecallExplain, DoesNotChangeWhatRecallReturns) {
  testing_support::FixedClock clock(1'800'000'000.0);  // both recalls score at the same instant
  RecallStore s;
  testing_support::GaussianVectors gauss(20261215);
  // A reference, not a copy: vectors, importances and valences draw from one sequence, so adding
  // or moving a draw changes all later data.
  std::mt19937& gen = gauss.rng;
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const char* kWords[] = {"garden", "happy", "train", "lost", "tomatoes", "meeting", "wonderful", "sad", "went"};
  std::vector<float> v;
  for (int idx = 0; idx < 60; ++idx) {
    if (idx % 2 == 0) v = gauss.next(RecallStore::kDim);
    std::string text = fmt::format("memory {} about {} and {}", idx, kWords[idx % 9], kWords[(idx * 5 + 2) % 9]);
    RecallStore::Opts o;
    o.importance = unit(gen);
    // Stretches a draw from 0..1 to -1..1: 0.25 becomes -0.5.
    o.valence = unit(gen) * 2.0 - 1.0;
    // One hour apart; the last record, at 1,790,212,400, still lies before the fixed clock.
    o.created_at = 1'790'000'000.0 + idx * 3600.0;
    s.add(text, v, o);
  }
  struct Ask {
    std::optional<std::string> text;
    std::uint64_t top_k;
  };
  const Ask kAsks[] = {{std::nullopt, 7},         {"garden tomatoes", 7}, {"a wonderful happy day", 7},
                       {"went shopping", 7},      {"so sad and lost", 7}, {std::nullopt, 2},
                       {"garden tomatoes", 2},    {"so sad and lost", 2}};
  for (const auto& [text, top_k] : kAsks) {
    SCOPED_TRACE(fmt::format("{} top_k={}", text.value_or("<none>"), top_k));
    RecallQuery q = RecallQuery::make(gauss.next(RecallStore::kDim), top_k);
    q.query_text = text;
    // Needed for the comparison: a reinforcement by the first recall would alter the records
    // before the second one scores them.
    q.skip_reinforce = true;
    auto plain = recall(*s.e, q);
    auto explained = recall_explained(*s.e, q);
    ASSERT_TRUE(plain) << plain.error().message;
    ASSERT_TRUE(explained) << explained.error().message;
    ASSERT_EQ(plain->size(), explained->results.size());
    for (std::size_t idx = 0; idx < plain->size(); ++idx) {
      const RecallResult& a = (*plain)[idx];
      const RecallResult& b = explained->results[idx];
      EXPECT_EQ(a.rid, b.rid);
      // Exact equality, with no tolerance: both recalls must do the same arithmetic.
      EXPECT_EQ(a.score, b.score);
      EXPECT_EQ(a.why_retrieved, b.why_retrieved);
      EXPECT_EQ(a.best_span, b.best_span);
    }
    EXPECT_FALSE(explained->explain.pool.empty());
    // If the pool fitted within that reach, both recalls would rank the same candidates and the
    // top_k 2 cases would not test the shortened ranking.
    if (top_k == 2) EXPECT_GT(explained->explain.pool.size(), diversify_reach(top_k));  // the pool runs past the head
  }
}

TEST(RecallExplain, SpanRecordsQueryLengthNotText) {
  RecallStore s;
  s.add("one memory", 0.9);
  diag::CaptureSink sink;
  RecallQuery q = ask();
  q.query_text = "secret plan";
  ASSERT_TRUE(recall_explained(*s.e, q));
  bool seen = false;
  for (const diag::Event& ev : sink.events()) {
    // Looks through the text fields of every captured event, not only those of the span, since a
    // nested step could carry the query too.
    for (const diag::Field& f : ev.fields)
      if (const auto* v = std::get_if<std::string>(&f.value)) {
        EXPECT_EQ(v->find("secret"), std::string::npos) << f.name;
      }
    if (ev.message == "span enter" && ev.span == "recall_explained") {
      seen = true;
      const auto* len = diag::field(ev, "query_len");
      ASSERT_NE(len, nullptr);
      // "secret plan" is 11 bytes long: 6, a space and 4.
      EXPECT_EQ(std::get<std::uint64_t>(*len), 11U);
      // Pins the number of fields, so a field added to the span must be accounted for here.
      EXPECT_EQ(ev.fields.size(), 13U);
    }
  }
  // Fails when the span was never entered, in which case the length checks above would not have
  // run.
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace velmoradb
