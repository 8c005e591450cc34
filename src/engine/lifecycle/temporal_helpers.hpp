// Row helpers of the time-based listings (stale and upcoming records, entity statistics).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "engine/memory_rows/memory.hpp"

namespace velmoradb {

// Reads the current row of a statement whose select list is kMemoryColumns (engine/lifecycle)
// by position into a MemoryRow: metadata first, then the other fields in column order, with
// the reading rules of read_memory_row_by_position. Database naming the first unreadable
// column. The caller decodes the result (decode_memory_row). Runs under whatever lock the
// caller holds on the statement's connection.
[[nodiscard]] Result<MemoryRow> memory_from_row(const Stmt& row);

}  // namespace velmoradb

namespace velmoradb {

struct VelmoraDB;

// Live records of importance at least 0.3 whose last access lies strictly before now - days
// (days x 86400 seconds), most important first, at most `limit` (2^63 and above: no limit).
// Rows are read under the writer lock and decoded after it is released. Database, Encryption.
// Caller holds no engine lock.
[[nodiscard]] Result<std::vector<Memory>> stale(VelmoraDB& e, double days, std::uint64_t limit,
                                                const std::optional<std::string>& namespace_);

// Live records due between now and now + days (both ends inclusive), soonest first, at most
// `limit`. Same reading, errors and locking as stale.
[[nodiscard]] Result<std::vector<Memory>> upcoming(VelmoraDB& e, double days, std::uint64_t limit,
                                                   const std::optional<std::string>& namespace_);

}  // namespace velmoradb

namespace velmoradb {

struct EntityProfile {
  std::string entity;
  std::string entity_type;
  std::uint64_t mention_count = 0;  // mention rows in the window
  std::uint64_t session_count = 0;
  std::vector<std::pair<std::string, std::uint64_t>> domains;  // by count, highest first
  double avg_valence = 0.0;
  double valence_trend = 0.0;  // later half's mean minus earlier half's (0 below four mentions)
  std::optional<std::string> dominant_emotion;
  double interaction_frequency = 0.0;  // mentions per day of the window
  double last_mentioned_at = 0.0;
  double first_seen = 0.0;
  double window_days = 0.0;
};

struct RelationshipDepth {
  std::string entity;
  std::string entity_type;
  std::int64_t sessions_together = 0;
  std::int64_t memories_mentioning = 0;
  double avg_valence = 0.0;
  std::vector<std::string> domains_spanning;  // never "general"
  std::vector<std::string> relationship_types;
  std::int64_t connection_count = 0;
  double depth_score = 0.0;  // in [0, 1]
  double first_seen = 0.0;
  double last_seen = 0.0;
  double interaction_frequency = 0.0;  // mentioning memories per day known (at least one day)
};

// The entity's live mentions created within the last `days` (in `namespace_` when given). The
// name is matched byte for byte. An entity without a row is Database "Query returned no rows";
// any other failure Database. Holds the writer lock throughout; caller holds no engine lock.
[[nodiscard]] Result<EntityProfile> entity_profile(VelmoraDB& e, std::string_view entity, double days,
                                                   const std::optional<std::string>& namespace_);

// The entity over all time: the namespace narrows only memories_mentioning and
// sessions_together. An entity without a row is NotFound "entity: {name}"; any other failure
// Database. Holds the writer lock throughout; caller holds no engine lock.
[[nodiscard]] Result<RelationshipDepth> relationship_depth(VelmoraDB& e, std::string_view entity,
                                                           const std::optional<std::string>& namespace_);

// The depth score of the counts m (memories), s (sessions), d (domains), c (connections) and
// r (relation types), clamped to [0, 1].
[[nodiscard]] double depth_score_of(double m, double s, double d, double c, double r);

}  // namespace velmoradb
