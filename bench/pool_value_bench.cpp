// What the recall pool's value costs: a pool of candidates admitted from cached metadata,
// ranked as fusion ranks it (the head diversification reads, every candidate moved once into
// its place) and cut to top_k, the served results built for the top_k alone, with two values:
//   today  RecallCandidate, as recall pools it: the score parts, the scored numbers, lane bits,
//          flags and the rid as text (admitted, ranked and served through recall's own calls);
//   slot   the same parts with a dense slot of the rid in place of its text.
//
//   bench_pool_value [pool=1500] [rounds=2000] [records=10000] [rids=uuid|short]
//
// Both admit the same records with the same scores (score_candidate_parts and
// freshness_factors) and must serve the same top_k rids in the same order: checked once. Each
// round runs the two in turn, alternately first, so that the machine's load falls on both.
// With `uuid` rids (36 characters, as the store makes them) every rid held as text allocates
// at admission; recall lends its rid buffers from one attempt to the next, so that is an upper
// bound. With `short` rids (the last 15 characters of each uuid, which a string holds in its own
// buffer) none allocates, as with the lent buffers: the figure a recall pays.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/scoring.hpp"
#include "base/total_order.hpp"
#include "base/uuid.hpp"
#include "bench_support.hpp"
#include "engine/index/state/cache.hpp"
#include "engine/recall/recall.hpp"

using namespace velmoradb;

namespace {

constexpr const char* kProgram = "bench_pool_value";
constexpr std::uint64_t kTopK = 10;
// How far into the ranked pool diversification reads at that top_k (ten times it).
constexpr std::size_t kRankedHead = 100;

// The value keyed by a slot: the candidate's parts without the rid's text.
struct Compact {
  double score = 0.0;
  RecallScores scores;
  double created_at = 0.0;
  double importance = 0.0;
  double valence = 0.0;
  double certainty = 0.0;
  std::uint32_t slot = 0;  // the rid's dense slot
  std::uint16_t lanes = 0;
  std::uint8_t agreement_lanes = 0;
  bool fts_sourced = false;
  bool claim_noted = false;
  bool graph_noted = false;
};

struct Record {
  const std::string* rid;
  const RecordMeta* meta;
  double similarity;
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Today's value: admission into the pool's own slots, the ranked head, the cut, the served
// results with the record's own fields.
std::vector<std::string> run_today(const std::vector<Record>& picked, double now, const LearnedWeights& w) {
  std::vector<RecallCandidate> pool;
  pool.reserve(picked.size());
  for (const Record& r : picked) {
    append_admitted(pool, *r.rid, *r.meta, r.similarity, now, 0.0, w);
    pool.back().mark(RecallLane::Vector);
  }
  sort_by_rank(pool, kRankedHead);
  pool.resize(std::min<std::size_t>(pool.size(), kTopK));
  std::vector<RecallResult> served;
  served.reserve(pool.size());
  for (std::size_t pos = 0; pos < pool.size(); ++pos) {
    const RecordMeta& m = *picked[0].meta;  // the fields are the same for every record here
    RecallResult& r = served.emplace_back(serve_candidate(std::move(pool[pos])));
    r.type = m.memory_type;
    r.namespace_ = m.namespace_;
    r.domain = m.domain;
    r.source = m.source;
    r.emotional_state = m.emotional_state;
  }
  std::vector<std::string> out;
  for (const RecallResult& r : served) out.push_back(r.rid);
  return out;
}

// The value keyed by a slot: the same admission and order (every candidate moved once into its
// ranked place, in place, as sort_by_rank does), the served results built after the cut.
std::vector<std::string> run_compact(const std::vector<Record>& picked, const std::vector<Record>& by_slot, double now,
                                     const LearnedWeights& w) {
  std::vector<Compact> pool;
  pool.reserve(picked.size());
  for (std::size_t pos = 0; pos < picked.size(); ++pos) {
    const RecordMeta& m = *picked[pos].meta;
    const double s = picked[pos].similarity;
    const Freshness fr = freshness_factors(m.created_at, m.importance, now);
    const CandidateScore scored = score_candidate_parts(s, fr.decay, fr.recency, m.importance, m.valence, 0.0, w);
    Compact& c = pool.emplace_back();
    c.score = scored.score;
    c.scores = RecallScores{s,
                            fr.decay,
                            fr.recency,
                            m.importance,
                            0.0,
                            scored.valence_multiplier,
                            ScoreContributions{w.w_sim * s, 0.25 * w.w_decay * fr.decay, 0.25 * w.w_recency * fr.recency,
                                               scored.gate * w.alpha_imp * std::min(m.importance, 1.0), 0.0}};
    c.created_at = m.created_at;
    c.importance = m.importance;
    c.valence = m.valence;
    c.certainty = m.certainty;
    c.slot = static_cast<std::uint32_t>(pos);
    c.lanes = static_cast<std::uint16_t>(RecallLane::Vector);
  }
  struct Key {
    std::int64_t quantized;
    std::string_view rid;
    std::uint32_t pos;
  };
  std::vector<Key> keys(pool.size());
  for (std::size_t pos = 0; pos < pool.size(); ++pos)
    keys[pos] = Key{total_order_key(std::round(pool[pos].score * 1e6)), *by_slot[pool[pos].slot].rid,
                    static_cast<std::uint32_t>(pos)};
  const std::size_t head = std::min(kRankedHead, keys.size());
  std::partial_sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(head), keys.end(),
                    [](const Key& a, const Key& b) {
                      if (a.quantized != b.quantized) return a.quantized > b.quantized;
                      if (a.rid != b.rid) return a.rid < b.rid;
                      return a.pos < b.pos;
                    });
  // The permutation in place, one cycle at a time, as sort_by_rank applies it.
  std::vector<bool> placed(keys.size(), false);
  for (std::size_t start = 0; start < keys.size(); ++start) {
    if (placed[start] || keys[start].pos == start) continue;
    Compact held = pool[start];
    std::size_t at = start;
    for (;;) {
      placed[at] = true;
      const std::size_t from = keys[at].pos;
      if (from == start) {
        pool[at] = held;
        break;
      }
      pool[at] = pool[from];
      at = from;
    }
  }
  pool.resize(std::min<std::size_t>(pool.size(), kTopK));
  std::vector<RecallResult> served;
  served.reserve(pool.size());
  for (const Compact& c : pool) {
    const Record& r = by_slot[c.slot];
    RecallResult& out = served.emplace_back();
    out.rid = *r.rid;
    out.type = r.meta->memory_type;
    out.namespace_ = r.meta->namespace_;
    out.domain = r.meta->domain;
    out.source = r.meta->source;
    out.emotional_state = r.meta->emotional_state;
    out.created_at = c.created_at;
    out.importance = c.importance;
    out.valence = c.valence;
    out.certainty = c.certainty;
    out.score = c.score;
    out.scores = c.scores;
  }
  std::vector<std::string> rids;
  for (const RecallResult& c : served) rids.push_back(c.rid);
  return rids;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t pool_size = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1500;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2000;
  const std::size_t records = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 10000;
  const bool short_rids = argc > 4 && std::string_view(argv[4]) == "short";
  if (pool_size == 0 || pool_size > records || rounds <= 0) bench::die(kProgram, "need 0 < pool <= records, rounds > 0");

