// Replaying one op received from a peer on the local tables: the dispatcher and the handlers
// of the ops that create, retire, correct, consolidate and link memories, relate entities, and
// carry derived state (conflicts, triggers, patterns).
//
// What must stay true:
//  - a handler reproduces the origin's effect from the payload alone and writes no op-log row;
//  - its writes are INSERT OR IGNORE, upserts and status-guarded UPDATEs, so replaying an op a
//    second time leaves the tables as the first replay left them (a relate counts its two
//    entities' mentions again, nothing else moves);
//  - every row that the op carries (links, conflicts, triggers, patterns) keeps the op's clock
//    value and origin, so that every store that replays the same ops holds the same rows.
//
// Locking: each handler takes the writer lock for its row writes and releases it before it
// touches the metadata cache, the vector index or the graph index; the forget and
// conflict-settlement handlers enter the reembed gate before the writer lock. The caller holds
// no engine lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "engine/ops/op_apply.hpp"
#include "engine/write/common/oplog.hpp"

namespace velmoradb {

struct VelmoraDB;
class WriterGuard;

// What a store does with an op of a type on receipt. One table in replicated_ops.cpp names
// every type the engine writes:
//  - Replayed: a handler reproduces the origin's change on the replicated tables;
//  - StoredOnly: kept in the op-log and passed on, with no effect here (reinforcement, tiers,
//    sessions, claims of the extractor, ...: state each store keeps or derives for itself);
//  - LocalOnly: the store's own deferred work ("materialize_*"), never extracted, refused on
//    receipt.
// A type the table doesn't name (a newer peer's, a host's own `_log_op` row) is stored with no
// effect, as a StoredOnly type is.
enum class OpKind : std::uint8_t { Replayed, StoredOnly, LocalOnly };
[[nodiscard]] OpKind op_kind(std::string_view op_type);
// The op types that a handler replays.
[[nodiscard]] bool is_replayed_op_type(std::string_view op_type);

// What is wrong with the payload for its handler, or nothing: it must be a JSON object, and
// hold, as non-empty strings, the keys without which the handler could not act (a record's
// rid, a link's three keys, a conflict's id, ...). Other keys take their defaults when
// missing or mistyped.
[[nodiscard]] std::optional<std::string> payload_problem(const OpLogEntry& op);

// False for the ops whose replay takes its own locks (forget and conflict settlement enter the
// reembed gate first; a correction embeds and takes the writer lock itself).
[[nodiscard]] bool replays_in_transaction(std::string_view op_type);
// Writes the rows of an op for which replays_in_transaction holds, under the caller's writer
// guard and inside the caller's transaction, and appends its in-memory effects to `later`.
// Database for a failed row write (the caller's savepoint undoes the op's rows); the errors of
// reselect_supersedes_winner.
[[nodiscard]] Status apply_replicated_rows(VelmoraDB& e, WriterGuard& w, const OpLogEntry& op,
                                           AfterCommit& later);

// Replays `op` (whose hlc is the 16-byte form) by its exact op_type; a type without handler
// succeeds with no effect. Errors: Database for a failed row write (rows written before it
// stay; replaying later is safe); ForgetDeferredDuringReembed from forget and from a
// conflict settlement that retires a loser, with nothing changed; the errors of
// apply_replicated_correct, reselect_supersedes_winner and delete_record_chunks as they are.
// Failures of the replication_apply_log rows, of the structural conflict row and of the
// conflict check after a relate are ignored. Caller holds no engine lock.
[[nodiscard]] Status apply_replicated_op(VelmoraDB& e, const OpLogEntry& op);

}  // namespace velmoradb
