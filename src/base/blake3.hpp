// BLAKE3 in its plain hashing mode (no key, no key derivation): 32-byte digests of
// embedding bytes, payloads and identities, and extendable output of any length.
// Portable code; a Blake3Hasher is a value with no shared state (one per thread).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/codec.hpp"

namespace velmoradb {

inline constexpr std::size_t kBlake3OutLen = 32;
using Blake3Digest = std::array<std::uint8_t, kBlake3OutLen>;

class Blake3Hasher {
 public:
  Blake3Hasher();

  void update(ByteView input);
  void update(std::string_view input) { update(as_bytes(input)); }

  // Neither finalize form changes the hasher: it may be finalized again, or fed more input
  // and finalized later, as if the earlier call had not happened.
  [[nodiscard]] Blake3Digest finalize() const;
  // Extendable output: fills `out` with the first out.size() bytes of the output stream; the
  // first 32 bytes equal finalize().
  void finalize_xof(std::span<std::uint8_t> out) const;

  void reset();

 private:
  // Chaining values of completed subtrees, one per set bit of the chunk count; 54 levels
  // cover the 2^64-byte input limit.
  static constexpr std::size_t kMaxDepth = 54;

  void push_chunk_cv(const std::array<std::uint32_t, 8>& cv, std::uint64_t total_chunks);

  // The chunk being filled.
  std::array<std::uint32_t, 8> chunk_cv_;
  std::uint64_t chunk_counter_ = 0;
  std::array<std::uint8_t, 64> block_{};
  std::uint8_t block_len_ = 0;
  std::uint8_t blocks_compressed_ = 0;

  std::array<std::array<std::uint32_t, 8>, kMaxDepth> cv_stack_{};
  std::uint8_t cv_stack_len_ = 0;
};

[[nodiscard]] Blake3Digest blake3(ByteView input);
[[nodiscard]] inline Blake3Digest blake3(std::string_view input) { return blake3(as_bytes(input)); }
// The digest as 64 lower-case hex digits.
[[nodiscard]] std::string blake3_hex(ByteView input);
[[nodiscard]] inline std::string blake3_hex(std::string_view input) { return blake3_hex(as_bytes(input)); }

}  // namespace velmoradb
