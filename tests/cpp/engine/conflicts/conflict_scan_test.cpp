/*
 * Looks for contradictions in small stores by three routes: scan_conflicts and its bounded form
 * compare relations that have relate ops, and consolidations sharing sources;
 * check_relate_conflicts compares one received relation with the others; scan_claim_conflicts
 * compares rows of the claims table. What a route finds is both returned and stored as a conflict
 * row, so running it again on the same pair returns nothing. The store's helpers set the input:
 * claim writes a claim with no relate op, relate_op an op alone, and relate both, returning the
 * record's id.
 */
#include "engine/conflicts/conflict_scan.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

#include "support/conflict_store.hpp"

namespace velmoradb {
namespace {

using testing_support::ClaimRow;
using testing_support::ConflictStore;

// A relation outside the known names is Minor, and the match is case-sensitive, so "Lives_In"
// counts as unknown. The edge scan raises no conflict for a Minor relation.
TEST(RelationCardinality, Kinds) {
  struct Case {
    const char* rel;
    ConflictType want;
  };
  const Case kCases[] = {{"lives_in", ConflictType::IdentityFact}, {"works_at", ConflictType::IdentityFact},
                         {"full_name", ConflictType::IdentityFact}, {"likes", ConflictType::Preference},
                         {"dislikes", ConflictType::Preference},     {"knows", ConflictType::Minor},
                         {"Lives_In", ConflictType::Minor}};
  for (const Case& k : kCases) EXPECT_EQ(relation_cardinality(k.rel), k.want) << k.rel;
}

TEST(EdgeScan, SingleValuedAndPreferenceRelationsConflictOthersDoNot) {
  ConflictStore s;
  const std::string paris = s.relate("alice", "paris", "lives_in");
  const std::string london = s.relate("alice", "london", "lives_in");
  const std::string tea = s.relate("alice", "tea", "likes");
  const std::string coffee = s.relate("alice", "coffee", "likes");
  s.relate("alice", "bob", "knows");
  s.relate("alice", "carol", "knows");
  auto found = scan_conflicts(*s.e);
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->size(), 2u);
  std::map<std::string, Conflict> by_rel;
  // The order of the results is not relied on, so they are looked up by relation. The ASSERT below
  // comes before by_rel is indexed, because operator[] would quietly add an empty conflict for a
  // missing key.
  for (const Conflict& c : *found) by_rel[*c.rel_type] = c;
  ASSERT_TRUE(by_rel.contains("lives_in") && by_rel.contains("likes"));
  const Conflict& home = by_rel["lives_in"];
  EXPECT_EQ(home.conflict_type, "identity_fact");
  EXPECT_EQ(home.priority, "critical");
  EXPECT_EQ(home.entity, "alice");
  EXPECT_EQ((std::set<std::string>{home.memory_a, home.memory_b}), (std::set<std::string>{paris, london}));
  // Either object may come first, but the reason must list the values in the same order as
  // memory_a and memory_b.
  const bool paris_first = home.memory_a == paris;
  EXPECT_EQ(home.detection_reason, paris_first ? "Entity 'alice' has conflicting lives_in values: 'paris' vs 'london'"
                                               : "Entity 'alice' has conflicting lives_in values: 'london' vs 'paris'");
  EXPECT_EQ(by_rel["likes"].conflict_type, "preference");
  EXPECT_EQ(by_rel["likes"].priority, "high");
  EXPECT_EQ((std::set<std::string>{by_rel["likes"].memory_a, by_rel["likes"].memory_b}),
            (std::set<std::string>{tea, coffee}));
  auto again = scan_conflicts(*s.e);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty()) << "a pair is recorded once";
}