  // The cached records, as the store's writes leave them (uuid v7 rids, the default namespace).
  RecordMetaMap map;
  map.reserve(records);
  const double now = 1'800'000'000.0;
  for (std::size_t idx = 0; idx < records; ++idx) {
    RecordMeta m;
    m.created_at = now - static_cast<double>(idx % 5000) * 3600.0;
    m.importance = 0.5 + static_cast<double>(idx % 7) * 0.05;
    m.memory_type = "episodic";
    m.namespace_ = "default";
    map.emplace(short_rids ? new_uuid_v7().substr(21) : new_uuid_v7(), std::move(m));
  }
  // The pool: `pool_size` records in the map's order, similarities spread over [0.15, 0.95).
  std::vector<Record> picked;
  for (const auto& [rid, m] : map) {
    if (picked.size() == pool_size) break;
    const double s = 0.15 + 0.8 * static_cast<double>((picked.size() * 7919) % pool_size) / static_cast<double>(pool_size);
    picked.push_back(Record{&rid, &m, s});
  }
  const LearnedWeights w;
  const std::vector<std::string> want = run_today(picked, now, w);
  if (run_compact(picked, picked, now, w) != want) bench::die(kProgram, "the values rank differently");

  // Side 0: today's value, 1: keyed by slot.
  std::vector<double> us[2];
  std::size_t sink = 0;
  for (int round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      const int side = (turn + round) % 2;
      const auto t0 = std::chrono::steady_clock::now();
      sink += side == 0 ? run_today(picked, now, w).size() : run_compact(picked, picked, now, w).size();
      us[side].push_back(seconds_since(t0) * 1e6);
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double today = median(us[0]), slot = median(us[1]);
  std::printf("{\"pool\": %zu, \"rids\": \"%s\", \"rounds\": %d, \"records\": %zu, \"bytes\": [%zu, %zu], "
              "\"p50_us\": {\"today\": %.2f, \"slot\": %.2f}, \"slot_over_today\": %.3f, \"sink\": %zu}\n",
              pool_size, short_rids ? "short" : "uuid", rounds, records, sizeof(RecallCandidate), sizeof(Compact),
              today, slot, slot / today, sink);
  return 0;
}
