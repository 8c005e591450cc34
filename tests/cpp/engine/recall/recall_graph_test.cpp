/*
 * Tests the part of recall that works from the knowledge graph: choosing anchor entities from a
 * query, finding memories through claims, lifting or admitting memories through entity links, and
 * rebuilding the in-memory index. The selection tests fill a GraphIndex by hand, while the lane
 * tests go through GraphStore, which writes rows by SQL and must call rebuild before a lane runs.
 * A lane test then builds an AttemptContext and a pool of candidates with known scores, runs one
 * lane and checks scores, signals and admitted memories. Clock and vectors are fixed, so expected
 * scores can be worked out by hand. The last tests cover opening a store, a failed rebuild, and
 * what a capture keeps of signals when the store is encrypted.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <shared_mutex>

#include <unistd.h>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/diag.hpp"
#include "base/scoring.hpp"
#include "engine/engine.hpp"
#include "engine/index/indices.hpp"
#include "engine/recall/recall_graph.hpp"
#include "engine/recall/recall_internal.hpp"
#include "engine/recall/state/capture.hpp"
#include "engine/write/record.hpp"
#include "knowledge/graph_index.hpp"
#include "knowledge/words.hpp"
#include "support/engine_support.hpp"
#include "support/test_support.hpp"

namespace velmoradb {
namespace {

using testing_support::open_memory_engine;
using Strings = std::vector<std::string>;

// Length of the test vectors. An axis number given to mix must stay below it; the highest in use
// is 46, for the last of the 45 filler memories.
constexpr std::size_t kDim = 64;
// A time in seconds: the end-to-end test goes back one year by subtracting 365 * 86400.
constexpr double kNow = 1'800'000'000.0;

// cos x e0 + sin x e_other: a unit vector whose cosine with e0 is `cos`.
std::vector<float> mix(double cos, std::size_t other = 1) {
  // The cosine must lie in [-1, 1], or the square root below yields NaN. For example, mix(0.8, 2)
  // puts 0.8 on axis 0 and sqrt(1 - 0.64) = 0.6 on axis 2. Two vectors with different other axes
  // share only axis 0, so their cosine with each other is 0.64.
  std::vector<float> v(kDim, 0.0f);
  v[0] = static_cast<float>(cos);
  v[other] += static_cast<float>(std::sqrt(1.0 - cos * cos));
  return v;
}

// A store whose knowledge-graph rows are written by SQL, as ingestion would leave them.
struct GraphStore {
  // Declared before the engine, so the clock is in place when the engine opens and outlives it;
  // members are built in this order and destroyed in reverse.
  testing_support::FixedClock clock{kNow};
  EngineRef e = open_memory_engine(kDim);

  // Goes through the normal write path, unlike the graph rows below. A gtest ASSERT cannot be used
  // in a function that returns a value, so a failed write is reported by EXPECT and gives an empty
  // rid.
  std::string add(const std::string& text, std::vector<float> emb, double importance = 0.5,
                  std::optional<double> created_at = std::nullopt) {
    RecordInput in;
    in.text = text;
    in.embedding = std::move(emb);
    in.importance = importance;
    in.created_at = created_at;
    auto rid = record_with_idempotency(*e, in);
    EXPECT_TRUE(rid) << rid.error().message;
    return rid ? *rid : std::string();
  }
  void exec(const std::string& sql) { testing_support::exec(*e, sql); }
  // The arguments are pasted into the SQL text as they are, so names must not contain a single
  // quote. The mention count matters to the lanes: it ranks claim anchors and lowers the term
  // weight of a common entity.
  void entity(const std::string& name, const std::string& type, int count) {
    exec(fmt::format("INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) "
                     "VALUES ('{}', '{}', 1, 1, {})",
                     name, type, count));
  }
  // The claim id is made from the two ends, so each pair should be added once per store. No source
  // memory is set, so such a row serves as a graph edge only and gives the claims lane nothing to
  // return.
  void edge(const std::string& src, const std::string& dst, double weight) {
    exec(fmt::format("INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at) "
                     "VALUES ('{0}-{1}', '{0}', '{1}', 'knows', {2}, 1)",
                     src, dst, weight));
  }
  void link(const std::string& rid, const std::string& name) {
    exec(fmt::format("INSERT INTO memory_entities (memory_rid, entity_name) VALUES ('{}', '{}')", rid, name));
  }
  // Rows written by SQL do not reach the in-memory graph by themselves, so call this after the
  // last entity, edge or link and before the lane under test. The ASSERT leaves only this helper:
  // the calling test goes on after a failure.
  void rebuild() {
    auto nodes = rebuild_graph_index(*e);
    ASSERT_TRUE(nodes) << nodes.error().message;
  }
  // Changes the cached metadata only and leaves the stored row alone. The status is written each
  // time, so a call that gives just an importance also sets it back to "active".
  void set_meta(const std::string& rid, double importance, const std::string& status = "active") {
    auto m = e->meta_cache.get(rid);
    ASSERT_TRUE(m.has_value());
    m->importance = importance;
    m->consolidation_status = status;
    e->meta_cache.upsert(rid, *m);
  }
  // Builds a candidate as if another lane had found it, then overwrites the computed score. With a
  // starting score of 1.0, the score after the graph lane is the multiplier itself.
  RecallCandidate pooled(const std::string& rid, double score) {
    auto m = e->meta_cache.get(rid);
    EXPECT_TRUE(m.has_value());
    RecallCandidate c = admit_candidate(rid, m.value_or(RecordMeta{}), 0.5, kNow, 0.0, LearnedWeights{});
    c.score = score;
    return c;
  }
};

// The query vector is mix(1.0), which is axis 0 alone, so a memory stored with mix(c) has
// similarity c to it.
RecallQuery text_query(std::optional<std::string> text, std::uint64_t top_k = 10) {
  RecallQuery q = RecallQuery::make(mix(1.0), top_k);
  q.query_text = std::move(text);
  return q;
}

// A template, so that it serves both candidates and final results. The pointer refers into the
// given vector and holds only while that vector is unchanged; null means the rid is absent.
template <class Row>
const Row* find(const std::vector<Row>& rows, const std::string& rid) {
  for (const Row& r : rows)
    if (r.rid == rid) return &r;
  return nullptr;
}

// Follows the current tuning, so expectations built on it move when the tuning does. The literal
// numbers are pinned elsewhere, by pow(1.3, 0.13 * 0.2) and by the contribution constant in the
// admission test.
double default_graph_mult(double x) {
  const RecallTuning& t = recall_tuning();
  return graph_mult(x, t.budget, t.pw_graph * t.prior_weight_scale());
}

// --- claims lane ---

TEST(ClaimsLane, SignalText) {
  struct Case {
    std::int64_t polarity;
    const char* want;
  };
  // Only the negative polarity puts NOT in front of the relation; 0 reads the same as 1.
  const Case cases[] = {
      {-1, "claims_match: Ada -NOT works_at-> Brightwater (anchor Ada)"},
      {0, "claims_match: Ada -works_at-> Brightwater (anchor Ada)"},
      {1, "claims_match: Ada -works_at-> Brightwater (anchor Ada)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.polarity);
    EXPECT_EQ(claim_signal_text("Ada", "works_at", "Brightwater", c.polarity, "Ada"), c.want);
  }
}

// Seven entities, six of them named by the query; claims chosen so that every selection rule
// of the query decides one hit.
TEST(ClaimsLane, AnchorsClaimsAndSourceMemoriesAreChosenInOrder) {
  Connection conn = testing_support::schema_store();
  GraphIndex g;
  // Anchors go by mention count, and four are kept: Ann 9, Bea 7, Cid 7, Dan 5. Bea comes before
  // Cid in spite of the tie and of Cid's node being added first. Eve and Fay are named by the
  // query too but, with a count of 1, fall outside the four.
  const std::pair<const char*, std::uint32_t> nodes[] = {{"Eve", 1}, {"Dan", 5}, {"Cid", 7}, {"Bea", 7},
                                                         {"Ann", 9}, {"Fay", 1}, {"Paris", 1}};
  for (const auto& [name, count] : nodes) graph_index_node(g, name, "person", count);
  // The fields are ordered so that a row reads as a sentence, source, relation, destination. The
  // SQL columns put the destination before the relation, so the insert below passes them in a
  // different order.
  struct Claim {
    const char* id;
    const char* src;
    const char* rel;
    const char* dst;
    const char* rid;  // nullptr: no source memory
    int created_at;
    int polarity = 1;
    int tombstoned = 0;
    const char* ns = "default";
  };
  // Within an anchor the newest claim goes first. For Ann in the default namespace, a7 has no
  // memory and a6 is tombstoned, so a1 leads; a2 is skipped for its endpoint, which lets the older
  // a3 speak for r-noise; a5 at 25 beats a4 at 20 for r-ann.
  const Claim claims[] = {
      {"a1", "Ann", "knows", "Bea", "r-shared", 50},
      {"a2", "Ann", "met", "2024", "r-noise", 40},  // a noise endpoint: passed over
      {"a3", "Ann", "visited", "Paris", "r-noise", 30},
      {"a4", "Ann", "likes", "Eve", "r-ann", 20},
      {"a5", "Ann", "hates", "Fay", "r-ann", 25},  // newer than a4 for the same memory
      {"a6", "Ann", "left", "Dan", "r-tomb", 60, 1, 1},
      {"a7", "Ann", "saw", "Cid", nullptr, 70},
      {"a8", "Ann", "owes", "Bea", "r-other", 80, 1, 0, "other"},
      {"b1", "Bea", "likes", "Cid", "r-shared", 90},  // its memory went to Ann already
      {"b2", "Bea", "works_at", "Cid", "r-bea", 10, -1},
      {"c1", "Eve", "helps", "Cid", "r-cid", 5},
      {"d1", "Dan", "joins", "Acme", "r-dan", 3, 0},
      {"e1", "Eve", "calls", "Fay", "r-eve", 100},  // neither is among the four anchors
  };
  for (const Claim& c : claims) {
    auto st = conn.exec(fmt::format(
        "INSERT INTO claims (claim_id, src, dst, rel_type, created_at, polarity, tombstoned, source_memory_rid, "
        "namespace) VALUES ('{}', '{}', '{}', '{}', {}, {}, {}, {}, '{}')",
        c.id, c.src, c.dst, c.rel, c.created_at, c.polarity, c.tombstoned,
        c.rid ? fmt::format("'{}'", c.rid) : std::string("NULL"), c.ns));
    ASSERT_TRUE(st) << st.error().message;
  }
  const Strings tokens = tokenize_words("ann, bea, cid, dan, eve and fay");
  // One hit per memory, grouped by anchor in anchor order. An anchor may stand at either end of
  // the claim: Cid is the destination in the r-cid hit. Acme has no node in this graph, yet the
  // claim from Dan to it still counts.
  const std::vector<ClaimHit> want = {
      {"r-shared", "claims_match: Ann -knows-> Bea (anchor Ann)"},
      {"r-noise", "claims_match: Ann -visited-> Paris (anchor Ann)"},
      {"r-ann", "claims_match: Ann -hates-> Fay (anchor Ann)"},
      {"r-bea", "claims_match: Bea -NOT works_at-> Cid (anchor Bea)"},
      {"r-cid", "claims_match: Eve -helps-> Cid (anchor Cid)"},
      {"r-dan", "claims_match: Dan -joins-> Acme (anchor Dan)"},
  };
  EXPECT_EQ(claims_lane_query(conn, g, tokens, std::string("default")), want);

  // Without a namespace filter the other namespace's newer claim comes first.
  const std::vector<ClaimHit> all = claims_lane_query(conn, g, tokens, std::nullopt);
  // Stops here on an empty result, since front() on an empty vector is undefined. The expected
  // first hit is a8, created at 80, ahead of a1 at 50.
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front(), (ClaimHit{"r-other", "claims_match: Ann -owes-> Bea (anchor Ann)"}));

  // None of these words names a node, so there is no anchor and no hit.
  EXPECT_TRUE(claims_lane_query(conn, g, tokenize_words("nobody we know"), std::nullopt).empty());
}

TEST(ClaimsLane, MarksPooledMemoriesOnceAndAdmitsTheOthersWithoutAFloor) {
  GraphStore s;
  // A zero vector has no direction in common with the query, so this memory enters with similarity
  // 0 and score 0. That it is still admitted shows that the lane applies no minimum similarity.
  std::vector<float> zero(kDim, 0.0f);
  const std::string far = s.add("a note far from the query", zero);
  const std::string pooled = s.add("a note already found", mix(0.9));
  const std::string marked = s.add("a note already marked", mix(0.8));
  s.entity("Ada", "person", 5);
  s.entity("Brightwater", "organization", 2);
  // Three claims between the same two entities, each with its own source memory, so that one run
  // covers a memory to admit, one to mark and one that is marked already.
  s.exec(fmt::format("INSERT INTO claims (claim_id, src, dst, rel_type, created_at, polarity, source_memory_rid) "
                     "VALUES ('c1', 'Ada', 'Brightwater', 'works_at', 3, -1, '{}'), "
                     "('c2', 'Ada', 'Brightwater', 'visited', 2, 1, '{}'), "
                     "('c3', 'Ada', 'Brightwater', 'left', 1, 1, '{}')",
                     far, pooled, marked));
  s.rebuild();

  const RecallQuery q = text_query("Where does Ada work now?");
  AttemptContext ctx{*s.e, q, kNow, LearnedWeights{}, 0.0, recall_tuning()};
  std::vector<RecallCandidate> pool = {s.pooled(pooled, 0.42), s.pooled(marked, 0.3)};
  pool[1].note_claim("claims_match: earlier");  // as the claims lane marked it before
  pool[1].mark(RecallLane::Claims);
  ASSERT_TRUE(claims_lane(ctx, pool));

  // Two pooled memories plus the one admitted, which is appended at the end; the checks below rely
  // on that position.
  ASSERT_EQ(pool.size(), 3u);
  EXPECT_EQ(pool[0].score, 0.42);  // a pooled memory gains the signal, never score
  EXPECT_EQ(why_texts(pool[0]).back(), "claims_match: Ada -visited-> Brightwater (anchor Ada)");
  // Claim c3 points at this memory too, but the mark from before keeps the lane from adding a
  // second claims signal.
  const Strings marked_why = why_texts(pool[1]);
  EXPECT_EQ(std::count_if(marked_why.begin(), marked_why.end(),
                          [](const std::string& w) { return w.starts_with("claims_match"); }),
            1);
  const RecallCandidate& admitted = pool[2];
  EXPECT_EQ(admitted.rid, far);
  EXPECT_EQ(admitted.scores.similarity, 0.0);
  EXPECT_EQ(admitted.score, 0.0);
  EXPECT_EQ(why_texts(admitted).back(), "claims_match: Ada -NOT works_at-> Brightwater (anchor Ada)");

  // Without a query text the lane does nothing.
  const RecallQuery bare = text_query(std::nullopt);
  AttemptContext bare_ctx{*s.e, bare, kNow, LearnedWeights{}, 0.0, recall_tuning()};
  std::vector<RecallCandidate> empty;
  ASSERT_TRUE(claims_lane(bare_ctx, empty));
  EXPECT_TRUE(empty.empty());
}

// --- query anchors ---

GraphIndex people_graph(std::size_t persons) {
  GraphIndex g;
  for (std::size_t idx = 0; idx < persons; ++idx) graph_index_node(g, fmt::format("Person{:02}", idx), "person", 1);
  graph_index_node(g, "Acme", "organization", 1);
  graph_index_node(g, "Globex", "organization", 3);
  graph_index_node(g, "Alice", "person", 20);
  return g;
}

TEST(QueryAnchors, LaneWeightsAndAnchors) {
  const GraphIndex g = people_graph(20);
  // With a collective noun and no named entity, the anchors are persons in node order, cut at
  // eight. Alice is missing in spite of her high count, because her node comes last.
  Strings first_eight;
  for (int idx = 0; idx < 8; ++idx) first_eight.push_back(fmt::format("Person{:02}", idx));
  struct Case {
    const char* query;
    double weight;
    Strings anchors;
  };
  // The weight depends on what is named: 0.12 for one organization, 0.15 for two, 0.2 once a
  // person or a collective noun is involved, and 0 with no anchors when nothing matches.
  const Case cases[] = {
      {"what happened at Acme", 0.12, {"Acme"}},
      {"Acme and Alice", 0.2, {"Acme", "Alice"}},
      {"Alice and Acme", 0.2, {"Acme", "Alice"}},  // mention order is node order
      {"Acme or Globex", 0.15, {"Acme", "Globex"}},
      {"who is in my group", 0.2, first_eight},
      {"ask the steam engineers", 0.2, first_eight},
      {"nothing known here", 0.0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const GraphAnchors got = graph_lane_anchors(g, std::string(c.query), {});
    EXPECT_EQ(got.weight, c.weight);
    EXPECT_EQ(got.anchors, c.anchors);
  }
  const GraphAnchors alice = graph_lane_anchors(g, std::string("Alice"), {});
  // The weight is 1 / (ln(count) + 1), keyed by the lower-case word: ln 20 is about 2.9957, so 1 /
  // 3.9957 is about 0.2503. A count of 1 gives exactly 1, which is why the graph lane tests with
  // Acme at count 1 need no term factor.
  ASSERT_EQ(alice.term_weights.size(), 1u);
  EXPECT_NEAR(alice.term_weights.at("alice"), 1.0 / (std::log(20.0) + 1.0), 1e-12);
  EXPECT_NEAR(alice.term_weights.at("alice"), 0.2503, 1e-4);
}

TEST(QueryAnchors, CollectiveNounWidensFromTheNamedEntities) {
  GraphIndex g;
  graph_index_node(g, "Acme", "organization", 1);
  // Cy is two edges from Acme and is reached through Bo Chen, so widening goes past direct
  // neighbours. Globex is only one edge away but is left out, as nothing here makes it a person.
  graph_index_add_edge(g, "Acme", "Bo Chen", 0.5f);
  graph_index_add_edge(g, "Bo Chen", "Cy", 0.5f);
  graph_index_add_edge(g, "Acme", "Globex", 0.5f);
  graph_index_add_entity(g, "Bo Chen", "person");
  graph_index_add_entity(g, "Cy", "person");
  const GraphAnchors got = graph_lane_anchors(g, std::string("the Acme team"), {});
  EXPECT_EQ(got.anchors, (Strings{"Acme", "Bo Chen", "Cy"}));
  EXPECT_EQ(got.weight, 0.2);
}

TEST(QueryAnchors, WithoutQueryTextTheBestThreePooledMemoriesGiveTheAnchors) {
  GraphIndex g;
  graph_index_link_memory(g, "r1", "One");
  graph_index_link_memory(g, "r2", "Two");
  graph_index_link_memory(g, "r3", "Three");
  graph_index_link_memory(g, "r4", "Four");
  std::vector<RecallCandidate> pool(4);
  // The pool is deliberately not in score order: the best three are r2 at 0.9, r4 at 0.7 and r3 at
  // 0.5, and r1 at 0.1 gives no anchor.
  const double scores[] = {0.1, 0.9, 0.5, 0.7};
  for (std::size_t idx = 0; idx < pool.size(); ++idx) {
    pool[idx].rid = fmt::format("r{}", idx + 1);
    pool[idx].score = scores[idx];
  }
  GraphAnchors got = graph_lane_anchors(g, std::nullopt, pool);
  // Sorted because the test checks which anchors are chosen, not their order.
  std::sort(got.anchors.begin(), got.anchors.end());
  EXPECT_EQ(got.anchors, (Strings{"Four", "Three", "Two"}));
  EXPECT_EQ(got.weight, 0.05);
  EXPECT_TRUE(got.term_weights.empty());
}

TEST(QueryAnchors, FullTextKeywords) {
  GraphStore s;
  s.entity("Alice Smith", "person", 3);
  s.entity("Acme", "organization", 2);
  s.entity("Bob Jones", "person", 1);
  s.entity("Cy", "person", 1);
  s.edge("Acme", "Bob Jones", 0.5);
  s.edge("Acme", "Cy", 0.5);
  s.rebuild();
  struct Case {
    const char* query;
    Strings keywords;
    Strings want;
  };
  // Words of a named entity are dropped when other keywords remain, as with "budget". With a
  // collective noun, the names of neighbouring persons are added word by word, and a word already
  // present in another case is not repeated.
  const Case cases[] = {
      {"Alice Smith budget", {"Alice", "Smith", "budget"}, {"budget"}},
      {"Alice Smith", {"Alice", "Smith"}, {"Alice", "Smith"}},  // nothing would remain
      {"the Acme team", {"Acme"}, {"Acme", "Bob", "Jones", "Cy"}},  // the persons next to Acme, in edge order
      {"the acme team with bob", {"acme", "bob"}, {"acme", "bob", "Jones", "Cy"}},  // no second "Bob"
      {"Acme plans", {"Acme", "plans"}, {"Acme", "plans"}},                         // no collective noun
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(anchor_fts_keywords(*s.e, c.keywords, c.query), c.want);
  }
}

// --- graph lane ---

TEST(GraphLane, LiftsLinkedCandidatesByProximityTermWeightAndStatus) {
  GraphStore s;
  const std::string at_acme = s.add("the plan", mix(0.5));
  const std::string folded = s.add("the plan, folded", mix(0.5, 2));
  const std::string at_bob = s.add("the meeting", mix(0.5, 3));
  const std::string unlinked = s.add("the weather", mix(0.5, 4));
  // Done after the add, since a new record has its own status; the lane is expected to halve the
  // lift of a consolidated memory.
  s.set_meta(folded, 0.5, "consolidated");
  s.entity("Acme", "organization", 1);
  s.entity("Bob", "unknown", 1);
  s.edge("Acme", "Bob", 0.5);
  s.link(at_acme, "Acme");
  s.link(folded, "Acme");
  s.link(at_bob, "Bob");
  s.rebuild();

  const RecallQuery q = text_query("what about Acme");
  AttemptContext ctx{*s.e, q, kNow, LearnedWeights{}, 0.0, recall_tuning()};
  // Each candidate starts at 1.0, so the final score shows the multiplier. At proximity 1 the lane
  // weight 0.12 becomes 0.48, and 1.3 to the power 0.13 * 0.48 is about 1.0165. For the memory at
  // Bob, x is 0.125 * 0.48 = 0.06.
  std::vector<RecallCandidate> pool = {s.pooled(at_acme, 1.0), s.pooled(folded, 1.0), s.pooled(at_bob, 1.0),
                                    s.pooled(unlinked, 1.0)};
  ASSERT_TRUE(graph_lane(ctx, pool));
  ASSERT_EQ(pool.size(), 4u);  // every linked memory is pooled already
  // One organisation named: lane weight 0.12, lift weight 0.48.
  EXPECT_DOUBLE_EQ(pool[0].score, default_graph_mult(0.48));
  EXPECT_EQ(pool[0].scores.graph_proximity, 1.0);
  EXPECT_EQ(why_texts(pool[0]).back(), "graph-connected via Acme");
  EXPECT_DOUBLE_EQ(pool[1].score, default_graph_mult(0.24));  // consolidated: half the x
  EXPECT_EQ(pool[2].scores.graph_proximity, 0.125);           // 0.5 / 4
  EXPECT_DOUBLE_EQ(pool[2].score, default_graph_mult(0.125 * 0.48));
  EXPECT_EQ(why_texts(pool[2]).back(), "graph-connected via Bob");
  EXPECT_EQ(pool[3].score, 1.0);
  EXPECT_EQ(pool[3].scores.graph_proximity, 0.0);
}

TEST(GraphLane, WithoutQueryTextAnchorsComeFromTheBestPooledMemories) {
  GraphStore s;
  const std::string best = s.add("best", mix(0.9));
  s.entity("Acme", "organization", 1);
  s.link(best, "Acme");
  s.rebuild();
  const RecallQuery q = text_query(std::nullopt);
  AttemptContext ctx{*s.e, q, kNow, LearnedWeights{}, 0.0, recall_tuning()};
  // The only candidate serves both as the source of the anchor and as the memory being lifted. The
  // expected factor is about 1.0068.
  std::vector<RecallCandidate> pool = {s.pooled(best, 1.0)};
  ASSERT_TRUE(graph_lane(ctx, pool));
  // p = 1 and lane weight 0.05: x = 0.2.
  EXPECT_DOUBLE_EQ(pool[0].score, std::pow(1.3, 0.13 * 0.2));
}

TEST(GraphLane, AdmitsTheBestLinkedMemoriesThatNoLaneFound) {
  GraphStore s;
  s.entity("Acme", "organization", 1);
  s.entity("Bob", "unknown", 1);
  s.edge("Acme", "Bob", 0.5);
  Strings rids;
  // Seven memories with equal similarity, each on its own axis, and importances from 0.1 to 0.7,
  // so importance alone decides which are kept.
  for (int idx = 0; idx < 7; ++idx) {
    rids.push_back(s.add(fmt::format("note {}", idx), mix(0.6, 1 + idx)));
    s.set_meta(rids.back(), 0.1 * (idx + 1));
    s.link(rids.back(), "Bob");
  }
  // Its importance stays at the 0.5 that add gives, above the 0.4 and 0.3 of two memories that are
  // admitted. Without the namespace filter it would therefore take a place in the pool.
  const std::string other_ns = s.add("hidden", mix(0.6, 9));
  s.exec(fmt::format("UPDATE memories SET namespace = 'elsewhere' WHERE rid = '{}'", other_ns));
  {
    // The namespace is changed in the cached metadata as well as in the row above, so the two
    // agree.
    auto m = s.e->meta_cache.get(other_ns);
    ASSERT_TRUE(m);
    m->namespace_ = "elsewhere";
    s.e->meta_cache.upsert(other_ns, *m);
  }
  s.link(other_ns, "Bob");
  s.rebuild();

  RecallQuery q = text_query("Acme", 0);
  q.namespace_ = "default";
  AttemptContext ctx{*s.e, q, kNow, LearnedWeights{}, 0.0, recall_tuning()};
  std::vector<RecallCandidate> pool;
  ASSERT_TRUE(graph_lane(ctx, pool));
  // top_k 0 still admits five: the most important first (same proximity).
  ASSERT_EQ(pool.size(), 5u);
  for (std::size_t idx = 0; idx < pool.size(); ++idx) {
    SCOPED_TRACE(idx);
    const RecallCandidate& c = pool[idx];
    // Importance rises with the index in rids, so the pool runs from rids[6] at 0.7 down to
    // rids[2] at 0.3.
    EXPECT_EQ(c.rid, rids[6 - idx]);
    EXPECT_EQ(c.scores.graph_proximity, 0.125);
    // The constant is 0.13 * ln(1.3), the log of the multiplier for x = 1. Here x is the plain
    // proximity 0.125: an admitted memory is not scaled by the lane weight, unlike a pooled one.
    EXPECT_DOUBLE_EQ(c.scores.contributions.graph_proximity, 0.03410735438077395 * 0.125);
    EXPECT_NEAR(c.scores.similarity, 0.6, 1e-6);
    // Rebuilds the full score from the candidate's own fields: the ordinary score first, then the
    // graph multiplier on top.
    const Freshness fr = freshness_factors(c.created_at, c.importance, kNow);
    EXPECT_DOUBLE_EQ(c.score, score_candidate(c.scores.similarity, fr.decay, fr.recency, c.importance, c.valence, 0.0,
                                              LearnedWeights{}) *
                                  default_graph_mult(0.125));
    EXPECT_EQ(why_texts(c).back(), "graph-connected via Bob");
  }
  EXPECT_EQ(find(pool, other_ns), nullptr);
}

// Recall end to end: a memory the vector search leaves outside its window is found through the
// entity that the query names, and only with expand_entities.
TEST(GraphLane, RecallFindsAMemoryThroughTheGraphOnlyWhenAsked) {
  GraphStore s;
  const double year_ago = kNow - 365 * 86400.0;
  // The 45 fillers match the query better than the target, 0.8 against 0.75, and so crowd it out
  // of the vector search. Being a year old with importance 0, they lose to it on the final score
  // once the graph brings it in.
  for (int idx = 0; idx < 45; ++idx) s.add(fmt::format("old filler {}", idx), mix(0.8, 2 + idx), 0.0, year_ago);
  const std::string target = s.add("quarterly numbers look strong", mix(0.75, 1), 0.65);
  s.entity("Acme", "organization", 2);
  s.link(target, "Acme");
  s.rebuild();

  RecallQuery q = text_query("how is Acme doing", 2);
  q.skip_reinforce = true;
  auto plain = recall(*s.e, q);
  ASSERT_TRUE(plain) << plain.error().message;
  // The control run: the target must be missing and no graph signal may appear, or the second run
  // would prove nothing about expand_entities.
  EXPECT_EQ(find(*plain, target), nullptr);
  for (const RecallResult& r : *plain)
    for (const std::string& w : r.why_retrieved) EXPECT_FALSE(w.starts_with("graph-connected"));

  q.expand_entities = true;
  auto expanded = recall(*s.e, q);
  ASSERT_TRUE(expanded) << expanded.error().message;
  ASSERT_FALSE(expanded->empty());
  EXPECT_EQ(expanded->front().rid, target);
  EXPECT_EQ(expanded->front().scores.graph_proximity, 1.0);
  EXPECT_NE(std::find(expanded->front().why_retrieved.begin(), expanded->front().why_retrieved.end(),
                      "graph-connected via Acme"),
            expanded->front().why_retrieved.end());
}

// --- open, rebuild and capture ---

TEST(GraphIndexAtOpen, ANullEntityTypeOpensWithAWarningAndRebuildCountsNodes) {
  testing_support::TempDir dir;
  const std::string path = dir.file("graph.db");
  {
    // The inner scope closes the first engine before the same file is opened again, with the
    // writer released ahead of it.
    EngineRef e = testing_support::open_engine_for_test(path, kDim);
    auto w = e->lock_writer();
    ASSERT_TRUE(w->exec("INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) "
                        "VALUES ('Ann', NULL, 1, 1, 2), ('Acme', 'organization', 1, 1, 1)"));
  }
  // Must exist before the second open, because the warning is raised while the graph index is
  // being loaded.
  diag::CaptureSink sink;
  EngineRef e = testing_support::open_engine_for_test(path, kDim);
  {
    // The reader lives only in this block, so it is released before the rebuild below installs a
    // new index.
    const SharedGraphIndex::Reader graph = e->graph_index.read();
    EXPECT_EQ(graph_index_entity_type(*graph, "Ann"), "unknown");
    EXPECT_EQ(graph->node_count(), 2u);
  }
  bool warned = false;
  for (const diag::Event& ev : sink.events())
    warned = warned || (ev.level == diag::Level::Warn && ev.target == "velmoradb::knowledge::graph_index");
  EXPECT_TRUE(warned);

  {
    auto w = e->lock_writer();
    ASSERT_TRUE(w->exec("INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) "
                        "VALUES ('Bea', 'person', 1, 1, 1)"));
  }
  auto nodes = rebuild_graph_index(*e);
  ASSERT_TRUE(nodes) << nodes.error().message;
  // Ann and Acme from the first open plus Bea, who was added by SQL and is counted once the
  // rebuild has read the table.
  EXPECT_EQ(*nodes, 3u);

  // A failing build keeps the installed index.
  {
    auto w = e->lock_writer();
    // The insert itself succeeds; the text in place of a mention count makes the following rebuild
    // fail with a database error. The count then stays at 3 and does not include Cid.
    ASSERT_TRUE(w->exec("INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) "
                        "VALUES ('Cid', 'person', 1, 1, 'many')"));
  }
  auto failed = rebuild_graph_index(*e);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::Database);
  EXPECT_EQ(e->graph_index.read()->node_count(), 3u);
}

TEST(GraphLaneCapture, SignalsOfEncryptedStoresKeepOnlyTheirPrefix) {
  struct Case {
    const char* why;
    bool sealed;
    const char* want;
  };
  // For a sealed store the signal is cut before its first detail, so the kind of lane survives and
  // the names do not. A signal without details, such as fts_sourced, passes unchanged, and an
  // unsealed store keeps the full text.
  const Case cases[] = {
      {"claims_match: Ada -works_at-> Brightwater (anchor Ada)", true, "claims_match"},
      {"graph-connected via Ada", true, "graph-connected"},
      {"fts_sourced", true, "fts_sourced"},
      {"claims_match: Ada -works_at-> Brightwater (anchor Ada)", false,
       "claims_match: Ada -works_at-> Brightwater (anchor Ada)"},
      {"graph-connected via Ada", false, "graph-connected via Ada"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(capture_signal(c.why, c.sealed), c.want);
  }
}

TEST(GraphLaneCapture, AnEncryptedRecallCapturesNoEntityName) {
  // Set up before the recall so that its events land in a directory the test can read back.
  testing_support::CaptureToDir capture;
  std::array<std::uint8_t, 32> key{};
  key.fill(7);
  testing_support::FixedClock clock{kNow};
  EngineRef e = open_memory_engine(kDim, testing_support::MasterKey(key));
  RecordInput in;
  in.text = "sealed note";
  in.embedding = mix(0.9);
  auto rid = record_with_idempotency(*e, in);
  ASSERT_TRUE(rid) << rid.error().message;
  {
    auto w = e->lock_writer();
    ASSERT_TRUE(w->exec("INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) "
                        "VALUES ('Zanzibar', 'place', 1, 1, 1)"));
    ASSERT_TRUE(w->exec(fmt::format("INSERT INTO memory_entities (memory_rid, entity_name) VALUES ('{}', 'Zanzibar')", *rid)));
    // Zanzibar is an entity, named by the query and linked to the memory, while Quokkaland occurs
    // only in this claim. The memory can thus carry both graph and claims signals with names in
    // them.
    ASSERT_TRUE(w->exec(fmt::format("INSERT INTO claims (claim_id, src, dst, rel_type, created_at, source_memory_rid) "
                                    "VALUES ('c1', 'Zanzibar', 'Quokkaland', 'borders', 1, '{}')",
                                    *rid)));
  }
  ASSERT_TRUE(rebuild_graph_index(*e));
  RecallQuery q = text_query("news from Zanzibar");
  q.expand_entities = true;
  q.skip_reinforce = true;
  auto got = recall(*e, q);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_FALSE(got->empty());
  // The result itself keeps the signals; only the capture file leaves the names out.
  EXPECT_NE(std::find(got->front().why_retrieved.begin(), got->front().why_retrieved.end(),
                      "claims_match: Zanzibar -borders-> Quokkaland (anchor Zanzibar)"),
            got->front().why_retrieved.end());
  const std::string all = capture.contents();
  // These two checks show that the capture was written and includes the claims signal. Without
  // them the absence of the names below would also hold for an empty file.
  EXPECT_NE(all.find("scored_pre_reserve"), std::string::npos);
  EXPECT_NE(all.find("claims_match"), std::string::npos);
  // The query text contains this name as well, so the check covers the captured query along with
  // the signals.
  EXPECT_EQ(all.find("Zanzibar"), std::string::npos);
  EXPECT_EQ(all.find("Quokkaland"), std::string::npos);
}

}  // namespace
}  // namespace velmoradb
