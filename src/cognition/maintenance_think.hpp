// The two steps of the maintenance cycle that belong to the think and trigger work: the think
// pass itself and trigger pruning. The cycle and the Python prune method reach them only here.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace velmoradb {

struct VelmoraDB;

// What the cycle keeps of a think pass.
struct CycleThinkCounts {
  std::uint64_t consolidation_count = 0;
  std::uint64_t conflicts_found = 0;
  std::uint64_t expired_triggers = 0;
};

// Runs one think pass with every option at its default (so it ends by resetting the debt
// ledger). None when think did not run; the pass's EngineError when it failed. Caller holds no
// engine lock.
[[nodiscard]] Result<std::optional<CycleThinkCounts>> maintenance_run_think(VelmoraDB& e);

struct TriggerPruneCounts {
  bool dry_run = true;
  std::uint64_t pending_before = 0;
  std::uint64_t expired_overdue = 0;
  std::uint64_t expired_over_cap = 0;
  std::uint64_t pending_after = 0;
};

// Bounds the pending-trigger backlog under the writer lock: expires the pending triggers past
// their expires_at, then the lowest-urgency excess over `max_pending` (oldest first on ties).
// A dry run only counts. Writes no op-log row. Database. Caller holds no engine lock.
[[nodiscard]] Result<TriggerPruneCounts> maintenance_prune_triggers(VelmoraDB& e, bool dry_run, std::uint64_t max_pending);

// Keys in declaration order.
[[nodiscard]] nlohmann::ordered_json trigger_prune_json(const TriggerPruneCounts& r);

}  // namespace velmoradb
