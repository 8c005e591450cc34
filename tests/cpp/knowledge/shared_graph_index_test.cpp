// The graph index's owner: a handle holds the lock for as long as it lives, so a writer waits
// for every reader (and a reader for the writer), and a replaced index is what the next reader
// sees.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "knowledge/shared_graph_index.hpp"

namespace velmoradb {
namespace {

using namespace std::chrono_literals;

// Runs `take` on another thread while `held` (a handle of this thread) lives: it must not get
// through until the handle is dropped.
template <class Held, class Take>
void expect_waits_for(Held held, Take take) {
  std::atomic<bool> through{false};
  std::thread other([&] {
    take();
    through = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(through.load()) << "the other thread got the lock while this thread's handle lived";
  { Held dropped = std::move(held); }
  other.join();
  EXPECT_TRUE(through.load());
}

TEST(SharedGraphIndex, AHandleHoldsTheLockUntilItGoes) {
  SharedGraphIndex graph;
  expect_waits_for(graph.read(), [&] { graph_index_add_entity(*graph.write(), "Ada", "person"); });
  expect_waits_for(graph.write(), [&] { (void)graph.read()->node_count(); });
  expect_waits_for(graph.write(), [&] { graph.replace(GraphIndex{}); });
  // Readers share the lock: a second one gets through while the first lives.
  const SharedGraphIndex::Reader first = graph.read();
  std::thread second([&] { EXPECT_EQ(graph.read()->node_count(), 0u); });
  second.join();
}

TEST(SharedGraphIndex, ReplaceInstallsTheBuiltIndex) {
  SharedGraphIndex graph;
  graph_index_add_entity(*graph.write(), "Ada", "person");
  GraphIndex built;
  graph_index_add_entity(built, "Bo", "person");
  graph_index_add_edge(built, "Bo", "Cy", 0.5f);
  graph.replace(std::move(built));
  const SharedGraphIndex::Reader g = graph.read();
  EXPECT_FALSE(g->name_to_node.contains("Ada"));
  EXPECT_EQ(g->node_count(), 2u);
  EXPECT_EQ(g->relation_count(), 1u);
}

}  // namespace
}  // namespace velmoradb
