// Sessions benchmark: what stamping a write with the active session costs, and how long ending a
// session takes in a large store.
//
//   bench_sessions [store=10000] [dim=64] [rounds=12] [per_round=200]
//
// - Stamping: on one file store prefilled with `store` records, rounds of `per_round` records
//   one per call, then rounds of 5 x `per_round` records in batches of 100; each round runs
//   either inside an active session of the namespace or outside any, the two alternating (and
//   which goes first alternating too), so both see the same store size and the same drift of
//   the shared machine. The figure is the median per-round time per record; with / without is
//   the stamping's share (two UPDATEs in the write's transaction).
// - Ending: sessions of 1,000 stamped memories each (three entity links per memory, so the
//   topics have work to do) in that store; `session_end` timed once per session, median of
//   five. Its peer is the statistics query without the namespace, the form that scans
//   `memories`, run on the same rows.
//
// The compactor runs, no materializer does (the writes alone are measured); setup is untimed and
// the counts are checked once.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/background/materializer.hpp"
#include "engine/engine.hpp"
#include "engine/sessions/session.hpp"
#include "engine/write/record.hpp"
#include "engine/write/record_batch.hpp"

using namespace velmoradb;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kNamespace = "bench";

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

[[noreturn]] void die(const EngineError& e) {
  std::fprintf(stderr, "bench_sessions: %s\n", e.message.c_str());
  std::exit(1);
}
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_sessions: %s\n", what.c_str());
  std::exit(1);
}

std::vector<float> vec_for(int n, std::size_t dim) {
  std::vector<float> v(dim);
  std::uint64_t h = 0x9e3779b97f4a7c15ull * static_cast<std::uint64_t>(n + 1);
  for (float& x : v) {
    h ^= h >> 31;
    h *= 0xbf58476d1ce4e5b9ull;
    x = static_cast<float>(static_cast<double>(h >> 11) / 9007199254740992.0) - 0.5f;
  }
  return v;
}

class Inputs {
 public:
  explicit Inputs(std::size_t dim) : dim_(dim) {}
  std::vector<RecordInput> next(int count) {
    std::vector<RecordInput> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k, ++n_) {
      RecordInput in;
      in.text = fmt::format("Agent note {}: the user prefers concise answers about project Atlas, item {}", n_, n_ * 7);
      in.embedding = vec_for(n_, dim_);
      in.namespace_ = kNamespace;
      in.valence = (n_ % 5) * 0.1;
      out.push_back(std::move(in));
    }
    return out;
  }

 private:
  std::size_t dim_;
  int n_ = 0;
};

void write_one_by_one(VelmoraDB& e, const std::vector<RecordInput>& in) {
  for (const RecordInput& r : in) {
    for (;;) {
      auto rid = record(e, r);
      if (rid) break;
      if (rid.error().kind != ErrorKind::Backpressure) die(rid.error());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the delta is full: let it compact
    }
  }
}

