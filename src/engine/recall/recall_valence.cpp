// Two small lanes that run after the full-text and claims lanes:
// - the valence lane answers emotionally charged queries with important memories of the same
//   emotional sign, found by a scan of the cached metadata (no SQL);
// - the lexical rescue is the last resort of a weak pool: one broad full-text query over the
//   query's keywords, their stems and irregular verb forms, most important matches first.
// Both add only records not yet pooled, score with score_candidate times a lane lift, and
// never hold the metadata-cache lock while SQL runs.
#include "engine/recall/recall_valence.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/scoring.hpp"
#include "engine/engine.hpp"
#include "engine/recall/candidate_vectors.hpp"
#include "engine/recall/keywords.hpp"
#include "engine/recall/lexical.hpp"
#include "engine/recall/pool_slots.hpp"
#include "engine/recall/recall_internal.hpp"

namespace velmoradb {
namespace {

// A lane's candidate: the vector lane's admission, its score lifted by `lift_x` and its lane
// bit set (which gives it the lane's signal when it is served).
RecallCandidate lane_candidate(const AttemptContext& ctx, const std::string& rid, const RecordMeta& m, double similarity,
                               double lift_x, RecallLane lane) {
  RecallCandidate c = admit_candidate_deferred(rid, m, similarity, ctx.now, ctx.sentiment, ctx.weights);
  c.score *= lane_lift(lift_x, ctx.tuning.lane_lift_max);
  c.mark(lane);
  return c;
}

double similarity_to(const RecallQuery& q, std::span<const float> v) {
  return cosine_similarity(q.query_embedding.data(), q.query_embedding.size(), v.data(), v.size());
}

}  // namespace

bool valence_scan_filter(const std::string& rid, const RecordMeta& m, const ValenceScanContext& ctx) {
  return m.consolidation_status == "active" && !ctx.pooled.contains(rid) && std::abs(m.valence) >= 0.4 &&
         m.valence * ctx.sentiment > 0.0 && m.importance >= 0.5 && recall_filter(m, ctx.q);
}

Status valence_scan_lane(const AttemptContext& ctx, std::vector<RecallCandidate>& pool) {
  if (!(std::abs(ctx.sentiment) > 0.5)) {
    if (ctx.trace)
      ctx.trace->never_ran("valence_scan",
                           fmt::format("query_sentiment {:.2f} inside neutral band (|s| <= 0.5)", ctx.sentiment));
    return {};
  }
  if (ctx.trace) ctx.trace->ran("valence_scan", LaneCount::AddedRids);
  // The pool's index lives only for the walk: the lane appends after it.
  std::vector<std::string> rids;
  {
    const PoolSlots pooled(pool);
    const ValenceScanContext filter{pooled, ctx.sentiment, ctx.q};
    // The cache's valence index holds every record the filter can keep (|valence| >= 0.4,
    // importance >= 0.5), in the lane's own order: round(|valence| x importance x 1e6)
    // descending, then rid ascending. So the first records of the walk that pass the filter
    // are the strongest ones, and the walk stops at the lane's limit instead of visiting every
    // record.
    ctx.e.meta_cache.walk_by_valence(ctx.sentiment, [&](const std::string& rid, const RecordMeta& m) {
      if (valence_scan_filter(rid, m, filter)) rids.push_back(rid);
      return rids.size() < kValenceLaneLimit;
    });
  }
  if (rids.empty()) return {};

  auto vectors = load_candidate_vectors(ctx.e, rids);
  if (!vectors) return std::unexpected(vectors.error());
  ctx.e.meta_cache.read([&](const RecordMetaView& map) {
    for (std::size_t idx = 0; idx < rids.size(); ++idx) {
      const std::string& rid = rids[idx];
      auto m = map.find(rid);
      if (m == map.end() || !vectors->has(idx)) continue;
      const double x = similarity_to(ctx.q, vectors->at(idx));
      if (x < ctx.tuning.valence_min_sim) continue;
      pool.push_back(lane_candidate(ctx, rid, m->second, x, std::abs(m->second.valence) * m->second.importance,
                                    RecallLane::Valence));
      if (ctx.trace) ctx.trace->added("valence_scan", rid);
    }
  });
  return {};
}

std::span<const std::string_view> rescue_stop_words() {
  return std::span<const std::string_view>(keyword_stop_words()).first(56);
}

std::vector<std::string> extract_rescue_keywords(std::string_view text) {
  return extract_keywords_except(text, rescue_stop_words());
}

std::string rescue_match_expression(const std::vector<std::string>& keywords) {
  std::string out;
  for (const std::string& k : keywords) {
    for (const std::string& term : keyword_terms(k)) {
      if (!out.empty()) out += " OR ";
      out += term;
    }
  }
  return out;
}

double best_pool_score(const std::vector<RecallCandidate>& pool) {
  double best = 0.0;
  for (const RecallCandidate& c : pool)
    if (!std::isnan(c.score) && c.score > best) best = c.score;
  return best;
}

Status lexical_rescue_lane(const AttemptContext& ctx, std::vector<RecallCandidate>& pool) {
  if (!ctx.q.query_text || !(best_pool_score(pool) < kRescueThreshold)) return {};
  const std::vector<std::string> keywords = extract_rescue_keywords(*ctx.q.query_text);
  if (keywords.empty()) return {};
  const std::string match = rescue_match_expression(keywords);

  // The matches come from the full-text lane's reader (the in-memory mirror when it can answer);
  // its terms are quoted, so a failure is the store's, and it fails the recall.
  auto matched = fts_rids_by_importance(ctx.e, match, ctx.q.memory_type, ctx.q.namespace_, kRescueRowLimit);
  if (!matched) return std::unexpected(matched.error());
  std::vector<std::string> found = std::move(*matched);
  // The rids not pooled yet, in order (a repeated one stays repeated); the pool's index lives
  // only for this filter, since the lane appends after it.
  std::vector<std::string> fresh;
  {
    const PoolSlots pooled(pool);
    for (std::string& rid : found)
      if (!pooled.contains(rid)) fresh.push_back(std::move(rid));
  }
  if (fresh.empty()) return {};

  auto vectors = load_candidate_vectors(ctx.e, fresh);
  if (!vectors) return std::unexpected(vectors.error());
  ctx.e.meta_cache.read([&](const RecordMetaView& map) {
    for (std::size_t idx = 0; idx < fresh.size(); ++idx) {
      const std::string& rid = fresh[idx];
      auto m = map.find(rid);
      if (m == map.end() || !recall_filter(m->second, ctx.q)) continue;
      if (!vectors->has(idx)) continue;
      const double x = similarity_to(ctx.q, vectors->at(idx));
      if (x < ctx.tuning.cold_min_sim) continue;
      pool.push_back(lane_candidate(ctx, rid, m->second, x, m->second.importance, RecallLane::Rescue));
    }
  });
  return {};
}

}  // namespace velmoradb
