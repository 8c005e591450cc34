// End-of-session capture: an agent's free-text summary is cut into sentence-sized pieces, each
// stored as a provisional semantic memory (metadata kind "session_auto_capture", provisional
// true; source "session_auto_capture") so that a host or a later review can tell them from what
// the agent recorded itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velmoradb {

struct VelmoraDB;

inline constexpr std::size_t kDraftPieceBytes = 120;
inline constexpr std::size_t kDraftMaxPieces = 60;

// The rids of the drafts, in the order of the pieces; empty (nothing written, no embedder needed)
// when the summary yields no piece. Every piece is encoded first, then all drafts are written in
// one batch, so a failure writes none of them and a retry never duplicates part of a summary.
// NoEmbedder without an engine-side embedder, Inference, InvalidEmbedding, and the batch write's
// errors (Backpressure, Database, ...). Caller holds no engine lock.
[[nodiscard]] Result<std::vector<std::string>> draft_memories_from_summary(VelmoraDB& e, std::string_view summary,
                                                                           std::string_view namespace_,
                                                                           std::string_view domain);

}  // namespace velmoradb
