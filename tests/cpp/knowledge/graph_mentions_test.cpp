// Mention lookups in the graph index go through the first-token lists; they must find exactly
// the nodes a test of every node would find, in node-id order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "knowledge/graph_index.hpp"
#include "knowledge/words.hpp"

namespace velmoradb {
namespace {

std::vector<std::uint32_t> every_node_oracle(const GraphIndex& g, const std::vector<std::string>& tokens) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t node = 0; node < g.node_count(); ++node)
    if (contains_token_phrase(g.names[node], tokens)) out.push_back(node);
  return out;
}

TEST(GraphMentions, FirstTokenListsFindWhatEveryNodeTestFinds) {
  GraphIndex g;
  // Created through each update, so every road into the lists is covered.
  for (const char* name : {"Acme Corp", "Acme", "acme labs", "O'Brien", "Zoë Ångström", "!!", "R2-D2", "Plan A"})
    graph_index_add_entity(g, name, "unknown");
  graph_index_add_edge(g, "Corp Acme", "Malmö", 0.5f);
  graph_index_link_memory(g, "m1", "labs");
  graph_index_node(g, "ACME CORP", "tech", 3);
  graph_index_add_entity(g, "Acme", "person");  // an existing node: no second list entry
  ASSERT_EQ(g.first_token_nodes.at("acme").size(), 4u);  // Acme Corp, Acme, acme labs, ACME CORP
  EXPECT_FALSE(g.first_token_nodes.contains(""));

  const char* texts[] = {
      "acme-corp's lab: ACME, labs and o brien",
      "Zoë Ångström visited Malmö with R2 D2",
      "corp acme! plan a, plan b",
      "!! nothing ?!",
      "",
      "acme acme corp corp acme",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const std::vector<std::string> tokens = tokenize_words(text);
    EXPECT_EQ(graph_index_mentioned_nodes(g, tokens), every_node_oracle(g, tokens));
  }
  const std::vector<std::string> tokens = tokenize_words("acme-corp's lab: ACME, labs and o brien");
  std::vector<std::string> found;
  for (const GraphMention& m : graph_index_find_mentions(g, tokens)) found.push_back(m.name);
  EXPECT_EQ(found, (std::vector<std::string>{"Acme Corp", "Acme", "acme labs", "O'Brien", "labs", "ACME CORP"}));
}

}  // namespace
}  // namespace velmoradb
