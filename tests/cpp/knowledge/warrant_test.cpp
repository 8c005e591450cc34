/*
 * Checks how the claims about one proposition are reduced to two stored summaries, a mobility
 * state and a contest state. Hashing, lineage parsing and weighting are tested on plain claim
 * vectors. The rest goes through the database: claims are inserted as rows, a recompute call reads
 * them, and the tests look at both the returned state and the stored one. A content hash over the
 * claims decides whether a recompute writes anything, so many tests move the clock to make a write
 * visible. The last tests follow contest flags into the staging of moves.
 */
#include "knowledge/warrant.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace velmoradb::knowledge {
namespace {

using testing_support::ClockOverride;
using testing_support::schema_store;
using testing_support::sql_rows;

// The same id is written out in the SQL of SetUp and add, and in the root-cause text expected by
// the staging test, so all of them must change together.
constexpr const char* kProp = "p1";

// A claim to insert. The defaults describe a live supporting claim with no lineage, no source
// memory and open validity, so a test names only the fields it cares about. Designated
// initializers must follow declaration order, so moving a field here breaks the callers that set
// it.
struct Row {
  std::string id;
  // 1 supports the proposition and -1 attacks it. A claim of polarity 0 is live and hashed but
  // adds to neither mass.
  int polarity = 1;
  double weight = 1.0;
  std::string extractor = "heuristic_v1";
  // JSON text stored as it stands, so a test can also insert text that does not parse.
  std::string lineage = "[]";
  // An int rather than a bool, so that a value such as 3 can be stored and read back as true.
  int self_generated = 0;
  std::string modality_signal = "text";
  std::optional<std::string> rid;
  std::string ns = "default";
  // An unset bound is stored as NULL and leaves that side of the interval open.
  std::optional<double> valid_from;
  std::optional<double> valid_to;
  int tombstoned = 0;
  std::string regime = "default";
};

// An in-memory store with one proposition "p1", claims inserted as rows, and a clock the test
// moves by hand.
class WarrantStore : public ::testing::Test {
 protected:
  void SetUp() override {
    exec("INSERT INTO propositions (proposition_id, src, rel_type, dst, namespace, created_at) "
         "VALUES ('p1', 'Alice', 'works_at', 'Acme', 'default', 0)");
  }
  // Runs one or several statements. A failed ASSERT in a helper leaves only the helper, and the
  // calling test goes on.
  void exec(const std::string& sql) { ASSERT_TRUE(c.exec(sql).has_value()) << sql << "\n" << c.error().message; }
  // Inserts the row under proposition p1. The claim id also serves as src, so claims with
  // different ids differ there too.
  void add(const Row& r) {
    auto st = c.prepare_uncached(
        "INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at, tombstoned, polarity, extractor, "
        "source_memory_rid, namespace, proposition_id, regime_tag, self_generated, source_lineage, modality_signal, "
        "valid_from, valid_to) VALUES (?1, ?1, 'Acme', 'works_at', ?2, 0, ?3, ?4, ?5, ?6, ?7, 'p1', ?8, ?9, ?10, "
        "?11, ?12, ?13)");
    ASSERT_TRUE(st.has_value());
    // The numbers follow the placeholders in the SQL, not the order of the fields in Row:
    // tombstoned is 3 and polarity is 4, for instance. Only ?1 is used twice.
    st->bind(1, r.id).bind(2, r.weight).bind(3, r.tombstoned).bind(4, r.polarity).bind(5, r.extractor);
    st->bind(6, r.rid).bind(7, r.ns).bind(8, r.regime).bind(9, r.self_generated).bind(10, r.lineage);
    st->bind(11, r.modality_signal).bind(12, r.valid_from).bind(13, r.valid_to);
    ASSERT_TRUE(st->exec().has_value()) << c.error().message;
  }
  // Recomputes from the rows now in claims. ASSERT cannot be used in a function that returns a
  // value, so a failure is recorded and an empty state returned. The error text is read only when
  // the check fails.
  MobilityState mobility() {
    auto m = recompute_mobility_state(c, kProp, "default");
    EXPECT_TRUE(m.has_value()) << m.error().message;
    return m ? *m : MobilityState{};
  }
  ContestState contest() {
    auto s = recompute_contest_state(c, kProp, "default");
    EXPECT_TRUE(s.has_value()) << s.error().message;
    return s ? *s : ContestState{};
  }
  std::string count(const std::string& table) { return sql_rows(c, "SELECT COUNT(*) FROM " + table).at(0); }

