// Graph operations: manual relations, the co-occurrence pass, entity and edge reads, and the
// links between memories and the entities they mention, with the indexed mention search held
// against the full scan it replaces.
#include "engine/graph/graph_ops.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <shared_mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/diag.hpp"
#include "engine/index/indices.hpp"
#include "engine/lifecycle/forget.hpp"
#include "engine/store/sealing.hpp"
#include "knowledge/words.hpp"
#include "support/lifecycle_store.hpp"
#include "support/test_support.hpp"

namespace velmoradb {
namespace {

using testing_support::FixedClock;
using testing_support::LifecycleStore;

// `relate` used to return a fresh id on a repeat, naming no row, and logged that id too.
TEST(Relate, ARepeatKeepsOneRowAndLogsTheStoredIdTwice) {
  LifecycleStore s;
  const std::string mem = s.add("Grace Hopper worked with Howard Aiken.");
  const std::string id1 = [&] {
    FixedClock clock(10.0);
    auto id = relate(*s.e, "Grace Hopper", "Howard Aiken", "colleagues", 0.5);
    EXPECT_TRUE(id) << id.error().message;
    return id.value_or("");
  }();
  const std::string id2 = [&] {
    FixedClock clock(20.0);
    auto id = relate(*s.e, "Grace Hopper", "Howard Aiken", "colleagues", 0.9);
    EXPECT_TRUE(id) << id.error().message;
    return id.value_or("");
  }();
  ASSERT_EQ(id1.size(), 36u);
  EXPECT_EQ(id2, id1);
  EXPECT_EQ(s.one("SELECT claim_id || '|' || weight || '|' || created_at || '|' || extractor || '|' || namespace || "
                  "'|' || (proposition_id IS NULL) FROM claims"),
            id1 + "|0.9|20.0|manual|default|1");
  const auto ops = s.rows("SELECT target_rid || '|' || payload FROM oplog WHERE op_type = 'relate' ORDER BY hlc");
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0], id1 + R"(|{"created_at":10.0,"dst":"Howard Aiken","edge_id":")" + id1 +
                        R"(","rel_type":"colleagues","src":"Grace Hopper","weight":0.5})");
  EXPECT_EQ(ops[1].substr(0, 37), id1 + "|");
  EXPECT_EQ(s.rows("SELECT name || '|' || mention_count || '|' || first_seen || '|' || last_seen FROM entities "
                   "ORDER BY name"),
            (std::vector<std::string>{"Grace Hopper|2|10.0|20.0", "Howard Aiken|2|10.0|20.0"}));
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM memory_entities WHERE memory_rid = '" + mem + "'"), "2");
  auto edges = get_edges(*s.e, "Howard Aiken");
  ASSERT_TRUE(edges);
  ASSERT_EQ(edges->size(), 1u);
  EXPECT_EQ((*edges)[0].edge_id, id1);
  EXPECT_DOUBLE_EQ((*edges)[0].weight, 0.9);
  const SharedGraphIndex::Reader graph = s.e->graph_index.read();
  const GraphIndex& g = *graph;
  const auto& adj = g.adjacency[g.name_to_node.at("Grace Hopper")];
  ASSERT_EQ(adj.size(), 1u);
  EXPECT_FLOAT_EQ(adj[0].second, 0.9f);
  EXPECT_EQ(g.mention_counts[g.name_to_node.at("Grace Hopper")], 2u);
}

TEST(Relate, AFailedOpLogRowLeavesNoRelation) {
  LifecycleStore s;
  s.add("Ida met Jon.");
  s.exec("CREATE TRIGGER refuse_relate BEFORE INSERT ON oplog_rows WHEN NEW.op_type = 'relate' BEGIN SELECT "
         "RAISE(ABORT, 'no room'); END;");
  auto id = relate(*s.e, "Ida", "Jon", "met", 1.0);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().kind, ErrorKind::Database);
  for (const char* table : {"claims", "entities", "memory_entities"})
    EXPECT_EQ(s.one(std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
}

// A resolution that settles a relation tombstones its claim; stating the relation again used to
// return an id and log an op while the claim stayed invisible to every read.
TEST(Relate, ARepeatRevivesASettledClaim) {
  LifecycleStore s;
  auto first = relate(*s.e, "Ida", "Oslo", "lives_in", 1.0);
  ASSERT_TRUE(first) << first.error().message;
  s.exec("UPDATE claims SET tombstoned = 1");
  auto settled = get_edges(*s.e, "Ida");
  ASSERT_TRUE(settled);
  EXPECT_TRUE(settled->empty());
  auto again = relate(*s.e, "Ida", "Oslo", "lives_in", 0.4);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, *first);
  auto edges = get_edges(*s.e, "Ida");
  ASSERT_TRUE(edges);
  ASSERT_EQ(edges->size(), 1u);
  EXPECT_DOUBLE_EQ((*edges)[0].weight, 0.4);
}

