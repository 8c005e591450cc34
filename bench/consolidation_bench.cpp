// Consolidation and pattern-mining benchmark.
//
//   bench_consolidation [sizes=10000,100000] [dim=64]
//
// For each size, a fresh file store (WAL, its read pool on) of `n` memories at 100 a day (a
// 7-day window holds about 700), 5% of them planted in groups of 10 near-identical vectors
// recorded within an hour and sharing one entity, the rest pseudo-random vectors with three
// entity links each over 200 names, in four domains:
// - `consolidate` with limit = n (every memory a candidate), timed once; checked once: one
//   consolidation per planted group. Peer: the candidate read and clustering alone
//   (`find_consolidation_candidates`).
// - One `mine_patterns` pass with the think pass's options, timed once, while a second thread
//   records one memory every 2 ms; peer: the same recording with no pass running. The figures
//   are the recorder's p50, p99 and max call time in each phase: the max during the pass is the
//   longest the pass kept a writer waiting. Then each miner alone, timed, on stderr.
// Setup is untimed. No background thread runs; the delta is sized to hold every write.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/uuid.hpp"
#include "bench_support.hpp"
#include "cognition/consolidation.hpp"
#include "cognition/pattern_miners.hpp"
#include "cognition/patterns.hpp"
#include "engine/engine.hpp"
#include "engine/index/search_state.hpp"
#include "engine/open/open.hpp"
#include "engine/write/record.hpp"
#include "vector/delta_index.hpp"

using namespace velmoradb;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kProgram = "bench_consolidation";

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

template <class T>
T ok(Result<T> r) {
  if (!r) bench::die(kProgram, r.error().message);
  return std::move(*r);
}

void fill(VelmoraDB& e, int n, std::size_t dim) {
  const char* domains[] = {"work", "health", "travel", "home"};
  const int planted = n / 20;  // 5% in groups of 10
  std::vector<std::pair<std::string, std::string>> links;
  for (int idx = 0; idx < n; ++idx) {
    // Written under given rids, which queue no follow-up work: with no materializer running,
    // the ordinary route would meet the pending-work bound long before the store is full.
    RecordWithRidInput in;
    in.rid = new_uuid_v7();
    in.text = fmt::format("note {} about topic {}", idx, idx % 97);
    in.memory_type = "episodic";
    const bool grouped = idx < planted;
    const int group = idx / 10;
    in.embedding = bench::pseudo_random_vector(grouped ? 1000000 + group : idx, dim);
    if (grouped) in.embedding[static_cast<std::size_t>(idx) % dim] += 0.01f;
    // Each planted group within an hour, 30 days from the next; the others at 100 a day.
    const double created_at = grouped ? 1.6e9 + group * 30.0 * 86400.0 + (idx % 10) * 60.0
                                      : 1.6e9 + static_cast<double>(idx) * 864.0;
    in.created_at_unix_micros = static_cast<std::int64_t>(created_at * 1e6);
    in.domain = domains[idx % 4];
    in.source = "user";
    in.valence = (idx % 7) * 0.1 - 0.3;
    in.embedding_model = "bench";
    if (auto s = record_with_rid(e, in); !s) bench::die(kProgram, s.error().message);
    // A planted group shares its one entity; the others name three of 200.
    if (grouped) links.emplace_back(in.rid, fmt::format("group{}", group));
    else
      for (const int mult : {7, 13, 31}) links.emplace_back(in.rid, fmt::format("entity{}", (idx * mult) % 200));
  }
  // The stored vectors into the graph once, untimed: the pass's searches then go to it.
  if (auto c = e.current_search_state()->index->compact(); !c) bench::die(kProgram, c.error().message);
  auto w = e.lock_writer();
  if (auto s = w->exec("BEGIN"); !s) bench::die(kProgram, s.error().message);
  for (const auto& [rid, name] : links) {
    auto st = w->prepare("INSERT OR IGNORE INTO memory_entities (memory_rid, entity_name) VALUES (?1, ?2)");
    if (!st) bench::die(kProgram, st.error().message);
    st->bind(1, rid).bind(2, name);
    if (auto s = st->exec(); !s) bench::die(kProgram, s.error().message);
  }
  auto s = w->exec(
      "INSERT OR IGNORE INTO entities (name, entity_type, first_seen, last_seen, mention_count) SELECT entity_name, "
      "'thing', 1, 1, COUNT(*) FROM memory_entities GROUP BY entity_name; COMMIT");
  if (!s) bench::die(kProgram, s.error().message);
}

struct Latency {
  double p50 = 0, p99 = 0, max = 0;
  std::size_t n = 0;
};

Latency summarise(std::vector<double> v) {
  Latency l;
  l.n = v.size();
  if (v.empty()) return l;
  std::sort(v.begin(), v.end());
  l.p50 = v[v.size() / 2];
  l.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  l.max = v.back();
  return l;
}

