// Vector index benchmark: builds our HNSW graph from a raw f32 file, then measures recall@k
// against a given exact ground truth, queries per second on one and on several threads (and a
// recall/QPS curve over the layer-0 beam), build rate, memory per vector, the layer-0 degrees
// before and after the connectivity repair, the cost of one delta compaction into the built
// graph and the sustained rate of batched ingest through the delta with a compactor running.
// Setup (reading files) is untimed; prints one JSON object. Data and ground truth come from
// bench/vector_peers.py so that the peers see exactly the same vectors.
//
//   vector_bench BASE.f32 QUERIES.f32 GT.i32 DIM K [THREADS] [INGEST_VECTORS]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "vector/delta_index.hpp"
#include "vector/hnsw.hpp"
#include "vector/kernels.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Hits = std::vector<std::pair<std::string, double>>;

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

struct Degrees {
  std::size_t max = 0;
  std::size_t over_bound = 0;  // layer-0 lists longer than kM0
  double mean = 0.0;
};

Degrees layer0_degrees(const velmoradb::HnswIndex& graph) {
  Degrees d;
  std::size_t total = 0;
  for (std::uint32_t node = 0; node < graph.node_count(); ++node) {
    const std::size_t len = graph.neighbours(node, 0).size();
    d.max = std::max(d.max, len);
    d.over_bound += len > velmoradb::HnswIndex::kM0 ? 1 : 0;
    total += len;
  }
  d.mean = graph.node_count() == 0 ? 0.0 : static_cast<double>(total) / static_cast<double>(graph.node_count());
  return d;
}

// Recall@k of `results` against the first k ground-truth ids of each query.
double recall_of(const std::vector<Hits>& results, const std::vector<std::int32_t>& gt, std::size_t k) {
  std::size_t found = 0;
  for (std::size_t q = 0; q < results.size(); ++q) {
    std::unordered_set<std::int32_t> truth(gt.begin() + static_cast<long>(q * k), gt.begin() + static_cast<long>((q + 1) * k));
    for (std::size_t h = 0; h < k && h < results[q].size(); ++h) found += truth.count(std::stoi(results[q][h].first));
  }
  return static_cast<double>(found) / static_cast<double>(results.size() * k);
}

