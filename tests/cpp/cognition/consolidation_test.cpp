/*
 * Tests how similar memories are grouped and folded into one record. The first tests call the pure
 * steps directly: cosine, clustering around a seed, mean vector, summary text and prefix cutting.
 * The rest run on a real store built by ConsolidationStore, following the path from candidate
 * search through consolidate_cluster or summarize_cluster to the full consolidate pass. Many of
 * them compare row counts, operation log and metadata cache before and after, since a refused or
 * failed write must leave all three as they were.
 */
#include "cognition/consolidation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/compression.hpp"
#include "base/scoring.hpp"
#include "engine/graph/graph_ops.hpp"
#include "engine/index/search_state.hpp"
#include "support/fake_embedder.hpp"
#include "support/lifecycle_store.hpp"
#include "vector/delta_index.hpp"

namespace velmoradb {
namespace {

using testing_support::LifecycleStore;

// Builds a memory with just the fields the pure functions are tested on. Those functions see no
// store, so a rid can be any short name, and created_at can count from zero.
ConsolidationMemory mem(std::string rid, double created_at, std::vector<float> embedding, double importance = 0.5,
                        std::string text = "t") {
  ConsolidationMemory m;
  m.rid = std::move(rid);
  m.created_at = created_at;
  m.embedding = std::move(embedding);
  m.importance = importance;
  m.text = std::move(text);
  return m;
}

using Clusters = std::vector<std::vector<std::size_t>>;
constexpr double kDay = 86400.0;
// kX and kY are at right angles, so their cosine is 0 and they fail the 0.6 threshold used below,
// while two copies of kX score 1.
const std::vector<float> kX = {1.0f, 0.0f};
const std::vector<float> kY = {0.0f, 1.0f};

TEST(ConsolidationPure, Cosine) {
  struct Case {
    const char* name;
    std::vector<float> a, b;
    double want;
  };
  // With unequal lengths the dot product covers the shared prefix but each norm covers its full
  // vector: {1, 0} against {1, 0, 5} gives 1 / (1 * sqrt(26)). A zero or empty vector yields 0
  // rather than a division by zero.
  const Case cases[] = {{"shorter_prefix", {1, 0}, {1, 0, 5}, 1.0 / std::sqrt(26.0)},
                        {"zero_vector", {0, 0}, {1, 2}, 0.0},
                        {"empty", {}, {}, 0.0},
                        {"opposite", {1, 0}, {-1, 0}, -1.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(cosine_similarity(c.a.data(), c.a.size(), c.b.data(), c.b.size()), c.want);
  }
}

TEST(ConsolidationPure, ClusterRules) {
  struct Case {
    const char* name;
    std::vector<ConsolidationMemory> memories;
    std::size_t min_size, max_size;
    Clusters want;
  };
  const double week = 7 * kDay;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Against kX the cosine is 1 / sqrt(1.04), about 0.98, and against kY about 0.20, so the 0.6
  // threshold separates the two clearly.
  const std::vector<float> near_x = {1.0f, 0.2f};  // close to both kX and itself, far from kY
  const Case cases[] = {
      {"exactly_one_window_apart", {mem("a", 0, kX), mem("b", week, kX)}, 2, 10, {{0, 1}}},
      {"one_second_past_the_window", {mem("a", 0, kX), mem("b", week + 1, kX)}, 2, 10, {}},
      // C is measured from the seed A (9 days), not from B (4 days), then seeds alone.
      {"window_from_the_seed", {mem("a", 0, kX), mem("b", 5 * kDay, kX), mem("c", 9 * kDay, kX)}, 2, 10, {{0, 1}}},
      // B is below the threshold against the seed; C joins; B is only tried as a seed later.
      {"similarity_to_the_seed", {mem("a", 0, kX), mem("b", 1, kY), mem("c", 2, near_x)}, 2, 10, {{0, 2}}},
      // The pair below the minimum is dropped and both stay used: C cannot join A or B.
      {"small_cluster_stays_used", {mem("a", 0, kX), mem("b", 1, kX), mem("c", 2 * week + 2, kY)}, 3, 10, {}},
      {"fewer_than_minimum", {mem("a", 0, kX)}, 2, 10, {}},
      {"max_one_still_pairs", {mem("a", 0, kX), mem("b", 1, kX)}, 2, 1, {{0, 1}}},
      {"equal_times_keep_slice_order", {mem("b", 5, kX), mem("a", 5, kX)}, 2, 10, {{0, 1}}},
      {"sorted_by_time", {mem("late", 10, kX), mem("early", 1, kX)}, 2, 10, {{1, 0}}},
      {"min_one_keeps_singletons", {mem("a", 0, kX), mem("b", 1, kY)}, 1, 10, {{0}, {1}}},
      // A memory far outside the window does not hide one with an unknown (NaN) time after it.
      {"nan_time_never_fails_the_window", {mem("a", 0, kX), mem("far", 1e9, kX), mem("unknown", nan, kX)}, 2, 10,
       {{0, 2}}},
      {"max_size_stops_the_scan",
       {mem("a", 0, kX), mem("b", 1, kX), mem("c", 2, kX), mem("d", 3, kX), mem("e", 4, kX)},
       2,
       3,
       {{0, 1, 2}, {3, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The null entity map turns the entity rule off, leaving time and similarity to decide.
    // Results are positions in the caller's vector, listed in time order, which is why "late"
    // before "early" comes back as {1, 0}. A maximum below two is raised far enough for a pair to
    // form, as max_one_still_pairs shows.
    EXPECT_EQ(find_clusters(c.memories, nullptr, 0.6, 7.0, c.min_size, c.max_size), c.want);
  }
}

TEST(ConsolidationPure, EntityRuleComparesWithTheSeed) {
  // All four share one vector and lie seconds apart, so entities alone decide who joins.
  const std::vector<ConsolidationMemory> ms = {mem("seed", 0, kX), mem("other", 1, kX), mem("bare", 2, kX),
                                               mem("shares", 3, kX)};
  const MemoryEntityMap entities = {{"seed", {"x"}}, {"other", {"y"}}, {"shares", {"y", "x"}}};
  // "other" names only y and is kept out, "bare" names nothing and joins, and "shares" joins
  // through x even though it also names y.
  EXPECT_EQ(find_clusters(ms, &entities, 0.6, 7.0, 2, 10), (Clusters{{0, 2, 3}}));
  // Once the seed names nothing there is nothing to compare with, so "other" and "shares" end up
  // together despite having no entity in common.
  const MemoryEntityMap seedless = {{"other", {"y"}}, {"shares", {"x"}}};
  EXPECT_EQ(find_clusters(ms, &seedless, 0.6, 7.0, 2, 10), (Clusters{{0, 1, 2, 3}}));
}

TEST(ConsolidationPure, MeanEmbedding) {
  // The first memory fixes the length of the mean. A missing component counts as 0 yet the divisor
  // stays 2, so {1, 2} and {3} give {(1 + 3) / 2, (2 + 0) / 2}. In the reverse case below, the
  // extra 9 is ignored.
  const std::vector<ConsolidationMemory> ms = {mem("a", 0, {1, 2}), mem("b", 0, {3})};
  EXPECT_EQ(mean_embedding(ms), (std::vector<float>{2.0f, 1.0f}));
  const std::vector<ConsolidationMemory> longer = {mem("a", 0, {1}), mem("b", 0, {3, 9})};
  EXPECT_EQ(mean_embedding(longer), (std::vector<float>{2.0f}));
}

// The most important text leads exactly as written; the others are trimmed, dropped when blank or
// equal to the leader, and joined with " | ". Repeats among the others are kept, so "B" appears
// twice. Because the leader is compared untrimmed, " A" does not absorb a later "A".
TEST(ConsolidationPure, ExtractiveSummary) {
  struct Case {
    const char* name;
    std::vector<ConsolidationMemory> memories;
    std::string want;
  };
  const Case cases[] = {
      {"trim_and_drop_top_repeats",
       {mem("1", 0, {}, 0.9, "A"), mem("2", 0, {}, 0.5, " B "), mem("3", 0, {}, 0.5, "B"), mem("4", 0, {}, 0.1, "A")},
       "A | B | B"},
      {"single", {mem("1", 0, {}, 0.5, "  only  ")}, "  only  "},
      {"equal_importance_first_leads", {mem("1", 0, {}, 0.5, "first"), mem("2", 0, {}, 0.5, "second")},
       "first | second"},
      {"top_compared_untrimmed", {mem("1", 0, {}, 0.9, " A"), mem("2", 0, {}, 0.1, "A")}, " A | A"},
      {"blank_dropped", {mem("1", 0, {}, 0.9, "A"), mem("2", 0, {}, 0.1, " \u3000\t")}, "A"},
      {"empty", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extractive_summary(c.memories), c.want);
  }
}

TEST(ConsolidationPure, Utf8Prefix) {
  const std::string ascii(300, 'a');
  EXPECT_EQ(utf8_prefix(ascii, 200), std::string(200, 'a'));
  // The limit counts bytes, not characters. A cut after byte 200 would keep only the first half of
  // the two-byte é, so the prefix backs up to 199 bytes.
  const std::string split = std::string(199, 'a') + "\xc3\xa9" + std::string(50, 'b');  // é at 199..200
  EXPECT_EQ(utf8_prefix(split, 200), std::string(199, 'a'));
  // Here é starts right after the 200th byte, so the cut already falls between characters and
  // nothing more is given up.
  const std::string boundary = std::string(200, 'a') + "\xc3\xa9";
  EXPECT_EQ(utf8_prefix(boundary, 200), std::string(200, 'a'));
  EXPECT_EQ(utf8_prefix("short", 200), "short");
}

// --- against a store ---

constexpr std::size_t kDim = testing_support::kLifecycleDim;

// Store fixture for the tests below. Leaving out the embedder covers the paths where text cannot
// be turned into a vector by the engine; the encrypted flag is handed to the base store. Tests
// write memories through put or similar and look at the raw tables with count, one and rows.
struct ConsolidationStore : LifecycleStore {
  explicit ConsolidationStore(bool with_embedder = true, bool encrypted = false) : LifecycleStore(encrypted) {
    if (with_embedder) {
      // The fake embedder must produce kDim components, the same width as the vectors the tests
      // record by hand, or its output would not fit the store.
      auto s = set_embedder(*e, testing::make_fake({.dim = kDim}));
      EXPECT_TRUE(s) << s.error().message;
    }
  }
  // A memory near (1, 0, 0, 0), `seconds` after a fixed start.
  std::string similar(const std::string& text, double seconds, const std::string& ns = "default",
                      double importance = 0.5) {
    // The lambda captures by reference, which is fine because put calls it before returning.
    return put(text, [&](RecordInput& in) {
      // The vector drifts slightly with time but stays far above the 0.6 threshold: at 11 seconds
      // the cosine with the first memory is still about 0.99. Callers should keep `seconds` small,
      // since a large value turns the vector away from the first axis.
      in.embedding = {1.0f, 0.01f * static_cast<float>(seconds), 0.0f, 0.0f};
      in.created_at = 1.7e9 + seconds;
      in.namespace_ = ns;
      in.importance = importance;
    });
  }
  // Expects a query whose single result is a number, such as a COUNT; std::stoi throws on anything
  // else.
  int count(const std::string& sql) const { return std::stoi(one(sql)); }
  // Records `text` through the keyed entry, which keeps a caller's created_at.
  template <class Tweak>
  std::string put(const std::string& text, Tweak&& tweak) {
    RecordInput in;
    in.text = text;
    // The counter gives each put its own direction: the first is {1, 1, 0.5, 0.25}, the second {1,
    // 2, 1, 0.25}. Tests that don't care about vectors therefore don't store identical ones by
    // accident.
    const float k = static_cast<float>(++puts_);
    in.embedding = {1.0f, k, 0.5f * k, 0.25f};
    // Runs after the defaults are filled in, so whatever the test sets wins, the embedding
    // included.
    tweak(in);
    auto r = record_with_idempotency(*e, in);
    EXPECT_TRUE(r) << r.error().message;
    // A failed write is reported but does not stop the test; the empty rid then makes later
    // lookups miss.
    return r ? *r : std::string();
  }
  std::string put(const std::string& text) {
    return put(text, [](RecordInput&) {});
  }
  // Counts puts per fixture, so the vectors a test gets depend only on its own order of calls.
  int puts_ = 0;
};

TEST(ConsolidationCandidates, TenOfTwelveThenTheRest) {
  ConsolidationStore s;
  std::vector<std::string> rids;
  // Twelve notes one second apart, all close enough to join one cluster, so only the size cap can
  // split them.
  for (int idx = 0; idx < 12; ++idx) rids.push_back(s.similar("note " + std::to_string(idx), idx));
  auto clusters = find_consolidation_candidates(*s.e, 0.6, 7.0, 2, 100, true);
  ASSERT_TRUE(clusters) << clusters.error().message;
  ASSERT_EQ(clusters->size(), 2u);
  ASSERT_EQ((*clusters)[0].size(), 10u);
  // The first cluster takes the ten oldest in time order; the two left over reach the minimum of 2
  // and form their own.
  for (std::size_t idx = 0; idx < 10; ++idx) EXPECT_EQ((*clusters)[0][idx].rid, rids[idx]);
  EXPECT_EQ((*clusters)[1].size(), 2u);
  EXPECT_EQ((*clusters)[0][0].text, "note 0");
}

TEST(ConsolidationCandidates, WhatIsLeftOut) {
  ConsolidationStore s;
  const std::string a = s.similar("a", 0);
  const std::string b = s.similar("b", 1);
  // Former consolidations, whatever the value under the key; a plain string mentioning it is not one.
  s.put("former", [](RecordInput& in) {
    in.embedding = {1, 0, 0, 0};
    in.memory_type = "semantic";
    // The value is null on purpose: the presence of the key marks a former consolidation, so a
    // check for a non-null value would let this one back in.
    in.metadata = {{"consolidated_from", nullptr}};
  });
  const std::string stringy = s.put("stringy", [](RecordInput& in) {
    // Same direction as "a" and two seconds later, so it belongs third in the first cluster unless
    // the metadata wrongly excludes it.
    in.embedding = {1, 0, 0, 0};
    in.created_at = 1.7e9 + 2;
  });
  // Stores a JSON string instead of an object. A plain text search for the key would match it and
  // drop the memory, which the expected first cluster rules out.
  s.exec("UPDATE memories SET metadata = '\"consolidated_from\"' WHERE rid = '" + stringy + "'");
  // A hot active row without an embedding is skipped, not a failure of the whole read.
  s.exec("INSERT INTO memories (rid, type, text, embedding, created_at, updated_at, importance, half_life, "
         "last_access, valence, metadata, namespace, certainty, domain, source) VALUES ('no-vector', 'episodic', "
         "'x', NULL, 1.7e9, 1.7e9, 0.5, 1, 1, 0, '{}', 'default', 0.8, 'general', 'user')");
  // Other namespaces cluster apart; procedural memories are never candidates.
  const std::string other = s.similar("other ns", 3, "work");
  s.similar("other ns 2", 4, "work");
  s.put("procedure", [](RecordInput& in) {
    in.embedding = {1, 0, 0, 0};
    in.memory_type = "procedural";
  });
  auto clusters = find_consolidation_candidates(*s.e, 0.6, 7.0, 2, 100, false);
  ASSERT_TRUE(clusters) << clusters.error().message;
  // Reduces each cluster to its rids so that membership and order can be compared in one step.
  std::vector<std::vector<std::string>> got;
  for (const auto& c : *clusters) {
    got.emplace_back();
    for (const auto& m : c) got.back().push_back(m.rid);
  }
  // One cluster per namespace. All four notes made by similar() are near in time and direction, so
  // only the namespace keeps "work" apart.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (std::vector<std::string>{a, b, stringy}));
  EXPECT_EQ(got[1].front(), other);
  EXPECT_EQ(got[1].size(), 2u);
}

TEST(ConsolidationCandidates, ZeroLimitRunsNoQuery) {
  ConsolidationStore s;
  s.similar("a", 0);
  // With the table gone any read of memories fails, so success at limit 0 shows that no such read
  // was tried.
  s.exec("ALTER TABLE memories RENAME TO memories_away");
  auto none = find_consolidation_candidates(*s.e, 0.6, 7.0, 2, 0, true);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->empty());
  // The control: at limit 1 the same call fails, which proves that the rename really breaks the
  // query.
  EXPECT_FALSE(find_consolidation_candidates(*s.e, 0.6, 7.0, 2, 1, true));
}

// Pages go on past memories that fold with nothing, and carry the tail of one page into the
// next so that a cluster a page boundary splits still forms.
TEST(ConsolidationCandidates, PagesReachPastWhatFoldsWithNothing) {
  ConsolidationStore s;
  for (int idx = 0; idx < 7; ++idx)
    s.put("lonely " + std::to_string(idx), [&](RecordInput& in) {
      in.embedding = {0.0f, 0.0f, 0.0f, 0.0f};
      // Even ones point along component 2 and odd ones along component 3, so neighbours are at
      // right angles to each other and nearly or fully so to the pair, which lies in components 0
      // and 1.
      in.embedding[static_cast<std::size_t>(idx % 2 + 2)] = 1.0f;
      // Steps of 30 days exceed the 7-day window, so two memories on the same axis, 60 days apart,
      // cannot pair either.
      in.created_at = 1.0e9 + idx * 30.0 * 86400.0;
    });
  const std::string a = s.similar("pair a", 0);
  const std::string b = s.similar("pair b", 1);
  // The limits run from 1, too small to hold the pair, to 100, more than the nine memories stored.
  // The answer must be the same one cluster each time, so neither the lonely memories nor the
  // place of a boundary may affect it.
  for (std::size_t limit : {1u, 2u, 3u, 8u, 100u}) {
    SCOPED_TRACE(limit);
    auto clusters = find_consolidation_candidates(*s.e, 0.6, 7.0, 2, limit, false);
    ASSERT_TRUE(clusters) << clusters.error().message;
    ASSERT_EQ(clusters->size(), 1u);
    ASSERT_EQ((*clusters)[0].size(), 2u);
    EXPECT_EQ((*clusters)[0][0].rid, a);
    EXPECT_EQ((*clusters)[0][1].rid, b);
  }
}

TEST(ConsolidationCandidates, EntityListsAboveTheBoundParameterLimit) {
  // No embedder is needed, as the rows are inserted by SQL with their vectors already in place.
  // 33000 rows exceed SQLite's default limit of 32766 bound parameters.
  ConsolidationStore s(false);
  // More candidates than one statement may bind: the entity read goes in several lists.
  s.exec("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 33000) INSERT INTO memories (rid, "
         "type, text, embedding, created_at, updated_at, importance, half_life, last_access, valence, metadata, "
         "namespace, certainty, domain, source) SELECT printf('r%05d', x), 'episodic', 't', x'0000803f000000000000000000000000', x, x, "
         "0.5, 1, x, 0, '{}', 'default', 0.8, 'general', 'user' FROM c");
  // Nearly all rows name no entity and are free to join. Only r00002 conflicts with the seed, and
  // r32999 sits near the far end of the rid range.
  s.exec("INSERT INTO memory_entities (memory_rid, entity_name) VALUES ('r00001', 'x'), ('r00002', 'y'), "
         "('r32999', 'x')");
  // The limit of 40000 lies above the 33000 rows. Passing true as the last argument brings in the
  // entity rule, and created_at runs from 1 to 33000 seconds, well inside seven days, so time
  // excludes nobody.
  auto clusters = find_consolidation_candidates(*s.e, 0.6, 7.0, 2, 40000, true);
  ASSERT_TRUE(clusters) << clusters.error().message;
  ASSERT_FALSE(clusters->empty());
  // r00002 names y, the seed r00001 names x: kept apart.
  for (const auto& m : clusters->front()) EXPECT_NE(m.rid, "r00002");
}

TEST(ConsolidationCandidates, EncryptedStoreOpensFields) {
  ConsolidationStore s(true, true);
  s.similar("secret one", 0);
  s.put("secret two", [](RecordInput& in) {
    in.embedding = {1, 0, 0, 0};
    // One second after the first memory, which makes this the second member and explains the index
    // 1 in the checks below.
    in.created_at = 1.7e9 + 1;
    in.metadata = {{"k", 1}};
  });
  auto clusters = find_consolidation_candidates(*s.e, 0.6, 7.0, 2, 100, true);
  ASSERT_TRUE(clusters) << clusters.error().message;
  ASSERT_EQ(clusters->size(), 1u);
  // Text, metadata and embedding must all come back readable, as clustering needs the vector and
  // the summary needs the text.
  EXPECT_EQ((*clusters)[0][1].text, "secret two");
  EXPECT_EQ((*clusters)[0][1].metadata, nlohmann::json({{"k", 1}}));
  EXPECT_EQ((*clusters)[0][1].embedding, (std::vector<float>{1, 0, 0, 0}));
}

TEST(ConsolidationWrite, SummarisedValuesAndPayload) {
  ConsolidationStore s;
  const std::string a = s.put("first", [](RecordInput& in) {
    in.importance = 0.5;
    in.half_life = 100;
    in.valence = -0.5;
    in.created_at = 1.7e9;
  });
  const std::string b = s.put("second", [](RecordInput& in) {
    in.importance = 0.95;
    in.half_life = 300;
    in.valence = 1.0;
    in.created_at = 1.7e9 + 50;
  });
  // Puts é across bytes 199 and 200, so the 200-byte preview in the payload has to stop at 199
  // while the full text is stored whole.
  const std::string text = std::string(199, 'a') + "\xc3\xa9" + std::string(100, 'z');
  const std::vector<std::string> rids = {a, b};
  // The caller supplies the vector, so the text is not embedded and embedded_from_text is false
  // even though the store has an embedder.
  auto r = consolidate_cluster(*s.e, rids, text, std::vector<float>{0, 1, 0, 0});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_DOUBLE_EQ((*r)["importance"].get<double>(), 1.0);
  EXPECT_FALSE((*r)["embedded_from_text"].get<bool>());
  const std::string rid = (*r)["consolidated_rid"];
  // The merged half-life of 450 is 1.5 times the longer source's 300, the valence 0.25 is the mean
  // of -0.5 and 1.0, and created_at is that of the newer source. SQLite joins the columns into one
  // string, hence "450.0".
  EXPECT_EQ(s.one("SELECT half_life || ' ' || valence || ' ' || type || ' ' || created_at FROM memories WHERE rid = '" +
                  rid + "'"),
            "450.0 0.25 semantic 1700000050.0");
  const auto payload = nlohmann::json::parse(
      s.one("SELECT payload FROM oplog WHERE op_type = 'consolidate' AND target_rid = '" + rid + "'"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : payload.items()) keys.push_back(k);
  // The JSON object iterates its keys in sorted order, so the list is alphabetical. Comparing the
  // whole list makes an added or lost payload key fail here.
  EXPECT_EQ(keys, (std::vector<std::string>{"cluster_size", "consolidated_rid", "half_life", "importance", "metadata",
                                            "source_rids", "summary_preview", "text", "valence"}));
  EXPECT_EQ(payload["summary_preview"], std::string(199, 'a'));
  EXPECT_EQ(payload["text"], text);
  EXPECT_EQ(payload["source_rids"], nlohmann::json(rids));
  // This is the same metadata key that keeps earlier consolidations out of the candidate search,
  // so losing it would let merged records be merged again.
  EXPECT_EQ(payload["metadata"]["consolidated_from"], nlohmann::json(rids));
  // Sources retired once each, their cache entries too.
  EXPECT_EQ(s.rows("SELECT consolidation_status || ' ' || consolidated_into FROM memories WHERE rid IN ('" + a +
                   "', '" + b + "')"),
            (std::vector<std::string>{"consolidated " + rid, "consolidated " + rid}));
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM consolidation_members WHERE consolidation_rid = '" + rid + "'"), 2);
  // The cache is checked apart from the table: readers of the cache would otherwise still see the
  // source as active.
  EXPECT_EQ(s.e->meta_cache.get(a)->consolidation_status, "consolidated");
}

TEST(ConsolidationWrite, RidGivenTwiceIsOneSource) {
  ConsolidationStore s;
  const std::string a = s.put("a", [](RecordInput& in) { in.importance = 0.5; });
  const std::string b = s.put("b", [](RecordInput& in) { in.importance = 0.5; });
  // Read back from the table instead of assuming 0.5, so the check holds even if recording adjusts
  // the value.
  const double before = std::stod(s.one("SELECT importance FROM memories WHERE rid = '" + a + "'"));
  const std::vector<std::string> rids = {a, a, b};
  auto r = consolidate_cluster(*s.e, rids, "a and b", std::nullopt);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["cluster_size"], 2);
  // Duplicates are removed by first appearance, so {a, a, b} becomes {a, b} and the reported size
  // is 2.
  EXPECT_EQ((*r)["source_rids"], nlohmann::json(std::vector<std::string>{a, b}));
  // Retiring scales importance by 0.3 just once. From a stored 0.5 that gives 0.15; handling the
  // repeated rid twice would give 0.045.
  EXPECT_DOUBLE_EQ(std::stod(s.one("SELECT importance FROM memories WHERE rid = '" + a + "'")), before * 0.3);
}

TEST(ConsolidationWrite, RelationsCopiedNeverOntoMembers) {
  ConsolidationStore s;
  const std::string a = s.put("a");
  const std::string b = s.put("b");
  ASSERT_TRUE(relate(*s.e, a, "Paris", "visited", 0.7));
  // Both ends are members, so copying this relation would tie the new record to a source it
  // replaces; it must not appear in the result.
  ASSERT_TRUE(relate(*s.e, a, b, "follows", 1.0));
  ASSERT_TRUE(relate(*s.e, "Ada", b, "wrote", 0.4));
  const std::vector<std::string> rids = {a, b};
  auto r = consolidate_cluster(*s.e, rids, "a then b", std::nullopt);
  ASSERT_TRUE(r) << r.error().message;
  const std::string rid = (*r)["consolidated_rid"];
  // Copies keep direction, type and weight: a's outgoing relation now starts at the new record,
  // and the one into b now ends there. The sort by rel_type makes the row order fixed.
  EXPECT_EQ(s.rows("SELECT src || ' ' || dst || ' ' || rel_type || ' ' || weight FROM edges WHERE src = '" + rid +
                   "' OR dst = '" + rid + "' ORDER BY rel_type"),
            (std::vector<std::string>{rid + " Paris visited 0.7", "Ada " + rid + " wrote 0.4"}));
  EXPECT_EQ((*r)["entities_linked"], 4);  // a, b, Paris, Ada
  EXPECT_TRUE((*r)["embedded_from_text"].get<bool>());
}

TEST(ConsolidationWrite, AFailureLeavesNothingBehind) {
  ConsolidationStore s;
  const std::string a = s.put("a");
  const std::string b = s.put("b");
  ASSERT_TRUE(relate(*s.e, a, "Paris", "visited", 0.7));
  // Baselines for the tables the write touches, taken after the setup so that only the failed call
  // can change them.
  const int memories = s.count("SELECT COUNT(*) FROM memories");
  const int ops = s.count("SELECT COUNT(*) FROM oplog");
  const int claims = s.count("SELECT COUNT(*) FROM claims");
  // Fails the membership rows, after the record and the relation copy were written.
  s.exec("CREATE TRIGGER refuse_members BEFORE INSERT ON consolidation_members BEGIN SELECT RAISE(ABORT, "
         "'refused'); END");
  const std::vector<std::string> rids = {a, b};
  auto r = consolidate_cluster(*s.e, rids, "a and b", std::nullopt);
  ASSERT_FALSE(r);
  // Finding the trigger's own word in the error shows that the call failed at the membership
  // insert and not at some earlier check.
  EXPECT_NE(r.error().message.find("refused"), std::string::npos);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM memories"), memories);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM oplog"), ops);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM claims"), claims);
  // Equal to the full count because nothing here was ever retired: both sources must be active
  // again.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM memories WHERE consolidation_status = 'active'"), memories);
  EXPECT_EQ(s.e->meta_cache.get(a)->consolidation_status, "active");
  // The in-memory counter must agree with the unapplied rows in the log; a rollback that restored
  // only the table would leave the counter too high.
  EXPECT_EQ(s.e->pending_ops.load(), static_cast<std::uint64_t>(s.count("SELECT COUNT(*) FROM oplog WHERE applied = 0")));
  // Nothing half-published in the vector index either: the next pass succeeds.
  s.exec("DROP TRIGGER refuse_members");
  // Uses the same sources again, which works only if the failed attempt left them active.
  auto again = consolidate_cluster(*s.e, rids, "a and b", std::nullopt);
  ASSERT_TRUE(again) << again.error().message;
  const std::string rid = (*again)["consolidated_rid"];
  // The store holds three memories, so asking for 10 hits leaves room for all of them and the new
  // record cannot be missed for ranking low.
  auto hits = search_vectors(*s.e->current_search_state()->index, std::vector<float>(kDim, 0.5f), 10);
  ASSERT_TRUE(hits);
  std::size_t found = 0;
  for (const auto& h : *hits) found += h.first == rid ? 1 : 0;
  // Exactly one hit: none would mean the record was not published to the index, two that it was
  // published twice.
  EXPECT_EQ(found, 1u);
}

TEST(ConsolidationWrite, Refusals) {
  ConsolidationStore s;
  const std::string a = s.put("a");
  const std::string b = s.put("b", [](RecordInput& in) { in.namespace_ = "work"; });
  const std::string done = s.put("c");
  const std::string d = s.put("d");
  const std::vector<std::string> pair = {done, d};
  // Must succeed first, as it is what turns `done` into a retired memory for the not_active case.
  ASSERT_TRUE(consolidate_cluster(*s.e, pair, "c and d", std::nullopt));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<std::string> rids;
    std::string text;
    std::optional<std::vector<float>> embedding;
    std::string want;
  };
  // The cases cover the checks on the arguments themselves and those that need the members loaded.
  // Several messages name consolidate_cluster although summarize_cluster is called, because the
  // two entries share those checks. Whole messages are compared, so rewording one means changing
  // this table.
  const Case cases[] = {
      {"no_rids", {}, "x", std::nullopt, "invalid input: summarize_cluster: source_rids is empty"},
      {"blank_text", {a}, " \n\t", std::nullopt,
       "invalid input: summarize_cluster: text is empty — the caller owns the synthesis"},
      {"short_embedding", {a}, "x", std::vector<float>{1, 0, 0},
       "invalid embedding at summarize_cluster(): dimension mismatch: expected 4, got 3"},
      {"nan_embedding", {a}, "x", std::vector<float>{1, 0, nan, 0},
       "invalid embedding at summarize_cluster(): non-finite element NaN at index 2"},
      {"missing", {a, "nope"}, "x", std::nullopt, "memory not found: consolidate_cluster: memory nope not found"},
      {"not_active", {a, done}, "x", std::nullopt,
       "invalid input: consolidate_cluster: memory " + done +
           " is 'consolidated', not active — consolidating it again would orphan the first consolidation's members"},
      {"namespaces", {a, b}, "x", std::nullopt,
       "invalid input: consolidate_cluster: members span namespaces ('default' vs 'work' at " + b +
           ") — a cluster must be consolidated within one namespace"},
  };
  // Taken after the setup consolidation, which added a record of its own.
  const int memories = s.count("SELECT COUNT(*) FROM memories");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Called through summarize_cluster, so these refusals hold even when no source would be
    // retired.
    auto r = summarize_cluster(*s.e, c.rids, c.text, c.embedding);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.want);
  }
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM memories"), memories);
  // Retiring fewer than two distinct memories folds nothing: one rid, or one rid named twice,
  // is refused and the source stays active.
  for (const std::vector<std::string>& rids : {std::vector<std::string>{a}, std::vector<std::string>{a, a, a}}) {
    SCOPED_TRACE(rids.size());
    // Both lists reduce to one distinct rid, so both report "got 1"; counting the raw list would
    // let {a, a, a} through as three.
    auto r = consolidate_cluster(*s.e, rids, "just a", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid input: consolidate_cluster: a cluster needs at least 2 distinct memories, got 1");
  }
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM memories"), memories);
  EXPECT_EQ(s.e->meta_cache.get(a)->consolidation_status, "active");
}

// A source another write retires after the members were loaded is not counted into a second
// consolidation: the whole write is refused and nothing of it stays.
TEST(ConsolidationWrite, ASourceRetiredMeanwhileRefusesTheWholeWrite) {
  ConsolidationStore s;
  const std::string a = s.put("a");
  const std::string b = s.put("b");
  const int memories = s.count("SELECT COUNT(*) FROM memories");
  const int ops = s.count("SELECT COUNT(*) FROM oplog");
  // The other write lands with the new memory's row, after the members were loaded as active.
  s.exec("CREATE TRIGGER retire_b AFTER INSERT ON memories BEGIN UPDATE memories SET consolidation_status = "
         "'consolidated' WHERE rid = '" + b + "'; END");
  // Both are active when the call starts. The trigger fires on the insert of the new record, after
  // the member checks have passed, so only a second check at the time of retiring can notice the
  // change.
  const std::vector<std::string> rids = {a, b};
  auto r = consolidate_cluster(*s.e, rids, "a and b", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid input: consolidate_cluster: memory " + b +
                                   " is no longer active — another write retired it while the consolidation was "
                                   "prepared; nothing was written");
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM memories"), memories);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM oplog"), ops);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM consolidation_members"), 0);
  // The trigger's own update ran inside the refused write, so it is undone as well and b counts as
  // active again.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM memories WHERE consolidation_status = 'active'"), memories);
  EXPECT_EQ(s.e->meta_cache.get(a)->consolidation_status, "active");
}

