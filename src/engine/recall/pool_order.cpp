#include "engine/recall/pool_order.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/scoring.hpp"
#include "base/total_order.hpp"
#include "engine/engine.hpp"
#include "engine/recall/recall_graph.hpp"
#include "engine/recall/state/capture.hpp"

namespace velmoradb {
namespace {

bool total_before(double a, double b) { return total_order_key(a) > total_order_key(b); }

}  // namespace

bool rank_before(const RecallCandidate& a, const RecallCandidate& b) {
  const double qa = std::round(a.score * 1e6);
  const double qb = std::round(b.score * 1e6);
  const std::int64_t ka = total_order_key(qa);
  const std::int64_t kb = total_order_key(qb);
  if (ka != kb) return ka > kb;
  return a.rid < b.rid;
}

void sort_by_rank(std::vector<RecallCandidate>& pool, std::size_t head) {
  // A pool holds up to a few thousand candidates, each a large record: sort their positions on
  // precomputed keys and move every candidate once, instead of moving candidates at every step
  // of the sort. The order is exactly that of a stable sort with rank_before.
  // The key holds a view of the rid: a tie of scores (common where records share vectors)
  // compares the rids' bytes without going through the candidates first.
  struct Key {
    std::int64_t quantized;  // total-order key of round(score x 1e6)
    std::string_view rid;
    std::uint32_t pos;
  };
  std::vector<Key> keys(pool.size());
  for (std::size_t pos = 0; pos < pool.size(); ++pos)
    keys[pos] = Key{total_order_key(std::round(pool[pos].score * 1e6)), pool[pos].rid, static_cast<std::uint32_t>(pos)};
  auto before = [](const Key& a, const Key& b) {
    if (a.quantized != b.quantized) return a.quantized > b.quantized;
    return a.rid < b.rid;
  };
  if (head < keys.size()) {
    // Equal keys keep their order by position, as in the stable sort, so the head is the
    // stable sort's head.
    std::partial_sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(head), keys.end(),
                      [&](const Key& a, const Key& b) {
                        if (before(a, b)) return true;
                        if (before(b, a)) return false;
                        return a.pos < b.pos;
                      });
  } else {
    // Fusion sorts twice, and the second sort mostly finds the pool in order (the keyword
    // reserve lifted nothing): a stable sort leaves such a pool as it is.
    if (std::is_sorted(keys.begin(), keys.end(), before)) return;
    std::stable_sort(keys.begin(), keys.end(), before);
  }
  // The permutation is applied in place, one cycle at a time (slot pos takes the candidate
  // from keys[pos].pos): each candidate moves once, plus one move per cycle, and no second
  // pool is allocated.
  std::vector<bool> placed(keys.size(), false);
  for (std::size_t start = 0; start < keys.size(); ++start) {
    if (placed[start] || keys[start].pos == start) continue;
    RecallCandidate held = std::move(pool[start]);
    std::size_t slot = start;
    for (;;) {
      placed[slot] = true;
      const std::size_t from = keys[slot].pos;
      if (from == start) {
        pool[slot] = std::move(held);
        break;
      }
      pool[slot] = std::move(pool[from]);
      slot = from;
    }
  }
}

void apply_final_order(std::vector<RecallCandidate>& pool, RecallOrder order) {
  if (order == RecallOrder::Certainty) {
    std::stable_sort(pool.begin(), pool.end(),
                     [](const RecallCandidate& a, const RecallCandidate& b) { return total_before(a.certainty, b.certainty); });
  } else if (order == RecallOrder::Recency) {
    std::stable_sort(pool.begin(), pool.end(), [](const RecallCandidate& a, const RecallCandidate& b) {
      return total_before(a.created_at, b.created_at);
    });
  }
}

void capture_rid_scores(VelmoraDB& e, std::string_view stage, const std::vector<RecallCandidate>& pool) {
  nlohmann::json arr = nlohmann::json::array();
  for (const RecallCandidate& c : pool) arr.push_back(nlohmann::json::array({c.rid, f64_bits_hex(c.score)}));
  capture_stage(e.capture_inst, stage, arr);
}

void capture_hits(VelmoraDB& e, const std::vector<VectorHit>& hits) {
  nlohmann::json arr = nlohmann::json::array();
  for (const VectorHit& h : hits) arr.push_back(nlohmann::json::array({h.rid, f64_bits_hex(h.distance)}));
  capture_stage(e.capture_inst, "hnsw_pool", arr);
}

void capture_fusion_input(VelmoraDB& e, const std::vector<RecallCandidate>& pool,
                          const std::unordered_map<std::string, double>& lex_by_rid) {
  std::vector<std::pair<std::string, double>> lex(lex_by_rid.begin(), lex_by_rid.end());
  std::sort(lex.begin(), lex.end());
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& [rid, x] : lex) arr.push_back(nlohmann::json::array({rid, f64_bits_hex(x)}));
  capture_stage(e.capture_inst, "lex_by_rid", arr);
  nlohmann::json scored = nlohmann::json::array();
  for (const RecallCandidate& c : pool) {
    const std::vector<std::string> texts = why_texts(c);
    std::string why;
    for (std::size_t idx = 0; idx < texts.size(); ++idx) {
      if (idx > 0) why.push_back('|');
      why += capture_signal(texts[idx], e.cipher.has_value());
    }
    scored.push_back(nlohmann::json::array({c.rid, f64_bits_hex(c.score), why}));
  }
  capture_stage(e.capture_inst, "scored_pre_reserve", scored);
}

}  // namespace velmoradb
