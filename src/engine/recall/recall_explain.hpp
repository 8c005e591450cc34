// The explained recall: the same recall as `recall`, returned together with a trace of why it
// ranked what it did (which lanes ran and what each found, every candidate of the fused pool
// with its ranks before and after fusion, and the rank order and score formula in words).
//
// The trace describes exactly the attempt whose results are returned: it is built inside one
// attempt (after lane fusion, before diversification) and handed out only when that attempt
// succeeds, so a stale attempt leaves nothing behind. A plain recall builds none of it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "engine/recall/recall.hpp"

namespace velmoradb {

class LaneRecorder;
struct VelmoraDB;

struct LaneTrace {
  std::string status;           // "ran", "ran_empty" or "never_ran"
  std::uint64_t candidates = 0;  // 0 for "ran_empty" and "never_ran"
  std::optional<std::string> reason;  // only for "never_ran"
  bool operator==(const LaneTrace&) const = default;
};

// One candidate of the fused pool.
struct PoolEntryTrace {
  std::string rid;
  double score_q = 0.0;  // the fused score rounded to 6 decimals
  double similarity = 0.0;
  std::optional<double> lex;  // the full-text lane's strength, when it scored the record
  std::vector<std::string> lanes_admitted;
  std::uint64_t rank_pre_fusion = 0;   // position by similarity alone
  std::uint64_t rank_post_fusion = 0;  // position in the fused pool
  bool selected = false;               // among the returned results
};

struct RecallExplain {
  std::string comparator;
  std::string score_algebra;
  double query_sentiment = 0.0;
  std::optional<double> bm25_near_best_fraction;  // only when the full-text lane scored something
  std::map<std::string, LaneTrace> lanes;         // by lane name, byte order
  std::vector<PoolEntryTrace> pool;
};

struct ExplainedRecall {
  std::vector<RecallResult> results;
  RecallExplain explain;
};

[[nodiscard]] LaneTrace lane_trace_new(std::string status, std::uint64_t candidates,
                                       std::optional<std::string> reason = std::nullopt);
// round(score x 1e6) / 1e6, halves away from zero.
[[nodiscard]] double score_q(double score);

// The results of `recall` for the same request, and the trace of the attempt that produced
// them (the empty trace when no attempt filled it). Errors and locks as `recall`; no trace is
// returned with an error. Opens the span "recall_explained", which records the query's length,
// never its text.
[[nodiscard]] Result<ExplainedRecall> recall_explained(VelmoraDB& e, const RecallQuery& q);

// The trace of an attempt that found an empty index: only "vector", ran_empty.
[[nodiscard]] RecallExplain empty_index_trace();
// The trace of the fused pool (sorted, quotas applied), before diversification.
[[nodiscard]] RecallExplain fused_pool_trace(const std::vector<RecallCandidate>& pool, const LexByRid& lex_by_rid,
                                             const LaneRecorder& rec, double sentiment);
// Marks the pool rows whose rids are among `results`.
void mark_selected(RecallExplain& trace, const std::vector<RecallResult>& results);
// The lanes a candidate was admitted by (its lane bits), in the trace's fixed order.
[[nodiscard]] std::vector<std::string> lanes_admitted(const RecallCandidate& c);

}  // namespace velmoradb
