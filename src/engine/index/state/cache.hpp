// The record metadata cache: the scoring columns of every memory that is not tombstoned, with
// the memory's rid, behind one reader-writer lock. Loaded at open and kept in step by every path
// that changes those columns. Operations hold the lock only for one change and take no other
// lock while holding it.
//
// Storage is flat: every rid the cache has met (a cached record, or a row only noted by rowid)
// has a slot, an index into one array of (rid, fields) entries; a slot never moves or leaves
// while the cache lives (install starts over), so an index names the same rid for good. A rid
// finds its slot through one open-addressing table of slot numbers; a memories rowid finds it
// through an array by rowid. Nothing is allocated per record but the rid's own text, so loading a
// million records is a few large allocations and one pass over the table.
//
// Beside the entries the cache keeps aggregates that readers would otherwise recompute with a
// walk over every record on every query, each changed under the same write lock as the entry it
// follows, so that it always agrees with the entries:
// - an ordered index of (importance descending, rid ascending) over every entry, NaN
//   importances last: the fallback lane reads the most important records without a scan; its
//   first kImportancePrefix keys are also kept in one flat array, read by the walks;
// - per valence sign, an ordered index of the entries whose |valence| >= 0.4 and importance
//   >= 0.5, by round(|valence| x importance x 1e6) descending, then rid ascending: the valence
//   lane takes its strongest candidates from it instead of walking every record.
//   These three orders are built on the first walk that reads them (an open does not pay for
//   them, nor a store whose recalls never walk them) and kept in step from then on;
// - the importance sum, compensated (Neumaier) so that long runs of adds and removes stay within
//   rounding of a fresh sum, and the numbers of entries whose importance is +inf, -inf or NaN
//   (they make the mean what a fresh sum would make it);
// - for readers of the full-text index, whose rows carry the memories rowid and not the rid,
//   a slot per rowid they have met (note_rowids): the rid's slot and, while the record is
//   cached, its importance and whether it is active, copied from the entry by every change of
//   those fields, so that classifying tens of thousands of matches reads one array in rowid
//   order instead of hashing a rid per match. The engine never deletes a memories row (a
//   forgotten record stays as a tombstone), so a rowid names the same rid for the life of the
//   store; install empties the rowid slots;
// - the number of entries per distinct set of the fields that request filters compare
//   (status, type, namespace, domain, source): counting the records a filter admits reads one
//   count per distinct set instead of every entry.
#pragma once

#include <cstdint>
#include <cstddef>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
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
#include "base/interned_text.hpp"
#include "base/sqlite.hpp"
#include "engine/store/sealing.hpp"

namespace velmoradb {

// The text fields repeat across records (a handful of statuses, types, namespaces, domains,
// sources and states among a million records), so each is an InternedText: one pointer to a text
// held once, read as a `const std::string&`. That keeps an entry at 112 bytes instead of 256.
struct RecordMeta {
  double created_at = 0.0;
  double importance = 0.5;
  double half_life = 604800.0;
  double last_access = 0.0;
  double valence = 0.0;
  InternedText consolidation_status = "active";
  InternedText memory_type;
  InternedText namespace_;
  std::int64_t access_count = 0;
  double certainty = 0.8;
  InternedText domain;
  InternedText source;
  std::optional<InternedText> emotional_state;
  bool operator==(const RecordMeta&) const = default;
};

// A map from rid to fields, as `load_record_cache` gives it (a mounted pack keeps its records so).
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

// A memories row's rid with the fields of its record.
using RecordMetaEntry = std::pair<std::string, RecordMeta>;

// Every memories row as the open's load reads it, in rowid order, three arrays by row: the rid
// and (unless the record is tombstoned) its fields, the rowid, and the row's flags:
// kLoadedCached when the record is cached (not tombstoned), kLoadedNoted when its rowid is to be
// noted (the rid is stored as text, as the full-text readers' own read takes it).
struct LoadedRecords {
  static constexpr std::uint8_t kLoadedCached = 1;
  static constexpr std::uint8_t kLoadedNoted = 2;
  std::vector<RecordMetaEntry> entries;
  std::vector<std::int64_t> rowids;
  std::vector<std::uint8_t> flags;
};
// The records of `load_record_cache` together with every other memories row's rowid and rid, in
// one pass over the table; the same errors.
[[nodiscard]] Result<LoadedRecords> load_record_rows(Connection& conn, const FieldCipher* cipher);

class RecordMetaCache;

// The cache's records as `read` hands them to a reader: looked up by rid or walked, in no
// particular order. Valid only inside the `read` call; the entries are the cache's own.
class RecordMetaView {
 public:
  using Entry = RecordMetaEntry;  // rid, fields
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = const Entry*;
    using reference = const Entry&;
    const_iterator() = default;
    const Entry& operator*() const { return (*entries_)[at_]; }
    const Entry* operator->() const { return &(*entries_)[at_]; }
    const_iterator& operator++() {
      ++at_;
      skip();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++*this;
      return was;
    }
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }

