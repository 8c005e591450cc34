/*
 * Interns texts through an open-addressed hash table whose cells hold slot numbers and hash tags.
 * Adding looks the text up first, so a duplicate gets its old slot back. The hash's low bits
 * choose where probing starts and its high half is the tag.
 */
#include "base/text_slots.hpp"

#include <cstdlib>
#include <functional>
#include <utility>

namespace velmoradb {
namespace {
std::uint64_t text_hash(std::string_view text) { return std::hash<std::string_view>{}(text); }
}  // namespace

void TextSlots::place(std::uint32_t slot, std::uint64_t hash) {
  const std::size_t mask = cells_.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    if (cells_[at].slot == kNone) {
      cells_[at] = Cell{slot, static_cast<std::uint32_t>(hash >> 32)};
      return;
    }
  }
}

void TextSlots::grow() {
  std::vector<Cell> old = std::exchange(cells_, std::vector<Cell>(cells_.empty() ? 16 : 2 * cells_.size()));
  // A cell keeps only half its hash, so its place under the wider mask needs the text hashed
  // again.
  for (const Cell& cell : old)
    if (cell.slot != kNone) place(cell.slot, text_hash(text(cell.slot)));
}

std::uint32_t TextSlots::find(std::string_view text) const {
  if (cells_.empty()) return kNone;
  const std::uint64_t hash = text_hash(text);
  const auto tag = static_cast<std::uint32_t>(hash >> 32);
  const std::size_t mask = cells_.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const Cell& cell = cells_[at];
    if (cell.slot == kNone) return kNone;
    if (cell.tag == tag && this->text(cell.slot) == text) return cell.slot;
  }
}

std::uint32_t TextSlots::intern(std::string_view text) {
  if (const std::uint32_t found = find(text); found != kNone) return found;
  const auto slot = static_cast<std::uint32_t>(ends_.size());
  // kNone marks an empty cell, so it can never be a slot.
  if (slot == kNone) std::abort();
  // The probe loops end only at an empty cell, so the table must never fill. The ninth text gives
  // 18 > 16 and doubles 16 cells to 32.
  if (2 * (ends_.size() + 1) > cells_.size()) grow();
  bytes_.append(text);
  ends_.push_back(bytes_.size());
  place(slot, text_hash(text));
  return slot;
}

}  // namespace velmoradb
