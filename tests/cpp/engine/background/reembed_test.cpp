/*
 * Exercises the write gate used around a re-embedding cutover, the parsing and reading of the
 * persisted state, and the storing of refreshed embeddings. The gate tests hold admissions as
 * objects whose destruction releases them, and where a gate call must block, it runs on a second
 * thread while the main thread releases. The state tests go from raw JSON to the meta row that
 * holds it. The last test runs against an in-memory engine with its writer lock held.
 */
#include "engine/background/state/reembed_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/diag.hpp"
#include "base/sqlite.hpp"
#include "support/engine_support.hpp"

namespace velmoradb {
namespace {

using namespace std::chrono_literals;

TEST(ReembedGate, CountsAdmissionsAndWakesDrainWaitersOnlyAtZero) {
  ReembedGate gate;
  auto first = gate.enter();
  auto second = gate.enter();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(gate.in_flight(), 2u);

  std::atomic<bool> drained{false};
  // The 10s is only an upper bound: the wait is expected to end as soon as the second admission
  // goes. A timeout would leave drained false and fail the check after join.
  std::thread waiter([&] { drained = gate.wait_drained_for(10s); });
  first.reset();
  EXPECT_EQ(gate.in_flight(), 1u);
  // Gives a waiter that wrongly wakes at a count of one time to store its result. The sleep cannot
  // fail a correct gate, since the second admission is still held here.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(drained.load());  // one still in flight: nobody woke up finished
  second.reset();
  waiter.join();
  EXPECT_TRUE(drained.load());
  EXPECT_EQ(gate.in_flight(), 0u);
}

TEST(ReembedGate, AdmissionMovesReleaseOnce) {
  ReembedGate gate;
  {
    auto a = gate.enter();
    ASSERT_TRUE(a);
    ReembedAdmission moved = std::move(*a);
    // Moving out of *a leaves the optional engaged, so this reset really runs the destructor of
    // the moved-from admission. A second release there would drop the count to 0.
    a.reset();  // the moved-from admission must release nothing
    EXPECT_EQ(gate.in_flight(), 1u);
    auto b = gate.enter();
    ASSERT_TRUE(b);
    // The count goes from 2 to 1: the slot moved already held is given back and b's slot is taken
    // over. At the end of the block both objects are destroyed, yet only one release may happen.
    moved = std::move(*b);  // assigning over a live admission releases it
    EXPECT_EQ(gate.in_flight(), 1u);
  }
  EXPECT_EQ(gate.in_flight(), 0u);
}

TEST(ReembedGate, HeldCutoverRefusesNewWritesAndWaitsForAdmittedOnes) {
  ReembedGate gate;
  auto running = gate.enter();
  ASSERT_TRUE(running);

  std::atomic<bool> hold_returned{false};
  bool drained = false;
  // Filled by the driver thread but ended by the main thread. Neither this nor drained needs a
  // lock, because the main thread touches them only after join.
  std::optional<CutoverHoldForTest> hold;
  // The hold blocks until running is released, so it needs its own thread. The main thread then
  // spins until the cutover shows; without that, its enter() could run before the gate closes and
  // be admitted.
  std::thread driver([&] {
    hold.emplace(gate.hold_cutover_for_test(10s, &drained));
    hold_returned = true;
  });
  while (!gate.cutover_in_progress()) std::this_thread::yield();
  EXPECT_FALSE(gate.enter().has_value());  // closed for new writers
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(hold_returned.load());  // still waiting for the admitted write
  running.reset();
  driver.join();
  EXPECT_TRUE(drained);
  // Draining does not reopen the gate; it stays closed for as long as the hold object lives.
  EXPECT_FALSE(gate.enter().has_value());
  hold.reset();  // the cutover ends: the gate admits again
  EXPECT_FALSE(gate.cutover_in_progress());
  EXPECT_TRUE(gate.enter().has_value());
}

TEST(ReembedGate, HoldTimesOutButStaysClosed) {
  ReembedGate gate;
  auto stuck = gate.enter();
  // Starts as true so that the false checked below must have been written by the hold itself.
  bool drained = true;
  auto hold = gate.hold_cutover_for_test(20ms, &drained);
  EXPECT_FALSE(drained);
  EXPECT_TRUE(gate.cutover_in_progress());
  EXPECT_FALSE(gate.enter().has_value());
}

TEST(ReembedState, ParseTable) {
  struct Case {
    const char* name;
    const char* json;
    // nullopt means the parser must reject the whole document; otherwise every field of the state
    // is compared.
    std::optional<ReembedState> want;
  };
  ReembedState completed3;
  completed3.generation = 3;
  completed3.phase = ReembedPhase::Completed;
  ReembedState full;
  full.generation = 7;
  full.phase = ReembedPhase::Swapping;
  full.old_embedder = "blake3:ab";
  full.new_embedder_name = "potion-base-8M";
  full.old_dim = 64;
  // The JSON gives 1709596800.5, so this also pins that the fraction is dropped.
  full.started_at_unix = 1709596800;
  full.write_policy_pause = true;
  // Only generation and phase are required. A wrong type or a negative number in another field
  // falls back to that field's default: old_dim -1 becomes no value, started_at_unix -5 becomes 0,
  // and "pause" does not match the case-sensitive "Pause".
  ReembedState defaults_for_mistyped = full;
  defaults_for_mistyped.old_embedder.clear();
  defaults_for_mistyped.new_embedder_name.clear();
  defaults_for_mistyped.old_dim.reset();
  defaults_for_mistyped.started_at_unix = 0;
  defaults_for_mistyped.write_policy_pause = false;
  ReembedState huge_start = completed3;
  // 1e30 is far above the 64-bit maximum of about 1.8e19. Converting such a double directly to an
  // integer is undefined in C++, so the parser has to clamp it.
  huge_start.started_at_unix = std::numeric_limits<std::uint64_t>::max();

  const Case kCases[] = {
      {"completed is still in flight", R"({"generation":3,"phase":"Completed"})", completed3},
      {"all fields",
       R"({"generation":7,"phase":"Swapping","old_embedder":"blake3:ab","new_embedder_name":"potion-base-8M",)"
       R"("old_dim":64,"started_at_unix":1709596800.5,"write_policy":"Pause"})",
       full},
      {"mistyped optional fields take defaults",
       R"({"generation":7,"phase":"Swapping","old_embedder":1,"new_embedder_name":null,"old_dim":-1,)"
       R"("started_at_unix":-5,"write_policy":"pause"})",
       defaults_for_mistyped},
      {"start past u64 saturates", R"({"generation":3,"phase":"Completed","started_at_unix":1e30})", huge_start},
      {"lower-case phase", R"({"generation":3,"phase":"completed"})", std::nullopt},
      {"unknown phase", R"({"generation":3,"phase":"Paused"})", std::nullopt},
      {"no generation", R"({"phase":"Encoding"})", std::nullopt},
      {"negative generation", R"({"generation":-1,"phase":"Encoding"})", std::nullopt},
      {"fractional generation", R"({"generation":1.5,"phase":"Encoding"})", std::nullopt},
      {"string generation", R"({"generation":"3","phase":"Encoding"})", std::nullopt},
      {"no phase", R"({"generation":3})", std::nullopt},
      {"not json", "not json", std::nullopt},
      {"not an object", "[1,2]", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_reembed_state(c.json), c.want);
  }
  for (const char* phase : {"Probing", "Encoding", "Rebuilding", "Swapping", "Verifying", "Completed", "Aborted"}) {
    EXPECT_EQ(reembed_phase_name(parse_reembed_phase(phase)), phase);
  }
  // Pins the numeric value as well as the name: 6 is the zero-based place of "Aborted" in the list
  // above.
  EXPECT_EQ(static_cast<int>(parse_reembed_phase("Aborted")), 6);
  EXPECT_EQ(parse_reembed_phase(""), ReembedPhase::Unknown);
}

TEST(ReembedState, ReadFromMeta) {
  auto conn = Connection::open_rw(":memory:");
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT)"));
  // The table exists but has no row yet; the next step covers a row whose value is NULL. Both mean
  // no reembed.
  EXPECT_FALSE(reembed_in_flight(*conn));
  ASSERT_TRUE(conn->exec("INSERT INTO meta VALUES ('reembed_state', NULL)"));
  EXPECT_FALSE(reembed_in_flight(*conn));
  ASSERT_TRUE(conn->exec(
      R"(UPDATE meta SET value = '{"generation":3,"phase":"Completed"}' WHERE key = 'reembed_state')"));
  const auto st = reembed_in_flight(*conn);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->generation, 3u);
  // A read that fails (no meta table) still reads as no reembed, but is said out loud; an
  // absent key is no failure and stays quiet.
  diag::CaptureSink sink;
  const std::string kReadFailed = "reading meta reembed_state failed; taken as no reembed in flight";
  // Each plain :memory: connection is its own database, so the meta table created above does not
  // exist here.
  auto broken = Connection::open_rw(":memory:");
  ASSERT_TRUE(broken);
  EXPECT_FALSE(reembed_in_flight(*broken));
  auto warned = sink.find(kReadFailed);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, diag::Level::Warn);
  EXPECT_NE(std::get<std::string>(*diag::field(warned[0], "error")).find("no such table: meta"), std::string::npos);
  ASSERT_TRUE(broken->exec("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT)"));
  EXPECT_FALSE(reembed_in_flight(*broken));
  // Still the one warning from the failed read; the lookup of an absent key added none.
  EXPECT_EQ(sink.find(kReadFailed).size(), 1u);
}

