// Chunk keys of the vector index. A long record has, besides its own vector (keyed by the bare
// rid), one window vector per chunk, keyed by the rid followed by "#c" and the chunk index in
// decimal; chunk indexes start at 1. Searches fold chunk hits back into their record.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmoradb {

// rid + "#c" + decimal chunk index. Pure formatting; never fails.
[[nodiscard]] std::string chunk_vector_key(std::string_view rid, std::uint64_t chunk_idx);

// The record a vector key belongs to and its chunk index: split at the last "#c" when the
// text after it is one or more ASCII digits that fit in u32; otherwise the whole key with
// chunk index 0. The view points into `key`.
struct ChunkKeyParts {
  std::string_view rid;
  std::uint32_t chunk_idx = 0;
};
[[nodiscard]] ChunkKeyParts split_chunk_key(std::string_view key);

// One search hit with its chunk key folded: record id, cosine distance, chunk index (0 when
// the record's own vector matched).
struct VectorHit {
  std::string rid;
  double distance = 0.0;
  std::uint32_t chunk_idx = 0;
  bool operator==(const VectorHit&) const = default;
};

// Folds (key, distance) hits, best first, into one hit per record: the first hit of each
// record is kept with its distance and chunk index, later ones are dropped. With `limit`, the
// fold stops once it holds that many records: the first `limit` of the whole fold.
[[nodiscard]] std::vector<VectorHit> collapse_chunk_hits(const std::vector<std::pair<std::string, double>>& hits,
                                                         std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace velmoradb