// Records one memory every 2 ms until `stop`, timing each call.
std::vector<double> record_while(VelmoraDB& e, std::size_t dim, const std::atomic<bool>& stop, int seed) {
  std::vector<double> out;
  for (int k = 0; !stop.load(); ++k) {
    RecordInput in;
    in.text = fmt::format("concurrent note {}", k);
    in.embedding = bench::pseudo_random_vector(seed + k, dim);
    const auto t0 = Clock::now();
    ok(record(e, in));
    out.push_back(ms_since(t0));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = {10000, 100000};
  if (argc > 1) {
    sizes.clear();
    std::string list = argv[1];
    for (std::size_t pos = 0; pos < list.size();) {
      const std::size_t comma = list.find(',', pos);
      sizes.push_back(std::stoi(list.substr(pos, comma - pos)));
      pos = comma == std::string::npos ? list.size() : comma + 1;
    }
  }
  const std::size_t dim = argc > 2 ? static_cast<std::size_t>(std::stoul(argv[2])) : 64;
  std::printf("| memories | find candidates ms | consolidate ms | consolidate / find | clusters | mining pass ms | "
              "record p50 / p99 / max ms, no pass | during the pass | p99 ratio |\n|---:|---:|---:|---:|---:|---:|---|---|---:|\n");
  for (const int n : sizes) {
    // The delta holds every write of the run, so no write waits for a compaction (none runs).
    setenv("VELMORADB_DELTA_MAX", std::to_string(2 * n + 100000).c_str(), 1);
    const std::string path = fmt::format("/tmp/velmoradb-bench-consolidation-{}-{}.db", getpid(), n);
    auto opened = open_engine(path, dim);
    if (!opened) bench::die(kProgram, opened.error().message);
    VelmoraDB& e = **opened;
    fill(e, n, dim);

    auto t0 = Clock::now();
    const auto candidates = ok(find_consolidation_candidates(e, 0.6, 7.0, 2, static_cast<std::size_t>(n), true));
    const double find_ms = ms_since(t0);
    TextEncoder encoder = [dim](std::string_view text) -> Result<std::vector<float>> {
      return bench::pseudo_random_vector(static_cast<int>(text.size()), dim);
    };
    t0 = Clock::now();
    const auto written = ok(consolidate(e, 0.6, 7.0, 2, static_cast<std::size_t>(n), true, false, encoder));
    const double consolidate_ms = ms_since(t0);
    if (written.size() != candidates.size() || written.size() != static_cast<std::size_t>(n / 200))
      bench::die(kProgram, fmt::format("{} clusters written, {} found, {} planted", written.size(), candidates.size(),
                                       n / 200));

    std::atomic<bool> stop{false};
    std::vector<double> idle;
    std::thread quiet([&] { idle = record_while(e, dim, stop, 5000000); });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop = true;
    quiet.join();

    stop = false;
    std::vector<double> busy;
    std::thread loud([&] { busy = record_while(e, dim, stop, 6000000); });
    t0 = Clock::now();
    const PatternMiningStats stats = ok(mine_patterns(e, PatternMiningConfig{}));
    const double mine_ms = ms_since(t0);
    stop = true;
    loud.join();
    if (stats.patterns_new == 0) bench::die(kProgram, "the pass found no pattern");
    // Each miner again on its own: a miner holds the writer lock for about its whole run, so
    // these are the pass's lock holds.
    const PatternMiningConfig config;
    const std::pair<const char*, std::function<Result<std::vector<PatternFinding>>()>> miners[] = {
        {"co_occurrence", [&] { return mine_co_occurrences(e, config); }},
        {"temporal", [&] { return mine_temporal_clusters(e, config); }},
        {"valence", [&] { return mine_valence_trend(e, config); }},
        {"topic", [&] { return mine_topic_clusters(e, config); }},
        {"hubs", [&] { return mine_entity_hubs(e, config.min_hub_degree); }},
        {"cross_domain", [&] { return discover_cross_domain(e, config); }},
        {"bridges", [&] { return mine_entity_domain_patterns(e, config.bridge_min_domains, config.bridge_min_mentions); }},
    };
    std::string holds;
    for (const auto& [name, run] : miners) {
      const auto m0 = Clock::now();
      ok(run());
      holds += fmt::format(" {} {:.1f}", name, ms_since(m0));
    }
    std::fprintf(stderr, "%d memories, miner ms:%s\n", n, holds.c_str());
    const Latency a = summarise(idle);
    const Latency b = summarise(busy);
    std::printf("| %d | %.0f | %.0f | %.2f | %zu | %.0f | %.2f / %.2f / %.2f (%zu) | %.2f / %.2f / %.2f (%zu) | %.2f |\n",
                n, find_ms, consolidate_ms, consolidate_ms / find_ms, written.size(), mine_ms, a.p50, a.p99, a.max,
                a.n, b.p50, b.p99, b.max, b.n, b.p99 / a.p99);
    std::fflush(stdout);
    opened->reset();
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
  }
  return 0;
}
