/*
 * Picks the results to serve from a scored pool, trading relevance against repetition.
 * diversify_pool chooses one of three ways: a rerank by fresh words when the novelty weight is
 * positive, a selection by vector similarity (MMR) when it is not and the pool is large enough, or
 * a plain cut to k. Both rerankers are greedy, each choice changing what the remaining candidates
 * are worth. The pool must arrive best first, because the cuts and MMR's first choice go by
 * position alone. Texts and vectors are loaded only after the pool has been cut to a bounded head.
 */
#include "engine/recall/diversify.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/diag.hpp"
#include "base/scoring.hpp"
#include "base/unicode.hpp"
#include "engine/engine.hpp"
#include "engine/recall/admission.hpp"
#include "engine/recall/candidate_vectors.hpp"
#include "engine/recall/serving.hpp"
#include "engine/recall/state/capture.hpp"

namespace velmoradb {

namespace {

double squared_norm(std::span<const float> v) {
  double n = 0.0;
  for (float x : v) n += static_cast<double>(x) * x;
  return n;
}

// The cosine of two stored vectors from their dot product over the shorter length and their
// squared norms; 0 when either norm is 0.
double cosine_from_dot(double dot, double nu, double nv) {
  // A NaN norm fails the comparison as well and gives 0.
  return (nu > 0.0 && nv > 0.0) ? dot / (std::sqrt(nv) * std::sqrt(nu)) : 0.0;
}

// The norms cover the full lengths even where the dot product stops at the shorter one: (1, 0)
// against (1, 0, 1) has dot 1 and norms 1 and 2, so about 0.707, not 1.
double cosine_with_norms(std::span<const float> u, double nu, std::span<const float> v, double nv) {
  double dot = 0.0;
  const std::size_t n = std::min(u.size(), v.size());
  for (std::size_t idx = 0; idx < n; ++idx) dot += static_cast<double>(u[idx]) * static_cast<double>(v[idx]);
  return cosine_from_dot(dot, nu, nv);
}

// Each step picks the candidate of the largest lambda x score - (1 - lambda) x (its largest
// cosine with a chosen result, at least 0), never one above 0.98. That largest cosine only
// grows by the newly chosen vector, so it is kept per candidate and updated once per step
// rather than recomputed over every chosen vector.
// `vectors` holds head[j]'s stored vector at position j, when it has one.
std::vector<RecallCandidate> mmr_select(VelmoraDB& e, std::vector<RecallCandidate> head, std::uint64_t k,
                                        const CandidateVectors& vectors, double lambda) {
  std::vector<RecallCandidate> selected;
  // The first candidate is taken unconditionally further down, so an empty head has to leave here.
  if (head.empty()) return selected;
  std::vector<std::optional<std::span<const float>>> vecs(head.size());
  std::vector<double> norms(head.size(), 0.0);
  for (std::size_t j = 0; j < head.size(); ++j) {
    // A candidate without a vector keeps a largest cosine of 0: it is never held to be a duplicate
    // and competes on its score alone.
    if (!vectors.has(j)) continue;
    vecs[j] = vectors.at(j);
    norms[j] = squared_norm(*vecs[j]);
  }
  std::vector<bool> taken(head.size(), false);
  std::vector<double> max_sim(head.size(), 0.0);  // largest cosine with a chosen vector, at least 0
  std::vector<std::size_t> open;  // the candidates a chosen vector is compared with, ascending
  open.reserve(head.size());
  // Starting from 0 and replacing only on a greater value leaves negative and NaN cosines without
  // effect, so being opposite to a chosen result earns no bonus.
  auto note = [&](std::size_t j, double c) {
    if (c > max_sim[j]) max_sim[j] = c;
  };
  // The chosen vector against the open candidates four at a time, where the four share one
  // compared length; each dot product adds the same terms in the same order as the plain loop.
  auto note_chosen = [&](std::size_t chosen) {
    if (!vecs[chosen]) return;
    const std::span<const float> u = *vecs[chosen];
    const double nu = norms[chosen];
    open.clear();
    // Rebuilt for every choice, since the candidate just chosen has to drop out.
    for (std::size_t j = 0; j < head.size(); ++j)
      if (!taken[j] && vecs[j]) open.push_back(j);
    std::size_t pos = 0;
    // With 10 open candidates this runs for two groups and leaves the last two to the loop after
    // it.
    for (; pos + 4 <= open.size(); pos += 4) {
      // What has to agree is the length compared with u, not the stored length: with 384 values in
      // u, vectors of 384 and 512 can share a group. A mixed group is scored one by one.
      const std::size_t n = std::min(u.size(), vecs[open[pos]]->size());
      bool same = true;
      for (std::size_t lane = 1; lane < 4; ++lane) same = same && std::min(u.size(), vecs[open[pos + lane]]->size()) == n;
      if (!same) {
        for (std::size_t lane = 0; lane < 4; ++lane) {
          const std::size_t j = open[pos + lane];
          note(j, cosine_with_norms(u, nu, *vecs[j], norms[j]));
        }
        continue;
      }
      const float* const group[4] = {vecs[open[pos]]->data(), vecs[open[pos + 1]]->data(),
                                     vecs[open[pos + 2]]->data(), vecs[open[pos + 3]]->data()};
      double dots[4];
      dot_products_x4(u.data(), group, n, dots);
      for (std::size_t lane = 0; lane < 4; ++lane) {
        const std::size_t j = open[pos + lane];
        note(j, cosine_from_dot(dots[lane], nu, norms[j]));
      }
    }
    for (; pos < open.size(); ++pos) note(open[pos], cosine_with_norms(u, nu, *vecs[open[pos]], norms[open[pos]]));
  };
  taken[0] = true;
  note_chosen(0);
  std::vector<std::size_t> order;
  // Bounded by the head, so that a huge k does not reserve memory for results that cannot exist.
  order.reserve(static_cast<std::size_t>(std::clamp<std::uint64_t>(k, 1, head.size())));
  order.push_back(0);
  const bool capture = capture_target();
  while (order.size() < k) {
    double best = -std::numeric_limits<double>::infinity();
    std::optional<std::size_t> pick;
    double pick_value = 0.0;
    for (std::size_t j = 0; j < head.size(); ++j) {
      if (taken[j]) continue;
      const double sim = max_sim[j];
      if (sim > 0.98) continue;  // a near-duplicate of a chosen result is never picked
      // With lambda 0.7, a score of 0.9 at cosine 0.9 gives 0.63 - 0.27 = 0.36, while a score of
      // 0.7 at cosine 0.1 gives 0.49 - 0.03 = 0.46 and wins. The strict comparison below leaves a
      // tie with the earlier position and never picks a NaN value.
      const double value = lambda * head[j].score - (1.0 - lambda) * sim;
      if (value > best) {
        best = value;
        pick = j;
        pick_value = value;
      }
    }
    // Only near-duplicates or candidates without a comparable value are left, so the selection may
    // end with fewer than k results.
    if (!pick) break;
    if (capture) {
      // Captured before the choice joins `order`, so steps count from 1 and the first candidate,
      // taken without a comparison, has no entry.
      capture_stage(e.capture_inst, "mmr_step",
                    nlohmann::json{{"step", order.size()},
                                   {"chosen", head[*pick].rid},
                                   {"relevance_bits", f64_bits_hex(head[*pick].score)},
                                   {"mmr_bits", f64_bits_hex(pick_value)},
                                   {"has_emb", vecs[*pick].has_value()}});
    }
    // Marked before note_chosen runs, which would otherwise compare the vector with itself.
    taken[*pick] = true;
    note_chosen(*pick);
    order.push_back(*pick);
  }
  selected.reserve(order.size());
  // Moved only now, because the loop reads scores and rids from the head until its last step. No
  // index occurs twice in `order`, so nothing is moved from twice.
  for (std::size_t idx : order) selected.push_back(std::move(head[idx]));
  drop_pool_tail(head, 0);  // the candidates not chosen
  return selected;
}

// The minimum of 4 counts bytes, not letters: "cat" is dropped, while a piece of two two-byte
// letters stays. The set makes a repeated word count once.
std::unordered_set<std::string> novelty_terms(std::string_view text) {
  std::unordered_set<std::string> out;
  for (std::string_view piece : text::alnum_pieces(text))
    if (piece.size() >= 4) out.insert(text::to_lower(piece));
  return out;
}

}  // namespace

// Reorders the pool and its texts together, so position j still names the same candidate in both.
// Up to k places are filled greedily and the rest follow; nothing is removed, so the caller does
// the cutting.
void novelty_rerank(std::vector<RecallCandidate>& pool, std::vector<std::string>& texts, std::uint64_t k, double w) {
  assert(texts.size() == pool.size() && "a text per candidate");
  if (w <= 0.0 || pool.size() < 2 || k == 0) return;
  double m = -std::numeric_limits<double>::infinity();
  for (const RecallCandidate& c : pool)
    if (!std::isnan(c.score) && c.score > m) m = c.score;
  // The largest score becomes the divisor below, which puts the best candidate at 1, on the scale
  // of novelty. Without a positive score the order stays as it is; the negated test also covers a
  // pool of NaN scores, where m is still minus infinity.
  if (!(m > 0.0)) return;
  std::vector<std::unordered_set<std::string>> terms;
  terms.reserve(pool.size());
  for (const std::string& text : texts) terms.push_back(novelty_terms(text));
  std::unordered_set<std::string> covered;
  std::vector<bool> chosen(pool.size(), false);
  std::vector<std::size_t> order;
  const std::size_t rounds = std::min<std::size_t>(k, pool.size());
  for (std::size_t round = 0; round < rounds; ++round) {
    std::optional<std::size_t> pick;
    double best = -std::numeric_limits<double>::max();
    for (std::size_t j = 0; j < pool.size(); ++j) {
      if (chosen[j]) continue;
      double novelty = 0.0;
      // A text without terms, or one that could not be loaded, counts as not novel rather than
      // dividing by zero.
      if (!terms[j].empty()) {
        std::size_t fresh = 0;
        for (const std::string& t : terms[j]) fresh += covered.count(t) ? 0 : 1;
        novelty = static_cast<double>(fresh) / static_cast<double>(terms[j].size());
      }
      // With w 0.3 and m 0.8, a score of 0.8 whose terms are all covered gets 0 + 1 x 0.7 = 0.7,
      // while a score of 0.6 with only fresh terms gets 0.3 + 0.75 x 0.7 = 0.825 and goes first.
      // In the first round nothing is covered, so among texts with terms the score decides.
      const double value = novelty * w + (pool[j].score / m) * (1.0 - w);
      if (value > best) {
        best = value;
        pick = j;
      }
    }
    if (!pick) break;
    chosen[*pick] = true;
    covered.insert(terms[*pick].begin(), terms[*pick].end());
    order.push_back(*pick);
  }
  // The candidates not chosen, NaN scores among them, follow in their old order, which makes
  // `order` a permutation of the pool.
  for (std::size_t j = 0; j < pool.size(); ++j)
    if (!chosen[j]) order.push_back(j);
  std::vector<RecallCandidate> rebuilt;
  std::vector<std::string> rebuilt_texts;
  rebuilt.reserve(pool.size());
  rebuilt_texts.reserve(pool.size());
  for (std::size_t idx : order) {
    rebuilt.push_back(std::move(pool[idx]));
    rebuilt_texts.push_back(std::move(texts[idx]));
  }
  pool = std::move(rebuilt);
  texts = std::move(rebuilt_texts);
}

namespace {

// The smallest pool worth an MMR pass: 20 for k = 5, 30 for k = 10. Saturates instead of wrapping
// to a small number for a huge k.
std::uint64_t mmr_floor(std::uint64_t k) { return std::max<std::uint64_t>(k > UINT64_MAX / 3 ? UINT64_MAX : 3 * k, 20); }

std::uint64_t ten_times(std::uint64_t k) { return k > UINT64_MAX / 10 ? UINT64_MAX : 10 * k; }

}  // namespace

// How many leading candidates diversify_pool can make use of: 20 for k = 1, 50 for k = 5. A pool
// cut to this length takes the same branch and offers it the same candidates, so this must follow
// any change to the head sizes there.
std::size_t diversify_reach(std::uint64_t k) {
  const std::uint64_t reach = std::max({ten_times(k), mmr_floor(k), k});
  return reach > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                          : static_cast<std::size_t>(reach);
}

// `vec_candidates` feeds the diagnostics only. When loading texts or vectors fails, the pool has
// already been cut to the head.
Status diversify_pool(VelmoraDB& e, std::vector<RecallCandidate>& pool, std::uint64_t k, std::size_t vec_candidates,
                      const RecallTuning& t) {
  const std::size_t n = pool.size();
  const std::uint64_t floor_f = mmr_floor(k);
  const double w = t.novelty_weight;
  const bool novelty = w > 0.0 && n > k;
  const bool debug = e.diagnostics.debug_novelty;
  if (diag::enabled())
    diag::emit(diag::Level::Debug, "velmoradb::engine::recall", "novelty gate",
               {diag::f("w", w), diag::f("vec_candidates", vec_candidates), diag::f("fetch_k", fetch_k_for(k)),
                diag::f("scored", n), diag::f("top_k", k), diag::f("enters", novelty)});
  if (debug)
    diag::stderr_line(fmt::format("[novelty-gate] w={:.3f} vec_candidates={} fetch_k={} scored={} top_k={} enters={}", w,
                                  vec_candidates, fetch_k_for(k), n, k, novelty));
  const std::uint64_t ten_k = ten_times(k);
  if (novelty) {
    // The floor matters for k = 1, where ten times k alone would give the rerank 10 candidates
    // instead of 20.
    const std::size_t head = static_cast<std::size_t>(std::min<std::uint64_t>(std::max(ten_k, floor_f), n));
    drop_pool_tail(pool, head);
    std::vector<std::string> rids;
    for (const RecallCandidate& c : pool) rids.push_back(c.rid);
    auto rows = hydrate_rows(e, rids);
    if (!rows) return std::unexpected(rows.error());
    std::size_t hydrated = 0;
    std::vector<std::string> texts(pool.size());
    // A missing row leaves an empty text at its position, which keeps texts and pool aligned.
    for (std::size_t pos = 0; pos < pool.size(); ++pos) {
      if ((*rows)[pos]) texts[pos] = std::move((*rows)[pos]->text);
      if (!texts[pos].empty()) ++hydrated;
    }
    // Taken before the rerank, so that "reordered" reports a change within the first k places
    // only.
    std::vector<std::string> before;
    for (std::size_t idx = 0; idx < std::min<std::size_t>(k, pool.size()); ++idx) before.push_back(pool[idx].rid);
    novelty_rerank(pool, texts, k, w);
    if (debug || diag::enabled()) {
      std::vector<std::string> after;
      for (std::size_t idx = 0; idx < std::min<std::size_t>(k, pool.size()); ++idx) after.push_back(pool[idx].rid);
      diag::emit(diag::Level::Debug, "velmoradb::engine::recall", "novelty rerank",
                 {diag::f("w", w), diag::f("pool", pool.size()), diag::f("hydrated", hydrated), diag::f("top_k", k),
                  diag::f("reordered", before != after)});
      if (debug)
        diag::stderr_line(fmt::format("[novelty] w={:.3f} pool={} hydrated={} top_k={} reordered={}", w, pool.size(),
                                      hydrated, k, before != after));
    }
    drop_pool_tail(pool, static_cast<std::size_t>(std::min<std::uint64_t>(k, pool.size())));
    return {};
  }
  // For k = 5 a pool of 19 is simply cut, while one of 20 goes through MMR, which sees at most the
  // first 50.
  if (w <= 0.0 && n > k && n >= floor_f) {
    const std::size_t head = static_cast<std::size_t>(std::min<std::uint64_t>(ten_k, n));
    drop_pool_tail(pool, head);
    // Views of the head's rids: the pool does not change until the vectors are read.
    std::vector<std::string_view> rids;
    rids.reserve(pool.size());
    for (const RecallCandidate& c : pool) rids.push_back(c.rid);
    auto vectors = load_candidate_vectors(e, std::span<const std::string_view>(rids));
    if (!vectors) return std::unexpected(vectors.error());
    // Position j of `vectors` belongs to pool[j] because nothing reordered the pool since the rids
    // were listed. The views in `rids` must not be used after this move.
    pool = mmr_select(e, std::move(pool), k, *vectors, t.mmr_lambda);
    return {};
  }
  // Also reached with a positive weight when the pool holds k or fewer: nothing has to be left
  // out, so the order by score stands.
  drop_pool_tail(pool, static_cast<std::size_t>(std::min<std::uint64_t>(k, pool.size())));
  return {};
}

}  // namespace velmoradb