TEST(EdgeScan, ObjectsWithoutARecordOrWithTheSameRecordAreSkipped) {
  ConflictStore s;
  // paris has a record and rome has none. A conflict needs an id for both sides, so nothing is
  // reported for alice.
  s.relate("alice", "paris", "lives_in");
  s.claim("alice", "lives_in", "rome");  // extracted only: no relate op
  const std::string shared = s.relate("bob", "oslo", "lives_in");
  s.claim("bob", "lives_in", "bergen");
  s.relate_op("bob", "bergen", "lives_in", shared);  // both objects name one record
  auto found = scan_conflicts(*s.e);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_TRUE(found->empty());
}

TEST(EdgeScan, ACommaInAnObjectSplitsIt) {
  ConflictStore s;
  // The comma makes this one object count as two names, and the space after it is dropped, so each
  // name finds its own relate op. rome has no op, which leaves a single pair, paris and london.
  s.claim("alice", "lives_in", "paris, london");
  s.claim("alice", "lives_in", "rome");
  s.relate_op("alice", "paris", "lives_in", "r-paris");
  s.relate_op("alice", "london", "lives_in", "r-london");
  auto found = scan_conflicts(*s.e);
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((std::set<std::string>{(*found)[0].memory_a, (*found)[0].memory_b}),
            (std::set<std::string>{"r-paris", "r-london"}));
}

TEST(EdgeScan, ConsolidationsSharingSourcesGiveOneConflictEvenAtLimitZero) {
  ConflictStore s;
  s.relate("alice", "paris", "lives_in");
  s.relate("alice", "london", "lives_in");
  // Both consolidations used all three sources, which makes six rows but one pair. c-b is inserted
  // first, yet the conflict puts c-a first, and the reason names a single source, s1.
  for (const char* src : {"s1", "s2", "s3"})
    for (const char* cons : {"c-b", "c-a"})
      s.exec(std::string("INSERT INTO consolidation_members VALUES ('") + cons + "', '" + src + "', x'00', 'me')");
  // At limit 0 the paris and london relations give no conflict, while the consolidation pair is
  // still found: the limit does not hold that part back.
  auto found = scan_conflicts_bounded(*s.e, 0);
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->size(), 1u);
  const Conflict& c = (*found)[0];
  EXPECT_EQ(c.conflict_type, "consolidation");
  EXPECT_EQ(c.memory_a, "c-a");
  EXPECT_EQ(c.memory_b, "c-b");
  EXPECT_FALSE(c.entity);
  EXPECT_EQ(c.detection_reason, "Concurrent consolidation: both 'c-a' and 'c-b' consumed source 's1'");
  // A dismissed conflict blocks a new one for the same pair just as an open one does, so a
  // dismissal is not undone by the next scan.
  s.exec("UPDATE conflicts SET status = 'dismissed'");
  auto again = scan_conflicts_bounded(*s.e, 0);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

TEST(EdgeScan, SettledPairsAreSkipped) {
  ConflictStore s;
  const std::string a = s.mem("alice lives in paris");
  const std::string b = s.mem("alice lives in london");
  s.claim("alice", "lives_in", "paris");
  s.claim("alice", "lives_in", "london");
  // The ops point at real memories, since it is the status of the memories that settles a pair.
  // One consolidated side is enough; without it the two cities would conflict.
  s.relate_op("alice", "paris", "lives_in", a);
  s.relate_op("alice", "london", "lives_in", b);
  s.exec("UPDATE memories SET consolidation_status = 'consolidated' WHERE rid = '" + b + "'");
  auto settled = pair_already_settled(*s.e, a, b);
  ASSERT_TRUE(settled);
  EXPECT_TRUE(*settled);
  auto found = scan_conflicts(*s.e);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
  auto keys = pair_already_settled(*s.e, "edge-1", "claim:x:y:z");
  ASSERT_TRUE(keys);
  EXPECT_FALSE(*keys) << "keys naming no memory never settle a pair";
}

