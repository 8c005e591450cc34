#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "knowledge/graph_index.hpp"

namespace velmoradb {
namespace {

using Entries = std::vector<std::pair<std::uint32_t, float>>;

TEST(GraphIndexUpdates, NodesAreDenseAndAnExistingNodeIsLeftAsItIs) {
  GraphIndex g;
  EXPECT_EQ(graph_index_node(g, "Alice", "person", 3), 0u);
  EXPECT_EQ(graph_index_node(g, "Acme", "organization", 1), 1u);
  EXPECT_EQ(graph_index_node(g, "Alice", "tech", 9), 0u);
  EXPECT_EQ(g.entity_types[0], "person");
  EXPECT_EQ(g.mention_counts[0], 3u);
  EXPECT_EQ(g.node_count(), 2u);
  EXPECT_EQ(g.name_to_node.size(), 2u);
  // Names are exact bytes: another case is another node.
  EXPECT_EQ(graph_index_node(g, "alice", "unknown", 0), 2u);
}

TEST(GraphIndexUpdates, AddEntityCountsAndFillsOnlyAnUnknownType) {
  GraphIndex g;
  graph_index_add_entity(g, "Ada", "unknown");
  EXPECT_EQ(g.mention_counts[0], 1u);
  graph_index_add_entity(g, "Ada", "person");
  graph_index_add_entity(g, "Ada", "tech");
  EXPECT_EQ(g.entity_types[0], "person");
  EXPECT_EQ(g.mention_counts[0], 3u);
  graph_index_add_entity(g, "Bo", "unknown");
  graph_index_add_entity(g, "Bo", "");  // an empty type replaces "unknown" too
  EXPECT_EQ(g.entity_types[1], "");
}

TEST(GraphIndexUpdates, AnEdgeIsStoredOnceEachSideWithTheLatestWeightAtTheEnd) {
  GraphIndex g;
  graph_index_add_edge(g, "A", "B", 0.5f);
  graph_index_add_edge(g, "A", "C", 0.25f);
  graph_index_add_edge(g, "B", "A", 0.75f);
  EXPECT_EQ(g.adjacency[0], (Entries{{2, 0.25f}, {1, 0.75f}}));
  EXPECT_EQ(g.adjacency[1], (Entries{{0, 0.75f}}));
  EXPECT_EQ(g.adjacency[2], (Entries{{0, 0.25f}}));
  EXPECT_EQ(g.relation_count(), 2u);
  EXPECT_EQ(g.entity_types[2], "unknown");
  EXPECT_EQ(g.mention_counts[2], 0u);
}

TEST(GraphIndexUpdates, MemoryLinksStaySymmetricWithoutDuplicates) {
  GraphIndex g;
  graph_index_add_entity(g, "Ada", "person");
  graph_index_link_memory(g, "r1", "Ada");
  graph_index_link_memory(g, "r1", "Ada");
  graph_index_link_memory(g, "r1", "Bob");  // a new node of unknown type
  graph_index_link_memory(g, "r2", "Ada");
  EXPECT_EQ(g.rid_to_nodes.at("r1"), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(g.node_memories[0], (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(g.entity_types[1], "unknown");

  graph_index_unlink_memory(g, "r1");
  graph_index_unlink_memory(g, "never-linked");
  EXPECT_FALSE(g.rid_to_nodes.contains("r1"));
  EXPECT_EQ(g.node_memories[0], (std::vector<std::string>{"r2"}));
  EXPECT_TRUE(g.node_memories[1].empty());
  EXPECT_EQ(g.node_count(), 2u);  // nodes stay
}

}  // namespace
}  // namespace velmoradb
