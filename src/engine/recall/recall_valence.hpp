// Two small lanes after the full-text and claims lanes: the valence lane (important memories of
// the query's emotional sign, from a scan of the cached metadata) and the lexical rescue (one
// broad full-text read when the pool is weak). Private to engine/recall; defined in
// recall_valence.cpp.
//
// Reads the metadata cache under its read lock (never while SQL runs), read connections for
// the rescue's read and the candidates' vectors; touches only the pool it is handed. Runs on
// the recall's thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "engine/recall/pool_slots.hpp"
#include "engine/recall/recall.hpp"
#include "engine/recall/recall_internal.hpp"

namespace velmoradb {

// At most this many records are scored by the valence lane, and read by the rescue query.
inline constexpr std::size_t kValenceLaneLimit = 30;
inline constexpr std::size_t kRescueRowLimit = 30;
// The rescue runs while no pooled candidate scores at least this.
inline constexpr double kRescueThreshold = 0.55;

// The first 56 words of keyword_stop_words ("an" .. "them").
[[nodiscard]] std::span<const std::string_view> rescue_stop_words();
[[nodiscard]] std::vector<std::string> extract_rescue_keywords(std::string_view text);
// Every keyword's terms joined with " OR ", no parentheses; empty for no keywords.
[[nodiscard]] std::string rescue_match_expression(const std::vector<std::string>& keywords);
// The largest non-NaN score of the pool, not below 0.
[[nodiscard]] double best_pool_score(const std::vector<RecallCandidate>& pool);

struct ValenceScanContext {
  const PoolSlots& pooled;
  double sentiment = 0.0;
  const RecallQuery& q;
};
[[nodiscard]] bool valence_scan_filter(const std::string& rid, const RecordMeta& m, const ValenceScanContext& ctx);
// Adds important same-sign emotional memories for a query with a clear sentiment (|s| > 0.5).
// Only the embedding load fails it.
[[nodiscard]] Status valence_scan_lane(const AttemptContext& ctx, std::vector<RecallCandidate>& pool);
// One broad full-text query when the pool is weak (best score below kRescueThreshold); the
// caller runs it only with a query text on an unencrypted store. A failed match read or embedding
// load fails it.
[[nodiscard]] Status lexical_rescue_lane(const AttemptContext& ctx, std::vector<RecallCandidate>& pool);

}  // namespace velmoradb