  // The clock reads this field at each call, so assigning to it is enough to move time. The order
  // of these three members matters: the override is in place before the store is created and
  // outlives it.
  double now = 1000.0;
  ClockOverride clock{[this] { return now; }};
  Connection c = schema_store();
};

// Digests of the two byte layouts, computed with b3sum over the bytes written out by hand.
constexpr const char* kWarrantEmpty = "069b36072aa99fd42ade59b5b3b7b11209d27c24ca633dcd0687db9bfd49bd40";
// The digest for no claims at all; a store whose claims are all dead must arrive at it too.
constexpr const char* kContestEmpty = "3c095f0934f37cf32b1eaf06a289a459fc765c7ca3ab92f322658c10df691963";
// This digest and the next belong to the exact values in two_claims, so editing a field there
// means computing both again.
constexpr const char* kWarrantTwo = "493332ce798ca7b8af4f26fc17118b4f5cb877ab15c714e53f3595c9a1d78d8b";
constexpr const char* kContestTwo = "9ffc0198bb09294611d3016d396b23023a58715393c9aad0623f3a901beae56e";

// The two claims complement each other: where one has a lineage, a source memory or a validity
// bound, the other has none. Together they take the hashes through the present and the absent form
// of each optional field.
std::vector<WarrantClaim> two_claims() {
  WarrantClaim a{"c1", 1, 0.8, "heuristic_v1", {"a", "b"}, true, "text", "r1", "default", 10.0, std::nullopt};
  // 2.0625 x 1000 is exactly 2062.5: the milli value rounds away from zero to 2063.
  WarrantClaim b{"c2", -1, 2.0625, "manual", {}, false, "image", std::nullopt, "work", std::nullopt, 20.25};
  return {a, b};
}

TEST(WarrantHash, MatchesTheByteLayouts) {
  EXPECT_EQ(warrant_content_hash({}), kWarrantEmpty);
  EXPECT_EQ(contest_content_hash({}), kContestEmpty);
  const std::vector<WarrantClaim> claims = two_claims();
  EXPECT_EQ(warrant_content_hash(claims), kWarrantTwo);
  EXPECT_EQ(contest_content_hash(claims), kContestTwo);
}

// Changes one field at a time and checks which of the two hashes notices. Some fields count for
// one hash only: self_generated and modality_signal for the warrant hash; namespace, source memory
// and validity for the contest hash. Numbers are hashed in thousandths: 0.8000004 becomes 800, the
// same as 0.8, while 0.801 becomes 801.
TEST(WarrantHash, WhichFieldsCount) {
  const std::vector<WarrantClaim> base = two_claims();
  const std::string w0 = warrant_content_hash(base);
  const std::string c0 = contest_content_hash(base);
  struct Case {
    const char* label;
    void (*change)(WarrantClaim&);
    bool warrant_changes;
    bool contest_changes;
  } cases[] = {
      {"weight within one milli", [](WarrantClaim& x) { x.weight = 0.8000004; }, false, false},
      {"weight", [](WarrantClaim& x) { x.weight = 0.801; }, true, true},
      {"polarity", [](WarrantClaim& x) { x.polarity = 0; }, true, true},
      {"self_generated", [](WarrantClaim& x) { x.self_generated = false; }, true, false},
      {"modality_signal", [](WarrantClaim& x) { x.modality_signal = "code"; }, true, false},
      {"namespace", [](WarrantClaim& x) { x.namespace_ = "other"; }, false, true},
      {"source rid", [](WarrantClaim& x) { x.source_memory_rid.reset(); }, false, true},
      {"validity", [](WarrantClaim& x) { x.valid_from = 11.0; }, false, true},
      {"validity within one milli", [](WarrantClaim& x) { x.valid_from = 10.0000001; }, false, false},
      {"lineage", [](WarrantClaim& x) { x.source_lineage = {"a"}; }, true, true},
      {"extractor", [](WarrantClaim& x) { x.extractor = "manual"; }, true, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    // Each case starts from a new copy, so changes do not add up.
    std::vector<WarrantClaim> changed = base;
    k.change(changed[0]);
    // Compared with the expected bool in both directions, so a field that starts to count where it
    // should not fails as well.
    EXPECT_EQ(warrant_content_hash(changed) != w0, k.warrant_changes);
    EXPECT_EQ(contest_content_hash(changed) != c0, k.contest_changes);
  }
}

// The result is sorted and free of duplicates, so two lineages with the same elements compare
// equal whatever their order. Sorting is by byte, which puts "B" and "Z" before "a". Text that is
// not an array of strings gives an empty list, and one element of another type discards the whole
// array.
TEST(WarrantLineage, ParseTable) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {R"(["b","a","b"])", {"a", "b"}}, {"[]", {}},         {"", {}},   {"not json", {}},
      {R"({"a":1})", {}},              {R"(["a",1])", {}}, {"\"a\"", {}}, {R"(["Z","a","B"])", {"B", "Z", "a"}},
  };
  for (const Case& k : cases) EXPECT_EQ(parse_source_lineage(k.text), k.want) << k.text;
}

