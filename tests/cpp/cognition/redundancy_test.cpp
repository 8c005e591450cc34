/*
 * Checks which pairs of similar memories are proposed as redundant or as potential conflicts, and
 * when a proposal also writes a row to conflicts. Tests place memories at chosen cosines to one
 * base vector, run the check, then compare the returned triggers with the table. Pairs list the
 * newer memory first, so the creation times passed to vec_mem decide which one is rid_a. Proposing
 * and recording are separate: a pair can be returned again on every run but is recorded once. The
 * word lookup and the snippet cutter that the check's output relies on are also tested directly.
 */
#include "cognition/redundancy.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/compression.hpp"
#include "support/cognition_store.hpp"

namespace velmoradb {
namespace {

using cognition::Trigger;
using testing_support::CognitionStore;
using testing_support::kNow;
using testing_support::sql_num;

// A unit vector at cosine `c` to (1, 0, 0, 0).
std::vector<float> at_cosine(double c) {
  // The squares sum to c * c + (1 - c * c) = 1, so the dot product with the base vector is c
  // itself. For c = 0.75 the second component is about 0.661. c must lie within -1 to 1, or the
  // square root is NaN.
  return {static_cast<float>(c), static_cast<float>(std::sqrt(1.0 - c * c)), 0.0f, 0.0f};
}
const std::vector<float> kBase = {1.0f, 0.0f, 0.0f, 0.0f};

// Uses EXPECT because ASSERT needs a function returning void. A failed check is reported and
// yields an empty list, so the caller's size assertion then stops the test.
std::vector<Trigger> run(CognitionStore& s) {
  auto r = cognition::check_redundancy_triggers(*s.e);
  EXPECT_TRUE(r) << r.error().message;
  return r ? std::move(*r) : std::vector<Trigger>{};
}

TEST(Redundancy, IdenticalMemoriesAreRedundant) {
  CognitionStore s;
  const std::string older = s.vec_mem("Standup moved to 10am", kBase, kNow - 100);
  const std::string newer = s.vec_mem("Standup moved to 10am", kBase, kNow - 50);
  auto got = run(s);
  ASSERT_EQ(got.size(), 1u);
  const Trigger& t = got[0];
  EXPECT_EQ(t.trigger_type, "redundancy");
  EXPECT_EQ(t.suggested_action, "consolidate_or_forget");
  // Urgency is the similarity itself, which is 1.0 for equal vectors.
  EXPECT_EQ(t.urgency, 1.0);
  EXPECT_EQ(t.source_rids, (std::vector<std::string>{newer, older}));
  EXPECT_EQ(t.reason, "Two memories are 100% similar and may be redundant (rid_a=" + newer + ", rid_b=" + older +
                          "): 'Standup moved to 10am' vs 'Standup moved to 10am'");
  for (const char* key : {"text_a", "text_b", "snippet_a", "snippet_b", "similarity", "rid_a", "rid_b"})
    EXPECT_TRUE(t.context.contains(key)) << key;
  EXPECT_EQ(t.context.size(), 7u);
  // A merely redundant pair is proposed but never recorded as a conflict.
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM conflicts"), "0");
}

TEST(Redundancy, FewerThanTwoCandidatesGiveNothing) {
  CognitionStore s;
  EXPECT_TRUE(run(s).empty());
  s.vec_mem("one", kBase);
  EXPECT_TRUE(run(s).empty());
  const std::string other = s.vec_mem("one", kBase);
  // Two rows exist, but the tombstoned one is not a candidate, which leaves only one to compare.
  s.set(other, "consolidation_status = 'tombstoned'");
  EXPECT_TRUE(run(s).empty());
}

TEST(Redundancy, SubstitutionPairRecordsOneConflict) {
  struct Case {
    const char* name;
    double cosine;
  };
  // Above 0.85 (pass one) and inside (0.65, 0.85] (pass two) alike.
  const Case kCases[] = {{"pass_one", 0.9}, {"pass_two", 0.75}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CognitionStore s;
    const std::string b = s.vec_mem("We store orders in PostgreSQL", kBase, kNow - 100);
    // Being newer, the MySQL memory becomes side a, so token_a is mysql.
    const std::string a = s.vec_mem("We store orders in MySQL", at_cosine(c.cosine), kNow - 50);
    auto got = run(s);
    ASSERT_EQ(got.size(), 1u);
    const Trigger& t = got[0];
    EXPECT_EQ(t.trigger_type, "potential_conflict");
    EXPECT_EQ(t.suggested_action, "review_conflict");
    // The vectors are stored as floats, so the cosine comes back only approximately.
    EXPECT_NEAR(t.urgency, c.cosine, 1e-6);
    EXPECT_EQ(t.reason, "databases substitution: 'mysql' vs 'postgresql' (similarity=" +
                            cognition::fixed_decimal(t.urgency * 100, 0) + "%, rid_a=" + a + ", rid_b=" + b + ")");
    EXPECT_EQ(t.context["category"], "databases");
    EXPECT_EQ(t.context["token_a"], "mysql");
    EXPECT_EQ(t.context["token_b"], "postgresql");
    // The trigger's reason is stored word for word as the detection reason, and the a and b order
    // is kept.
    EXPECT_EQ(s.one("SELECT conflict_type || '|' || priority || '|' || memory_a || '|' || memory_b || '|' || "
                    "detection_reason FROM conflicts"),
              "preference|high|" + a + "|" + b + "|" + t.reason);
    EXPECT_EQ(s.ops("conflict_detect"), "1");
    // Proposed again, recorded once.
    EXPECT_EQ(run(s).size(), 1u);
    EXPECT_EQ(s.one("SELECT COUNT(*) FROM conflicts"), "1");
  }
}

TEST(Redundancy, ExistingConflictOfAnyStatusInEitherOrderBlocksTheRecord) {
  CognitionStore s;
  const std::string b = s.vec_mem("We store orders in PostgreSQL", kBase, kNow - 100);
  const std::string a = s.vec_mem("We store orders in MySQL", at_cosine(0.9), kNow - 50);
  // The existing row has the pair reversed, another type and a closed status. It must still stop a
  // second record, or dismissing a conflict would bring it back on the next run.
  s.conflict(ConflictType::Minor, b, a);
  s.exec("UPDATE conflicts SET status = 'dismissed'");
  // The trigger is still returned; only the insert is skipped.
  EXPECT_EQ(run(s).size(), 1u);
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM conflicts"), "1");
}

TEST(Redundancy, SharedEntitiesBelowTheCeilingWinOverSubstitution) {
  struct Case {
    const char* name;
    double cosine;
    const char* want_type;
    const char* conflicts;
  };
  // Both forms share one trigger type, so the number of recorded conflicts tells them apart. At
  // 0.9 the shared entities decide and nothing is recorded. At 0.99 the substitution decides and
  // one row is written.
  const Case kCases[] = {{"below_0.98", 0.9, "potential_conflict", "0"}, {"at_or_above_0.98", 0.99, "potential_conflict", "1"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CognitionStore s;
    const std::string b = s.vec_mem("Orders live in PostgreSQL", kBase, kNow - 100);
    const std::string a = s.vec_mem("Orders live in MySQL", at_cosine(c.cosine), kNow - 50);
    // Both memories get the same two entities, which is what the shared-entity form looks for.
    for (const std::string& rid : {a, b})
      for (const char* name : {"orders", "billing"})
        s.exec("INSERT OR IGNORE INTO memory_entities (memory_rid, entity_name) VALUES ('" + rid + "', '" + name + "')");
    auto got = run(s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].trigger_type, c.want_type);
    EXPECT_EQ(s.one("SELECT COUNT(*) FROM conflicts"), c.conflicts);
    if (std::string(c.conflicts) == "0") {
      EXPECT_EQ(got[0].context["shared_entities"].size(), 2u);
      EXPECT_NE(got[0].reason.find("Two memories about '"), std::string::npos);
      EXPECT_NE(got[0].reason.find("' are 90% similar but may contradict each other (rid_a=" + a + ", rid_b=" + b + ")"),
                std::string::npos);
    } else {
      EXPECT_EQ(got[0].context["category"], "databases");  // the substitution form decided
    }
  }
}

TEST(Redundancy, ColdTierVectorsTakePartInNothing) {
  // A cold memory's embedding column holds compressed bytes; read as floats they can land on
  // any similarity and record a conflict that no two memories state.
  CognitionStore s;
  const std::string hot_b = s.vec_mem("Orders live in PostgreSQL", kBase, kNow - 100);
  const std::string hot_a = s.vec_mem("Orders live in PostgreSQL", kBase, kNow - 90);
  const std::string cold = s.vec_mem("Orders live in MySQL", kBase, kNow - 10);
  // The cold memory has the same vector as the hot ones and names another database, so letting it
  // in would add substitution pairs and conflict rows.
  s.set(cold, "storage_tier = 'cold'");
  auto got = run(s);
  ASSERT_EQ(got.size(), 1u);
  // The only pair left is the two hot memories, newer first.
  EXPECT_EQ(got[0].source_rids, (std::vector<std::string>{hot_a, hot_b}));
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM conflicts"), "0");
}

TEST(Redundancy, AtMostFiveCandidatesButEveryConflictRecorded) {
  CognitionStore s;
  // Four memories alike in all but the database: six pairs, each a substitution pair.
  int idx = 0;
  for (const char* db : {"PostgreSQL", "MySQL", "MariaDB", "SQLite"})
    s.vec_mem(std::string("Orders live in ") + db, kBase, kNow - 100 + idx++);
  // This axis is at right angles to the base vector, so these two have cosine 0 with the database
  // memories and pair only with each other. That makes seven candidates in total.
  s.vec_mem("Standup is at ten", {0, 0, 1, 0}, kNow - 200);
  s.vec_mem("Standup is at ten", {0, 0, 1, 0}, kNow - 201);
  auto got = run(s);
  EXPECT_EQ(got.size(), 5u);
  // The cap of five applies to the returned list only; all six conflicts are written.
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM conflicts"), "6");
  for (const Trigger& t : got) EXPECT_EQ(t.trigger_type, "potential_conflict");
}

TEST(Redundancy, EncryptedStoreComparesOpenedVectors) {
  CognitionStore s(/*encrypted=*/true);
  s.vec_mem("same words", kBase);
  s.vec_mem("same words", kBase);
  auto got = run(s);
  ASSERT_EQ(got.size(), 1u);
  // The text comes back readable as well, so the trigger carries opened text and not the sealed
  // form.
  EXPECT_EQ(got[0].context["text_a"], "same words");
}

TEST(Redundancy, SubstitutionLookup) {
  struct Case {
    const char* name;
    const char* a;
    const char* b;
    bool match;
  };
  // Words are compared after dropping case and punctuation, and a word on both sides does not
  // count. In the first case postgres is shared, so the match is mysql against mongodb. A match
  // needs a differing member of one category on each side.
  const Case kCases[] = {
      {"punctuation_and_case", "I moved from Postgres, to MySQL!", "I moved from postgres, to mongodb", true},
      {"same_words", "we use mysql", "We use MySQL.", false},
      {"one_side_only", "we use mysql", "we use mysql today", false},
      {"not_members", "we like tea", "we like coffee", false},
  };
  CognitionStore s;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The writer handle lives for one iteration only, so it is released before the next
    // lock_writer call and before the update after the loop.
    auto w = s.e->lock_writer();
    auto m = cognition::find_shared_substitution_category(*w, c.a, c.b);
    EXPECT_EQ(m.has_value(), c.match);
    if (m) EXPECT_EQ(*m, (cognition::SubstitutionMatch{"databases", "mysql", "mongodb"}));
  }
  // At 0.59 the member falls below the accepted confidence, so a pair that differs only in mysql
  // and mongodb no longer matches.
  s.exec("UPDATE substitution_members SET confidence = 0.59 WHERE token_normalized = 'mongodb'");
  auto w = s.e->lock_writer();
  EXPECT_FALSE(cognition::find_shared_substitution_category(*w, "we use mysql", "we use mongodb"));
}

TEST(Redundancy, Snippet) {
  const std::string s120(120, 'x');
  std::string multibyte;
  // Each of these characters takes two bytes in UTF-8, giving 242 bytes for 121 characters.
  for (int idx = 0; idx < 121; ++idx) multibyte += "\u00e9";
  EXPECT_EQ(cognition::trigger_snippet(""), "");
  EXPECT_EQ(cognition::trigger_snippet(s120), s120);
  EXPECT_EQ(cognition::trigger_snippet(s120 + "y"), s120 + "\u2026");
  // The limit is 120 characters, not bytes. The cut falls at byte 240, after a whole character,
  // and an ellipsis is added only when something was removed.
  EXPECT_EQ(cognition::trigger_snippet(multibyte), multibyte.substr(0, 240) + "\u2026");
}

}  // namespace
}  // namespace velmoradb
