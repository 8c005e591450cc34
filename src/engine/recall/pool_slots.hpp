// The pool's lookup tables: PoolSlots (each pooled candidate's slot by rid, for the lanes that
// add only rids not pooled yet) and HitWindows (each vector hit's chunk index by rid). Both
// are open-addressed tables in one allocation that hold views of rids owned elsewhere, so each
// says what must stay put while it is used. Private to engine/recall.
//
// One attempt's tables live on its thread (a lane worker builds none); no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/scoring.hpp"
#include "engine/index/state/cache.hpp"
#include "engine/recall/recall.hpp"

namespace velmoradb {

// The pooled candidates' slots by rid, for the lanes that add only rids not pooled yet (the
// fallback, full-text and claims lanes): every rid is pooled at most once. The index is an
// open-addressed table of slot numbers (with a part of each rid's hash beside it), and the
// keys are the candidates' own rids, so the pool may change only through append (within the
// room make_room made) and by changes of pooled candidates that leave their rids alone; a lane
// that appends to the pool directly ends the index's use. A thousand appends cost no
// allocation of their own, and the pool moving its candidates leaves the slots as they are.
class PoolSlots {
 public:
  explicit PoolSlots(std::vector<RecallCandidate>& pool);
  PoolSlots(const PoolSlots&) = delete;
  PoolSlots& operator=(const PoolSlots&) = delete;

  [[nodiscard]] std::vector<RecallCandidate>& pool() const { return pool_; }
  // The hash the table keys `rid` by: a lane that looks a rid up and may admit it after hashes
  // it once and hands the hash to both calls.
  [[nodiscard]] static std::uint64_t hash_of(std::string_view rid) { return std::hash<std::string_view>{}(rid); }
  [[nodiscard]] std::optional<std::size_t> slot_of(std::string_view rid) const { return slot_of(rid, hash_of(rid)); }
  [[nodiscard]] std::optional<std::size_t> slot_of(std::string_view rid, std::uint64_t hash) const;
  [[nodiscard]] bool contains(std::string_view rid) const { return slot_of(rid).has_value(); }
  [[nodiscard]] bool contains(std::string_view rid, std::uint64_t hash) const { return slot_of(rid, hash).has_value(); }
  // Room for `more` appends. When the pool has to move its candidates for it, it takes
  // `ahead` more as well (for the lanes still to come).
  void make_room(std::size_t more, std::size_t ahead = 0);
  // Adds a candidate whose rid is not pooled, into room made before.
  void append(RecallCandidate c);
  // The same for a candidate admitted from its cache entry, built in its pool slot.
  void admit(std::string_view rid, const RecordMeta& m, double similarity, double now, double query_sentiment,
             const LearnedWeights& w) {
    admit(rid, hash_of(rid), m, similarity, now, query_sentiment, w);
  }
  // The same, with `rid`'s hash_of.
  void admit(std::string_view rid, std::uint64_t hash, const RecordMeta& m, double similarity, double now,
             double query_sentiment, const LearnedWeights& w);

 private:
  // Each cell is empty (0) or holds (the hash's upper 32 bits << 32) | (slot + 1).
  static constexpr std::uint64_t kEmpty = 0;
  void index_last() { index_last(hash_of(pool_.back().rid)); }
  void index_last(std::uint64_t hash);
  // Sizes the table for `capacity` candidates at most half full and enters every pooled one.
  void rebuild(std::size_t capacity);
  void insert(std::uint64_t hash, std::uint32_t slot);
  std::vector<RecallCandidate>& pool_;
  std::vector<std::uint64_t> cells_;
  std::size_t mask_ = 0;
};

// Each vector hit's record and chunk index. The keys view the rids of the search's hits, which
// outlive the table. Open-addressed in one allocation: a recall enters a few hundred hits, and
// fusion looks up every pooled candidate.
class HitWindows {
 public:
  HitWindows() = default;
  HitWindows(std::initializer_list<std::pair<std::string_view, std::uint32_t>> hits);

  // Room for `n` rids without growing.
  void reserve(std::size_t n);
  // Enters `rid` unless it is there already (its first chunk index stays).
  void emplace(std::string_view rid, std::uint32_t chunk_idx);
  [[nodiscard]] std::optional<std::uint32_t> find(std::string_view rid) const;
  [[nodiscard]] std::size_t count(std::string_view rid) const { return find(rid) ? 1 : 0; }
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  struct Cell {
    std::string_view rid;
    std::uint32_t chunk_idx = 0;
    bool used = false;
  };
  // The cell of `rid`, or the empty cell where it would go; the table is never full.
  [[nodiscard]] std::size_t probe(std::string_view rid) const;
  void rehash(std::size_t cells);
  std::vector<Cell> cells_;  // empty, or a power of two at most half used
  std::size_t size_ = 0;
};

}  // namespace velmoradb