TEST(WarrantWeights, IndependenceTerms) {
  auto claim = [](std::string ex, std::vector<std::string> lineage, bool self) {
    WarrantClaim w;
    w.extractor = std::move(ex);
    w.source_lineage = std::move(lineage);
    w.self_generated = self;
    w.weight = 1.0;
    return w;
  };
  EXPECT_TRUE(independence_weights({}).empty());
  EXPECT_EQ(weighted_mass({}), 0.0);
  // Alone: nothing shared, weight 1.
  EXPECT_DOUBLE_EQ(independence_weights(std::vector{claim("x", {"a"}, true)}).at(0), 1.0);
  // Everything shared: 1 / (1.5 + 0.3 + 0.7) = 0.4 each.
  const std::vector<WarrantClaim> same = {claim("x", {"a"}, true), claim("x", {"a"}, true)};
  // Three terms are added to 1 in the divisor: up to 0.5 for lineage, 0.3 for a shared extractor
  // and 0.7 for shared self-generation. Two such claims therefore weigh 0.8 together instead of 2.
  for (double w : independence_weights(same)) EXPECT_DOUBLE_EQ(w, 0.4);
  // Lineage term counts shared elements over all distinct ones: {a,b} vs {a,c}, D = 3, s = 1.
  const std::vector<WarrantClaim> partial = {claim("x", {"a", "b"}, false), claim("y", {"a", "c"}, false),
                                             claim("z", {}, true)};
  // The extractors all differ, so only lineage lowers a weight here: the first two claims get 1 /
  // 1.1667, about 0.857.
  const std::vector<double> w = independence_weights(partial);
  EXPECT_DOUBLE_EQ(w[0], 1.0 / (1.0 + 0.5 / 3.0));
  EXPECT_DOUBLE_EQ(w[1], 1.0 / (1.0 + 0.5 / 3.0));
  EXPECT_DOUBLE_EQ(w[2], 1.0);  // no lineage, own extractor, the only self-generated claim
  // The three sources are a, b and c: lineage elements are counted, not claims.
  EXPECT_EQ(distinct_source_count(partial), 3);
}

