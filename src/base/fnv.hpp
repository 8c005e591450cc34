// FNV-1a, 64-bit: a fast non-cryptographic hash for keys that stay inside the process or
// the database (query hashes). Never use it where an adversary picks inputs to collide.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace velmoradb {

inline constexpr std::uint64_t kFnv64Offset = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t kFnv64Prime = 0x100000001b3ULL;

// Continues a hash from `state` (start with kFnv64Offset) so that several pieces can be
// hashed as one input. Pure; thread-safe.
[[nodiscard]] constexpr std::uint64_t fnv1a64_update(std::uint64_t state, std::string_view bytes) {
  for (char c : bytes) {
    state ^= static_cast<std::uint8_t>(c);
    state *= kFnv64Prime;
  }
  return state;
}

[[nodiscard]] constexpr std::uint64_t fnv1a64(std::string_view bytes) { return fnv1a64_update(kFnv64Offset, bytes); }
[[nodiscard]] std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes);

}  // namespace velmoradb
