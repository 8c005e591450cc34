/*
 * Covers a conflict between two memories from its recording to the warning shown on recall
 * results. insert_conflict writes a row to conflicts and one conflict_detect entry to oplog; a
 * later detection of the same pair, in either order, returns the stored conflict and writes
 * nothing. The query functions read those rows back, and open_conflict_notes attaches the open
 * ones to matching results. Raw SQL edits put rows into the states that a test needs, such as
 * dismissed or stored under an older id.
 */
#include "engine/conflicts/conflict.hpp"
#include "engine/recall/conflict_notes.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "support/conflict_store.hpp"
#include "engine/recall/recall.hpp"

namespace velmoradb {
namespace {

using testing_support::ConflictStore;

TEST(ConflictRecords, AMemoryCannotConflictWithItselfAndNothingIsWritten) {
  ConflictStore s;
  const std::string ops_before = s.one("SELECT COUNT(*) FROM oplog");
  auto c = insert_conflict(*s.e, ConflictType::Minor, "x", "x", std::nullopt, std::nullopt, "why");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(c.error().message,
            "invalid input: conflict: memory_a == memory_b (x) \u2014 a record cannot conflict with itself");
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM conflicts"), "0");
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM oplog"), ops_before);
}

TEST(ConflictRecords, ANewConflictIsOpenWithItsTypesPriorityAndOneDetectOp) {
  struct Case {
    ConflictType type;
    const char* name;
    const char* priority;
  };
  const Case kCases[] = {{ConflictType::IdentityFact, "identity_fact", "critical"},
                         {ConflictType::Preference, "preference", "high"},
                         {ConflictType::Temporal, "temporal", "high"},
                         {ConflictType::Consolidation, "consolidation", "medium"},
                         {ConflictType::Minor, "minor", "low"}};
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    // The cases share the pair a, b, so each needs a fresh store; in a shared one the second
    // insert would return the first case's conflict with its type and priority.
    ConflictStore s;
    auto c = insert_conflict(*s.e, k.type, "a", "b", std::nullopt, std::string("lives_in"), "reason");
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->status, "open");
    EXPECT_EQ(c->conflict_type, k.name);
    EXPECT_EQ(c->priority, k.priority);
    EXPECT_FALSE(c->resolved_at);
    // The fourth column is a comparison made by SQLite: 1 means detected_by equals origin_actor.
    // The fifth shows that both hold the engine's actor_id.
    EXPECT_EQ(s.rows("SELECT conflict_type, priority, status, detected_by = origin_actor, detected_by FROM conflicts"),
              std::vector<std::string>{std::string(k.name) + "|" + k.priority + "|open|1|" + s.e->actor_id});
    EXPECT_EQ(s.rows("SELECT target_rid FROM oplog WHERE op_type = 'conflict_detect'"),
              std::vector<std::string>{c->conflict_id});
    // The outer result tells of a failed read, the inner optional of a row that was not found.
    // Equality with the returned struct shows that insert_conflict reports what was stored.
    auto stored = get_conflict(*s.e, c->conflict_id);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, *c);
  }
  ConflictStore s;
  auto c = insert_conflict(*s.e, ConflictType::Minor, "a", "b", std::nullopt, std::nullopt, "r");
  ASSERT_TRUE(c);
  const std::string payload = s.one("SELECT payload FROM oplog WHERE op_type = 'conflict_detect'");
  // The payload is compared as text, so key order and number format matter: keys run
  // alphabetically, detected_at is formatted by the JSON library's dump, and an absent entity or
  // rel_type is written as null, not left out.
  EXPECT_EQ(payload, fmt::format("{{\"conflict_id\":\"{}\",\"conflict_type\":\"minor\",\"detected_at\":{},"
                                 "\"detected_by\":\"{}\",\"detection_reason\":\"r\",\"entity\":null,\"memory_a\":\"a\","
                                 "\"memory_b\":\"b\",\"priority\":\"low\",\"rel_type\":null}}",
                                 c->conflict_id, nlohmann::json(c->detected_at).dump(), s.e->actor_id));
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM conflicts WHERE entity IS NULL AND rel_type IS NULL"), "1");
}

