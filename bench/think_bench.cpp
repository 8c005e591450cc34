// Think benchmark: one think pass with the default options on a file store, while a recall
// thread and a writer-lock probe run beside it.
//
//   bench_think [sizes=10000,100000] [dim=64] [passes=3]
//
// Per size, a fresh store (setup untimed, counts checked once):
// - `size` memories written in batches of 100 through record_batch; the post-record
//   materializer rows are marked applied by SQL instead of run (extraction is not what is
//   measured), and the entity links it would have made are written directly: every memory
//   names two of 500 entities, with 20 claims per entity (hubs for the relationship detector,
//   several works_at values for the anomaly detector);
// - 1% of the memories important and unread for 40 days (decay reviews), 1% semantic and old
//   (temporal drift), clusters of near-duplicate vectors among the newest 30 (redundancy) and
//   200 open conflicts (escalation).
// Then `passes` think passes, each with a fresh candidate set (the previous pass's triggers are
// dismissed, so the cooldowns do not empty the later passes), and for each:
// - the pass's wall time, against the peer: one raw read of the rows the decay detector streams
//   (the unbounded scan every pass makes), timed right before;
// - the longest wait of a probe thread that takes the writer lock every millisecond: an upper
//   bound of the longest single hold of the lock by the pass;
// - the p99 of a recall (top 10, no reinforcement) run in a loop during the pass, against the
//   p99 of the same loop for the same time with no pass running.
// Last, each step of the pass once on its own, timed: where the pass's time and its longest
// writer-lock hold go.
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
#include "cognition/gossip.hpp"
#include "cognition/personality.hpp"
#include "cognition/redundancy.hpp"
#include "cognition/think.hpp"
#include "cognition/trigger_log.hpp"
#include "cognition/triggers.hpp"
#include "engine/conflicts/conflict.hpp"
#include "engine/conflicts/conflict_scan.hpp"
#include "engine/learning/learning.hpp"
#include "engine/open/open.hpp"
#include "engine/open/stats.hpp"
#include "engine/engine.hpp"
#include "engine/index/search_state.hpp"
#include "engine/recall/recall.hpp"
#include "engine/write_rows/oplog.hpp"
#include "engine/write/record_batch.hpp"
#include "vector/delta_index.hpp"

using namespace velmoradb;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kProgram = "bench_think";
// Under the vector delta's default limit, which a batch may not exceed; compacted in between.
constexpr int kBatch = 100;

[[noreturn]] void die(const EngineError& e) { bench::die(kProgram, e.message); }

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

void exec(VelmoraDB& e, const std::string& sql) {
  auto w = e.lock_writer();
  if (auto s = w->exec(sql); !s) die(s.error());
}

std::int64_t count(VelmoraDB& e, const std::string& sql) {
  auto w = e.lock_writer();
  auto n = query_int(*w, sql);
  if (!n) die(n.error());
  return n->value_or(-1);
}

void compact_if_needed(VelmoraDB& e) {
  const std::shared_ptr<const SearchState> snap = e.current_search_state();
  if (snap->index->len() * 2 < snap->index->delta_max()) return;
  if (auto n = snap->index->compact(); !n) die(n.error());
}

