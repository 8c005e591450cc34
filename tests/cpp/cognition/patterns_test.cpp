/*
 * Works through pattern mining from the bottom up: listing stored patterns, expiring old ones,
 * storing a finding, the individual miners, and the pass that joins them. A miner reads memories,
 * claims or entities and returns findings. The upsert turns a finding into a new row or confirms
 * the active row with the same dedup key, and the pass feeds it findings in miner order up to a
 * cap. PatternStore supplies memories with chosen times, vectors and domains, and can also write
 * pattern rows directly. Many expected scores can be redone by hand from the rows a test inserts.
 */
#include "cognition/patterns.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/diag.hpp"
#include "base/time.hpp"
#include "cognition/pattern_miners.hpp"
#include "engine/graph/graph_ops.hpp"
#include "support/lifecycle_store.hpp"

namespace velmoradb {
namespace {

using testing_support::LifecycleStore;

struct PatternStore : LifecycleStore {
  int count(const std::string& sql) const { return std::stoi(one(sql)); }
  // Records `text` through the keyed entry, which keeps a caller's created_at.
  template <class Tweak>
  std::string put(const std::string& text, Tweak&& tweak) {
    RecordInput in;
    in.text = text;
    // A counter puts a different number into the default vector on each call: the first gets {1,
    // 1, 0.5, 0.25}, the second {1, 2, 1, 0.25}. Equal texts therefore still differ in their
    // vectors.
    const float k = static_cast<float>(++puts_);
    in.embedding = {1.0f, k, 0.5f * k, 0.25f};
    // The tweak runs after the defaults are set, so it can override any of them, the embedding
    // included.
    tweak(in);
    auto r = record_with_idempotency(*e, in);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : std::string();
  }
  std::string put(const std::string& text) {
    return put(text, [](RecordInput&) {});
  }
  int puts_ = 0;
  std::string memory(const std::string& text, double created_at, double valence = 0.0,
                     std::vector<float> embedding = {1, 0, 0, 0}, const std::string& domain = "general",
                     double importance = 0.5) {
    // Memories made here share the vector {1, 0, 0, 0} unless the caller passes another, so a test
    // that depends on similarity has to choose its vectors on purpose.
    return put(text, [&](RecordInput& in) {
      in.created_at = created_at;
      in.valence = valence;
      in.embedding = embedding;
      in.domain = domain;
      in.importance = importance;
    });
  }
  void insert_pattern(const std::string& id, const std::string& type, double confidence, const std::string& status,
                      double last_confirmed, const std::string& evidence = "[]", const std::string& context = "{}") {
    // Goes around upsert_finding, which lets a test store broken JSON or any confirmation time. It
    // adds the patterns row alone, without an op or join rows.
    exec("INSERT INTO patterns (pattern_id, pattern_type, status, confidence, description, evidence_rids, "
         "entity_names, context, first_seen, last_confirmed, occurrence_count, hlc, origin_actor) VALUES ('" +
         id + "', '" + type + "', '" + status + "', " + std::to_string(confidence) + ", 'd', '" + evidence +
         "', '[\"e\"]', '" + context + "', 1, " + std::to_string(last_confirmed) + ", 1, x'00', 'me')");
  }
};

// Changes just the topic threshold and leaves the other settings at their defaults.
PatternMiningConfig only(double topic_sim = 0.55) {
  PatternMiningConfig c;
  c.topic_sim_threshold = topic_sim;
  return c;
}

TEST(PatternStore, ListingFiltersOrderAndMalformedRows) {
  PatternStore s;
  auto empty = get_patterns(*s.e, std::nullopt, std::nullopt, 50);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  s.insert_pattern("p1", "entity_hub", 0.4, "active", 10);
  s.insert_pattern("p2", "entity_hub", 0.9, "stale", 10, "not json", "{broken");
  s.insert_pattern("p3", "co_occurrence", 0.7, "active", 10, "[1,2]", "{\"k\":1}");
  struct Case {
    const char* name;
    std::optional<std::string> type, status;
    std::uint64_t limit;
    std::vector<std::string> want;
  };
  // Confidence falls from p2 (0.9) over p3 (0.7) to p1 (0.4), and that order holds under the
  // filters too. An unset type or status means no filter, and a type that no row has gives an
  // empty list rather than an error.
  const Case cases[] = {{"all_by_confidence", std::nullopt, std::nullopt, 50, {"p2", "p3", "p1"}},
                        {"limit", std::nullopt, std::nullopt, 2, {"p2", "p3"}},
                        {"zero_limit", std::nullopt, std::nullopt, 0, {}},
                        {"type", "entity_hub", std::nullopt, 50, {"p2", "p1"}},
                        {"status", std::nullopt, "active", 50, {"p3", "p1"}},
                        {"both", "entity_hub", "stale", 50, {"p2"}},
                        {"unknown_type", "nope", std::nullopt, 50, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = get_patterns(*s.e, c.type, c.status, c.limit);
    ASSERT_TRUE(got) << got.error().message;
    std::vector<std::string> ids;
    for (const Pattern& p : *got) ids.push_back(p.pattern_id);
    EXPECT_EQ(ids, c.want);
  }
  auto all = get_patterns(*s.e, std::nullopt, std::nullopt, 50);
  ASSERT_TRUE(all);
  EXPECT_TRUE((*all)[0].evidence_rids.empty());          // not JSON
  EXPECT_EQ((*all)[0].context, nlohmann::json::object());  // not JSON
  EXPECT_TRUE((*all)[1].evidence_rids.empty());          // numbers, not strings
  EXPECT_EQ((*all)[1].context, nlohmann::json({{"k", 1}}));
  EXPECT_EQ((*all)[1].entity_names, (std::vector<std::string>{"e"}));
  // A row that breaks the table's types is an error, not a partial list.
  s.exec("UPDATE patterns SET occurrence_count = 'many' WHERE pattern_id = 'p1'");
  // SQLite keeps text that will not convert in a numeric column, so the update goes through and
  // the mismatch shows up when the row is read.
  EXPECT_FALSE(get_patterns(*s.e, std::nullopt, std::nullopt, 50));
}

TEST(PatternStore, ExpiryIsStrictAndKeepsJoinRows) {
  PatternStore s;
  const double now = 1e7;
  // The limit is strict: a pattern exactly kPatternMaxAgeSecs old stays active, and one a
  // millisecond older goes stale.
  s.insert_pattern("edge", "entity_hub", 0.5, "active", now - kPatternMaxAgeSecs);
  s.insert_pattern("old", "entity_hub", 0.5, "active", now - kPatternMaxAgeSecs - 0.001);
  s.exec("INSERT INTO pattern_evidence (pattern_id, rid) VALUES ('old', 'r1')");
  auto first = expire_stale_patterns(*s.e, now, kPatternMaxAgeSecs);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 1u);
  EXPECT_EQ(s.rows("SELECT pattern_id || ' ' || status FROM patterns ORDER BY pattern_id"),
            (std::vector<std::string>{"edge active", "old stale"}));
  // A row that is already stale is not counted again, so repeating the call with the same time
  // reports 0.
  auto second = expire_stale_patterns(*s.e, now, kPatternMaxAgeSecs);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 0u);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM pattern_evidence WHERE pattern_id = 'old'"), 1);
}

TEST(PatternStore, UpsertInsertsThenConfirms) {
  PatternStore s;
  PatternFinding f;
  f.pattern_type = "entity_hub";
  f.description = "'Ada' is a central entity with 5 connections";
  f.entity_names = {"Ada"};
  f.evidence_rids = {"r1", "r2"};
  f.dedup_key = "entity_hub:Ada";
  // JSON has no NaN, and the library writes it as null, which the stored context below shows.
  f.context = {{"entity", "Ada"}, {"degree", 5}, {"ratio", std::nan("")}};
  f.confidence = 0.4;
  auto inserted = upsert_finding(*s.e, f, 100.0);
  ASSERT_TRUE(inserted) << inserted.error().message;
  EXPECT_EQ(*inserted, UpsertOutcome::Inserted);
  // The dedup key is merged into the context on insert, and later upserts need it there to
  // recognise the same finding. The keys come out sorted because the plain JSON object sorts them.
  EXPECT_EQ(s.one("SELECT context FROM patterns"), R"({"dedup_key":"entity_hub:Ada","degree":5,"entity":"Ada","ratio":null})");
  // Each evidence rid gets a join row, and so does each entity name, giving two and one here.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM pattern_evidence"), 2);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM pattern_entities"), 1);
  const auto payload = nlohmann::json::parse(s.one("SELECT payload FROM oplog WHERE op_type = 'pattern_upsert'"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : payload.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"confidence", "context", "description", "entity_names", "evidence_rids",
                                            "first_seen", "last_confirmed", "occurrence_count", "pattern_id",
                                            "pattern_type", "status"}));
  f.confidence = 0.2;
  f.description = "changed";
  auto confirmed = upsert_finding(*s.e, f, 200.0);
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(*confirmed, UpsertOutcome::Confirmed);
  // Confirming moves last_confirmed to 200 and the count to 2. The lower confidence of 0.2 does
  // not pull down the stored 0.4, and the new description is ignored.
  EXPECT_EQ(s.one("SELECT confidence || ' ' || first_seen || ' ' || last_confirmed || ' ' || occurrence_count || ' ' "
                  "|| description FROM patterns"),
            "0.4 100.0 200.0 2 'Ada' is a central entity with 5 connections");
  // The re-confirmation is an op too, carrying the row as it now stands.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM oplog WHERE op_type = 'pattern_upsert'"), 2);
  EXPECT_EQ(s.one("SELECT json_extract(payload, '$.occurrence_count') || ' ' || json_extract(payload, "
                  "'$.last_confirmed') FROM oplog WHERE op_type = 'pattern_upsert' ORDER BY rowid DESC LIMIT 1"),
            "2 200.0");
  // A stale pattern is history: the same finding starts a new one.
  s.exec("UPDATE patterns SET status = 'stale'");
  auto fresh = upsert_finding(*s.e, f, 300.0);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, UpsertOutcome::Inserted);
  // The stale row is left beside the new one, hence two.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM patterns"), 2);
}

