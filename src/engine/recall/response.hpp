// Recall with response: one ordinary recall wrapped in an assessment of how well it answered
// (confidence, plain-language reasons, hints for a better query, coverage), and the grading
// request that feeds the learning loop: at most two served records per response, and a
// (query, record) pair is proposed at most once over the life of the store (`label_requests`
// is never pruned), so a caller that skips a request is never asked again.
//
// Recall refine: a follow-up query blended into an earlier query vector, answered by recall
// with response without reinforcement, minus the records the earlier recall served.
//
// Locks: the metadata-cache read lock, the graph read lock and the writer lock one after
// another, never two at once; callers hold no engine lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "engine/recall/recall.hpp"

namespace velmoradb {

struct VelmoraDB;

struct RetrievalSummary {
  double top_similarity = 0.0;
  double score_spread = 0.0;
  std::vector<std::string> sources_used;  // of "hnsw", "fts5", "graph", "valence", in that order
  std::uint64_t candidate_count = 0;
};

struct RecallHint {
  std::string hint_type;  // structural, specificity, entity, time_range, keyword, domain, memory_type
  std::string suggestion;
  std::vector<std::string> related_entities;  // only the entity hint has any
};

enum class RecallOutcome : std::uint8_t { Matched, BelowThreshold, NoMatchingRecord };
[[nodiscard]] std::string_view recall_outcome_text(RecallOutcome o);

struct RecallCoverage {
  std::optional<std::string> namespace_;
  std::optional<std::string> memory_type;
  std::uint64_t candidate_count = 0;
  double threshold_tau = 0.0;
  double top_similarity = 0.0;
  RecallOutcome outcome = RecallOutcome::NoMatchingRecord;
  std::vector<std::string> label_request;  // at most 2, in the order chosen
};

struct RecallResponse {
  std::vector<RecallResult> results;
  double confidence = 0.0;
  std::vector<std::string> certainty_reasons;
  RetrievalSummary retrieval_summary;
  std::vector<RecallHint> hints;  // empty when the confidence is 0.6 or more
  RecallCoverage coverage;
};

// The recall request of recall with response: the recall's own request with only the
// certainty floor, the explicit order and the superseded switch kept out of reach, so that
// the recall it runs always has them at their defaults (no floor, relevance order, superseded
// records left out).
struct ResponseQuery : private RecallQuery {
  using RecallQuery::query_embedding;
  using RecallQuery::top_k;
  using RecallQuery::time_window;
  using RecallQuery::memory_type;
  using RecallQuery::include_consolidated;
  using RecallQuery::expand_entities;
  using RecallQuery::query_text;
  using RecallQuery::skip_reinforce;
  using RecallQuery::namespace_;
  using RecallQuery::domain;
  using RecallQuery::source;

  // The recall request this one stands for.
  [[nodiscard]] const RecallQuery& recall_query() const { return *this; }
};

// Recall errors unchanged; Database when the learned weights cannot be loaded (the recall has
// run by then, with its impressions and reinforcement). A failure while proposing label
// requests is not an error: the response carries no request and the proposals of that call are
// rolled back (one savepoint), so no pair is marked as asked that the caller never saw.
[[nodiscard]] Result<RecallResponse> recall_with_response(VelmoraDB& e, const ResponseQuery& q);

// 0.4 x original + 0.6 x refinement over the shorter length (f32), normalised to unit length
// unless its norm is 1e-9 or less.
[[nodiscard]] std::vector<float> blend_refinement_embedding(std::span<const float> original,
                                                            std::span<const float> refinement);
// recall_with_response on the blend (no time window, type, text or entity expansion, no
// reinforcement), then every result named in `original_rids` removed; the rest of the response
// describes the results before the removal. Errors of recall with response unchanged.
[[nodiscard]] Result<RecallResponse> recall_refine(VelmoraDB& e, std::span<const float> original_embedding,
                                                   std::span<const float> refinement_embedding,
                                                   const std::vector<std::string>& original_rids, std::uint64_t top_k,
                                                   const std::optional<std::string>& namespace_,
                                                   const std::optional<std::string>& domain,
                                                   const std::optional<std::string>& source);

}  // namespace velmoradb
