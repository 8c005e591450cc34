// Conflict benchmark: the edge-level and claim-level scans over stores of 10,000 and 100,000
// claims, and the burn-down over 1,000 and 10,000 open conflicts. Each engine figure has a raw
// SQLite peer on the same file running the statements that dominate it (the grouping and the
// relate-op read of the edge scan, the pair query of the claim scan, the listing and the two
// memory reads per conflict of the burn-down), and growth is reported as the time ratio between
// the two sizes (linear growth reads 10).
//
//   bench_conflict [small=10000] [large=100000] [burn_small=1000] [burn_large=10000]
//
// Data (untimed setup, one transaction): 90% of the subjects hold one lives_in claim, 10% of the
// claims are pairs of one subject with two cities, so a twentieth of the subjects contradict
// themselves. Every claim is manual and has its relate op, as the relate operation leaves it.
// Each scan runs with the limit 50 (the Python method's). Results are checked once: both scans
// record 50 conflicts; the real burn-down settles every conflict.
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "bench_support.hpp"
#include "engine/conflicts/conflict_resolve.hpp"
#include "engine/conflicts/conflict_scan.hpp"
#include "engine/engine.hpp"
#include "engine/open/open.hpp"

using namespace velmoradb;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Width passed at every open of a store, seeding and timing alike; the seeding inserts below name
// no embedding column.
constexpr std::size_t kDim = 8;
constexpr const char* kProgram = "bench_conflict";

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Moves the value out of a Result, or ends the program with the error's message. The callers use
// the returned value at once, so a failure must not come back to them.
template <class T>
T must(Result<T> r) {
  if (!r) bench::die(kProgram, r.error().message);
  return std::move(*r);
}
// For calls that only succeed or fail. Being no template, it is preferred when both overloads
// match equally well.
void must(Status s) {
  if (!s) bench::die(kProgram, s.error().message);
}

// A plain SQLite connection for the peer figures. It owns its handle and closes it when the scope
// ends, so keep it a local: a copy would close the same handle twice.
struct Raw {
  sqlite3* db = nullptr;
  explicit Raw(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) bench::die(kProgram, "raw open");
  }
  ~Raw() { sqlite3_close(db); }
  // Steps the statement to its end, reading every column as text; returns the rows.
  std::size_t rows(const std::string& sql, std::int64_t limit = -1) const {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) bench::die(kProgram, sqlite3_errmsg(db));
    // Only a statement with a ?1 is given a limit; the default of -1 leaves the binding out.
    if (limit >= 0) sqlite3_bind_int64(st, 1, limit);
    std::size_t n = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      // Fetching each column makes SQLite produce the value, so the raw time covers reading the
      // rows and not just stepping over them.
      for (int col = 0; col < sqlite3_column_count(st); ++col) (void)sqlite3_column_text(st, col);
      ++n;
    }
    sqlite3_finalize(st);
    return n;
  }
};

// Returns a path with no database behind it yet. The process id in the directory name keeps runs
// going at the same time apart.
std::string fresh_path(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("velmoradb_bench_conflict_{}", getpid());
  fs::create_directories(dir);
  const fs::path p = dir / name;
  // The side files must go along with the database, as a leftover -wal belongs to the old file.
  // Removing a file that does not exist is no error.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(p.string() + suffix);
  return p.string();
}