TEST(PatternPass, ARowWhoseContextIsNotJsonIsReportedAndPassedOver) {
  PatternStore s;
  // The hubs get 5 and 6 connections and share no target, so the pass finds two hubs and no
  // co-occurring pair.
  for (int hub = 0; hub < 2; ++hub)
    for (int idx = 0; idx < 5 + hub; ++idx)
      ASSERT_TRUE(relate(*s.e, "h" + std::to_string(hub), "d" + std::to_string(hub) + "_" + std::to_string(idx),
                         "has", 1.0));
  auto first = mine_patterns(*s.e, PatternMiningConfig{});
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(first->patterns_new, 2u);
  // The id has to be looked up before the context is broken, because json_extract fails on
  // malformed JSON.
  const std::string broken = s.one("SELECT pattern_id FROM patterns WHERE json_extract(context, '$.entity') = 'h0'");
  s.exec("UPDATE patterns SET context = '{broken' WHERE pattern_id = '" + broken + "'");
  diag::CaptureSink sink;
  auto second = mine_patterns(*s.e, PatternMiningConfig{});
  ASSERT_TRUE(second) << second.error().message;
  const auto warns = sink.find("pattern row with a context that is not JSON; passed over by pattern mining");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, diag::Level::Warn);
  EXPECT_EQ(std::get<std::string>(*diag::field(warns[0], "pattern_id")), broken);
  // The other hub is confirmed; the bad row matches nothing, so its hub starts a new pattern.
  EXPECT_EQ(second->patterns_updated, 1u);
  EXPECT_EQ(second->patterns_new, 1u);
  // The pass neither repairs nor deletes the bad row.
  EXPECT_EQ(s.one("SELECT context FROM patterns WHERE pattern_id = '" + broken + "'"), "{broken");
  // Three rows exist now: the broken one, a fresh one for h0 with a count of 1, and h1 with a
  // count of 2. json_valid keeps the broken row out of the match.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM patterns WHERE json_valid(context) AND occurrence_count = 2"), 1);
}