TEST(ConflictRecords, APairsIdIsAVersion8UuidAndAConflictStoredUnderTheOldFormIsStillThePairs) {
  // Both orders must give one id, since either memory may be named first when the same pair is
  // detected again.
  const std::string id = pair_conflict_id("a", "b");
  EXPECT_EQ(id, pair_conflict_id("b", "a"));
  const std::optional<Uuid> parsed = parse_uuid(id);
  ASSERT_TRUE(parsed) << id;
  EXPECT_EQ(uuid_to_string(*parsed), id);
  EXPECT_EQ(uuid_version(*parsed), 8);
  EXPECT_EQ(uuid_variant(*parsed), 0b10);
  EXPECT_NE(pair_conflict_id("a", "c"), id);
  EXPECT_EQ(legacy_pair_conflict_id("b", "a").substr(0, 5), "pair-");
  EXPECT_EQ(legacy_pair_conflict_id("b", "a").size(), 37u);

  // A conflict a store wrote under the old id: detecting the pair again finds it.
  ConflictStore s;
  auto first = insert_conflict(*s.e, ConflictType::Minor, "a", "b", std::nullopt, std::nullopt, "r");
  ASSERT_TRUE(first) << first.error().message;
  const std::string legacy = legacy_pair_conflict_id("a", "b");
  // The store holds a single conflict, so the update without a WHERE clause turns just that row
  // into one kept under the older id.
  s.exec("UPDATE conflicts SET conflict_id = '" + legacy + "'");
  const std::string ops = s.one("SELECT COUNT(*) FROM oplog");
  // The reversed order and the different type must both be ignored: the stored row wins, so its id
  // and type minor come back and neither table grows.
  auto again = insert_conflict(*s.e, ConflictType::Preference, "b", "a", std::nullopt, std::nullopt, "r2");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->conflict_id, legacy);
  EXPECT_EQ(again->conflict_type, "minor");
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM conflicts"), "1");
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM oplog"), ops);
  auto stored = get_conflict(*s.e, legacy);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->memory_a, "a");
}

TEST(ConflictRecords, ExistsInEitherOrderWhateverTheStatus) {
  ConflictStore s;
  const Conflict c = s.conflict(ConflictType::Minor, "a", "b");
  // A dismissed conflict still counts as existing, so the answer says that the pair has been
  // recorded, not that its dispute is open.
  s.exec("UPDATE conflicts SET status = 'dismissed'");
  for (auto [x, y] : {std::pair{"a", "b"}, std::pair{"b", "a"}}) {
    auto found = conflict_exists(*s.e, x, y);
    ASSERT_TRUE(found);
    EXPECT_TRUE(*found) << x << "," << y;
  }
  auto other = conflict_exists(*s.e, "a", "c");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  auto missing = get_conflict(*s.e, "nope");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST(ConflictQueries, ListingRanksPriorityThenNewestAndFilters) {
  ConflictStore s;
  const std::string m1 = s.mem("one", 1000.0, "work");
  const std::string m2 = s.mem("two", 1000.0, "home");
  // The stored memories sit on different sides: m1 (work) is memory_a of low, m2 (home) is
  // memory_b of crit_new. The namespace cases thus show that a match on either side is enough.
  const Conflict low = s.conflict(ConflictType::Minor, m1, "k1");
  const Conflict crit_old = s.conflict(ConflictType::IdentityFact, "k2", "k3");
  const Conflict crit_new = s.conflict(ConflictType::IdentityFact, "k4", m2);
  const Conflict odd = s.conflict(ConflictType::Minor, "k5", "k6");
  // Detection times are set by hand, so the newest-first order within critical does not depend on
  // how fast the inserts ran.
  s.exec("UPDATE conflicts SET detected_at = 100 WHERE conflict_id = '" + crit_old.conflict_id + "'");
  s.exec("UPDATE conflicts SET detected_at = 200 WHERE conflict_id = '" + crit_new.conflict_id + "'");
  s.exec("UPDATE conflicts SET priority = 'urgent', entity = NULL WHERE conflict_id = '" + odd.conflict_id + "'");
  auto ids = [](const std::vector<Conflict>& cs) {
    std::vector<std::string> out;
    for (const Conflict& c : cs) out.push_back(c.conflict_id);
    return out;
  };
  auto all = get_conflicts(*s.e, {});
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(ids(*all), (std::vector<std::string>{odd.conflict_id, crit_new.conflict_id, crit_old.conflict_id,
                                                 low.conflict_id}))
      << "a priority outside the four ranks first";

  struct Case {
    const char* name;
    ConflictFilter filter;
    std::vector<std::string> want;
  };
  // Limit 0 means no rows, not no limit. The largest uint64 does not fit SQLite's signed 64-bit
  // integers, so it has to be clamped, and all four rows still come back. For identity_fact in
  // home, crit_old drops out because neither k2 nor k3 is a stored memory with a namespace.
  const Case kCases[] = {
      {"limit 0", {.limit = 0}, {}},
      {"huge limit is clamped", {.limit = std::numeric_limits<std::uint64_t>::max()}, ids(*all)},
      {"priority", {.priority = "critical"}, {crit_new.conflict_id, crit_old.conflict_id}},
      {"namespace", {.namespace_ = "work"}, {low.conflict_id}},
      {"namespace and type", {.conflict_type = "identity_fact", .namespace_ = "home"}, {crit_new.conflict_id}},
      {"entity never matches a null", {.entity = "alice"}, {crit_new.conflict_id, crit_old.conflict_id, low.conflict_id}},
      {"status", {.status = "resolved"}, {}},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    auto got = get_conflicts(*s.e, k.filter);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(ids(*got), k.want);
  }
}

TEST(ConflictQueries, AReadOfARowThatDoesNotFitFails) {
  ConflictStore s;
  const Conflict c = s.conflict(ConflictType::Minor, "a", "b");
  // SQLite lets a numeric column hold text that is not a number, so a stored row can have a
  // detected_at of the wrong type. The read must report this as an error and not return a
  // converted value.
  s.exec("UPDATE conflicts SET detected_at = 'soon'");
  auto got = get_conflict(*s.e, c.conflict_id);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::Database);
}

