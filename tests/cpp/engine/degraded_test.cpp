/*
 * Checks how an engine records that it is running impaired, and what takes that mark away again.
 * One part drives a DegradedState by hand. The rest injects a fault through a test hook, either a
 * worker turn that throws or an index publish that fails, and reads the reason back through
 * stats() and the captured diagnostics. Both fault tests end with the action that clears their
 * cause: a new set of workers for an ended thread, a rebuild from SQL for a vector that missed the
 * index.
 */
#include "engine/degraded.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/diag.hpp"
#include "engine/engine.hpp"
#include "engine/index/indices.hpp"
#include "engine/background/materializer.hpp"
#include "engine/write/record.hpp"
#include "engine/write/record_batch.hpp"
#include "engine/open/stats.hpp"
#include "support/engine_support.hpp"
#include "support/test_support.hpp"
#include "vector/delta_index.hpp"

namespace velmoradb {
namespace {

using testing_support::wait_until;

std::optional<std::string> degraded_of(VelmoraDB& e) {
  auto s = stats(e);
  // A non-fatal check, because a fatal gtest assertion cannot be used in a function that returns a
  // value. A failed stats call therefore also gives nullopt, but the test has failed by then.
  EXPECT_TRUE(s) << s.error().message;
  return s ? s->degraded : std::nullopt;
}

RecordInput input(std::size_t dim, float seed) {
  RecordInput in;
  in.text = "Bought milk at the shop.";
  in.embedding.resize(dim);
  // The seed shifts the sine's phase by 7 per unit: seed 1 starts at sin(7), seed 2 at sin(14).
  // The two records of a batch thus share their text but not their vector.
  for (std::size_t idx = 0; idx < dim; ++idx) in.embedding[idx] = std::sin(seed * 7.0f + static_cast<float>(idx));
  return in;
}

// Removes the worker hook however the test ends.
struct WorkerHookScope {
  explicit WorkerHookScope(std::function<void(std::string_view)> hook) { set_worker_turn_hook_for_test(std::move(hook)); }
  ~WorkerHookScope() { set_worker_turn_hook_for_test({}); }
  // A copy's destructor would remove the hook while the first scope still needs it.
  WorkerHookScope(const WorkerHookScope&) = delete;
  WorkerHookScope& operator=(const WorkerHookScope&) = delete;
};

TEST(DegradedState, KeepsTheFirstReasonPerCauseAndClearsByCause) {
  DegradedState d;
  EXPECT_EQ(d.reason(), std::nullopt);
  // The worker is marked first, yet its reason is expected last, so the order cannot come from the
  // time of marking.
  d.mark(DegradedCause::BackgroundWorker, "worker ended");
  d.mark(DegradedCause::VectorIndex, "vector missing");
  d.mark(DegradedCause::VectorIndex, "another vector missing");
  EXPECT_EQ(d.reason(), "vector missing; worker ended") << "cause order, first reason of each";
  d.clear(DegradedCause::VectorIndex);
  EXPECT_EQ(d.reason(), "worker ended");
  d.clear(DegradedCause::BackgroundWorker);
  EXPECT_EQ(d.reason(), std::nullopt);
}

TEST(DegradedState, AMarkAfterTheRepairStartedStays) {
  DegradedState d;
  d.mark(DegradedCause::VectorIndex, "before the repair");
  // This value stands for the moment a repair reads its rows. The second mark comes later, so a
  // clear that passes at_read must leave the state alone, while one that passes the current epoch
  // succeeds.
  const std::uint64_t at_read = d.epoch(DegradedCause::VectorIndex);
  d.mark(DegradedCause::VectorIndex, "after the repair read");
  d.clear_unless_marked_since(DegradedCause::VectorIndex, at_read);
  EXPECT_TRUE(d.reason().has_value());
  d.clear_unless_marked_since(DegradedCause::VectorIndex, d.epoch(DegradedCause::VectorIndex));
  EXPECT_EQ(d.reason(), std::nullopt);
}

// A background thread that ends on an exception is reported and leaves the engine degraded
// until a new set of workers starts; the other threads keep running.
TEST(DegradedWorkers, AThreadKilledByAnExceptionShowsInStats) {
  const char* const kThreads[] = {"velmoradb-materializer-0", "velmoradb-compactor"};
  for (const char* victim : kThreads) {
    SCOPED_TRACE(victim);
    EngineRef e = testing_support::open_memory_engine(8);
    diag::CaptureSink sink;
    std::atomic<int> survivor_turns{0};
    {
      // Locals go in reverse order, so the workers object is destroyed before the hook is removed,
      // and survivor_turns, which the hook captures by reference, outlives both.
      WorkerHookScope hook([victim, &survivor_turns](std::string_view name) {
        if (name == victim) throw std::runtime_error("injected worker fault");
        if (name == "velmoradb-materializer-1") survivor_turns.fetch_add(1);
      });
      BackgroundWorkers w = start_background_workers(e, 2);
      ASSERT_TRUE(wait_until([&] { return degraded_of(*e).has_value(); }));
      const std::optional<std::string> reason = degraded_of(*e);
      EXPECT_EQ(reason, std::string(victim) + " ended: injected worker fault");
      // Counted once the engine is already degraded, so a higher count later proves that the
      // second materializer took turns after the victim ended.
      const int turns_then = survivor_turns.load();
      EXPECT_TRUE(wait_until([&] { return survivor_turns.load() > turns_then; })) << "the other workers go on";

      auto ended = sink.find("background worker ended on an exception");
      ASSERT_EQ(ended.size(), 1u);
      EXPECT_EQ(ended[0].level, diag::Level::Error);
      EXPECT_EQ(ended[0].target, "velmoradb::engine::materializer");
      EXPECT_EQ(std::get<std::string>(*diag::field(ended[0], "thread")), victim);
      EXPECT_EQ(std::get<std::string>(*diag::field(ended[0], "error")), "injected worker fault");
      EXPECT_EQ(sink.find("engine degraded").size(), 1u);
    }
    // A rebuild of the vector index does not bring a thread back.
    ASSERT_TRUE(rebuild_vec_index(*e));
    EXPECT_TRUE(degraded_of(*e).has_value());
    // A new set replaces the thread that ended.
    BackgroundWorkers again = start_background_workers(e, 2);
    // The mark is gone as soon as the start call returns. The throwing hook went with the block
    // above, so the new thread of the same name does not fail again.
    EXPECT_EQ(degraded_of(*e), std::nullopt);
  }
}

// A committed record whose vector could not be published is durable but not searchable: the
// engine says so until a rebuild from SQL has put the vector back.
TEST(DegradedPublish, AVectorThatMissedTheIndexMarksTheEngineUntilARebuild) {
  struct Case {
    const char* name;
    std::function<bool(VelmoraDB&)> write;  // true when the write reported success
  };
  const Case kCases[] = {
      {"direct", [](VelmoraDB& e) { return record(e, input(8, 1.0f)).has_value(); }},
      {"batch",
       [](VelmoraDB& e) {
         const std::vector<RecordInput> batch = {input(8, 1.0f), input(8, 2.0f)};
         return record_batch(e, batch).has_value();
       }},
  };
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.name);
    EngineRef e = testing_support::open_memory_engine(8);
    const std::shared_ptr<DeltaIndex> index = e->current_search_state()->index;
    // The hook answers true whatever it is asked about, so no vector of the write gets published.
    index->set_publish_fault_for_test([](std::string_view) { return true; });
    diag::CaptureSink sink;

    ASSERT_TRUE(tc.write(*e)) << "the rows committed; the caller is not told otherwise";
    const std::optional<std::string> reason = degraded_of(*e);
    ASSERT_TRUE(reason.has_value());
    EXPECT_NE(reason->find("unsearchable until the index is rebuilt from SQL"), std::string::npos) << *reason;
    EXPECT_EQ(index->len(), 0u) << "nothing reached the index";
    EXPECT_FALSE(sink.find("engine degraded").empty());

    index->set_publish_fault_for_test({});
    auto rebuilt = rebuild_vec_index(*e);
    ASSERT_TRUE(rebuilt) << rebuilt.error().message;
    // The direct case stores one row and the batch case two, hence a lower bound.
    EXPECT_GE(*rebuilt, 1u);
    EXPECT_EQ(degraded_of(*e), std::nullopt);
  }
}

}  // namespace
}  // namespace velmoradb
