#include "engine/recall/admission.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/scoring.hpp"
#include "engine/engine.hpp"
#include "engine/index/search_state.hpp"
#include "engine/recall/candidate_vectors.hpp"
#include "engine/recall/pool_slots.hpp"
#include "engine/recall/recall_internal.hpp"
#include "vector/delta_index.hpp"

namespace velmoradb {
namespace {

// The rid buffers of candidates this thread's recalls dropped, for the candidates it admits
// next. A pool admits a thousand candidates and more and keeps top_k, and a rid is longer than
// a string's inline room, so without them every admission allocates its rid. Per thread, and
// never handed to another: a lane worker's admissions allocate their own. Bounded, so that a
// thread that once ran a huge pool keeps no more than this.
constexpr std::size_t kSpareRidsMax = 4096;
thread_local std::vector<std::string> t_spare_rids;

// `rid` into a default-made candidate's rid, in a spare buffer when there is one.
void assign_rid(std::string& out, std::string_view rid) {
  if (out.capacity() < rid.size() && !t_spare_rids.empty()) {
    out = std::move(t_spare_rids.back());
    t_spare_rids.pop_back();
  }
  out.assign(rid);
}

// Fills a default-made candidate: the lanes build theirs in the pool's own slot, so that no
// candidate is moved on its way in.
void fill_admitted(RecallCandidate& c, std::string_view rid, const RecordMeta& m, double s, double now, double sentiment,
                   const LearnedWeights& w) {
  const Freshness fr = freshness_factors(m.created_at, m.importance, now);
  const CandidateScore scored = score_candidate_parts(s, fr.decay, fr.recency, m.importance, m.valence, sentiment, w);
  assign_rid(c.rid, rid);
  c.created_at = m.created_at;
  c.importance = m.importance;
  c.valence = m.valence;
  c.score = scored.score;
  c.scores = RecallScores{s,
                          fr.decay,
                          fr.recency,
                          m.importance,
                          0.0,
                          scored.valence_multiplier,
                          ScoreContributions{w.w_sim * s, 0.25 * w.w_decay * fr.decay, 0.25 * w.w_recency * fr.recency,
                                             scored.gate * w.alpha_imp * std::min(m.importance, 1.0), 0.0}};
  c.certainty = m.certainty;
  c.signals_deferred = true;
}

// Brings into the CPU caches the lookup-table lines a run of finds of `hits` reads first. In a
// store of a hundred thousand records each misses; a loop of finds waits for one miss after the
// other. Issued for every hit before the finds, the misses of different hits overlap. Nothing
// is decided here.
void warm_meta_lookups(const RecordMetaView& map, const std::vector<VectorHit>& hits) {
  for (const VectorHit& h : hits) map.prefetch(h.rid);
}

}  // namespace

void drop_pool_tail(std::vector<RecallCandidate>& pool, std::size_t keep) {
  if (pool.size() <= keep) return;
  if (t_spare_rids.capacity() == 0) t_spare_rids.reserve(kSpareRidsMax);
  for (std::size_t pos = keep; pos < pool.size() && t_spare_rids.size() < kSpareRidsMax; ++pos)
    if (pool[pos].rid.capacity() > std::string().capacity()) t_spare_rids.push_back(std::move(pool[pos].rid));
  pool.resize(keep);
}

bool recall_filter(const RecordMeta& m, const RecallQuery& q) {
  if (q.include_consolidated) {
    if (m.consolidation_status != "active" && m.consolidation_status != "consolidated") return false;
  } else if (m.consolidation_status != "active") {
    return false;
  }
  if (q.memory_type && m.memory_type != *q.memory_type) return false;
  if (q.time_window && (q.time_window->first > m.created_at || m.created_at > q.time_window->second)) return false;
  if (q.namespace_ && m.namespace_ != *q.namespace_) return false;
  if (q.domain && m.domain != *q.domain) return false;
  if (q.source && m.source != *q.source) return false;
  if (q.certainty_min && *q.certainty_min > m.certainty) return false;
  return true;
}

std::pair<double, double> fallback_floors(std::size_t cached_records) {
  return cached_records <= 5000 ? std::make_pair(0.7, 0.2) : std::make_pair(0.5, 0.15);
}

RecallCandidate admit_candidate_deferred(std::string_view rid, const RecordMeta& m, double s, double now,
                                         double sentiment, const LearnedWeights& w) {
  RecallCandidate c;
  fill_admitted(c, rid, m, s, now, sentiment, w);
  return c;
}

void append_admitted(std::vector<RecallCandidate>& pool, std::string_view rid, const RecordMeta& m, double similarity,
                     double now, double query_sentiment, const LearnedWeights& w) {
  fill_admitted(pool.emplace_back(), rid, m, similarity, now, query_sentiment, w);
}

// The admission texts come from the very values they were computed from at admission: no
// stage changes a candidate's similarity, recency, decay or valence.
std::vector<std::string> admission_texts(const RecallCandidate& c) {
  return explain_signals(c.scores.similarity, c.scores.recency, c.scores.decay, c.valence);
}

void write_deferred_signals(RecallCandidate& c) {
  if (!c.signals_deferred) return;
  c.signals_deferred = false;
  std::vector<std::string> why = admission_texts(c);
  if (c.why_retrieved.empty()) {
    c.why_retrieved = std::move(why);
    return;
  }
  why.insert(why.end(), std::make_move_iterator(c.why_retrieved.begin()), std::make_move_iterator(c.why_retrieved.end()));
  c.why_retrieved = std::move(why);
}

RecallCandidate admit_candidate(const std::string& rid, const RecordMeta& m, double s, double now, double sentiment,
                                const LearnedWeights& w) {
  RecallCandidate c = admit_candidate_deferred(rid, m, s, now, sentiment, w);
  write_deferred_signals(c);
  return c;
}

void admit_vector_hits(const AttemptContext& ctx, const std::vector<VectorHit>& hits,
                       std::vector<RecallCandidate>& pool) {
  ctx.e.meta_cache.read([&](const RecordMetaView& map) {
    // The hits' entries are looked up first, in a loop of lookups alone, so that the cache
    // misses of a large map overlap; then the candidates are built in hit order.
    warm_meta_lookups(map, hits);
    std::vector<const RecordMeta*> metas(hits.size(), nullptr);
    for (std::size_t idx = 0; idx < hits.size(); ++idx) {
      auto m = map.find(hits[idx].rid);
      if (m != map.end()) metas[idx] = &m->second;
    }
    for (std::size_t idx = 0; idx < hits.size(); ++idx) {
      if (metas[idx] == nullptr || !recall_filter(*metas[idx], ctx.q)) continue;
      double s = 1.0 - hits[idx].distance;
      if (std::isnan(s) || s < 0.0) s = 0.0;
      append_admitted(pool, hits[idx].rid, *metas[idx], s, ctx.now, ctx.sentiment, ctx.weights);
      pool.back().mark(RecallLane::Vector);
    }
  });
}

Status admit_fallback(const AttemptContext& ctx, PoolSlots& slots) {
  const auto [imp_floor, sim_floor] = fallback_floors(ctx.e.meta_cache.size());
  std::vector<RecallCandidate>& pool = slots.pool();
  LaneRecorder* const trace = ctx.trace;
  // The collected records as the cache's own keys and entries: valid only while the walk's
  // lock is held. `rids` holds copies of the keys, made only when the lane has to give the
  // lock back for a database read.
  // `hashes` holds each collected rid's pool-table hash, taken once by the walk's lookup and
  // handed to its admission.
  std::vector<std::string_view> keys;
  std::vector<const RecordMeta*> metas;
  std::vector<std::uint64_t> hashes;
  std::vector<std::string> rids;
  const std::shared_ptr<const SearchState> vec_snap = ctx.e.current_search_state();
  const bool from_index = index_vectors_usable(ctx.e, *vec_snap);
  keys.reserve(kFallbackCap);
  metas.reserve(kFallbackCap);
  hashes.reserve(kFallbackCap);
  CandidateVectors vectors;
  std::vector<std::size_t> unread;
  bool scored = false;
  auto admit = [&](std::string_view rid, std::uint64_t hash, const RecordMeta& m, double s) {
    slots.admit(rid, hash, m, s, ctx.now, ctx.sentiment, ctx.weights);
    pool.back().mark(RecallLane::Fallback);
    if (trace) trace->added("importance_fallback", std::string(rid));
  };
  slots.make_room(kFallbackCap);
  // The cache's importance index walks records in the cap's own order (importance descending,
  // rid ascending), so the first kFallbackCap that pass are the capped collection and the walk
  // stops there instead of visiting every record.
  ctx.e.meta_cache.walk_by_importance_batched(
      imp_floor,
      [&](std::span<const RecordMetaCache::Entry* const> batch) {
        // The rids' own bytes are fetched for the whole batch before the first is hashed.
        for (const RecordMetaCache::Entry* entry : batch) __builtin_prefetch(entry->first.data());
        for (const RecordMetaCache::Entry* entry : batch) {
          if (keys.size() == kFallbackCap) return false;
          if (!recall_filter(entry->second, ctx.q)) continue;
          const std::uint64_t hash = PoolSlots::hash_of(entry->first);
          if (slots.contains(entry->first, hash)) continue;
          keys.push_back(entry->first);
          metas.push_back(&entry->second);
          hashes.push_back(hash);
        }
        return keys.size() < kFallbackCap;
      },
      [&] {
        // When the index holds every collected vector, the lane needs no database read and is
        // scored in this same read hold: the entries just walked are still there, unchanged.
        // Otherwise the lock is given back for the read, and the records are looked up again
        // afterwards.
        if (from_index && !keys.empty()) {
          // The vectors are scored where the index holds them, under its read lock.
          const std::vector<double> sims = similarities_in_index(*vec_snap->index, keys, ctx.q.query_embedding);
          if (!sims.empty()) {
            for (std::size_t idx = 0; idx < keys.size(); ++idx) {
              if (sims[idx] < sim_floor) continue;
              admit(keys[idx], hashes[idx], *metas[idx], sims[idx]);
            }
            scored = true;
            return;
          }
        }
        vectors = absent_vectors(keys.size());
        if (from_index && !keys.empty())
          unread = fill_from_index(*vec_snap->index, std::span<const std::string_view>(keys), vectors);
        rids.assign(keys.begin(), keys.end());
      });
  keys.clear();
  metas.clear();
  if (!scored && !rids.empty()) {
    if (!from_index) unread = every_position(rids.size());
    if (Status st = fill_from_database(ctx.e, std::span<const std::string>(rids), unread, vectors); !st)
      return std::unexpected(st.error());
    ctx.e.meta_cache.read([&](const RecordMetaView& map) {
      for (std::size_t idx = 0; idx < rids.size(); ++idx) {
        if (!vectors.has(idx)) continue;
        auto m = map.find(rids[idx]);
        if (m == map.end()) continue;
        const std::span<const float> v = vectors.at(idx);
        const double s =
            cosine_similarity(ctx.q.query_embedding.data(), ctx.q.query_embedding.size(), v.data(), v.size());
        if (s < sim_floor) continue;
        admit(rids[idx], hashes[idx], m->second, s);
      }
    });
  }
  if (trace) trace->ran("importance_fallback", LaneCount::AddedRids);
  return {};
}

Status visit_admissible(VelmoraDB& e, const RecallQuery& q, const std::vector<std::string>& rids,
                        const std::function<void(std::size_t, const RecordMeta&, double)>& visit) {
  if (rids.empty()) return {};
  auto vectors = load_candidate_vectors(e, rids);
  if (!vectors) return std::unexpected(vectors.error());
  e.meta_cache.read([&](const RecordMetaView& map) {
    std::vector<const RecordMeta*> metas(rids.size(), nullptr);
    for (std::size_t idx = 0; idx < rids.size(); ++idx) {
      auto m = map.find(rids[idx]);
      if (m != map.end()) metas[idx] = &m->second;
    }
    for (std::size_t idx = 0; idx < rids.size(); ++idx) {
      if (metas[idx] == nullptr || !recall_filter(*metas[idx], q) || !vectors->has(idx)) continue;
      const std::span<const float> v = vectors->at(idx);
      visit(idx, *metas[idx], cosine_similarity(q.query_embedding.data(), q.query_embedding.size(), v.data(), v.size()));
    }
  });
  return {};
}

Status visit_admissible_rowids(
    VelmoraDB& e, const RecallQuery& q, std::span<const std::int64_t> rowids, const std::vector<std::string>& rids,
    const std::function<void(std::size_t, std::string_view, const RecordMeta&, double)>& visit) {
  assert(rowids.size() == rids.size() && "a rowid per rid");
  if (rids.empty()) return {};
  const std::shared_ptr<const SearchState> snap = e.current_search_state();
  bool visited = false;
  if (index_vectors_usable(e, *snap)) {
    e.meta_cache.visit_rowid_entries(rowids, [&](std::span<const RecordMetaCache::Entry* const> entries) {
      std::vector<std::string_view> keys;
      std::vector<std::uint32_t> at;  // the position of each key among the rowids
      keys.reserve(entries.size());
      at.reserve(entries.size());
      for (std::size_t idx = 0; idx < entries.size(); ++idx) {
        if (entries[idx] == nullptr || !recall_filter(entries[idx]->second, q)) continue;
        keys.push_back(entries[idx]->first);
        at.push_back(static_cast<std::uint32_t>(idx));
      }
      if (keys.empty()) {
        visited = true;
        return;
      }
      // Empty when some record's vector is not in the index: the plain visit reads it.
      const std::vector<double> sims = similarities_in_index(*snap->index, keys, q.query_embedding);
      if (sims.empty()) return;
      for (std::size_t k = 0; k < keys.size(); ++k) visit(at[k], keys[k], entries[at[k]]->second, sims[k]);
      visited = true;
    });
  }
  if (visited) return {};
  return visit_admissible(e, q, rids,
                          [&](std::size_t idx, const RecordMeta& m, double s) { visit(idx, rids[idx], m, s); });
}

}  // namespace velmoradb
