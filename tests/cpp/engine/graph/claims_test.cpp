// Claim ingestion: the rows of one claim, the repeat that updates the stored row, aliases,
// the savepoint that makes a failed ingestion leave nothing, and what its events may carry.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/diag.hpp"
#include "engine/graph/extraction.hpp"
#include "support/engine_support.hpp"
#include "support/lifecycle_store.hpp"
#include "knowledge/claims.hpp"
#include "support/test_support.hpp"

namespace velmoradb {
namespace {

using testing_support::FixedClock;
using testing_support::LifecycleStore;
using json = nlohmann::json;

knowledge::ClaimInput claim_of(std::string src, std::string rel, std::string dst, std::string ns = "default") {
  knowledge::ClaimInput c;
  c.src = std::move(src);
  c.rel_type = std::move(rel);
  c.dst = std::move(dst);
  c.namespace_ = std::move(ns);
  c.modality = "asserted";
  c.extractor = "heuristic_v1";
  c.extractor_version = "1.0";
  c.confidence_band = "medium";
  return c;
}

std::string ingest(LifecycleStore& s, const knowledge::ClaimInput& c) {
  auto id = ingest_claim(*s.e, c);
  EXPECT_TRUE(id) << id.error().message;
  return id ? *id : std::string();
}

std::vector<json> claim_ops(LifecycleStore& s) {
  std::vector<json> out;
  for (const std::string& row : s.rows("SELECT target_rid || '|' || payload FROM oplog WHERE op_type = 'claim' "
                                       "ORDER BY hlc")) {
    const auto bar = row.find('|');
    json p = json::parse(row.substr(bar + 1));
    p["__target"] = row.substr(0, bar);
    out.push_back(std::move(p));
  }
  return out;
}

TEST(IngestClaim, StoresTheClaimItsPropositionEntitiesAndOpLogRow) {
  LifecycleStore s;
  const std::string mem = s.add("Alice is the CEO of Acme, she said.");
  s.add("Nothing about anyone here.");
  knowledge::ClaimInput c = claim_of("Alice", "ceo_of", "Acme");
  c.source_memory_rid = mem;
  c.valid_from = 100.0;
  c.span_start = 0;
  c.span_end = 24;
  const std::string id = [&] {
    FixedClock clock(1000.5);
    return ingest(s, c);
  }();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(s.one("SELECT claim_id || '|' || src || '|' || rel_type || '|' || dst || '|' || polarity || '|' || "
                  "modality || '|' || extractor || '|' || extractor_version || '|' || regime_tag || '|' || "
                  "created_at || '|' || valid_from || '|' || span_end || '|' || (proposition_id IS NOT NULL) FROM "
                  "claims"),
            id + "|Alice|ceo_of|Acme|1|asserted|heuristic_v1|1.0|default|1000.5|100.0|24|1");
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM propositions WHERE src = 'Alice' AND rel_type = 'ceo_of' AND dst = 'Acme'"),
            "1");
  EXPECT_EQ(s.rows("SELECT name || '|' || mention_count || '|' || first_seen FROM entities ORDER BY name"),
            (std::vector<std::string>{"Acme|1|1000.5", "Alice|1|1000.5"}));
  // The memory that mentions both names is linked to both; the other is not.
  EXPECT_EQ(s.rows("SELECT entity_name FROM memory_entities WHERE memory_rid = '" + mem + "' ORDER BY entity_name"),
            (std::vector<std::string>{"Acme", "Alice"}));
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM memory_entities"), "2");

  const std::vector<json> ops = claim_ops(s);
  ASSERT_EQ(ops.size(), 1u);
  const json& p = ops[0];
  EXPECT_EQ(p["__target"], id);
  EXPECT_EQ(p.size(), 15u);  // the fourteen payload keys and the target added above
  EXPECT_EQ(p["claim_id"], id);
  EXPECT_EQ(p["created_at"], 1000.5);
  EXPECT_EQ(p["source_memory_rid"], mem);
  EXPECT_EQ(p["valid_from"], 100.0);
  EXPECT_TRUE(p["valid_to"].is_null());
  EXPECT_EQ(p["polarity"], 1);
  EXPECT_FALSE(p.contains("extractor_version"));
  EXPECT_FALSE(p.contains("span_start"));

