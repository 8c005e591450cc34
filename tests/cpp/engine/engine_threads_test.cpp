// Every thread an engine starts (workers, lane workers, the closing-writes pass, checkpoints, the
// embedding pool) carries a "velmoradb-" name: an unnamed thread shows its creator's name, which
// for one started on the main thread is the program's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/machine_load.hpp"
#include "engine/background/materializer.hpp"
#include "engine/engine.hpp"
#include "engine/recall/recall.hpp"
#include "engine/write/record.hpp"
#include "support/engine_support.hpp"
#include "support/test_support.hpp"

namespace velmoradb {
namespace {

using testing_support::open_engine_for_test;
using testing_support::TempDir;
using testing_support::thread_names;
using testing_support::thread_names_by_id;
using testing_support::wait_until;

TEST(EngineThreads, EveryThreadAnEngineStartsIsNamed) {
  TempDir dir;
  EngineRef e = open_engine_for_test((dir.path() / "store.db").string(), 4);
  BackgroundWorkers workers = start_background_workers(e, 2);
  for (int n = 0; n < 8; ++n) {
    RecordInput in;
    in.text = "memory number " + std::to_string(n) + " about the garden";
    in.embedding = {1.0f, static_cast<float>(n), 0.5f, 0.25f};
    ASSERT_TRUE(record(*e, in));
  }
  // Lanes beside the search on any machine, and a recall that writes (the closing-writes pass).
  set_concurrent_lanes_for_test(true);
  set_load_average_for_test(std::nullopt);
  RecallQuery q = RecallQuery::make({1.0f, 1.0f, 0.5f, 0.25f}, 5);
  q.query_text = "garden memory";
  auto found = recall(*e, q);
  clear_load_average_for_test();
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_FALSE(found->empty());
  EXPECT_TRUE(wait_until([] { return thread_names().count("velmoradb-close") == 1; }));
  // ThreadSanitizer's runtime starts one thread of its own at the first thread the program
  // creates; it carries the program's name like any thread nobody named.
#if defined(__SANITIZE_THREAD__)
  const std::string program = thread_names_by_id().at(::getpid());
  bool runtime_thread_seen = false;
#endif
  for (const auto& [tid, name] : thread_names_by_id()) {
    if (tid == ::getpid()) continue;  // the test program's own thread
#if defined(__SANITIZE_THREAD__)
    if (name == program && !runtime_thread_seen) {
      runtime_thread_seen = true;
      continue;
    }
#endif
    EXPECT_EQ(name.rfind("velmoradb-", 0), 0u) << "thread " << tid << " is named " << name;
  }
  workers.stop();
}

}  // namespace
}  // namespace velmoradb
