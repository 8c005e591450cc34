// The trigger detectors: each looks at the whole store (every namespace) and proposes
// candidates; none stores them, consults the trigger log or starts a cooldown, so a detector
// proposes the same candidate on every call while its condition holds. Only the think pass
// fires candidates (trigger_log.hpp).
//
// The seven detectors here only read. Each holds the writer lock from its first query until it
// returns (consolidation readiness reads the statistics first, which lock by themselves), and
// none holds it from one detector to the next: the caller holds no engine lock. The eighth,
// check_redundancy_triggers (redundancy.hpp), records conflicts.
//
// Errors: Database for a query that cannot run or a column that is NULL or of the wrong type
// (the candidates gathered are dropped); Encryption when a stored text does not open. The
// valence-trend detector never fails.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.hpp"
#include "cognition/trigger_log.hpp"

namespace velmoradb::cognition {

// Active memories of importance >= importance_threshold whose decayed importance
// (importance x 2^(-max(age, 0) / half_life), 0 for half_life <= 0) is below decay_threshold,
// most urgent first, at most max_triggers. Unbounded scan; texts are opened only for hits.
[[nodiscard]] Result<std::vector<Trigger>> check_decay_triggers(VelmoraDB& e, double importance_threshold,
                                                                double decay_threshold, std::uint64_t max_triggers);
// One candidate when at least min_active_memories memories are active and as many of them are
// episodic.
[[nodiscard]] Result<std::vector<Trigger>> check_consolidation_triggers(VelmoraDB& e, std::int64_t min_active_memories);
// One candidate for more than five open conflicts, or an open critical one older than 3 days.
[[nodiscard]] Result<std::vector<Trigger>> check_conflict_escalation_triggers(VelmoraDB& e);
// Up to ten active semantic memories created over 90 days ago and not read for 30 days.
[[nodiscard]] Result<std::vector<Trigger>> check_temporal_drift_triggers(VelmoraDB& e);
// Up to ten claim subjects with five or more live edges, highest degree first.
[[nodiscard]] Result<std::vector<Trigger>> check_relationship_insight_triggers(VelmoraDB& e);
// One candidate when the average valence of the last 7 days differs by more than 0.3 from the
// 30 days before (at least three memories in each window). A failed or empty reading is no
// candidate, never an error.
[[nodiscard]] Result<std::vector<Trigger>> check_valence_trend_triggers(VelmoraDB& e);
// Among the ten largest (subject, relation) groups of three or more distinct live objects,
// those of a watched single-valued relation (exact text).
[[nodiscard]] Result<std::vector<Trigger>> check_entity_anomaly_triggers(VelmoraDB& e);

// The eight detectors in their fixed order (decay with the three options, consolidation
// readiness with min_active_memories, escalation, drift, redundancy, relationship insight,
// valence trend, entity anomaly), each one's candidates appended to `out` in its own order.
// The first failing detector ends the run; what earlier detectors appended stays in `out`.
[[nodiscard]] Status run_trigger_detectors(VelmoraDB& e, double importance_threshold, double decay_threshold,
                                           std::uint64_t max_triggers, std::int64_t min_active_memories,
                                           std::vector<Trigger>& out);

// All eight detectors in a fixed order (decay with the given options, consolidation readiness
// with a minimum of 10), sorted by urgency (stable) and cut to max_triggers; nothing stored.
// The first failing detector ends the call, and the redundancy detector's conflicts stay.
[[nodiscard]] Result<std::vector<Trigger>> check_all_triggers(VelmoraDB& e, double importance_threshold,
                                                              double decay_threshold, std::uint64_t max_triggers);

}  // namespace velmoradb::cognition
