/*
 * Settles conflicts in small stores and checks what each way of settling leaves behind: the
 * returned outcome, the conflict's row, the status of the memories or claims, and the
 * conflict_resolve op in the oplog. resolve_conflict settles one conflict by strategy,
 * dismiss_conflict closes one without a winner, and auto_resolve_conflicts works through the open
 * ones, with a dry run that only reports. Refusals are checked for their side effects as well,
 * since a refused call must leave the conflict's status as it was.
 */
#include "engine/conflicts/conflict_resolve.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/compression.hpp"
#include "base/diag.hpp"
#include "engine/conflicts/conflict_scan.hpp"
#include "support/conflict_store.hpp"
#include "support/fake_embedder.hpp"
#include "engine/memory_rows/memory.hpp"
#include "engine/index/search_state.hpp"

namespace velmoradb {
namespace {

using testing_support::ConflictStore;

// A fresh store with one open conflict. The two sides differ in time and namespace, so a test can
// tell which one a result came from: a is older and in "home", b is newer and in "work".
struct Pair {
  ConflictStore s;
  std::string a, b;
  Conflict c;
  Pair() {
    a = s.mem("alice lives in paris", 1000.0, "home");
    b = s.mem("alice lives in london", 2000.0, "work");
    c = s.conflict(ConflictType::Minor, a, b);
  }
};

// An explicit winner outranks the side named by the strategy: keep_a with winner b forgets a, yet
// "keep_a" is still what gets recorded. keep_both forgets nobody and reports no winner, even when
// one is passed.
TEST(ResolveConflict, StrategyAndWinnerDecideWhoIsForgotten) {
  struct Case {
    const char* name;
    const char* strategy;
    int winner;  // -1 none, 0 memory_a, 1 memory_b
    int want_winner;
    int want_forgotten;  // -1 none
  };
  const Case kCases[] = {
      {"keep_a", "keep_a", -1, 0, 1},          {"keep_a, winner b", "keep_a", 1, 1, 0},
      {"keep_a, winner a", "keep_a", 0, 0, 1}, {"keep_b", "keep_b", -1, 1, 0},
      {"keep_b, winner a", "keep_b", 0, 0, 1}, {"keep_both, winner ignored", "keep_both", 0, -1, -1},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    // Each case needs its own store, since resolving closes the conflict and may tombstone a
    // memory.
    Pair p;
    const std::string keys[] = {p.a, p.b};
    std::optional<std::string> winner;
    if (k.winner >= 0) winner = keys[k.winner];
    // Text is passed although none of these strategies merges. It must create no memory, but still
    // be carried in the op's payload.
    auto out = resolve_conflict(*p.s.e, p.c.conflict_id, k.strategy, winner, std::string("unused text"),
                                std::string("note"));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->strategy, k.strategy);
    EXPECT_EQ(out->winner_rid, k.want_winner >= 0 ? std::optional<std::string>(keys[k.want_winner]) : std::nullopt);
    EXPECT_EQ(out->loser_tombstoned, k.want_forgotten >= 0);
    EXPECT_FALSE(out->new_memory_rid);
    for (int side = 0; side < 2; ++side)
      EXPECT_EQ(p.s.status_of(keys[side]), side == k.want_forgotten ? "tombstoned" : "active") << side;
    auto stored = get_conflict(*p.s.e, p.c.conflict_id);
    // Two layers are tested before the dereference: the read itself may fail, and the conflict may
    // not be there.
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->status, "resolved");
    EXPECT_EQ((*stored)->strategy, k.strategy);
    EXPECT_EQ((*stored)->winner_rid, out->winner_rid);
    EXPECT_EQ((*stored)->resolution_note, "note");
    EXPECT_EQ((*stored)->resolved_by, p.s.e->actor_id);
    const std::string payload = p.s.one("SELECT payload FROM oplog WHERE op_type = 'conflict_resolve'");
    const auto j = nlohmann::json::parse(payload);
    EXPECT_EQ(j["new_text"], "unused text");
    // loser_rid is JSON null when both memories are kept. The "dismissed" key belongs to ops
    // written by dismiss_conflict, so it must be absent here.
    EXPECT_EQ(j["loser_rid"], k.want_forgotten >= 0 ? nlohmann::json(keys[k.want_forgotten]) : nlohmann::json(nullptr));
    EXPECT_FALSE(j.contains("dismissed"));
  }
}

