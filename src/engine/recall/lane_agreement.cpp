/*
 * Adjusts a fused pool by which lanes found each candidate, both rules reading the same four lane
 * bits. The agreement rule scales scores in place and does not reorder, so the pool needs sorting
 * before the quota rule. That one walks from the front and keeps the earliest candidates of each
 * lane until its cap is full.
 */
#include "engine/recall/lane_agreement.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <utility>

namespace velmoradb {
namespace {

struct Lanes {
  bool vector, lexical, claims, graph;
};
Lanes candidate_lanes(const RecallCandidate& c) {
  return Lanes{c.found_by(RecallLane::Vector), c.found_by(RecallLane::FullText), c.found_by(RecallLane::Claims),
               c.found_by(RecallLane::Graph)};
}

}  // namespace

void apply_lane_agreement(std::vector<RecallCandidate>& pool, const RecallTuning& t) {
  for (RecallCandidate& c : pool) {
    const Lanes l = candidate_lanes(c);
    const int n = int(l.vector) + int(l.lexical) + int(l.claims) + int(l.graph);
    if (n < 2) continue;
    // Two lanes give half the full exponent, three or four the whole of it. A budget of 1 or less
    // has logarithm 0 and leaves the score unchanged, though the lane count is still recorded.
    c.score *= std::exp(std::log(std::max(t.budget, 1.0)) * t.pw_agreement * t.prior_weight_scale() *
                        std::min(n - 1, 2) * 0.5);
    c.agreement_lanes = static_cast<std::uint8_t>(n);
  }
}

bool lane_quotas_apply(const RecallTuning& t) {
  const double quotas[5] = {t.quota_lexical, t.quota_vector, t.quota_claims, t.quota_graph, t.quota_exploration};
  return !std::all_of(std::begin(quotas), std::end(quotas), [](double q) { return q == 1.0; });
}

void apply_lane_quotas(std::vector<RecallCandidate>& pool, std::uint64_t top_k, const RecallTuning& t) {
  const double quotas[5] = {t.quota_lexical, t.quota_vector, t.quota_claims, t.quota_graph, t.quota_exploration};
  if (pool.empty() || !lane_quotas_apply(t)) return;
  std::uint64_t caps[5];
  for (int idx = 0; idx < 5; ++idx) {
    if (quotas[idx] == 1.0) {
      caps[idx] = std::numeric_limits<std::uint64_t>::max();
    } else {
      caps[idx] = static_cast<std::uint64_t>(std::floor(static_cast<double>(top_k) * quotas[idx]));
      // With top_k 10, a quota of 0.25 caps at 2 and 0.05 floors to 0 but is raised to 1; a quota
      // of 0 shuts the lane out.
      if (quotas[idx] > 0.0 && caps[idx] == 0) caps[idx] = 1;
    }
  }
  std::uint64_t counts[5] = {0, 0, 0, 0, 0};
  std::vector<RecallCandidate> kept;
  kept.reserve(pool.size());
  for (RecallCandidate& c : pool) {
    const Lanes l = candidate_lanes(c);
    // The indexes must match the order of `quotas`.
    const int lane = l.lexical ? 0 : l.vector ? 1 : l.claims ? 2 : l.graph ? 3 : 4;
    if (counts[lane] < caps[lane]) {
      ++counts[lane];
      kept.push_back(std::move(c));
    }
  }
  pool = std::move(kept);
}

}  // namespace velmoradb
