/*
 * Two hash tables over rids, probed linearly, with power-of-two sizes so that a mask picks the
 * cell. A lookup starts at the hash's low bits and walks on until it meets the rid or an empty
 * cell. That walk ends only because an empty cell is left, so both tables grow before passing half
 * full, and neither removes single entries. PoolSlots compares rids through the pool itself, which
 * is why make_room has to come before append or admit.
 */
#include "engine/recall/pool_slots.hpp"

#include <cassert>
#include <functional>
#include <utility>

#include "base/scoring.hpp"

namespace velmoradb {

PoolSlots::PoolSlots(std::vector<RecallCandidate>& pool) : pool_(pool) { rebuild(pool_.capacity()); }

void PoolSlots::rebuild(std::size_t capacity) {
  // A capacity of 100 needs at least 200 cells, so 16 doubles up to 256.
  std::size_t cells = 16;
  while (cells < 2 * capacity) cells *= 2;
  cells_.assign(cells, kEmpty);
  mask_ = cells - 1;
  for (std::size_t slot = 0; slot < pool_.size(); ++slot)
    insert(hash_of(pool_[slot].rid), static_cast<std::uint32_t>(slot));
}

void PoolSlots::insert(std::uint64_t hash, std::uint32_t slot) {
  // The + 1 keeps slot 0 apart from kEmpty when the hash's upper half is zero.
  const std::uint64_t cell = (hash & 0xFFFFFFFF00000000ULL) | (static_cast<std::uint64_t>(slot) + 1);
  for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
    if (cells_[at] == kEmpty) {
      cells_[at] = cell;
      return;
    }
  }
}

std::optional<std::size_t> PoolSlots::slot_of(std::string_view rid, std::uint64_t hash) const {
  assert(hash == hash_of(rid) && "a hash other than the rid's");
  const std::uint64_t tag = hash & 0xFFFFFFFF00000000ULL;
  for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
    const std::uint64_t cell = cells_[at];
    if (cell == kEmpty) return std::nullopt;
    // A different tag proves a different rid without reading the pool; an equal one still needs
    // the full comparison below.
    if ((cell & 0xFFFFFFFF00000000ULL) != tag) continue;
    const std::size_t slot = static_cast<std::size_t>(cell & 0xFFFFFFFFULL) - 1;
    if (pool_[slot].rid == rid) return slot;
  }
}

void PoolSlots::make_room(std::size_t more, std::size_t ahead) {
  if (pool_.capacity() - pool_.size() >= more) return;
  // The candidates move; the slots stay, and the table grows with the room.
  pool_.reserve(pool_.size() + more + ahead);
  // Sized from the real capacity, which reserve may round up, so appends within it need no
  // rebuild.
  if (2 * pool_.capacity() > cells_.size()) rebuild(pool_.capacity());
}

void PoolSlots::append(RecallCandidate c) {
  assert(pool_.size() < pool_.capacity() && "PoolSlots::append without room: the keys would dangle");
  pool_.push_back(std::move(c));
  index_last();
}

void PoolSlots::admit(std::string_view rid, std::uint64_t hash, const RecordMeta& m, double similarity, double now,
                      double query_sentiment, const LearnedWeights& w) {
  assert(pool_.size() < pool_.capacity() && "PoolSlots::admit without room: the keys would dangle");
  append_admitted(pool_, rid, m, similarity, now, query_sentiment, w);
  index_last(hash);
}

void PoolSlots::index_last(std::uint64_t hash) {
  assert(hash == hash_of(pool_.back().rid) && "a hash other than the rid's");
  assert(!slot_of(pool_.back().rid) && "a lane appended a rid that is pooled already");
  if (2 * pool_.size() > cells_.size()) {
    // The pool already holds the new candidate, so rebuild enters it; inserting it again would
    // take a second cell.
    rebuild(pool_.capacity());
    return;
  }
  insert(hash, static_cast<std::uint32_t>(pool_.size() - 1));
}

HitWindows::HitWindows(std::initializer_list<std::pair<std::string_view, std::uint32_t>> hits) {
  reserve(hits.size());
  for (const auto& [rid, chunk_idx] : hits) emplace(rid, chunk_idx);
}

void HitWindows::reserve(std::size_t n) {
  std::size_t cells = 16;
  while (cells < 2 * n) cells *= 2;
  if (cells > cells_.size()) rehash(cells);
}

void HitWindows::rehash(std::size_t cells) {
  // The new table must be in place first, since probe searches cells_.
  std::vector<Cell> old = std::exchange(cells_, std::vector<Cell>(cells));
  for (const Cell& c : old)
    if (c.used) cells_[probe(c.rid)] = c;
}

std::size_t HitWindows::probe(std::string_view rid) const {
  const std::size_t mask = cells_.size() - 1;
  for (std::size_t at = std::hash<std::string_view>{}(rid) & mask;; at = (at + 1) & mask)
    if (!cells_[at].used || cells_[at].rid == rid) return at;
}

void HitWindows::emplace(std::string_view rid, std::uint32_t chunk_idx) {
  // The ninth rid in 16 cells (18 > 16) grows the table to 32; the first emplace allocates it.
  if (2 * (size_ + 1) > cells_.size()) reserve(size_ + 1);
  Cell& c = cells_[probe(rid)];
  if (c.used) return;
  c = Cell{rid, chunk_idx, true};
  ++size_;
}

std::optional<std::uint32_t> HitWindows::find(std::string_view rid) const {
  // Without cells, probe's mask would wrap around and index an empty vector.
  if (cells_.empty()) return std::nullopt;
  const Cell& c = cells_[probe(rid)];
  return c.used ? std::optional(c.chunk_idx) : std::nullopt;
}

}  // namespace velmoradb
