// Engine core benchmarks: the op-log append rate against a raw SQLite INSERT of the same row in
// the same run, and the open time of a store holding many memory rows.
//
//   bench_engine [rows=20000] [open_rows=100000] [dim=64]
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "base/compression.hpp"
#include "base/uuid.hpp"
#include "engine/engine.hpp"
#include "engine/open/open.hpp"
#include "engine/store/hlc.hpp"
#include "engine/write_rows/oplog.hpp"

using namespace velmoradb;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Clears the directory first, so a run that gets a reused process id does not start on old stores.
fs::path temp_dir(const char* tag) {
  fs::path p = fs::temp_directory_path() / fmt::format("velmoradb-bench-{}-{}", tag, ::getpid());
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// Must not return: the callers go on to use the result they have just tested.
void die(const EngineError& e) {
  std::fprintf(stderr, "error: %s\n", e.message.c_str());
  std::exit(1);
}

// The same row the op-log writes, inserted with a prepared statement in autocommit mode, on a
// store with the same schema, pragmas and indexes.
double raw_insert_rate(const std::string& path, int rows) {
  auto engine = open_engine(path, 8);
  if (!engine) die(engine.error());
  // Held for the whole loop, so the raw figure has no locking per row.
  auto w = (*engine)->lock_writer();
  HlcClock clock(1);
  auto t0 = Clock::now();
  for (int n = 0; n < rows; ++n) {
    // The prepare call, the new id and the clock tick all fall inside the timed loop, so the raw
    // rate covers building the row as well as inserting it.
    auto st = w->prepare(
        "INSERT INTO oplog (op_id, op_type, timestamp, target_rid, payload, actor_id, hlc, embedding_hash, "
        "origin_actor, applied, embedding, embedding_model, applied_generation) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
        "NULL, ?6, 1, NULL, NULL, 0)");
    HlcBytes h = hlc_encode(clock.tick());
    // The null leaves target_rid empty, like the nullopt passed to log_op below. Parameter ?6
    // fills both actor_id and origin_actor.
    st->bind(1, new_uuid_v7()).bind(2, "think").bind(3, 1.0).bind(4, nullptr).bind(5, "{\"n\":1}");
    st->bind(6, "actor").bind_blob(7, h);
    if (auto s = st->exec(); !s) die(s.error());
  }
  return rows / seconds_since(t0);
}

// Appends through the engine without opening a transaction around the loop. The payload is built
// once before the clock starts, and opening the store is not timed either.
double log_op_rate(const std::string& path, int rows) {
  auto engine = open_engine(path, 8);
  if (!engine) die(engine.error());
  nlohmann::json payload = {{"n", 1}};
  auto t0 = Clock::now();
  for (int n = 0; n < rows; ++n) {
    auto id = log_op(**engine, "think", std::nullopt, payload);
    if (!id) die(id.error());
  }
  return rows / seconds_since(t0);
}

// Fills a store, lets go of it, and times a second open of the same file with the same width.
double open_time(const std::string& path, int rows, std::size_t dim) {
  {
    auto engine = open_engine(path, dim);
    if (!engine) die(engine.error());
    auto w = (*engine)->lock_writer();
    // One transaction for all rows keeps the untimed fill to a single commit.
    if (auto s = w->exec("BEGIN"); !s) die(s.error());
    std::vector<float> v(dim);
    for (int n = 0; n < rows; ++n) {
      for (std::size_t d = 0; d < dim; ++d) v[d] = static_cast<float>(((n * 31 + d * 7) % 97) - 48) / 48.0f;
      auto blob = embedding_to_blob(v);
      auto st = w->prepare(
          "INSERT INTO memories (rid, text, embedding, created_at, updated_at, last_access) VALUES (?1, ?2, ?3, "
          "1.0, 1.0, 1.0)");
      st->bind(1, new_uuid_v7()).bind(2, fmt::format("memory number {}", n)).bind_blob(3, blob);
      if (auto s = st->exec(); !s) die(s.error());
    }
    if (auto s = w->exec("COMMIT"); !s) die(s.error());
  }
  // The block above has released the writer lock and then the engine handle, so the timed open
  // does not share them.
  auto t0 = Clock::now();
  auto engine = open_engine(path, dim);
  if (!engine) die(engine.error());
  // Taken before the cache size is read and printed, so neither counts as open time.
  double secs = seconds_since(t0);
  std::printf("  (cache entries after open: %zu)\n", (*engine)->meta_cache.size());
  return secs;
}

}  // namespace

// Each benchmark gets its own database file, so the rows one of them writes do not weigh on the
// next.
int main(int argc, char** argv) {
  int rows = argc > 1 ? std::atoi(argv[1]) : 20000;
  int open_rows = argc > 2 ? std::atoi(argv[2]) : 100000;
  std::size_t dim = argc > 3 ? static_cast<std::size_t>(std::atoi(argv[3])) : 64;
  fs::path dir = temp_dir("engine");
  double raw = raw_insert_rate((dir / "raw.db").string(), rows);
  double logged = log_op_rate((dir / "log.db").string(), rows);
  // The ratio compares rates, not times, so below 1 means log_op is slower: 5,000 against 10,000
  // rows/s prints 0.50.
  std::printf("oplog_append_%d: log_op %.0f rows/s, raw INSERT %.0f rows/s, ratio log_op/raw %.2f\n", rows, logged,
              raw, logged / raw);
  double t = open_time((dir / "open.db").string(), open_rows, dim);
  std::printf("open_%drows_dim%zu: %.3f s\n", open_rows, dim, t);
  // The engines were locals of the functions above, so their handles are gone before the files are
  // removed.
  fs::remove_all(dir);
  return 0;
}
