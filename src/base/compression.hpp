// The stored forms of an embedding.
//  - Embedding blob: each f32 as 4 bytes little-endian, in order; no header, no length. A
//    d-dimensional vector is exactly 4 x d bytes; the dimension comes from context.
//  - Cold-tier blob: the embedding blob as one Zstandard frame at level 3, default frame
//    parameters, no dictionary, nothing before or after the frame.
// On an encrypted store the caller seals the final bytes and opens them before decoding.
//
// Every function keeps its own (de)compression context and no shared state, so all may run
// on any thread at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace velmoradb {

// Upper bound on a decompressed cold-tier blob: 16 MiB, i.e. 4 Mi dimensions, far beyond any
// embedding. Damaged or hostile bytes (a forged frame header, a run-length bomb) therefore
// cannot make decompression allocate more than this.
inline constexpr std::size_t kMaxDecompressedEmbeddingBytes = std::size_t{16} << 20;

[[nodiscard]] std::vector<std::uint8_t> embedding_to_blob(std::span<const float> values);

// Consecutive 4-byte groups, little-endian; 1 to 3 trailing bytes are ignored. Values are
// not checked: a stored NaN comes back as the same NaN bit pattern.
[[nodiscard]] std::vector<float> embedding_from_blob(std::span<const std::uint8_t> blob);

// embedding_to_blob, then one Zstandard frame at level 3 streamed through a 32768-byte
// output buffer. Errors: Serialization "zstd compression failed: ..." should the library
// fail (it does not in practice for in-memory input).
[[nodiscard]] Result<std::vector<std::uint8_t>> compress_embedding(std::span<const float> values);

// Streaming decompression of the whole input (concatenated frames decode to the
// concatenation of their contents; skippable frames are skipped), then
// embedding_from_blob. Errors, all Serialization "zstd decompression failed: <reason>":
// empty input, damaged or altered bytes, input that ends inside a frame, and output
// beyond `max_bytes` (which also bounds the decoder's window memory). Never aborts.
[[nodiscard]] Result<std::vector<float>> decompress_embedding(
    std::span<const std::uint8_t> compressed, std::size_t max_bytes = kMaxDecompressedEmbeddingBytes);

}  // namespace velmoradb