// SQLite stores a NaN as NULL, which the weight column refuses with a message naming no
// argument, and an infinity has no JSON form, so its op would reach a peer as another weight.
TEST(Relate, WeightMustBeAFiniteNumber) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const std::pair<double, const char*> kCases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "nan"}, {kInf, "inf"}, {-kInf, "-inf"}};
  for (const auto& [weight, shown] : kCases) {
    SCOPED_TRACE(shown);
    LifecycleStore s;
    auto r = relate(*s.e, "Ida", "Jon", "met", weight);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message, std::string("invalid input: relate: weight must be a finite number, got ") + shown);
    for (const char* table : {"claims", "entities", "oplog"})
      EXPECT_EQ(s.one(std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
  }
  LifecycleStore s;
  EXPECT_TRUE(relate(*s.e, "Ida", "Jon", "met", -5.0));
  EXPECT_EQ(s.one("SELECT weight FROM claims"), "-5.0");
}

// Names are taken as given: the empty one and one of white space are names like any other.
TEST(Relate, NamesAreTakenAsGiven) {
  LifecycleStore s;
  s.add("ann met someone");
  for (const char* name : {"", "  "}) {
    SCOPED_TRACE(std::string("'") + name + "'");
    auto r = relate(*s.e, name, "Jon", "met", 1.0);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(s.one(std::string("SELECT COUNT(*) FROM claims WHERE src = '") + name + "'"), "1");
    EXPECT_EQ(s.one(std::string("SELECT COUNT(*) FROM entities WHERE name = '") + name + "'"), "1");
  }
  // No memory mentions a name without words.
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM memory_entities WHERE entity_name IN ('', '  ')"), "0");
}

TEST(Relate, SpanCarriesNoEntityNames) {
  LifecycleStore s;
  diag::CaptureSink sink;
  ASSERT_TRUE(relate(*s.e, "Secret Person", "Hidden Org", "works_at", 1.0));
  bool saw_span = false;
  for (const diag::Event& ev : sink.events()) {
    if (ev.span == "relate" && ev.message == "span enter") saw_span = true;
    for (const diag::Field& f : ev.fields)
      if (const auto* v = std::get_if<std::string>(&f.value)) {
        EXPECT_TRUE(*v != "Secret Person" && *v != "Hidden Org") << ev.message << " " << f.name;
      }
  }
  EXPECT_TRUE(saw_span);
}

TEST(AutoRelate, WeightsFollowCoMentionCounts) {
  LifecycleStore s;
  // (A, B) co-mentioned 3 times, (C, D) 25 times, (E, F) once.
  std::string values;
  auto link = [&](int mem, const char* a, const char* b) {
    values += fmt::format("{}('m{}','{}'),('m{}','{}')", values.empty() ? "" : ",", mem, a, mem, b);
  };
  int mem = 0;
  for (int n = 0; n < 3; ++n) link(mem++, "A", "B");
  for (int n = 0; n < 25; ++n) link(mem++, "C", "D");
  link(mem++, "E", "F");
  std::string memories;
  for (int m = 0; m < mem; ++m)
    memories += fmt::format("{}('m{}', 't', 1, 1, 1)", memories.empty() ? "" : ",", m);
  s.exec("INSERT INTO memories (rid, text, created_at, updated_at, last_access) VALUES " + memories);
  s.exec("INSERT INTO memory_entities (memory_rid, entity_name) VALUES " + values);

  auto dry = auto_relate(*s.e, true, 500);
  ASSERT_TRUE(dry) << dry.error().message;
  EXPECT_EQ(dry->pairs_considered, 3u);
  EXPECT_EQ(dry->edges_upserted, 0u);
  EXPECT_TRUE(dry->dry_run);
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM claims"), "0");

  diag::CaptureSink sink;
  auto run = auto_relate(*s.e, false, 500);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->edges_upserted, 3u);
  EXPECT_FALSE(run->dry_run);
  EXPECT_EQ(s.rows("SELECT src || dst || '|' || weight || '|' || rel_type FROM claims ORDER BY src"),
            (std::vector<std::string>{"AB|0.3|co_occurs_with", "CD|1.0|co_occurs_with", "EF|0.1|co_occurs_with"}));
  EXPECT_EQ(sink.find("auto-relate pass complete").size(), 1u);
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM oplog"), "0");

  auto capped = auto_relate(*s.e, false, 1);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->pairs_considered, 1u);  // the most co-mentioned pair only
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM claims"), "3");  // the repeat updated its row
}

