// Many short, growable lists of 32-bit values in one array, as the graph index keeps a memory's
// entities and an entity's memories: list i is a run of the array with room to grow, so a list
// costs its values and 16 bytes, not an allocation of its own. A list that outgrows its run moves
// to the end of the array with twice the room, leaving its old run unused; once the unused part
// is larger than the rooms of all the lists, the array is compacted, so it stays within about
// twice the room in use. Emptying a list keeps its room for the values that come back.
//
// Not thread safe: the owner guards it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace velmoradb {

class ListPool {
 public:
  [[nodiscard]] std::size_t size() const { return runs_.size(); }
  [[nodiscard]] std::span<const std::uint32_t> list(std::size_t i) const {
    const Run& run = runs_[i];
    return {values_.data() + run.begin, run.size};
  }
  // A new, empty list at the end, with no room yet.
  void add_list() { runs_.push_back(Run{values_.size(), 0, 0}); }
  // A new list at the end holding exactly `values`.
  void append_list(std::span<const std::uint32_t> values);
  // Lays out `rooms.size()` new empty lists at the end, each with room for its count, so that a
  // build fills them without a move.
  void append_lists_with_room(std::span<const std::uint32_t> rooms);
  void push_back(std::size_t i, std::uint32_t value);
  // Replaces list i's values by `values`.
  void assign(std::size_t i, std::span<const std::uint32_t> values);
  // Removes every copy of `value` from list i; the others keep their order.
  void erase(std::size_t i, std::uint32_t value);
  // Empties list i, keeping its room.
  void clear_list(std::size_t i) { runs_[i].size = 0; }
  // The values of every list together.
  [[nodiscard]] std::size_t value_count() const;

 private:
  struct Run {
    std::uint64_t begin = 0;
    std::uint32_t size = 0;
    std::uint32_t room = 0;
  };
  // Gives list i room for at least `need` values, moving it to the end when its run is short.
  void make_room(std::size_t i, std::uint64_t need);
  void compact();

  std::vector<std::uint32_t> values_;
  std::vector<Run> runs_;
  std::uint64_t room_in_use_ = 0;  // the sum of the runs' rooms; values_ beyond it is unused
};

}  // namespace velmoradb
