// Every field of a served recall result as JSON, numbers as their IEEE bit patterns, so that two
// builds' results can be compared byte for byte (bench_recall's and bench_recall_dump's dumps).
#pragma once

#include <nlohmann/json.hpp>

#include "base/scoring.hpp"
#include "engine/recall/recall.hpp"

namespace velmoradb::bench {

// Everything a served result carries besides its rid, score and why_retrieved.
inline nlohmann::json served_fields(const RecallResult& r) {
  nlohmann::json span = nullptr;
  if (r.best_span) span = nlohmann::json::array({r.best_span->start, r.best_span->end});
  return nlohmann::json::array(
      {r.type, r.namespace_, r.domain, r.source, r.emotional_state ? nlohmann::json(*r.emotional_state) : nullptr,
       f64_bits_hex(r.created_at), f64_bits_hex(r.importance), f64_bits_hex(r.valence), f64_bits_hex(r.certainty),
       nlohmann::json::array({f64_bits_hex(r.scores.similarity), f64_bits_hex(r.scores.decay),
                              f64_bits_hex(r.scores.recency), f64_bits_hex(r.scores.importance),
                              f64_bits_hex(r.scores.graph_proximity), f64_bits_hex(r.scores.valence_multiplier),
                              f64_bits_hex(r.scores.contributions.similarity), f64_bits_hex(r.scores.contributions.decay),
                              f64_bits_hex(r.scores.contributions.recency),
                              f64_bits_hex(r.scores.contributions.importance),
                              f64_bits_hex(r.scores.contributions.graph_proximity)}),
       r.text, r.metadata.dump(), r.superseded, r.superseded_by ? nlohmann::json(*r.superseded_by) : nullptr,
       r.disputed_with, r.aged_last_verified ? nlohmann::json(f64_bits_hex(*r.aged_last_verified)) : nullptr, span,
       r.lanes});
}

// A served result whole: rid, score bits, why_retrieved, then served_fields.
inline nlohmann::json result_line(const RecallResult& r) {
  return nlohmann::json::array({r.rid, f64_bits_hex(r.score), r.why_retrieved, served_fields(r)});
}

}  // namespace velmoradb::bench