void seed_claims(const std::string& path, std::size_t claims) {
  EngineRef e = must(open_engine(path, kDim));
  {
    // The inner block ends the statements and then the writer lock before close_engine is called.
    auto w = e->lock_writer();
    must(w->exec("BEGIN"));
    auto claim = must(w->prepare(
        "INSERT INTO claims (claim_id, src, dst, rel_type, created_at, extractor) VALUES (?1, ?2, ?3, 'lives_in', ?4, "
        "'manual')"));
    auto op = must(w->prepare(
        "INSERT INTO oplog (op_id, op_type, timestamp, target_rid, payload, hlc) VALUES (?1, 'relate', ?2, ?3, ?4, "
        "?5)"));
    // With 10,000 claims, singles is 9,000 and the last 1,000 rows form 500 pairs: rows 9000 and
    // 9001 are both mover0, first london, then paris. The scans need at least 50 such pairs to
    // pass their check, so sizes much below 1,000 end the program.
    const std::size_t singles = claims * 9 / 10;
    for (std::size_t n = 0; n < claims; ++n) {
      const std::string id = new_uuid_v7();
      const std::string src = n < singles ? fmt::format("person{}", n) : fmt::format("mover{}", (n - singles) / 2);
      // Singles share 500 cities, but a shared dst is no contradiction: only one src with two
      // cities is.
      const std::string dst = n < singles ? fmt::format("city{}", n % 500) : ((n - singles) % 2 ? "paris" : "london");
      const double created = 1.7e9 + static_cast<double>(n);
      claim.bind(1, id).bind(2, src).bind(3, dst).bind(4, created);
      must(claim.exec());
      // SQLite takes new bindings only after a statement that has run is reset.
      claim.reset();
      std::uint8_t hlc[16] = {};
      // Writes n + 1 big-endian into the first 8 bytes and leaves the rest zero. SQLite compares
      // blobs byte by byte, so ORDER BY hlc follows insertion order: n = 254 gives a last byte of
      // 255, and n = 255 gives 1 then 0 in bytes 6 and 7, which sorts after it.
      for (int b = 0; b < 8; ++b) hlc[7 - b] = static_cast<std::uint8_t>((n + 1) >> (8 * b));
      op.bind(1, new_uuid_v7()).bind(2, created).bind(3, id);
      // The raw edge query pulls src, dst and rel_type out of this JSON, so the key names must
      // match its paths. The doubled braces are fmt's escape for literal ones, and the generated
      // names need no JSON escaping.
      op.bind(4, fmt::format("{{\"created_at\":{},\"dst\":\"{}\",\"edge_id\":\"{}\",\"rel_type\":\"lives_in\",\"src\":"
                             "\"{}\",\"weight\":1.0}}",
                             created, dst, id, src));
      op.bind_blob(5, std::span<const std::uint8_t>(hlc, 16));
      must(op.exec());
      op.reset();
    }
    must(w->exec("COMMIT"));
  }
  must(close_engine(e));
}

// Gives each conflict two memories of its own, so settling one conflict does not touch the
// memories of another.
void seed_conflicts(const std::string& path, std::size_t conflicts) {
  EngineRef e = must(open_engine(path, kDim));
  {
    auto w = e->lock_writer();
    must(w->exec("BEGIN"));
    auto mem = must(w->prepare(
        "INSERT INTO memories (rid, type, text, created_at, updated_at, importance, half_life, last_access, valence, "
        "metadata, namespace, certainty, domain, source, created_at_unix_micros) VALUES (?1, 'episodic', ?2, ?3, ?3, "
        "0.5, 604800.0, ?3, 0.0, '{}', 'default', 0.8, 'general', 'user', 0)"));
    // All rows share one priority, so the listing's order is decided by detected_at alone.
    auto con = must(w->prepare(
        "INSERT INTO conflicts (conflict_id, conflict_type, priority, status, memory_a, memory_b, detected_at, "
        "detected_by, detection_reason, hlc, origin_actor) VALUES (?1, 'minor', 'low', 'open', ?2, ?3, ?4, 'me', 'r', "
        "zeroblob(16), 'me')"));
    for (std::size_t n = 0; n < conflicts; ++n) {
      std::string rid[2];
      for (int side = 0; side < 2; ++side) {
        rid[side] = new_uuid_v7();
        mem.bind(1, rid[side]).bind(2, fmt::format("note {} side {}", n, side));
        // The two sides are a second apart and no two memories share a time: conflict 3 gets
        // offsets 6 and 7.
        mem.bind(3, 1.7e9 + static_cast<double>(2 * n + side));
        must(mem.exec());
        mem.reset();
      }
      con.bind(1, new_uuid_v7()).bind(2, rid[0]).bind(3, rid[1]).bind(4, 1.7e9 + static_cast<double>(n));
      must(con.exec());
      con.reset();
    }
    must(w->exec("COMMIT"));
  }
  must(close_engine(e));
}

