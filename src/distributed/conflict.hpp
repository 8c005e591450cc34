// Conflicts as recall sees them: the open conflicts that involve a served memory.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace velmoradb {

struct VelmoraDB;
struct RecallResult;

// For each result, the open conflicts naming its rid (at most 3, by priority): the other
// memory joins `disputed_with` once, and one note per conflict joins `why_retrieved`. Holds
// the writer lock for the loop (the caller holds no engine lock). Database.
[[nodiscard]] Status open_conflict_notes(VelmoraDB& e, std::vector<RecallResult>& results);

}  // namespace velmoradb
