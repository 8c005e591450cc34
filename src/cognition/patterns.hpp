// The pattern store and the pattern-mining pass.
//
// A pattern row is "active" from the pass that first finds it; while active, a later finding
// with the same type and dedup key re-confirms it (the larger confidence kept, last_confirmed
// moved, occurrence_count + 1, nothing else changed, no op-log row). A pass ends by turning
// every active pattern not confirmed for 30 days "stale"; mining never matches a stale row
// again, so a later identical finding inserts a new active row beside it. No row is deleted.
//
// What must stay true: a new pattern's row, its evidence and entity rows and its
// "pattern_upsert" op-log row commit together; a lookup that fails is an error, never "no
// match", so a broken read cannot fill the table with duplicates.
//
// Locks: callers hold no engine lock. The miners only read, on one read connection each, so on
// a file store a pass never holds up a writer while it mines; on a store without a read pool
// that connection is the writer, held for the miner's run. Each upsert holds the writer lock
// for its own statements only, so records interleave with a pass.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace velmoradb {

struct VelmoraDB;

// One patterns row as reads hand it out. Lists that do not parse as arrays of strings come
// out empty, a context that does not parse as JSON as an empty object.
struct Pattern {
  std::string pattern_id;
  std::string pattern_type;
  std::string status;
  double confidence = 0.0;
  std::string description;
  std::vector<std::string> evidence_rids;
  std::vector<std::string> entity_names;
  nlohmann::json context = nlohmann::json::object();
  double first_seen = 0.0;
  double last_confirmed = 0.0;
  std::int64_t occurrence_count = 0;
};

// What a miner reports for one regularity. `dedup_key` ("<type>:<miner key>") is its identity
// across passes and is stored inside the context.
struct PatternFinding {
  std::string pattern_type;
  std::string description;
  std::vector<std::string> evidence_rids;
  std::vector<std::string> entity_names;
  std::string dedup_key;
  nlohmann::json context = nlohmann::json::object();
  double confidence = 0.0;
};

// The options of one pass; the defaults are the values the think pass runs with.
struct PatternMiningConfig {
  std::uint64_t min_shared_connections = 3;
  std::uint64_t min_temporal_events = 3;
  double temporal_valence_threshold = 0.3;
  double topic_sim_threshold = 0.55;
  double topic_time_window_days = 30.0;
  std::uint64_t min_hub_degree = 5;
  std::uint64_t max_findings = 50;
  std::uint64_t cross_domain_samples = 15;
  double cross_domain_min_similarity = 0.5;
  std::uint64_t cross_domain_max_per_pair = 3;
  std::uint64_t bridge_min_domains = 2;
  std::uint64_t bridge_min_mentions = 3;
  bool run_cross_domain = true;
};

struct PatternMiningStats {
  std::uint64_t patterns_new = 0;
  std::uint64_t patterns_updated = 0;
  std::uint64_t patterns_expired = 0;
};

inline constexpr double kPatternMaxAgeSecs = 2592000.0;  // 30 days without confirmation

// --- the store ---

// Patterns of the given type and status (each filter only when given), highest confidence
// first, at most `limit`. Database.
[[nodiscard]] Result<std::vector<Pattern>> get_patterns(VelmoraDB& e, const std::optional<std::string>& pattern_type,
                                                        const std::optional<std::string>& status,
                                                        std::uint64_t limit);

// Turns stale every active pattern whose last_confirmed lies strictly before now -
// max_age_secs; the number of rows changed. Local bookkeeping: not op-logged. Database.
[[nodiscard]] Result<std::uint64_t> expire_stale_patterns(VelmoraDB& e, double now, double max_age_secs);

enum class UpsertOutcome : std::uint8_t { Inserted = 0, Confirmed = 1 };

// Re-confirms the active pattern of the finding's type and dedup key, or inserts a new one
// (with its evidence and entity rows and its op-log row, all or nothing). `pass_time` is
// first_seen / last_confirmed. Database, Serialization, Encryption.
[[nodiscard]] Result<UpsertOutcome> upsert_finding(VelmoraDB& e, const PatternFinding& finding, double pass_time);

// --- the pass ---

// One pass: co-occurrence, temporal clusters, valence trend, topic clusters, entity hubs,
// then with run_cross_domain cross-domain connections and entity bridges; the first
// max_findings findings in that order are upserted, then stale patterns expire. A miner's
// error ends the pass before anything is upserted; an upsert's error ends it with what was
// upserted before kept.
[[nodiscard]] Result<PatternMiningStats> mine_patterns(VelmoraDB& e, const PatternMiningConfig& config);

// The four miners of the pass that look at memories and relations (the others are in
// pattern_miners.hpp). Each reads on a read connection and writes nothing.
[[nodiscard]] Result<std::vector<PatternFinding>> mine_co_occurrences(VelmoraDB& e, const PatternMiningConfig& config);
[[nodiscard]] Result<std::vector<PatternFinding>> mine_temporal_clusters(VelmoraDB& e,
                                                                         const PatternMiningConfig& config);
[[nodiscard]] Result<std::vector<PatternFinding>> mine_valence_trend(VelmoraDB& e, const PatternMiningConfig& config);
[[nodiscard]] Result<std::vector<PatternFinding>> mine_topic_clusters(VelmoraDB& e, const PatternMiningConfig& config);

// The hour-of-week bucket of a time (whole seconds / 3600 mod 168; bucket 0 began on a
// Thursday 00:00 UTC) and its label ("Monday 13:00").
[[nodiscard]] std::size_t hour_of_week_bucket(double created_at);
[[nodiscard]] std::string hour_of_week_label(std::size_t bucket);

}  // namespace velmoradb
