// Conflict records: the store's note that two stored things contradict each other (two
// memories giving different values of a single-valued fact, two consolidations that consumed
// one source, two claims that cannot both hold).
//
// A row of `conflicts` moves open -> resolved or open -> dismissed, and never back. Its type
// and priority may change while it lives (the claim scan lowers the priority right after the
// insert, reclassification retypes it). The detectors record a pair of record keys at most
// once whatever the status of the earlier row, by asking conflict_exists before
// insert_conflict; nothing in the schema enforces it, so detections run one at a time.
//
// Every operation here takes the engine lock it needs itself and releases it before returning
// (the writer lock): the caller holds no engine lock. The notes recall adds to results that
// an open conflict names are engine/recall/conflict_notes.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "engine/store/sealing.hpp"

namespace velmoradb {

struct VelmoraDB;
struct RecallResult;
class Stmt;

enum class ConflictType : std::uint8_t { IdentityFact = 0, Preference = 1, Temporal = 2, Consolidation = 3, Minor = 4 };

// "identity_fact", "preference", "temporal", "consolidation", "minor".
[[nodiscard]] std::string_view conflict_type_name(ConflictType t);
// critical, high, high, medium, low.
[[nodiscard]] std::string_view conflict_type_priority(ConflictType t);
// The first four names map to their types; every other text, "minor" included, to Minor.
[[nodiscard]] ConflictType parse_conflict_type(std::string_view name);

// One row of `conflicts` without its clock and origin. Type and status are the stored texts
// (a type may be one of the five names or any text a peer or a reclassification stored).
struct Conflict {
  std::string conflict_id;
  std::string conflict_type;
  std::string priority;
  std::string status;
  std::string memory_a;
  std::string memory_b;
  std::optional<std::string> entity;
  std::optional<std::string> rel_type;
  double detected_at = 0.0;
  std::string detected_by;
  std::string detection_reason;
  std::optional<double> resolved_at;
  std::optional<std::string> resolved_by;
  std::optional<std::string> strategy;
  std::optional<std::string> winner_rid;
  std::optional<std::string> resolution_note;
  bool operator==(const Conflict&) const = default;
};

// The id of the conflict between two record keys, the same in either order and on every store:
// two stores that detect one contradiction hold one conflict once they have synced, and
// settling it settles it everywhere.
[[nodiscard]] std::string pair_conflict_id(std::string_view a, std::string_view b);
// The id the same pair was given before ids took the UUID form ("pair-" and 32 hex digits):
// conflicts stored under it are still found by their pair.
[[nodiscard]] std::string legacy_pair_conflict_id(std::string_view a, std::string_view b);

// Records a new open conflict with the type's default priority and its "conflict_detect" op
// (target the conflict id; the row and the op share clock value and time) in one savepoint.
// The id is pair_conflict_id of the two keys; when the pair holds a conflict already (in either
// order, under that id or its legacy one), that conflict is returned and nothing is written. InvalidInput when the two keys are
// equal (nothing written); Database or the op-log writer's errors (nothing written).
[[nodiscard]] Result<Conflict> insert_conflict(VelmoraDB& e, ConflictType type, std::string_view memory_a,
                                               std::string_view memory_b, const std::optional<std::string>& entity,
                                               const std::optional<std::string>& rel_type,
                                               std::string_view detection_reason);

// True when a conflict of any status joins the two keys, in either order. Database.
[[nodiscard]] Result<bool> conflict_exists(VelmoraDB& e, std::string_view memory_a, std::string_view memory_b);

// One conflict by id; nothing when no row has it. Database (a column that does not fit its
// field too).
[[nodiscard]] Result<std::optional<Conflict>> get_conflict(VelmoraDB& e, std::string_view conflict_id);

struct ConflictFilter {
  std::optional<std::string> status{};
  std::optional<std::string> conflict_type{};
  std::optional<std::string> entity{};
  std::optional<std::string> priority{};
  std::optional<std::string> namespace_{};  // either memory has a row in this namespace
  std::uint64_t limit = 50;               // clamped to the largest i64
};
// The conflicts matching every given filter (exact equality), ranked critical, high, medium,
// low (a priority outside the four ranks first), newest first within a rank. Database.
[[nodiscard]] Result<std::vector<Conflict>> get_conflicts(VelmoraDB& e, const ConflictFilter& filter);

// Maps the current row of "SELECT * FROM conflicts ..." by column name. Database when a
// column is missing or holds a value that does not fit its field; the resolution note is
// opened with `cipher` (Encryption when a sealed one does not open).
[[nodiscard]] Result<Conflict> conflict_from_row(const Stmt& row, const FieldCipher* cipher);

// A limit as SQLite can take it: values at or above 2^63 become the largest i64.
[[nodiscard]] std::int64_t clamp_limit(std::uint64_t limit);

}  // namespace velmoradb