// The pairs are counted on the keyed mentions by name id; names whose ids run against their text
// order (a later name sorting first) must still come out smaller name first, each pair once, with
// the counts the self-join of memory_entities gives.
TEST(AutoRelate, PairsEqualTheSelfJoinOfTheMentionsWhateverTheNameIds) {
  LifecycleStore s;
  const std::vector<std::string> names = {"zeta", "Alpha", "beta", "Zed", "alpha", "Mid", "a b"};
  std::string memories;
  std::string values;
  std::uint32_t seed = 7;
  for (int m = 0; m < 60; ++m) {
    memories += fmt::format("{}('m{}', 't', 1, 1, 1)", memories.empty() ? "" : ",", m);
    for (const std::string& name : names) {
      seed = seed * 1103515245u + 12345u;
      if ((seed >> 16) % 3 == 0) values += fmt::format("{}('m{}','{}')", values.empty() ? "" : ",", m, name);
    }
  }
  s.exec("INSERT INTO memories (rid, text, created_at, updated_at, last_access) VALUES " + memories);
  s.exec("INSERT INTO memory_entities (memory_rid, entity_name) VALUES " + values);
  const std::vector<std::string> expected = s.rows(
      "SELECT a.entity_name || '|' || b.entity_name || '|' || printf('%.6f', MIN(1.0, MAX(0.1, COUNT(*) / 10.0))) "
      "FROM memory_entities a JOIN memory_entities b ON a.memory_rid = b.memory_rid AND a.entity_name < "
      "b.entity_name GROUP BY a.entity_name, b.entity_name ORDER BY 1");
  ASSERT_EQ(expected.size(), names.size() * (names.size() - 1) / 2);
  auto run = auto_relate(*s.e, false, 10000);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->pairs_considered, expected.size());
  EXPECT_EQ(s.rows("SELECT src || '|' || dst || '|' || printf('%.6f', weight) FROM claims ORDER BY 1"), expected);
}

TEST(AutoRelate, NoPairsWritesAndRebuildsNothing) {
  LifecycleStore s;
  for (const bool dry : {true, false}) {
    diag::CaptureSink sink;
    auto r = auto_relate(*s.e, dry, 500);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->pairs_considered, 0u);
    EXPECT_EQ(r->edges_upserted, 0u);
    EXPECT_EQ(r->dry_run, dry);
    EXPECT_TRUE(sink.find("auto-relate pass complete").empty());
  }
}

TEST(SearchEntities, FiltersAndOrder) {
  LifecycleStore s;
  s.exec("INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) VALUES "
         "('Abc Corp', 'organization', 1, 5, 1), ('alice', 'person', 1, 9, 2), ('NASA', 'tech', 1, 7, 3), "
         "('a_c', 'unknown', 1, 1, 1), ('Bob', 'person', 1, 3, 1)");
  struct Case {
    const char* name;
    std::optional<std::string> pattern;
    std::optional<std::string> type;
    std::uint64_t limit;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"no filter, newest first", std::nullopt, std::nullopt, 20, {"alice", "NASA", "Abc Corp", "Bob", "a_c"}},
      {"limit", std::nullopt, std::nullopt, 2, {"alice", "NASA"}},
      {"limit zero", std::nullopt, std::nullopt, 0, {}},
      {"pattern is ASCII case-insensitive", std::string("as"), std::nullopt, 20, {"NASA"}},
      {"pattern wildcards keep their meaning", std::string("a%c"), std::nullopt, 20, {"alice", "Abc Corp", "a_c"}},
      {"type", std::nullopt, std::string("person"), 20, {"alice", "Bob"}},
      {"pattern and type", std::string("B"), std::string("person"), 20, {"Bob"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = search_entities(*s.e, c.pattern, c.type, c.limit);
    ASSERT_TRUE(found) << found.error().message;
    std::vector<std::string> names;
    for (const Entity& ent : *found) names.push_back(ent.name);
    EXPECT_EQ(names, c.want);
  }
  auto one = search_entities(*s.e, std::string("NASA"), std::nullopt, 1);
  ASSERT_TRUE(one && one->size() == 1);
  EXPECT_EQ((*one)[0].entity_type, "tech");
  EXPECT_DOUBLE_EQ((*one)[0].last_seen, 7.0);
  EXPECT_EQ((*one)[0].mention_count, 3);
}

TEST(GetEdges, LiveRelationsAtEitherEndExactName) {
  LifecycleStore s;
  s.exec("INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at, tombstoned, extractor, polarity, "
         "namespace) VALUES ('e1', 'ann', 'bob', 'knows', 0.5, 1, 0, 'manual', 1, 'default'), "
         "('e2', 'carl', 'ann', 'knows', 1, 1, 0, 'heuristic_v1', -1, 'ns'), "
         "('e3', 'ann', 'ann', 'self', 1, 1, 0, 'manual', 1, 'default'), "
         "('e4', 'ann', 'dora', 'knows', 1, 1, 1, 'manual', 1, 'default')");
  auto edges = get_edges(*s.e, "ann");
  ASSERT_TRUE(edges);
  std::vector<std::string> ids;
  for (const Edge& ed : *edges) ids.push_back(ed.edge_id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"e1", "e2", "e3"}));
  auto upper = get_edges(*s.e, "ANN");
  ASSERT_TRUE(upper);
  EXPECT_TRUE(upper->empty());
}