// Seconds for one run of each scan and of its raw peer.
struct ScanTimes {
  double edge = 0, edge_raw = 0, claim = 0, claim_raw = 0;
};

// Seeds one store, times the raw statements, then the engine's scans on the same file. The raw
// connection is closed before the engine opens the store.
ScanTimes scans(std::size_t claims) {
  const std::string path = fresh_path(fmt::format("claims_{}.db", claims));
  seed_claims(path, claims);
  ScanTimes t;
  {
    Raw raw(path);
    auto t0 = Clock::now();
    // Only the movers have two distinct cities, so 10,000 claims give 500 groups here. The next
    // statement has no limit either and reads every relate op, so this peer's work grows with the
    // store.
    raw.rows("SELECT src, rel_type, GROUP_CONCAT(DISTINCT dst) FROM edges WHERE tombstoned = 0 AND rel_type IN ('age', "
             "'email', 'phone', 'spouse', 'birthday', 'lives_in', 'works_at', 'hometown', 'full_name', 'likes', "
             "'prefers', 'favorite', 'dislikes') GROUP BY src, rel_type HAVING COUNT(DISTINCT dst) > 1");
    raw.rows("SELECT target_rid, json_extract(payload, '$.src'), json_extract(payload, '$.dst'), "
             "json_extract(payload, '$.rel_type') FROM oplog WHERE op_type = 'relate' ORDER BY hlc");
    t.edge_raw = seconds_since(t0);
    t0 = Clock::now();
    // The condition e1.dst < e2.dst drops self-matches and keeps each pair once: london with
    // paris, not paris with london. The bound limit is 250, which the 500 pairs of a 10,000-claim
    // store exceed.
    raw.rows("SELECT e1.src, e1.rel_type, e1.dst, e2.dst, e1.valid_from, e1.valid_to, e2.valid_from, e2.valid_to, "
             "e1.namespace, e1.extractor, e2.extractor, e1.created_at, e2.created_at FROM edges e1 JOIN edges e2 ON "
             "e1.src = e2.src AND e1.rel_type = e2.rel_type AND e1.namespace = e2.namespace AND e1.dst < e2.dst WHERE "
             "e1.tombstoned = 0 AND e2.tombstoned = 0 AND e1.polarity = 1 AND e2.polarity = 1 AND e1.modality IN "
             "('asserted', 'reported') AND e2.modality IN ('asserted', 'reported') AND e1.rel_type IN ('lives_in') "
             "ORDER BY e1.created_at DESC LIMIT ?1",
             250);
    t.claim_raw = seconds_since(t0);
  }
  EngineRef e = must(open_engine(path, kDim));
  // The clock starts after the open, so only the scan is measured. The claim scan then runs on a
  // store the edge scan has already worked on; swapping them would change what each one meets.
  auto t0 = Clock::now();
  const auto edge = must(scan_conflicts_bounded(*e, 50));
  t.edge = seconds_since(t0);
  t0 = Clock::now();
  const auto claim = must(scan_claim_conflicts(*e, 50));
  t.claim = seconds_since(t0);
  // Checked after both clocks have stopped, so it costs the figures nothing.
  if (edge.size() != 50 || claim.size() != 50)
    bench::die(kProgram, fmt::format("expected 50 conflicts from each scan, got {} and {}", edge.size(), claim.size()));
  must(close_engine(e));
  return t;
}

struct BurnTimes {
  double dry = 0, real = 0, raw = 0;
};

