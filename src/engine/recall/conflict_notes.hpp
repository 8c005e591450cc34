// The conflict notes of recall's served results: what a result's open conflicts add to it.
// Reads committed rows on a read connection (never the writer), on the thread that runs the
// recall; touches only the results it is given.
#pragma once

#include <vector>

#include "base/error.hpp"

namespace velmoradb {

struct VelmoraDB;
struct RecallResult;

// For each result, the open conflicts naming its rid (at most 3, by priority): the other
// memory joins `disputed_with` once, and one note per conflict joins `why_retrieved`. Reads
// committed rows on one read connection for the loop (VelmoraDB::read_conn, whose rules apply:
// the writer on a store without a read pool), so that inside a recall the notes do not wait for
// a writer; the caller holds no engine lock. Database; results handled before a failure keep
// their notes.
[[nodiscard]] Status open_conflict_notes(VelmoraDB& e, std::vector<RecallResult>& results);

}  // namespace velmoradb
