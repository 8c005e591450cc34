// The record metadata cache: the scoring columns of every memory that is not tombstoned,
// keyed by rid, behind one reader-writer lock. Loaded at open and kept in step by every path
// that changes those columns. Operations hold the lock only for one map change and take no
// other lock while holding it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace velmoradb {

struct RecordMeta {
  double created_at = 0.0;
  double importance = 0.5;
  double half_life = 604800.0;
  double last_access = 0.0;
  double valence = 0.0;
  std::string consolidation_status = "active";
  std::string memory_type;
  std::string namespace_;
  std::int64_t access_count = 0;
  double certainty = 0.8;
  std::string domain;
  std::string source;
  std::optional<std::string> emotional_state;
  bool operator==(const RecordMeta&) const = default;
};

using RecordMetaMap = std::unordered_map<std::string, RecordMeta>;

// Reads every non-tombstoned memory. A NULL in any column but emotional_state fails the
// whole load with Database.
[[nodiscard]] Result<RecordMetaMap> load_record_cache(Connection& conn);

class RecordMetaCache {
 public:
  void install(RecordMetaMap map);
  void upsert(const std::string& rid, RecordMeta meta);
  void remove(const std::string& rid);
  // Sets the status to "consolidated" and scales importance; an absent rid is left alone.
  void mark_consolidated(const std::string& rid, double factor);
  // A served record: last_access and half_life set, access_count + 1; an absent rid is left alone.
  void reinforce(const std::string& rid, double last_access, double half_life);
  // A corrected record: each given value replaces its field; an absent rid is left alone.
  void apply_correction(const std::string& rid, std::optional<double> importance, std::optional<double> valence,
                        std::optional<double> last_access);
  [[nodiscard]] std::optional<RecordMeta> get(const std::string& rid) const;
  [[nodiscard]] std::size_t size() const;
  // Runs `fn` over the map under the read lock; `fn` must not call back into the cache.
  void read(const std::function<void(const RecordMetaMap&)>& fn) const;

 private:
  mutable std::shared_mutex mu_;  // guards map_
  RecordMetaMap map_;
};

}  // namespace velmoradb