TEST(PatternMiners, HourOfWeekBuckets) {
  struct Case {
    double at;
    std::size_t bucket;
    const char* label;
  };
  // Bucket 0 is the first hour of the Unix epoch, a Thursday at midnight UTC. Monday 13:30 is 4
  // days and 13.5 hours later, so its bucket is 4 x 24 + 13 = 109. Minutes are cut off, 168 hours
  // wrap round to 0, and a negative or NaN time also falls into bucket 0.
  const Case cases[] = {{0.0, 0, "Thursday 0:00"},
                        {4 * 86400.0 + 13.5 * 3600.0, 109, "Monday 13:00"},
                        {-5.0, 0, "Thursday 0:00"},
                        {std::nan(""), 0, "Thursday 0:00"},
                        {9 * 3600.0 + 59, 9, "Thursday 9:00"},
                        {167 * 3600.0, 167, "Wednesday 23:00"},
                        {168 * 3600.0, 0, "Thursday 0:00"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    EXPECT_EQ(hour_of_week_bucket(c.at), c.bucket);
    EXPECT_EQ(hour_of_week_label(hour_of_week_bucket(c.at)), c.label);
  }
}

TEST(PatternMiners, TemporalCluster) {
  PatternStore s;
  const double monday_13 = 4 * 86400.0 + 13.5 * 3600.0;
  // Steps of exactly seven days land in bucket 109 each time, whatever week they belong to.
  for (int idx = 0; idx < 8; ++idx) s.memory("m" + std::to_string(idx), monday_13 + 7 * 86400.0 * idx, -0.6);
  auto few = mine_temporal_clusters(*s.e, PatternMiningConfig{});
  ASSERT_TRUE(few);
  EXPECT_TRUE(few->empty());  // 8 < 3 x 3
  // A minute later in the same hour still hits the bucket and brings the count to nine, without
  // needing another week.
  s.memory("m8", monday_13 + 60, -0.6);
  auto found = mine_temporal_clusters(*s.e, PatternMiningConfig{});
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->size(), 1u);
  const PatternFinding& f = (*found)[0];
  EXPECT_EQ(f.description, "Memories cluster around Monday 13:00 (9 events) with negative emotional tone");
  EXPECT_EQ(f.dedup_key, "temporal_cluster:109");
  EXPECT_EQ(f.evidence_rids.size(), 9u);
  // Nine memories spread evenly over 168 hourly buckets would put 9 / 168, about 0.054, in each.
  // The confidence is the excess over that share divided by the bucket's count, about 0.994.
  EXPECT_DOUBLE_EQ(f.confidence, (9.0 - 9.0 / 168.0) / 9.0);
  EXPECT_EQ(f.context["label"], "Monday 13:00");
}