// With a single claim nothing is shared, so its independence is 1 and the mass equals its weight
// of 0.8. The independence figure leaves the weight out and stays 1.0.
TEST_F(WarrantStore, OneSupportWithoutLineage) {
  add({.id = "c1", .weight = 0.8});
  const MobilityState m = mobility();
  EXPECT_DOUBLE_EQ(*m.support_mass, 0.8);
  EXPECT_DOUBLE_EQ(*m.attack_mass, 0.0);
  EXPECT_DOUBLE_EQ(*m.modality_consilience, 1.0 / 6.0);
  EXPECT_DOUBLE_EQ(*m.self_gen_local, 0.0);
  EXPECT_EQ(m.live_claim_count, 1);
  EXPECT_EQ(m.state_status, "fresh");
  // Only the four components named in tier_write_components are computed. The others stay empty,
  // and are stored as NULL rather than 0.
  EXPECT_FALSE(m.source_diversity.has_value());
  EXPECT_FALSE(m.novelty_isolation.has_value());
  const ContestState s = contest();
  EXPECT_DOUBLE_EQ(s.support_mass, 0.8);
  EXPECT_DOUBLE_EQ(s.support_effective_independence, 1.0);
  // Zero despite the live claim, because sources are taken from lineage and this claim has none.
  EXPECT_EQ(s.support_distinct_source_count, 0);
  EXPECT_EQ(s.heuristic_flags, 0);
  EXPECT_EQ(s.live_claim_count, 1);
  // What was written reads back as returned.
  EXPECT_EQ(sql_rows(c, "SELECT tier_write_components, tier_read_components, tier_bg_components, formula_version, "
                        "state_status, computed_at, snapshot_ts, source_diversity FROM mobility_state"),
            std::vector<std::string>{
                R"(["support_mass","attack_mass","modality_consilience","self_gen_local"]|[]|[]|1|fresh|1000|1000.0|NULL)"});
  auto loaded = load_mobility_state(c, kProp, "default");
  // The first test is for a failed load, the second for a missing row; both must pass before the
  // state is read.
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->tier_write_components, m.tier_write_components);
  EXPECT_EQ((*loaded)->content_hash, m.content_hash);
}

// Sharing an extractor costs 0.3 once, however many claims share it, so three such claims give 3 /
// 1.3, about 2.31. A shared lineage adds 0.5 to the divisor: independence falls to 3 / 1.8, about
// 1.67, which sets the flag, and a weight of 1.5 makes the mass 2.5.
TEST_F(WarrantStore, MassAndDuplicationRisk) {
  struct Case {
    const char* label;
    double weight;
    const char* lineage;
    double mass;
    double independence;
    std::int64_t flags;
  } cases[] = {
      {"three of one extractor, no lineage", 1.0, "[]", 3.0 / 1.3, 3.0 / 1.3, 0},
      {"three of one extractor and one lineage", 1.5, R"(["doc-7"])", 2.5, 3.0 / 1.8, kFlagDuplicationRisk},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    // The clock does not move between cases and snapshot_ts is part of the key of mobility_state,
    // so the earlier snapshot has to go before the next is written.
    exec("DELETE FROM claims; DELETE FROM contest_state; DELETE FROM mobility_state");
    for (const char* id : {"c1", "c2", "c3"}) add({.id = id, .weight = k.weight, .lineage = k.lineage});
    const MobilityState m = mobility();
    const ContestState s = contest();
    EXPECT_NEAR(*m.support_mass, k.mass, 1e-12);
    EXPECT_NEAR(s.support_mass, k.mass, 1e-12);
    EXPECT_NEAR(s.support_effective_independence, k.independence, 1e-12);
    EXPECT_EQ(s.heuristic_flags, k.flags);
  }
  // The claims of the last case are still in place, so this call returns the stored state, and the
  // figure is checked after a round trip.
  EXPECT_NEAR(contest().support_effective_independence, 1.6667, 1e-4);
}

