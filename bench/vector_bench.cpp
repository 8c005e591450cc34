// Vector index benchmark: builds our HNSW graph from a raw f32 file, then measures recall@k
// against a given exact ground truth, single-thread queries per second, build rate, memory per
// vector and the cost of one delta compaction into the built graph. Setup (reading files) is
// untimed; prints one JSON object. Data and ground truth come from bench/vector_peers.py so
// that the peers see exactly the same vectors.
//
//   vector_bench BASE.f32 QUERIES.f32 GT.i32 DIM K [DELTA_ENTRIES]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "vector/delta_index.hpp"
#include "vector/hnsw.hpp"
#include "vector/kernels.hpp"

namespace {

using Clock = std::chrono::steady_clock;

template <class T>
std::vector<T> read_all(const char* path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path);
    std::exit(2);
  }
  const auto bytes = static_cast<std::size_t>(in.tellg());
  std::vector<T> out(bytes / sizeof(T));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(T)));
  return out;
}

long rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages_total = 0, pages_rss = 0;
  statm >> pages_total >> pages_rss;
  return pages_rss * 4096;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s BASE.f32 QUERIES.f32 GT.i32 DIM K [DELTA_ENTRIES]\n", argv[0]);
    return 2;
  }
  const std::size_t dim = std::strtoul(argv[4], nullptr, 10);
  const std::size_t k = std::strtoul(argv[5], nullptr, 10);
  const std::size_t delta_entries = argc > 6 ? std::strtoul(argv[6], nullptr, 10) : 128;
  const std::vector<float> base = read_all<float>(argv[1]);
  const std::vector<float> queries = read_all<float>(argv[2]);
  const std::vector<std::int32_t> gt = read_all<std::int32_t>(argv[3]);
  const std::size_t n = base.size() / dim;
  const std::size_t nq = queries.size() / dim;
  std::vector<std::string> keys(n);
  for (std::size_t i = 0; i < n; ++i) keys[i] = std::to_string(i);

  const long rss0 = rss_bytes();
  auto t0 = Clock::now();
  velmoradb::HnswIndex graph = velmoradb::HnswIndex::create(dim);
  for (std::size_t i = 0; i < n; ++i) {
    if (!graph.insert(keys[i], std::span<const float>(base.data() + i * dim, dim))) return 1;
  }
  const double insert_s = seconds_since(t0);
  auto t1 = Clock::now();
  const std::uint64_t rescued = graph.repair_connectivity();
  const double repair_s = seconds_since(t1);
  const double build_s = insert_s + repair_s;
  const long rss1 = rss_bytes();

  // Queries, one at a time on this thread; the best of kQueryPasses passes (this host shares
  // its cores, so single passes are noisy; the peers are timed the same way).
  constexpr int kQueryPasses = 3;
  std::vector<std::vector<std::pair<std::string, double>>> results(nq);
  double query_s = 1e300;
  for (int pass = 0; pass < kQueryPasses; ++pass) {
    auto t2 = Clock::now();
    for (std::size_t q = 0; q < nq; ++q) results[q] = graph.search(std::span<const float>(queries.data() + q * dim, dim), k);
    query_s = std::min(query_s, seconds_since(t2));
  }
  std::size_t found = 0;
  for (std::size_t q = 0; q < nq; ++q) {
    std::unordered_set<std::int32_t> truth(gt.begin() + static_cast<long>(q * k), gt.begin() + static_cast<long>((q + 1) * k));
    for (const auto& [key, d] : results[q]) found += truth.count(std::stoi(key));
  }
  const double recall = static_cast<double>(found) / static_cast<double>(nq * k);

  // Recall asks the index for min(20 x top_k, 500) hits and ranks them itself; the top k of
  // such a fetch is what its vector lane sees (the wider fetch also widens the beam).
  const std::size_t fetch = std::min<std::size_t>(20 * k, 500);
  std::size_t found_wide = 0;
  double wide_s = 1e300;
  for (int pass = 0; pass < kQueryPasses; ++pass) {
    auto t2b = Clock::now();
    std::vector<std::vector<std::pair<std::string, double>>> wide(nq);
    for (std::size_t q = 0; q < nq; ++q) wide[q] = graph.search(std::span<const float>(queries.data() + q * dim, dim), fetch);
    wide_s = std::min(wide_s, seconds_since(t2b));
    if (pass == 0) {
      for (std::size_t q = 0; q < nq; ++q) {
        std::unordered_set<std::int32_t> truth(gt.begin() + static_cast<long>(q * k), gt.begin() + static_cast<long>((q + 1) * k));
        for (std::size_t h = 0; h < k && h < wide[q].size(); ++h) found_wide += truth.count(std::stoi(wide[q][h].first));
      }
    }
  }
  const double recall_wide = static_cast<double>(found_wide) / static_cast<double>(nq * k);

  // One compaction of a delta of `delta_entries` published writes (half updates of existing
  // keys, half new keys) into the built graph, as the compactor runs it.
  const std::size_t index_bytes = graph.memory_bytes();
  auto t3 = Clock::now();
  velmoradb::HnswIndex cow_copy = graph;
  const double cow_copy_ms = seconds_since(t3) * 1e3;
  const std::size_t shared_bytes = cow_copy.shared_vector_bytes();
  // What copying every stored vector would cost on top (the vectors are the bulk of a graph).
  auto t4 = Clock::now();
  std::vector<float> full_vectors(base.begin(), base.end());
  const double vector_copy_ms = seconds_since(t4) * 1e3;
  if (full_vectors[0] != base[0]) return 1;
  auto delta = velmoradb::DeltaIndex::create(std::move(graph), 4096, 60);
  for (std::size_t e = 0; e < delta_entries; ++e) {
    const float* v = queries.data() + (e % nq) * dim;
    const std::string key = e % 2 == 0 ? keys[(e * 7919) % n] : "new" + std::to_string(e);
    if (!delta->upsert(key, std::span<const float>(v, dim), e + 1, true)) return 1;
  }
  auto t5 = Clock::now();
  auto folded = delta->compact();
  const double compact_ms = seconds_since(t5) * 1e3;
  if (!folded || *folded != delta_entries) return 1;
  const std::size_t unshared_after = delta->cold()->memory_bytes();
  (void)unshared_after;

  std::printf(
      "{\"peer\":\"velmoradb\",\"kernel\":\"%s\",\"n\":%zu,\"dim\":%zu,\"queries\":%zu,\"recall\":%.4f,"
      "\"qps\":%.1f,\"build_s\":%.3f,\"insert_s\":%.3f,\"repair_s\":%.3f,\"rescued\":%llu,"
      "\"build_rate\":%.1f,\"bytes_per_vector\":%.1f,\"index_bytes_per_vector\":%.1f,"
      "\"compaction_entries\":%zu,\"compaction_ms\":%.2f,\"cow_copy_ms\":%.2f,\"cow_shared_bytes\":%zu,"
      "\"vector_copy_ms\":%.2f,\"fetch\":%zu,\"recall_fetch\":%.4f,\"qps_fetch\":%.1f}\n",
      velmoradb::kernels::active().name, n, dim, nq, recall, static_cast<double>(nq) / query_s, build_s, insert_s,
      repair_s, static_cast<unsigned long long>(rescued), static_cast<double>(n) / build_s,
      static_cast<double>(rss1 - rss0) / static_cast<double>(n), static_cast<double>(index_bytes) / static_cast<double>(n),
      delta_entries, compact_ms, cow_copy_ms, shared_bytes, vector_copy_ms, fetch, recall_wide,
      static_cast<double>(nq) / wide_s);
  return 0;
}
