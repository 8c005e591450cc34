// Sessions: one stretch of an agent's work in a namespace for one client, and the link from a
// memory write to the session that is active in its namespace.
//
// States of a sessions row: active -> ended (session_end) or active -> abandoned
// (session_abandon_stale). Ended and abandoned are final; rows are never deleted. At most one
// row per (namespace, client_id) is active: the partial unique index idx_sessions_one_active
// enforces it, so a second start is refused by the database, not by a read that could race.
//
// What must stay true:
//  - The engine's ActiveSessionMap holds exactly the active rows (see active_sessions.hpp): a
//    start adds its session after its row committed, an end drops it after its row committed, a
//    sweep that changed rows reloads the map from the table while still holding the writer lock.
//  - A session's statistics are frozen once, by the end of an active row: ending a row that is
//    no longer active is refused and changes nothing, so a repeated end can neither rewrite the
//    statistics nor log a second `session_end`.
//  - On an encrypted store `summary` and `metadata` are sealed texts like memory text and
//    metadata; `topics` holds entity names, which the entity tables keep in the clear as well.
//  - A row change and its op-log row are two commits (the op-log writer takes the writer lock
//    itself); an op-log failure is returned with the row change kept.
//
// None of these trims, checks or defaults namespace, client_id or summary: an empty text is
// stored and matched as an empty text.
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
class WriterGuard;
class FieldCipher;

// One sessions row as handed out; summary and metadata opened on an encrypted store.
struct Session {
  std::string session_id;
  std::string namespace_;
  std::string client_id;
  std::string status;
  double started_at = 0.0;
  std::optional<double> ended_at;
  std::optional<std::string> summary;
  std::optional<double> avg_valence;
  std::int64_t memory_count = 0;
  std::vector<std::string> topics;
  nlohmann::json metadata = nlohmann::json::object();
};

// What an end froze.
struct SessionSummary {
  std::string session_id;
  double duration_secs = 0.0;
  std::int64_t memory_count = 0;
  double avg_valence = 0.0;
  std::vector<std::string> topics;
};

// At most this many entity names are frozen as a session's topics.
inline constexpr std::uint64_t kMaxSessionTopics = 20;

// The statistics an end freezes, over the memories stamped with ?1 in its namespace ?2; ?3 is
// kMaxSessionTopics. Both name the namespace so that they range over idx_memories_session
// (namespace, session_id) instead of scanning `memories`: every stamped memory was written in
// its session's namespace.
inline constexpr const char* kSessionMemoryStatsSql =
    "SELECT COUNT(*), COALESCE(AVG(valence), 0.0) FROM memories WHERE namespace = ?2 AND session_id = ?1";
inline constexpr const char* kSessionTopicsSql =
    "SELECT DISTINCT e.name FROM entities e JOIN memory_entities me ON me.entity_name = e.name JOIN memories m ON "
    "m.rid = me.memory_rid WHERE m.namespace = ?2 AND m.session_id = ?1 LIMIT ?3";

// A blank namespace (empty or white space) is "default" in the three calls below, as it is for
// the records a session counts.
//
// Starts an active session and returns its id (UUIDv7). SessionConflict "active session already
// exists for namespace={}, client_id={}" when (namespace, client_id) has one: then no row, map
// entry or op-log row. Also Serialization (metadata), Encryption, Database; an op-log failure is
// returned after the row and the map entry were made. Caller holds no engine lock.
[[nodiscard]] Result<std::string> session_start(VelmoraDB& e, std::string_view namespace_, std::string_view client_id,
                                                const nlohmann::json& metadata);

// Ends an active session: first runs the entity extraction still queued for its memories
// (drain_session_posts), then freezes the exact count and average valence of its memories and up
// to kMaxSessionTopics entity names linked to them, with the summary; drops the session from the
// map; logs `session_end`. An unknown id is NotFound ("memory not found: session_end: session
// {id} does not exist"); a session already ended or abandoned is InvalidInput; in both cases
// nothing changes and nothing is logged. Also
// Serialization, Encryption, Database. Caller holds no engine lock.
[[nodiscard]] Result<SessionSummary> session_end(VelmoraDB& e, std::string_view session_id,
                                                 const std::optional<std::string>& summary);

// The active row of (namespace, client_id), read from the table under the writer lock; none when
// there is none. Database, Encryption. Caller holds no engine lock.
[[nodiscard]] Result<std::optional<Session>> active_session(VelmoraDB& e, std::string_view namespace_,
                                                            std::string_view client_id);

// The sessions of (namespace, client_id) of every status, newest start first, at most `limit`.
// Database, Encryption. Caller holds no engine lock.
[[nodiscard]] Result<std::vector<Session>> session_history(VelmoraDB& e, std::string_view namespace_,
                                                           std::string_view client_id, std::uint64_t limit);

// Moves every active session started strictly before now - max_age_hours x 3600 to abandoned
// (ended_at now; statistics left as they stood) and returns how many; no op-log row. When rows
// changed, the map is reloaded from the table under the writer lock; a failed reload is returned
// with the rows abandoned and the map as it was. InvalidInput, before anything is written, for a
// negative, NaN or infinite age; Database. Caller holds no engine lock.
[[nodiscard]] Result<std::uint64_t> session_abandon_stale(VelmoraDB& e, double max_age_hours);

// One row of the 11 session columns (session_id, namespace, client_id, status, started_at,
// ended_at, summary, avg_valence, memory_count, topics, metadata). Topics that are not a JSON
// array of strings read as an empty list, metadata that is not JSON as an empty object. A column
// of another storage type is Database; a sealed field that does not open is Encryption.
[[nodiscard]] Result<Session> session_from_row(const Stmt& row, const FieldCipher* cipher);

// The started_at of a session; NotFound "memory not found: session {id} does not exist" for an unknown id.
[[nodiscard]] Result<double> session_started_at(Connection& conn, std::string_view session_id);


}  // namespace velmoradb