// A recompute over unchanged claims returns the stored state with its old time. Once the hash
// changes, the tables differ: mobility_state gains a snapshot beside the old one, while
// contest_state keeps a single row that is replaced.
TEST_F(WarrantStore, UnchangedClaimsWriteNothing) {
  add({.id = "c1"});
  const MobilityState first = mobility();
  const ContestState first_contest = contest();
  now = 2000.0;
  const MobilityState again = mobility();
  const ContestState again_contest = contest();
  EXPECT_EQ(count("mobility_state"), "1");
  EXPECT_EQ(again.snapshot_ts, first.snapshot_ts);
  EXPECT_EQ(again_contest.computed_at, first_contest.computed_at);
  EXPECT_EQ(sql_rows(c, "SELECT computed_at FROM contest_state"), std::vector<std::string>{"1000"});

  // A claim of polarity 0 changes both hashes and the count, and no mass.
  add({.id = "c2", .polarity = 0});
  const MobilityState third = mobility();
  const ContestState third_contest = contest();
  EXPECT_EQ(count("mobility_state"), "2");
  EXPECT_NE(third.content_hash, first.content_hash);
  EXPECT_NE(third_contest.content_hash, first_contest.content_hash);
  EXPECT_EQ(third.live_claim_count, 2);
  EXPECT_EQ(third_contest.live_claim_count, 2);
  // The new claim has the same extractor as c1, yet c1 loses no weight, because independence is
  // worked out among claims of the same polarity.
  EXPECT_DOUBLE_EQ(*third.support_mass, *first.support_mass);
  EXPECT_DOUBLE_EQ(third_contest.support_mass, first_contest.support_mass);
  EXPECT_EQ(sql_rows(c, "SELECT computed_at FROM contest_state"), std::vector<std::string>{"2000"});
  // The current snapshot is the latest one.
  auto loaded = load_mobility_state(c, kProp, "default");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->snapshot_ts, 2000.0);
}

// An equal content hash is not enough to reuse a state. A mobility state that is not fresh, or a
// contest state with another derivation version, is computed again although no claim changed.
TEST_F(WarrantStore, StaleOrForeignStateIsRecomputed) {
  add({.id = "c1"});
  (void)mobility();
  (void)contest();
  exec("UPDATE mobility_state SET state_status = 'recomputing'; UPDATE contest_state SET derivation_version = 2");
  now = 1500.0;
  // The new snapshot is added under the new time, and the stale row stays, which is why two are
  // counted below.
  EXPECT_EQ(mobility().snapshot_ts, 1500.0);
  EXPECT_EQ(count("mobility_state"), "2");
  EXPECT_EQ(contest().derivation_version, 1);
  EXPECT_EQ(sql_rows(c, "SELECT computed_at FROM contest_state"), std::vector<std::string>{"1500"});
}

// A tombstoned claim and a claim of another regime both count as not live. What remains must equal
// the result for an empty list: the same digests, and masses of 0 rather than missing values.
TEST_F(WarrantStore, NoLiveClaims) {
  add({.id = "c1", .tombstoned = 1});
  add({.id = "c2", .regime = "other"});
  const MobilityState m = mobility();
  const ContestState s = contest();
  EXPECT_EQ(m.content_hash, kWarrantEmpty);
  EXPECT_EQ(s.content_hash, kContestEmpty);
  EXPECT_EQ(*m.support_mass, 0.0);
  EXPECT_EQ(*m.modality_consilience, 0.0);
  EXPECT_EQ(*m.self_gen_local, 0.0);
  EXPECT_EQ(m.live_claim_count, 0);
  EXPECT_EQ(s.support_mass, 0.0);
  EXPECT_EQ(s.live_claim_count, 0);
  EXPECT_EQ(s.heuristic_flags, 0);
}