TEST(ConsolidationWrite, SummarizeKeepsSourcesLive) {
  ConsolidationStore s;
  const std::string a = s.put("a", [](RecordInput& in) { in.importance = 0.4; });
  const std::string b = s.put("b", [](RecordInput& in) { in.importance = 0.4; });
  const std::vector<std::string> rids = {a, b};
  // Same inputs as a consolidation, but the sources are not retired. With no vector given, the
  // embedder encodes the text.
  auto r = summarize_cluster(*s.e, rids, "the gist", std::nullopt);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE((*r)["embedded_from_text"].get<bool>());
  // Both sources keep status and importance; the 0.3 scaling belongs to retiring and must not
  // happen here.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM memories WHERE consolidation_status = 'active' AND importance = 0.4"), 2);
  // Membership is still recorded, one row per source, so the summary can be traced back to what it
  // covers.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM consolidation_members"), 2);
  EXPECT_EQ(s.e->meta_cache.get(a)->consolidation_status, "active");
}

TEST(ConsolidationPass, DryRunWritesNothing) {
  ConsolidationStore s;
  for (int idx = 0; idx < 3; ++idx) s.similar("note " + std::to_string(idx), idx);
  // Packs the counts of active memories, logged operations and membership rows into one string, so
  // a single comparison covers all three.
  const auto snapshot = [&] {
    return s.rows("SELECT (SELECT COUNT(*) FROM memories WHERE consolidation_status = 'active') || ' ' || (SELECT "
                  "COUNT(*) FROM oplog) || ' ' || (SELECT COUNT(*) FROM consolidation_members)");
  };
  const auto before = snapshot();
  // The last argument asks for a dry run; the passes further down give false there and do write.
  auto previews = consolidate(*s.e, 0.6, 7.0, 2, 100, true, true);
  ASSERT_TRUE(previews) << previews.error().message;
  ASSERT_EQ(previews->size(), 1u);
  EXPECT_EQ((*previews)[0]["cluster_size"], 3);
  // All three have importance 0.5, so the first in time leads and the others follow in order.
  EXPECT_EQ((*previews)[0]["preview_summary"], "note 0 | note 1 | note 2");
  EXPECT_EQ((*previews)[0]["texts"], nlohmann::json({"note 0", "note 1", "note 2"}));
  EXPECT_EQ(snapshot(), before);
}

