// Row helpers of the time-based listings (stale and upcoming records, entity statistics).
#pragma once

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "engine/lifecycle.hpp"

namespace velmoradb {

// Reads the current row of a statement whose select list is kMemoryColumns (engine/lifecycle)
// by position into a MemoryRow: metadata first, then the other fields in column order, with
// the reading rules of read_memory_row_by_position. Database naming the first unreadable
// column. The caller decodes the result (decode_memory_row). Runs under whatever lock the
// caller holds on the statement's connection.
[[nodiscard]] Result<MemoryRow> memory_from_row(const Stmt& row);

}  // namespace velmoradb
