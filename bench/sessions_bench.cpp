// Sessions benchmark: what stamping a write with the active session costs, and how long ending a
// session takes in a large store.
//
//   bench_sessions [store=10000] [dim=64] [samples=60]
//
// - Stamping: on one file store prefilled with `store` records, samples of 20 records one per
//   call, then samples of one batch of 100; each sample runs either inside an active session of
//   the namespace or while only another namespace has one, in the order ABBA ABBA ..., so both
//   sides see the same store
//   size and the same drift of the shared machine. The figures are the median time per record
//   over `samples` samples of each side and the median (with quartiles) of the ratios of
//   neighbouring samples; with / without is the stamping's share (the session id written with
//   the row, and one count per session in the write's transaction).
// - Ending: sessions of 1,000 stamped memories each (three entity links per memory, so the
//   topics have work to do) in that store; `session_end` timed once per session, median of
//   five. Its peer is the statistics query without the namespace, the form that scans
//   `memories`, run on the same rows.
//
// No background thread runs: the vector delta is compacted between samples, untimed, so no
// compaction competes with a timed write; no materializer runs either (the writes alone are
// measured). Setup is untimed and the counts are checked once.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "engine/engine.hpp"
#include "engine/index/search_state.hpp"
#include "engine/open/open.hpp"
#include "engine/sessions/session.hpp"
#include "engine/write/record.hpp"
#include "engine/write/record_batch.hpp"
#include "vector/delta_index.hpp"

using namespace velmoradb;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kNamespace = "bench";
constexpr const char* kElsewhere = "elsewhere";  // a namespace no timed write goes to

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

[[noreturn]] void die(const EngineError& e) {
  std::fprintf(stderr, "bench_sessions: %s\n", e.message.c_str());
  std::exit(1);
}
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_sessions: %s\n", what.c_str());
  std::exit(1);
}

std::vector<float> vec_for(int n, std::size_t dim) { return bench::pseudo_random_vector(n, dim); }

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

// The samples are sized to fit the delta between compactions and the pending-op bound, so a
// write is never refused; a refusal ends the run rather than being waited out.
void write_one_by_one(VelmoraDB& e, const std::vector<RecordInput>& in) {
  for (const RecordInput& r : in)
    if (auto rid = record(e, r); !rid) die(rid.error());
}

std::vector<std::string> write_batches(VelmoraDB& e, const std::vector<RecordInput>& in, std::size_t batch) {
  std::vector<std::string> rids;
  for (std::size_t start = 0; start < in.size(); start += batch) {
    std::span<const RecordInput> part(in.data() + start, std::min(batch, in.size() - start));
    auto got = record_batch(e, part);
    if (!got) die(got.error());
    rids.insert(rids.end(), got->begin(), got->end());
  }
  return rids;
}

std::string start_session(VelmoraDB& e, const char* ns, int n) {
  auto id = session_start(e, ns, fmt::format("client-{}", n), nlohmann::json::object());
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
  double ratio = 0.0;       // median of the paired ratios with / without
  double ratio_q1 = 0.0;    // their quartiles: the spread of the machine
  double ratio_q3 = 0.0;
};

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

// Folds the vector delta into the graph when it is past half full, so that the timed writes
// never meet a full delta or a compaction running beside them. Untimed.
void compact_if_needed(VelmoraDB& e) {
  const std::shared_ptr<const SearchState> snap = e.current_search_state();
  if (snap->index->len() * 2 < snap->index->delta_max()) return;
  if (auto n = snap->index->compact(); !n) die(n.error());
}

