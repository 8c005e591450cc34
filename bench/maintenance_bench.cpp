// Maintenance benchmark: one maintenance cycle over a store that needs upkeep, with a recall
// running beside it, and what the write-time importance calibration costs a record.
//
//   bench_maintenance [store=10000] [dim=64] [calibration_samples=40]
//
// - Cycle: a file store of `store` records (1% of them carrying a leaked tool call in their
//   stored text, 1% without a vector, 100 oversized episodes of about 2,000 characters) is built
//   once and copied, untimed. On the first copy the passes of a cycle (split and repair on) run
//   one by one in the cycle's order (think first), each timed; on the second copy run_maintenance_cycle runs as
//   one call. The refresh pass (not part of the cycle) is timed last on the first copy. The
//   results are checked once (every artifact repaired, every episode split, every vector back).
// - Recall beside the cycle: a second thread recalls (top 10, a fixed query, no reinforcement)
//   without pause while the whole cycle runs; its p99 is set beside the p99 of the same recall
//   on the same store with nothing else running (the peer).
// - Calibration: the calibration read (the writer lock and one keyed SELECT, as every local
//   write takes it) timed alone against a whole record write, one by one and inside a batch
//   (where it runs once per input under the batch's lock); alternating samples, medians.
// The materializers and the compactor run during the cycle runs, as they do under the binding.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "cognition/maintenance_cycle.hpp"
#include "cognition/maintenance_think.hpp"
#include "engine/background/maintenance_importance.hpp"
#include "engine/background/maintenance_refresh.hpp"
#include "engine/background/maintenance_repair.hpp"
#include "engine/background/maintenance_split.hpp"
#include "engine/background/materializer.hpp"
#include "engine/conflicts/conflict_resolve.hpp"
#include "engine/engine.hpp"
#include "engine/graph/graph_ops.hpp"
#include "engine/index/indices.hpp"
#include "engine/index/search_state.hpp"
#include "engine/open/open.hpp"
#include "engine/recall/recall.hpp"
#include "engine/write_rows/importance.hpp"
#include "engine/write/record.hpp"
#include "engine/write/record_batch.hpp"
#include "vector/delta_index.hpp"

using namespace velmoradb;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kProgram = "bench_maintenance";
constexpr const char* kInvoke = "\n</text>\n<invoke name=\"remember\">\n<parameter name=\"x\">1</parameter>\n</invoke>";

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }
[[noreturn]] void die(const EngineError& e) { bench::die(kProgram, e.message); }
[[noreturn]] void die(const std::string& what) { bench::die(kProgram, what); }

template <class T>
T must(Result<T> r) {
  if (!r) die(r.error());
  return std::move(*r);
}

std::int64_t count(VelmoraDB& e, const std::string& sql) {
  auto w = e.lock_writer();
  auto n = query_int(*w, sql);
  if (!n) die(n.error());
  return n->value_or(-1);
}

void exec(VelmoraDB& e, const std::string& sql) {
  auto w = e.lock_writer();
  if (auto s = w->exec(sql); !s) die(s.error());
}

void compact_if_needed(VelmoraDB& e) {
  const std::shared_ptr<const SearchState> snap = e.current_search_state();
  if (snap->index->len() * 2 < snap->index->delta_max()) return;
  if (auto n = snap->index->compact(); !n) die(n.error());
}

std::string episode_text(int n) {
  std::string out;
  for (int s = 0; out.size() < 2000; ++s)
    out += fmt::format("On day {} of trip {} the team visited site {} and wrote down what they saw there. ", s, n, s * 3 + n);
  return out;
}

RecordInput input_for(int n, std::size_t dim) {
  RecordInput in;
  in.text = n % 97 == 0 ? episode_text(n)
                        : fmt::format("Agent note {}: the user prefers concise answers about project {}", n, n % 211);
  in.memory_type = n % 97 == 0 ? "episodic" : (n % 2 == 0 ? "semantic" : "episodic");
  in.importance = 0.3 + 0.6 * ((n * 37) % 100) / 100.0;
  in.embedding = bench::pseudo_random_vector(n, dim);
  return in;
}