TEST(ReembedState, RefreshSkipsRowsWhoseTextChanged) {
  EngineRef e = testing_support::open_memory_engine(4);
  auto w = e->lock_writer();
  ASSERT_TRUE(w->exec(
      "INSERT INTO memories (rid, text, embedding_model, embedding_generation, created_at, updated_at, last_access) "
      "VALUES ('r1','one','old',0,1.0,1.0,1.0),('r2','two edited','old',0,1.0,1.0,1.0),"
      "('r3','three','old',0,1.0,1.0,1.0);"));
  // Each item carries the text its vector was made from. The stored r2 reads 'two edited' while
  // its item says 'two', so that vector is stale and must be skipped, giving 2 refreshed and 1
  // skipped.
  const std::vector<RefreshedEmbedding> items = {
      {"r1", "one", {1, 2, 3, 4}}, {"r2", "two", {5, 6, 7, 8}}, {"r3", "three", {9, 10, 11, 12}}};
  std::uint64_t refreshed = 0, skipped = 0;
  ASSERT_TRUE(store_refreshed_embedding(w, items, "new-model", 4, 99.5, refreshed, skipped));
  EXPECT_EQ(refreshed, 2u);
  EXPECT_EQ(skipped, 1u);
  {
    auto stmt = w->prepare("SELECT rid, embedding_model, embedding_generation, updated_at FROM memories ORDER BY rid");
    ASSERT_TRUE(stmt);
    // The skipped r2 must keep its old model, generation and timestamp, so nothing marks it as
    // refreshed.
    const std::vector<std::tuple<std::string, std::string, std::int64_t, double>> want = {
        {"r1", "new-model", 4, 99.5}, {"r2", "old", 0, 1.0}, {"r3", "new-model", 4, 99.5}};
    for (const auto& row : want) {
      ASSERT_TRUE(*stmt->step());
      EXPECT_EQ(std::make_tuple(stmt->text(0), stmt->text(1), stmt->int64(2), stmt->real(3)), row);
    }
  }

  // A database error stops the run and is returned.
  ASSERT_TRUE(w->exec("CREATE TEMP TRIGGER refuse BEFORE UPDATE ON memories BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  EXPECT_FALSE(store_refreshed_embedding(w, items, "m", 5, 1.0, refreshed, skipped));
}

}  // namespace
}  // namespace velmoradb
