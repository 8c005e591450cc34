// The pool's orders and what the debug capture writes of them: the rank order every stage
// sorts by, the order the request asks for at the end, and the capture lines of the pool after
// the search, before and after the keyword reserve, and at the end. Private to engine/recall.
//
// This file defines rank_before and sort_by_rank (recall.hpp).
//
// Pure over the pool it is handed, but for the capture, which writes the engine's capture
// lines (only while a capture target is set: capture_target()). Runs on the recall's thread;
// no locks, no SQL.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/recall/recall.hpp"
#include "vector/chunk.hpp"

namespace velmoradb {

struct VelmoraDB;

// The requested order of the served results: certainty or created_at descending (IEEE total
// order, stable), or the rank order as it stands for relevance.
void apply_final_order(std::vector<RecallCandidate>& pool, RecallOrder order);

// The capture line `stage` of the pool: each candidate's rid and score bits, in pool order.
void capture_rid_scores(VelmoraDB& e, std::string_view stage, const std::vector<RecallCandidate>& pool);
// The capture line "hnsw_pool": each vector hit's rid and distance bits, in hit order.
void capture_hits(VelmoraDB& e, const std::vector<VectorHit>& hits);
// The capture lines of fusion's input: "lex_by_rid" (each lexical strength, by rid) and
// "scored_pre_reserve" (each candidate's rid, score bits and why texts, the claims and graph
// signals of a sealed store cut to their prefix).
void capture_fusion_input(VelmoraDB& e, const std::vector<RecallCandidate>& pool,
                          const std::unordered_map<std::string, double>& lex_by_rid);

}  // namespace velmoradb