// Each case sets one supporting claim against one attacking claim, and the pair counts as either
// overlapping or separable in time. Bounds are inclusive, so intervals that meet at 20 overlap.
// The later cases end support at 5 and start the attack at 6, which keeps the time conflict flag
// out of the result. Lineages must match as whole sets, so x against x and y is not the same
// source, and two empty lineages do not match either.
TEST_F(WarrantStore, ContestCounts) {
  struct Case {
    const char* label;
    Row support;
    Row attack;
    std::int64_t overlap;
    std::int64_t separable;
    std::int64_t same_source;
    std::int64_t same_artifact;
    std::int64_t flags;
  } cases[] = {
      {"touching intervals overlap", {.id = "s", .valid_from = 10.0, .valid_to = 20.0},
       {.id = "a", .polarity = -1, .valid_from = 20.0, .valid_to = 30.0}, 1, 0, 0, 0, kFlagPresentTenseConflict},
      {"disjoint intervals separate", {.id = "s", .valid_from = 10.0, .valid_to = 20.0},
       {.id = "a", .polarity = -1, .valid_from = 21.0, .valid_to = 30.0}, 0, 1, 0, 0, 0},
      {"open support overlaps", {.id = "s"}, {.id = "a", .polarity = -1, .valid_from = 21.0, .valid_to = 30.0}, 1,
       0, 0, 0, kFlagPresentTenseConflict},
      {"same memory, two extractors", {.id = "s", .rid = "m1", .valid_to = 5.0},
       {.id = "a", .polarity = -1, .extractor = "manual", .rid = "m1", .valid_from = 6.0}, 0, 1, 0, 1,
       kFlagSameArtifactExtractorConflict},
      {"same memory, one extractor", {.id = "s", .rid = "m1", .valid_to = 5.0},
       {.id = "a", .polarity = -1, .rid = "m1", .valid_from = 6.0}, 0, 1, 0, 0, 0},
      {"same lineage", {.id = "s", .lineage = R"(["x","y"])", .valid_to = 5.0},
       {.id = "a", .polarity = -1, .lineage = R"(["y","x","y"])", .valid_from = 6.0}, 0, 1, 1, 0,
       kFlagSameSourceConflict},
      {"different lineage", {.id = "s", .lineage = R"(["x"])", .valid_to = 5.0},
       {.id = "a", .polarity = -1, .lineage = R"(["x","y"])", .valid_from = 6.0}, 0, 1, 0, 0, 0},
      {"two namespaces", {.id = "s", .valid_to = 5.0}, {.id = "a", .polarity = -1, .ns = "work", .valid_from = 6.0},
       0, 1, 0, 0, kFlagReferentHeterogeneity},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    exec("DELETE FROM claims; DELETE FROM contest_state");
    add(k.support);
    add(k.attack);
    const ContestState s = contest();
    EXPECT_EQ(s.temporal_overlap_conflict_count, k.overlap);
    EXPECT_EQ(s.temporal_separable_opposition_count, k.separable);
    EXPECT_EQ(s.same_source_opposite_polarity_count, k.same_source);
    EXPECT_EQ(s.same_artifact_extractor_polarity_conflict_count, k.same_artifact);
    EXPECT_EQ(s.heuristic_flags, k.flags);
    // The attack is alone on its side, so it keeps its full weight even when it shares extractor
    // or lineage with the support.
    EXPECT_DOUBLE_EQ(s.attack_mass, 1.0);
    EXPECT_DOUBLE_EQ(s.attack_effective_independence, 1.0);
  }
}

// Rows come back ordered by claim id whatever the insertion order, without the tombstoned one.
// Lineage text that does not parse is read as an empty lineage, whereas a bad number makes the
// whole load fail.
TEST_F(WarrantStore, LoadOrdersFiltersAndRefusesBadRows) {
  add({.id = "c2", .lineage = "oops", .rid = "m9", .valid_from = 1.5});
  add({.id = "c1", .polarity = -1, .self_generated = 3, .modality_signal = "code"});
  add({.id = "c0", .tombstoned = 1});
  auto claims = load_live_claims(c, kProp, "default");
  ASSERT_TRUE(claims.has_value());
  ASSERT_EQ(claims->size(), 2u);
  EXPECT_EQ((*claims)[0].claim_id, "c1");
  EXPECT_TRUE((*claims)[0].self_generated);
  EXPECT_EQ((*claims)[0].modality_signal, "code");
  EXPECT_EQ((*claims)[1].claim_id, "c2");
  EXPECT_TRUE((*claims)[1].source_lineage.empty());
  EXPECT_EQ((*claims)[1].source_memory_rid, std::optional<std::string>("m9"));
  EXPECT_EQ((*claims)[1].valid_from, std::optional<double>(1.5));

  // 4294967296 is 2 to the power 32, which would become 0, a valid polarity, if cut to 32 bits.
  // The second statement repairs the polarity first, so that the weight is the only bad value
  // left.
  for (const char* bad : {"UPDATE claims SET polarity = 4294967296 WHERE claim_id = 'c1'",
                          "UPDATE claims SET polarity = 1, weight = 'heavy' WHERE claim_id = 'c1'"}) {
    SCOPED_TRACE(bad);
    exec(bad);
    auto r = load_live_claims(c, kProp, "default");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::Database);
    // A failed load writes no state.
    EXPECT_FALSE(recompute_mobility_state(c, kProp, "default").has_value());
    EXPECT_FALSE(recompute_contest_state(c, kProp, "default").has_value());
    EXPECT_EQ(count("mobility_state"), "0");
    EXPECT_EQ(count("contest_state"), "0");
  }
}

