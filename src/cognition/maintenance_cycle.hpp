// The maintenance cycle, the store's "sleep cycle": one call that runs the enabled hygiene passes
// once, in a fixed order (think, entities, graph_index, auto_relate, conflicts, triggers,
// importance, split, repair, debt_ledger), on the caller's thread, and returns a summary.
//
// What must stay true:
//  - a failing pass never stops the cycle: its error goes into `errors` under its label and the
//    next pass runs; the cycle as a whole never fails;
//  - a dry run writes nothing of its own: think and the entity backfill (which cannot dry-run)
//    are skipped, the others count only, and neither the debt ledger nor the stored summary moves;
//  - the cycle holds no lock across passes and wraps nothing in a transaction, so each pass sees
//    what the passes before it committed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cognition/maintenance_think.hpp"
#include "engine/background/maintenance_importance.hpp"
#include "engine/background/maintenance_repair.hpp"
#include "engine/background/maintenance_split.hpp"
#include "engine/conflicts/conflict_resolve.hpp"

namespace velmoradb {

struct VelmoraDB;

struct MaintenanceOptions {
  bool run_think = true;
  bool burn_down_conflicts = true;
  bool prune_triggers = true;
  std::uint64_t max_pending_triggers = 64;
  bool recalibrate_importance = true;
  bool backfill_entities = true;
  bool auto_relate = true;
  std::uint64_t max_auto_relate_edges = 500;
  bool split_oversized = false;
  std::uint64_t split_min_chars = 1500;
  bool repair_artifacts = false;
  bool dry_run = false;
};

// An optional field is empty when its pass did not run (disabled, skipped by a dry run) or failed.
struct MaintenanceReport {
  double ran_at = 0.0;
  std::optional<std::uint64_t> think_consolidations;
  std::optional<std::uint64_t> think_conflicts_found;
  std::optional<std::uint64_t> think_triggers_expired;
  std::optional<std::uint64_t> entities_linked;
  std::optional<std::uint64_t> relations_upserted;
  std::optional<AutoResolveReport> conflicts;
  std::optional<TriggerPruneCounts> triggers;
  std::optional<ImportanceRecalReport> importance;
  std::optional<SplitReport> split;
  std::optional<ArtifactRepairReport> repair;
  std::vector<std::string> errors;  // "<label>: <error display text>", in pass order
};

// One cycle. Unless dry_run it ends by stamping the debt ledger (whatever ran or failed) and
// storing the summary in meta `last_maintenance_cycle`; a failure to store it is silent. Emits
// the INFO "maintenance cycle complete", dry runs too. Caller holds no engine lock.
[[nodiscard]] MaintenanceReport run_maintenance_cycle(VelmoraDB& e, const MaintenanceOptions& options);

// The report's compact JSON text: keys in declaration order, an empty field and a non-finite
// number as null. Serialization when the text cannot be built.
[[nodiscard]] Result<std::string> maintenance_report_json(const MaintenanceReport& r);

}  // namespace velmoradb