// Sealed relate payloads are read through the cipher, so the scan finds on an encrypted store
// what it finds on a clear one.
TEST(EdgeScan, AnEncryptedStoreFindsTheSameConflict) {
  ConflictStore s(/*encrypted=*/true);
  const std::string paris = s.relate("alice", "paris", "lives_in");
  const std::string london = s.relate("alice", "london", "lives_in");
  // Makes sure the payloads really are sealed. Otherwise the scan would be reading clear text and
  // the test would prove nothing about the cipher.
  ASSERT_EQ(s.one("SELECT COUNT(*) FROM oplog WHERE op_type = 'relate' AND payload LIKE 'ENCv1:%'"), "2");
  auto found = scan_conflicts(*s.e);
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((std::set<std::string>{(*found)[0].memory_a, (*found)[0].memory_b}), (std::set<std::string>{paris, london}));
  // Taken after the scan has returned. latest_relate_source works on this open connection and is
  // handed the cipher, as the payload it reads is sealed.
  auto w = s.e->lock_writer();
  EXPECT_EQ(latest_relate_source(*w, s.e->cipher_ptr(), "alice", "paris", "lives_in").value(), paris);
}

TEST(RelateCheck, AReceivedRelationIsComparedWithTheOtherObjects) {
  ConflictStore s;
  const std::string paris = s.relate("alice", "paris", "lives_in");
  const std::string london = s.relate("alice", "london", "lives_in");
  // The received relation becomes memory_b and the one already known memory_a, so here, unlike in
  // the full scan, the order of the sides can be checked.
  auto found = check_relate_conflicts(*s.e, "alice", "london", "lives_in", london);
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].memory_a, paris);
  EXPECT_EQ((*found)[0].memory_b, london);
  EXPECT_EQ((*found)[0].detection_reason, "Entity 'alice' has conflicting lives_in values: 'paris' vs 'london'");
  auto repeat = check_relate_conflicts(*s.e, "alice", "london", "lives_in", std::nullopt);
  ASSERT_TRUE(repeat);
  EXPECT_TRUE(repeat->empty()) << "the pair has a conflict already";

  s.relate("bob", "tea", "likes");
  const std::string coffee = s.relate("bob", "coffee", "likes");
  auto likes = check_relate_conflicts(*s.e, "bob", "coffee", "likes", std::nullopt);
  ASSERT_TRUE(likes);
  ASSERT_EQ(likes->size(), 1u);
  EXPECT_EQ((*likes)[0].priority, "high");
  EXPECT_EQ((*likes)[0].memory_b, coffee) << "without a source the newest relate op names the new record";

  s.relate("carol", "dan", "knows");
  s.relate("carol", "erin", "knows");
  // knows may hold many objects, so naming a source makes no difference.
  auto knows = check_relate_conflicts(*s.e, "carol", "erin", "knows", std::string("x"));
  ASSERT_TRUE(knows);
  EXPECT_TRUE(knows->empty());

  // oslo is checked against rome, and rome has no relate op to name a record, so there is no pair.
  // In the reverse call the caller supplies rome's record and oslo has its own, which gives one
  // conflict.
  s.claim("dave", "lives_in", "rome");  // extracted only
  s.relate("dave", "oslo", "lives_in");
  auto extracted = check_relate_conflicts(*s.e, "dave", "oslo", "lives_in", std::nullopt);
  ASSERT_TRUE(extracted);
  EXPECT_TRUE(extracted->empty());
  auto only = check_relate_conflicts(*s.e, "dave", "rome", "lives_in", std::string("new-record"));
  ASSERT_TRUE(only);
  EXPECT_EQ(only->size(), 1u) << "the new record against the oslo relation";
}

// One pair of claims of (alice, lives_in) or another relation, and what the claim scan makes of it.
struct ClaimCase {
  const char* name;
  const char* rel;
  ClaimRow a;  // object "london"
  ClaimRow b;  // object "paris"
  const char* policy;  // extra SQL, or ""
  std::string want_reason;  // empty: no conflict
  const char* want_priority;
};

// Unix seconds at the start of each year in UTC. The cases depend only on their order.
constexpr double k2010 = 1262304000.0, k2015 = 1420070400.0, k2016 = 1451606400.0, k2019 = 1546300800.0,
                 k2020 = 1577836800.0, k2021 = 1609459200.0, k2022 = 1640995200.0;

