// An append-only table of texts, each under a dense 32-bit slot given in the order the texts were
// added, the slot of a text found by hashing. The texts live end to end in one byte array, so a
// slot costs its text's bytes, 8 bytes of offset and 16 bytes or less of the hash table (at most
// half full), and a million texts are a few allocations instead of a million. Slots never leave:
// a text stays until the table is dropped.
//
// Not thread safe: the owner guards it (the graph index holds one under the graph lock).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmoradb {

class TextSlots {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  [[nodiscard]] std::size_t size() const { return ends_.size(); }
  // The text of `slot`, which must be below size(); valid until the next intern().
  [[nodiscard]] std::string_view text(std::uint32_t slot) const {
    const std::uint64_t begin = slot == 0 ? 0 : ends_[slot - 1];
    return std::string_view(bytes_).substr(begin, ends_[slot] - begin);
  }
  // The slot of `text`, kNone when it was never added.
  [[nodiscard]] std::uint32_t find(std::string_view text) const;
  // The slot of `text`, added under the next slot when absent.
  std::uint32_t intern(std::string_view text);

 private:
  struct Cell {
    std::uint32_t slot = kNone;
    std::uint32_t tag = 0;  // the high half of the text's hash: a probe compares texts only when it agrees
  };
  void grow();
  void place(std::uint32_t slot, std::uint64_t hash);

  std::string bytes_;                // every text, end to end, in slot order
  std::vector<std::uint64_t> ends_;  // where each slot's text ends in bytes_
  std::vector<Cell> cells_;          // open addressing, linear probing, power-of-two size
};

}  // namespace velmoradb