   private:
    friend class RecordMetaView;
    const_iterator(const std::vector<Entry>* entries, const std::vector<std::uint8_t>* cached, std::size_t at)
        : entries_(entries), cached_(cached), at_(at) {}
    void skip() {
      while (at_ < cached_->size() && ((*cached_)[at_] & LoadedRecords::kLoadedCached) == 0) ++at_;
    }
    const std::vector<Entry>* entries_ = nullptr;
    const std::vector<std::uint8_t>* cached_ = nullptr;
    std::size_t at_ = 0;
  };
  [[nodiscard]] const_iterator begin() const;
  [[nodiscard]] const_iterator end() const { return {&cache_entries(), &cache_cached(), cache_cached().size()}; }
  // The rid's entry, or end() when the record is not cached.
  [[nodiscard]] const_iterator find(std::string_view rid) const;
  [[nodiscard]] bool contains(std::string_view rid) const { return find(rid) != end(); }
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] bool empty() const { return size() == 0; }
  // Fetches the line of the lookup table a find of `rid` reads first, so that a run of finds
  // issued after a run of these overlaps its misses.
  void prefetch(std::string_view rid) const;

 private:
  friend class RecordMetaCache;
  explicit RecordMetaView(const RecordMetaCache& cache) : cache_(cache) {}
  const std::vector<Entry>& cache_entries() const;
  const std::vector<std::uint8_t>& cache_cached() const;
  const RecordMetaCache& cache_;
};

class RecordMetaCache {
 public:
  using Entry = RecordMetaView::Entry;
  // Replaces every record (and forgets every noted rowid).
  void install(const RecordMetaMap& map);
  // Replaces every record with the loaded ones and notes the rowid of each row so flagged.
  void install_rows(LoadedRecords rows);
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
  // Runs `fn` over the records under the read lock; `fn` must not call back into the cache.
  void read(const std::function<void(const RecordMetaView&)>& fn) const;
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
  // cache's own, valid until `after` returns), their lines fetched ahead as the batch is
  // gathered so that the cache misses of a batch overlap; `fn` returns false to stop. The walk
  // may gather a batch past the entry where `fn` has what it needs: `fn` reads only as far as
  // it wants. Then `after` under the same read lock. Neither may call back into the cache.
  static constexpr std::size_t kWalkBatch = 32;
  // The walks read the first kImportancePrefix entries of the order from a flat copy kept
  // beside the tree (the fallback lane's walk rarely goes further), the rest from the tree.
  static constexpr std::size_t kImportancePrefix = 4096;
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
  // null for a rowid never noted or whose record is not cached (the entry a find of the noted
  // rid would give). The entries are valid until `fn` returns; `fn` must not call back into
  // the cache.
  void visit_rowid_entries(std::span<const std::int64_t> rowids,
                           const std::function<void(std::span<const Entry* const>)>& fn) const;

 private:
  friend class RecordMetaView;
  static constexpr std::uint32_t kNoSlot = std::numeric_limits<std::uint32_t>::max();
  // Per-slot flags.
  static constexpr std::uint8_t kCached = LoadedRecords::kLoadedCached;  // the rid's record is cached
  static constexpr std::uint8_t kNoted = LoadedRecords::kLoadedNoted;    // a rowid is noted for it (slot_rowid_)

  // The slot of each rid: open addressing with linear probing over a power-of-two array, each
  // cell a slot number and the high half of the rid's hash (a probe compares texts only when the
  // halves agree). Slots never leave, so there are no deletions. At most half full.
  class RidTable {
   public:
    void clear();
    void reserve(std::size_t n, const std::vector<Entry>& entries);
    [[nodiscard]] std::uint32_t find(std::string_view rid, const std::vector<Entry>& entries) const;
    // `slot`'s rid, known to be absent, goes in.
    void insert(std::uint32_t slot, const std::vector<Entry>& entries);
    void prefetch(std::string_view rid) const;