TEST(ResolveConflict, RefusalsChangeNothing) {
  Pair p;
  const std::string id = p.c.conflict_id;
  struct Case {
    const char* name;
    std::string id;
    const char* strategy;
    std::optional<std::string> winner;
    std::optional<std::string> new_text;
    ErrorKind kind;
    std::string message;
  };
  const Case kCases[] = {
      {"unknown id", "nope", "keep_a", std::nullopt, std::nullopt, ErrorKind::NotFound, "memory not found: conflict: nope"},
      {"strategy case", id, "Keep_A", std::nullopt, std::nullopt, ErrorKind::Sync,
       "sync error: unknown resolution strategy: Keep_A"},
      {"merge without text", id, "merge", std::nullopt, std::nullopt, ErrorKind::Sync,
       "sync error: merge strategy requires new_text"},
      {"winner outside the pair", id, "keep_a", std::string("someone-else"), std::nullopt, ErrorKind::InvalidInput,
       "invalid input: conflict " + id + ": winner_rid someone-else is neither memory_a (" + p.a + ") nor memory_b (" +
           p.b + ")"},
  };
  // The cases share one Pair. That works because each refusal leaves both memories active, the
  // conflict open and the oplog without a conflict_resolve op, which is the state the next case
  // starts from.
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    auto out = resolve_conflict(*p.s.e, k.id, k.strategy, k.winner, k.new_text, std::nullopt);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, k.kind);
    EXPECT_EQ(out.error().message, k.message);
    EXPECT_EQ(p.s.status_of(p.a), "active");
    EXPECT_EQ(p.s.status_of(p.b), "active");
    EXPECT_EQ(p.s.one("SELECT status FROM conflicts"), "open");
    EXPECT_EQ(p.s.ops("conflict_resolve"), "0");
  }
  // The same conflict can still be resolved after all the refusals. keep_both closes it without
  // touching a memory, so the second call is refused for the conflict's status alone.
  ASSERT_TRUE(resolve_conflict(*p.s.e, id, "keep_both", std::nullopt, std::nullopt, std::nullopt));
  auto twice = resolve_conflict(*p.s.e, id, "keep_a", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "sync error: conflict " + id + " is already resolved");
  // The row is reopened by hand so that the call gets past the "already resolved" refusal and
  // meets the one for structural types.
  p.s.exec("UPDATE conflicts SET status = 'open', conflict_type = 'supersede_merge'");
  auto structural = resolve_conflict(*p.s.e, id, "keep_a", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(structural);
  EXPECT_EQ(structural.error().kind, ErrorKind::InvalidInput);
  EXPECT_NE(structural.error().message.find("is structural (supersede_merge"), std::string::npos);
}

// Without an embedder a merge still completes: the merged memory carries the mean of the
// pair's vectors, so it sits where the two it replaces were.
TEST(ResolveConflict, AMergeWithoutAnEmbedderCarriesThePairsMeanVector) {
  Pair p;
  // The writer is taken and released within each call, so the lambda holds no lock while
  // resolve_conflict runs.
  const auto vector_of = [&p](const std::string& rid) {
    auto w = p.s.e->lock_writer();
    auto st = w->prepare("SELECT embedding FROM memories WHERE rid = ?1");
    EXPECT_TRUE(st);
    st->bind(1, rid);
    EXPECT_TRUE(*st->step());
    return embedding_from_blob(st->blob(0));
  };
  // Read before the merge, so the expected mean does not depend on what tombstoning does to the
  // two rows.
  const std::vector<float> va = vector_of(p.a), vb = vector_of(p.b);
  auto out = resolve_conflict(*p.s.e, p.c.conflict_id, "merge", std::nullopt, std::string("merged"), std::nullopt);
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_TRUE(out->new_memory_rid);
  EXPECT_EQ(p.s.one("SELECT status FROM conflicts"), "resolved");
  EXPECT_EQ(p.s.status_of(p.a), "tombstoned");
  EXPECT_EQ(p.s.status_of(p.b), "tombstoned");
  const std::vector<float> merged = vector_of(*out->new_memory_rid);
  ASSERT_EQ(merged.size(), va.size());
  // A plain mean for each component: the result is not scaled back to unit length.
  for (std::size_t idx = 0; idx < merged.size(); ++idx) EXPECT_FLOAT_EQ(merged[idx], (va[idx] + vb[idx]) / 2.0f);
}

