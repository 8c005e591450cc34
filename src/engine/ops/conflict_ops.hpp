// The conflict ops: a contradiction detected ("conflict_detect") and a conflict settled
// ("conflict_resolve": resolved, or dismissed), each a value with its payload form and the one
// function that applies it, for the local call and the replay alike.
//
// One contradiction has one id on every store (derived from the pair), so two stores that
// detect it concurrently hold one conflict: the earlier detection (detected_at, then
// detected_by) gives the row its detection columns in every order, its settlement stays.
// Two stores may settle one conflict concurrently (one dismisses, the other resolves; or both
// resolve): a resolution stands over a dismissal, and between two settlements of one kind the
// earlier (resolved_at, then resolved_by) stands. The sides each settlement names are all
// settled (a memory retired, a relation's claims tombstoned), so the stores also agree on what
// stopped contradicting.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "engine/ops/op_apply.hpp"

namespace velmoradb {

struct ConflictDetectOp {
  std::string conflict_id;
  std::string conflict_type = "minor";
  std::string priority = "medium";
  std::string memory_a;
  std::string memory_b;
  std::optional<std::string> entity;
  std::optional<std::string> rel_type;
  double detected_at = 0.0;
  std::string detected_by;
  std::string detection_reason;
};

struct ConflictResolveOp {
  std::string conflict_id;
  bool dismissed = false;  // a dismissal carries no winner, loser or new text
  std::string strategy;
  std::optional<std::string> winner_rid;
  std::optional<std::string> loser_rid;
  std::optional<std::string> new_text;
  std::optional<std::string> resolution_note;  // plain: sealed where the row is written
  double resolved_at = 0.0;
  std::string resolved_by;

  // A keep_a / keep_b settlement names a losing side to retire.
  [[nodiscard]] bool retires_loser() const {
    return (strategy == "keep_a" || strategy == "keep_b") && loser_rid.has_value();
  }
};

[[nodiscard]] nlohmann::json conflict_detect_payload(const ConflictDetectOp& op);
[[nodiscard]] nlohmann::json conflict_resolve_payload(const ConflictResolveOp& op);
// A received payload as the value; absent keys take their defaults. What is wrong, naming the
// key, for a missing conflict id or a value of the wrong kind.
[[nodiscard]] Decoded<ConflictDetectOp> decode_conflict_detect(const nlohmann::json& payload);
[[nodiscard]] Decoded<ConflictResolveOp> decode_conflict_resolve(const nlohmann::json& payload);

// Inserts the conflict, or gives a held one the earlier detection's columns, with the origin's
// clock value and actor; then the op-log row of a local origin. Writer guard held, inside the
// caller's transaction. Database, Serialization, Encryption.
[[nodiscard]] Status apply_conflict_detect(VelmoraDB& e, WriterGuard& w, const OpOrigin& origin,
                                           const ConflictDetectOp& op);
// Merges the settlement into the conflict's row (nothing for a conflict this store doesn't
// hold), retires the losing memory when it is a side of that conflict (a peer's op could
// otherwise tombstone any record by naming it; retired as a forget retires it: a consolidated
// loser too, and a tombstone keeps the earlier time), tombstones the claims of the relation sides it
// settled, then the op-log row of a local origin. The retired memory leaves the metadata cache
// and the vector index after the commit, through `later`. The caller holds the writer guard,
// inside its transaction, and has entered the reembed gate when retires_loser(). Database,
// Serialization, Encryption; InvalidInput for a relate op whose payload cannot be read.
[[nodiscard]] Status apply_conflict_resolve(VelmoraDB& e, WriterGuard& w, const OpOrigin& origin,
                                            const ConflictResolveOp& op, AfterCommit& later);

}  // namespace velmoradb