class AdversarialMoves : public WarrantStore {
 protected:
  // The event insert ignores an existing id, so calling this again with the same move adds another
  // output claim to it.
  void move(const std::string& move_id, const std::string& claim_id) {
    exec("INSERT OR IGNORE INTO move_events (move_id, move_type, operator_version, actor_id, observability, "
         "created_at, hlc, origin_actor) VALUES ('" + move_id + "', 'extract', '1', 'agent', 'observed', 0, "
         "zeroblob(16), 'agent')");
    exec("INSERT INTO move_output_edge (move_id, claim_id) VALUES ('" + move_id + "', '" + claim_id + "')");
  }
  // Ends each row with 1 when both timestamps are equal, so the expected text does not depend on
  // the clock.
  std::vector<std::string> staged() {
    return sql_rows(c, "SELECT move_id, status, discovered_via, traced_root_cause, discovered_at = created_at "
                       "FROM move_adversarial_instance ORDER BY move_id");
  }
};

// The two claims share memory and lineage but not the extractor, so both conflict flags turn on at
// once. A move is staged once even if it produced both claims, as mv1 did, and a move whose output
// is not a claim of p1 is left out. Staging happens when a flag goes from clear to set, not while
// it stays set.
TEST_F(AdversarialMoves, StagedWhenTheConflictFlagsTurnOn) {
  add({.id = "s", .lineage = R"(["x"])", .rid = "m1"});
  add({.id = "a", .polarity = -1, .extractor = "manual", .lineage = R"(["x"])", .rid = "m1"});
  move("mv1", "s");
  move("mv1", "a");
  move("mv2", "a");
  move("mv3", "elsewhere");  // a claim of no proposition here
  // Both bits turn on in the first state: the second pass finds the first one's instances.
  EXPECT_EQ(contest().heuristic_flags & (kFlagSameSourceConflict | kFlagSameArtifactExtractorConflict),
            kFlagSameSourceConflict | kFlagSameArtifactExtractorConflict);
  const std::vector<std::string> want = {
      "mv1|candidate|contradiction|auto-generated: proposition p1 contest flag transitioned for move mv1|1",
      "mv2|candidate|contradiction|auto-generated: proposition p1 contest flag transitioned for move mv2|1"};
  EXPECT_EQ(staged(), want);

  // A flag that stays set stages nothing more, even for a new move.
  add({.id = "s2", .lineage = R"(["x"])"});
  move("mv4", "s2");
  (void)contest();
  EXPECT_EQ(staged().size(), 2u);

  // Cleared and set again: only the move not staged yet is added.
  exec("UPDATE claims SET tombstoned = 1 WHERE claim_id = 'a'");
  // Without the attacking claim there is no opposing pair left, so the flag clears and can turn on
  // again.
  EXPECT_EQ(contest().heuristic_flags & kFlagSameSourceConflict, 0);
  exec("UPDATE claims SET tombstoned = 0 WHERE claim_id = 'a'");
  EXPECT_NE(contest().heuristic_flags & kFlagSameSourceConflict, 0);
  const std::vector<std::string> rows = staged();
  ASSERT_EQ(rows.size(), 3u);
  // The separator is part of the comparison, so the id has to be exactly mv4. It comes last
  // because rows are sorted by move id.
  EXPECT_EQ(rows[2].substr(0, 4), "mv4|");
}

// Calls the staging step directly. With the edge table gone its query cannot run, and that must
// come back as an error, not as a proposition without moves.
TEST_F(AdversarialMoves, FailedSelectIsReported) {
  exec("DROP TABLE move_output_edge");
  auto st = flag_adversarial_moves(c, kProp);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().kind, ErrorKind::Database);
}

}  // namespace
}  // namespace velmoradb::knowledge
