// The record metadata cache: the scoring columns of every memory that is not tombstoned,
// keyed by rid, behind one reader-writer lock. Loaded at open and kept in step by every path
// that changes those columns. Operations hold the lock only for one map change and take no
// other lock while holding it.
//
// Beside the map the cache keeps five aggregates that readers would otherwise recompute with a
// walk over every record on every query, each changed under the same write lock as the map
// entry it follows, so that it always agrees with the entries of the map:
// - an ordered index of (importance descending, rid ascending) over every entry, NaN
//   importances last: the fallback lane reads the most important records without a scan; its
//   first kImportancePrefix keys are also kept in one flat array, read by the walks;
// - the importance sum, compensated (Neumaier) so that long runs of adds and removes stay within
//   rounding of a fresh sum, and the numbers of entries whose importance is +inf, -inf or NaN
//   (they make the mean what a fresh sum would make it);
// - per valence sign, an ordered index of the entries whose |valence| >= 0.4 and importance
//   >= 0.5, by round(|valence| x importance x 1e6) descending, then rid ascending: the valence
//   lane takes its strongest candidates from it instead of walking every record (a walk of
//   a hundred thousand map nodes is a chain of cache misses, tens of milliseconds);
// - for readers of the full-text index, whose rows carry the memories rowid and not the rid,
//   a slot per rowid they have met (note_rowids): the rid and, while the record is cached, its
//   importance and whether it is active, copied from the entry by every change of those fields,
//   so that classifying tens of thousands of matches reads one array in rowid order instead of
//   hashing a rid per match. The engine never deletes a memories row (a forgotten record stays
//   as a tombstone), so a rowid names the same rid for the life of the store; install empties
//   the slots;
// - the number of entries per distinct set of the fields that request filters compare
//   (status, type, namespace, domain, source): counting the records a filter admits reads one
//   count per distinct set instead of every entry.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <utility>
#include <vector>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "engine/store/sealing.hpp"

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

// The fields of a record that request filters compare by equality, as count_where hands them.
struct RecordFilterFields {
  std::string_view consolidation_status;
  std::string_view memory_type;
  std::string_view namespace_;
  std::string_view domain;
  std::string_view source;
};

