// Materializer benchmark with extraction on: time per memory of the pending-op drain
// (extraction, entity rows and links, graph index, claim ingestion with its mention links) as
// the store grows from 10,000 to 100,000 memories of real text. The peer is the same drain with
// the mention search forced back to a scan of every memory, the behaviour the full-text lookup
// replaced; it grows with the store, so it runs at the smallest size only.
//
//   bench_extraction <corpus.json> [sizes=10000,50000,100000] [scan_size=10000]
//
// corpus.json is a JSON list of texts (bench/recall_corpus.py writes one: the sentences of the
// bundled Python documentation and docstrings). Memories are written through the direct route
// in blocks of 5,000 (untimed; the write path refuses above 10,000 pending rows), and each block
// is drained (timed) before the next is written, as the background workers keep up in a real
// store. Each size starts from a fresh file store. Row counts are printed once per run.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "engine/background/drain.hpp"
#include "engine/engine.hpp"
#include "engine/graph/graph_ops.hpp"
#include "engine/background/materializer.hpp"
#include "engine/open/open.hpp"
#include "engine/write/record.hpp"

using namespace velmoradb;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kProgram = "bench_extraction";
constexpr std::size_t kDim = 8;
constexpr std::size_t kBlock = 5000;

std::vector<float> vec_for(std::size_t n) {
  std::vector<float> v(kDim);
  std::uint64_t h = 0x9e3779b97f4a7c15ull * (n + 1);
  for (float& x : v) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    x = static_cast<float>(static_cast<double>(h >> 11) / 9007199254740992.0 - 0.5);
  }
  return v;
}

std::int64_t count(VelmoraDB& e, const char* sql) {
  auto w = e.lock_writer();
  auto v = query_int(*w, sql);
  if (!v) bench::die(kProgram, v.error().message);
  return v->value_or(-1);
}

struct Run {
  std::size_t memories = 0;
  double drain_secs = 0.0;
  double last_block_secs = 0.0;  // the drain of the final block alone
};

Run run(const std::vector<std::string>& corpus, std::size_t memories, bool scan, const fs::path& dir) {
  const fs::path path = dir / fmt::format("extract-{}-{}.db", memories, scan ? "scan" : "index");
  fs::remove(path);
  auto opened = open_engine(path.string(), kDim);
  if (!opened) bench::die(kProgram, opened.error().message);
  EngineRef e = *opened;
  BackgroundWorkers workers = start_background_workers(e, 0);  // the compactor only: drains are ours
  force_mention_scan_for_test(scan);
  Run r;
  r.memories = memories;
  for (std::size_t start = 0; start < memories; start += kBlock) {
    const std::size_t end = std::min(memories, start + kBlock);
    for (std::size_t idx = start; idx < end; ++idx) {
      RecordInput in;
      in.text = corpus[idx % corpus.size()];
      in.embedding = vec_for(idx);
      while (true) {
        auto rid = record_with_idempotency(*e, in);
        if (rid) break;
        if (rid.error().kind != ErrorKind::Backpressure) bench::die(kProgram, rid.error().message);
        ::usleep(1000);  // a full vector delta: the compactor is folding it
      }
    }
    const auto t0 = Clock::now();
    while (true) {
      auto n = drain_pending_ops(*e, 64);
      if (!n) bench::die(kProgram, n.error().message);
      if (*n == 0) break;
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    r.drain_secs += secs;
    r.last_block_secs = secs / static_cast<double>(end - start);
  }
  force_mention_scan_for_test(false);
  if (e->pending_ops.load() != 0) bench::die(kProgram, "pending rows left after the drain");
  std::printf("  %s %zu: memories %lld, entities %lld, links %lld, claims %lld\n", scan ? "scan " : "index",
              memories, static_cast<long long>(count(*e, "SELECT COUNT(*) FROM memories")),
              static_cast<long long>(count(*e, "SELECT COUNT(*) FROM entities")),
              static_cast<long long>(count(*e, "SELECT COUNT(*) FROM memory_entities")),
              static_cast<long long>(count(*e, "SELECT COUNT(*) FROM claims")));
  workers.stop();
  e.reset();
  fs::remove(path);
  fs::remove(path.string() + "-wal");
  fs::remove(path.string() + "-shm");
  return r;
}

std::vector<std::size_t> parse_sizes(const char* arg) {
  std::vector<std::size_t> out;
  std::stringstream in(arg);
  std::string piece;
  while (std::getline(in, piece, ',')) out.push_back(static_cast<std::size_t>(std::stoull(piece)));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) bench::die(kProgram, "usage: bench_extraction <corpus.json> [sizes] [scan_size]");
  const nlohmann::json parsed = nlohmann::json::parse(bench::slurp(kProgram, argv[1]));
  std::vector<std::string> corpus;
  for (const auto& t : parsed) corpus.push_back(t.get<std::string>());
  const std::vector<std::size_t> sizes = parse_sizes(argc > 2 ? argv[2] : "10000,50000,100000");
  const std::size_t scan_size = argc > 3 ? static_cast<std::size_t>(std::stoull(argv[3])) : 10000;
  if (corpus.size() < sizes.back())
    std::printf("note: %zu texts for %zu memories, so texts repeat\n", corpus.size(), sizes.back());
  ::setenv("VELMORADB_DELTA_MAX", "4096", 0);
  const fs::path dir = fs::temp_directory_path() / fmt::format("velmoradb-bench-extract-{}", ::getpid());
  fs::create_directories(dir);

  std::vector<Run> runs;
  for (std::size_t n : sizes) runs.push_back(run(corpus, n, false, dir));
  std::optional<Run> scan;
  if (scan_size > 0) scan = run(corpus, scan_size, true, dir);
  fs::remove_all(dir);

  const double base = runs.front().drain_secs / static_cast<double>(runs.front().memories);
  std::printf("\n| memories | drain µs/memory | last block µs/memory | per memory vs %zu |\n|---:|---:|---:|---:|\n",
              runs.front().memories);
  for (const Run& r : runs) {
    const double per = r.drain_secs / static_cast<double>(r.memories);
    std::printf("| %zu | %.0f | %.0f | %.2f |\n", r.memories, per * 1e6, r.last_block_secs * 1e6, per / base);
  }
  if (scan) {
    const double per = scan->drain_secs / static_cast<double>(scan->memories);
    std::printf("| %zu, scan peer | %.0f | %.0f | %.2f |\n", scan->memories, per * 1e6, scan->last_block_secs * 1e6,
                per / base);
  }
  return 0;
}
