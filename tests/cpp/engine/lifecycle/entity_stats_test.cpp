/*
 * Checks entity_profile, relationship_depth and depth_score_of against hand-computed values.
 * EntityStore fills a store with one entity, "Ada", plus the memories and claims that mention her;
 * the tests then query the engine and compare counts, averages and scores. Ages are measured back
 * from kNow, so each test that queries a store pins the clock to kNow before building it. Rows
 * that must be ignored carry values such as valence 9.0, which would visibly shift the result if
 * they were counted.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/lifecycle/temporal_helpers.hpp"
#include "support/lifecycle_store.hpp"

namespace velmoradb {
namespace {

using testing_support::FixedClock;
using testing_support::LifecycleStore;

constexpr double kNow = 1'800'000'000.0;
constexpr double kDay = 86400.0;

struct Mention {
  double valence = 0.0;
  // The default of one day puts a mention inside the 90 and 15 day windows used below, so a case
  // sets an age only when age matters.
  double age_days = 1.0;  // created this many days before now
  const char* domain = "general";
  const char* emotion = nullptr;
  const char* session = nullptr;
  const char* ns = "default";
  const char* status = "active";
};

// An entity "Ada" first seen `first_seen_days` ago, mentioned by the given memories.
struct EntityStore {
  LifecycleStore s;
  explicit EntityStore(const std::vector<Mention>& mentions, double first_seen_days = 100.0) {
    s.exec("INSERT INTO entities (name, entity_type, first_seen, last_seen) VALUES ('Ada', 'person', " +
           std::to_string(kNow - first_seen_days * kDay) + ", " + std::to_string(kNow - kDay) + ")");
    // Namespace and domain go in through the normal add path; the remaining fields are forced
    // afterwards by SQL, because a test needs exact ages and statuses such as 'tombstoned'. The
    // strings are pasted between single quotes, so a Mention must not contain one.
    for (const Mention& m : mentions) {
      const std::string rid = s.add("mention", [&](RecordInput& in) {
        in.namespace_ = m.ns;
        in.domain = m.domain;
      });
      s.exec("UPDATE memories SET valence = " + std::to_string(m.valence) + ", created_at = " +
             std::to_string(kNow - m.age_days * kDay) + ", emotional_state = " +
             (m.emotion ? "'" + std::string(m.emotion) + "'" : std::string("NULL")) + ", session_id = " +
             (m.session ? "'" + std::string(m.session) + "'" : std::string("NULL")) + ", consolidation_status = '" +
             m.status + "' WHERE rid = '" + rid + "'");
      // This row ties the memory to Ada by name; the text "mention" does not name her.
      s.exec("INSERT INTO memory_entities (memory_rid, entity_name) VALUES ('" + rid + "', 'Ada')");
    }
  }
  // Ada is the source of the claim and `other` its destination. The claim id is the two arguments
  // joined, so "Bob" and "knows" give "Bobknows", and distinct pairs get distinct ids here.
  void relation(const char* other, const char* type, int tombstoned = 0) {
    s.exec(std::string("INSERT INTO claims (claim_id, src, dst, rel_type, created_at, tombstoned) VALUES ('") + other +
           type + "', 'Ada', '" + other + "', '" + type + "', 1, " + std::to_string(tombstoned) + ")");
  }
};

TEST(EntityProfile, ValenceTrendTable) {
  FixedClock clock(kNow);
  struct Case {
    const char* name;
    std::vector<double> valences;  // oldest first
    double trend;
  };
  // The expected trend is the mean of the later part minus the mean of the earlier part, split at
  // half the count rounded down. Five values split 2 and 3: {1, 0} averages 0.5, {0, 0, 0}
  // averages 0, giving -0.5. Three mentions expect 0.0 although their values differ, so a trend
  // needs more than three.
  const Case kCases[] = {{"three_mentions", {1.0, -1.0, 0.5}, 0.0},
                         {"four_rising", {0.0, 0.0, 1.0, 1.0}, 1.0},
                         {"five_falling", {1.0, 0.0, 0.0, 0.0, 0.0}, -0.5}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<Mention> mentions;
    // Ages run 10, 9, 8 and so on, which makes the first value the oldest and keeps the whole list
    // inside the 90 day window.
    for (std::size_t idx = 0; idx < c.valences.size(); ++idx)
      mentions.push_back(Mention{.valence = c.valences[idx], .age_days = 10.0 - static_cast<double>(idx)});
    EntityStore f(mentions);
    auto p = entity_profile(*f.s.e, "Ada", 90.0, std::nullopt);
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_DOUBLE_EQ(p->valence_trend, c.trend);
    EXPECT_EQ(p->mention_count, c.valences.size());
  }
}

// Of the six mentions three count: the fourth is tombstoned, the fifth is 200 days old in a 90 day
// window, and the sixth lies in namespace "other". The average is (0.5 - 0.5 + 1.0) / 3.
TEST(EntityProfile, CountsDomainsEmotionAndFrequency) {
  FixedClock clock(kNow);
  EntityStore f({
      {.valence = 0.5, .domain = "work", .emotion = "calm", .session = "s1"},
      {.valence = -0.5, .domain = "work", .emotion = "calm", .session = "s1"},
      {.valence = 1.0, .domain = "general", .emotion = "glad", .session = "s2"},
      {.valence = 9.0, .domain = "work", .status = "tombstoned"},
      {.valence = 9.0, .age_days = 200.0},
      {.valence = 0.0, .domain = "home", .ns = "other"},
  });
  auto p = entity_profile(*f.s.e, "Ada", 90.0, std::string("default"));
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->entity_type, "person");
  EXPECT_EQ(p->mention_count, 3u);
  EXPECT_EQ(p->session_count, 2u);
  // "general" counts as a domain here, unlike in relationship_depth below. The most frequent
  // domain comes first.
  ASSERT_EQ(p->domains.size(), 2u);
  EXPECT_EQ(p->domains[0], (std::pair<std::string, std::uint64_t>{"work", 2}));
  EXPECT_DOUBLE_EQ(p->avg_valence, 1.0 / 3.0);
  EXPECT_EQ(p->dominant_emotion, "calm");
  EXPECT_DOUBLE_EQ(p->interaction_frequency, 3.0 / 90.0);
  EXPECT_DOUBLE_EQ(p->last_mentioned_at, kNow - kDay);
  // Without a namespace filter the "other" mention joins in, so 3 becomes 4.
  auto all_ns = entity_profile(*f.s.e, "Ada", 90.0, std::nullopt);
  ASSERT_TRUE(all_ns);
  EXPECT_EQ(all_ns->mention_count, 4u);
  // A window of zero days matches nothing, and the frequency must come out as 0 rather than the
  // result of dividing by zero.
  auto zero = entity_profile(*f.s.e, "Ada", 0.0, std::nullopt);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->mention_count, 0u);
  EXPECT_EQ(zero->interaction_frequency, 0.0);
  EXPECT_FALSE(zero->dominant_emotion);
  // An unknown entity surfaces as a Database error here, whereas relationship_depth reports
  // NotFound.
  auto missing = entity_profile(*f.s.e, "Nobody", 90.0, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::Database);
  EXPECT_EQ(missing.error().message, "database error: Query returned no rows");
}

// The divisor is the window length, not the age of the mentions: 30 / 15 = 2, while dividing by
// their 3 days would give 10.
TEST(EntityProfile, ThirtyMentionsOverFifteenDaysIsTwoPerDay) {
  FixedClock clock(kNow);
  std::vector<Mention> mentions(30, Mention{.age_days = 3.0});
  EntityStore f(mentions);
  auto p = entity_profile(*f.s.e, "Ada", 15.0, std::nullopt);
  ASSERT_TRUE(p);
  EXPECT_DOUBLE_EQ(p->interaction_frequency, 2.0);
}

TEST(RelationshipDepth, ScoreTable) {
  struct Case {
    const char* name;
    double m, s, d, c, r;
    double want;
  };
  // Each input saturates: 19 memories alone earn their full 0.25, and 500 earn no more. Two
  // domains out of the three needed for full credit earn two thirds of 0.2.
  const Case kCases[] = {
      {"nothing", 0, 0, 0, 0, 0, 0.0},
      {"exactly_full", 19, 3, 3, 9, 4, 1.0},
      {"beyond_full", 500, 50, 9, 90, 12, 1.0},
      {"memories_only", 19, 0, 0, 0, 0, 0.25},
      {"two_domains", 0, 0, 2, 0, 0, 0.2 * 2.0 / 3.0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(depth_score_of(c.m, c.s, c.d, c.c, c.r), c.want, 1e-12);
  }
}

// The consolidated memory is left out, so three remain, with average valence (1.0 + 0.0 + 0.5) / 3
// = 0.5. The tombstoned claim to Dee adds neither a connection nor a type, and "knows" is listed
// once for two people.
TEST(RelationshipDepth, CountsAndNamespaceNarrowing) {
  FixedClock clock(kNow);
  EntityStore f({{.valence = 1.0, .domain = "work", .session = "s1"},
                 {.valence = 0.0, .domain = "general", .session = "s1"},
                 {.valence = 0.5, .domain = "home", .session = "s2", .ns = "other"},
                 {.valence = 9.0, .domain = "gone", .status = "consolidated"}},
                0.5);
  f.relation("Bob", "knows");
  f.relation("Cy", "knows");
  f.relation("Dee", "hates", /*tombstoned=*/1);
  auto d = relationship_depth(*f.s.e, "Ada", std::nullopt);
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->memories_mentioning, 3);
  EXPECT_EQ(d->sessions_together, 2);
  EXPECT_EQ(d->connection_count, 2);
  EXPECT_EQ(d->relationship_types, (std::vector<std::string>{"knows"}));
  // Sorted on a copy so that the check does not depend on the order in which domains are returned.
  // "general" is absent from the expected list.
  std::vector<std::string> domains = d->domains_spanning;
  std::sort(domains.begin(), domains.end());
  EXPECT_EQ(domains, (std::vector<std::string>{"home", "work"}));
  EXPECT_DOUBLE_EQ(d->avg_valence, 0.5);
  EXPECT_DOUBLE_EQ(d->interaction_frequency, 3.0);  // first seen 12 hours ago: one day at least
  // The inputs are the counts just checked: 3 memories, 2 sessions, 2 domains, 2 connections and 1
  // relationship type.
  EXPECT_NEAR(d->depth_score, depth_score_of(3, 2, 2, 2, 1), 1e-12);
  // The filter drops the "s2" mention from the memory and session counts, but "home" stays in the
  // domain list although its memory is in "other".
  auto narrowed = relationship_depth(*f.s.e, "Ada", std::string("default"));
  ASSERT_TRUE(narrowed);
  EXPECT_EQ(narrowed->memories_mentioning, 2);
  EXPECT_EQ(narrowed->sessions_together, 1);
  EXPECT_EQ(narrowed->domains_spanning.size(), 2u);  // global
  auto missing = relationship_depth(*f.s.e, "Nobody", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(missing.error().message, "memory not found: entity: Nobody");
}

}  // namespace
}  // namespace velmoradb
