// Recall as of a past instant: what the store believed at `as_of` (Unix seconds).
//
// Ranking stays present-day: one ordinary recall runs (no query text, no reinforcement,
// superseded records included) and its results are then filtered and rolled back. Records
// created after `as_of` are dropped; records already superseded at `as_of` by a link that is
// still active and selected are dropped (links made later hide nothing); a record corrected
// after `as_of` shows the state the earliest such correction replaced. Nothing is written: no
// impressions, no reinforcement, no query demand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "engine/recall/recall.hpp"

namespace velmoradb {

struct VelmoraDB;

inline constexpr std::string_view kAsOfRolledBackNote = "as_of: rolled back to pre-correction state";

// How many results the underlying recall is asked for: 4 x top_k (saturating), at most
// max(top_k, 100).
[[nodiscard]] std::uint64_t as_of_fetch_k(std::uint64_t top_k);

// At most top_k results in recall's order. A rolled-back result carries the prior text,
// metadata (an object; stored text that does not parse is the empty object), importance and
// valence with the note kAsOfRolledBackNote appended, and no best span (the present-day span
// does not address the prior text); every other field is the present-day recall's. An `as_of`
// of NaN gives no results. Errors: those of `recall`, Database from the link and revision reads,
// Encryption for a damaged sealed prior text or metadata; nothing partial is returned. Uses read
// connections one statement at a time; callers must not hold the writer lock.
[[nodiscard]] Result<std::vector<RecallResult>> recall_as_of(VelmoraDB& e, std::vector<float> query_embedding,
                                                             std::uint64_t top_k, double as_of,
                                                             std::optional<std::string> namespace_,
                                                             std::optional<std::string> memory_type);

}  // namespace velmoradb