// The store every run starts from (untimed): `store` records, then the damage a long-lived store
// collects, written behind the write path's back as an older release or a follower would have.
void build_store(const std::string& path, std::size_t dim, int store) {
  EngineRef e = must(open_engine(path, dim));
  std::vector<RecordInput> batch;
  int episodes = 0;
  for (int n = 0; n < store; ++n) {
    RecordInput in = input_for(n, dim);
    if (in.text.size() > 1500 && episodes < 100) ++episodes;
    else if (in.text.size() > 1500) in.text = "Agent note " + std::to_string(n);
    batch.push_back(std::move(in));
    if (batch.size() == 200 || n + 1 == store) {
      compact_if_needed(*e);
      (void)must(record_batch(*e, batch));
      batch.clear();
    }
  }
  exec(*e, "UPDATE memories SET text = text || '" + std::string(kInvoke) + "' WHERE rowid % 100 = 7");
  exec(*e, "UPDATE memories SET embedding = NULL, embedding_model = NULL WHERE rowid % 100 = 13");
  exec(*e, "UPDATE memories SET last_access = last_access - 100 * 86400 WHERE rowid % 10 = 3");
  if (count(*e, "SELECT COUNT(*) FROM memories") != store) die("prefill row count");
  EngineRef gone = std::move(e);
  (void)close_engine(gone);
}

struct Percentiles {
  double p50 = 0.0, p99 = 0.0;
  std::size_t n = 0;
};
Percentiles percentiles(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, static_cast<std::size_t>(0.99 * static_cast<double>(v.size())))],
          v.size()};
}

// Recalls without pause until `stop`; the latency of each in ms.
std::vector<double> recall_loop(VelmoraDB& e, std::size_t dim, const std::atomic<bool>& stop, int min_count) {
  std::vector<double> ms;
  RecallQuery q = RecallQuery::make(bench::pseudo_random_vector(424242, dim), 10);
  q.skip_reinforce = true;
  while (!stop.load() || static_cast<int>(ms.size()) < min_count) {
    const auto t0 = Clock::now();
    (void)must(recall(e, q));
    ms.push_back(ms_since(t0));
  }
  return ms;
}

template <class F>
double timed(F&& f) {
  const auto t0 = Clock::now();
  f();
  return ms_since(t0);
}

