/*
 * Hashes a byte span in one pass, xoring each byte before multiplying.
 */
#include "base/fnv.hpp"

namespace velmoradb {

std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes) {
  std::uint64_t state = kFnv64Offset;
  for (std::uint8_t b : bytes) {
    state ^= b;
    state *= kFnv64Prime;
  }
  return state;
}

}  // namespace velmoradb