   private:
    struct Cell {
      std::uint32_t slot = kNoSlot;
      std::uint32_t tag = 0;
    };
    void place(std::uint32_t slot, std::uint64_t hash);
    std::vector<Cell> cells_;
    std::size_t count_ = 0;
  };

  // Importance descending, NaN last, then rid ascending; keys name slots.
  using IndexKey = std::pair<double, std::uint32_t>;
  struct ImportanceOrder {
    const std::vector<Entry>* entries;
    bool operator()(const IndexKey& a, const IndexKey& b) const;
  };
  using ImportanceIndex = std::set<IndexKey, ImportanceOrder>;
  // Valence key descending (a finite or +inf value, never NaN), then rid ascending.
  struct ValenceOrder {
    const std::vector<Entry>* entries;
    bool operator()(const IndexKey& a, const IndexKey& b) const;
  };
  using ValenceIndex = std::set<IndexKey, ValenceOrder>;

  // The slot of a cached rid, or kNoSlot.
  [[nodiscard]] std::uint32_t cached_slot(std::string_view rid) const;
  // The slot of `rid`, made (uncached, unnoted) when it has none.
  std::uint32_t slot_for_rid(const std::string& rid);
  void reset_storage(std::size_t expected);

  // Takes the read lock with the three orders built, building them first (under the write lock)
  // when no walk has needed them since the last install.
  [[nodiscard]] std::shared_lock<std::shared_mutex> lock_with_orders() const;
  void build_orders();

  // The first kImportancePrefix keys of by_importance_ (all of them when there are fewer), in
  // order, in one array: the walks, which mostly stop within it, read consecutive keys instead
  // of chasing tree nodes. Kept exactly so under the write lock by every key that enters or
  // leaves the order at or before its last key (a change further down leaves it as it is);
  // rebuilt whole after a rebuild of the orders. prefix_last_ is the tree's own element of the
  // array's last key, so a walk goes on after it in the tree.
  void prefix_entered(ImportanceIndex::const_iterator it);  // after `it` entered the tree
  void prefix_leaving(ImportanceIndex::const_iterator it);  // before `it` leaves the tree
  void rebuild_prefix();
  // The index of the entry's valence sign and its key there, or null when it is in neither.
  [[nodiscard]] ValenceIndex* valence_index_of(const RecordMeta& m, double& key);

  // A noted rowid: its rid's slot and, while the rid is cached, copies of the two fields that
  // classify it. Kept to 16 bytes: a broad match classifies most of the array, and its size is
  // what that read costs.
  struct RowidSlot {
    double importance = 0.0;
    std::uint32_t slot = kNoSlot;
    bool active = false;
    bool noted = false;
  };
  [[nodiscard]] const RowidSlot* rowid_slot_of(std::int64_t rowid) const;
  RowidSlot& rowid_slot_for(std::int64_t rowid);
  // Copies the slot's fields into its rowid's slot, if it has a rowid.
  void sync_rowid(std::uint32_t slot);
  // Notes `rowid` for `slot` (dropping the rowid's earlier rid, if another).
  void note_rowid(std::int64_t rowid, std::uint32_t slot);

  // Each runs under the write lock and keeps the aggregates in step with one cached slot.
  void index_entry(std::uint32_t slot);
  void unindex_entry(std::uint32_t slot);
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
  std::vector<Entry> entries_;            // by slot: the rid and, while cached, its fields
  std::vector<std::uint8_t> flags_;       // by slot: kCached, kNoted
  std::vector<std::int64_t> slot_rowid_;  // by slot: the rowid noted for it (kNoted)
  RidTable rid_table_;
  std::size_t cached_count_ = 0;
  std::vector<RowidSlot> dense_rowids_;                         // by rowid (dense from 1 in practice)
  std::unordered_map<std::int64_t, RowidSlot> sparse_rowids_;   // rowids beyond the array
  std::size_t noted_count_ = 0;                                 // rowids noted
  bool orders_built_ = false;  // the three orders below hold every cached slot (else they are empty)
  ImportanceIndex by_importance_{ImportanceOrder{&entries_}};
  std::vector<IndexKey> prefix_;                 // the head of by_importance_ (prefix_entered)
  ImportanceIndex::const_iterator prefix_last_;  // prefix_'s last key in by_importance_, when any
  bool prefix_frozen_ = false;                   // build_orders: the prefix is rebuilt after
  ValenceIndex positive_valence_{ValenceOrder{&entries_}};  // entries of valence > 0 that qualify
  ValenceIndex negative_valence_{ValenceOrder{&entries_}};  // and of valence < 0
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
