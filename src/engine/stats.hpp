// Store statistics and the pending-op drain with its arms.
//
// The drain turns pending op-log rows (applied = 0) into the work they stand for and marks
// them applied. Rows move through these states:
//
//   pending (0) --arm succeeded / stub--> applied (1)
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
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace velmoradb {

struct VelmoraDB;

// The statistics record; fields in the key order of the Python dict.
struct EngineStats {
  std::int64_t active_memories = 0;
  std::int64_t consolidated_memories = 0;
  std::int64_t tombstoned_memories = 0;
  std::int64_t archived_memories = 0;
  std::int64_t edges = 0;
  std::int64_t entities = 0;
  std::int64_t operations = 0;
  std::int64_t open_conflicts = 0;
  std::int64_t resolved_conflicts = 0;
  std::int64_t pending_triggers = 0;
  std::int64_t active_patterns = 0;
  std::uint64_t scoring_cache_entries = 0;
  std::uint64_t vec_index_entries = 0;
  std::uint64_t graph_index_entities = 0;
  std::uint64_t graph_index_edges = 0;
  std::string status_read_policy;
  std::int64_t superseded_records = 0;
  std::uint64_t superseded_served_since_boot = 0;
  std::string provenance_gate_mode;
  std::uint64_t provenance_flagged_since_boot = 0;
  std::optional<std::uint64_t> embedder_window_chars;  // absent: unknown or unbounded
  std::uint64_t embedder_truncated_writes = 0;
  std::uint64_t embedder_chunked_writes = 0;
  std::uint64_t chunk_vectors = 0;
  std::uint64_t apostrophe_entities = 0;
  std::uint64_t possessive_aliases = 0;
  // Why the engine is degraded (DegradedState::reason), absent when it is not.
  std::optional<std::string> degraded;
  bool operator==(const EngineStats&) const = default;
};

// The 27 fields in order; an absent window or degraded reason is null. Keys are in field order, not sorted.
[[nodiscard]] nlohmann::ordered_json engine_stats_to_json(const EngineStats& s);

// Counts of one store. `ns` narrows the four memory counts (bound as a parameter, compared
// exactly). Database when one of the essential counts fails; the counts of chunk vectors,
// apostrophe entities and possessive aliases read 0 on failure. Takes the writer lock for
// the counts, then the cache and graph read locks one after another: the caller holds no
// engine lock.
[[nodiscard]] Result<EngineStats> stats(VelmoraDB& e, const std::optional<std::string>& ns = std::nullopt);

// op-log `applied` value of a row that can never apply (see the header comment).
inline constexpr int kOpDeadLettered = 2;

// Drains at most `limit` pending rows in (hlc, op_id) order and returns how many this call
// marked applied. A row whose own work fails stays pending (WARN) or is dead-lettered (WARN)
// and does not fail the call; the call fails on a failed batch read, a payload that cannot be
// opened (nothing of the batch is processed then) or a failed applied mark. Takes a read
// connection, then the writer lock per statement; the caller holds no engine lock.
[[nodiscard]] Result<std::uint64_t> drain_pending_ops(VelmoraDB& e, std::uint64_t limit);

// The arms, each on an opened payload. InvalidInput for a payload that can never apply;
// Encryption, Database and the errors of the seams otherwise. Caller holds no engine lock.
[[nodiscard]] Status materialize_post_record(VelmoraDB& e, std::string_view payload);
[[nodiscard]] Status materialize_post_record_with_rid(VelmoraDB& e, std::string_view payload);
// Writes a record queued during a reembed cutover under its rid, with a vector from the
// embedder attached now. InvalidInput for a payload that can never apply; Inference while no
// embedder is attached or when it fails; InvalidEmbedding at "record_drain#chunk";
// Serialization, Encryption, Database; the delta index's Backpressure.
[[nodiscard]] Status drain_queued_record(VelmoraDB& e, std::string_view payload);

// Live heuristic edges (src, rel_type, dst) in `ns`. Caller holds the writer lock on `writer`.
[[nodiscard]] Result<std::int64_t> heuristic_edge_exists(Connection& writer, std::string_view src,
                                                         std::string_view rel_type, std::string_view dst,
                                                         std::string_view ns);

}  // namespace velmoradb