TEST(PatternMiners, ValenceTrend) {
  PatternStore s;
  // The miner takes no time argument, so the ages are laid out from the real clock.
  const double now = now_secs();
  const double day = 86400.0;
  for (int idx = 0; idx < 2; ++idx) s.memory("recent", now - (1 + idx) * day, 0.5);
  // The baseline sits 15 to 24 days back, well apart from the recent group at 1 to 3 days. Two
  // recent memories are too few. With a third, the means 0.5 and 0.1 differ by 0.4, which is both
  // the shift in the text and the confidence.
  for (int idx = 0; idx < 10; ++idx) s.memory("base", now - (15 + idx) * day, 0.1);
  auto two = mine_valence_trend(*s.e, PatternMiningConfig{});
  ASSERT_TRUE(two);
  EXPECT_TRUE(two->empty());
  s.memory("recent", now - 3 * day, 0.5);
  auto found = mine_valence_trend(*s.e, PatternMiningConfig{});
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].description, "Emotional tone has shifted positive by 0.40 over recent weeks");
  EXPECT_EQ((*found)[0].dedup_key, "valence_trend:positive");
  EXPECT_NEAR((*found)[0].confidence, 0.4, 1e-12);
}

TEST(PatternMiners, TopicClusterNeedsAWeek) {
  // The spread alone decides the outcome, since both rounds use the same five vectors and
  // importances.
  for (const double spread_days : {6.0, 8.0}) {
    SCOPED_TRACE(spread_days);
    PatternStore s;
    // The last memory lies spread_days after the first. The second component is at most 0.04, so
    // the cosines stay above 0.99 and the five form one cluster. The highest importance, 0.9,
    // makes topic 2 the text quoted in the description.
    for (int idx = 0; idx < 5; ++idx)
      s.memory("topic " + std::to_string(idx), 1e9 + spread_days * 86400.0 * idx / 4.0, 0.0, {1, 0.01f * idx, 0, 0},
               "general", idx == 2 ? 0.9 : 0.5);
    auto found = mine_topic_clusters(*s.e, only());
    ASSERT_TRUE(found) << found.error().message;
    if (spread_days < 7.0) {
      EXPECT_TRUE(found->empty());
      continue;
    }
    ASSERT_EQ(found->size(), 1u);
    EXPECT_DOUBLE_EQ((*found)[0].confidence, 1.0);
    EXPECT_EQ((*found)[0].description, "Recurring topic (5 memories over 8 days): topic 2");
  }
}