void cycle_rows(const std::string& base, std::size_t dim, int store) {
  const std::string passes_path = base + "-passes.db", cycle_path = base + "-cycle.db";
  fs::copy_file(base + ".db", passes_path);
  fs::copy_file(base + ".db", cycle_path);
  const std::int64_t artifacts = store / 100, missing = store / 100;

  // One pass after another, in the cycle's order.
  {
    EngineRef e = must(open_engine(passes_path, dim));
    BackgroundWorkers workers = start_background_workers(e, 2);  // as under the binding
    std::vector<std::pair<std::string, double>> rows;
    std::uint64_t linked = 0;
    rows.emplace_back("think", timed([&] { (void)must(maintenance_run_think(*e)); }));
    rows.emplace_back("entities", timed([&] { linked = must(backfill_memory_entities(*e)); }));
    if (linked > 0) rows.emplace_back("graph_index", timed([&] { (void)must(rebuild_graph_index(*e)); }));
    rows.emplace_back("auto_relate", timed([&] { (void)must(auto_relate(*e, false, 500)); }));
    rows.emplace_back("conflicts", timed([&] { (void)must(auto_resolve_conflicts(*e, false)); }));
    rows.emplace_back("triggers", timed([&] { (void)must(maintenance_prune_triggers(*e, false, 64)); }));
    rows.emplace_back("importance", timed([&] { (void)must(recalibrate_unused_importance(*e, false)); }));
    SplitReport split;
    rows.emplace_back("split", timed([&] { split = must(split_oversized_episodes(*e, false, 1500)); }));
    ArtifactRepairReport repair;
    rows.emplace_back("repair", timed([&] { repair = must(repair_tool_call_artifacts(*e, false)); }));
    rows.emplace_back("debt_ledger", timed([&] {
      auto w = e->lock_writer();
      if (auto s = record_think_completed(w, 1.0); !s) die(s.error());
    }));
    EmbeddingRefreshReport refresh;
    const double refresh_ms = timed([&] { refresh = must(refresh_embeddings(*e, std::nullopt, false)); });
    // An episode whose child write was refused (the ingest queue full while the materializer
    // catches up) stays active for the next pass; the split's row says how many went through.
    if (split.episodes_scanned != 100 || static_cast<std::int64_t>(repair.repaired) != artifacts ||
        static_cast<std::int64_t>(refresh.refreshed) < missing)
      die(fmt::format("split {} of {} repaired {} refreshed {}", split.episodes_split, split.episodes_scanned,
                      repair.repaired, refresh.refreshed));
    std::printf("| %d | split: episodes split / qualifying, children | %llu / %llu, %llu (%zu refused writes%s%s) |\n", store,
                static_cast<unsigned long long>(split.episodes_split), static_cast<unsigned long long>(split.episodes_scanned),
                static_cast<unsigned long long>(split.atomic_facts_created), split.errors.size(),
                split.errors.empty() ? "" : ", first: ", split.errors.empty() ? "" : split.errors.front().substr(37).c_str());
    double total = 0.0;
    for (const auto& [name, ms] : rows) {
      std::printf("| %d | %s | %.1f ms |\n", store, name.c_str(), ms);
      total += ms;
    }
    std::printf("| %d | all passes | %.1f ms |\n| %d | refresh_embeddings (not in the cycle) | %.1f ms |\n", store, total,
                store, refresh_ms);
    workers.stop();
    EngineRef gone = std::move(e);
    (void)close_engine(gone);
  }

  // The whole cycle as one call, with a recall beside it; the same recall alone first.
  {
    EngineRef e = must(open_engine(cycle_path, dim));
    BackgroundWorkers workers = start_background_workers(e, 2);
    std::atomic<bool> stop{true};
    const Percentiles alone = percentiles(recall_loop(*e, dim, stop, 400));
    stop = false;
    std::vector<double> during;
    std::thread reader([&] { during = recall_loop(*e, dim, stop, 20); });
    MaintenanceOptions o;
    o.split_oversized = true;
    o.repair_artifacts = true;
    MaintenanceReport report;
    const double cycle_ms = timed([&] { report = run_maintenance_cycle(*e, o); });
    stop = true;
    reader.join();
    const std::string first_error = report.errors.empty() ? std::string("none") : report.errors.front();
    const Percentiles beside = percentiles(during);
    std::printf("| %d | run_maintenance_cycle (split and repair on) | %.1f ms (%zu error entries: %s) |\n", store, cycle_ms,
                report.errors.size(), first_error.substr(0, 120).c_str());
    std::printf("| %d | recall p99 alone / during the cycle | %.2f ms / %.2f ms (p50 %.2f / %.2f; %zu / %zu recalls) |\n",
                store, alone.p99, beside.p99, alone.p50, beside.p50, alone.n, beside.n);
    workers.stop();
    EngineRef gone = std::move(e);
    (void)close_engine(gone);
  }
  fs::remove(passes_path);
  fs::remove(cycle_path);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void calibration_rows(const std::string& base, std::size_t dim, int samples) {
  const std::string path = base + "-calibration.db";
  EngineRef e = must(open_engine(path, dim));
  int n = 0;
  std::vector<double> record_us, calibrate_us, batch_us, batch_calibrate_us;
  for (int sample = 0; sample < samples; ++sample) {
    compact_if_needed(*e);
    std::vector<RecordInput> one;
    for (int k = 0; k < 20; ++k) one.push_back(input_for(++n * 2 + 1, dim));
    record_us.push_back(timed([&] {
      for (const RecordInput& in : one) (void)must(record(*e, in));
    }) * 1000.0 / 20);
    calibrate_us.push_back(timed([&] {
      for (const RecordInput& in : one) (void)must(lock_and_calibrate_importance(*e, in.namespace_, in.importance));
    }) * 1000.0 / 20);
    std::vector<RecordInput> batch;
    for (int k = 0; k < 100; ++k) batch.push_back(input_for(++n * 2 + 1, dim));
    batch_us.push_back(timed([&] { (void)must(record_batch(*e, batch)); }) * 1000.0 / 100);
    batch_calibrate_us.push_back(timed([&] {
      auto w = e->lock_writer();
      for (const RecordInput& in : batch) (void)must(calibrate_importance(w, in.namespace_, in.importance));
    }) * 1000.0 / 100);
  }
  const double r = median(record_us), c = median(calibrate_us), b = median(batch_us), bc = median(batch_calibrate_us);
  std::printf("| one by one | %.2f us | %.2f us | %.1f%% |\n| record_batch of 100 | %.2f us | %.2f us | %.1f%% |\n", r, c,
              100.0 * c / r, b, bc, 100.0 * bc / b);
  EngineRef gone = std::move(e);
  (void)close_engine(gone);
  fs::remove(path);
}

}  // namespace

int main(int argc, char** argv) {
  const int store = argc > 1 ? std::atoi(argv[1]) : 10000;
  const std::size_t dim = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 64;
  const int samples = argc > 3 ? std::atoi(argv[3]) : 40;
  const fs::path dir = fs::temp_directory_path() / fmt::format("velmoradb-maintenance-bench-{}", ::getpid());
  fs::create_directories(dir);
  const std::string base = (dir / "store").string();
  build_store(base + ".db", dim, store);
  std::printf("| store | pass | time |\n|---|---|---:|\n");
  cycle_rows(base, dim, store);
  std::printf("\n| write | per record | calibration alone | share |\n|---|---:|---:|---:|\n");
  calibration_rows(base, dim, samples);
  fs::remove_all(dir);
  return 0;
}
