// The vector graph's links image decoded from arbitrary bytes. Invariants: a refusal is an
// InvalidInput; an accepted image gives a graph whose searches return live keys only, that
// takes a new key, and whose own image decodes again to the same node count.
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_support.hpp"
#include "vector/hnsw.hpp"

using namespace velmoradb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kDim = 3;
  std::vector<std::uint64_t> fingerprints;
  auto decoded = HnswIndex::decode_links(std::span<const std::uint8_t>(data, size), kDim, fingerprints);
  if (!decoded) {
    FUZZ_CHECK(decoded.error().kind == ErrorKind::InvalidInput);
    return 0;
  }
  HnswIndex& graph = *decoded;
  FUZZ_CHECK(fingerprints.size() == graph.node_count());
  for (std::uint32_t node = 0; node < graph.node_count(); ++node) {
    if (!graph.is_deleted(node)) graph.set_vector_for_load(node, std::vector<float>{1.0f, float(node % 7), 0.5f});
  }
  const std::vector<float> query{0.3f, 1.0f, -0.2f};
  for (const auto& [key, distance] : graph.search(query, 5)) FUZZ_CHECK(graph.contains(key));
  FUZZ_CHECK(graph.insert("fuzz-new-key", query).has_value());
  FUZZ_CHECK(graph.contains("fuzz-new-key"));
  std::vector<std::uint64_t> again;
  auto round_trip = HnswIndex::decode_links(graph.encode_links(), kDim, again);
  FUZZ_CHECK(round_trip.has_value() && round_trip->node_count() == graph.node_count());
  return 0;
}
