/*
 * Writes and parses the keys that tie chunk vectors to a record, and folds ranked hits by reducing
 * each key to its record id.
 */
#include "vector/chunk.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "base/decimal.hpp"

namespace velmoradb {

std::string chunk_vector_key(std::string_view rid, std::uint64_t chunk_idx) {
  return fmt::format("{}#c{}", rid, chunk_idx);
}

ChunkKeyParts split_chunk_key(std::string_view key) {
  const std::size_t pos = key.rfind("#c");
  if (pos == std::string_view::npos) return {key, 0};
  // "a#c7" gives {"a", 7}, while "a#c4294967296" exceeds the u32 limit and stays whole with index
  // 0.
  const std::optional<std::uint64_t> value =
      parse_unsigned(key.substr(pos + 2), std::numeric_limits<std::uint32_t>::max());
  if (!value) return {key, 0};
  return {key.substr(0, pos), static_cast<std::uint32_t>(*value)};
}

std::vector<VectorHit> collapse_chunk_hits(const std::vector<std::pair<std::string, double>>& hits,
                                           std::size_t limit) {
  std::vector<VectorHit> out;
  out.reserve(std::min(limit, hits.size()));
  // Holds views into the strings of hits, which outlive it, so testing for a repeat copies no id.
  std::unordered_set<std::string_view> seen;
  seen.reserve(std::min(limit, hits.size()));
  for (const auto& [key, distance] : hits) {
    if (out.size() == limit) break;
    const ChunkKeyParts parts = split_chunk_key(key);
    if (!seen.insert(parts.rid).second) continue;
    out.push_back(VectorHit{std::string(parts.rid), distance, parts.chunk_idx});
  }
  return out;
}

}  // namespace velmoradb