// Undated claims are medium, or what the relation's policy says. Windows that overlap are high,
// for example 2019 to 2021 against 2020 onwards. Two open windows with different starts count as a
// succession and stay medium, with a hint naming the later claim; with equal starts they overlap.
// The cases without a reason show what keeps a pair from being compared: an allowed overlap, a
// relation that is not exclusive, a negative or hypothetical claim, another namespace, or an
// alias.
TEST(ClaimScan, ReasonsPrioritiesAndHints) {
  const std::string hint_paris =
      ". Resolution hint: succession \u2014 'paris' is the newer assertion and likely supersedes 'london'; link the "
      "newer record `supersedes` the older to resolve (non-destructive)";
  // The bracket is left open because each case appends its own reasons and closes it.
  const std::string head = "Claim conflict: alice has different lives_in values: 'london' vs 'paris'. Reasons: [";
  const ClaimCase kCases[] = {
      {"undated, same time", "lives_in", {}, {}, "",
       head + "same_subject_same_relation_distinct_object, missing_temporal_qualifier]", "medium"},
      {"undated, paris later", "lives_in", {.created_at = 1000.0}, {.created_at = 2000.0}, "",
       head + "same_subject_same_relation_distinct_object, missing_temporal_qualifier, possible_temporal_succession]" +
           hint_paris,
       "medium"},
      {"policy severity", "ceo_of", {}, {},
       "INSERT INTO relation_policies (relation_type, namespace, temporal_required, missing_time_severity) VALUES "
       "('ceo_of', '*', 1, 'low')",
       "Claim conflict: alice has different ceo_of values: 'london' vs 'paris'. Reasons: "
       "[same_subject_same_relation_distinct_object, missing_temporal_qualifier]",
       "low"},
      {"overlapping windows", "lives_in", {.valid_from = k2019, .valid_to = k2021}, {.valid_from = k2020}, "",
       head + "same_subject_same_relation_distinct_object, overlapping_validity_windows]", "high"},
      {"two open windows", "lives_in", {.valid_from = k2019}, {.valid_from = k2022}, "",
       head + "same_subject_same_relation_distinct_object, possible_temporal_succession]" + hint_paris, "medium"},
      {"equal open windows", "lives_in", {.valid_from = k2019}, {.valid_from = k2019}, "",
       head + "same_subject_same_relation_distinct_object, overlapping_validity_windows]", "high"},
      {"overlap allowed", "lives_in", {}, {},
       "INSERT INTO relation_policies (relation_type, namespace, overlap_allowed) VALUES ('lives_in', '*', 1)", "", ""},
      {"namespace row overrides star", "lives_in", {}, {},
       "INSERT INTO relation_policies (relation_type, namespace, overlap_allowed) VALUES ('lives_in', '*', 1), "
       "('lives_in', 'default', 0)",
       head + "same_subject_same_relation_distinct_object, missing_temporal_qualifier]", "medium"},
      {"not exclusive here", "works_at", {}, {}, "", "", ""},
      {"a negative claim", "lives_in", {.polarity = -1}, {}, "", "", ""},
      {"hypothetical", "lives_in", {.modality = "hypothetical"}, {}, "", "", ""},
      {"other namespace", "lives_in", {.ns = "work"}, {}, "", "", ""},
      {"alias of one entity", "lives_in", {}, {},
       "INSERT INTO entity_aliases (alias, canonical_name, namespace, created_at) VALUES ('london', 'paris', 'default', 1)", "", ""},
  };
  for (const ClaimCase& k : kCases) {
    SCOPED_TRACE(k.name);
    // A fresh store for each case, so that policies and aliases do not carry over into the next
    // one.
    ConflictStore s;
    s.claim("alice", k.rel, "london", k.a);
    s.claim("alice", k.rel, "paris", k.b);
    if (*k.policy) s.exec(k.policy);
    auto found = scan_claim_conflicts(*s.e, 50);
    ASSERT_TRUE(found) << found.error().message;
    if (k.want_reason.empty()) {
      EXPECT_TRUE(found->empty());
      continue;
    }
    ASSERT_EQ(found->size(), 1u);
    const Conflict& c = (*found)[0];
    EXPECT_EQ(c.detection_reason, k.want_reason);
    EXPECT_EQ(c.priority, k.want_priority);
    EXPECT_EQ(c.conflict_type, "identity_fact");
    // These claims have no source memory, so each side is a key made of subject, relation and
    // object.
    EXPECT_EQ(c.memory_a, std::string("claim:alice:") + k.rel + ":london");
    EXPECT_EQ(c.memory_b, std::string("claim:alice:") + k.rel + ":paris");
    // The row holds the priority worked out from the reasons, while the logged op holds the
    // identity fact default. The two are meant to differ.
    EXPECT_EQ(s.one("SELECT priority FROM conflicts"), k.want_priority);
    EXPECT_NE(s.one("SELECT payload FROM oplog WHERE op_type = 'conflict_detect'").find("\"priority\":\"critical\""),
              std::string::npos)
        << "peers keep the default";
    // The count may include only end times the case supplied itself. In "two open windows" there
    // is a succession, yet neither claim may be given an end.
    EXPECT_EQ(s.one("SELECT COUNT(*) FROM claims WHERE valid_to IS NOT NULL"),
              std::to_string((k.a.valid_to ? 1 : 0) + (k.b.valid_to ? 1 : 0)))
        << "only a succession of closed windows closes anything";
  }
}

