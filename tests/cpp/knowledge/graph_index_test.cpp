#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <set>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/diag.hpp"
#include "knowledge/graph_index.hpp"
#include "knowledge/words.hpp"
#include "support/test_support.hpp"

namespace velmoradb {
namespace {

using Entries = std::vector<std::pair<std::uint32_t, float>>;
using Nodes = std::vector<std::uint32_t>;

Nodes nodes_of(const GraphIndex& g, std::string_view rid) {
  const std::span<const std::uint32_t> nodes = g.nodes_of_memory(rid);
  return Nodes(nodes.begin(), nodes.end());
}

// Every linked memory's nodes, by rid (memories whose links were all dropped left out), and every
// node's memories, as rids: the links as readers see them, whatever slots hold them.
std::map<std::string, Nodes> links_by_rid(const GraphIndex& g) {
  std::map<std::string, Nodes> out;
  for (std::uint32_t slot = 0; slot < g.memory_rids.size(); ++slot) {
    const std::span<const std::uint32_t> nodes = g.nodes_of_slot(slot);
    if (!nodes.empty()) out.emplace(std::string(g.memory_rids.text(slot)), Nodes(nodes.begin(), nodes.end()));
  }
  return out;
}
std::vector<std::vector<std::string>> memories_by_node(const GraphIndex& g) {
  std::vector<std::vector<std::string>> out;
  for (std::uint32_t node = 0; node < g.node_count(); ++node) out.push_back(graph_index_memories_of_node(g, node));
  return out;
}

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
  EXPECT_EQ(nodes_of(g, "r1"), (Nodes{0, 1}));
  EXPECT_EQ(graph_index_memories_of_node(g, 0), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(g.entity_types[1], "unknown");

  graph_index_unlink_memory(g, "r1");
  graph_index_unlink_memory(g, "never-linked");
  EXPECT_TRUE(nodes_of(g, "r1").empty());
  EXPECT_EQ(graph_index_memories_of_node(g, 0), (std::vector<std::string>{"r2"}));
  EXPECT_TRUE(graph_index_memories_of_node(g, 1).empty());
  EXPECT_EQ(g.node_count(), 2u);  // nodes stay
  // A memory linked again after its unlink has its new links alone, in their new order.
  graph_index_link_memory(g, "r1", "Bob");
  graph_index_link_memory(g, "r1", "Ada");
  EXPECT_EQ(nodes_of(g, "r1"), (Nodes{1, 0}));
  EXPECT_EQ(graph_index_memories_of_node(g, 0), (std::vector<std::string>{"r2", "r1"}));
}


// The links as they were held before memories had slots (a rid string in every link), driven by
// the same random links and unlinks, over rids that come back after their unlink: every read
// by rid and by node must give the same lists in the same order.
TEST(GraphIndexUpdates, SlotsReadAsRidStringLinksThroughRandomLinksAndUnlinks) {
  struct StringLinks {
    std::vector<std::vector<std::string>> node_memories;
    std::unordered_map<std::string, std::vector<std::uint32_t>> rid_to_nodes;
  };
  for (const unsigned seed : {1u, 2u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    GraphIndex g;
    StringLinks old;
    const std::vector<std::string> names = {"Ada", "Bob", "Cy", "Dee", "Eve", "Flo"};
    std::vector<std::string> rids;
    for (int idx = 0; idx < 40; ++idx) rids.push_back("r" + std::to_string(idx * 7 % 40));
    for (int step = 0; step < 3000; ++step) {
      const std::string& rid = rids[rng() % rids.size()];
      if (rng() % 4 == 0) {
        graph_index_unlink_memory(g, rid);
        if (auto it = old.rid_to_nodes.find(rid); it != old.rid_to_nodes.end()) {
          for (std::uint32_t node : it->second) std::erase(old.node_memories[node], rid);
          old.rid_to_nodes.erase(it);
        }
        continue;
      }
      const std::string& name = names[rng() % names.size()];
      graph_index_link_memory(g, rid, name);
      const std::uint32_t node = g.name_to_node.at(name);
      if (old.node_memories.size() <= node) old.node_memories.resize(node + 1);
      std::vector<std::uint32_t>& nodes = old.rid_to_nodes[rid];
      if (std::find(nodes.begin(), nodes.end(), node) != nodes.end()) continue;
      nodes.push_back(node);
      old.node_memories[node].push_back(rid);
    }
    GraphExpansionMap expansion;
    for (std::size_t idx = 0; idx < names.size(); ++idx)
      expansion[names[idx]] = {static_cast<std::uint8_t>(idx % 3), 1.0 / static_cast<double>(idx + 1)};
    for (const std::string& rid : rids) {
      SCOPED_TRACE(rid);
      const auto it = old.rid_to_nodes.find(rid);
      EXPECT_EQ(nodes_of(g, rid), it == old.rid_to_nodes.end() ? Nodes{} : it->second);
      double best = 0.0;
      if (it != old.rid_to_nodes.end())
        for (std::uint32_t node : it->second) {
          const auto& [hops, score] = expansion.at(g.names[node]);
          best = std::max(best, score / std::pow(4.0, hops));
        }
      EXPECT_EQ(graph_index_proximity(g, rid, expansion), best);
    }
    for (std::uint32_t node = 0; node < g.node_count(); ++node) {
      EXPECT_EQ(graph_index_memories_of_node(g, node), old.node_memories[node]);
      std::vector<std::string> sorted = old.node_memories[node];
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(graph_index_memories_of_entities(g, std::vector<std::string>{g.names[node]}), sorted);
    }
  }
}

// --- reads ---

// A -(0.5)- B -(0.25)- C -(1.0)- D, plus the memory m-c linked to C only and m-none to nothing.
GraphIndex chain() {
  GraphIndex g;
  graph_index_add_edge(g, "A", "B", 0.5f);
  graph_index_add_edge(g, "B", "C", 0.25f);
  graph_index_add_edge(g, "C", "D", 1.0f);
  graph_index_link_memory(g, "m-c", "C");
  graph_index_node(g, "Lonely", "unknown", 0);
  return g;
}

using Expansion = std::vector<GraphExpansionEntry>;
using Strings = std::vector<std::string>;

TEST(GraphIndexExpand, BreadthFirstWithHopAndResultLimits) {
  const GraphIndex g = chain();
  struct Case {
    const char* name;
    Strings seeds;
    std::uint8_t hops;
    std::size_t limit;
    Expansion want;
  };
  const Case cases[] = {
      // C is reached at the hop limit, so it is not queued and D stays out.
      {"chain_two_hops", {"A"}, 2, 30, {{"A", 0, 1.0}, {"B", 1, 0.5}, {"C", 2, 0.125}}},
      {"unknown_seeds", {"Nobody", "a"}, 2, 30, {}},
      {"seed_named_twice", {"A", "Nobody", "A"}, 1, 30, {{"A", 0, 1.0}, {"B", 1, 0.5}}},
      {"zero_hops_keeps_every_seed_past_the_limit", {"A", "D", "Lonely"}, 0, 1,
       {{"A", 0, 1.0}, {"D", 0, 1.0}, {"Lonely", 0, 1.0}}},
      {"limit_one_with_two_seeds", {"A", "D"}, 2, 1, {{"A", 0, 1.0}, {"D", 0, 1.0}}},
      {"limit_cuts_inside_a_list", {"B"}, 2, 2, {{"B", 0, 1.0}, {"A", 1, 0.5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(graph_index_expand(g, c.seeds, c.hops, c.limit), c.want);
  }
}

TEST(GraphIndexExpand, ANodeKeepsTheScoreOfItsFirstDiscovery) {
  GraphIndex g;
  graph_index_add_edge(g, "S", "Weak", 0.1f);
  graph_index_add_edge(g, "S", "Strong", 0.9f);
  graph_index_add_edge(g, "Weak", "T", 1.0f);
  graph_index_add_edge(g, "Strong", "T", 1.0f);
  const Expansion got = graph_index_expand(g, Strings{"S"}, 2, 30);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3].name, "T");
  EXPECT_EQ(got[3].hops, 2);
  EXPECT_DOUBLE_EQ(got[3].score, static_cast<double>(0.1f));  // through Weak, found first, not 0.9
}

TEST(GraphIndexProximity, BestHopDiscountedScoreOverTheMemorysEntities) {
  GraphIndex g = chain();
  const GraphExpansionMap map = graph_expansion_map(graph_index_expand(g, Strings{"A"}, 2, 30));
  EXPECT_EQ(graph_index_proximity(g, "m-c", map), 0.0078125);  // 0.125 / 4^2
  EXPECT_EQ(graph_index_proximity(g, "m-none", map), 0.0);
  EXPECT_EQ(graph_index_proximity(g, "m-c", GraphExpansionMap{}), 0.0);
  graph_index_link_memory(g, "m-c", "B");  // a better entity of the same memory wins
  EXPECT_EQ(graph_index_proximity(g, "m-c", map), 0.125);
  // A NaN or negative score never becomes the result.
  GraphExpansionMap odd{{"B", {0, std::nan("")}}, {"C", {0, -1.0}}};
  EXPECT_EQ(graph_index_proximity(g, "m-c", odd), 0.0);
}

TEST(GraphIndexReads, MentionsTypesAndMemoryUnions) {
  GraphIndex g;
  graph_index_node(g, "Ada Lovelace", "person", 4);
  graph_index_node(g, "Ada", "person", 2);
  graph_index_node(g, "Art", "unknown", 1);
  graph_index_node(g, "Acme", "organization", 7);
  graph_index_node(g, "!!", "unknown", 1);  // no tokens: never matches

  const Strings tokens = tokenize_words("Yesterday ada Lovelace, the artist, joined ACME!!");
  EXPECT_EQ(graph_index_find_mentions(g, tokens),
            (std::vector<GraphMention>{{"Ada Lovelace", "person", 4}, {"Ada", "person", 2}, {"Acme", "organization", 7}}));
  EXPECT_TRUE(graph_index_find_mentions(g, Strings{}).empty());

  EXPECT_EQ(graph_index_entity_type(g, "Acme"), "organization");
  EXPECT_EQ(graph_index_entity_type(g, "acme"), std::nullopt);
  EXPECT_EQ(graph_index_entities_by_type(g, "person"), (Strings{"Ada Lovelace", "Ada"}));
  EXPECT_TRUE(graph_index_entities_by_type(g, "Person").empty());

  graph_index_link_memory(g, "r2", "Acme");
  graph_index_link_memory(g, "r2", "Ada");
  graph_index_link_memory(g, "r1", "Ada");
  graph_index_link_memory(g, "r3", "Art");
  EXPECT_EQ(graph_index_entities_of_memory(g, "r2"), (Strings{"Acme", "Ada"}));
  EXPECT_TRUE(graph_index_entities_of_memory(g, "unknown").empty());

  Strings names = graph_index_entities_of_memories(g, Strings{"r1", "r2", "unknown"});
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Strings{"Acme", "Ada"}));
  EXPECT_EQ(graph_index_memories_of_entities(g, Strings{"Acme", "Ada", "Nobody", "Art"}), (Strings{"r1", "r2", "r3"}));
}

// The mention search passes names over by their first token before the phrase test; the result
// must be exactly the phrase test's over every node.
TEST(GraphIndexReads, MentionsMatchThePhraseTestOverEveryNode) {
  const char* words[] = {"ada", "Ada", "ADA", "lovelace", "Zoë", "zoë", "ÅSA", "åsa", "x1", "7", "-", "  ", "o'neil", "Ünal"};
  std::mt19937 rng(7);
  GraphIndex g;
  for (int idx = 0; idx < 400; ++idx) {
    std::string name;
    const int parts = 1 + static_cast<int>(rng() % 3);
    for (int part = 0; part < parts; ++part) {
      if (part > 0) name += (rng() % 2) ? " " : "-";
      name += words[rng() % std::size(words)];
    }
    graph_index_node(g, name, "unknown", 1);
  }
  const char* queries[] = {"ada lovelace met zoë", "ÅSA and o'neil x1", "7 - ünal", "", "Lovelace ADA ada"};
  for (const char* query : queries) {
    SCOPED_TRACE(query);
    const Strings tokens = tokenize_words(query);
    std::vector<GraphMention> want;
    for (std::size_t node = 0; node < g.names.size(); ++node)
      if (contains_token_phrase(g.names[node], tokens)) want.push_back({g.names[node], "unknown", 1});
    EXPECT_EQ(graph_index_find_mentions(g, tokens), want);
  }
}

// --- build ---

struct BuildStore {
  Connection conn = testing_support::schema_store();
  void exec(const std::string& sql) {
    auto st = conn.exec(sql);
    ASSERT_TRUE(st) << sql << ": " << st.error().message;
  }
  void entity(const std::string& name, const std::string& type_sql, const std::string& count_sql) {
    exec("INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) VALUES ('" + name + "', " +
         type_sql + ", 1, 1, " + count_sql + ")");
  }
  void claim(const std::string& id, const std::string& src, const std::string& rel, const std::string& dst,
             double weight, const std::string& extractor = "heuristic_v1", int tombstoned = 0) {
    exec("INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at, tombstoned, extractor) VALUES ('" + id +
         "', '" + src + "', '" + dst + "', '" + rel + "', " + std::to_string(weight) + ", 1, " +
         std::to_string(tombstoned) + ", '" + extractor + "')");
  }
  // The memory rows of linked rids are made at the first link of each, so that the rowids
  // follow the order of the first links, not the rids; a rid in `no_row` has none (its mentions
  // are pending ones, stored by rid, as the engine's link writes them).
  std::set<std::string> no_row;
  void link(const std::string& rid, const std::string& name) {
    if (no_row.contains(rid)) {
      exec("INSERT OR IGNORE INTO mention_names (name) VALUES ('" + name + "')");
      exec("INSERT INTO pending_mentions (memory_rid, name_id) SELECT '" + rid + "', name_id FROM mention_names WHERE "
           "name = '" + name + "'");
      return;
    }
    exec("INSERT OR IGNORE INTO memories (rid, text, created_at, updated_at, last_access) VALUES ('" + rid +
         "', 't', 1, 1, 1)");
    exec("INSERT INTO memory_entities (memory_rid, entity_name) VALUES ('" + rid + "', '" + name + "')");
  }
};

std::uint32_t node_of(const GraphIndex& g, const std::string& name) { return g.name_to_node.at(name); }

TEST(GraphIndexBuild, AliasesFoldIntoTheirCanonicalEntity) {
  BuildStore s;
  s.exec("INSERT INTO entity_aliases (alias, canonical_name, namespace, created_at) VALUES ('X', 'Y', 'default', 1)");
  s.entity("X", "'person'", "3");
  s.entity("Y", "'person'", "2");
  s.link("r1", "X");
  s.claim("c1", "X", "knows", "Z", 0.5);
  auto g = build_graph_index(s.conn);
  ASSERT_TRUE(g) << g.error().message;
  EXPECT_FALSE(g->name_to_node.contains("X"));
  const std::uint32_t y = node_of(*g, "Y");
  EXPECT_EQ(g->mention_counts[y], 5u);
  EXPECT_EQ(g->entity_types[y], "person");
  EXPECT_EQ(graph_index_entities_of_memory(*g, "r1"), (Strings{"Y"}));
  EXPECT_EQ(g->adjacency[y], (Entries{{node_of(*g, "Z"), 0.5f}}));
}

TEST(GraphIndexBuild, NoiseNamesNeedAManualClaimAndEdgesStayUnmerged) {
  BuildStore s;
  s.entity("2024", "'unknown'", "9");  // no letter: a noise name
  s.entity("1999", "'unknown'", "4");
  s.entity("Ann", "'person'", "1");
  s.entity("Bea", "'person'", "1");
  s.claim("c1", "1999", "knows", "Ann", 1.0, "manual");
  s.claim("c2", "Ann", "works_with", "Bea", 0.5);
  s.claim("c3", "Ann", "mentors", "Bea", 0.75);
  s.claim("c4", "Ann", "met", "2024", 0.3);
  s.claim("c5", "Bea", "knew", "Cid", 0.2, "heuristic_v1", 1);  // tombstoned: no edge, no node
  s.link("r9", "Nobody");                                      // a link never creates a node
  auto g = build_graph_index(s.conn);
  ASSERT_TRUE(g) << g.error().message;
  EXPECT_FALSE(g->name_to_node.contains("2024"));
  EXPECT_FALSE(g->name_to_node.contains("Cid"));
  EXPECT_FALSE(g->name_to_node.contains("Nobody"));
  EXPECT_TRUE(links_by_rid(*g).empty());
  const std::uint32_t manual = node_of(*g, "1999");
  EXPECT_EQ(g->mention_counts[manual], 4u);
  const std::uint32_t ann = node_of(*g, "Ann");
  const std::uint32_t bea = node_of(*g, "Bea");
  EXPECT_EQ(g->adjacency[bea], (Entries{{ann, 0.5f}, {ann, 0.75f}}));
  EXPECT_EQ(g->adjacency[ann].size(), 3u);  // the manual claim, and both relations to Bea
  EXPECT_EQ(g->adjacency[manual], (Entries{{ann, 1.0f}}));
}

TEST(GraphIndexBuild, ANullEntityTypeIsReadAsUnknownWithOneWarning) {
  BuildStore s;
  s.entity("Ann", "NULL", "2");
  s.entity("Bea", "NULL", "1");
  diag::CaptureSink sink;
  auto g = build_graph_index(s.conn);
  ASSERT_TRUE(g) << g.error().message;
  EXPECT_EQ(g->entity_types[node_of(*g, "Ann")], "unknown");
  EXPECT_EQ(g->mention_counts[node_of(*g, "Ann")], 2u);
  std::size_t warnings = 0;
  for (const diag::Event& ev : sink.events()) {
    if (ev.level != diag::Level::Warn) continue;
    ++warnings;
    EXPECT_EQ(ev.target, "velmoradb::knowledge::graph_index");
    ASSERT_EQ(ev.fields.size(), 1u);
    EXPECT_EQ(std::get<std::uint64_t>(ev.fields[0].value), 2u);
  }
  EXPECT_EQ(warnings, 1u);
}

// The memory links as the build made them from the mention rows (keyed and pending) in (entity
// name, rid) order, the order of the old table's entity-name index, one graph_index_link_memory
// per row: the build must hold exactly these.
GraphIndex relinked_per_row(Connection& conn, const GraphIndex& built) {
  GraphIndex g;  // the built nodes, under the same ids, with no memory linked
  for (std::uint32_t node = 0; node < built.node_count(); ++node)
    graph_index_node(g, built.names[node], built.entity_types[node], built.mention_counts[node]);
  std::unordered_map<std::string, std::string> aliases;
  auto alias_rows = conn.prepare("SELECT alias, canonical_name FROM entity_aliases");
  EXPECT_TRUE(alias_rows);
  EXPECT_TRUE(for_each_row(*alias_rows, [&](const Stmt& row) {
    aliases.insert_or_assign(row.text(0), row.text(1));
    return true;
  }));
  auto stmt = conn.prepare(
      "SELECT memory_rid, entity_name FROM memory_entities UNION ALL SELECT p.memory_rid, n.name FROM pending_mentions p "
      "JOIN mention_names n USING (name_id) ORDER BY entity_name, memory_rid");
  EXPECT_TRUE(stmt);
  EXPECT_TRUE(for_each_row(*stmt, [&](const Stmt& row) {
    std::string name = row.text(1);
    if (auto it = aliases.find(name); it != aliases.end()) name = it->second;
    if (g.name_to_node.contains(name)) graph_index_link_memory(g, row.text(0), name);
    return true;
  }));
  return g;
}

TEST(GraphIndexBuild, MemoryLinksAreThoseOfOneLinkPerMentionRowInEntityOrder) {
  BuildStore s;
  // Memories without a row among them, before, between and after the others in rid order.
  s.no_row = {"a0", "m14", "m3", "n2", "zz", "r2"};
  s.link("a0", "Mia");
  s.link("zz", "Zed");
  s.link("zz", "Xan");
  // Two aliases folded into "Yve", rows of all three names interleaved by rid, one memory
  // linked through both an alias and the canonical name.
  s.exec("INSERT INTO entity_aliases (alias, canonical_name, namespace, created_at) VALUES ('Xan', 'Yve', 'default', 1)");
  s.exec("INSERT INTO entity_aliases (alias, canonical_name, namespace, created_at) VALUES ('Abe', 'Yve', 'default', 1)");
  for (const char* name : {"Xan", "Yve", "Abe", "Zed", "Mia", "2024"}) s.entity(name, "'person'", "1");
  const std::pair<const char*, const char*> kFolded[] = {{"r5", "Yve"}, {"r5", "Xan"}, {"r2", "Xan"}, {"r9", "Abe"},
                                                       {"r1", "Yve"}, {"r7", "Abe"}, {"r7", "Yve"}};
  for (const auto& [rid, name] : kFolded) s.link(rid, name);
  // A name shared by many memories, rows written in no order.
  std::mt19937 rng(5);
  std::vector<int> ids(60);
  for (int i = 0; i < 60; ++i) ids[static_cast<std::size_t>(i)] = i;
  std::shuffle(ids.begin(), ids.end(), rng);
  for (int id : ids) {
    s.link("m" + std::to_string(id), "Zed");
    if (id % 3 == 0) s.link("m" + std::to_string(id), "Mia");
    if (id % 7 == 0) s.link("m" + std::to_string(id), "Abe");
  }
  // A memory whose only mentions are no node (a noise name, an unknown name), one that names
  // a node among unknown names, and a forgotten one (forget deletes its mention rows).
  const std::pair<const char*, const char*> kOdd[] = {{"n1", "2024"}, {"n1", "Nobody"}, {"n2", "Aaron"},
                                                    {"n2", "Mia"},  {"n2", "Zzz"},    {"gone", "Mia"}};
  for (const auto& [rid, name] : kOdd) s.link(rid, name);
  s.exec("DELETE FROM memory_entities WHERE memory_rid = 'gone'");
  // A pending row for a rid that has a memory row (written to the table by hand): the build links
  // it with the memory's own rows.
  s.exec("INSERT INTO pending_mentions (memory_rid, name_id) SELECT 'r5', name_id FROM mention_names WHERE name = 'Mia'");

  auto g = build_graph_index(s.conn);
  ASSERT_TRUE(g) << g.error().message;
  const GraphIndex want = relinked_per_row(s.conn, *g);
  EXPECT_EQ(links_by_rid(*g), links_by_rid(want));
  EXPECT_EQ(memories_by_node(*g), memories_by_node(want));
  EXPECT_TRUE(nodes_of(*g, "n1").empty());
  EXPECT_TRUE(nodes_of(*g, "gone").empty());
  EXPECT_EQ(graph_index_entities_of_memory(*g, "r7"), (Strings{"Yve"}));
  EXPECT_EQ(graph_index_entities_of_memory(*g, "n2"), (Strings{"Mia"}));
  // Yve's memories: Abe's rows, then Xan's, then Yve's own, each by rid, each memory once.
  EXPECT_EQ(graph_index_memories_of_node(*g, node_of(*g, "Yve")),
            (Strings{"m0", "m14", "m21", "m28", "m35", "m42", "m49", "m56", "m7", "r7", "r9", "r2", "r5", "zz", "r1"}));
  EXPECT_EQ(g->node_memories.list(node_of(*g, "Zed")).size(), 61u);
  // A memory row made after its mentions keys them; the links stay the same.
  s.exec("INSERT INTO memories (rid, text, created_at, updated_at, last_access) VALUES ('m14', 't', 1, 1, 1)");
  auto pending = s.conn.prepare("SELECT COUNT(*) FROM pending_mentions WHERE memory_rid = 'm14'");
  ASSERT_TRUE(pending && pending->step().value_or(false));
  ASSERT_EQ(pending->int64(0), 0);
  auto again = build_graph_index(s.conn);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(links_by_rid(*again), links_by_rid(*g));
  EXPECT_EQ(memories_by_node(*again), memories_by_node(*g));
}

TEST(GraphIndexBuild, OptionalSourcesMayBeMissingRequiredOnesFailTheBuild) {
  {
    BuildStore s;
    s.entity("Ann", "'person'", "1");
    s.exec("DROP TABLE entity_aliases");
    auto g = build_graph_index(s.conn);
    ASSERT_TRUE(g) << g.error().message;
    EXPECT_EQ(g->node_count(), 1u);
  }
  struct Case {
    const char* name;
    std::string sql;
  };
  const Case cases[] = {
      {"text_mention_count",
       "INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) VALUES ('Ann', 'person', 1, 1, 'many')"},
      {"blob_entity_type",
       "INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) VALUES ('Ann', x'00', 1, 1, 1)"},
      {"text_weight",
       "INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at) VALUES ('c', 'Ann', 'Bea', 'knows', 'heavy', 1)"},
      {"no_mention_table", "DROP TABLE memory_mentions"},
      {"no_mention_names_table", "DROP TABLE mention_names"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuildStore s;
    s.exec(c.sql);
    auto g = build_graph_index(s.conn);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().kind, ErrorKind::Database);
  }
}

}  // namespace
}  // namespace velmoradb