// Runs the dry pass before the real one on the same store. The dry pass must leave every conflict
// open, or the real pass would settle fewer than the check below expects.
BurnTimes burn_down(std::size_t conflicts) {
  const std::string path = fresh_path(fmt::format("burn_{}.db", conflicts));
  seed_conflicts(path, conflicts);
  BurnTimes t;
  {
    Raw raw(path);
    const auto t0 = Clock::now();
    // The listing stops at 10,000 rows, while the join after it has no limit and returns two
    // memories per conflict, 2,000 for 1,000 conflicts.
    raw.rows("SELECT c.* FROM conflicts c WHERE 1=1 AND c.status = 'open' ORDER BY CASE c.priority WHEN 'critical' "
             "THEN 0 WHEN 'high' THEN 1 WHEN 'medium' THEN 2 WHEN 'low' THEN 3 END, c.detected_at DESC LIMIT 10000");
    raw.rows("SELECT m.* FROM conflicts c JOIN memories m ON m.rid = c.memory_a OR m.rid = c.memory_b WHERE c.status = "
             "'open'");
    t.raw = seconds_since(t0);
  }
  EngineRef e = must(open_engine(path, kDim));
  auto t0 = Clock::now();
  const AutoResolveReport dry = must(auto_resolve_conflicts(*e, true));
  t.dry = seconds_since(t0);
  t0 = Clock::now();
  const AutoResolveReport real = must(auto_resolve_conflicts(*e, false));
  t.real = seconds_since(t0);
  if (dry.auto_resolved != conflicts || real.auto_resolved != conflicts || !real.errors.empty())
    bench::die(kProgram, fmt::format("expected {} settled, got {} (dry) and {} (real, {} errors)", conflicts,
                                     dry.auto_resolved, real.auto_resolved, real.errors.size()));
  must(close_engine(e));
  return t;
}

// Positions count from 1, as argv[0] is the program; one that was not given takes the fallback.
std::size_t arg(int argc, char** argv, int idx, std::size_t fallback) {
  return argc > idx ? static_cast<std::size_t>(std::strtoull(argv[idx], nullptr, 10)) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t small = arg(argc, argv, 1, 10000), large = arg(argc, argv, 2, 100000);
  const std::size_t burn_small = arg(argc, argv, 3, 1000), burn_large = arg(argc, argv, 4, 10000);
  const ScanTimes s = scans(small), l = scans(large);
  // Takes seconds and prints milliseconds. A ratio above 1 means the engine took longer than the
  // raw statements.
  auto line = [](const char* what, std::size_t n, double engine, double raw) {
    fmt::print("{:<26} {:>7} claims: engine {:8.1f} ms, raw {:8.1f} ms, ratio {:5.2f}\n", what, n, engine * 1e3,
               raw * 1e3, engine / raw);
  };
  line("edge scan (limit 50)", small, s.edge, s.edge_raw);
  line("edge scan (limit 50)", large, l.edge, l.edge_raw);
  line("claim scan (limit 50)", small, s.claim, s.claim_raw);
  line("claim scan (limit 50)", large, l.claim, l.claim_raw);
  // The size factor is an integer division, so 25,000 over 10,000 prints as 2x, while the time
  // ratios keep their fraction.
  fmt::print("growth {}x claims: edge scan {:.1f}x, claim scan {:.1f}x\n", large / small, l.edge / s.edge,
             l.claim / s.claim);
  const BurnTimes bs = burn_down(burn_small), bl = burn_down(burn_large);
  // The real pass is also shown per conflict: 0.5 s over 1,000 conflicts reads 500 us each.
  for (auto [n, b] : {std::pair{burn_small, bs}, std::pair{burn_large, bl}})
    fmt::print("burn-down {:>6} conflicts: dry {:8.1f} ms, real {:8.1f} ms ({:.1f} us each), raw reads {:7.1f} ms, "
               "dry/raw {:5.2f}\n",
               n, b.dry * 1e3, b.real * 1e3, b.real * 1e6 / static_cast<double>(n), b.raw * 1e3, b.dry / b.raw);
  fmt::print("growth {}x conflicts: dry {:.1f}x, real {:.1f}x\n", burn_large / burn_small, bl.dry / bs.dry,
             bl.real / bs.real);
  // The name x is never created as a file; the call is only a way to get this run's directory,
  // which goes with all the stores in it.
  fs::remove_all(fs::path(fresh_path("x")).parent_path());
  return 0;
}