// Queries handed out one at a time over `threads` threads (one thread: this one); the best of
// kPasses passes (this host shares its cores; the peers are timed the same way).
constexpr int kPasses = 3;
double timed_queries(const velmoradb::HnswIndex& graph, const std::vector<float>& queries, std::size_t dim,
                     std::size_t k, std::size_t ef, std::size_t threads, std::vector<Hits>& results) {
  const std::size_t nq = queries.size() / dim;
  results.assign(nq, {});
  double best = 1e300;
  for (int pass = 0; pass < kPasses; ++pass) {
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
      for (std::size_t q; (q = next.fetch_add(1, std::memory_order_relaxed)) < nq;) {
        results[q] = graph.search_with_ef(std::span<const float>(queries.data() + q * dim, dim), k, ef);
      }
    };
    const auto t0 = Clock::now();
    if (threads <= 1) {
      work();
    } else {
      std::vector<std::thread> pool;
      for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(work);
      for (auto& th : pool) th.join();
    }
    best = std::min(best, seconds_since(t0));
  }
  return static_cast<double>(nq) / best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s BASE.f32 QUERIES.f32 GT.i32 DIM K [THREADS] [INGEST_VECTORS]\n", argv[0]);
    return 2;
  }
  const std::size_t dim = std::strtoul(argv[4], nullptr, 10);
  const std::size_t k = std::strtoul(argv[5], nullptr, 10);
  const std::size_t threads = argc > 6 ? std::strtoul(argv[6], nullptr, 10) : 8;
  const std::size_t ingest_vectors = argc > 7 ? std::strtoul(argv[7], nullptr, 10) : 20000;
  constexpr std::size_t kDeltaEntries = 128;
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
  const Degrees before = layer0_degrees(graph);
  auto t1 = Clock::now();
  const std::uint64_t rescued = graph.repair_connectivity();
  const double repair_s = seconds_since(t1);
  const double build_s = insert_s + repair_s;
  const long rss1 = rss_bytes();
  const Degrees after = layer0_degrees(graph);

  std::vector<Hits> results;
  const double qps = timed_queries(graph, queries, dim, k, velmoradb::HnswIndex::kEfSearch, 1, results);
  const double recall = recall_of(results, gt, k);
  const double qps_threads = timed_queries(graph, queries, dim, k, velmoradb::HnswIndex::kEfSearch, threads, results);

  // The recall/QPS curve over the least layer-0 beam (the engine always uses kEfSearch).
  std::string curve = "[";
  for (const std::size_t ef : {10, 20, 40, 80, 120, 200}) {
    const double q = timed_queries(graph, queries, dim, k, ef, 1, results);
    char row[96];
    std::snprintf(row, sizeof row, "%s{\"ef\":%zu,\"recall\":%.4f,\"qps\":%.1f}", curve.size() > 1 ? "," : "", ef,
                  recall_of(results, gt, k), q);
    curve += row;
  }
  curve += "]";

  // Recall asks the index for min(20 x top_k, 500) hits and ranks them itself; the top k of
  // such a fetch is what its vector lane sees (the wider fetch also widens the beam).
  const std::size_t fetch = std::min<std::size_t>(20 * k, 500);
  const double qps_fetch = timed_queries(graph, queries, dim, fetch, velmoradb::HnswIndex::kEfSearch, 1, results);
  const double recall_fetch = recall_of(results, gt, k);

  // Compactions of kDeltaEntries published writes each (half updates of existing keys, half new
  // keys) into the built graph, as the compactor runs them; the median and the best of
  // kCompactions. Beside them, the parts: the graph copy alone and kDeltaEntries inserts into a
  // copy that has already taken as many (no first-write costs left).
  const std::size_t index_bytes = graph.memory_bytes();
  double cow_copy_ms = 0.0;
  double warm_insert_ms = 0.0;
  {
    auto t3 = Clock::now();
    velmoradb::HnswIndex copy = graph;
    cow_copy_ms = seconds_since(t3) * 1e3;
    for (int part = 0; part < 2; ++part) {
      auto t4 = Clock::now();
      for (std::size_t e = 0; e < kDeltaEntries; ++e) {
        const std::string key = "warm" + std::to_string(part) + "_" + std::to_string(e);
        if (!copy.insert(key, std::span<const float>(queries.data() + (e % nq) * dim, dim))) return 1;
      }
      warm_insert_ms = seconds_since(t4) * 1e3;
    }
  }
  auto delta = velmoradb::DeltaIndex::create(std::move(graph), velmoradb::kDefaultDeltaMax,
                                             velmoradb::kDefaultMaxDirtyAgeSecs);
  constexpr int kCompactions = 5;
  std::vector<double> compact_ms;
  std::uint64_t seq = 1;
  for (int round = 0; round < kCompactions; ++round) {
    for (std::size_t e = 0; e < kDeltaEntries; ++e) {
      const float* v = queries.data() + ((e + round * kDeltaEntries) % nq) * dim;
      const std::string key = e % 2 == 0 ? keys[((e + round * kDeltaEntries) * 7919) % n]
                                         : "new" + std::to_string(round) + "_" + std::to_string(e);
      if (!delta->upsert(key, std::span<const float>(v, dim), seq++, true)) return 1;
    }
    auto t5 = Clock::now();
    auto folded = delta->compact();
    compact_ms.push_back(seconds_since(t5) * 1e3);
    if (!folded || *folded != kDeltaEntries) return 1;
  }
  std::sort(compact_ms.begin(), compact_ms.end());

  // The engine's own ask: recall searches the delta index (the folded graph under an empty
  // list) for `fetch` records, which asks the graph for twice as many. Best of kPasses, one
  // thread; every answer is checked to hold `fetch` records.
  double qps_delta_fetch = 0.0;
  {
    double best = 1e300;
    for (int pass = 0; pass < kPasses; ++pass) {
      std::size_t short_answers = 0;
      const auto t7 = Clock::now();
      for (std::size_t q = 0; q < nq; ++q) {
        auto hits = delta->search(std::span<const float>(queries.data() + q * dim, dim), fetch);
        if (!hits || hits->size() != fetch) ++short_answers;
      }
      best = std::min(best, seconds_since(t7));
      if (short_answers > 0) return 1;
    }
    qps_delta_fetch = static_cast<double>(nq) / best;
  }

  // Sustained ingest at the default settings: a writer upserts new keys in batches of 64 and
  // backs off as Backpressure tells it, while the compactor thread folds the delta into the
  // graph; the rate is what the compactor lets through over ingest_vectors writes (the last
  // partial delta, below the compaction threshold, is left for the dirty-age rule).
  constexpr std::size_t kBatch = 64;
  std::size_t refused = 0;
  velmoradb::Compactor compactor([delta] { return delta; });
  compactor.start();
  auto t6 = Clock::now();
  for (std::size_t written = 0; written < ingest_vectors;) {
    const std::size_t batch_end = std::min(ingest_vectors, written + kBatch);
    while (written < batch_end) {
      const float* v = base.data() + ((written * 31) % n) * dim;
      auto r = delta->upsert("ingest" + std::to_string(written), std::span<const float>(v, dim), seq, true);
      if (r) {
        ++written;
        ++seq;
        continue;
      }
      ++refused;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  const double ingest_s = seconds_since(t6);
  compactor.stop();

  std::printf(
      "{\"peer\":\"velmoradb\",\"kernel\":\"%s\",\"n\":%zu,\"dim\":%zu,\"queries\":%zu,\"recall\":%.4f,"
      "\"qps\":%.1f,\"threads\":%zu,\"qps_threads\":%.1f,\"curve\":%s,\"build_s\":%.3f,\"insert_s\":%.3f,"
      "\"repair_s\":%.3f,\"rescued\":%llu,\"build_rate\":%.1f,\"bytes_per_vector\":%.1f,"
      "\"index_bytes_per_vector\":%.1f,\"degree_max_before\":%zu,\"over_bound_before\":%zu,"
      "\"degree_max\":%zu,\"over_bound\":%zu,\"degree_mean\":%.2f,\"compaction_entries\":%zu,"
      "\"compaction_ms\":%.2f,\"compaction_best_ms\":%.2f,\"cow_copy_ms\":%.2f,\"warm_insert_ms\":%.2f,\"fetch\":%zu,\"recall_fetch\":%.4f,\"qps_fetch\":%.1f,\"qps_delta_fetch\":%.1f,"
      "\"ingest_vectors\":%zu,\"ingest_rate\":%.1f,\"ingest_refusals\":%zu}\n",
      velmoradb::kernels::active().name, n, dim, nq, recall, qps, threads, qps_threads, curve.c_str(), build_s,
      insert_s, repair_s, static_cast<unsigned long long>(rescued), static_cast<double>(n) / build_s,
      static_cast<double>(rss1 - rss0) / static_cast<double>(n), static_cast<double>(index_bytes) / static_cast<double>(n),
      before.max, before.over_bound, after.max, after.over_bound, after.mean, kDeltaEntries, compact_ms[kCompactions / 2], compact_ms[0], cow_copy_ms, warm_insert_ms,
      fetch, recall_fetch, qps_fetch, qps_delta_fetch, ingest_vectors, static_cast<double>(ingest_vectors) / ingest_s, refused);
  return 0;
}
