// The trigger log: suggestions for the agent (review a fading memory, run consolidation, look
// at open conflicts ...) stored under per-type cooldowns, with an expiry time, moved through
// their delivery states and bounded in number.
//
// States of a stored row (the status column):
//
//   pending --deliver--> delivered --acknowledge--> acknowledged
//   delivered | acknowledged --act--> acted
//   pending | delivered | acknowledged --dismiss--> dismissed      (time kept in acted_at)
//   pending --expiry pass or pruning--> expired
//
// acted, dismissed and expired are final. Every move is one UPDATE guarded by its allowed
// source statuses, so a request that does not fit changes nothing and reports false.
//
// What must stay true:
//  - A candidate is stored unless a row with its cooldown key is pending or delivered and was
//    created strictly after now - cooldown of the candidate's type.
//  - Storing a trigger and each delivery move write their rows and their op-log row together,
//    through the op's one apply function (engine/ops/trigger_ops.hpp) that a peer's replay
//    runs too; pruning and expiry write no op-log row (each store expires its own).
//  - On an encrypted store the reason and context columns (which quote memory texts) are
//    sealed like memory text; every reader here opens them again.
//
// Locking: each operation takes the writer lock itself, so the caller holds no engine lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace velmoradb {
struct VelmoraDB;
class FieldCipher;
}

