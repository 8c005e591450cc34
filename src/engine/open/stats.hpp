// Store statistics: one consistent set of counts per call, with the engine's own counters.
#pragma once

#include <algorithm>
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
  // Why the engine is degraded (DegradedState::reason), absent when it is not; when a count
  // could not be read, also which and why.
  std::optional<std::string> degraded;
  // The counts that could not be read, by field name, in field order: their fields hold 0 and
  // are reported as unknown. Empty when every count was read.
  std::vector<std::string> unknown;
  // The first failure of a count of fields 1 to 11 or 17, for the callers that need them.
  std::optional<EngineError> read_error;
  bool operator==(const EngineStats&) const = default;

  [[nodiscard]] bool known(std::string_view field) const {
    return std::find(unknown.begin(), unknown.end(), field) == unknown.end();
  }
};

// The 27 fields in order; an absent window or degraded reason is null, and so is a count that
// could not be read. Keys are in field order, not sorted.
[[nodiscard]] nlohmann::ordered_json engine_stats_to_json(const EngineStats& s);

// Counts of one store. `ns` narrows the four memory counts (bound as a parameter, compared
// exactly). Never fails: stats() is what a caller reads to learn the state of a store that
// fails. A count of fields 1 to 11 or 17 that cannot be read is unknown (named in `unknown`,
// its error in `read_error`, and said in `degraded`); one that met a damaged page marks the
// engine's storage as corrupt, so that no write is built on it. The counts of chunk vectors,
// apostrophe entities and possessive aliases read 0 on failure. Takes the writer lock for
// the counts, then the cache and graph read locks one after another: the caller holds no
// engine lock.
[[nodiscard]] Result<EngineStats> stats(VelmoraDB& e, const std::optional<std::string>& ns = std::nullopt);

}  // namespace velmoradb
