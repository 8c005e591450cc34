// The explain trace of one recall attempt: the lanes' reports, the fused pool with its ranks,
// and which rows survived into the results.
#include "engine/recall/recall_explain.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <fmt/format.h>

#include "base/scoring.hpp"
#include "base/total_order.hpp"
#include "engine/recall/recall_internal.hpp"

namespace velmoradb {
namespace {

// These texts are copied into the trace as prose and steer no ranking, so a change to the rank
// order or the score formula has to be repeated here by hand.
constexpr std::string_view kComparatorShort = "rank_cmp: score quantized at 1e-6 desc, rid asc";
constexpr std::string_view kComparator = "rank_cmp: score quantized at 1e-6 desc, rid asc (every recall-path selection)";
constexpr std::string_view kEmptyAlgebra = "empty index short-circuit \u2014 no scoring ran";
constexpr std::string_view kScoreAlgebra =
    "score = w_sim*similarity*freshness_mult(decay,recency) * importance_mult * valence_multiplier, plus additive "
    "lane boosts (keyword; graph is MULTIPLICATIVE via graph_mult since 2026-08-13) and reserve/claims lifts to "
    "cutoff+eps. scores.contributions are per-signal DIAGNOSTIC MAGNITUDES on these mixed terms and do NOT sum to "
    "score \u2014 do not derive arithmetic from them.";

}  // namespace

// A second report for the same lane replaces the first, so the last call wins. The given number is
// used as the count unless the count kind is AddedRids or PoolRows, which fused_pool_trace works
// out itself.
void LaneRecorder::ran(std::string_view lane, LaneCount how, std::uint64_t given) {
  reports_.insert_or_assign(std::string(lane), Report{true, how, given, std::nullopt});
}

void LaneRecorder::never_ran(std::string_view lane, std::string reason) {
  reports_.insert_or_assign(std::string(lane), Report{false, LaneCount::Given, 0, std::move(reason)});
}

// Rids are kept as a set, so a memory added twice by one lane counts once.
void LaneRecorder::added(std::string_view lane, const std::string& rid) {
  auto it = added_.find(lane);
  if (it == added_.end()) it = added_.emplace(std::string(lane), std::unordered_set<std::string>{}).first;
  it->second.insert(rid);
}

bool LaneRecorder::was_added(std::string_view lane, const std::string& rid) const {
  auto it = added_.find(lane);
  return it != added_.end() && it->second.count(rid) > 0;
}

std::size_t LaneRecorder::added_count(std::string_view lane) const {
  auto it = added_.find(lane);
  return it == added_.end() ? 0 : it->second.size();
}

// A null recorder means that no trace is wanted. For a lane that runs, only the way of counting is
// recorded here; the number is taken later from the fused pool.
void report_gate(LaneRecorder* rec, std::string_view lane, bool runs, std::string_view reason) {
  if (rec == nullptr) return;
  if (runs)
    rec->ran(lane, LaneCount::PoolRows);
  else
    rec->never_ran(lane, std::string(reason));
}

LaneTrace lane_trace_new(std::string status, std::uint64_t candidates, std::optional<std::string> reason) {
  return LaneTrace{std::move(status), candidates, std::move(reason)};
}

double score_q(double score) { return std::round(score * 1e6) / 1e6; }

RecallExplain empty_index_trace() {
  RecallExplain t;
  t.lanes.emplace("vector", lane_trace_new("ran_empty", 0));
  t.comparator = kComparatorShort;
  t.score_algebra = kEmptyAlgebra;
  return t;
}

// These names must equal the lane names given to the recorder: PoolRows counts compare the two as
// text, and a mismatch would count zero rows.
std::vector<std::string> lanes_admitted(const RecallCandidate& c) {
  // The trace's names of the lanes, in its fixed order.
  static constexpr std::pair<RecallLane, std::string_view> kNames[] = {
      {RecallLane::Vector, "vector"},
      {RecallLane::FullText, "fts"},
      {RecallLane::Claims, "claims"},
      {RecallLane::Graph, "graph"},
      {RecallLane::Rescue, "lexical_rescue"},
      {RecallLane::KeywordReserve, "keyword_reserve"},
      {RecallLane::Fallback, "importance_fallback"},
      {RecallLane::Valence, "valence_scan"},
      {RecallLane::Pack, "pack"},
  };
  std::vector<std::string> out;
  for (const auto& [lane, name] : kNames)
    if (c.found_by(lane)) out.emplace_back(name);
  return out;
}

// The pool must arrive in its final fused order, because a row's position is taken as its rank
// after fusion.
RecallExplain fused_pool_trace(const std::vector<RecallCandidate>& pool, const LexByRid& lex_by_rid,
                               const LaneRecorder& rec, double sentiment) {
  RecallExplain t;
  t.comparator = kComparator;
  t.score_algebra = kScoreAlgebra;
  t.query_sentiment = sentiment;

  std::vector<std::size_t> by_similarity(pool.size());
  std::iota(by_similarity.begin(), by_similarity.end(), std::size_t{0});
  // Integer keys keep the order consistent even for a NaN similarity, which plain double
  // comparison would not; equal keys fall back to the rid.
  std::stable_sort(by_similarity.begin(), by_similarity.end(), [&](std::size_t a, std::size_t b) {
    const std::int64_t ka = total_order_key(pool[a].scores.similarity);
    const std::int64_t kb = total_order_key(pool[b].scores.similarity);
    if (ka != kb) return ka > kb;
    return pool[a].rid < pool[b].rid;
  });
  std::vector<std::uint64_t> rank_pre(pool.size());
  // Inverts the sorted index list. Similarities 0.2, 0.9, 0.5 sort to indices 1, 2, 0, which gives
  // ranks 2, 0, 1 in pool order.
  for (std::size_t rank = 0; rank < by_similarity.size(); ++rank) rank_pre[by_similarity[rank]] = rank;

  t.pool.reserve(pool.size());
  for (std::size_t pos = 0; pos < pool.size(); ++pos) {
    const RecallCandidate& c = pool[pos];
    PoolEntryTrace row;
    row.rid = c.rid;
    row.score_q = score_q(c.score);
    row.similarity = c.scores.similarity;
    // Left unset for a record without a full-text score, which keeps it distinct from a score of
    // zero.
    if (auto it = lex_by_rid.find(c.rid); it != lex_by_rid.end()) row.lex = it->second;
    row.lanes_admitted = lanes_admitted(c);
    row.rank_pre_fusion = rank_pre[pos];
    row.rank_post_fusion = pos;
    t.pool.push_back(std::move(row));
  }

  // Runs after the rows are built, since PoolRows counts read their admitted lanes.
  for (const auto& [lane, report] : rec.reports()) {
    if (!report.ran) {
      t.lanes.insert_or_assign(lane, lane_trace_new("never_ran", 0, report.reason));
      continue;
    }
    std::uint64_t n = report.given;
    if (report.how == LaneCount::AddedRids) {
      n = rec.added_count(lane);
    } else if (report.how == LaneCount::PoolRows) {
      // A row admitted by several lanes counts for each of them, so the lane counts can add up to
      // more than the pool size.
      n = static_cast<std::uint64_t>(std::count_if(t.pool.begin(), t.pool.end(), [&](const PoolEntryTrace& row) {
        return std::find(row.lanes_admitted.begin(), row.lanes_admitted.end(), lane) != row.lanes_admitted.end();
      }));
    }
    t.lanes.insert_or_assign(lane, n > 0 ? lane_trace_new("ran", n) : lane_trace_new("ran_empty", 0));
  }

  // The check avoids dividing by zero. The fraction covers every record with a full-text score,
  // pooled or not: strengths 1.0, 0.9, 0.4 and 0.2 give 2/4 = 0.5.
  if (!lex_by_rid.empty()) {
    const auto near_best =
        std::count_if(lex_by_rid.begin(), lex_by_rid.end(), [](const auto& entry) { return entry.second >= 0.9; });
    t.bm25_near_best_fraction = static_cast<double>(near_best) / static_cast<double>(lex_by_rid.size());
  }
  return t;
}

void mark_selected(RecallExplain& trace, const std::vector<RecallResult>& results) {
  // The views borrow the rids of the results, which stay unchanged while the set is in use.
  std::unordered_set<std::string_view> chosen;
  for (const RecallResult& r : results) chosen.insert(r.rid);
  for (PoolEntryTrace& row : trace.pool) row.selected = chosen.count(row.rid) > 0;
}

Result<ExplainedRecall> recall_explained(VelmoraDB& e, const RecallQuery& q) {
  std::optional<RecallExplain> slot;
  auto results = run_recall(e, q, "recall_explained", &slot);
  if (!results) return std::unexpected(results.error());
  return ExplainedRecall{std::move(*results), slot ? std::move(*slot) : RecallExplain{}};
}

}  // namespace velmoradb