  const SharedGraphIndex::Reader graph = s.e->graph_index.read();
  const GraphIndex& g = *graph;
  ASSERT_TRUE(g.name_to_node.contains("Alice") && g.name_to_node.contains("Acme"));
  EXPECT_EQ(g.adjacency[g.name_to_node.at("Alice")].size(), 1u);
  EXPECT_EQ(graph_index_memories_of_node(g, g.name_to_node.at("Acme")), std::vector<std::string>{mem});
}

// The second ingest of one key used to return, and log, an id that named no row.
TEST(IngestClaim, ARepeatUpdatesTheStoredRowAndNamesIt) {
  LifecycleStore s;
  knowledge::ClaimInput first = claim_of("Bob", "works_at", "Initech");
  first.weight = 0.4;
  const std::string id1 = ingest(s, first);
  knowledge::ClaimInput second = first;
  second.weight = 0.9;
  second.modality = "reported";
  second.extractor_version = "2.0";
  second.source_memory_rid = "m2";
  const std::string id2 = ingest(s, second);
  EXPECT_EQ(id2, id1);
  EXPECT_EQ(s.one("SELECT claim_id || '|' || weight || '|' || modality || '|' || extractor_version || '|' || "
                  "source_memory_rid FROM claims"),
            id1 + "|0.9|reported|2.0|m2");
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM propositions"), "1");
  EXPECT_EQ(s.rows("SELECT mention_count FROM entities ORDER BY name"), (std::vector<std::string>{"2", "2"}));
  const std::vector<json> ops = claim_ops(s);
  ASSERT_EQ(ops.size(), 2u);
  for (const json& op : ops) {
    EXPECT_EQ(op["__target"], id1);
    EXPECT_EQ(op["claim_id"], id1);
  }
  EXPECT_EQ(ops[1]["weight"], 0.9);
}

TEST(IngestClaim, PolarityAndExtractorSeparateRowsUnderOneProposition) {
  LifecycleStore s;
  const std::string pos = ingest(s, claim_of("Bob", "works_at", "Initech"));
  knowledge::ClaimInput neg = claim_of("Bob", "works_at", "Initech");
  neg.polarity = -1;
  knowledge::ClaimInput manual = claim_of("Bob", "works_at", "Initech");
  manual.extractor = "agent_llm";
  const std::string neg_id = ingest(s, neg);
  const std::string manual_id = ingest(s, manual);
  EXPECT_NE(pos, neg_id);
  EXPECT_NE(neg_id, manual_id);
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM claims"), "3");
  EXPECT_EQ(s.one("SELECT COUNT(DISTINCT proposition_id) FROM claims"), "1");
}

TEST(IngestClaim, AliasesResolveOneStepInTheClaimsNamespaceFirst) {
  LifecycleStore s;
  s.exec("INSERT INTO entity_aliases (alias, canonical_name, namespace, created_at) VALUES "
         "('Bobby', 'Robert', 'default', 1), ('Bobby', 'Bob Jr', 'team', 1), ('Robert', 'Rob', 'default', 1)");
  ingest(s, claim_of("Bobby", "knows", "Alice", "elsewhere"));
  ingest(s, claim_of("Bobby", "knows", "Alice", "team"));
  ingest(s, claim_of("Carol", "knows", "Bobby", "elsewhere"));
  EXPECT_EQ(s.rows("SELECT src || '>' || dst || '@' || namespace FROM claims ORDER BY rowid"),
            (std::vector<std::string>{"Robert>Alice@elsewhere", "Bob Jr>Alice@team", "Carol>Robert@elsewhere"}));
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM entities WHERE name = 'Bobby'"), "0");
}

TEST(IngestClaim, ATombstonedClaimIsUpdatedButStaysWithdrawn) {
  LifecycleStore s;
  ingest(s, claim_of("Ann", "knows", "Ben"));
  s.exec("UPDATE claims SET tombstoned = 1, self_generated = 1");
  knowledge::ClaimInput again = claim_of("Ann", "knows", "Ben");
  again.weight = 0.25;
  ingest(s, again);
  EXPECT_EQ(s.one("SELECT tombstoned || '|' || self_generated || '|' || weight FROM claims"), "1|1|0.25");
}

TEST(IngestClaim, NonFiniteNumbersAreStoredAsGivenAndLoggedAsNull) {
  LifecycleStore s;
  knowledge::ClaimInput c = claim_of("Ann", "knows", "Ann");  // both ends one name: stored like any other
  c.weight = std::numeric_limits<double>::infinity();
  c.valid_to = std::numeric_limits<double>::quiet_NaN();
  ingest(s, c);
  EXPECT_EQ(s.one("SELECT weight > 1e308 FROM claims"), "1");
  const std::vector<json> ops = claim_ops(s);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_TRUE(ops[0]["weight"].is_null());
  EXPECT_TRUE(ops[0]["valid_to"].is_null());
  EXPECT_EQ(s.one("SELECT mention_count FROM entities WHERE name = 'Ann'"), "2");
}

// Ingestion used to run statement by statement: a failure at the op-log row left the claim, its
// proposition, entities and mention links stored without the row peers replay, and a retry
// counted every mention again.
TEST(IngestClaim, AFailureLeavesNothingAndARetryCountsOnce) {
  LifecycleStore s;
  const std::string mem = s.add("Dana met Eve at the fair.");
  s.exec("CREATE TRIGGER refuse_claim_op BEFORE INSERT ON oplog_rows WHEN NEW.op_type = 'claim' BEGIN SELECT "
         "RAISE(ABORT, 'op-log full'); END;");
  auto failed = ingest_claim(*s.e, claim_of("Dana", "met", "Eve"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::Database);
  for (const char* table : {"claims", "propositions", "entities", "memory_entities"})
    EXPECT_EQ(s.one(std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
  EXPECT_EQ(s.e->graph_index.read()->node_count(), 0u);  // the index follows only a committed claim
  s.exec("DROP TRIGGER refuse_claim_op");
  const std::string id = ingest(s, claim_of("Dana", "met", "Eve"));
  EXPECT_EQ(s.rows("SELECT mention_count FROM entities ORDER BY name"), (std::vector<std::string>{"1", "1"}));
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM memory_entities WHERE memory_rid = '" + mem + "'"), "2");
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM oplog WHERE op_type = 'claim' AND target_rid = '" + id + "'"), "1");
}

// Entity names are user content: the INFO span carries ids, namespace and extractor; the names
// appear only in one TRACE event, and only when the operator opted in.
TEST(IngestClaim, EventsCarryNamesOnlyOnTheTraceOptIn) {
  LifecycleStore s;
  struct OptIn {
    ~OptIn() { knowledge::set_entity_names_in_trace_for_test(std::nullopt); }
  } restore;
  const auto mentions_name = [](const diag::Event& ev) {
    for (const diag::Field& f : ev.fields)
      if (const auto* v = std::get_if<std::string>(&f.value); v && (*v == "Zelda Quist" || *v == "Hyrule Labs"))
        return true;
    return false;
  };
  for (const bool opt_in : {false, true}) {
    SCOPED_TRACE(opt_in ? "opted in" : "default");
    knowledge::set_entity_names_in_trace_for_test(opt_in);
    diag::CaptureSink sink;
    ingest(s, claim_of("Zelda Quist", "works_at", "Hyrule Labs", "ns1"));
    bool saw_span = false;
    std::size_t with_names = 0;
    for (const diag::Event& ev : sink.events()) {
      if (ev.message == "span enter" && ev.span == "ingest_claim") {
        saw_span = true;
        EXPECT_EQ(std::get<std::string>(*diag::field(ev, "namespace")), "ns1");
        EXPECT_EQ(std::get<std::string>(*diag::field(ev, "extractor")), "heuristic_v1");
      }
      if (mentions_name(ev)) {
        ++with_names;
        EXPECT_EQ(ev.level, diag::Level::Trace);
        EXPECT_EQ(ev.message, "claim endpoints");
      }
    }
    EXPECT_TRUE(saw_span);
    EXPECT_EQ(with_names, opt_in ? 1u : 0u);
  }
}

TEST(EntityUpsert, AKnownTypeIsNeverReplaced) {
  LifecycleStore s;
  auto w = s.e->lock_writer();
  for (const char* type : {"unknown", "person", "place"})
    ASSERT_TRUE(knowledge::upsert_entity_mention(*w, "Quinn", type, 5.0));
  EXPECT_EQ(testing_support::sql_rows(*w, "SELECT entity_type || '|' || mention_count FROM entities"),
            std::vector<std::string>{"person|3"});
}

// A mention of an entity that already has its type writes the entity's row and nothing else:
// no entry of idx_entities_type is rewritten, so its commit is one page of log. An unknown type
// still gives way to a known one, and a known one stays. Counted on a file store, where the
// writer's log hook reports the frames each commit leaves in the log.
TEST(EntityUpsert, AMentionOfATypedEntityRewritesNoTypeIndexPage) {
  testing_support::TempDir dir;
  EngineRef e = testing_support::open_engine_for_test((dir.path() / "entities.db").string(), 8);
  {
    // Enough entities of each type that the type index spans many pages.
    auto w = e->lock_writer();
    ASSERT_TRUE(w->exec(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 5999) INSERT INTO entities "
        "(name, entity_type, first_seen, last_seen) SELECT 'entity ' || i, CASE i % 3 WHEN 0 THEN 'person' WHEN 1 "
        "THEN 'place' ELSE 'unknown' END, 1.0, 1.0 FROM n"));
  }
  auto frames_of = [&](WriterGuard& w, auto&& write) {
    const int before = e->wal_checkpointer.log_frames();
    EXPECT_TRUE(write(w));
    return e->wal_checkpointer.log_frames() - before;
  };
  auto row_of = [](WriterGuard& w, const std::string& name) {
    return testing_support::sql_rows(
        *w, fmt::format("SELECT entity_type || '|' || mention_count FROM entities WHERE name = '{}'", name));
  };
  struct Case {
    int entity;         // "entity <n>" is stored as person (n % 3 == 0), place (1) or unknown (2)
    const char* given;  // the type the claim's endpoint is given
    const char* after;
    bool one_frame;
  };
  const Case cases[] = {
      {3000, "person", "person", true},
      {3003, "place", "person", true},
      {3001, "unknown", "place", true},
      {3002, "person", "person", false},  // the type is given: its index entry moves
  };
  for (const Case& c : cases) {
    const std::string name = fmt::format("entity {}", c.entity);
    SCOPED_TRACE(fmt::format("claim endpoint {} given {}", name, c.given));
    auto w = e->lock_writer();
    const int frames = frames_of(w, [&](WriterGuard& g) { return knowledge::upsert_entity_mention(*g, name, c.given, 7.0); });
    EXPECT_EQ(row_of(w, name), std::vector<std::string>{fmt::format("{}|2", c.after)});
    if (c.one_frame) EXPECT_EQ(frames, 1);
    else EXPECT_GE(frames, 2);
  }
  // The record's extraction writes the names it found the same way, counting no mention here.
  for (const char* name : {"entity 3006", "entity 3007"}) {
    SCOPED_TRACE(fmt::format("record extraction of {}", name));
    auto w = e->lock_writer();
    const auto before = row_of(w, name);
    RecordExtraction x;
    x.knowledge.names = {name};
    EXPECT_EQ(frames_of(w, [&](WriterGuard& g) { return store_record_entity_names(g, x, 7.0); }), 1);
    EXPECT_EQ(row_of(w, name), before);
  }
}

}  // namespace
}  // namespace velmoradb
