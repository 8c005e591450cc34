// The pack lane of recall: the memories of every mounted pack, searched with the query vector,
// filtered by the request's filter, scored by recall's own scoring function and scaled by the
// pack's trust-tier multiplier. Each pack hands recall only its top_k candidates by recall's
// rank order (the only ones recall could serve from it), in search order; recall ranks them
// with the host's.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/scoring.hpp"
#include "engine/recall/recall.hpp"

namespace velmoradb {

struct VelmoraDB;

// Neighbours searched per pack: min(8 x top_k, 200).
[[nodiscard]] std::uint64_t pack_search_k(std::uint64_t top_k);

// What the lane found: its candidates for the pool, and for each of them (by rid) the pack
// record's own fields, text and metadata, which recall serves from here since the host's cache
// and rows don't hold pack records (type, text, metadata, namespace, domain, source, emotional
// state are set; the rest is left at its default).
struct PackLaneHits {
  std::vector<RecallCandidate> candidates;
  std::unordered_map<std::string, RecallResult> fields;
};

// The candidates of every mounted pack, at most top_k per pack (those first by rank_before),
// packs in mount order, each pack's in search order, one per rid (a rid several packs hold keeps
// the highest-scoring candidate, the earlier pack on a tie, and the fields and text of that
// candidate's pack), with
// their texts and metadata read from the pack (one IN query per pack, under that pack's own
// connection mutex). Every candidate carries the Pack lane bit, its why_retrieved holds "pack:"
// and the pack's manifest name, and its admission texts (explain_signals) are deferred
// (signals_deferred): recall writes them in front for the candidates it serves. Database when a
// pack's text read fails (every pack's candidates are then dropped). Works on a snapshot of the
// list; takes no engine lock.
[[nodiscard]] Result<PackLaneHits> recall_packs(VelmoraDB& e, const RecallQuery& q, double now,
                                                const LearnedWeights& w, double query_sentiment);

}  // namespace velmoradb
