#include "vector/chunk.hpp"

#include <fmt/format.h>

#include <limits>
#include <unordered_set>

namespace velmoradb {

std::string chunk_vector_key(std::string_view rid, std::uint64_t chunk_idx) {
  return fmt::format("{}#c{}", rid, chunk_idx);
}

ChunkKeyParts split_chunk_key(std::string_view key) {
  const std::size_t pos = key.rfind("#c");
  if (pos == std::string_view::npos) return {key, 0};
  const std::string_view digits = key.substr(pos + 2);
  if (digits.empty()) return {key, 0};
  std::uint64_t value = 0;
  for (const char ch : digits) {
    if (ch < '0' || ch > '9') return {key, 0};
    value = value * 10 + static_cast<std::uint64_t>(ch - '0');
    // Checked per digit, so a long run of digits cannot wrap around into range.
    if (value > std::numeric_limits<std::uint32_t>::max()) return {key, 0};
  }
  return {key.substr(0, pos), static_cast<std::uint32_t>(value)};
}

std::vector<VectorHit> collapse_chunk_hits(const std::vector<std::pair<std::string, double>>& hits) {
  std::vector<VectorHit> out;
  out.reserve(hits.size());
  std::unordered_set<std::string_view> seen;
  seen.reserve(hits.size());
  for (const auto& [key, distance] : hits) {
    const ChunkKeyParts parts = split_chunk_key(key);
    if (!seen.insert(parts.rid).second) continue;
    out.push_back(VectorHit{std::string(parts.rid), distance, parts.chunk_idx});
  }
  return out;
}

}  // namespace velmoradb