TEST(ConsolidationPass, TheMergedRecordCarriesTheVectorOfItsText) {
  ConsolidationStore s;
  for (int idx = 0; idx < 3; ++idx) s.similar("note " + std::to_string(idx), idx);
  auto results = consolidate(*s.e, 0.6, 7.0, 2, 100, true, false);
  ASSERT_TRUE(results) << results.error().message;
  ASSERT_EQ(results->size(), 1u);
  const std::string rid = (*results)[0]["consolidated_rid"];
  EXPECT_TRUE((*results)[0]["embedded_from_text"].get<bool>());
  // Embeds the expected summary independently. Equality with the stored vector shows that the text
  // was encoded rather than the source vectors averaged.
  auto want = embed(*s.e, "note 0 | note 1 | note 2");
  ASSERT_TRUE(want);
  // The vector is read from the table through the writer connection, so the test sees what was
  // stored and not what the call returned.
  auto w = s.e->lock_writer();
  auto st = w->prepare("SELECT embedding FROM memories WHERE rid = ?1");
  ASSERT_TRUE(st);
  st->bind(1, rid);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(embedding_from_blob(st->blob(0)), *want);
}

TEST(ConsolidationPass, WithoutAnEmbedderTheRecordCarriesTheMeanVector) {
  ConsolidationStore s(false);
  for (int idx = 0; idx < 3; ++idx) s.similar("note " + std::to_string(idx), idx);
  // Clusters are fetched before the pass, because afterwards the sources are retired and no longer
  // candidates.
  auto clusters = find_consolidation_candidates(*s.e, 0.6, 7.0, 2, 100, true);
  ASSERT_TRUE(clusters) << clusters.error().message;
  ASSERT_EQ(clusters->size(), 1u);
  // The mean of the three vectors is about {1, 0.01, 0, 0}, since their second components are 0,
  // 0.01 and 0.02.
  const std::vector<float> want = mean_embedding((*clusters)[0]);
  auto r = consolidate(*s.e, 0.6, 7.0, 2, 100, true, false);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 1u);
  EXPECT_FALSE((*r)[0]["embedded_from_text"].get<bool>());
  const std::string rid = (*r)[0]["consolidated_rid"];
  {
    // The inner block ends the statement and gives up the writer lock before the second pass runs
    // on the same engine.
    auto w = s.e->lock_writer();
    auto st = w->prepare("SELECT embedding FROM memories WHERE rid = ?1");
    ASSERT_TRUE(st);
    st->bind(1, rid);
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(embedding_from_blob(st->blob(0)), want);
  }
  // A second pass finds the sources retired and the new record excluded.
  auto again = consolidate(*s.e, 0.6, 7.0, 2, 100, true, false);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