TEST(PatternMiners, HubsAndCoOccurrence) {
  PatternStore s;
  for (int idx = 0; idx < 8; ++idx) ASSERT_TRUE(relate(*s.e, "Ada", "n" + std::to_string(idx), "knows", 1.0));
  for (int idx = 0; idx < 4; ++idx) ASSERT_TRUE(relate(*s.e, "Bob", "n" + std::to_string(idx), "knows", 1.0));
  ASSERT_TRUE(relate(*s.e, "Cy", "n0", "knows", 1.0));
  ASSERT_TRUE(relate(*s.e, "Cy", "n1", "knows", 1.0));
  ASSERT_TRUE(relate(*s.e, "Cy", "n2", "knows", 1.0));
  ASSERT_TRUE(relate(*s.e, "Cy", "n3", "knows", 1.0));
  // Cy had four connections like Bob. Tombstoning one claim leaves three, below the minimum of 4
  // passed to the hub miner.
  s.exec("UPDATE claims SET tombstoned = 1 WHERE src = 'Cy' AND dst = 'n3'");
  auto hubs = mine_entity_hubs(*s.e, 4);
  ASSERT_TRUE(hubs) << hubs.error().message;
  ASSERT_EQ(hubs->size(), 2u);
  EXPECT_EQ((*hubs)[0].description, "'Ada' is a central entity with 8 connections");
  EXPECT_DOUBLE_EQ((*hubs)[0].confidence, 1.0);
  EXPECT_EQ((*hubs)[1].description, "'Bob' is a central entity with 4 connections");
  EXPECT_DOUBLE_EQ((*hubs)[1].confidence, 0.5);
  auto pairs = mine_co_occurrences(*s.e, PatternMiningConfig{});
  ASSERT_TRUE(pairs);
  // Ada and Bob share n0 to n3, and Cy shares n0 to n2 with each of them, which makes three pairs.
  // The strongest comes first, its four shared targets giving 0.4.
  ASSERT_EQ(pairs->size(), 3u);
  EXPECT_EQ((*pairs)[0].dedup_key, "co_occurrence:Ada,Bob");
  EXPECT_DOUBLE_EQ((*pairs)[0].confidence, 0.4);
}