TEST(LinkMemoryEntity, NeedsNeitherSideAndAddsAnUnknownNode) {
  LifecycleStore s;
  ASSERT_TRUE(link_memory_entity(*s.e, "no-such-rid", "Nobody"));
  ASSERT_TRUE(link_memory_entity(*s.e, "no-such-rid", "Nobody"));
  // Stored once, as a pending mention (under the rid: no memory row gives it a key), which the
  // memory_entities view leaves out until a memory of that rid exists.
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM pending_mentions WHERE memory_rid = 'no-such-rid'"), "1");
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM memory_entities"), "0");
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM entities"), "0");
  const SharedGraphIndex::Reader graph = s.e->graph_index.read();
  const GraphIndex& g = *graph;
  const std::uint32_t node = g.name_to_node.at("Nobody");
  EXPECT_EQ(g.entity_types[node], "unknown");
  EXPECT_EQ(g.mention_counts[node], 0u);
  EXPECT_EQ(graph_index_memories_of_node(g, node), std::vector<std::string>{"no-such-rid"});
  // A build from storage, once the name is an entity (a build makes no node for a bare link),
  // links it the same.
  s.exec("INSERT INTO entities (name, first_seen, last_seen) VALUES ('Nobody', 1, 1)");
  auto rebuilt = build_graph_index(*s.e->lock_writer());
  ASSERT_TRUE(rebuilt) << rebuilt.error().message;
  const std::span<const std::uint32_t> nodes = rebuilt->nodes_of_memory("no-such-rid");
  EXPECT_EQ(std::vector<std::uint32_t>(nodes.begin(), nodes.end()), std::vector<std::uint32_t>{rebuilt->name_to_node.at("Nobody")});
}

TEST(Backfill, LinksEveryMentionAndCountsRepeats) {
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "clear");
    LifecycleStore s(encrypted);
    const std::string m1 = s.add("Kim joined Lumen Labs last spring.");
    const std::string m2 = s.add("lumen labs shipped; kim was proud");
    s.add("Nobody of note.");
    auto none = backfill_memory_entities(*s.e);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);  // no entities: no memory read
    s.exec("INSERT INTO entities (name, first_seen, last_seen) VALUES ('Kim', 1, 1), ('Lumen Labs', 1, 1), "
           "('Labs Lumen', 1, 1), ('!!', 1, 1)");
    auto first = backfill_memory_entities(*s.e);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(*first, 4u);
    auto second = backfill_memory_entities(*s.e);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, 4u);
    EXPECT_EQ(s.rows("SELECT memory_rid || '|' || entity_name FROM memory_entities ORDER BY memory_rid, entity_name"),
              (std::vector<std::string>{m1 + "|Kim", m1 + "|Lumen Labs", m2 + "|Kim", m2 + "|Lumen Labs"}));
  }
}

// The backfill must link exactly what a phrase test of every name against every active memory
// links: names that share first tokens, a first token met before the place the name occurs,
// a name met twice in one text, case variants, non-ASCII names, a name one token longer than
// what is left of the text, and memories that are forgotten or already linked.
TEST(Backfill, LinksWhatAPhraseTestOfEveryNameFinds) {
  const std::vector<std::string> texts = {
      "Lumen Labs Inc. hired Lumen's founder; lumen labs again",
      "lumen said so, then lumen labs shipped",
      "labs lumen labs",
      "Zoë Ångström met ångström",
      "r2 d2 and R2D2",
      "lumen",
      "a b c d e f g",
      "x a b c d e f g h",
      "forgotten: Lumen Labs",
      "already linked: Lumen Labs",
  };
  const std::vector<std::string> names = {"Lumen",  "Lumen Labs", "Lumen Labs Inc", "Labs",      "lumen",
                                          "Ångström", "Zoë Ångström", "R2-D2",      "!!",        "Inc Lumen",
                                          "A",       "a b c d e f g h"};
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "clear");
    LifecycleStore s(encrypted);
    std::vector<std::string> rids;
    for (const std::string& t : texts) rids.push_back(s.add(t));
    auto forgotten = forget(*s.e, rids[8]);
    ASSERT_TRUE(forgotten && *forgotten);
    s.exec("INSERT INTO memory_entities (memory_rid, entity_name) VALUES ('" + rids[9] + "', 'Lumen Labs')");
    for (const std::string& name : names) {
      auto w = s.e->lock_writer();
      auto st = w->prepare("INSERT INTO entities (name, first_seen, last_seen) VALUES (?1, 1, 1)");
      ASSERT_TRUE(st);
      st->bind(1, name);
      ASSERT_TRUE(st->exec());
    }
    const std::string ops_before = s.one("SELECT COUNT(*) FROM oplog");

    std::vector<std::string> want;
    for (std::size_t m = 0; m < texts.size(); ++m) {
      if (m == 8) continue;
      const std::vector<std::string> tokens = tokenize_words(texts[m]);
      for (const std::string& name : names)
        if (contains_token_phrase(name, tokens)) want.push_back(rids[m] + "|" + name);
    }
    std::sort(want.begin(), want.end());

    auto linked = backfill_memory_entities(*s.e);
    ASSERT_TRUE(linked) << linked.error().message;
    EXPECT_EQ(*linked, want.size());  // the link that was there already counts too
    std::vector<std::string> got = s.rows("SELECT memory_rid || '|' || entity_name FROM memory_entities");
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(s.one("SELECT COUNT(*) FROM oplog"), ops_before);

    std::vector<std::string> in_graph;
    {
      const SharedGraphIndex::Reader graph = s.e->graph_index.read();
      const GraphIndex& g = *graph;
      for (std::uint32_t slot = 0; slot < g.memory_rids.size(); ++slot)
        for (std::uint32_t node : g.nodes_of_slot(slot))
          in_graph.push_back(std::string(g.memory_rids.text(slot)) + "|" + g.names[node]);
    }
    std::sort(in_graph.begin(), in_graph.end());
    EXPECT_EQ(in_graph, want);
  }
}

