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
// One table in replicated_ops.cpp holds everything about each op type: its kind, the payload
// keys its replay can't act without, the key its target_rid names, its check (the decoding its
// replay does) and its replay, and with it whether that replay runs inside the batch's
// transaction. Every function below is one lookup in it; a type added in one row is complete.
//
// Locking: a handler that replays inside the batch's transaction writes its rows under the
// caller's writer guard and leaves the metadata cache, the vector index and the graph index to
// the AfterCommit list, which runs once the rows are committed, with no engine lock held. The
// handlers that replay alone take their own locks: forget and conflict settlement enter the
// reembed gate before the writer lock; a correction embeds first and takes the writer lock for
// its transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "engine/ops/op_apply.hpp"
#include "engine/ops/record_ops.hpp"
#include "engine/write_rows/oplog.hpp"

namespace velmoradb {

struct VelmoraDB;
class WriterGuard;

// What a store does with an op of a type on receipt. The table names every type the engine
// writes:
//  - Replayed: a handler reproduces the origin's change on the replicated tables;
//  - StoredOnly: kept in the op-log and passed on, with no effect here (reinforcement, tiers,
//    sessions, claims of the extractor, ...: state each store keeps or derives for itself);
//  - LocalOnly: the store's own deferred work ("materialize_*"), never extracted, refused on
//    receipt.
// A type the table doesn't name (a newer peer's, a host's own `_log_op` row) is stored with no
// effect, as a StoredOnly type is.
enum class OpKind : std::uint8_t { Replayed, StoredOnly, LocalOnly };
[[nodiscard]] OpKind op_kind(std::string_view op_type);
// Every op type the table names, in its order ("materialize_" stands for the local types).
[[nodiscard]] std::vector<std::string_view> known_op_types();
// The op types that a handler replays: the ones that change replicated rows, which the
// single-writer rule refuses from any origin but the authoritative one.
[[nodiscard]] bool is_replayed_op_type(std::string_view op_type);

// What is wrong with the op's payload, or nothing. Any op: the payload must be a JSON object
// and hold no non-finite number (no JSON text can carry one). A replayed op: it must hold, as
// non-empty strings, the keys without which its handler could not act (a record's rid, a
// link's three keys, a conflict's id, ...), carry the id its target_rid names (when it has a
// target_rid), and pass its type's decoder: a key that is present must hold the kind of value
// the local call writes (a decoder refuses a mistyped value, naming the key); only a missing
// key (and, where the writer stores an absent value so, a null) takes its default.
// With `record` given, a received record ("record", "record_with_rid") that passes is left
// there decoded, so that the batch decodes each payload once and hands the decoded form on to
// the extraction and the replay.
[[nodiscard]] std::optional<std::string> payload_problem(const OpLogEntry& op,
                                                         std::optional<RecordOp>* record = nullptr);

// False for the ops whose replay takes its own locks (forget, correct, conflict_resolve);
// true for every other type, those with no replay included.
[[nodiscard]] bool replays_in_transaction(std::string_view op_type);
// Writes the rows of an op for which replays_in_transaction holds, under the caller's writer
// guard and inside the caller's transaction, and appends its in-memory effects to `later`; a
// type with no replay writes nothing. InvalidInput (or InvalidLinkEndpoints) when the rows
// would break a rule the local call keeps; Database for a failed row write; the errors of
// reselect_supersedes_winner. After a failure the op's rows are in the caller's transaction:
// the caller rolls it back (apply_ops then replays the run again without the failing op).
// `record`, when given, is the record op's payload as payload_problem decoded it.
[[nodiscard]] Status apply_replicated_rows(VelmoraDB& e, WriterGuard& w, const OpLogEntry& op,
                                           AfterCommit& later, const RecordOp* record = nullptr);

// Replays `op` (whose hlc is the 16-byte form) by its exact op_type; a type without a replay
// succeeds with no effect. An op that replays in a transaction gets one of its own. Errors:
// those of apply_replicated_rows (nothing of the op stays); ForgetDeferredDuringReembed from
// forget and from a conflict settlement that retires a loser, with nothing changed; the errors
// of apply_replicated_correct, reselect_supersedes_winner and delete_record_chunks as they are.
// Failures of the replication_apply_log rows, of the structural conflict row and of the
// conflict check after a relate are ignored. Caller holds no engine lock.
[[nodiscard]] Status apply_replicated_op(VelmoraDB& e, const OpLogEntry& op);

}  // namespace velmoradb
