// The two fusion rules that weigh a pooled candidate by the lanes that found it (its lane
// bits, never its why_retrieved texts): the agreement factor of candidates two lanes or more
// found, and the per-lane quotas of the sorted pool. Private to engine/recall.
//
// Pure functions of the pool and the tuning: no lock, no read, any thread. The floating-point
// operations of the agreement factor are part of every stored score: keep their order.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/recall/recall.hpp"

namespace velmoradb {

// Candidates found by two lanes or more of vector, full-text, claims and graph gain the
// agreement factor exp(ln(max(budget, 1)) x pw_agreement x prior_weight_scale x min(n - 1, 2) x
// 0.5), and their lane count in agreement_lanes (which gives the served candidate the note
// "multi-lane agreement ({} lanes)").
void apply_lane_agreement(std::vector<RecallCandidate>& pool, const RecallTuning& t);
// Per-lane caps of the sorted pool (nothing when every quota is 1): floor(top_k x quota), at
// least 1 for a quota above 0; a candidate counts against its first lane of lexical
// (full-text), vector, claims, graph, else exploration, and one over its lane's cap leaves the
// pool. The order of the others stays.
void apply_lane_quotas(std::vector<RecallCandidate>& pool, std::uint64_t top_k, const RecallTuning& t);
// Whether some quota is below 1, so that apply_lane_quotas walks the whole sorted pool.
[[nodiscard]] bool lane_quotas_apply(const RecallTuning& t);

}  // namespace velmoradb
