/*
 * Tests three ways of working with stored memories: session_digest summarises the current state,
 * what_changed_since lists records and status changes after a point in time, and
 * draft_memories_from_summary turns a summary into provisional records. The digest and change
 * tests mostly fill a DigestStore, adjust rows with SQL to fix times and statuses, then compare
 * the structs and parts of their JSON. The draft tests use a DraftStore, whose embedder can be
 * left out to reach the refusal path.
 */
#include "engine/sessions/digest.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/background/maintenance_ledger.hpp"
#include "engine/engine.hpp"
#include "engine/index/search_state.hpp"
#include "engine/lifecycle/links.hpp"
#include "engine/sessions/drafts.hpp"
#include "support/fake_embedder.hpp"
#include "support/lifecycle_store.hpp"
#include "support/test_support.hpp"

namespace velmoradb {
namespace {

using testing_support::FixedClock;
using testing_support::LifecycleStore;

// Builds records, conflicts and supersede links with chosen scores and times, so that the expected
// order in a digest follows from the test's own numbers.
struct DigestStore {
  LifecycleStore s;
  std::string add(const std::string& text, double importance, const std::string& ns = "default", double created_at = 0) {
    const std::string rid = s.add(text, [&](RecordInput& in) {
      in.importance = importance;
      in.namespace_ = ns;
    });
    // The time is set after the normal write, because add takes it as a separate step. A
    // created_at of 0 means the time given by the store is kept, so 0 itself can't be requested.
    if (created_at != 0)
      s.exec("UPDATE memories SET created_at = " + std::to_string(created_at) + " WHERE rid = '" + rid + "'");
    return rid;
  }
  // Writes the row directly, which lets a test pick the id, priority, time and status. The order
  // of a and b matters: a namespace-scoped digest looks at the namespace of memory_a.
  void conflict(const std::string& id, const std::string& a, const std::string& b, const std::string& priority,
                double detected_at, const std::string& status = "open") {
    s.exec("INSERT INTO conflicts (conflict_id, conflict_type, priority, status, memory_a, memory_b, detected_at, "
           "detected_by, detection_reason, hlc, origin_actor) VALUES ('" + id + "', 'minor', '" + priority + "', '" +
           status + "', '" + a + "', '" + b + "', " + std::to_string(detected_at) + ", 'x', 'y', x'00', 'a')");
  }
  // The newer record is the source of the link and the older one its target; swapping them would
  // mark the wrong record as superseded.
  void supersede(const std::string& newer, const std::string& older) {
    auto l = link(*s.e, newer, LinkSpec{older, LinkType::named(LinkKind::Supersedes)});
    ASSERT_TRUE(l) << l.error().message;
  }
  // On an error the failure is recorded and an empty digest returned, so the calling test carries
  // on with empty lists.
  SessionDigest digest(DigestOptions o = {}) {
    auto d = session_digest(*s.e, o);
    EXPECT_TRUE(d) << d.error().message;
    return d ? std::move(*d) : SessionDigest{};
  }
};

// Keeps the input order, so comparing the result checks the ranking as well as which records are
// present.
std::vector<std::string> rids_of(const std::vector<DigestRecord>& rs) {
  std::vector<std::string> out;
  for (const DigestRecord& r : rs) out.push_back(r.rid);
  return out;
}

TEST(SessionDigest, EmptyStore) {
  DigestStore f;
  auto text = session_digest_json(f.digest());
  ASSERT_TRUE(text);
  // The whole string is compared, which pins the key order too: absent single values are written
  // as null, empty lists as [], and both counts stay present at 0.
  EXPECT_EQ(*text,
            "{\"narrative_head\":null,\"top_decisions\":[],\"open_conflicts\":[],\"open_conflict_count\":0,"
            "\"pending_triggers\":[],\"pending_trigger_count\":0,\"last_maintenance\":null}");
}

TEST(SessionDigest, DecisionThresholdAndOrder) {
  DigestStore f;
  // The threshold is inclusive: 0.7 is listed and 0.69999 is not.
  const std::string at = f.add("exactly at the threshold", 0.7, "default", 100);
  f.add("just below", 0.69999, "default", 100);
  const std::string older = f.add("older high", 0.9, "default", 100);
  const std::string newer = f.add("newer high", 0.9, "default", 200);
  const std::string gone = f.add("consolidated high", 0.95);
  f.s.exec("UPDATE memories SET consolidation_status = 'consolidated' WHERE rid = '" + gone + "'");
  const SessionDigest d = f.digest();
  // Importance decides first and the later created_at breaks ties: 0.9 at 200, 0.9 at 100, then
  // 0.7. The 0.95 record would lead, but its consolidated status keeps it out.
  EXPECT_EQ(rids_of(d.top_decisions), (std::vector<std::string>{newer, older, at}));
  DigestOptions two;
  two.max_decisions = 2;
  EXPECT_EQ(f.digest(two).top_decisions.size(), 2u);
}

TEST(SessionDigest, SupersededDecisionsFollowThePolicy) {
  DigestStore f;
  const std::string old_rid = f.add("the old decision", 0.9);
  const std::string new_rid = f.add("the new decision", 0.8);
  f.supersede(new_rid, old_rid);
  // With this policy on, superseded records are left out of a digest unless its options ask for
  // them.
  ASSERT_TRUE(set_status_read_policy(*f.s.e, true));
  const SessionDigest hidden = f.digest();
  EXPECT_EQ(rids_of(hidden.top_decisions), std::vector<std::string>{new_rid});
  EXPECT_FALSE(hidden.top_decisions[0].superseded_by);

  DigestOptions shown;
  shown.include_superseded = true;
  const SessionDigest listed = f.digest(shown);
  // The superseded record comes first because 0.9 beats 0.8; being superseded doesn't lower its
  // rank.
  ASSERT_EQ(rids_of(listed.top_decisions), (std::vector<std::string>{old_rid, new_rid}));
  EXPECT_EQ(listed.top_decisions[0].superseded_by, std::optional<std::string>(new_rid));
  EXPECT_NE(session_digest_json(listed)->find("\"current_status\":\"superseded\",\"superseded_by\":\"" + new_rid + "\""),
            std::string::npos);

  // A retracted link neither hides nor fills superseded_by.
  f.s.exec("UPDATE record_links SET selection_state = 'retracted'");
  // The read policy is still on and the options are the defaults, so the old decision is back only
  // because its link no longer counts.
  const SessionDigest retracted = f.digest();
  EXPECT_EQ(rids_of(retracted.top_decisions), (std::vector<std::string>{old_rid, new_rid}));
  EXPECT_FALSE(retracted.top_decisions[0].superseded_by);
}

TEST(SessionDigest, SnippetsCountCharacters) {
  // In UTF-8 each accented letter takes two bytes, so these five characters are seven bytes long.
  // A cut after five bytes would lose the space and the final o.
  EXPECT_EQ(snippet_of("\u00e9t\u00e9 ok", 5), "\u00e9t\u00e9 o");
  EXPECT_EQ(snippet_of("short", 240), "short");
  EXPECT_EQ(snippet_of("anything", 0), "");
}

TEST(SessionDigest, NarrativeHeadDisputesAndConflictScope) {
  DigestStore f;
  const std::string a1 = f.add("in A, important", 0.9, "A");
  const std::string b1 = f.add("in B", 0.2, "B");
  const std::string head = f.add("newest in A", 0.1, "A");
  // The three open conflicts rank differently by priority and by time, so the two orderings
  // checked below can't be mistaken for each other.
  f.conflict("c_low_new", a1, b1, "low", 300);
  f.conflict("c_crit_old", b1, a1, "critical", 100);
  f.conflict("c_head", head, a1, "medium", 200);
  f.conflict("c_closed", a1, b1, "low", 400, "resolved");

  DigestOptions all;
  all.narrative_namespace = "A";
  all.max_conflicts = 2;
  const SessionDigest d = f.digest(all);
  ASSERT_TRUE(d.narrative_head);
  // The head is the newest record of the namespace, whatever its importance: 0.1 is enough here,
  // although it is far below the decision threshold.
  EXPECT_EQ(d.narrative_head->rid, head);
  EXPECT_FALSE(d.narrative_head->disputed);
  ASSERT_EQ(d.top_decisions.size(), 1u);
  EXPECT_TRUE(d.top_decisions[0].disputed);
  ASSERT_EQ(d.open_conflicts.size(), 2u);
  EXPECT_EQ(d.open_conflicts[0].conflict_id, "c_crit_old");  // priority first without a namespace
  // The count covers all open conflicts, not just the two that fit under max_conflicts; the
  // resolved one is in neither.
  EXPECT_EQ(d.open_conflict_count, 3u);

  DigestOptions in_a;
  // c_crit_old drops out because its memory_a is in B, even though its memory_b is in A. The other
  // two come back by time, 300 before 200, although medium would outrank low by priority.
  in_a.namespace_ = "A";
  const SessionDigest scoped = f.digest(in_a);
  std::vector<std::string> ids;
  for (const DigestConflict& c : scoped.open_conflicts) ids.push_back(c.conflict_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c_low_new", "c_head"}));  // newest first; memory_b's namespace not consulted
  EXPECT_EQ(scoped.open_conflict_count, 2u);

  DigestOptions empty_ns;
  // A namespace that is set but empty still filters. Treated as no filter, it would let the 0.9
  // record in A through.
  empty_ns.namespace_ = "";
  EXPECT_TRUE(f.digest(empty_ns).top_decisions.empty());
}

TEST(SessionDigest, TriggersAndLastMaintenance) {
  DigestStore f;
  for (const auto& [id, urgency] : std::vector<std::pair<std::string, double>>{{"t1", 0.2}, {"t2", 0.9}, {"t3", 0.5}})
    f.s.exec("INSERT INTO trigger_log (trigger_id, trigger_type, urgency, reason, suggested_action, created_at, hlc, "
             "origin_actor) VALUES ('" + id + "', 'decay', " + std::to_string(urgency) + ", 'why " + id +
             "', 's', 1, x'00', 'a')");
  {
    // The inner block ends the writer handle's lifetime before the digest is read.
    auto w = f.s.e->lock_writer();
    ASSERT_TRUE(store_maintenance_cycle(w, "{\"ran_at\":1}"));
  }
  DigestOptions o;
  o.max_triggers = 2;
  // No record lives in this namespace, yet the triggers and the last maintenance are still
  // expected: neither is scoped by it.
  o.namespace_ = "elsewhere";
  const SessionDigest d = f.digest(o);
  ASSERT_EQ(d.pending_triggers.size(), 2u);
  // The most urgent come first, 0.9 then 0.5. The cap of 2 leaves out t1, but the count of 3 still
  // includes it.
  EXPECT_EQ(d.pending_triggers[0].trigger_id, "t2");
  EXPECT_EQ(d.pending_triggers[1].trigger_id, "t3");
  EXPECT_EQ(d.pending_trigger_count, 3u);
  EXPECT_EQ(d.last_maintenance, std::optional<std::string>("{\"ran_at\":1}"));
  // The stored cycle is passed on as a JSON string with its quotes escaped, not as a nested
  // object, so a reader has to parse it a second time.
  EXPECT_NE(session_digest_json(d)->find("\"last_maintenance\":\"{\\\"ran_at\\\":1}\""), std::string::npos);
}

TEST(SessionDigest, DamagedSealedTextShowsItsStoredForm) {
  LifecycleStore s(true);
  const std::string rid = s.add("a sealed decision", [](RecordInput& in) { in.importance = 0.9; });
  // The column now holds text that can't be unsealed. The digest must still succeed and show the
  // stored form, unlike recent_turns, which fails on an unsealed row.
  s.exec("UPDATE memories SET text = 'not-a-sealed-text' WHERE rid = '" + rid + "'");
  const std::string good = s.add("a readable decision", [](RecordInput& in) { in.importance = 0.8; });
  DigestOptions o;
  o.snippet_chars = 7;
  auto d = session_digest(*s.e, o);
  ASSERT_TRUE(d) << d.error().message;
  ASSERT_EQ(d->top_decisions.size(), 2u);
  // The snippet limit applies to the stored form as well: seven characters of it, just as for the
  // readable record.
  EXPECT_EQ(d->top_decisions[0].snippet, "not-a-s");
  EXPECT_EQ(d->top_decisions[1].snippet, "a reada");
}

// --- what changed ---

TEST(WhatChanged, StrictlyAfterSinceAndScopedByTheTarget) {
  DigestStore f;
  const std::string at = f.add("created exactly at since", 0.5, "A", 1000);
  const std::string after = f.add("created after since", 0.5, "A", 1001);
  const std::string other = f.add("created after, elsewhere", 0.5, "B", 1002);
  const std::string gone = f.add("created after, then forgotten", 0.5, "A", 1003);
  f.s.exec("UPDATE memories SET consolidation_status = 'tombstoned' WHERE rid = '" + gone + "'");
  const std::string target = f.add("superseded in A", 0.5, "A", 900);
  const std::string source = f.add("supersedes it", 0.5, "A", 1004);
  f.supersede(source, target);
  // Puts the link exactly on the first since value below. The link has its own time, separate from
  // those of the two records it joins.
  f.s.exec("UPDATE record_links SET created_at = 1000 WHERE target_rid = '" + target + "'");

  auto exact = what_changed_since(*f.s.e, 1000, std::nullopt, 240);
  ASSERT_TRUE(exact) << exact.error().message;
  // With since at 1000, the record made at 1000 and the target at 900 are out, and so is the
  // tombstoned one at 1003. The rest come oldest first: 1001, 1002, 1004.
  EXPECT_EQ(rids_of(exact->new_records), (std::vector<std::string>{after, other, source}));
  EXPECT_TRUE(exact->status_transitions.empty());  // the link is exactly at since

  // Half a second earlier, the record and the link at 1000 both count as changes, while the
  // namespace filter removes the record in B.
  auto before = what_changed_since(*f.s.e, 999.5, std::string("A"), 3);
  ASSERT_TRUE(before);
  EXPECT_EQ(rids_of(before->new_records), (std::vector<std::string>{at, after, source}));
  EXPECT_EQ(before->new_records[0].snippet, "cre");
  ASSERT_EQ(before->status_transitions.size(), 1u);
  // The transition names the superseded target as rid and the source that replaced it as by_rid.
  EXPECT_EQ(before->status_transitions[0].rid, target);
  EXPECT_EQ(before->status_transitions[0].by_rid, source);
  EXPECT_NE(what_changed_json(*before)->find("{\"rid\":\"" + target + "\",\"from\":\"active\",\"to\":\"superseded\",\"by_rid\":\"" +
                                              source + "\",\"at\":1000.0}"),
            std::string::npos);
  auto in_b = what_changed_since(*f.s.e, 999.5, std::string("B"), 240);
  ASSERT_TRUE(in_b);
  EXPECT_TRUE(in_b->status_transitions.empty());
}

TEST(WhatChanged, FutureAndNanSinceGiveEmptyLists) {
  DigestStore f;
  f.add("something", 0.5);
  // No stored time is later than 1e18, and every ordered comparison with NaN is false. Both must
  // give empty lists, not an error.
  for (double since : {1e18, std::numeric_limits<double>::quiet_NaN()}) {
    auto w = what_changed_since(*f.s.e, since, std::nullopt, 240);
    ASSERT_TRUE(w) << w.error().message;
    EXPECT_TRUE(w->new_records.empty());
    EXPECT_TRUE(w->status_transitions.empty());
  }
  auto nan = what_changed_since(*f.s.e, std::numeric_limits<double>::quiet_NaN(), std::nullopt, 240);
  // JSON has no NaN, so since is written as null.
  EXPECT_EQ(*what_changed_json(*nan),
            "{\"since\":null,\"new_records\":[],\"status_transitions\":[],\"next_cursor\":null}");
}

TEST(WhatChanged, ListsAreCapped) {
  DigestStore f;
  // Written directly: the write path's queue would push back long before the cap.
  f.s.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(kWhatChangedCap + 4) +
           ") INSERT INTO memories (rid, type, text, embedding, created_at, updated_at, importance, half_life, "
           "last_access, valence, metadata, namespace, certainty, domain, source) SELECT printf('rid%05d', i), "
           "'episodic', 'r' || i, x'00000000', 10 + i, 1, 0.5, 1, 1, 0, '{}', 'default', 0.8, 'general', 'user' FROM n");
  auto w = what_changed_since(*f.s.e, 0, std::nullopt, 240);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->new_records.size(), kWhatChangedCap);
  // The oldest row is kept, so the cap cuts off the newest end of the list.
  EXPECT_EQ(w->new_records.front().snippet, "r0");
}

// --- drafts ---

struct DraftStore {
  LifecycleStore s;
  // Without an embedder the store stays as built, which the refusal test relies on. Otherwise the
  // fake gets the dimension shared with the lifecycle store.
  explicit DraftStore(bool with_embedder = true) {
    if (!with_embedder) return;
    testing::FakeEmbedderSpec spec;
    spec.dim = testing_support::kLifecycleDim;
    auto r = set_embedder(*s.e, testing::make_fake(spec));
    EXPECT_TRUE(r) << r.error().message;
  }
};

TEST(DraftMemories, PiecesBecomeProvisionalRecords) {
  DraftStore f;
  const std::string s60 = std::string(59, 'a') + ".";
  const std::string s59 = std::string(58, 'b') + ".";
  // The first two sentences make 60 + 1 + 59 = 120 bytes and just fit in one piece. The dot in 3.2
  // doesn't end a sentence, and the short "Ok." joins the line before it, its line break becoming
  // a space. The empty namespace is stored as default.
  auto rids = draft_memories_from_summary(*f.s.e, s60 + " " + s59 + "\nVersion 3.2 shipped to every customer today\nOk.",
                                          "", "work");
  ASSERT_TRUE(rids) << rids.error().message;
  ASSERT_EQ(rids->size(), 2u);
  EXPECT_EQ(f.s.rows("SELECT text || '|' || type || '|' || importance || '|' || certainty || '|' || half_life || '|' || "
                     "namespace || '|' || domain || '|' || source || '|' || metadata FROM memories ORDER BY rid"),
            (std::vector<std::string>{
                s60 + " " + s59 + "|semantic|0.5|0.7|604800.0|default|work|session_auto_capture|"
                                  "{\"kind\":\"session_auto_capture\",\"provisional\":true}",
                "Version 3.2 shipped to every customer today Ok.|semantic|0.5|0.7|604800.0|default|work|"
                "session_auto_capture|{\"kind\":\"session_auto_capture\",\"provisional\":true}"}));
  // The returned ids are in the order of the pieces, and sorting by rid gives that same order.
  EXPECT_EQ(f.s.rows("SELECT rid FROM memories ORDER BY rid"), *rids);
}

TEST(DraftMemories, SixtyOnePiecesGiveSixtyDrafts) {
  DraftStore f;
  std::string summary;
  // About 70 bytes a line: no two lines share a 120-byte piece.
  auto line = [](int idx) { return "Piece number " + std::to_string(idx) + " of the long summary, told at some considerable length"; };
  for (int idx = 0; idx < 61; ++idx) summary += line(idx) + "\n";
  auto rids = draft_memories_from_summary(*f.s.e, summary, "default", "general");
  ASSERT_TRUE(rids) << rids.error().message;
  ASSERT_EQ(rids->size(), 60u);
  // The cap doesn't drop the extra piece: the last draft holds both remaining lines, 69 + 1 + 69 =
  // 139 bytes, so here it may exceed the usual piece size.
  EXPECT_EQ(f.s.one("SELECT text FROM memories WHERE rid = '" + rids->back() + "'"),
            line(59) + " " + line(60));
}

TEST(DraftMemories, NothingIsWrittenWithoutPiecesOrWithoutAnEmbedder) {
  DraftStore bare(false);
  // None of these leaves a piece long enough to draft, so the call succeeds with an empty list
  // even though the store has no embedder.
  for (const char* summary : {"", "   \n\t", "Ok."}) {
    SCOPED_TRACE(summary);
    auto rids = draft_memories_from_summary(*bare.s.e, summary, "default", "general");
    ASSERT_TRUE(rids) << rids.error().message;
    EXPECT_TRUE(rids->empty());
  }
  auto refused = draft_memories_from_summary(*bare.s.e, "A real sentence of the summary.\nAnd another real one here.",
                                             "default", "general");
  ASSERT_FALSE(refused);
  // With real pieces to write, the missing embedder becomes an error, and the count below shows
  // that nothing was stored.
  EXPECT_EQ(refused.error().kind, ErrorKind::NoEmbedder);
  EXPECT_EQ(bare.s.one("SELECT COUNT(*) FROM memories"), "0");
}

// All drafts or none: a failure on a later piece leaves no earlier draft behind.
TEST(DraftMemories, AFailedDraftWritesNone) {
  DraftStore f;
  // Only the second draft is refused. The two sentences are 68 and 69 bytes long, too long to
  // share a piece, so they reach the table as separate rows.
  f.s.exec("CREATE TRIGGER refuse_second BEFORE INSERT ON memories WHEN NEW.text LIKE 'Second%' "
           "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto rids = draft_memories_from_summary(*f.s.e, "First sentence of the summary, told at enough length to stand alone.\n"
                                          "Second sentence of the summary, told at enough length to stand alone.",
                                          "default", "general");
  ASSERT_FALSE(rids);
  EXPECT_EQ(f.s.one("SELECT COUNT(*) FROM memories"), "0");
}

}  // namespace
}  // namespace velmoradb
