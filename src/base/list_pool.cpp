/*
 * Keeps lists as runs of one shared array and moves a run when it outgrows its place. push_back
 * and assign go through make_room, which may grow the array, relocate the run or compact
 * everything, so offsets and iterators taken before that call may be stale after it. erase only
 * shortens a run in place, leaving its room counted in room_in_use_.
 */
#include "base/list_pool.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace velmoradb {

void ListPool::append_list(std::span<const std::uint32_t> values) {
  runs_.push_back(Run{values_.size(), static_cast<std::uint32_t>(values.size()), static_cast<std::uint32_t>(values.size())});
  values_.insert(values_.end(), values.begin(), values.end());
  room_in_use_ += values.size();
}

void ListPool::append_lists_with_room(std::span<const std::uint32_t> rooms) {
  std::uint64_t begin = values_.size();
  runs_.reserve(runs_.size() + rooms.size());
  for (std::uint32_t room : rooms) {
    runs_.push_back(Run{begin, 0, room});
    begin += room;
  }
  // values_ still has its old length here, so the difference is the room just laid out; after the
  // resize it would be zero.
  room_in_use_ += begin - values_.size();
  values_.resize(begin);
}

void ListPool::make_room(std::size_t i, std::uint64_t need) {
  Run& run = runs_[i];
  if (need <= run.room) return;
  // A list cannot pass 2^32 values: an entity named by four billion memories.
  if (need > UINT32_MAX) std::abort();
  if (run.begin + run.room == values_.size()) {
    // The last run grows in place.
    values_.resize(run.begin + need);
    room_in_use_ += need - run.room;
    run.room = static_cast<std::uint32_t>(need);
    return;
  }
  // Doubling keeps repeated appends cheap: a full run of 4 asked for 5 gets 8, and one without
  // room asked for 1 gets 4.
  const std::uint64_t room = std::min<std::uint64_t>(std::max<std::uint64_t>({need, 2 * std::uint64_t{run.room}, 4}), UINT32_MAX);
  const std::uint64_t begin = values_.size();
  values_.resize(begin + room);
  std::copy_n(values_.begin() + static_cast<std::ptrdiff_t>(run.begin), run.size,
              values_.begin() + static_cast<std::ptrdiff_t>(begin));
  room_in_use_ += room - run.room;
  run.begin = begin;
  run.room = static_cast<std::uint32_t>(room);
  // With 1000 slots in use this compacts only past 6096; the constant spares small pools frequent
  // repacking.
  if (values_.size() > 2 * room_in_use_ + 4096) compact();
}

void ListPool::compact() {
  std::vector<std::uint32_t> packed;
  packed.reserve(room_in_use_);
  for (Run& run : runs_) {
    const auto from = values_.begin() + static_cast<std::ptrdiff_t>(run.begin);
    run.begin = packed.size();
    packed.insert(packed.end(), from, from + run.size);
    // Spare room is carried over too, so room_in_use_ stays true without an update.
    packed.resize(run.begin + run.room);
  }
  values_ = std::move(packed);
}

void ListPool::push_back(std::size_t i, std::uint32_t value) {
  make_room(i, std::uint64_t{runs_[i].size} + 1);
  Run& run = runs_[i];
  values_[run.begin + run.size] = value;
  ++run.size;
}

void ListPool::assign(std::size_t i, std::span<const std::uint32_t> values) {
  // Zeroed first so that a move copies none of the values being replaced.
  runs_[i].size = 0;
  make_room(i, values.size());
  Run& run = runs_[i];
  std::copy(values.begin(), values.end(), values_.begin() + static_cast<std::ptrdiff_t>(run.begin));
  run.size = static_cast<std::uint32_t>(values.size());
}

void ListPool::erase(std::size_t i, std::uint32_t value) {
  Run& run = runs_[i];
  const auto first = values_.begin() + static_cast<std::ptrdiff_t>(run.begin);
  const auto kept = std::remove(first, first + run.size, value);
  run.size = static_cast<std::uint32_t>(kept - first);
}

std::size_t ListPool::value_count() const {
  std::size_t total = 0;
  for (const Run& run : runs_) total += run.size;
  return total;
}

}  // namespace velmoradb
