// Window chunking: a text longer than the attached embedder's input window gets extra
// chunk vectors, overlapping slices of the text each encoded on its own, stored in
// `memory_chunks` and entered into the vector index under rid + "#c" + chunk index (chunk
// indexes start at 1; the record's own vector is keyed by the bare rid).
//
// What must stay true: slice ends lie on UTF-8 character boundaries, the first slice
// overlaps the part the record's own vector covers, and a text gets at most 16 slices (text
// beyond the sixteenth is covered by no vector). Lengths are UTF-8 bytes throughout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace velmoradb {

struct VelmoraDB;

inline constexpr std::size_t kMaxChunksPerText = 16;

// A half-open byte range of the text, both ends on character boundaries, start < end.
struct TextSlice {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const TextSlice&) const = default;
};

// Overlap between consecutive windows for a window of `window` bytes (> 0): a fifth, at least 1.
[[nodiscard]] constexpr std::size_t window_overlap(std::size_t window) {
  return window / 5 == 0 ? 1 : window / 5;
}
[[nodiscard]] constexpr std::size_t window_stride(std::size_t window) { return window - window_overlap(window); }

// The slices of `text` for window `window`; empty when the text fits the window (or the
// window is 0). For every window, slices start on character boundaries at strictly
// increasing offsets, none is empty, none starts after the previous one ends, and the last
// ends at the text's end unless kMaxChunksPerText were made. A slice may pass its window by
// up to 3 bytes to end on a boundary (a character wider than a tiny window gets a slice of
// its own). Pure; never fails.
[[nodiscard]] std::vector<TextSlice> split_at_char_boundaries(std::string_view text, std::size_t window);

// The slices for the engine's current window; absent when the window is unknown or
// unbounded, the text fits, or no slice results. Lock-free.
[[nodiscard]] std::optional<std::vector<TextSlice>> split_into_windows(const VelmoraDB& engine,
                                                                        std::string_view text);

// The rids among `rids` that have chunk rows, read in lists of at most kInListMaxWidth.
// Database when a read fails: an empty set would pass for "no record is chunked". Takes a read
// connection; the caller must not hold the writer lock when the pool is empty.
[[nodiscard]] Result<std::unordered_set<std::string>> chunked_rids(VelmoraDB& engine,
                                                                  const std::vector<std::string>& rids);

// Tombstones a record's chunk vectors in the current index at delta sequence `seq` and
// deletes its chunk rows. Database errors are returned; tombstones already entered stay.
// Takes the writer lock twice, briefly; the caller must hold no engine lock.
[[nodiscard]] Status delete_record_chunks(VelmoraDB& engine, std::string_view rid, std::uint64_t seq);

// Adds chunk vectors to hot, active, embedded records that have none and are longer than
// the window, then rebuilds the vector index when any record was chunked. Returns (records
// chunked, chunk vectors written). (0, 0) without reading anything when the window is
// unknown or unbounded; NoEmbedder without an embedder; Inference / InvalidEmbedding at
// "rechunk" from the encodings; Database; any error of the rebuild. Encoding runs without a
// lock; each record is re-read and written in its own transaction under the writer lock, so
// a record edited meanwhile is skipped. Caller holds no engine lock.
[[nodiscard]] Result<std::pair<std::uint64_t, std::uint64_t>> rechunk_long_records(VelmoraDB& engine);

}  // namespace velmoradb
