// Write-path benchmark: records per second through the direct route with caller vectors (one
// per call, and batches of 100 and 1,000), side by side with raw SQLite inserting the same
// `memories` row (its FTS5 row follows by trigger) and the op-log rows in one transaction, on
// a store with the same schema and pragmas. The ratio is the cost of everything else the
// engine does (checks, sanitising, digest, sealing hooks, calibration, vector reservation,
// publication, metadata cache). With the built-in model, texts per second through record_text.
//
//   bench_write [records=5000] [dim=64]
//
// Every store is a fresh file; the compactor runs (as in a real engine) so the delta keeps
// folding into the graph; no materializer runs, so the measured work is the write alone.
// Setup is untimed; row counts are checked once after each run.
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/blake3.hpp"
#include "base/compression.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "bench_support.hpp"
#include "embedder/builtin.hpp"
#include "engine/engine.hpp"
#include "engine/open/open.hpp"
#include "engine/store/hlc.hpp"
#include "engine/background/materializer.hpp"
#include "engine/write/record.hpp"
#include "engine/write/record_batch.hpp"
#include "engine/index/search_state.hpp"

using namespace velmoradb;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void die(const EngineError& e) {
  std::fprintf(stderr, "error: %s\n", e.message.c_str());
  std::exit(1);
}

fs::path g_dir;

std::string fresh_db(const std::string& tag) {
  const fs::path p = g_dir / (tag + ".db");
  fs::remove(p);
  return p.string();
}

std::vector<float> vec_for(int n, std::size_t dim) { return bench::pseudo_random_vector(n, dim); }

std::string text_for(int n) {
  return fmt::format("Agent note {}: the user prefers concise answers about project Atlas, item {}", n, n * 7);
}

std::vector<RecordInput> inputs_for(int count, std::size_t dim) {
  std::vector<RecordInput> v;
  v.reserve(static_cast<std::size_t>(count));
  for (int n = 0; n < count; ++n) {
    RecordInput in;
    in.text = text_for(n);
    in.embedding = vec_for(n, dim);
    in.namespace_ = "bench";
    v.push_back(std::move(in));
  }
  return v;
}

std::int64_t memory_rows(VelmoraDB& e) {
  auto w = e.lock_writer();
  return query_int(*w, "SELECT COUNT(*) FROM memories")->value_or(-1);
}

void check_rows(VelmoraDB& e, int want, const char* what) {
  const std::int64_t got = memory_rows(e);
  if (got != want) {
    std::fprintf(stderr, "%s: %lld rows, expected %d\n", what, static_cast<long long>(got), want);
    std::exit(1);
  }
}