// `samples` pairs of samples of `per_sample` records, one outside and one inside an active
// session of the namespace, in the order ABBA ABBA ... so that neither side always goes first.
template <class Write>
StampResult stamping(VelmoraDB& e, Inputs& inputs, int samples, int per_sample, Write&& write, int& session_no) {
  std::vector<double> without, with;
  std::int64_t stamped = 0;
  for (int sample = 0; sample < 2 * samples; ++sample) {
    const bool in_session = (sample % 4 == 1) || (sample % 4 == 2);
    const std::vector<RecordInput> in = inputs.next(per_sample);
    compact_if_needed(e);
    // Both sides start and end a session around the sample, so that they do the same untimed
    // work; only the "with" side's session is in the namespace written to.
    const std::string sid = start_session(e, in_session ? kNamespace : kElsewhere, ++session_no);
    const auto t0 = Clock::now();
    write(in);
    const double us = seconds_since(t0) * 1e6 / per_sample;
    (in_session ? with : without).push_back(us);
    const SessionSummary s = end_session(e, sid);
    if (s.memory_count != (in_session ? per_sample : 0))
      die(fmt::format("session counted {} of {} records", s.memory_count, per_sample));
    stamped += s.memory_count;
  }
  if (count(e, "SELECT COUNT(*) FROM memories WHERE session_id IS NOT NULL") < stamped) die("stamped rows missing");
  // The k-th samples of the two sides are neighbours in the ABBA order: their ratio cancels the
  // drift of the machine between them.
  std::vector<double> ratios;
  for (std::size_t k = 0; k < with.size(); ++k) ratios.push_back(with[k] / without[k]);
  return StampResult{median(without), median(with), median(ratios), quantile(ratios, 0.25), quantile(ratios, 0.75)};
}

// A store of `store` records in the benchmark namespace, written in batches of 1,000 (untimed).
EngineRef open_store(const std::string& path, std::size_t dim, int store) {
  auto opened = open_engine(path, dim);
  if (!opened) die(opened.error());
  EngineRef e = *opened;
  Inputs inputs(dim);
  for (int done = 0; done < store; done += 1000) {
    compact_if_needed(*e);
    write_batches(*e, inputs.next(std::min(1000, store - done)), 1000);
  }
  if (count(*e, "SELECT COUNT(*) FROM memories") != store) die("prefill row count");
  return e;
}

void print_row(const char* what, const StampResult& r) {
  std::printf("| %s | %.1f us | %.1f us | %.3f | %.3f (%.3f-%.3f) |\n", what, r.without_us, r.with_us,
              r.with_us / r.without_us, r.ratio, r.ratio_q1, r.ratio_q3);
  std::fflush(stdout);
}

void stamping_rows(VelmoraDB& e, const char* store_kind, Inputs& inputs, int samples, int& session_no) {
  const StampResult single = stamping(
      e, inputs, samples, 20, [&](const std::vector<RecordInput>& in) { write_one_by_one(e, in); }, session_no);
  print_row(fmt::format("{}: record, one per call ({} samples of 20 each side)", store_kind, samples).c_str(), single);
  const StampResult batched = stamping(
      e, inputs, samples, 100, [&](const std::vector<RecordInput>& in) { (void)write_batches(e, in, 100); },
      session_no);
  print_row(fmt::format("{}: record_batch, batches of 100 ({} each side)", store_kind, samples).c_str(), batched);
}

}  // namespace

int main(int argc, char** argv) {
  const int store = argc > 1 ? std::atoi(argv[1]) : 10000;
  const std::size_t dim = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 64;
  const int samples = argc > 3 ? std::atoi(argv[3]) : 60;
  // The prefill writes batches of 1,000, which must fit the delta at once.
  ::setenv("VELMORADB_DELTA_MAX", "4096", 0);
  const fs::path dir = fs::temp_directory_path() / fmt::format("velmoradb-bench-sessions-{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);

  std::printf("| case (store of %d, dim %zu) | without a session | with a session | with / without | paired ratios: "
              "median (quartiles) |\n|---|---:|---:|---:|---:|\n",
              store, dim);
  int session_no = 0;
  // The in-memory store first: no I/O, so the stamping's share of the CPU work shows undiluted.
  {
    EngineRef mem = open_store(":memory:", dim, store);
    Inputs inputs(dim);
    (void)inputs.next(store);
    stamping_rows(*mem, "in memory", inputs, samples, session_no);
  }
  EngineRef e = open_store((dir / "sessions.db").string(), dim, store);
  Inputs inputs(dim);
  (void)inputs.next(store);
  stamping_rows(*e, "file", inputs, samples, session_no);

  // Ending sessions of 1,000 stamped memories with entity links.
  std::vector<double> end_ms, scan_ms;
  for (int rep = 0; rep < 5; ++rep) {
    const std::string sid = start_session(*e, kNamespace, ++session_no);
    compact_if_needed(*e);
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
