// The think pass: one call, on the caller's thread, that turns the state of the store into
// triggers for the agent. In this order: drain pending op-log work (at most 4096 rows), expire
// overdue triggers, run the eight detectors, optionally harvest attribute claims, scan for
// conflicts, propose vocabulary growth, consolidate, optionally mine patterns, run the
// ranking-weight learner, add its own triggers (learning outcome, new patterns, the gap since
// the last session), fire every candidate under its cooldown, refresh the personality, stamp
// the meta keys and log one "think" op.
//
// Not one transaction: each step locks for itself and the pass holds the writer lock only for
// the two conflict counts, the ended-session read and the completion stamp, so other writers
// and the background drain run between steps. A step that fails ends the pass with its error
// and leaves what earlier steps wrote (drained rows, expired and stored triggers, conflicts,
// consolidations); such a pass writes neither the meta stamp nor the "think" op. The drain,
// the attribute-claim pass and the learner only warn on failure; a failed conflict count, an
// unreadable ended session and a failed personality refresh are dropped without an event.
//
// The caller holds no engine lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cognition/consolidation.hpp"
#include "cognition/think_steps.hpp"
#include "cognition/trigger_log.hpp"

namespace velmoradb::cognition {

struct ThinkConfig {
  double importance_threshold = 0.5;
  double decay_threshold = 0.1;
  std::uint64_t max_triggers = 10;  // the decay detector's cap and the length of the result
  bool run_consolidation = true;
  bool run_conflict_scan = true;  // also resets writes_since_think at the end
  bool run_pattern_mining = false;
  std::int64_t min_active_memories = 10;
  bool run_personality = true;
  std::uint64_t consolidation_limit = 5;  // consolidation's and both conflict scans' limit
  double consolidation_time_window_days = 7.0;
  double consolidation_sim_threshold = 0.6;
  bool extract_attribute_claims = false;
  std::uint64_t consolidation_min_cluster = 2;
  bool consolidation_require_entity_overlap = true;
  // Not a config key: encodes consolidation summaries when the engine has no embedder of its
  // own (the binding passes the Python embedder through it).
  TextEncoder consolidation_fallback;
};

struct ThinkResult {
  std::vector<Trigger> triggers;  // stored by this pass, most urgent first, at most max_triggers
  std::uint64_t consolidation_count = 0;
  std::uint64_t conflicts_found = 0;  // growth of the conflicts table across the scans, never negative
  std::uint64_t patterns_new = 0;
  std::uint64_t patterns_updated = 0;
  std::uint64_t expired_triggers = 0;
  bool personality_updated = false;
  std::uint64_t duration_ms = 0;
};

// At most this many pending op-log rows are drained per pass, in calls of at most kThinkDrainBatch.
inline constexpr std::uint64_t kThinkDrainMax = 4096;
inline constexpr std::uint64_t kThinkDrainBatch = 64;

// Errors: those of the expiry, any detector, either conflict scan, the gossip step, the
// statistics read and consolidation, pattern mining, the pattern query, preparing the
// ended-session query, firing, the completion stamp and the op-log write, unchanged.
[[nodiscard]] Result<ThinkResult> think(VelmoraDB& e, const ThinkConfig& config);

// The session-awareness candidate for a last session that ended `gap_hours` ago; none at 4 h
// or less. Exposed for the table of its texts.
struct EndedSession {
  std::string session_id;
  std::string client_id;
  double ended_at = 0.0;
  std::optional<std::string> summary;
  std::optional<double> avg_valence;
  std::int64_t memory_count = 0;
  std::vector<std::string> topics;
};
[[nodiscard]] std::optional<Trigger> session_awareness_trigger(const EndedSession& s, double now);

// The trigger of one pattern; `active_sessions` joins its context when not empty.
[[nodiscard]] Trigger pattern_trigger(const ThinkPattern& p, const std::vector<std::string>& active_sessions);

}  // namespace velmoradb::cognition