// With an embedder the merged memory is embedded from its text, so recall can find it.
TEST(ResolveConflict, MergeRecordsAnEmbeddedMemoryAndForgetsBoth) {
  Pair p;
  // Only b is given 0.9, while "home" is a's namespace. The merged memory is expected to have
  // both, so its fields do not all come from one side.
  p.s.exec("UPDATE memories SET importance = 0.9 WHERE rid = '" + p.b + "'");
  ASSERT_TRUE(set_embedder(*p.s.e, testing::make_fake({.dim = testing_support::kLifecycleDim})));
  auto out = resolve_conflict(*p.s.e, p.c.conflict_id, "merge", std::nullopt,
                              std::string("alice moved from paris to london"), std::nullopt);
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_TRUE(out->new_memory_rid);
  // For a merge the winner is the new memory, and loser_tombstoned then stands for both old ones.
  EXPECT_EQ(out->winner_rid, out->new_memory_rid);
  EXPECT_TRUE(out->loser_tombstoned);
  EXPECT_EQ(p.s.status_of(p.a), "tombstoned");
  EXPECT_EQ(p.s.status_of(p.b), "tombstoned");
  auto merged = fetch_record_row(*p.s.e, *out->new_memory_rid);
  ASSERT_TRUE(merged && *merged);
  EXPECT_EQ((*merged)->text, "alice moved from paris to london");
  EXPECT_EQ((*merged)->type, "semantic");
  EXPECT_DOUBLE_EQ((*merged)->importance, 0.9);
  EXPECT_EQ((*merged)->namespace_, "home");
  EXPECT_EQ((*merged)->metadata["merged_from"], nlohmann::json::array({p.a, p.b}));
  EXPECT_EQ((*merged)->metadata["conflict_id"], p.c.conflict_id);
  const std::string blob_hex = p.s.one("SELECT hex(embedding) FROM memories WHERE rid = '" + *out->new_memory_rid + "'");
  // A float takes four bytes and a byte two hex digits, so each dimension gives eight characters.
  EXPECT_EQ(blob_hex.size(), testing_support::kLifecycleDim * 8);
  EXPECT_NE(blob_hex, std::string(blob_hex.size(), '0')) << "never an all-zero vector";
}

