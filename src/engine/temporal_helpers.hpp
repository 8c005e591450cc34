// Row helpers of the time-based listings (stale and upcoming records, entity statistics).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

namespace velmoradb {

struct VelmoraDB;

// Live records of importance at least 0.3 whose last access lies strictly before now - days
// (days x 86400 seconds), most important first, at most `limit` (2^63 and above: no limit).
// Rows are read under the writer lock and decoded after it is released. Database, Encryption.
// Caller holds no engine lock.
[[nodiscard]] Result<std::vector<Memory>> stale(VelmoraDB& e, double days, std::uint64_t limit,
                                                const std::optional<std::string>& namespace_);

// Live records due between now and now + days (both ends inclusive), soonest first, at most
// `limit`. Same reading, errors and locking as stale.
[[nodiscard]] Result<std::vector<Memory>> upcoming(VelmoraDB& e, double days, std::uint64_t limit,
                                                   const std::optional<std::string>& namespace_);

}  // namespace velmoradb
