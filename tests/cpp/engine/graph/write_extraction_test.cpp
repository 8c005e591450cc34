// The extraction step both write routes run for a new memory: entity rows and links, the
// graph index, relation claims through ingestion, and the rule that keeps names taken from
// sealed text out of the clear.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/background/drain.hpp"
#include "engine/graph/extraction.hpp"
#include "support/lifecycle_store.hpp"
#include "engine/write/record_batch.hpp"
#include "support/engine_support.hpp"
#include "support/test_support.hpp"

namespace velmoradb {
namespace {

using testing_support::ExtractionHook;
using testing_support::LifecycleStore;

enum class Route { Materializer, Batch };

// Writes `texts` through `route` and runs whatever the route leaves pending.
std::vector<std::string> write_through(LifecycleStore& s, Route route, const std::vector<std::string>& texts) {
  std::vector<std::string> rids;
  if (route == Route::Materializer) {
    for (const std::string& t : texts) rids.push_back(s.add(t));
    auto n = drain_pending_ops(*s.e, 64);
    EXPECT_TRUE(n) << n.error().message;
    return rids;
  }
  std::vector<RecordInput> in;
  for (std::size_t idx = 0; idx < texts.size(); ++idx) {
    RecordInput r;
    r.text = texts[idx];
    const float k = static_cast<float>(idx + 1);
    r.embedding = {1.0f, k, 0.5f * k, 0.25f};
    in.push_back(std::move(r));
  }
  auto written = record_batch(*s.e, in);
  EXPECT_TRUE(written) << written.error().message;
  return written.value_or(std::vector<std::string>{});
}

// A fixed extraction: the names of the people and firms below and the claims the text states.
knowledge::RecordKnowledge fake_extraction(std::string_view text) {
  knowledge::RecordKnowledge k;
  for (const char* name : {"Bob", "Acme"})
    if (text.find(name) != std::string_view::npos) k.names.push_back(name);
  k.audit = knowledge::ExtractionAudit{};
  if (text.find("never joined") != std::string_view::npos)
    k.claims.push_back({"Bob", "works_at", "Acme", "asserted", "medium", -1});
  else if (text.find("joined") != std::string_view::npos)
    k.claims.push_back({"Bob", "works_at", "Acme", "asserted", "medium", 1});
  return k;
}

const Route kRoutes[] = {Route::Materializer, Route::Batch};
const char* route_name(Route r) { return r == Route::Materializer ? "materializer" : "batch"; }

TEST(WriteExtraction, ClaimsEntitiesAndLinksOfANewMemory) {
  for (const Route route : kRoutes) {
    SCOPED_TRACE(route_name(route));
    LifecycleStore s;
    ExtractionHook hook(fake_extraction);
    const std::vector<std::string> rids = write_through(s, route, {"Bob joined Acme in May."});
    ASSERT_EQ(rids.size(), 1u);
    EXPECT_EQ(s.one("SELECT src || '|' || rel_type || '|' || dst || '|' || polarity || '|' || modality || '|' || "
                    "extractor || '|' || extractor_version || '|' || weight || '|' || source_memory_rid || '|' || "
                    "namespace FROM claims"),
              "Bob|works_at|Acme|1|asserted|heuristic_v1|1.0|1.0|" + rids[0] + "|default");
    EXPECT_EQ(s.one("SELECT COUNT(*) FROM oplog WHERE op_type = 'claim'"), "1");
    // The record names each entity once; the claim counts both once more.
    EXPECT_EQ(s.rows("SELECT name || '|' || mention_count FROM entities ORDER BY name"),
              (std::vector<std::string>{"Acme|2", "Bob|2"}));
    EXPECT_EQ(s.one("SELECT COUNT(*) FROM memory_entities WHERE memory_rid = '" + rids[0] + "'"), "2");
    const SharedGraphIndex::Reader graph = s.e->graph_index.read();
    const GraphIndex& g = *graph;
    ASSERT_TRUE(g.name_to_node.contains("Bob"));
    EXPECT_EQ(g.nodes_of_memory(rids[0]).size(), 2u);
    EXPECT_EQ(g.adjacency[g.name_to_node.at("Bob")].size(), 1u);
  }
}

// The skip test used to ignore polarity: once "Bob joined Acme" was stored, "Bob never joined
// Acme" matched it and the denial was dropped.
TEST(WriteExtraction, ADenialAfterTheAssertionIsKept) {
  for (const Route route : kRoutes) {
    SCOPED_TRACE(route_name(route));
    LifecycleStore s;
    ExtractionHook hook(fake_extraction);
    write_through(s, route, {"Bob joined Acme."});
    write_through(s, route, {"Bob joined Acme, again."});  // the same assertion: skipped
    write_through(s, route, {"Bob never joined Acme."});
    EXPECT_EQ(s.rows("SELECT polarity FROM claims ORDER BY polarity"), (std::vector<std::string>{"-1", "1"}));
    EXPECT_EQ(s.one("SELECT COUNT(DISTINCT proposition_id) FROM claims"), "1");
    EXPECT_EQ(s.one("SELECT COUNT(*) FROM oplog WHERE op_type = 'claim'"), "2");
  }
}

// Names found in sealed text would be written in the clear; an encrypted store extracts only
// once it opts in.
TEST(WriteExtraction, AnEncryptedStoreExtractsOnlyWhenItOptsIn) {
  for (const Route route : kRoutes) {
    SCOPED_TRACE(route_name(route));
    LifecycleStore s(/*encrypted=*/true);
    ExtractionHook hook(fake_extraction);
    write_through(s, route, {"Bob joined Acme."});
    for (const char* table : {"entities", "memory_entities", "claims"})
      EXPECT_EQ(s.one(std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
    EXPECT_FALSE(record_extraction_enabled(*s.e));

    s.exec("INSERT INTO meta (key, value) VALUES ('extract_sealed_text', '1')");
    EXPECT_TRUE(record_extraction_enabled(*s.e));
    const std::vector<std::string> rids = write_through(s, route, {"Bob joined Acme."});
    EXPECT_EQ(s.one("SELECT COUNT(*) FROM claims"), "1");
    EXPECT_EQ(s.one("SELECT COUNT(*) FROM memory_entities WHERE memory_rid = '" + rids[0] + "'"), "2");
  }
}

// The rules themselves, end to end: the memory's claim, typed entities and links.
TEST(WriteExtraction, TheRuleExtractionOfARecordedSentence) {
  for (const Route route : kRoutes) {
    SCOPED_TRACE(route_name(route));
    LifecycleStore s;
    const std::vector<std::string> rids = write_through(s, route, {"Alice is the CEO of Acme"});
    ASSERT_EQ(rids.size(), 1u);
    EXPECT_EQ(s.rows("SELECT src || '|' || rel_type || '|' || dst || '|' || polarity || '|' || modality || '|' || "
                     "extractor FROM claims"),
              std::vector<std::string>{"Alice|ceo_of|Acme|1|asserted|heuristic_v1"});
    EXPECT_EQ(s.rows("SELECT entity_name FROM memory_entities WHERE memory_rid = '" + rids[0] +
                     "' ORDER BY entity_name"),
              (std::vector<std::string>{"Acme", "Alice", "CEO"}));  // an all-capital word is a name too
    EXPECT_EQ(s.one("SELECT COUNT(*) FROM oplog WHERE op_type = 'claim'"), "1");
  }
}

TEST(WriteExtraction, AClearStoreExtractsWithoutAnyOptIn) {
  LifecycleStore s;
  EXPECT_TRUE(record_extraction_enabled(*s.e));
}

}  // namespace
}  // namespace velmoradb