TEST(PatternMiners, BridgeWorkedExample) {
  PatternStore s;
  // Ada gets three mentions in work and three in health, the 6 of the description. The garden
  // mentions added later stay out of that total.
  for (int idx = 0; idx < 3; ++idx) {
    const std::string w = s.memory("w", 1e9 + idx, 0, {1, 0, 0, 0}, "work");
    const std::string h = s.memory("h", 1e9 + idx, 0, {1, 0, 0, 0}, "health");
    s.exec("INSERT INTO memory_entities (memory_rid, entity_name) VALUES ('" + w + "', 'Ada'), ('" + h + "', 'Ada')");
  }
  // Two mentions in a third domain do not qualify it.
  for (int idx = 0; idx < 2; ++idx) {
    const std::string g = s.memory("g", 1e9 + idx, 0, {1, 0, 0, 0}, "garden");
    s.exec("INSERT INTO memory_entities (memory_rid, entity_name) VALUES ('" + g + "', 'Ada')");
  }
  // The generated rows e1 to e99 and Ada make 100 entities, which keeps the idf below easy to
  // follow.
  s.exec("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 99) INSERT INTO entities (name, "
         "entity_type, first_seen, last_seen, mention_count) SELECT 'e' || x, 'thing', 1, 1, 1 FROM c");
  s.exec("INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) VALUES ('Ada', 'person', 1, "
         "1, 9)");
  auto bridges = mine_entity_domain_patterns(*s.e, 2, 3);
  ASSERT_TRUE(bridges) << bridges.error().message;
  ASSERT_EQ(bridges->size(), 1u);
  const PatternFinding& f = (*bridges)[0];
  EXPECT_EQ(f.description, "'Ada' bridges 2 domains (6 total mentions)");
  // This equals ln 2 x ln 2 x ln 10, and the confidence is a fifth of it.
  EXPECT_NEAR(f.context["bridge_score"].get<double>(), 1.106284, 1e-6);
  EXPECT_NEAR(f.confidence, 0.221257, 1e-6);
  // 100 entities divided by 1 + 9, Ada's mention count plus one, give ln 10.
  EXPECT_NEAR(f.context["idf"].get<double>(), std::log(10.0), 1e-12);
  // Missing from the entities table, it is scored as if mentioned once.
  s.exec("DELETE FROM entities WHERE name = 'Ada'");
  auto fallback = mine_entity_domain_patterns(*s.e, 2, 3);
  ASSERT_TRUE(fallback);
  ASSERT_EQ(fallback->size(), 1u);
  // With Ada's row gone 99 entities remain, and one assumed mention gives 99 / (1 + 1).
  EXPECT_NEAR((*fallback)[0].context["idf"].get<double>(), std::log(99.0 / 2.0), 1e-12);
}

TEST(PatternMiners, CrossDomainWorkedExample) {
  PatternStore s;
  // About 0.661, chosen so that b has length 1; the cosine between a and b is then exactly their
  // product on the first axis, 0.75.
  const float y = static_cast<float>(std::sqrt(1.0 - 0.75 * 0.75));
  const std::string a = s.memory("a", 1e9, 0, {1, 0, 0, 0}, "alpha", 0.9);
  const std::string b = s.memory("b", 1e9, 0, {0.75f, y, 0, 0}, "beta", 0.9);
  // The fillers bring alpha to 20 memories, beta to 10 and the total to 100, with vectors at right
  // angles to a and b. The domain shares are then 0.2 and 0.1, and the surprise is 1 - 0.2 x 0.1 =
  // 0.98.
  for (int idx = 0; idx < 19; ++idx) s.memory("a", 1e9 + idx, 0, {0, 0, 1, 0}, "alpha", 0.1);
  for (int idx = 0; idx < 9; ++idx) s.memory("b", 1e9 + idx, 0, {0, 0, 0, 1}, "beta", 0.1);
  for (int idx = 0; idx < 70; ++idx) s.memory("g", 1e9 + idx, 0, {0, 0, 1, 0}, "general", 0.1);
  auto found = discover_cross_domain(*s.e, PatternMiningConfig{});
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->size(), 2u);  // each finds the other
  for (const PatternFinding& f : *found) {
    // 0.75 x 0.98 = 0.735, with no shared entity to raise it.
    EXPECT_NEAR(f.confidence, 0.735, 1e-5);
    // The smaller rid goes first whichever side found the pair, so both findings carry one key and
    // end up as one pattern when stored.
    EXPECT_EQ(f.dedup_key, a < b ? "cross_domain:" + a + ":" + b : "cross_domain:" + b + ":" + a);
    EXPECT_NE(f.description.find("(sim=0.75, surprise=0.98)"), std::string::npos) << f.description;
  }
  EXPECT_EQ((*found)[0].evidence_rids.size(), 2u);
  EXPECT_NE((*found)[0].evidence_rids[0], (*found)[1].evidence_rids[0]);  // the sample comes first
  // One shared entity raises the support to 1.5 and caps the confidence.
  s.exec("INSERT INTO memory_entities (memory_rid, entity_name) VALUES ('" + a + "', 'X'), ('" + b + "', 'X')");
  auto supported = discover_cross_domain(*s.e, PatternMiningConfig{});
  ASSERT_TRUE(supported);
  ASSERT_FALSE(supported->empty());
  EXPECT_DOUBLE_EQ((*supported)[0].confidence, 1.0);
  // The context keeps the score before the cap, 0.735 x 1.5 = 1.1025.
  EXPECT_NEAR((*supported)[0].context["score"].get<double>(), 1.1025, 1e-5);
}