std::vector<std::string> write_batches(VelmoraDB& e, const std::vector<RecordInput>& in, std::size_t batch) {
  std::vector<std::string> rids;
  for (std::size_t start = 0; start < in.size(); start += batch) {
    std::span<const RecordInput> part(in.data() + start, std::min(batch, in.size() - start));
    for (;;) {
      auto got = record_batch(e, part);
      if (got) {
        rids.insert(rids.end(), got->begin(), got->end());
        break;
      }
      if (got.error().kind != ErrorKind::Backpressure) die(got.error());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return rids;
}

std::string start_session(VelmoraDB& e, int n) {
  auto id = session_start(e, kNamespace, fmt::format("client-{}", n), nlohmann::json::object());
  if (!id) die(id.error());
  return *id;
}

SessionSummary end_session(VelmoraDB& e, const std::string& id) {
  auto s = session_end(e, id, std::nullopt);
  if (!s) die(s.error());
  return *s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::int64_t count(VelmoraDB& e, const std::string& sql) {
  auto w = e.lock_writer();
  auto n = query_int(*w, sql);
  if (!n) die(n.error());
  return n->value_or(-1);
}

struct StampResult {
  double without_us = 0.0;  // median microseconds per record
  double with_us = 0.0;
};

// Alternating rounds of `per_round` records, outside and inside an active session.
template <class Write>
StampResult stamping(VelmoraDB& e, Inputs& inputs, int rounds, int per_round, Write&& write, int& session_no) {
  std::vector<double> without, with;
  std::int64_t stamped = 0;
  for (int round = 0; round < 2 * rounds; ++round) {
    const bool in_session = (round % 2 == 0) == ((round / 2) % 2 == 0);
    const std::vector<RecordInput> in = inputs.next(per_round);
    std::string sid;
    if (in_session) sid = start_session(e, ++session_no);
    const auto t0 = Clock::now();
    write(in);
    const double us = seconds_since(t0) * 1e6 / per_round;
    (in_session ? with : without).push_back(us);
    if (in_session) {
      const SessionSummary s = end_session(e, sid);
      if (s.memory_count != per_round) die(fmt::format("session counted {} of {} records", s.memory_count, per_round));
      stamped += s.memory_count;
    }
  }
  const std::int64_t rows = count(e, "SELECT COUNT(*) FROM memories WHERE session_id IS NOT NULL");
  if (rows < stamped) die("stamped rows missing");
  return StampResult{median(without), median(with)};
}

}  // namespace

int main(int argc, char** argv) {
  const int store = argc > 1 ? std::atoi(argv[1]) : 10000;
  const std::size_t dim = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 64;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 12;
  const int per_round = argc > 4 ? std::atoi(argv[4]) : 200;
  // A batch must fit the delta at once, and the prefill writes batches of 1,000.
  ::setenv("VELMORADB_DELTA_MAX", "4096", 0);
  const fs::path dir = fs::temp_directory_path() / fmt::format("velmoradb-bench-sessions-{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);

  auto opened = open_engine((dir / "sessions.db").string(), dim);
  if (!opened) die(opened.error());
  EngineRef e = *opened;
  BackgroundWorkers workers = start_background_workers(e, 0);
  Inputs inputs(dim);
  write_batches(*e, inputs.next(store), 1000);
  if (count(*e, "SELECT COUNT(*) FROM memories") != store) die("prefill row count");

  int session_no = 0;
  std::printf("| case (store of %d, dim %zu) | without a session | with a session | with / without |\n", store, dim);
  std::printf("|---|---:|---:|---:|\n");
  const StampResult single = stamping(
      *e, inputs, rounds, per_round, [&](const std::vector<RecordInput>& in) { write_one_by_one(*e, in); }, session_no);
  std::printf("| record, one per call (%d rounds of %d) | %.1f us | %.1f us | %.3f |\n", rounds, per_round,
              single.without_us, single.with_us, single.with_us / single.without_us);
  std::fflush(stdout);
  const StampResult batched = stamping(
      *e, inputs, rounds, per_round * 5,
      [&](const std::vector<RecordInput>& in) { (void)write_batches(*e, in, 100); }, session_no);
  std::printf("| record_batch, batches of 100 (%d rounds of %d) | %.1f us | %.1f us | %.3f |\n", rounds, per_round * 5,
              batched.without_us, batched.with_us, batched.with_us / batched.without_us);
  std::fflush(stdout);

  // Ending sessions of 1,000 stamped memories with entity links.
  std::vector<double> end_ms, scan_ms;
  for (int rep = 0; rep < 5; ++rep) {
    const std::string sid = start_session(*e, ++session_no);
    const std::vector<std::string> rids = write_batches(*e, inputs.next(1000), 500);
    {
      auto w = e->lock_writer();
      for (std::size_t idx = 0; idx < rids.size(); ++idx) {
        for (int link = 0; link < 3; ++link) {
          const std::string name = fmt::format("entity-{}", (idx * 3 + static_cast<std::size_t>(link)) % 50);
          auto ent = w->prepare("INSERT OR IGNORE INTO entities (name, first_seen, last_seen) VALUES (?1, 1, 1)");
          if (!ent) die(ent.error());
          ent->bind(1, name);
          if (auto s = ent->exec(); !s) die(s.error());
          auto me = w->prepare("INSERT OR IGNORE INTO memory_entities (memory_rid, entity_name) VALUES (?1, ?2)");
          if (!me) die(me.error());
          me->bind(1, rids[idx]).bind(2, name);
          if (auto s = me->exec(); !s) die(s.error());
        }
      }
    }
    const auto t0 = Clock::now();
    const SessionSummary s = end_session(*e, sid);
    end_ms.push_back(seconds_since(t0) * 1e3);
    if (s.memory_count != 1000 || s.topics.size() != kMaxSessionTopics)
      die(fmt::format("session_end counted {} memories and {} topics", s.memory_count, s.topics.size()));
    auto w = e->lock_writer();
    auto st = w->prepare("SELECT COUNT(*), COALESCE(AVG(valence), 0.0) FROM memories WHERE session_id = ?1");
    if (!st) die(st.error());
    st->bind(1, sid);
    const auto t1 = Clock::now();
    auto row = st->step();
    if (!row || !*row || st->int64(0) != 1000) die("unindexed count");
    scan_ms.push_back(seconds_since(t1) * 1e3);
  }
  std::printf("\n| session_end, 1,000 memories, store of %lld at the end | median of 5 | statistics without the "
              "namespace (scan) | scan / session_end |\n|---|---:|---:|---:|\n",
              static_cast<long long>(count(*e, "SELECT COUNT(*) FROM memories")));
  std::printf("| dim %zu | %.2f ms | %.2f ms | %.2f |\n", dim, median(end_ms), median(scan_ms),
              median(scan_ms) / median(end_ms));
  fs::remove_all(dir);
  return 0;
}
