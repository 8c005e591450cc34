// Diversification: the pool, ranked, cut to at most top_k so that near-duplicates do not fill
// the answer. With a novelty weight above 0 the novelty re-rank over the stored texts of the
// head; otherwise, for a pool of at least max(3 x top_k, 20), MMR over the stored vectors of
// the first 10 x top_k; else a plain cut. Private to engine/recall.
//
// Runs on the caller's thread, after fusion and before serving. Reads texts or vectors
// through read connections (the caller holds no engine lock); their errors end the recall
// attempt. The candidates it drops give their rid buffers to this thread's spares. Every
// choice is a function of the pool's order, scores and stored content, with ties going to the
// earlier candidate, so the same pool gives the same selection bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "engine/recall/recall.hpp"

namespace velmoradb {

struct VelmoraDB;

// Reorders the pool so that candidates whose words (alphanumeric pieces of at least 4 bytes,
// lower-cased) are not yet covered come first: each of min(k, pool) rounds picks the largest
// novelty x w + (score / best score) x (1 - w); the others follow in their order. Nothing
// happens for w <= 0, a pool of fewer than 2, k = 0 or no positive score. texts[j] is the
// stored text of pool[j] and moves with it.
void novelty_rerank(std::vector<RecallCandidate>& pool, std::vector<std::string>& texts, std::uint64_t k, double w);
// Novelty re-rank, MMR over stored vectors, or a plain cut, to at most k candidates of the
// ranked pool. `vec_candidates` only feeds the diagnostics. With diagnostics on (diag events,
// or the engine's debug_novelty switch), reports the gate and the re-rank to them.
// Database, Encryption, Serialization from the text or vector reads.
[[nodiscard]] Status diversify_pool(VelmoraDB& e, std::vector<RecallCandidate>& pool, std::uint64_t k,
                                    std::size_t vec_candidates, const RecallTuning& t);
// How many of the sorted pool's first candidates diversify_pool may read for a top_k of k (it
// drops the others unread): max(10 x k, 3 x k, 20, k), saturated.
[[nodiscard]] std::size_t diversify_reach(std::uint64_t k);

}  // namespace velmoradb