TEST(ConflictNotes, AtMostThreeNotesFromTheHighestPriorities) {
  ConflictStore s;
  const std::string m = s.mem("memory");
  // The memory stands on both sides of these pairs, and a note must name the other one. The two
  // low conflicts, o1 and o5, fall past the limit of three.
  s.conflict(ConflictType::Minor, m, "o1");
  s.conflict(ConflictType::Consolidation, "o2", m);
  s.conflict(ConflictType::IdentityFact, m, "o3");
  s.conflict(ConflictType::Preference, "o4", m);
  s.conflict(ConflictType::Minor, m, "o5");
  // Critical like o3 but resolved, so it would take one of the three places if the status were not
  // checked.
  const Conflict settled = s.conflict(ConflictType::IdentityFact, m, "o6");
  s.exec("UPDATE conflicts SET status = 'resolved' WHERE conflict_id = '" + settled.conflict_id + "'");
  std::vector<RecallResult> results(1);
  results[0].rid = m;
  ASSERT_TRUE(open_conflict_notes(*s.e, results));
  EXPECT_EQ(results[0].disputed_with, (std::vector<std::string>{"o3", "o4", "o2"}));
  EXPECT_EQ(results[0].why_retrieved,
            (std::vector<std::string>{
                "\u26a0 unresolved critical conflict (identity_fact) with o3 \u2014 verify before relying",
                "\u26a0 unresolved high conflict (preference) with o4 \u2014 verify before relying",
                "\u26a0 unresolved medium conflict (consolidation) with o2 \u2014 verify before relying"}));
}

TEST(ConflictNotes, TwoDetectionsOfOnePairAreOneConflict) {
  ConflictStore s;
  const Conflict first = s.conflict(ConflictType::Minor, "m", "o");
  // The pair in the other order, of another kind: the conflict the pair holds already.
  const Conflict again = s.conflict(ConflictType::Preference, "o", "m");
  EXPECT_EQ(again, first);
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM oplog WHERE op_type = 'conflict_detect'"), "1");
  std::vector<RecallResult> results(2);
  // Results are matched by rid alone: m was never stored as a memory here and still gets its note.
  results[0].rid = "m";
  results[1].rid = "unrelated";
  ASSERT_TRUE(open_conflict_notes(*s.e, results));
  EXPECT_EQ(results[0].disputed_with, std::vector<std::string>{"o"});
  EXPECT_EQ(results[0].why_retrieved.size(), 1u);
  EXPECT_TRUE(results[1].disputed_with.empty());
  EXPECT_TRUE(results[1].why_retrieved.empty());
}

}  // namespace
}  // namespace velmoradb