EngineRef build_store(const std::string& path, int size, std::size_t dim) {
  auto opened = open_engine(path, dim);
  if (!opened) die(opened.error());
  EngineRef e = *opened;
  for (int done = 0; done < size; done += kBatch) {
    std::vector<RecordInput> batch;
    for (int n = done; n < std::min(size, done + kBatch); ++n) {
      RecordInput in;
      in.text = fmt::format("Note {} about entity_{} and entity_{}: the weekly report for team {}", n, n % 500,
                            (n * 7) % 500, n % 40);
      // Every 10th memory repeats its neighbour's vector with a small change: the clusters.
      in.embedding = bench::pseudo_random_vector(n % 10 == 9 ? n - 1 : n, dim);
      if (n % 10 == 9) in.embedding[0] += 0.01f;
      in.valence = (n % 7) * 0.1 - 0.3;
      batch.push_back(std::move(in));
    }
    compact_if_needed(*e);
    if (auto rids = record_batch(*e, batch); !rids) die(rids.error());
    exec(*e, "UPDATE oplog SET applied = 1 WHERE applied = 0");
    if (auto s = recount_pending_ops_for_test(*e); !s) die(s.error());
  }
  exec(*e,
       "INSERT OR IGNORE INTO entities (name, first_seen, last_seen) SELECT 'entity_' || (rowid % 500), 1.0, 1.0 "
       "FROM memories");
  exec(*e,
       "INSERT OR IGNORE INTO memory_entities (memory_rid, entity_name) SELECT rid, 'entity_' || (rowid % 500) FROM "
       "memories");
  exec(*e,
       "INSERT OR IGNORE INTO memory_entities (memory_rid, entity_name) SELECT rid, 'entity_' || ((rowid * 7) % 500) "
       "FROM memories");
  exec(*e,
       "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) INSERT OR IGNORE INTO claims "
       "(claim_id, src, dst, rel_type, created_at) SELECT 'c' || i, 'entity_' || (i % 500), 'company_' || (i / 500), "
       "CASE WHEN i % 3 = 0 THEN 'works_at' ELSE 'knows' END, 1.0 FROM n");
  const double now = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  exec(*e, fmt::format("UPDATE memories SET importance = 0.9, last_access = {} WHERE rowid % 100 = 1", now - 40 * 86400.0));
  exec(*e, fmt::format("UPDATE memories SET type = 'semantic', created_at = {}, last_access = {} WHERE rowid % 100 = 2",
                       now - 200 * 86400.0, now - 60 * 86400.0));
  for (int k = 0; k < 200; ++k)
    if (auto c = insert_conflict(*e, ConflictType::Preference, fmt::format("a{}", k), fmt::format("b{}", k),
                                 std::nullopt, std::nullopt, "bench");
        !c)
      die(c.error());
  if (count(*e, "SELECT COUNT(*) FROM memories WHERE consolidation_status = 'active'") != size)
    bench::die(kProgram, "prefill row count");
  return e;
}

double decay_scan_ms(VelmoraDB& e) {
  const auto t0 = Clock::now();
  auto w = e.lock_writer();
  auto st = w->prepare(
      "SELECT rid, text, type, importance, half_life, last_access, valence FROM memories WHERE consolidation_status "
      "= 'active' AND importance >= ?1");
  if (!st) die(st.error());
  st->bind(1, 0.5);
  std::int64_t rows = 0;
  if (auto s = for_each_row(*st, [&](const Stmt& row) { rows += row.real(3) > 0.0 ? 1 : 0; }); !s) die(s.error());
  if (rows == 0) bench::die(kProgram, "decay scan read nothing");
  return ms_since(t0);
}

struct Beside {
  std::vector<double> recall_ms;
  double longest_lock_wait_ms = 0.0;
};