// A relation conflict names relate records, not memories: the loser's claims are tombstoned, so
// the contradiction is gone when the conflict says resolved.
TEST(ResolveConflict, AnEdgeConflictTombstonesTheLosingRelation) {
  ConflictStore s;
  const std::string paris = s.relate("alice", "paris", "lives_in");
  // This second live paris row shows that the winner's claims stay untouched, however many there
  // are.
  s.claim("alice", "lives_in", "paris");  // an extracted claim of the same relation
  const std::string london = s.relate("alice", "london", "lives_in");
  auto found = scan_conflicts(*s.e);
  ASSERT_TRUE(found && found->size() == 1u);
  const Conflict c = (*found)[0];
  // The test does not count on which relation the scan puts first, so it works out the loser. For
  // the same reason paris is passed as winner, which outranks "keep_a" if paris is memory_b.
  const std::string loser = c.memory_a == paris ? c.memory_b : c.memory_a;
  auto out = resolve_conflict(*s.e, c.conflict_id, "keep_a", paris, std::nullopt, std::nullopt);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(out->loser_tombstoned);
  EXPECT_EQ(loser, london);
  EXPECT_EQ(s.rows("SELECT dst, tombstoned FROM claims ORDER BY dst, tombstoned"),
            (std::vector<std::string>{"london|1", "paris|0", "paris|0"}));

  // A newest relate op whose target is no claim id still says which relation it was.
  ConflictStore t;
  t.relate("bob", "oslo", "lives_in");
  t.relate("bob", "rome", "lives_in");
  // The scan names a relation by its newest relate op, so rome's side of the conflict is now
  // "later-relate" and not the id of its claim.
  t.relate_op("bob", "rome", "lives_in", "later-relate");
  auto later = scan_conflicts(*t.e);
  ASSERT_TRUE(later && later->size() == 1u);
  const Conflict& lc = (*later)[0];
  const bool rome_is_a = lc.memory_a == "later-relate";
  // The strategy is picked so that rome loses on whichever side it landed. Its claim must then be
  // found through the relation, since the loser's key matches no claim id.
  auto kept = resolve_conflict(*t.e, lc.conflict_id, rome_is_a ? "keep_b" : "keep_a", std::nullopt, std::nullopt,
                               std::nullopt);
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(t.one("SELECT group_concat(dst) FROM claims WHERE tombstoned = 1"), "rome");

  // A synthetic claim key tombstones the live claims of its triple.
  ConflictStore u;
  // These claims have no relate op, so the conflict's sides are keys built from the claims. lima
  // is memory_a, and keep_b therefore tombstones lima and keeps quito.
  u.claim("carol", "lives_in", "lima");
  u.claim("carol", "lives_in", "quito");
  auto claims = scan_claim_conflicts(*u.e, 50);
  ASSERT_TRUE(claims && claims->size() == 1u);
  ASSERT_TRUE(resolve_conflict(*u.e, (*claims)[0].conflict_id, "keep_b", std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(u.rows("SELECT dst, tombstoned FROM claims ORDER BY dst"), (std::vector<std::string>{"lima|1", "quito|0"}));

  // A relation whose op cannot be read is refused, not reported settled.
  ConflictStore v;
  v.exec("INSERT INTO oplog (op_id, op_type, timestamp, target_rid, payload, hlc) VALUES ('o1', 'relate', 1, 'r-bad', "
         "'not json', x'00')");
  // keep_a makes r-bad the loser. Its op's payload is not JSON, so there is no telling which
  // relation to tombstone, and the conflict has to stay open.
  const Conflict bad = v.conflict(ConflictType::Minor, "r-good", "r-bad");
  auto refused = resolve_conflict(*v.e, bad.conflict_id, "keep_a", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(v.one("SELECT status FROM conflicts"), "open");
}

// A dismissal is stored as keep_both with no winner, and logged under the same op type as a
// resolution. The "dismissed" flag in the payload tells the two apart.
TEST(DismissConflict, OnlyAnOpenConflictIsDismissedAndLogged) {
  Pair p;
  ASSERT_TRUE(dismiss_conflict(*p.s.e, p.c.conflict_id, std::string("not a real contradiction")));
  // In SQLite, || gives NULL as soon as one part is NULL. winner_rid is expected to be NULL, so it
  // goes in as an IS NULL test, where 1 means no winner.
  EXPECT_EQ(p.s.one("SELECT status || '|' || strategy || '|' || resolution_note || '|' || (winner_rid IS NULL) FROM "
                    "conflicts"),
            "dismissed|keep_both|not a real contradiction|1");
  const auto j = nlohmann::json::parse(p.s.one("SELECT payload FROM oplog WHERE op_type = 'conflict_resolve'"));
  EXPECT_EQ(j["dismissed"], true);
  EXPECT_EQ(j["strategy"], "keep_both");
  EXPECT_EQ(p.s.status_of(p.a), "active");

  auto again = dismiss_conflict(*p.s.e, p.c.conflict_id, std::nullopt);
  ASSERT_FALSE(again);
  // A second dismissal is NotFound and names the present status, whereas resolving a settled
  // conflict again gives a sync error.
  EXPECT_EQ(again.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(again.error().message, "memory not found: conflict: " + p.c.conflict_id + " is not open (it is dismissed)");
  auto unknown = dismiss_conflict(*p.s.e, "nope", std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "memory not found: conflict: nope");
  EXPECT_EQ(p.s.ops("conflict_resolve"), "1") << "a dismissal that changed nothing tells peers nothing";
}

TEST(BurnDown, DryRunCountsAndSamplesThenARealRunResolvesEach) {
  ConflictStore s;
  // 120 conflicts are more than the 50 ids a report lists, so the sample is seen to be cut while
  // the counts stay whole.
  for (int idx = 0; idx < 120; ++idx) {
    const std::string older = s.mem("old " + std::to_string(idx), 1000.0 + idx);
    const std::string newer = s.mem("new " + std::to_string(idx), 5000.0 + idx);
    // For every third pair the newer memory is memory_a, in the others it is memory_b. A rule that
    // picked a fixed side would therefore fail the winner check below.
    s.conflict(idx % 2 == 0 ? ConflictType::Minor : ConflictType::Consolidation, idx % 3 == 0 ? newer : older,
               idx % 3 == 0 ? older : newer);
  }
  auto dry = auto_resolve_conflicts(*s.e, true);
  ASSERT_TRUE(dry) << dry.error().message;
  EXPECT_TRUE(dry->dry_run);
  EXPECT_EQ(dry->open_before, 120u);
  EXPECT_EQ(dry->auto_resolved, 120u);
  EXPECT_EQ(dry->routed_to_operator, 0u);
  EXPECT_EQ(dry->sample_resolved.size(), 50u);
  EXPECT_TRUE(dry->errors.empty());
  // The dry run reports 120 as resolved but writes nothing: all conflicts are open and all 240
  // memories active.
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM conflicts WHERE status = 'open'"), "120");
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM memories WHERE consolidation_status = 'active'"), "240");

  // The sink is set up after the dry run and before the real one, so the event found below comes
  // from the real run.
  diag::CaptureSink sink;
  auto real = auto_resolve_conflicts(*s.e, false);
  ASSERT_TRUE(real) << real.error().message;
  EXPECT_EQ(real->auto_resolved, 120u);
  // The same ids in the same order, so a dry run shows exactly what the real run's sample will
  // list.
  EXPECT_EQ(real->sample_resolved, dry->sample_resolved);
  EXPECT_EQ(s.ops("conflict_resolve"), "120");
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM memories WHERE consolidation_status = 'active' AND text LIKE 'new %'"), "120")
      << "the newer memory of every pair wins";
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM conflicts WHERE resolution_note = '" + std::string(kAutoResolveNote) + "'"),
            "120");
  // Without this flag the loop would pass when the event was never sent.
  bool saw = false;
  for (const diag::Event& ev : sink.events()) {
    if (ev.message != "conflict burn-down complete") continue;
    saw = true;
    EXPECT_EQ(ev.target, "velmoradb::audit::conflict");
    EXPECT_EQ(ev.level, diag::Level::Info);
  }
  EXPECT_TRUE(saw);
  auto third = auto_resolve_conflicts(*s.e, false);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->open_before, 0u);
}

TEST(BurnDown, OnlyMinorConflictsBetweenTwoLiveMemoriesAreSettled) {
  ConflictStore s;
  const std::string a = s.mem("a", 2000.0), b = s.mem("b", 1000.0), c = s.mem("c", 3000.0), d = s.mem("d", 3000.0);
  // Type and priority are varied separately: this conflict is Minor but high, the next an identity
  // fact but low. Both are left open, so either property alone is enough to send a conflict to the
  // operator.
  const Conflict high_minor = s.conflict(ConflictType::Minor, a, b);
  s.exec("UPDATE conflicts SET priority = 'high' WHERE conflict_id = '" + high_minor.conflict_id + "'");
  const Conflict low_identity = s.conflict(ConflictType::IdentityFact, a, c);
  s.exec("UPDATE conflicts SET priority = 'low' WHERE conflict_id = '" + low_identity.conflict_id + "'");
  // One side names no stored memory, so there are not two live memories to choose between.
  const Conflict gone = s.conflict(ConflictType::Minor, a, "no-such-memory");
  // The newer side was forgotten already: newer-wins would leave neither in service.
  const Conflict forgotten = s.conflict(ConflictType::Preference, b, d);
  s.exec("UPDATE conflicts SET priority = 'medium' WHERE conflict_id = '" + forgotten.conflict_id + "'");
  s.exec("UPDATE memories SET consolidation_status = 'tombstoned' WHERE rid = '" + d + "'");
  const std::string e_rid = s.mem("e", 3000.0);
  // c and e have the same time, 3000.0, so "newer" cannot decide. This is the one conflict of the
  // five that gets settled.
  const Conflict tie = s.conflict(ConflictType::Minor, c, e_rid);
  auto r = auto_resolve_conflicts(*s.e, false);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->open_before, 5u);
  EXPECT_EQ(r->routed_to_operator, 4u);
  EXPECT_EQ(r->sample_resolved, std::vector<std::string>{tie.conflict_id});
  EXPECT_EQ(s.status_of(c), "active") << "equal times keep memory_a";
  EXPECT_EQ(s.status_of(e_rid), "tombstoned");
  // b is older than a, so it would have been tombstoned if the high Minor conflict had been
  // settled.
  EXPECT_EQ(s.status_of(b), "active");
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM conflicts WHERE status = 'open'"), "4");
  const auto json = auto_resolve_report_json(*r).dump();
  // rfind with position 0 can match only at the start, so this is a prefix test. It also fixes the
  // key order, which is not alphabetical as it would be from a plain nlohmann::json object.
  EXPECT_EQ(json.rfind("{\"dry_run\":false,\"open_before\":5,\"auto_resolved\":1,\"routed_to_operator\":4,", 0), 0u);
}

}  // namespace
}  // namespace velmoradb
