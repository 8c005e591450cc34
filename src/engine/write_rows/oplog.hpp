// The operation log: every mutation a peer must be able to replay, and every piece of deferred
// local work, is one row of `oplog`. Rows are written once; only `applied` (0 -> 1) and, at
// open on an encrypted store, the sealing of clear payloads ever change them.
//
// Ordering: every writer ticks the hybrid logical clock while it holds the writer lock, so rows
// commit in HLC order and readers that sort by (hlc, op_id) see commit order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "engine/store/hlc.hpp"

namespace velmoradb {

struct VelmoraDB;
class FieldCipher;
class WriterGuard;

// The pending backlog bound: routes refuse at this many pending rows.
inline constexpr std::uint64_t kMaxPendingOps = 10000;
inline constexpr std::uint64_t kPendingRetryMs = 100;

struct OpLogEntry {
  std::string op_id;
  std::string op_type;
  double timestamp = 0.0;
  std::optional<std::string> target_rid;
  nlohmann::json payload = nlohmann::json::object();
  std::string actor_id;
  std::vector<std::uint8_t> hlc;
  std::optional<std::vector<std::uint8_t>> embedding_hash;
  std::string origin_actor;
  std::optional<std::vector<std::uint8_t>> embedding;
};

struct PendingOp {
  std::string op_id;
  std::string op_type;
  std::string payload;  // exactly as stored: still sealed on an encrypted store
  std::optional<std::string> embedding_model;
};

inline constexpr const char* kPendingOpsQuery =
    "SELECT op_id, op_type, payload, embedding_model FROM oplog WHERE applied = 0 ORDER BY hlc, op_id LIMIT ?1";

// An op-log payload as stored: the text and its payload_form (0 as given, 1 a compact `record`
// payload that the `oplog` view rebuilds, schema.hpp). A `record` payload in the clear is stored
// compact when the view gives its text back byte for byte; any other is stored as given (a
// sealed one is opaque). Every writer of oplog_rows stores through this, the replay's too.
struct StoredPayload {
  std::string text;
  int form = 0;
};
[[nodiscard]] Result<StoredPayload> stored_oplog_payload(Connection& conn, std::string_view op_type,
                                                         const std::optional<std::string>& target_rid,
                                                         std::string_view payload);
// The same from `source`, the object `payload` was dumped from (canonical_json), read as it is
// instead of parsed from the text.
[[nodiscard]] Result<StoredPayload> stored_oplog_payload(Connection& conn, std::string_view op_type,
                                                         const std::optional<std::string>& target_rid,
                                                         std::string_view payload, const nlohmann::json& source);

// The same from the object alone, on a store sealed with `cipher` (null: in the clear): the
// payload dumped (canonical_json) and sealed only where the compact form does not do.
[[nodiscard]] Result<StoredPayload> stored_oplog_payload(Connection& conn, const FieldCipher* cipher,
                                                         std::string_view op_type,
                                                         const std::optional<std::string>& target_rid,
                                                         const nlohmann::json& source);

// A compact record payload (payload_form 1) read back whole, as the `oplog` view rebuilds it:
// the usual ones (the defaults, the rid from `target_rid`, the stored members over them) without
// the view, any other (a text with a quote, backslash or control byte, a real with an exponent
// or a signed zero, a null) by the view's own expression. Discarded when that gives nothing or
// no JSON. Database.
[[nodiscard]] Result<nlohmann::json> whole_record_payload(Connection& conn, std::string_view compact,
                                                          const std::optional<std::string>& target_rid);

// Compact JSON with keys in ascending byte order at every level; Serialization on failure
// (for example text that is not valid UTF-8).
[[nodiscard]] Result<std::string> canonical_json(const nlohmann::json& value);

// Appends one applied row on its own. Takes the writer lock itself: the caller must hold no
// engine lock. applied_generation is the current search-state generation.
[[nodiscard]] Result<std::string> log_op(VelmoraDB& e, std::string_view op_type,
                                         const std::optional<std::string>& target_rid,
                                         const nlohmann::json& payload,
                                         const std::optional<std::vector<std::uint8_t>>& embedding_hash = std::nullopt);

// Appends one applied row inside the caller's transaction, under the caller's writer guard. Uses `op_id` when given.
[[nodiscard]] Result<std::string> log_op_with_embedding(
    VelmoraDB& e, WriterGuard& w, std::string_view op_type, const std::optional<std::string>& target_rid,
    const nlohmann::json& payload, const std::optional<std::vector<std::uint8_t>>& embedding_hash,
    const std::optional<std::vector<std::uint8_t>>& embedding, std::int64_t generation,
    const std::optional<std::string>& op_id = std::nullopt);

// As log_op_with_embedding without an embedding, for a payload the caller has already written
// in canonical form (what canonical_json would give for it); the text is sealed on an
// encrypted store as any other payload.
[[nodiscard]] Result<std::string> log_op_canonical(VelmoraDB& e, WriterGuard& w, std::string_view op_type,
                                                   const std::optional<std::string>& target_rid,
                                                   std::string_view canonical_payload, std::int64_t generation);

// Appends one applied row inside the caller's transaction (under its writer guard) with
// the caller's op id, timestamp and clock value, without ticking the clock: for a change whose
// own row must carry the same three (a link row and its `link` op share id, time and Hlc; a
// record's or a consolidation's row its op's). `embedding_hash` and `embedding` go into their
// columns as given (the embedding as stored: sealed on an encrypted store).
// Serialization, Encryption, Database (a duplicate op id too).
[[nodiscard]] Status log_op_at(VelmoraDB& e, WriterGuard& w, std::string_view op_type,
                               const std::optional<std::string>& target_rid, const nlohmann::json& payload,
                               std::string_view op_id, double timestamp, const HlcBytes& hlc, std::int64_t generation,
                               const std::optional<std::vector<std::uint8_t>>& embedding_hash = std::nullopt,
                               const std::optional<std::vector<std::uint8_t>>& embedding = std::nullopt);

// Appends one pending row inside the caller's transaction, under its writer guard. Does
// not count the row: the caller counts it once the row is committed.
[[nodiscard]] Result<std::string> log_pending_op(VelmoraDB& e, WriterGuard& w, std::string_view op_type,
                                                 const std::optional<std::string>& target_rid,
                                                 const nlohmann::json& payload);

// Appends one pending row on its own under the writer lock, with admission control
// (Backpressure at kMaxPendingOps, checked before and after taking the lock), and counts it.
// `admission` false skips the bound: the drain uses it for the follow-up row of a record it
// has just applied, which must never be refused or a full backlog could never drain.
[[nodiscard]] Result<std::string> enqueue_pending_op(VelmoraDB& e, std::string_view op_type,
                                                     const std::optional<std::string>& target_rid,
                                                     const nlohmann::json& payload,
                                                     const std::optional<std::vector<std::uint8_t>>& embedding_hash,
                                                     const std::optional<std::vector<std::uint8_t>>& embedding,
                                                     bool admission = true);

// Lowers the pending-op counter by `retired` rows that left the pending state, never below zero
// (a row inserted behind the counter's back, by a peer or a hand edit, must not wrap it
// around). For a caller that retires rows itself, once their change has committed.
void lower_pending_ops(VelmoraDB& e, std::uint64_t retired);
// Marks a pending row applied; true (and the counter lowered once) only when a row flipped.
[[nodiscard]] Result<bool> mark_op_applied(VelmoraDB& e, std::string_view op_id);
// Moves a pending row (applied = 0) to `final_state` (1 applied, 2 dead-lettered) under the
// writer lock; true, and the counter lowered once, only when the row flipped.
[[nodiscard]] Result<bool> retire_pending_op(VelmoraDB& e, std::string_view op_id, int final_state);

// Reads one row of kPendingOpsQuery; a column of the wrong type fails with Database.
[[nodiscard]] Result<PendingOp> pending_op_from_row(const Stmt& row);

// The refusal of a store that takes no writes (DegradedState::refusal: its file corrupt or
// moved), else Backpressure when the backlog is at the bound, else nothing.
[[nodiscard]] Status check_pending_admission(const VelmoraDB& e);

// Raises the delta sequence noted under `key` (a namespace, "default" when blank) to >= seq.
void note_rid_delta_seq(VelmoraDB& e, std::string_view key, std::uint64_t seq);

// Test seams over the pending counter (VelmoraDB::pending_ops); engine code never calls them.
// recount_pending_ops_for_test sets the counter from the table, as the open does, for a test
// that wrote pending rows with its own SQL. Database on a failed count. Takes the writer lock;
// the caller must hold no engine lock.
[[nodiscard]] Status recount_pending_ops_for_test(VelmoraDB& e);
// set_pending_ops_for_test makes admission control see `pending` rows without writing them.
// It breaks the counter's invariant (equal to the pending rows) on purpose, so that a test can
// stand at the backlog bound without writing ten thousand rows; the routes and the drain count
// on from the value set. Takes the writer lock, so no route is between its row and its count.
void set_pending_ops_for_test(VelmoraDB& e, std::uint64_t pending);

}  // namespace velmoradb
