// Unused-importance recalibration, a use-it-or-lose-it rule: high-importance memories that have
// gone unused for long drift back toward the baseline, the further the longer unused and the less
// often recalled, but never below 0.7. The lowered value is local: no op-log row, not replicated.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace velmoradb {

struct VelmoraDB;
class WriterGuard;

inline constexpr double kRecalBaseline = 0.5;           // rows at or below it are never touched
inline constexpr double kRecalHorizonSecs = 7776000.0;  // 90 days unused gives the full pull
inline constexpr double kRecalMaxPull = 0.6;
inline constexpr double kRecalMinChange = 1e-6;
inline constexpr std::size_t kMaintenanceSampleCap = 50;  // sample ids every pass report keeps

struct ImportanceRecalReport {
  bool dry_run = true;
  std::uint64_t scanned = 0;   // active memories above the baseline
  std::uint64_t adjusted = 0;  // lowered (or, in a dry run, would be)
  double total_drift = 0.0;
  std::vector<std::string> sample_rids;  // the first 50 adjusted, in the order met
};

// The importance a memory drifts to: min(q, target) with target in [0.7, 1.0] from its age since
// last_access (capped at the horizon) and ln(1 + access_count). q at or below the baseline stays.
[[nodiscard]] double recalibrated_importance(double q, std::int64_t access_count, double last_access, double now);

// Selects every active memory above the baseline (all namespaces, types and tiers) under the
// writer lock, computes without it, then (unless dry_run, and only when something drifts) writes
// the new values in the savepoint "importance_recal" under one more holding and updates the
// metadata cache. A report only when everything succeeded: Database on the selection, the
// savepoint, an update (every update rolled back, the cache untouched) or the release. Emits the
// INFO "unused-importance recalibration complete" after a write. Caller holds no engine lock.
[[nodiscard]] Result<ImportanceRecalReport> recalibrate_unused_importance(VelmoraDB& e, bool dry_run);

// "UPDATE memories SET importance = ?1 WHERE rid = ?2" for each pair in order under the caller's
// guard, stopping at the first Database error.
[[nodiscard]] Status set_importance(WriterGuard& w, std::span<const std::pair<std::string, double>> updates);

// The report as JSON, keys in declaration order.
[[nodiscard]] nlohmann::ordered_json importance_recal_report_json(const ImportanceRecalReport& r);

}  // namespace velmoradb