// A relation read that fails fails the scan: taken for "no policy" it would flag a pair the
// policy may allow.
TEST(ClaimScan, AFailedRelationReadFailsTheScan) {
  ConflictStore s;
  s.claim("alice", "lives_in", "london", {});
  s.claim("alice", "lives_in", "paris", {});
  s.exec("DROP TABLE relation_policies");
  auto found = scan_claim_conflicts(*s.e, 50);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind, ErrorKind::Database);
  // The failed scan must also leave no conflict behind.
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM conflicts"), "0");
}

// The older fact's open rows get the newer claim's start as their end, but only as that claim
// states it: its namespace, positive.
TEST(ClaimScan, ASuccessionClosesTheOlderFactsOpenWindowInItsNamespaceOnly) {
  ConflictStore s;
  const std::string m_old = s.mem("alice lived in london");
  const std::string m_new = s.mem("alice lives in paris");
  // london ends in 2015 and paris starts in 2016. The windows do not overlap and the older one is
  // closed, which makes this a clear succession.
  s.claim("alice", "lives_in", "london", {.valid_from = k2010, .valid_to = k2015, .source = m_old});
  s.claim("alice", "lives_in", "paris", {.valid_from = k2016, .source = m_new});
  // Open rows of the older fact: the same statement is closed; another namespace's and a denial stay open.
  s.claim("alice", "lives_in", "london", {.valid_from = k2010, .extractor = "llm"});
  // This row and the next differ from the older fact in one respect each, namespace and polarity,
  // so each shows on its own that the row is left open.
  s.claim("alice", "lives_in", "london", {.ns = "work", .valid_from = k2010, .extractor = "llm"});
  s.claim("alice", "lives_in", "london", {.polarity = -1, .valid_from = k2010, .extractor = "rules"});
  auto found = scan_claim_conflicts(*s.e, 50);
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].priority, "medium");
  EXPECT_NE((*found)[0].detection_reason.find("possible_temporal_succession]"), std::string::npos);
  // With sources given, the sides are the memories' rids instead of keys built from the claims.
  EXPECT_EQ((*found)[0].memory_a, m_old);
  EXPECT_EQ((*found)[0].memory_b, m_new);
  // Only the llm row in "default" gets an end, and it is 2016, the start of paris; the row that
  // already ended in 2015 keeps its value. The expected times go through SQLite as well, so that
  // they are printed as it prints a REAL column.
  EXPECT_EQ(s.rows("SELECT namespace, polarity, extractor, valid_to FROM claims WHERE dst = 'london' ORDER BY "
                   "namespace, polarity, extractor"),
            (std::vector<std::string>{"default|-1|rules|NULL", "default|1|llm|" + s.one("SELECT " + std::to_string(k2016)),
                                      "default|1|rules|" + s.one("SELECT " + std::to_string(k2015)), "work|1|llm|NULL"}));
}

