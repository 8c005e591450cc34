// Graph identity check: builds a graph from a file of f32 vectors and prints the FNV-1a 64 of
// its links image (encode_links(), everything but the vectors) after the connectivity repair,
// with the insert time. Two builds of the engine that must link the same graph print the same
// hash for the same file and mode; a change to the insert is checked by running both on model,
// word and clustered vectors and on groups of duplicates.
//
//   graph_hash VECTORS.f32 DIM [single|batch] [threads=4] [start=0]
//
// single: one insert() per vector; batch: insert_batch of all vectors after the first `start`
// ones, which go in one at a time (as a fold into a built graph).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/fnv.hpp"
#include "vector/hnsw.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s VECTORS.f32 DIM [single|batch] [threads=4] [start=0]\n", argv[0]);
    return 2;
  }
  const std::size_t dim = std::strtoul(argv[2], nullptr, 10);
  const bool batch = argc > 3 && std::strcmp(argv[3], "batch") == 0;
  const std::size_t threads = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 4;
  std::size_t start = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 0;
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (dim == 0 || raw.size() % (dim * sizeof(float)) != 0) {
    std::fprintf(stderr, "graph_hash: %s is not a whole number of %zu-float vectors\n", argv[1], dim);
    return 2;
  }
  std::vector<float> data(raw.size() / sizeof(float));
  std::memcpy(data.data(), raw.data(), raw.size());
  const std::size_t n = data.size() / dim;
  if (!batch || start > n) start = n;
  std::vector<std::string> keys(n);
  for (std::size_t i = 0; i < n; ++i) keys[i] = "k" + std::to_string(i);

  const auto t0 = std::chrono::steady_clock::now();
  velmoradb::HnswIndex graph = velmoradb::HnswIndex::create(dim);
  for (std::size_t i = 0; i < start; ++i) {
    if (!graph.insert(keys[i], std::span<const float>(data.data() + i * dim, dim))) return 1;
  }
  if (start < n) {
    std::vector<velmoradb::HnswIndex::BatchItem> items;
    for (std::size_t i = start; i < n; ++i) items.push_back({keys[i], std::span<const float>(data.data() + i * dim, dim)});
    if (!graph.insert_batch(items, threads)) return 1;
  }
  const double insert_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const std::uint64_t rescued = graph.repair_connectivity();
  const std::vector<std::uint8_t> image = graph.encode_links();
  std::printf("{\"n\":%zu,\"mode\":\"%s\",\"links_fnv\":\"%016llx\",\"rescued\":%llu,\"insert_s\":%.3f}\n", n,
              batch ? "batch" : "single", static_cast<unsigned long long>(velmoradb::fnv1a64(image)),
              static_cast<unsigned long long>(rescued), insert_s);
  return 0;
}