// The pass after received ops reads only what was noted since the last one; whatever changed
// in between, and by whichever route, it must leave the links the full pass over every memory
// and name would leave. After each step the full pass runs and must find nothing more.
TEST(LinkNotedMentions, EndsWhereTheFullPassEnds) {
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "clear");
    LifecycleStore s(encrypted);
    const auto run = [&](const std::string& sql, const std::vector<std::string>& args) {
      auto w = s.e->lock_writer();
      auto st = w->prepare(sql);
      ASSERT_TRUE(st) << st.error().message;
      for (std::size_t idx = 0; idx < args.size(); ++idx) st->bind(static_cast<int>(idx) + 1, args[idx]);
      ASSERT_TRUE(st->exec());
    };
    const auto add_name = [&](const std::string& name) {
      run("INSERT INTO entities (name, first_seen, last_seen) VALUES (?1, 1, 1)", {name});
    };
    const auto set_text = [&](const std::string& rid, const std::string& text) {
      auto sealed = encrypt_text_field(s.e->cipher_ptr(), text);
      ASSERT_TRUE(sealed);
      run("UPDATE memories SET text = ?1 WHERE rid = ?2", {*sealed, rid});
    };
    const auto links = [&] {
      std::vector<std::string> got = s.rows("SELECT memory_rid || '|' || entity_name FROM memory_entities");
      std::sort(got.begin(), got.end());
      return got;
    };
    const auto pass = [&](const std::string& step, const std::vector<std::string>& must_hold) {
      SCOPED_TRACE(step);
      auto noted = link_noted_mentions(*s.e);
      ASSERT_TRUE(noted) << noted.error().message;
      const std::vector<std::string> after = links();
      for (const std::string& link : must_hold)
        EXPECT_TRUE(std::binary_search(after.begin(), after.end(), link)) << link;
      auto full = backfill_memory_entities(*s.e);
      ASSERT_TRUE(full) << full.error().message;
      EXPECT_EQ(links(), after);
    };

    const std::string m1 = s.add("Kim joined Lumen Labs last spring");
    const std::string m2 = s.add("zoë met ångström in Malmö");
    add_name("Kim");
    pass("the first pass on the connection is a full one", {m1 + "|Kim"});
    {
      auto nothing = link_noted_mentions(*s.e);
      ASSERT_TRUE(nothing);
      EXPECT_EQ(*nothing, 0u);
    }
    add_name("Lumen Labs");  // ASCII: the full-text index on a clear store
    add_name("Ångström");    // not ASCII: the scan
    pass("new names in old memories", {m1 + "|Lumen Labs", m2 + "|Ångström"});
    const std::string m3 = s.add("kim and LUMEN-LABS again");
    add_name("Malmö Kim");
    const std::string m4 = s.add("from malmö kim wrote");
    pass("new memories and a name met by one of them only",
         {m3 + "|Kim", m3 + "|Lumen Labs", m4 + "|Kim", m4 + "|Malmö Kim"});
    set_text(m2, "Kim, from Malmö, Kim again");
    pass("a new text", {m2 + "|Kim"});
    run("DELETE FROM memory_entities WHERE memory_rid = ?1 AND entity_name = 'Kim'", {m1});
    pass("a removed link", {m1 + "|Kim"});
    auto forgotten = forget(*s.e, m3);
    ASSERT_TRUE(forgotten && *forgotten);
    EXPECT_EQ(s.one("SELECT COUNT(*) FROM memory_entities WHERE memory_rid = '" + m3 + "'"), "0");
    pass("a forgotten memory", {});
    run("UPDATE memories SET consolidation_status = 'active' WHERE rid = ?1", {m3});
    pass("a memory active again", {m3 + "|Kim", m3 + "|Lumen Labs"});
    run("UPDATE entities SET name = 'Spring' WHERE name = 'Ångström'", {});
    add_name("Lumen");
    const std::string m5 = s.add("nobody named here");
    set_text(m5, "lumen in the spring");
    pass("a renamed name, a new one and a new memory re-texted before the pass",
         {m1 + "|Spring", m1 + "|Lumen", m3 + "|Lumen", m5 + "|Lumen", m5 + "|Spring"});
    // A pass that fails keeps its notes: the next one links what it left.
    const std::string m6 = s.add("Kim once more, again");
    force_mention_scan_for_test(true);  // an ASCII name by the scan of the memories not noted, too
    add_name("Again");
    if (encrypted) {
      run("UPDATE memories SET text = 'ENCv1:not-sealed' WHERE rid = ?1", {m5});
      auto failed = link_noted_mentions(*s.e);
      EXPECT_FALSE(failed);
    }
    set_text(m5, "lumen in the spring, again");
    pass("after a failed pass", {m6 + "|Kim", m6 + "|Again", m5 + "|Again", m3 + "|Again", m2 + "|Again"});
    force_mention_scan_for_test(false);
  }
}