TEST(PatternPass, SecondPassConfirmsAndTheCapHolds) {
  PatternStore s;
  // h0 gets 5 connections and h7 gets 12, so the sizes all differ and the order of the hubs is
  // settled.
  for (int hub = 0; hub < 8; ++hub)
    for (int idx = 0; idx < 5 + hub; ++idx)
      ASSERT_TRUE(relate(*s.e, "h" + std::to_string(hub), "d" + std::to_string(hub) + "_" + std::to_string(idx),
                         "has", 1.0));
  PatternMiningConfig capped;
  capped.max_findings = 5;
  auto first = mine_patterns(*s.e, capped);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->patterns_new, 5u);
  // The first five in miner order: the five largest hubs.
  EXPECT_EQ(s.rows("SELECT json_extract(context, '$.entity') FROM patterns ORDER BY confidence DESC"),
            (std::vector<std::string>{"h7", "h6", "h5", "h4", "h3"}));
  // Taken after the first pass, so that the final comparison counts just what the second pass
  // logs.
  const int ops = s.count("SELECT COUNT(*) FROM oplog");
  auto second = mine_patterns(*s.e, capped);
  ASSERT_TRUE(second);
  // The same cap over unchanged data selects the same five hubs. Confirmations use up the cap as
  // well, which is why h0 to h2 still stay out.
  EXPECT_EQ(second->patterns_new, 0u);
  EXPECT_EQ(second->patterns_updated, 5u);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM patterns WHERE occurrence_count = 2"), 5);
  // One op per re-confirmation, nothing else.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM oplog"), ops + 5);
}

TEST(PatternPass, SixtyFindingsStoreFifty) {
  PatternStore s;
  // Ten hubs, then cross-domain meetings among eight domains of identical vectors (three per
  // pair of domains, 84 in all, 50 kept by the miner): 60 findings for a cap of 50.
  for (int hub = 0; hub < 10; ++hub)
    for (int idx = 0; idx < 5; ++idx)
      ASSERT_TRUE(relate(*s.e, "h" + std::to_string(hub), "d" + std::to_string(hub) + "_" + std::to_string(idx),
                         "has", 1.0));
  // Eight domains form 8 x 7 / 2 = 28 pairs, and three meetings for each give the 84.
  for (int domain = 0; domain < 8; ++domain)
    for (int idx = 0; idx < 4; ++idx) s.memory("m", 1e9 + idx, 0, {1, 0, 0, 0}, "domain" + std::to_string(domain));
  auto cross = discover_cross_domain(*s.e, PatternMiningConfig{});
  ASSERT_TRUE(cross) << cross.error().message;
  ASSERT_EQ(cross->size(), 50u);
  auto stats = mine_patterns(*s.e, PatternMiningConfig{});
  ASSERT_TRUE(stats) << stats.error().message;
  // A meeting found from both sides re-confirms the pattern its first side inserted.
  EXPECT_EQ(stats->patterns_new + stats->patterns_updated, 50u);
  // A confirmation adds no row, so the table holds as many rows as there were inserts.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM patterns"), static_cast<int>(stats->patterns_new));
  // All ten hubs are stored, which leaves 40 places under the cap for cross-domain findings.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM patterns WHERE pattern_type = 'entity_hub'"), 10);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM oplog WHERE op_type = 'pattern_upsert'"), static_cast<int>(stats->patterns_new));
}

}  // namespace
}  // namespace velmoradb