// Runs the recall loop and the lock probe until `stop`.
Beside run_beside(VelmoraDB& e, std::size_t dim, std::atomic<bool>& stop) {
  Beside out;
  std::thread probe([&] {
    while (!stop.load()) {
      const auto t0 = Clock::now();
      { auto w = e.lock_writer(); }
      out.longest_lock_wait_ms = std::max(out.longest_lock_wait_ms, ms_since(t0));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  int n = 0;
  while (!stop.load()) {
    RecallQuery q = RecallQuery::make(bench::pseudo_random_vector(1'000'000 + (n++ % 500), dim), 10);
    q.skip_reinforce = true;
    const auto t0 = Clock::now();
    auto got = recall(e, q);
    if (!got) die(got.error());
    out.recall_ms.push_back(ms_since(t0));
  }
  probe.join();
  return out;
}

double p99(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(0.99 * static_cast<double>(v.size() - 1))];
}

// Each step of the pass alone, once, in pass order: most take the writer lock for their whole
// run, so the longest of them bounds the pass's longest hold.
void step_breakdown(VelmoraDB& e, int size) {
  auto time = [&](const char* name, auto&& step) {
    const auto t0 = Clock::now();
    auto r = step();
    const double ms = ms_since(t0);
    if (!r) die(r.error());
    std::printf("| %d | %s | %.1f ms |\n", size, name, ms);
  };
  std::printf("\n| memories | step | time |\n|---:|---|---:|\n");
  time("decay", [&] { return cognition::check_decay_triggers(e, 0.5, 0.1, 10); });
  time("consolidation readiness", [&] { return cognition::check_consolidation_triggers(e, 10); });
  time("conflict escalation", [&] { return cognition::check_conflict_escalation_triggers(e); });
  time("temporal drift", [&] { return cognition::check_temporal_drift_triggers(e); });
  time("redundancy", [&] { return cognition::check_redundancy_triggers(e); });
  time("relationship insight", [&] { return cognition::check_relationship_insight_triggers(e); });
  time("valence trend", [&] { return cognition::check_valence_trend_triggers(e); });
  time("entity anomaly", [&] { return cognition::check_entity_anomaly_triggers(e); });
  time("edge conflict scan", [&] { return scan_conflicts_bounded(e, 5); });
  time("claim conflict scan", [&] { return scan_claim_conflicts(e, 5); });
  time("gossip", [&] { return cognition::check_gossip_triggers(e); });
  time("statistics", [&] { return stats(e); });
  time("learning", [&] { return run_learning(e); });
  time("personality", [&] { return cognition::derive_personality(e); });
  std::printf("\n");
  std::fflush(stdout);
}

void run_size(int size, std::size_t dim, int passes) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("bench_think_{}_{}", ::getpid(), size);
  fs::create_directories(dir);
  const auto setup = Clock::now();
  EngineRef e = build_store((dir / "store.db").string(), size, dim);
  std::fprintf(stderr, "setup of %d memories: %.1f s\n", size, ms_since(setup) / 1000.0);
  for (int pass = 0; pass < passes; ++pass) {
    exec(*e, "UPDATE trigger_log SET status = 'dismissed' WHERE status IN ('pending', 'delivered')");
    const double scan_ms = decay_scan_ms(*e);

    std::atomic<bool> idle_stop{false};
    Beside idle;
    std::thread idle_thread([&] { idle = run_beside(*e, dim, idle_stop); });

    // The idle loop runs as long as the pass will (its length is known from the pass before,
    // the first time a fixed second).
    static double last_pass_ms = 1000.0;
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(last_pass_ms));
    idle_stop = true;
    idle_thread.join();

    std::atomic<bool> stop{false};
    Beside during;
    std::thread beside([&] { during = run_beside(*e, dim, stop); });
    const auto t0 = Clock::now();
    auto r = cognition::think(*e, cognition::ThinkConfig{});
    const double think_ms = ms_since(t0);
    stop = true;
    beside.join();
    if (!r) die(r.error());
    last_pass_ms = think_ms;
    std::printf("| think_default_%d pass %d | %.0f ms | %.1f ms | %.1f | %.1f ms | %.2f ms (%zu) | %.2f ms (%zu) | %.2f | %zu |\n",
                size, pass + 1, think_ms, scan_ms, think_ms / scan_ms, during.longest_lock_wait_ms,
                p99(during.recall_ms), during.recall_ms.size(), p99(idle.recall_ms), idle.recall_ms.size(),
                p99(idle.recall_ms) > 0 ? p99(during.recall_ms) / p99(idle.recall_ms) : 0.0, r->triggers.size());
    std::fflush(stdout);
  }
  step_breakdown(*e, size);
  e.reset();
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = {10000, 100000};
  if (argc > 1) {
    sizes.clear();
    std::string list = argv[1];
    for (std::size_t start = 0; start <= list.size();) {
      const std::size_t comma = std::min(list.find(',', start), list.size());
      sizes.push_back(std::atoi(list.substr(start, comma - start).c_str()));
      start = comma + 1;
    }
  }
  const std::size_t dim = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 64;
  const int passes = argc > 3 ? std::atoi(argv[3]) : 3;
  std::printf("| case | think | decay scan (peer) | think / scan | longest lock wait | recall p99 during (n) | "
              "recall p99 idle (n) | during / idle | triggers |\n|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (int size : sizes) run_size(size, dim, passes);
  return 0;
}
