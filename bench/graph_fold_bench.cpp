// Graph fold benchmark: what one delta fold of an import batch costs the vector graph. A graph
// of `base` seeded clustered vectors is built once (untimed, batched as the cold open builds
// it); then `folds` times a copy of it takes `fold` new vectors, one insert() at a time (the
// peer) and through insert_batch on 1 and on `threads` threads, each timed alone, alternating
// which goes first. The repair that ends a compaction is timed beside it. Checked once: every
// fold holds base + fold live keys, and recall@10 of the folded graphs against brute force over
// the folded vectors. The copy a compaction makes, into new memory and over a spare graph, is
// timed too. Prints one JSON object.
//
//   graph_fold_bench [base=30000] [fold=1000] [dim=64] [threads=4] [folds=3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "vector/hnsw.hpp"
#include "vector/kernels.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using velmoradb::HnswIndex;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Seeded clusters (real embeddings have neighbourhoods; i.i.d. noise has none).
std::vector<std::vector<float>> clustered(std::size_t dim, std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  constexpr std::size_t kClusters = 200;
  std::uniform_int_distribution<std::size_t> pick(0, kClusters - 1);
  std::vector<std::vector<float>> centres(kClusters, std::vector<float>(dim));
  for (auto& c : centres)
    for (float& x : c) x = normal(rng);
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (auto& v : out) {
    const auto& c = centres[pick(rng)];
    for (std::size_t d = 0; d < dim; ++d) v[d] = c[d] + 0.6f * normal(rng);
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// Recall@10 of `g` over `queries` against brute force over `points` (keys are indexes).
double recall10(const HnswIndex& g, const std::vector<std::vector<float>>& points,
                const std::vector<std::vector<float>>& queries) {
  std::size_t found = 0;
  for (const auto& q : queries) {
    const double qn = velmoradb::kernels::norm_f32(q);
    std::vector<std::pair<double, std::size_t>> all;
    all.reserve(points.size());
    for (std::size_t i = 0; i < points.size(); ++i)
      all.emplace_back(velmoradb::kernels::cosine_distance(q, qn, points[i], velmoradb::kernels::norm_f32(points[i])), i);
    std::partial_sort(all.begin(), all.begin() + 10, all.end());
    std::unordered_set<std::string> truth;
    for (std::size_t r = 0; r < 10; ++r) truth.insert(std::to_string(all[r].second));
    for (const auto& [key, d] : g.search(q, 10)) found += truth.count(key);
  }
  return static_cast<double>(found) / static_cast<double>(queries.size() * 10);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t base = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 30000;
  const std::size_t fold = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000;
  const std::size_t dim = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 64;
  const std::size_t threads = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 4;
  const std::size_t folds = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 3;

  const std::vector<std::vector<float>> points = clustered(dim, base + fold * folds, 45);
  const std::vector<std::vector<float>> queries = clustered(dim, 200, 46);
  std::vector<std::string> keys(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) keys[i] = std::to_string(i);
  const auto items = [&](std::size_t from, std::size_t count) {
    std::vector<HnswIndex::BatchItem> out;
    for (std::size_t i = from; i < from + count; ++i) out.push_back({keys[i], points[i]});
    return out;
  };

  auto t0 = Clock::now();
  HnswIndex graph = HnswIndex::create(dim);
  for (std::size_t at = 0; at < base; at += 4096) {
    if (!graph.insert_batch(items(at, std::min<std::size_t>(4096, base - at)), HnswIndex::insert_threads())) return 1;
  }
  graph.repair_connectivity();
  const double build_ms = ms_since(t0);

  // Each fold goes into its own copy of the base graph, so every side folds the same vectors
  // into the same graph.
  std::vector<double> one_ms, batch1_ms, batchn_ms, repair_ms, copy_ms, spare_ms;
  // A compaction copies the graph into fresh memory, or over the graph the last one replaced
  // once no search holds it (the spare): both timed each fold.
  HnswIndex spare = graph;
  double recall_one = 0.0, recall_n = 0.0;
  for (std::size_t round = 0; round < folds; ++round) {
    const std::size_t from = base + round * fold;
    const auto batch = items(from, fold);
    for (int side = 0; side < 3; ++side) {
      const int which = (side + static_cast<int>(round)) % 3;
      const auto t0c = Clock::now();
      HnswIndex copy = graph;
      copy_ms.push_back(ms_since(t0c));
      const auto t0s = Clock::now();
      spare = graph;
      spare_ms.push_back(ms_since(t0s));
      const auto t1 = Clock::now();
      if (which == 0) {
        for (const auto& it : batch) {
          if (!copy.insert(it.key, it.vector)) return 1;
        }
        one_ms.push_back(ms_since(t1));
      } else {
        if (!copy.insert_batch(batch, which == 1 ? 1 : threads)) return 1;
        (which == 1 ? batch1_ms : batchn_ms).push_back(ms_since(t1));
      }
      const auto t2 = Clock::now();
      copy.repair_connectivity();
      repair_ms.push_back(ms_since(t2));
      if (copy.live_count() != base + fold) return 1;
      if (round == 0 && which != 1) {
        std::vector<std::vector<float>> folded(points.begin(), points.begin() + static_cast<long>(base));
        // The fold's keys are indexes past base; brute force over base + this fold.
        folded.insert(folded.end(), points.begin() + static_cast<long>(from), points.begin() + static_cast<long>(from + fold));
        (which == 0 ? recall_one : recall_n) = recall10(copy, folded, queries);
      }
    }
  }
  const double one = median(one_ms), b1 = median(batch1_ms), bn = median(batchn_ms);
  std::printf(
      "{\"base\":%zu,\"fold\":%zu,\"dim\":%zu,\"threads\":%zu,\"build_ms\":%.1f,\"one_at_a_time_ms\":%.1f,"
      "\"batch_1_thread_ms\":%.1f,\"batch_threads_ms\":%.1f,\"repair_ms\":%.1f,\"copy_ms\":%.1f,\"copy_into_spare_ms\":%.1f,\"records_per_s_batch_threads\":%.0f,"
      "\"batch_threads_vs_one\":%.3f,\"recall10_one\":%.4f,\"recall10_batch_threads\":%.4f}\n",
      base, fold, dim, threads, build_ms, one, b1, bn, median(repair_ms), median(copy_ms), median(spare_ms), 1000.0 * static_cast<double>(fold) / bn,
      bn / one, recall_one, recall_n);
  return 0;
}