// A limit past the i64 range is as good as no limit, not a datatype error from SQLite.
TEST(ClaimScan, TheLargestLimitIsClamped) {
  ConflictStore s;
  // Five people with one pair each, plus bob's contradiction below, make six conflicts. That is
  // more than a budget wrapped to 4 would let through.
  for (const char* who : {"ann", "ben", "cat", "dan", "eve"}) {
    s.claim(who, "lives_in", "london");
    s.claim(who, "lives_in", "paris");
  }
  // m1 and m2 name no stored memory. For a contradiction it is enough that the two sources are
  // given and differ.
  s.claim("bob", "likes", "jazz", {.source = "m1"});
  s.claim("bob", "likes", "jazz", {.polarity = -1, .source = "m2"});
  // Five times this limit wraps to 4 in 64 bits: the pair budget saturates instead.
  constexpr std::uint64_t kWrapsToFour = std::numeric_limits<std::uint64_t>::max() / 5 + 1;
  auto found = scan_claim_conflicts(*s.e, kWrapsToFour);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->size(), 6u);
  auto edges = scan_conflicts_bounded(*s.e, std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(edges) << edges.error().message;
}

// The first two claims repeat the succession that closes open rows in an earlier test. At limit 0
// nothing is closed or stored: paris and the undated london row are still the two without an end.
TEST(ClaimScan, LimitZeroChangesNothing) {
  ConflictStore s;
  s.claim("alice", "lives_in", "london", {.valid_from = k2010, .valid_to = k2015});
  s.claim("alice", "lives_in", "paris", {.valid_from = k2016});
  s.claim("alice", "lives_in", "london", {.extractor = "llm"});
  auto found = scan_claim_conflicts(*s.e, 0);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM claims WHERE valid_to IS NULL"), "2");
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM conflicts"), "0");
}

TEST(ClaimScan, PolarityContradictionsBetweenTwoMemories) {
  ConflictStore s;
  const std::string yes = s.mem("alice likes jazz");
  const std::string no = s.mem("alice does not like jazz");
  // likes allows many objects, so two different ones would be no conflict here. What counts is the
  // same object both claimed and denied, by two different memories.
  s.claim("alice", "likes", "jazz", {.source = yes});
  s.claim("alice", "likes", "jazz", {.polarity = -1, .source = no});
  s.claim("bob", "likes", "jazz", {.source = yes});
  s.claim("bob", "likes", "jazz", {.polarity = -1, .source = yes});  // one memory: no conflict
  s.claim("carol", "likes", "jazz", {.source = yes});
  s.claim("carol", "likes", "jazz", {.polarity = -1});  // no source: no conflict
  auto found = scan_claim_conflicts(*s.e, 50);
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->size(), 1u);
  const Conflict& c = (*found)[0];
  EXPECT_EQ(c.priority, "high");
  // The positive claim's memory is memory_a and the denial's is memory_b.
  EXPECT_EQ(c.memory_a, yes);
  EXPECT_EQ(c.memory_b, no);
  EXPECT_EQ(c.detection_reason,
            "Polarity contradiction: 'alice' has both positive and negative claims for likes \u2192 jazz. Reasons: "
            "[polarity_contradiction]");
  // As with the exclusive relations, the row is high while the logged op says critical.
  EXPECT_EQ(s.one("SELECT priority FROM conflicts"), "high");
  EXPECT_NE(s.one("SELECT payload FROM oplog WHERE op_type = 'conflict_detect'").find("\"priority\":\"critical\""),
            std::string::npos);
}

}  // namespace
}  // namespace velmoradb
