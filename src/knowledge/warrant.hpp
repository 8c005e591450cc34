// The evidence summaries of a proposition, recomputed from its live claims inside claim
// ingestion: the warrant (mobility state, one snapshot row per recompute that writes) and the
// contest state (one current row per proposition and regime).
//
// Seam: the recomputes are filled by the knowledge-graph work; until then they read and write
// nothing and return an empty state, so claim ingestion can already call them in place.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace velmoradb::knowledge {

struct MobilityState {};  // seam: the snapshot's fields arrive with the recompute
struct ContestState {};   // seam: likewise

// The current state of `proposition_id` in `regime`: the stored one when its claims are
// unchanged and fresh, else the one just written. Caller holds the writer lock.
[[nodiscard]] Result<MobilityState> recompute_mobility_state(Connection& writer, std::string_view proposition_id,
                                                             std::string_view regime);
[[nodiscard]] Result<ContestState> recompute_contest_state(Connection& writer, std::string_view proposition_id,
                                                           std::string_view regime);

}  // namespace velmoradb::knowledge
