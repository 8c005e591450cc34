// Where the time of one recall goes: runs recalls through the engine API on an existing store
// (the one bench/recall_peers.py builds) and reads the per-stage times the engine keeps for the
// last recall of the thread.
//
//   bench_recall <store path> <queries.json> <query vectors.f32> <dim> <rounds> <mode>...
//
//   modes: text      query text + its vector, skip_reinforce
//          full      query text + its vector, with impressions, reinforcement and demand
//          vec       vector only, skip_reinforce
//          explain   as text, through recall_explained (the trace included)
//          fts5      not a run: turns the full-text mirror off, so that the modes after it read
//                    FTS5 as the lane did before the mirror (side by side on the same store)
//          lanes_inline, lanes_beside, lanes_auto
//                    not runs: the modes after it run every lane in turn on the caller's thread,
//                    or the full-text collection and the claims lane's reads on lane workers
//                    beside the others whatever the machine's load, or where the engine places
//                    them by the load (the default)
//
// Before the first mode the background build of the full-text mirror is awaited; its build
// time and size go to standard error as one JSON object {"text_index": ...}.
// VELMORADB_BENCH_DUMP=<file> fixes the clock and writes every result of the plain modes there,
// every field of it.
// VELMORADB_BENCH_INLINE_CHECKPOINT=1 opens the store with SQLite's own automatic checkpoint
// (inside the commit that reaches 1000 pages) instead of the checkpoint thread, for a run side
// by side; every mode's line then carries the checkpoint counters ("checkpoint").
//
// Opening the store and the first recall are untimed. Every query runs once per round.
// Prints one JSON object per mode: {"mode", "queries", "results_checked", "p50_us": {stage:
// value}, "mean_us": {...}, "total_p95_us", "total_p99_us", "checkpoint": {thread passes,
// passes with the writer held, inline checkpoints, counted since the open}}.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/machine_load.hpp"
#include "base/scoring.hpp"
#include "base/time.hpp"
#include "bench_support.hpp"
#include "engine/open/open.hpp"
#include "recall_result_fields.hpp"
#include "engine/engine.hpp"
#include "engine/background/materializer.hpp"
#include "engine/recall/recall.hpp"
#include "engine/recall/recall_explain.hpp"

using namespace velmoradb;

namespace {

constexpr const char* kProgram = "bench_recall";
[[noreturn]] void die(const std::string& what) { bench::die(kProgram, what); }
std::string slurp(const char* path) { return bench::slurp(kProgram, path); }

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const double pos = p * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(pos);
  const std::size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

using StageSlot = double RecallStageTimes::*;
const std::pair<const char*, StageSlot> kStages[] = {
    {"setup", &RecallStageTimes::setup_us},          {"search", &RecallStageTimes::search_us},
    {"vector_lane", &RecallStageTimes::vector_lane_us}, {"fallback", &RecallStageTimes::fallback_us},
    {"full_text", &RecallStageTimes::full_text_us},  {"full_text_collect", &RecallStageTimes::full_text_collect_us},
    {"claims", &RecallStageTimes::claims_us},        {"claims_collect", &RecallStageTimes::claims_collect_us},
    {"valence", &RecallStageTimes::valence_us},      {"rescue", &RecallStageTimes::rescue_us},
    {"fusion", &RecallStageTimes::fusion_us},
    {"diversify", &RecallStageTimes::diversify_us},  {"hydrate", &RecallStageTimes::hydrate_us},
    {"writes", &RecallStageTimes::writes_us},        {"annotate", &RecallStageTimes::annotate_us},
    {"demand", &RecallStageTimes::demand_us},        {"total", &RecallStageTimes::total_us},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: bench_recall <store> <queries.json> <qvecs.f32> <dim> <rounds> <mode>...\n");
    return 2;
  }
  const std::string store = argv[1];
  const auto queries = nlohmann::json::parse(slurp(argv[2])).get<std::vector<std::string>>();
  const std::string raw = slurp(argv[3]);
  const std::size_t dim = std::strtoull(argv[4], nullptr, 10);
  const int rounds = std::atoi(argv[5]);
  if (dim == 0 || raw.size() != queries.size() * dim * sizeof(float)) die("query vectors do not match the queries");
  std::vector<std::vector<float>> qvecs(queries.size(), std::vector<float>(dim));
  for (std::size_t row_idx = 0; row_idx < queries.size(); ++row_idx)
    std::memcpy(qvecs[row_idx].data(), raw.data() + row_idx * dim * sizeof(float), dim * sizeof(float));