TEST(ConsolidationPass, TheCallersEncoderStandsInForAMissingEmbedder) {
  ConsolidationStore s(false);
  for (int idx = 0; idx < 3; ++idx) s.similar("note " + std::to_string(idx), idx);
  // Ignores its input and returns a fixed four-component vector, the width the store expects. The
  // result then counts as embedded from text although the engine has no embedder of its own.
  TextEncoder encoder = [](std::string_view) -> Result<std::vector<float>> { return std::vector<float>{0, 0, 1, 0}; };
  auto with = consolidate(*s.e, 0.6, 7.0, 2, 100, true, false, encoder);
  ASSERT_TRUE(with) << with.error().message;
  ASSERT_EQ(with->size(), 1u);
  EXPECT_TRUE((*with)[0]["embedded_from_text"].get<bool>());
}

TEST(ConsolidationPass, SettingsThatFoldUnrelatedMemoriesAreRefused) {
  struct Case {
    const char* name;
    double sim;
    double window;
    std::size_t min_cluster;
    // The setting that the error message must mention, so a refusal for some other reason fails
    // the case.
    const char* names;
  };
  // Zero is refused along with negative thresholds because unrelated vectors at right angles
  // already score 0. The NaN rows matter because comparisons with NaN are false, so a plain "too
  // small" test would let them pass. A minimum of 1 is refused here although find_clusters accepts
  // it and returns single memories.
  const Case kCases[] = {
      {"sim_negative", -1.0, 7.0, 2, "sim_threshold"},
      {"sim_zero", 0.0, 7.0, 2, "sim_threshold"},
      {"sim_nan", std::nan(""), 7.0, 2, "sim_threshold"},
      {"window_nan", 0.6, std::nan(""), 2, "time_window_days"},
      {"window_negative", 0.6, -1.0, 2, "time_window_days"},
      {"min_cluster_zero", 0.6, 7.0, 0, "min_cluster_size"},
      {"min_cluster_one", 0.6, 7.0, 1, "min_cluster_size"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ConsolidationStore s;
    // With valid settings these three notes would merge, so a pass that ignored the bad value
    // would write something and change the operation count checked below.
    for (int idx = 0; idx < 3; ++idx) s.similar("note " + std::to_string(idx), idx);
    const int ops = s.count("SELECT COUNT(*) FROM oplog");
    auto r = consolidate(*s.e, c.sim, c.window, c.min_cluster, 100, true, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
    EXPECT_NE(r.error().message.find(c.names), std::string::npos) << r.error().message;
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM oplog"), ops);
  }
}

TEST(ConsolidationPass, EncryptedStoreSummarisesPlainTextsAndSealsTheRecord) {
  ConsolidationStore s(true, true);
  s.similar("secret one", 0);
  s.similar("secret two", 1);
  auto results = consolidate(*s.e, 0.6, 7.0, 2, 100, true, false);
  ASSERT_TRUE(results) << results.error().message;
  ASSERT_EQ(results->size(), 1u);
  // The caller gets the summary in plain text, built from opened fields; sealing applies to what
  // is stored.
  EXPECT_EQ((*results)[0]["summary"], "secret one | secret two");
  const std::string rid = (*results)[0]["consolidated_rid"];
  // Reads the raw column, bypassing decryption, to see the text as it lies in the table.
  const std::string stored = s.one("SELECT text FROM memories WHERE rid = '" + rid + "'");
  EXPECT_EQ(stored.find("secret"), std::string::npos);
  // The log payload carries both the text and a preview, so either one left unsealed would be
  // found by this search.
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM oplog WHERE op_type = 'consolidate' AND payload LIKE '%secret%'"), "0");
}

}  // namespace
}  // namespace velmoradb
