// The maintenance debt ledger: how overdue think and maintenance are. The engine owns no timer;
// the host reads this and decides when to call think or a maintenance cycle.
//
// Kept in meta: `writes_since_think` (added to by every local record write and correction, see
// bump_writes_since_think in engine/write_rows/importance.hpp), `last_think_at` and the stored summary
// `last_maintenance_cycle`. None is seeded at open; none is replicated.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velmoradb {

struct VelmoraDB;
class WriterGuard;

struct MaintenanceDebt {
  std::uint64_t writes_since_think = 0;
  std::optional<double> last_think_at;
  std::uint64_t open_conflicts = 0;
  std::uint64_t pending_triggers = 0;
};

// The meta value of `writes_since_think` as a count: Unicode white space trimmed at both ends, an
// optional "+", then decimal digits that fit 64 bits; anything else (a sign, a word, empty text,
// 2^64) reads as 0.
[[nodiscard]] std::uint64_t parse_writes_since_think(std::string_view text);
// The meta value of `last_think_at`: trimmed, a decimal number; anything else is none.
[[nodiscard]] std::optional<double> parse_last_think_at(std::string_view text);

// The ledger and the open-conflict and pending-trigger counts, on a read connection (the writer
// on a store without a read pool). Never fails: an unreadable value or a failed query counts as
// 0 (none for last_think_at). The four reads are not one snapshot. Caller holds no engine lock.
[[nodiscard]] MaintenanceDebt maintenance_debt(VelmoraDB& e);

// The stored JSON text of the last persisted maintenance cycle, unchanged; none before the first.
// Database. Takes the writer lock itself: the caller holds no engine lock.
[[nodiscard]] Result<std::optional<std::string>> last_maintenance_cycle(VelmoraDB& e);

// Replaces the stored summary with `json` under the caller's writer guard. Database.
[[nodiscard]] Status store_maintenance_cycle(WriterGuard& w, std::string_view json);

}  // namespace velmoradb
