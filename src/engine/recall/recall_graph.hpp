// The recall lanes that read the knowledge graph: the query anchors of the full-text lane, the
// claims lane and the graph lane, and what the debug capture keeps of their signals. Private to
// engine/recall; defined in recall_graph.cpp.
//
// Reads the graph index under the graph lock (shared), read connections inside it (the lock
// order of engine/engine.hpp) and the metadata cache under its read lock; touches only the pool
// it is handed. Threads: the claims collection and its admission (collect_claims,
// admit_claims) run on a lane worker beside the search, or on the recall's thread in its
// place; the anchors, the pool parts and the graph lane run on the recall's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "engine/recall/admission.hpp"
#include "engine/recall/recall.hpp"
#include "engine/recall/recall_internal.hpp"
#include "knowledge/graph_index.hpp"

namespace velmoradb {

class PoolSlots;
struct VelmoraDB;

// The keyword list after the query anchors: words naming a person of the query leave it
// (unless none would remain), and a collective noun ("team", "group", ...) adds the name words
// of up to 15 persons within two hops of the entities the query names. Takes the graph lock
// shared.
[[nodiscard]] std::vector<std::string> anchor_fts_keywords(VelmoraDB& e, std::vector<std::string> keywords,
                                                           std::string_view query_text);
[[nodiscard]] std::vector<GraphMention> keep_person_entities(const std::vector<GraphMention>& mentions);
[[nodiscard]] bool anchor_is_person(const std::vector<GraphMention>& mentions);
// Lower-cased mention name -> 1 / (ln(max(count, 1)) + 1); a later mention of the same
// lower-cased name wins.
[[nodiscard]] std::unordered_map<std::string, double> entity_term_weights(const std::vector<GraphMention>& mentions);

// One claim that leads to a memory: the claim's source memory and the signal stating it.
struct ClaimHit {
  std::string rid;
  std::string signal;
  bool operator==(const ClaimHit&) const = default;
};
// "claims_match: {src} -[NOT ]{rel_type}-> {dst} (anchor {anchor})", "NOT " for a negative
// polarity.
[[nodiscard]] std::string claim_signal_text(std::string_view src, std::string_view rel_type, std::string_view dst,
                                            std::int64_t polarity, std::string_view anchor);
// The claims of the (at most 4) most mentioned entities that the tokens name, newest first,
// 24 per anchor, each source memory once (first anchor, newest claim). Live claims with a
// source memory only, of `namespace_` when given; claims with a noise endpoint are passed
// over. Best effort: a statement that cannot be prepared ends the list, an anchor whose rows
// cannot be read adds nothing. The caller holds the graph lock shared and owns `conn`.
[[nodiscard]] std::vector<ClaimHit> claims_lane_query(Connection& conn, const GraphIndex& g,
                                                      std::span<const std::string> tokens,
                                                      const std::optional<std::string>& namespace_);
// The claims lane's hits, at most this many.
inline constexpr std::size_t kMaxClaimAnchors = 4;
inline constexpr std::size_t kClaimRowsPerAnchor = 24;
inline constexpr std::size_t kMaxClaimHits = kMaxClaimAnchors * kClaimRowsPerAnchor;

// What the claims lane finds from the query, the graph and the store alone, before it meets
// the pool.
struct ClaimsCollection {
  std::vector<ClaimHit> hits;
  EarlyAdmission early;  // built by admit_claims
};
// The claims of the query text's entities (claims_lane_query). Best effort: never fails. Takes
// the graph lock shared and, inside it, a read connection; pool-free, so safe on any thread
// that holds neither and not the writer.
[[nodiscard]] ClaimsCollection collect_claims(VelmoraDB& e, const RecallQuery& q);
// Admits every hit's memory as the pool part admits those that are not pooled, into
// found.early. Never fails; pool-free (a context whose trace is null will do).
void admit_claims(const AttemptContext& ctx, ClaimsCollection& found);
// The pool's part: marks pooled memories that a hit came from and admits the others (those of
// found.early when it is complete). Only a failed embedding load is an error.
[[nodiscard]] Status apply_claims(const AttemptContext& ctx, ClaimsCollection found, PoolSlots& slots);
// Both parts one after the other. Does nothing without a query text; runs on encrypted stores too.
[[nodiscard]] Status claims_lane(const AttemptContext& ctx, std::vector<RecallCandidate>& pool);

// Where the graph lane starts: the anchor names (at most 8), the lane weight and the term
// weights of the mentions (empty without mentions).
struct GraphAnchors {
  std::vector<std::string> anchors;
  double weight = 0.0;
  std::unordered_map<std::string, double> term_weights;
};
// From the query text's mentions (weight 0.2 with a person, else 0.12 for one mention, 0.15
// for more), widened by a collective noun (weight at least 0.2); without a query text, from the
// entities of the three best pooled memories (weight 0.05). The caller holds the graph lock.
[[nodiscard]] GraphAnchors graph_lane_anchors(const GraphIndex& g, const std::optional<std::string>& query_text,
                                              const std::vector<RecallCandidate>& pool);
// Lifts pooled candidates linked to entities within two hops of the anchors and admits up to
// 5 x max(top_k, 1) memories of those entities that no lane found. Only a failed embedding load
// is an error. Holds the graph lock shared throughout, the metadata-cache read lock inside it.
[[nodiscard]] Status graph_lane(const AttemptContext& ctx, std::vector<RecallCandidate>& pool);

// A why_retrieved text as the debug capture writes it: on an encrypted store the claims and
// graph signals keep only their prefix, since they name entities taken from sealed text.
[[nodiscard]] std::string capture_signal(std::string_view why, bool sealed_store);

}  // namespace velmoradb