namespace velmoradb::cognition {

// A candidate trigger as the detectors and the think pass produce it; it has no id yet.
struct Trigger {
  std::string trigger_type;
  double urgency = 0.0;
  std::string reason;
  std::string suggested_action;
  std::vector<std::string> source_rids;
  nlohmann::json context = nlohmann::json::object();  // an object; key order carries no meaning
};

// The nine built-in kinds; their position selects the cooldown and the expiry time.
enum class TriggerType : std::uint8_t {
  DecayReview = 0,
  ConsolidationReady = 1,
  ConflictEscalation = 2,
  TemporalDrift = 3,
  Redundancy = 4,
  RelationshipInsight = 5,
  ValenceTrend = 6,
  EntityAnomaly = 7,
  PatternDiscovered = 8,
};

// Exact, case-sensitive match of the nine names; every other text is DecayReview, so an
// unknown type takes its cooldown (3 days) and the 7-day expiry.
[[nodiscard]] TriggerType trigger_type_from_str(std::string_view text);
[[nodiscard]] double trigger_cooldown_secs(TriggerType t);
[[nodiscard]] double trigger_expiry_secs(TriggerType t);

// The type text alone without source rids; otherwise the type, ":" and a sorted copy of the
// rids (ascending byte order, duplicates kept) joined with ",". A vocabulary-expansion
// candidate ("gossip_expand_category") is keyed by its category instead, "gossip_" and
// gossip_category_key of the context's "category_id" and "category_name": each category pauses
// on its own, and the gossip step finds the pause under that key.
[[nodiscard]] std::string trigger_cooldown_key(const Trigger& t);
inline constexpr std::string_view kGossipTriggerType = "gossip_expand_category";
// "gossip_" and the category key: the key a category's vocabulary-expansion trigger is kept under.
[[nodiscard]] std::string gossip_pause_key(std::string_view category_key);
// What names a category in its pause key: a built-in category ("seed_..." id) its name, a learned
// one its id, since a learned name is a word of memory text that an encrypted store seals and
// the trigger log's keys are stored in the clear.
[[nodiscard]] std::string_view gossip_category_key(std::string_view category_id, std::string_view category_name);

// A JSON number for a finite float, null otherwise: what every context value of a float is.
[[nodiscard]] nlohmann::json json_number(double v);
// `v` in fixed notation with exactly `digits` decimals (none and no point for 0), rounded from
// the exact double as printf's %.*f does: the form of every number in a trigger's reason.
[[nodiscard]] std::string fixed_decimal(double v, int digits);
// Candidates by urgency, highest first, in IEEE total order; stable, so equal urgencies keep
// their order; then cut to `limit`.
void sort_by_urgency(std::vector<Trigger>& candidates, std::uint64_t limit);

// Stores the candidate unless its cooldown suppresses it (nothing written then), with its
// "trigger_fire" op. The new trigger id, or none when suppressed. Database (the cooldown query
// or the inserts: no op-log row then), Serialization (nothing written), Encryption, the op-log
// writer's errors (the rows stay).
[[nodiscard]] Result<std::optional<std::string>> fire_trigger(VelmoraDB& e, const Trigger& t, double now);
// fire_trigger on each candidate in order: the stored ones, in input order. The first error
// ends the call; rows stored before it stay.
[[nodiscard]] Result<std::vector<Trigger>> fire_triggers(VelmoraDB& e, std::vector<Trigger> candidates, double now);
// Pending rows whose expires_at lies strictly before `now` become expired; returns how many.
// Database.
[[nodiscard]] Result<std::uint64_t> expire_overdue_triggers(VelmoraDB& e, double now);

// --- delivery ---

// Each returns whether the row moved; a move appends its op ("trigger_deliver", "trigger_ack",
// "trigger_act", "trigger_dismiss") with the payload {trigger_id, <time key>: now}. An unknown
// id or a status the move does not accept is false with nothing written. Database, and the
// op-log writer's errors, with nothing written.
[[nodiscard]] Result<bool> deliver_trigger(VelmoraDB& e, std::string_view trigger_id);
[[nodiscard]] Result<bool> acknowledge_trigger(VelmoraDB& e, std::string_view trigger_id);
[[nodiscard]] Result<bool> act_on_trigger(VelmoraDB& e, std::string_view trigger_id);
[[nodiscard]] Result<bool> dismiss_trigger(VelmoraDB& e, std::string_view trigger_id);

// One stored row as the queries return it.
struct TriggerRecord {
  std::string trigger_id;
  std::string trigger_type;
  double urgency = 0.0;
  std::string status;
  std::string reason;
  std::string suggested_action;
  std::vector<std::string> source_rids;  // empty when the stored text is not an array of texts
  nlohmann::json context;                // as parsed; an empty object when the text is not JSON
  double created_at = 0.0;
  std::optional<double> delivered_at;
  std::optional<double> acknowledged_at;
  std::optional<double> acted_at;
  std::optional<double> expires_at;
};

// Maps a row of the queries' column list by name. Database for a missing, NULL (where
// required) or mistyped column; Encryption when a sealed reason or context does not open.
// The JSON columns never fail the row.
[[nodiscard]] Result<TriggerRecord> trigger_record_from_row(const Stmt& row, const FieldCipher* cipher);

// Pending rows by urgency, highest first (ties in no fixed order), at most `limit`; an overdue
// pending row is listed until an expiry pass marks it. Database, Encryption; never a partial
// list.
[[nodiscard]] Result<std::vector<TriggerRecord>> get_pending_triggers(VelmoraDB& e, std::uint64_t limit);
// Rows of every status, newest first, of one type (exact text) or of all. As above.
[[nodiscard]] Result<std::vector<TriggerRecord>> get_trigger_history(VelmoraDB& e,
                                                                     const std::optional<std::string>& trigger_type,
                                                                     std::uint64_t limit);

// --- pruning ---

struct TriggerPruneReport {
  bool dry_run = false;
  std::uint64_t pending_before = 0;
  std::uint64_t expired_overdue = 0;   // counted before any change
  std::uint64_t expired_over_cap = 0;  // counted before any change
  std::uint64_t pending_after = 0;     // predicted in a dry run, counted again otherwise
  bool operator==(const TriggerPruneReport&) const = default;
};
// {"dry_run":..,"pending_before":..,"expired_overdue":..,"expired_over_cap":..,"pending_after":..}
[[nodiscard]] std::string trigger_prune_report_to_json(const TriggerPruneReport& r);

// Expires the overdue pending rows, then the least urgent of the rest (oldest first among
// equals) until at most `max_pending` remain; a dry run only counts. One hold of the writer
// lock from the first count to the last; each UPDATE commits by itself. Database (an UPDATE
// before the failure stays).
[[nodiscard]] Result<TriggerPruneReport> prune_triggers(VelmoraDB& e, bool dry_run, std::uint64_t max_pending);
// Pending rows on a connection the caller holds under the writer lock. Database.
[[nodiscard]] Result<std::uint64_t> count_pending_triggers(Connection& conn);

}  // namespace velmoradb::cognition