// Passes that follow one another keep the names they matched against, adding the noted ones;
// a name the table lost meanwhile (removed or renamed, which nothing notes) must not be linked
// from what they kept. Each pass must leave exactly the links a phrase test of every name in
// every active memory finds, with no full pass in between to start the names afresh.
TEST(LinkNotedMentions, KeptNamesFollowTheTableFromPassToPass) {
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "clear");
    LifecycleStore s(encrypted);
    std::vector<std::pair<std::string, std::string>> texts;  // (rid, text) of every memory
    const auto add = [&](const std::string& text) { texts.emplace_back(s.add(text), text); };
    const auto run = [&](const std::string& sql) {
      auto w = s.e->lock_writer();
      ASSERT_TRUE(w->exec(sql));
    };
    const auto expected = [&] {
      std::vector<std::string> want;
      const std::vector<std::string> names = s.rows("SELECT name FROM entities");
      for (const auto& [rid, text] : texts)
        for (const std::string& name : names)
          if (contains_token_phrase(name, tokenize_words(text))) want.push_back(rid + "|" + name);
      std::sort(want.begin(), want.end());
      return want;
    };
    const auto pass = [&](const std::string& step) {
      SCOPED_TRACE(step);
      auto noted = link_noted_mentions(*s.e);
      ASSERT_TRUE(noted) << noted.error().message;
      std::vector<std::string> got = s.rows("SELECT memory_rid || '|' || entity_name FROM memory_entities");
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, expected());
    };
    run("INSERT INTO entities (name, first_seen, last_seen) VALUES ('Kim', 1, 1), ('Lumen Labs', 1, 1)");
    add("Kim joined Lumen Labs");
    pass("the first pass is a full one");
    add("kim wrote to lumen labs");
    pass("the names are taken from the table");
    run("INSERT INTO entities (name, first_seen, last_seen) VALUES ('Orbit', 1, 1)");
    add("orbit and kim");
    pass("a noted name joins the kept ones");
    add("Orbit again");
    pass("and stays for the next pass");
    run("DELETE FROM memory_entities WHERE entity_name = 'Kim'");
    run("DELETE FROM entities WHERE name = 'Kim'");
    add("kim is gone from the names");
    pass("a removed name is not linked");
    run("UPDATE entities SET name = 'Nova' WHERE name = 'Lumen Labs'");
    run("DELETE FROM memory_entities WHERE entity_name = 'Lumen Labs'");
    add("lumen labs became nova");
    pass("a renamed name links under its new name only");
    run("INSERT INTO entities (name, first_seen, last_seen) VALUES ('Kim', 1, 1)");
    add("kim is back");
    pass("a removed name added again is linked again");
  }
}