// Reads every non-tombstoned memory, opening the emotional state with `cipher` (sealed like a
// note on an encrypted store; nullptr: stored as it is). A NULL in any column but
// emotional_state fails the whole load with Database; a state that does not open, Encryption.
[[nodiscard]] Result<RecordMetaMap> load_record_cache(Connection& conn, const FieldCipher* cipher);
class RecordMetaCache;
// Notes the rid of every memories row in `cache` (note_rowids), read on `conn`: the full-text
// readers name their matches by rowid and would otherwise read the rids of the rows they had
// not met yet during the first recalls after an open. Database when the read fails.
[[nodiscard]] Status note_every_rowid(Connection& conn, RecordMetaCache& cache);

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
  // A reinforced procedural record: importance and certainty both `score`, last_access set;
  // an absent rid is left alone.
  void apply_procedural_reinforcement(const std::string& rid, double score, double last_access);
  [[nodiscard]] std::optional<RecordMeta> get(const std::string& rid) const;
  [[nodiscard]] std::size_t size() const;
  // Runs `fn` over the map under the read lock; `fn` must not call back into the cache.
  void read(const std::function<void(const RecordMetaMap&)>& fn) const;
  // Walks the entries whose importance is >= `floor` (NaN never is) in the order importance
  // descending, then rid ascending, under the read lock, until `fn` returns false. `fn` must
  // not call back into the cache.
  void walk_by_importance(double floor,
                          const std::function<bool(const std::string&, const RecordMeta&)>& fn) const;
  // The same walk, then `after` under the same read lock (so the entries `fn` saw are still
  // there, unchanged, while it runs: the rid and record `fn` is given are the cache's own key
  // and entry, valid until `after` returns). `after` must not call back into the cache.
  void walk_by_importance(double floor, const std::function<bool(const std::string&, const RecordMeta&)>& fn,
                          const std::function<void()>& after) const;
  // The same walk handed to `fn` in batches of up to kWalkBatch consecutive entries (the
  // cache's own, valid until `after` returns), their nodes fetched ahead as the batch is
  // gathered so that the cache misses of a batch overlap; `fn` returns false to stop. The walk
  // may gather a batch past the entry where `fn` has what it needs: `fn` reads only as far as
  // it wants. Then `after` under the same read lock. Neither may call back into the cache.
  static constexpr std::size_t kWalkBatch = 32;
  // The walks read the first kImportancePrefix entries of the order from a flat copy kept
  // beside the tree (the fallback lane's walk rarely goes further), the rest from the tree.
  static constexpr std::size_t kImportancePrefix = 4096;
  using Entry = RecordMetaMap::value_type;
  void walk_by_importance_batched(double floor, const std::function<bool(std::span<const Entry* const>)>& fn,
                                  const std::function<void()>& after) const;
  // Walks the entries whose |valence| >= kValentFloor and importance >= kValentImportanceFloor
  // and whose valence has the sign of `sign` (> 0 or < 0; 0 walks nothing), in the order
  // round(|valence| x importance x 1e6) descending, then rid ascending, under the read lock,
  // until `fn` returns false. `fn` must not call back into the cache.
  static constexpr double kValentFloor = 0.4;
  static constexpr double kValentImportanceFloor = 0.5;
  void walk_by_valence(double sign, const std::function<bool(const std::string&, const RecordMeta&)>& fn) const;
  // The mean importance of all entries; nullopt when the cache is empty.
  [[nodiscard]] std::optional<double> mean_importance() const;
  // The number of entries whose filter fields `accept` takes: `accept` is called once per
  // distinct set of those fields among the entries (not once per entry), under the read lock,
  // and must not call back into the cache.
  [[nodiscard]] std::uint64_t count_where(const std::function<bool(const RecordFilterFields&)>& accept) const;

  // What the cache knows of one memories rowid, for classify_active_rowids.
  enum class RowidClass : std::uint8_t { Unknown, Out, In };
  // For each rowid, in order: Unknown when its rid was never noted; In (with the record's
  // importance in `importance`) when it names a cached record whose status is "active" and
  // whose type and namespace equal the given ones (when given); else Out. Both outputs are
  // resized to rowids.size().
  void classify_active_rowids(std::span<const std::int64_t> rowids, const std::optional<std::string>& type,
                              const std::optional<std::string>& ns, std::vector<RowidClass>& classes,
                              std::vector<double>& importance) const;
  // The rid of each rowid; empty for one never noted.
  [[nodiscard]] std::vector<std::string> rids_of_rowids(std::span<const std::int64_t> rowids) const;
  // Records the rid of each rowid (pairs read from memories).
  void note_rowids(const std::vector<std::pair<std::int64_t, std::string>>& pairs);
  // Calls `fn` once, under the read lock, with the cache's own entry of each rowid, in order:
  // null for a rowid never noted or whose record is not cached (the entry map.find would give
  // for the noted rid). The entries are valid until `fn` returns; `fn` must not call back into
  // the cache.
  void visit_rowid_entries(std::span<const std::int64_t> rowids,
                           const std::function<void(std::span<const Entry* const>)>& fn) const;

 private:
  // Points at the map's own entries, which stay put while they live (the map is node-based).
  using IndexKey = std::pair<double, const RecordMetaMap::value_type*>;
  // Importance descending, NaN last, then rid ascending.
  struct ImportanceOrder {
    bool operator()(const IndexKey& a, const IndexKey& b) const;
  };
  using ImportanceIndex = std::set<IndexKey, ImportanceOrder>;
  // Valence key descending (a finite or +inf value, never NaN), then rid ascending.
  struct ValenceOrder {
    bool operator()(const IndexKey& a, const IndexKey& b) const;
  };
  using ValenceIndex = std::set<IndexKey, ValenceOrder>;

  // The first kImportancePrefix keys of by_importance_ (all of them when there are fewer), in
  // order, in one array: the walks, which mostly stop within it, read consecutive keys instead
  // of chasing tree nodes. Kept exactly so under the write lock by every key that enters or
  // leaves the order at or before its last key (a change further down leaves it as it is);
  // rebuilt whole after a rebuild of the aggregates. prefix_last_ is the tree's own element of
  // the array's last key, so a walk goes on after it in the tree.
  void prefix_entered(ImportanceIndex::const_iterator it);  // after `it` entered the tree
  void prefix_leaving(ImportanceIndex::const_iterator it);  // before `it` leaves the tree
  void rebuild_prefix();
  // The index of the entry's valence sign and its key there, or null when it is in neither.
  [[nodiscard]] ValenceIndex* valence_index_of(const RecordMeta& m, double& key);

  // A noted rowid: its rid (in slot_rids_) and, while the rid is cached, the entry with copies
  // of the two fields that classify it. The rid lives apart so that the slots stay 24 bytes: a
  // broad match classifies most of the array, and its size is what that read costs.
  struct RowidSlot {
    const RecordMetaMap::value_type* entry = nullptr;
    double importance = 0.0;
    std::uint32_t rid_idx = 0;  // position of the rid in slot_rids_ (when noted)
    bool active = false;
    bool noted = false;
  };
  [[nodiscard]] const RowidSlot* slot_of(std::int64_t rowid) const;
  RowidSlot& slot_for(std::int64_t rowid);
  // Copies the entry's fields into its rid's rowid slot, if it has one (entry null: uncached).
  void sync_slot(const std::string& rid, const RecordMetaMap::value_type* entry);

  // Each runs under the write lock and keeps the aggregates in step with one entry.
  void index_entry(const RecordMetaMap::value_type& entry);
  void unindex_entry(const RecordMetaMap::value_type& entry);
  void add_importance(double v, int sign);
  void count_fields(const RecordMeta& m, int sign);
  void rebuild_aggregates();

  // A distinct set of filter fields, owning its texts; ordered field by field.
  struct FilterKey {
    std::string consolidation_status, memory_type, namespace_, domain, source;
  };
  struct FilterKeyOrder {
    using is_transparent = void;
    static auto tie(const FilterKey& k) {
      return std::tuple<std::string_view, std::string_view, std::string_view, std::string_view, std::string_view>(
          k.consolidation_status, k.memory_type, k.namespace_, k.domain, k.source);
    }
    static auto tie(const RecordMeta& m) {
      return std::tuple<std::string_view, std::string_view, std::string_view, std::string_view, std::string_view>(
          m.consolidation_status, m.memory_type, m.namespace_, m.domain, m.source);
    }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return tie(a) < tie(b);
    }
  };

  mutable std::shared_mutex mu_;  // guards every member below
  RecordMetaMap map_;
  std::vector<RowidSlot> dense_slots_;                         // by rowid (dense from 1 in practice)
  std::unordered_map<std::int64_t, RowidSlot> sparse_slots_;   // rowids beyond the array
  std::unordered_map<std::string, std::int64_t> rowid_of_rid_;  // every noted rowid by its rid
  std::vector<std::string> slot_rids_;                           // the rids of the noted slots
  ImportanceIndex by_importance_;
  std::vector<IndexKey> prefix_;                // the head of by_importance_ (prefix_entered)
  ImportanceIndex::const_iterator prefix_last_;  // prefix_'s last key in by_importance_, when any
  bool prefix_frozen_ = false;                   // rebuild_aggregates: the prefix is rebuilt after
  ValenceIndex positive_valence_;  // entries of valence > 0 that qualify (valence_index_of)
  ValenceIndex negative_valence_;  // and of valence < 0
  double importance_sum_ = 0.0;           // finite importances only
  double importance_compensation_ = 0.0;  // Neumaier correction term of importance_sum_
  std::size_t pos_inf_count_ = 0;         // entries whose importance is +inf
  std::size_t neg_inf_count_ = 0;         // -inf
  std::size_t nan_count_ = 0;             // NaN
  std::map<FilterKey, std::uint64_t, FilterKeyOrder> filter_counts_;  // entries per set of filter fields (> 0)
};

// The half-life each rid gets from one reinforcement: the cached one grown by a fifth up to a
// year, a week for a rid the cache does not hold. Takes the cache's read lock.
[[nodiscard]] std::vector<double> reinforced_half_lives(const RecordMetaCache& cache, std::span<const std::string> rids);

}  // namespace velmoradb