  if (const char* v = std::getenv("VELMORADB_BENCH_INLINE_CHECKPOINT"); v != nullptr && std::string(v) == "1")
    set_background_checkpoints_for_test(false);
  auto opened = open_engine(store, dim);
  if (!opened) die(opened.error().message);
  EngineRef e = std::move(*opened);
  BackgroundWorkers workers = start_background_workers(e, materializer_worker_count());
  {
    const auto started = std::chrono::steady_clock::now();
    auto building = [&] {
      const TextIndex::State s = e->text_index.state();
      return s == TextIndex::State::Unbuilt || s == TextIndex::State::Building;
    };
    while (building() && std::chrono::steady_clock::now() - started < std::chrono::minutes(10))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double waited_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    const TextIndex::Totals t = e->text_index.totals();
    nlohmann::json info = {{"ready", e->text_index.state() == TextIndex::State::Ready},
                           {"build_wait_ms", waited_ms},
                           {"rows", t.rows},
                           {"tokens", t.tokens},
                           {"bytes", t.bytes},
                           {"bytes_per_row", t.rows ? static_cast<double>(t.bytes) / static_cast<double>(t.rows) : 0.0}};
    std::fprintf(stderr, "%s\n", nlohmann::json{{"text_index", info}}.dump().c_str());
  }

  // VELMORADB_BENCH_DUMP=<file>: recalls run at a fixed clock and every result (rid, score bits,
  // why_retrieved, then every other field: served_fields) is written there, one JSON line per
  // recall, so that two builds can be shown to give the same results on the same store.
  std::FILE* dump = nullptr;
  if (const char* dump_path = std::getenv("VELMORADB_BENCH_DUMP")) {
    dump = std::fopen(dump_path, "w");
    if (dump == nullptr) die(std::string("cannot write ") + dump_path);
    set_clock_for_test([] { return 1'800'000'000.0; });
  }
  std::string lanes = "auto";
  for (int arg = 6; arg < argc; ++arg) {
    const std::string mode = argv[arg];
    if (mode == "fts5") {
      e->text_index.turn_off_for_test();
      continue;
    }
    // Where the lanes run for the modes after it: one after another, the full-text collection
    // and the claims reads beside the others on any machine (a load figure of none), or as the
    // engine chooses by the load (the default).
    if (mode == "lanes_inline" || mode == "lanes_beside" || mode == "lanes_auto") {
      set_concurrent_lanes_for_test(mode != "lanes_inline");
      if (mode == "lanes_beside") {
        set_load_average_for_test(std::nullopt);
      } else {
        clear_load_average_for_test();
      }
      lanes = mode.substr(6);
      continue;
    }
    if (mode != "text" && mode != "full" && mode != "vec" && mode != "explain") die("unknown mode " + mode);
    auto run = [&](const RecallQuery& q) -> Result<std::size_t> {
      if (mode != "explain") {
        auto found = recall(*e, q);
        if (!found) return std::unexpected(found.error());
        if (dump != nullptr) {
          nlohmann::json line = nlohmann::json::array();
          for (const RecallResult& r : *found)
            line.push_back(bench::result_line(r));
          std::fprintf(dump, "%s\n", line.dump().c_str());
        }
        return found->size();
      }
      auto found = recall_explained(*e, q);
      if (!found) return std::unexpected(found.error());
      if (!found->results.empty() && found->explain.pool.empty()) die("a trace without its pool");
      return found->results.size();
    };
    auto request = [&](std::size_t idx) {
      RecallQuery q = RecallQuery::make(qvecs[idx], 10);
      if (mode != "vec") q.query_text = queries[idx];
      q.skip_reinforce = mode != "full";
      return q;
    };
    std::size_t checked = 0;
    if (auto warm = run(request(0)); !warm) die(warm.error().message);
    else checked = *warm;
    std::map<std::string, std::vector<double>> samples;
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t idx = 0; idx < queries.size(); ++idx) {
        auto found = run(request(idx));
        if (!found) die(found.error().message);
        const RecallStageTimes t = last_recall_stage_times_for_test();
        for (const auto& [name, slot] : kStages) samples[name].push_back(t.*slot);
      }
    }
    nlohmann::json p50 = nlohmann::json::object();
    nlohmann::json mean = nlohmann::json::object();
    for (const auto& [name, slot] : kStages) {
      const auto& v = samples[name];
      p50[name] = pct(v, 0.5);
      double sum = 0.0;
      for (double x : v) sum += x;
      mean[name] = v.empty() ? 0.0 : sum / static_cast<double>(v.size());
    }
    nlohmann::json out = {{"mode", mode},        {"queries", queries.size() * static_cast<std::size_t>(rounds)},
                          {"results_checked", checked}, {"lanes", lanes}, {"p50_us", p50},
                          {"mean_us", mean},     {"total_p95_us", pct(samples["total"], 0.95)},
                          {"total_p99_us", pct(samples["total"], 0.99)},
                          {"checkpoint",
                           {{"attached", e->wal_checkpointer.attached()},
                            {"passes", e->wal_checkpointer.passes()},
                            {"writer_held_passes", e->wal_checkpointer.writer_held_passes()},
                            {"inline", e->wal_checkpointer.inline_checkpoints()}}}};
    std::printf("%s\n", out.dump().c_str());
    std::fflush(stdout);
  }
  if (dump != nullptr) std::fclose(dump);
  workers.stop();
  if (Status st = close_engine(e); !st) die(st.error().message);
  return 0;
}
