/*
 * Adapts the think pass and trigger pruning to the plain structs the maintenance cycle uses. Each
 * wrapper makes one call into the cognition namespace, passes an error on unchanged and copies
 * just the counts it needs; a separate function turns the prune counts into JSON.
 */
#include "cognition/maintenance_think.hpp"

#include "cognition/think.hpp"
#include "cognition/trigger_log.hpp"
#include "engine/engine.hpp"

namespace velmoradb {

Result<std::optional<CycleThinkCounts>> maintenance_run_think(VelmoraDB& e) {
  auto r = cognition::think(e, cognition::ThinkConfig{});
  if (!r) return fail(std::move(r.error()));
  return std::optional<CycleThinkCounts>(CycleThinkCounts{r->consolidation_count, r->conflicts_found,
                                                          r->expired_triggers});
}

Result<TriggerPruneCounts> maintenance_prune_triggers(VelmoraDB& e, bool dry_run, std::uint64_t max_pending) {
  auto r = cognition::prune_triggers(e, dry_run, max_pending);
  if (!r) return fail(std::move(r.error()));
  // The dry_run flag comes from the prune result, not from the argument.
  return TriggerPruneCounts{r->dry_run, r->pending_before, r->expired_overdue, r->expired_over_cap, r->pending_after};
}

nlohmann::ordered_json trigger_prune_json(const TriggerPruneCounts& r) {
  nlohmann::ordered_json j;
  j["dry_run"] = r.dry_run;
  j["pending_before"] = r.pending_before;
  j["expired_overdue"] = r.expired_overdue;
  j["expired_over_cap"] = r.expired_over_cap;
  j["pending_after"] = r.pending_after;
  return j;
}

}  // namespace velmoradb