// The pass looks up the new names of a batch together (the in-memory full-text mirror when it
// is ready, else FTS5 with many names to a statement), where it used to look each name up in
// turn; the scan of every memory not noted is the reference both stand against. Over random
// rounds of new memories, new names (some met in old memories, some possessive, some multi-word
// or sharing first words with known ones), names already known, forgotten and consolidated
// memories and links made beforehand, each pass must add exactly the missing links of the names
// in the active memories, in the table and in the graph index, and every lookup must end with
// the same rows.
TEST(LinkNotedMentions, TheBatchedNameLookupLinksWhatTheScanLinks) {
  enum class Lookup { Mirror, Fts5, Scan };
  const std::vector<std::string> words = {"kim",  "lumen", "labs", "orbit", "nova", "note", "item", "the",
                                          "vera", "walt",  "acme", "corp",  "r2",   "d2",   "x9",   "spring"};
  const auto run_all = [&](Lookup lookup, std::vector<std::vector<std::string>>& snapshots) {
    SCOPED_TRACE(lookup == Lookup::Mirror ? "mirror" : lookup == Lookup::Fts5 ? "fts5" : "scan");
    force_mention_scan_for_test(lookup == Lookup::Scan);
    LifecycleStore s;
    std::mt19937 gen(52);
    struct {
      std::mt19937& gen;
      std::size_t below(std::size_t n) { return static_cast<std::size_t>(gen() % n); }
    } rng{gen};
    std::vector<std::string> rids;
    std::vector<std::string> names;
    const auto text = [&] {
      std::string out;
      const std::size_t n = 3 + rng.below(8);
      for (std::size_t idx = 0; idx < n; ++idx) {
        std::string word = words[rng.below(words.size())];
        if (rng.below(5) == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
        if (rng.below(7) == 0) word += "'s";
        if (rng.below(9) == 0) word += std::to_string(rng.below(40));  // a number glued on: another token
        out += (idx == 0 ? "" : rng.below(4) == 0 ? ", " : " ") + word;
      }
      return out;
    };
    const auto add_name = [&](const std::string& name) {
      auto w = s.e->lock_writer();
      auto st = w->prepare("INSERT OR IGNORE INTO entities (name, first_seen, last_seen) VALUES (?1, 1, 1)");
      ASSERT_TRUE(st);
      st->bind(1, name);
      ASSERT_TRUE(st->exec());
    };
    const auto links = [&] {
      std::vector<std::string> got = s.rows("SELECT memory_rid || '|' || entity_name FROM memory_entities");
      std::sort(got.begin(), got.end());
      return got;
    };
    // The links before the pass and the phrase-test links of every name in every active memory.
    const auto expected = [&](std::vector<std::string> want) {
      const std::vector<std::string> all_names = s.rows("SELECT name FROM entities");
      for (const std::string& row :
           s.rows("SELECT rid || '|' || text FROM memories WHERE consolidation_status = 'active'")) {
        const std::string rid = row.substr(0, row.find('|'));
        const std::vector<std::string> tokens = tokenize_words(row.substr(row.find('|') + 1));
        for (const std::string& name : all_names)
          if (contains_token_phrase(name, tokens)) want.push_back(rid + "|" + name);
      }
      std::sort(want.begin(), want.end());
      want.erase(std::unique(want.begin(), want.end()), want.end());
      return want;
    };
    for (int round = 0; round < 12; ++round) {
      SCOPED_TRACE(fmt::format("round {}", round));
      for (std::size_t n = 2 + rng.below(10); n > 0; --n) rids.push_back(s.add(text()));
      for (std::size_t n = 1 + rng.below(6); n > 0; --n) {
        std::string name = words[rng.below(words.size())];
        if (rng.below(2) == 0) name += " " + words[rng.below(words.size())];
        if (rng.below(4) == 0) name += "'s";
        if (rng.below(4) == 0) name[0] = static_cast<char>(name[0] - 'a' + 'A');
        if (rng.below(5) == 0) name = fmt::format("{} {}", name, rng.below(40));
        names.push_back(name);
        add_name(name);
      }
      if (!names.empty() && rng.below(3) == 0) add_name(names[rng.below(names.size())]);  // known already
      if (rng.below(3) == 0) {
        auto forgotten = forget(*s.e, rids[rng.below(rids.size())]);
        ASSERT_TRUE(forgotten);
      }
      if (rng.below(3) == 0)
        s.exec("UPDATE memories SET consolidation_status = 'consolidated' WHERE rid = '" +
               rids[rng.below(rids.size())] + "'");
      if (!names.empty() && rng.below(2) == 0) {  // a link made beforehand, which the pass must not write again
        auto w = s.e->lock_writer();
        auto st = w->prepare("INSERT OR IGNORE INTO memory_entities (memory_rid, entity_name) VALUES (?1, ?2)");
        ASSERT_TRUE(st);
        st->bind(1, rids[rng.below(rids.size())]).bind(2, names[rng.below(names.size())]);
        ASSERT_TRUE(st->exec());
      }
      if (lookup == Lookup::Mirror) {
        build_text_index(*s.e);
        ASSERT_EQ(s.e->text_index.state(), TextIndex::State::Ready);
      } else {
        ASSERT_NE(s.e->text_index.state(), TextIndex::State::Ready);
      }
      const std::vector<std::string> before = links();
      const std::vector<std::string> want = expected(before);
      auto noted = link_noted_mentions(*s.e);
      ASSERT_TRUE(noted) << noted.error().message;
      const std::vector<std::string> got = links();
      EXPECT_EQ(got, want);
      const SharedGraphIndex::Reader graph = s.e->graph_index.read();
      std::vector<std::string> added;
      std::set_difference(got.begin(), got.end(), before.begin(), before.end(), std::back_inserter(added));
      for (const std::string& link : added) {
        const std::string rid = link.substr(0, link.find('|'));
        const std::string name = link.substr(link.find('|') + 1);
        std::vector<std::string> in_graph;
        for (std::uint32_t node : graph->nodes_of_memory(rid)) in_graph.push_back(graph->names[node]);
        EXPECT_NE(std::find(in_graph.begin(), in_graph.end(), name), in_graph.end()) << link;
      }
      // Rids differ from store to store: a link is kept by the memory's place in the sequence.
      std::vector<std::string> placed;
      for (const std::string& link : got) {
        const std::string rid = link.substr(0, link.find('|'));
        const auto at = std::find(rids.begin(), rids.end(), rid) - rids.begin();
        placed.push_back(fmt::format("{}{}", at, link.substr(link.find('|'))));
      }
      std::sort(placed.begin(), placed.end());
      snapshots.push_back(placed);
    }
    force_mention_scan_for_test(false);
  };
  std::vector<std::vector<std::string>> scan, fts5, mirror;
  run_all(Lookup::Scan, scan);
  force_mention_scan_for_test(false);  // also after a failed assertion
  run_all(Lookup::Fts5, fts5);
  run_all(Lookup::Mirror, mirror);
  ASSERT_EQ(scan.size(), 12u);
  EXPECT_EQ(fts5, scan);
  EXPECT_EQ(mirror, scan);
}

// --- mention search --------------------------------------------------------------------------

std::vector<MentionLink> sorted(std::vector<MentionLink> v) {
  std::sort(v.begin(), v.end(), [](const MentionLink& a, const MentionLink& b) {
    return std::tie(a.name, a.rid) < std::tie(b.name, b.rid);
  });
  return v;
}

// The indexed search must find what a scan of every memory finds: names with punctuation and
// apostrophes, any letter case, forgotten memories, already linked memories, names that only
// occur inside longer words, non-ASCII names, and sealed texts on an encrypted store.
TEST(MentionSearch, TheIndexedSearchEqualsTheScan) {
  const std::vector<std::string> texts = {
      "Acme Corp hired O'Brien.",
      "acme-corp's new office; ACME CORP again",
      "Acmecorp is not Acme Corp's rival",
      "obrien and o brien and O'BRIEN",
      "Zoë Ångström met zoe angstrom in Malmö",
      "nothing here but acme",
      "Plan A for R2-D2, plan a for r2 d2",
      "forgotten: Acme Corp and O'Brien",
      "already linked: Acme Corp",
  };
  const std::vector<std::string> names = {"Acme Corp", "O'Brien", "Zoë Ångström", "Malmö", "R2-D2", "Plan A",
                                          "!!", "acme", "Corp Acme"};
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "clear");
    LifecycleStore s(encrypted);
    std::vector<std::string> rids;
    for (const std::string& t : texts) rids.push_back(s.add(t));
    auto forgotten = forget(*s.e, rids[7]);
    ASSERT_TRUE(forgotten && *forgotten);
    s.exec("INSERT INTO memory_entities (memory_rid, entity_name) VALUES ('" + rids[8] + "', 'Acme Corp')");

    for (std::size_t from = 0; from + 1 < names.size(); from += 2) {
      const std::vector<std::string> pair = {names[from], names[from + 1]};
      SCOPED_TRACE(pair[0] + " / " + pair[1]);
      auto w = s.e->lock_writer();
      auto indexed = find_unlinked_mentions(*w, s.e->cipher_ptr(), pair);
      auto scanned = find_unlinked_mentions_by_scan_for_test(*w, s.e->cipher_ptr(), pair);
      ASSERT_TRUE(indexed) << indexed.error().message;
      ASSERT_TRUE(scanned) << scanned.error().message;
      EXPECT_EQ(sorted(*indexed), sorted(*scanned));
    }
    // A spot check of the reference itself.
    auto w = s.e->lock_writer();
    const std::vector<std::string> acme = {"Acme Corp", "O'Brien"};
    auto found = find_unlinked_mentions(*w, s.e->cipher_ptr(), acme);
    ASSERT_TRUE(found);
    std::vector<std::string> acme_rids, obrien_rids;
    for (const MentionLink& l : *found) (l.name == "Acme Corp" ? acme_rids : obrien_rids).push_back(l.rid);
    std::sort(acme_rids.begin(), acme_rids.end());
    std::vector<std::string> want_acme = {rids[0], rids[1], rids[2]};
    std::sort(want_acme.begin(), want_acme.end());
    EXPECT_EQ(acme_rids, want_acme);
    std::sort(obrien_rids.begin(), obrien_rids.end());
    std::vector<std::string> want_obrien = {rids[0], rids[3]};
    std::sort(want_obrien.begin(), want_obrien.end());
    EXPECT_EQ(obrien_rids, want_obrien);
  }
}

TEST(MentionSearch, LinkEntityMentionsLinksTableAndGraphOnce) {
  LifecycleStore s;
  const std::string m = s.add("Vera and Walt built it.");
  const std::vector<std::string> names = {"Vera", "Walt"};
  ASSERT_TRUE(link_entity_mentions(*s.e, names));
  ASSERT_TRUE(link_entity_mentions(*s.e, names));
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM memory_entities WHERE memory_rid = '" + m + "'"), "2");
  EXPECT_EQ(s.e->graph_index.read()->nodes_of_memory(m).size(), 2u);
}

}  // namespace
}  // namespace velmoradb