// Engine direct route; batch == 1 means one record_with_idempotency call per record.
double engine_rate(int records, std::size_t dim, int batch) {
  auto opened = open_engine(fresh_db(fmt::format("engine-b{}", batch)), dim);
  if (!opened) die(opened.error());
  EngineRef e = *opened;
  BackgroundWorkers workers = start_background_workers(e, 0);
  const std::vector<RecordInput> in = inputs_for(records, dim);
  const auto t0 = Clock::now();
  if (batch == 1) {
    for (const RecordInput& r : in) {
      for (;;) {
        auto rid = record_with_idempotency(*e, r);
        if (rid) break;
        if (rid.error().kind != ErrorKind::Backpressure) die(rid.error());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the delta is full: let it compact
      }
    }
  } else {
    for (int start = 0; start < records; start += batch) {
      const std::size_t len = static_cast<std::size_t>(std::min(batch, records - start));
      std::span<const RecordInput> part(in.data() + start, len);
      for (;;) {
        auto rids = record_batch(*e, part);
        if (rids) break;
        if (rids.error().kind != ErrorKind::Backpressure) die(rids.error());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
  const double secs = seconds_since(t0);
  check_rows(*e, records, "engine");
  return records / secs;
}

// The same rows with raw prepared statements: the `memories` row (FTS5 by trigger), the applied
// `record` op-log row with its embedding hash and the pending follow-up row, one transaction per
// `batch` records.
double raw_rate(int records, std::size_t dim, int batch) {
  auto opened = open_engine(fresh_db(fmt::format("raw-b{}", batch)), dim);
  if (!opened) die(opened.error());
  EngineRef e = *opened;
  const std::vector<RecordInput> in = inputs_for(records, dim);
  auto w = e->lock_writer();
  HlcClock clock(1);
  const auto t0 = Clock::now();
  for (int start = 0; start < records; start += batch) {
    if (auto s = w->exec("BEGIN IMMEDIATE"); !s) die(s.error());
    const int end = std::min(records, start + batch);
    for (int n = start; n < end; ++n) {
      const RecordInput& r = in[static_cast<std::size_t>(n)];
      const std::string rid = new_uuid_v7();
      const double now = now_secs();
      const auto blob = embedding_to_blob(r.embedding);
      auto m = w->prepare(
          "INSERT INTO memories (rid, type, text, embedding, created_at, updated_at, importance, half_life, "
          "last_access, valence, metadata, namespace, certainty, domain, source, emotional_state, "
          "embedding_generation, idempotency_key, origin_actor) VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6, ?7, ?5, ?8, ?9, "
          "?10, ?11, ?12, ?13, NULL, 0, NULL, NULL)");
      m->bind(1, rid).bind(2, r.memory_type).bind(3, r.text).bind_blob(4, blob).bind(5, now).bind(6, r.importance);
      m->bind(7, r.half_life).bind(8, r.valence).bind(9, "{}").bind(10, r.namespace_).bind(11, r.certainty);
      m->bind(12, r.domain).bind(13, r.source);
      if (auto s = m->exec(); !s) die(s.error());
      const Blake3Digest hash = blake3(ByteView(blob));
      const std::string payload = fmt::format(R"({{"rid":"{}","text":"{}","importance":0.5}})", rid, r.text);
      for (int op = 0; op < 2; ++op) {
        auto o = w->prepare(
            "INSERT INTO oplog (op_id, op_type, timestamp, target_rid, payload, actor_id, hlc, embedding_hash, "
            "origin_actor, applied, embedding, embedding_model, applied_generation) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
            "?7, ?8, ?6, ?9, NULL, NULL, ?10)");
        const HlcBytes h = hlc_encode(clock.tick());
        o->bind(1, new_uuid_v7()).bind(2, op == 0 ? "record" : "materialize_record_post").bind(3, now).bind(4, rid);
        o->bind(5, payload).bind(6, e->actor_id).bind_blob(7, h);
        if (op == 0) o->bind_blob(8, ByteView(hash.data(), hash.size()));
        else o->bind(8, nullptr);
        o->bind(9, op == 0 ? 1 : 0);
        if (op == 0) o->bind(10, 0);
        else o->bind(10, nullptr);
        if (auto s = o->exec(); !s) die(s.error());
      }
    }
    if (auto s = w->exec("COMMIT"); !s) die(s.error());
  }
  const double secs = seconds_since(t0);
  const std::int64_t got = query_int(*w, "SELECT COUNT(*) FROM memories")->value_or(-1);
  if (got != records) die(err::invalid_input("raw row count mismatch"));
  return records / secs;
}

// record_text with the built-in model (dimension 64 attaches it at open).
std::optional<double> text_rate(int records) {
  auto opened = open_engine(fresh_db("text"), 64);
  if (!opened) die(opened.error());
  EngineRef e = *opened;
  if (!has_embedder(*e)) {
    // The open attaches the built-in model at 64 dimensions; attach it here when it did not.
    if (auto s = set_embedder(*e, std::make_unique<BuiltinEmbedder>()); !s) {
      std::fprintf(stderr, "built-in model: %s\n", s.error().message.c_str());
      return std::nullopt;
    }
  }
  BackgroundWorkers workers = start_background_workers(e, 0);
  const std::vector<RecordInput> in = inputs_for(records, 64);
  const auto t0 = Clock::now();
  for (const RecordInput& r : in) {
    for (;;) {
      auto rid = record_text(*e, r);
      if (rid) break;
      if (rid.error().kind != ErrorKind::Backpressure) die(rid.error());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  const double secs = seconds_since(t0);
  check_rows(*e, records, "record_text");
  return records / secs;
}

}  // namespace

int main(int argc, char** argv) {
  const int records = argc > 1 ? std::atoi(argv[1]) : 5000;
  const std::size_t dim = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 64;
  // A batch of 1,000 must fit the delta at once.
  ::setenv("VELMORADB_DELTA_MAX", "4096", 0);
  g_dir = fs::temp_directory_path() / fmt::format("velmoradb-bench-write-{}", ::getpid());
  fs::remove_all(g_dir);
  fs::create_directories(g_dir);

  std::printf("| case | engine rec/s | raw SQLite rec/s | raw / engine |\n|---|---:|---:|---:|\n");
  for (int batch : {1, 100, 1000}) {
    // Raw, engine, raw again: the machine is shared, so the baseline brackets the engine run.
    const double raw_before = raw_rate(records, dim, batch);
    const double eng = engine_rate(records, dim, batch);
    const double raw = (raw_before + raw_rate(records, dim, batch)) / 2.0;
    std::printf("| %s, %d records, dim %zu | %.0f | %.0f | %.2f |\n",
                batch == 1 ? "one per call" : fmt::format("batches of {}", batch).c_str(), records, dim, eng, raw,
                raw / eng);
    std::fflush(stdout);
  }
  if (auto t = text_rate(records)) std::printf("\nrecord_text with the built-in model: %.0f texts/s (%d texts)\n", *t, records);
  else std::printf("\nrecord_text: the built-in model did not attach; no texts/s figure\n");
  fs::remove_all(g_dir);
  return 0;
}
