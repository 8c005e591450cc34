// The pending-op drain and its arms.
//
// The drain turns pending op-log rows (applied = 0) into the work they stand for and marks
// them applied. Rows move through these states:
//
//   pending (0) --arm succeeded, or no local work--> applied (1)
//   pending (0) --payload or type can never apply--> dead-lettered (2), WARN once
//   pending (0) --transient failure or deferral--> pending (0), retried by the next call
//
// A dead-lettered row leaves the backlog counter like an applied one, so rows that can never
// apply neither block the head of the log nor hold admission slots for ever; it stays in the
// table for inspection ("SELECT ... FROM oplog WHERE applied = 2").
//
// Concurrent drains (every materializer worker and the think cycle) never work on the same
// row at once: a row is claimed in a process-wide in-flight set before its arm runs, and a
// drain that finds a row claimed skips it and looks further down the log instead.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "engine/graph/extraction.hpp"

namespace velmoradb {

struct VelmoraDB;
class WriterGuard;

// op-log `applied` value of a row that can never apply (see the comment at the top).
inline constexpr int kOpDeadLettered = 2;

// Drains at most `limit` pending rows in (hlc, op_id) order and returns how many this call
// marked applied. A row whose own work fails stays pending (WARN) or is dead-lettered (WARN)
// and does not fail the call; the call fails on a failed batch read, a payload that cannot be
// opened (nothing of the batch is processed then) or a failed applied mark. Takes a read
// connection, then the writer lock per statement; the caller holds no engine lock.
[[nodiscard]] Result<std::uint64_t> drain_pending_ops(VelmoraDB& e, std::uint64_t limit);

// As drain_pending_ops, for a caller that reads derived state next (the think pass): when the
// call applies nothing because rows it read are held by another drain (a materializer), it
// waits for those rows, a bounded while, and reads again, so it never returns while extraction
// another drain started is still unwritten. Returns how many this call marked applied.
[[nodiscard]] Result<std::uint64_t> drain_pending_ops_settled(VelmoraDB& e, std::uint64_t limit);

// Drains the pending post-record rows (entity extraction) of the memories stamped with
// `session_id`, whatever their place in the log, so that what the session wrote is linked
// before its statistics are frozen; a row another drain holds is waited for, a bounded while.
// Returns how many this call marked applied; fails as drain_pending_ops. Caller holds no engine
// lock.
[[nodiscard]] Result<std::uint64_t> drain_session_posts(VelmoraDB& e, std::string_view session_id);

// A received record whose extraction its replay worked out before the run that inserts it took
// the writer lock (extract_for_records), so that a peer's batch is extracted before it returns,
// as a record_batch extracts its own, and in the run's own transaction.
struct ReceivedExtraction {
  std::string rid, namespace_, domain, source;
  std::string text;  // in the clear, as the op carries it
  double ts = 0;     // the record's creation time: when its entities are seen
  RecordExtraction x;
  bool linked = false;  // its entities written: finish_received_extractions finishes it
};

// Writes the extraction of each received record, in the transaction of the caller's writer
// guard that inserted them, as the post-record arm would from the same state: a memory that
// stands with the text extracted gets its links and entities; a memory forgotten meanwhile only
// the entities its text names; a gone one nothing; one corrected meanwhile (its text differs)
// gets the post-record row queued instead, for the materializers to extract the text it holds.
// Returns how many rows it queued, for the caller to count once committed. Database,
// Serialization, Encryption.
[[nodiscard]] Result<std::uint64_t> store_received_extractions(VelmoraDB& e, WriterGuard& w,
                                                               std::span<ReceivedExtraction> posts);

// Once the rows of store_received_extractions are committed: each linked record's graph-index
// links, claims and audit, and the forget check after its links. Never fails (a failure is
// reported and costs that record only). Caller holds no engine lock.
void finish_received_extractions(VelmoraDB& e, std::span<const ReceivedExtraction> posts);

// The arms, each on an opened payload. InvalidInput for a payload that can never apply;
// Encryption, Database and the errors of the seams otherwise. Caller holds no engine lock.
// Both post arms write nothing for a memory that is tombstoned or gone when their rows would be
// written (checked in the same savepoint) and succeed, so the row is marked applied.
[[nodiscard]] Status materialize_post_record(VelmoraDB& e, std::string_view payload);
[[nodiscard]] Status materialize_post_record_with_rid(VelmoraDB& e, std::string_view payload);
// Writes a record queued during a reembed cutover under its rid, with a vector from the
// embedder attached now. InvalidInput for a payload that can never apply; Inference while no
// embedder is attached or when it fails; InvalidEmbedding at "record_drain#chunk";
// Serialization, Encryption, Database; the delta index's Backpressure.
[[nodiscard]] Status drain_queued_record(VelmoraDB& e, std::string_view payload);

}  // namespace velmoradb
