// The replay keeps the local call's rules, and concurrent changes of one row end the same in
// every order of delivery.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "cognition/consolidation.hpp"
#include "cognition/patterns.hpp"
#include "cognition/trigger_log.hpp"
#include "distributed/hlc_receive.hpp"
#include "distributed/replication.hpp"
#include "engine/background/drain.hpp"
#include "engine/background/maintenance_split.hpp"
#include "engine/conflicts/conflict.hpp"
#include "engine/conflicts/conflict_resolve.hpp"
#include "engine/conflicts/conflict_scan.hpp"
#include "engine/graph/graph_ops.hpp"
#include "engine/index/search_state.hpp"
#include "engine/lifecycle/correction.hpp"
#include "engine/lifecycle/forget.hpp"
#include "engine/lifecycle/links.hpp"
#include "support/fake_embedder.hpp"
#include "support/lifecycle_store.hpp"
#include "support/peer_ops.hpp"

namespace velmoradb {
namespace {

using nlohmann::json;
using testing_support::LifecycleStore;
using namespace cognition;  // triggers, patterns, consolidation

using testing_support::peer_op;

// Reads the op log from its first op as one batch, holding the writer lock until the function
// returns. A failed read is reported through EXPECT and gives an empty batch, so the calling test
// goes on and tends to fail later on its own checks as well.
std::vector<OpLogEntry> all_ops(LifecycleStore& s) {
  auto w = s.e->lock_writer();
  // With no `since` clock and no `since` op id the read starts at the first op. The limit is 1 <<
  // 20 = 1048576 ops, far above what these tests write, so one call brings the whole log and no
  // second page is asked for.
  auto ops = extract_ops_since(w, s.e->cipher_ptr(), {std::nullopt, std::nullopt, std::nullopt, 1u << 20});
  EXPECT_TRUE(ops) << ops.error().message;
  return ops ? *ops : std::vector<OpLogEntry>{};
}

// Applies a batch without a PulledFrom, so no pull order is checked and no watermark moves.
// ASSERT_TRUE needs a function returning void, and on failure it leaves this helper alone: the
// calling test records the failure and carries on with its next line.
void apply_all(LifecycleStore& to, const std::vector<OpLogEntry>& ops) {
  auto r = apply_ops(*to.e, ops);
  ASSERT_TRUE(r) << r.error().message;
}

// Everything `from` holds that `to` has not seen, in `from`'s receipt order.
void pull(LifecycleStore& to, LifecycleStore& from) { apply_all(to, all_ops(from)); }

// For queries that give one number, such as COUNT(*). std::stoul throws on text that does not
// begin with a number, so a query giving other text ends the test with an exception instead of a
// count of zero.
std::size_t count(const LifecycleStore& s, const std::string& sql) { return std::stoul(s.one(sql)); }

// --- the batch: one refused op neither hides the ops before it nor stops replication ---

TEST(ReplayRules, ARefusedOpIsNamedAndTheOpsBeforeItApply) {
  LifecycleStore s;
  const auto first = peer_op("record", {{"rid", "first"}, {"text", "x"}});
  // The number 7 where a text is required makes this op refusable while its neighbours are valid,
  // so what happens to `first` and `after` depends on their place in the batch alone.
  const auto bad = peer_op("record", {{"rid", "bad"}, {"text", 7}});
  const auto after = peer_op("record", {{"rid", "after"}, {"text", "y"}});
  auto r = apply_ops(*s.e, {first, bad, after});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
  // Ops are numbered from zero: `bad` is the second of three, so it is named as op 1. Its id and
  // type are in the message too, which lets a host find the op without counting.
  EXPECT_NE(r.error().message.find("refused op 1 (op_id '" + bad.op_id + "', op_type 'record')"), std::string::npos)
      << r.error().message;
  // The op before the refused one stays committed, and `after` is not applied although it is
  // valid, since going past the refused op would leave a hole in the peer's sequence.
  EXPECT_EQ(s.rows("SELECT rid FROM memories"), std::vector<std::string>{"first"});
  // The host sends the batch again: the first op is skipped, the same op refused by name.
  auto again = apply_ops(*s.e, {first, bad, after});
  ASSERT_FALSE(again);
  // The message is the same to the letter because the number counts places in the batch as sent.
  // If it counted from the first op not yet held, this second call would say op 0 instead of op 1.
  EXPECT_EQ(again.error().message, r.error().message);
}

TEST(ReplayRules, OpTypesTheStoreDoesNotKnowAreStoredWithNoEffect) {
  LifecycleStore a, b;
  // A host's own row, and a type a newer peer may write.
  const auto custom = peer_op("custom_event", {{"note", "hello"}});
  // The payload has the rid and text of an ordinary record on purpose. A store that went by the
  // payload, or by the start of the type's name, would make a memory 'r', and the check on the
  // memories below would show it.
  const auto newer = peer_op("record_v9", {{"rid", "r"}, {"text", "t"}});
  auto r = apply_ops(*b.e, {custom, newer, peer_op("record", {{"rid", "kept"}, {"text", "k"}})});
  ASSERT_TRUE(r) << r.error().message;
  // An op stored with no effect counts as applied, not as skipped: two unknown types and one
  // record make 3. Skipped is the count for ops the store holds already.
  EXPECT_EQ(r->ops_applied, 3u);
  EXPECT_EQ(b.rows("SELECT rid FROM memories"), std::vector<std::string>{"kept"});
  EXPECT_EQ(count(b, "SELECT COUNT(*) FROM oplog WHERE op_type IN ('custom_event', 'record_v9')"), 2u);
  // And it is passed on.
  pull(a, b);
  // The unknown types went into b's log like any other op, so a pull from b hands them to a third
  // store that may know what to do with them.
  EXPECT_EQ(count(a, "SELECT COUNT(*) FROM oplog WHERE op_type IN ('custom_event', 'record_v9')"), 2u);
}

// A relation between names the local call takes as given (the empty one too) reaches a peer,
// and the ops after it with it: a peer that refused it would stop at it on every pull.
TEST(ReplayRules, ARelationOfAnEmptyNameReplicatesAndSoDoTheOpsAfterIt) {
  LifecycleStore a, b;
  ASSERT_TRUE(relate(*a.e, "", "oslo", "lives_in", 1.0));
  // Two spaces are a different name from the empty one and must arrive untrimmed, as the expected
  // "  |rome" shows. The rows are ordered by dst, so oslo comes before rome whatever the sources
  // are.
  ASSERT_TRUE(relate(*a.e, "  ", "rome", "lives_in", 0.5));
  a.add("a later note");
  pull(b, a);
  EXPECT_EQ(b.rows("SELECT src || '|' || dst FROM claims ORDER BY dst"),
            (std::vector<std::string>{"|oslo", "  |rome"}));
  // The note was written after both relations, so its arrival proves that the batch did not end at
  // either of them.
  EXPECT_EQ(count(b, "SELECT COUNT(*) FROM memories"), 1u);
}

// A host goes on past a refused op as its refusal says: stored as the peer's watermark, the op
// is stepped over and the pull after it takes the ops that follow.
TEST(ReplayRules, AHostStepsPastARefusedOpByStoringItAsTheWatermark) {
  LifecycleStore a, b;
  for (const char* text : {"one", "two", "three"}) a.add(text);
  std::vector<OpLogEntry> ops = all_ops(a);
  // The rest of the test relies on one op for each note, in the order they were written: ops[0] is
  // "one", ops[1] is "two" and ops[2] is "three". An extra op would shift the indexes.
  ASSERT_EQ(ops.size(), 3u);
  // This changes the pulled copy alone. The log of `a` still has the genuine op, so the later pull
  // from `a` can look up that op id and continue after it.
  ops[1].payload["text"] = 7;  // damaged in transit
  const PulledFrom from{a.e->actor_id, std::nullopt};
  auto r = apply_ops(*b.e, ops, {}, &from);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("To step past it, store it as the peer's watermark with set_peer_watermark(peer, "
                                   "its hlc, '" + ops[1].op_id + "') and pull again"),
            std::string::npos)
      << r.error().message;
  {
    // The inner block gives up the writer lock before apply_ops runs on the same engine further
    // down.
    auto w = b.e->lock_writer();
    // The refused batch left the watermark at ops[0], the last op that committed. Storing ops[1]
    // moves it over an op that was never applied here, which is how the host says that it accepts
    // the gap.
    ASSERT_TRUE(set_peer_watermark(w, a.e->actor_id, ops[1].hlc, ops[1].op_id));
  }
  const PeerWatermark mark{ops[1].hlc, ops[1].op_id};
  // The lambda is called on the spot, so the writer lock on `a` lasts for this one read and is
  // released before the batch is applied to `b`.
  auto next = [&] {
    auto w = a.e->lock_writer();
    return extract_ops_since(w, nullptr, {mark.hlc, mark.op_id, std::nullopt, 1000});
  }();
  ASSERT_TRUE(next) << next.error().message;
  // The `since` given here must agree with the watermark just stored. With std::nullopt the batch
  // would claim to start at the peer's first op, and with a later op it would be refused as
  // skipping ahead.
  const PulledFrom after{a.e->actor_id, mark};
  auto applied = apply_ops(*b.e, *next, {}, &after);
  ASSERT_TRUE(applied) << applied.error().message;
  // The pull after ops[1] holds one op, "three". The note "two" stays absent from `b`, because
  // stepping past an op does not repair it.
  EXPECT_EQ(applied->ops_applied, 1u);
  EXPECT_EQ(b.rows("SELECT text FROM memories ORDER BY text"), (std::vector<std::string>{"one", "three"}));
}

// One forged op at the end of a batch (an id the peer never wrote, a clock value minutes ahead)
// moves the watermark to it; the next pull then fails naming it, and the pull it asks for
// brings every genuine op, none lost below the forged clock value.
TEST(ReplayRules, AForgedOpNeverHidesThePeersLaterOps) {
  LifecycleStore a, b;
  a.add("one");
  std::vector<OpLogEntry> ops = all_ops(a);
  // The forged op carries the actor id of `a`, so it passes as one of that peer's own, and a clock
  // value 4 * 60 * 1000 = 240000 ms ahead of now. It exists in this batch and never enters the log
  // of `a`.
  ops.push_back(peer_op("think", json::object(), a.e->actor_id,
                        testing_support::hlc_bytes(hlc_wall_now_ms() + 4 * 60 * 1000, 0)));
  const PulledFrom from{a.e->actor_id, std::nullopt};
  ASSERT_TRUE(apply_ops(*b.e, ops, {}, &from));
  // Written after the forged op was made but with a clock value about four minutes below it. A
  // pull that went by clock values alone would take this note as older than the watermark and
  // leave it out.
  a.add("two");
  std::optional<PeerWatermark> mark;
  {
    auto w = b.e->lock_writer();
    auto got = get_peer_watermark(w, a.e->actor_id);
    // Two levels are checked: the read itself succeeded, and it found a watermark. Only then is
    // the double dereference below valid.
    ASSERT_TRUE(got && *got);
    mark = **got;
  }
  EXPECT_EQ(mark->op_id, ops.back().op_id);
  {
    auto w = a.e->lock_writer();
    auto next = extract_ops_since(w, nullptr, {mark->hlc, mark->op_id, std::nullopt, 1000});
    // The watermark names an op id that `a` does not hold, so `a` fails the pull instead of giving
    // an empty answer. An empty answer would look like having nothing new, and "two" would stay
    // unseen.
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().kind, ErrorKind::Sync);
    EXPECT_NE(next.error().message.find(ops.back().op_id), std::string::npos) << next.error().message;
  }
  // Starting over from the peer's first op is allowed although a watermark is stored, since such a
  // batch cannot skip anything: ops already held are passed over by id and the others are applied.
  const PulledFrom again{a.e->actor_id, std::nullopt};
  auto r = apply_ops(*b.e, all_ops(a), {}, &again);
  ASSERT_TRUE(r) << r.error().message;
  // The fields are ops applied, then ops skipped. The log of `a` has two ops: "two" is new to `b`
  // and "one" is there already, which gives {1, 1}. The forged op is not in this batch at all.
  EXPECT_EQ((ApplyOpsResult{1, 1}), *r);
  EXPECT_EQ(b.rows("SELECT text FROM memories ORDER BY text"), (std::vector<std::string>{"one", "two"}));
}

// One row per received op that a store took as something other than its origin meant, or
// refused for good: taken as the local call would take it, or refused by name with the ops
// after it, and stored only when taken.
TEST(ReplayTable, EachReceivedOpIsTakenAsItsLocalCallWouldOrRefusedByName) {
  // NaN and infinity live in the json value in memory. Written out as JSON text they would turn
  // into null, which is another case in this table, so these ops must reach apply_ops without
  // passing through text.
  const json nan = std::numeric_limits<double>::quiet_NaN();
  const json inf = std::numeric_limits<double>::infinity();
  // Takes the op by value and returns the changed copy, so an op shared by several cases, such as
  // m1, cannot be altered through it.
  auto targeted = [](OpLogEntry op, std::string target) {
    op.target_rid = std::move(target);
    return op;
  };
  // The starting memory for the corrections and forgets. Its importance of 0.5 is the value the
  // queries expect to find again when a correction is refused or has no effect.
  const OpLogEntry m1 = peer_op("record", {{"rid", "m1"}, {"text", "one"}, {"importance", 0.5}});
  // `setup` must apply without a refusal, then `op` is the one under test. `refusal` is a part of
  // the expected message, and null selects the branch for ops that are taken. `query` and `want`
  // are checked in both branches.
  struct Case {
    const char* name;
    std::vector<OpLogEntry> setup;
    OpLogEntry op;
    const char* refusal;  // nullptr: taken
    const char* query;
    const char* want;
  };
  // Absent or null is not the same as wrong: a null weight becomes 1.0 and a null confidence 0.0,
  // while an infinite one is refused. A correction of a memory never held is refused, but one of a
  // forgotten memory is taken with no effect. Queries that leave out the rid 'after' do so because
  // a taken op lets the follow-up record in too.
  const std::vector<Case> kCases = {
      {"relate with an empty name", {}, peer_op("relate", {{"src", ""}, {"dst", "oslo"}, {"created_at", 5.0}}),
       nullptr, "SELECT src || '|' || dst FROM claims", "|oslo"},
      {"relate with a name that is not a text", {}, peer_op("relate", {{"src", 3}, {"dst", "oslo"}}),
       "'src' must be a string", "SELECT COUNT(*) FROM claims", "0"},
      {"relate with an infinite weight", {}, peer_op("relate", {{"src", "a"}, {"dst", "b"}, {"weight", inf}}),
       "'weight' must be a finite number", "SELECT COUNT(*) FROM claims", "0"},
      {"relate with a NaN weight", {}, peer_op("relate", {{"src", "a"}, {"dst", "b"}, {"weight", nan}}),
       "'weight' must be a finite number", "SELECT COUNT(*) FROM claims", "0"},
      {"relate with a NaN time", {}, peer_op("relate", {{"src", "a"}, {"dst", "b"}, {"created_at", nan}}),
       "'created_at' must be a finite number", "SELECT COUNT(*) FROM claims", "0"},
      {"relate of an older peer with a null weight", {},
       peer_op("relate", {{"src", "a"}, {"dst", "b"}, {"weight", nullptr}}), nullptr, "SELECT weight FROM claims",
       "1.0"},
      {"correct with a NaN importance", {m1}, peer_op("correct", {{"rid", "m1"}, {"new_importance", nan}}),
       "'new_importance' must be a finite number", "SELECT importance FROM memories WHERE rid = 'm1'", "0.5"},
      {"correct with a NaN deep in its metadata", {m1},
       peer_op("correct", {{"rid", "m1"}, {"metadata_merge", {{"k", {1.0, nan}}}}}), "'k' must be a finite number",
       "SELECT metadata FROM memories WHERE rid = 'm1'", "{}"},
      {"correct merging metadata that is not an object", {m1},
       peer_op("correct", {{"rid", "m1"}, {"metadata_merge", "replaced"}}), "'metadata_merge' must be an object",
       "SELECT metadata FROM memories WHERE rid = 'm1'", "{}"},
      {"record in a blank namespace", {}, peer_op("record", {{"rid", "r"}, {"text", "t"}, {"namespace", ""}}),
       nullptr, "SELECT namespace FROM memories WHERE rid = 'r'", "default"},
      {"record with its metadata a text", {}, peer_op("record", {{"rid", "r"}, {"text", "t"}, {"metadata", "{}"}}),
       "'metadata' must be an object", "SELECT COUNT(*) FROM memories WHERE rid != 'after'", "0"},
      {"record whose target_rid is another rid", {},
       targeted(peer_op("record", {{"rid", "r"}, {"text", "t"}}), "other"),
       "target_rid 'other' differs from payload key 'rid' ('r')", "SELECT COUNT(*) FROM memories WHERE rid != 'after'", "0"},
      {"forget whose target_rid is another rid", {m1}, targeted(peer_op("forget", {{"rid", "m1"}}), "m2"),
       "target_rid 'm2' differs", "SELECT consolidation_status FROM memories WHERE rid = 'm1'", "active"},
      {"relate whose target_rid is another claim", {},
       targeted(peer_op("relate", {{"src", "a"}, {"dst", "b"}, {"edge_id", "e1"}}), "e2"),
       "target_rid 'e2' differs from payload key 'edge_id'", "SELECT COUNT(*) FROM claims", "0"},
      {"record whose target_rid is its rid", {}, targeted(peer_op("record", {{"rid", "r"}, {"text", "t"}}), "r"),
       nullptr, "SELECT COUNT(*) FROM memories WHERE rid != 'after'", "1"},
      {"correct of a memory this store never held", {}, peer_op("correct", {{"rid", "ghost"}, {"new_importance", 0.2}}),
       "no memory 'ghost' is held here to correct", "SELECT COUNT(*) FROM oplog WHERE op_type = 'correct'", "0"},
      {"correct of a memory forgotten here", {m1, peer_op("forget", {{"rid", "m1"}})},
       peer_op("correct", {{"rid", "m1"}, {"new_importance", 0.2}}), nullptr,
       "SELECT importance || ' ' || consolidation_status FROM memories WHERE rid = 'm1'", "0.5 tombstoned"},
      {"pattern without a confidence", {}, peer_op("pattern_upsert", {{"pattern_id", "p"}}), nullptr,
       "SELECT confidence FROM patterns", "0.0"},
      {"pattern with a null confidence", {}, peer_op("pattern_upsert", {{"pattern_id", "p"}, {"confidence", nullptr}}),
       nullptr, "SELECT confidence FROM patterns", "0.0"},
      {"pattern with an infinite confidence", {}, peer_op("pattern_upsert", {{"pattern_id", "p"}, {"confidence", inf}}),
       "'confidence' must be a finite number", "SELECT COUNT(*) FROM patterns", "0"},
  };
  // Each case gets its own store, so rows left by one cannot satisfy another. A failed ASSERT in
  // the body ends the whole test, not just the case, and the trace names the case that was
  // running.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LifecycleStore s;
    apply_all(s, c.setup);
    // A valid record behind the op under test. It shows whether the batch went on, which it must
    // do when the op is taken and must not do when the op is refused.
    const OpLogEntry after = peer_op("record", {{"rid", "after"}, {"text", "later"}});
    auto r = apply_ops(*s.e, {c.op, after});
    if (c.refusal == nullptr) {
      ASSERT_TRUE(r) << r.error().message;
      // Both the op and the record after it are applied and none skipped. That holds even for an
      // op without visible effect, such as the correction of a forgotten memory.
      EXPECT_EQ(*r, (ApplyOpsResult{2, 0}));
      EXPECT_EQ(count(s, "SELECT COUNT(*) FROM oplog WHERE op_id = '" + c.op.op_id + "'"), 1u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
      EXPECT_NE(r.error().message.find("refused op 0 (op_id '" + c.op.op_id + "', op_type '" + c.op.op_type + "')"),
                std::string::npos)
          << r.error().message;
      EXPECT_NE(r.error().message.find(c.refusal), std::string::npos) << r.error().message;
      // A refused op leaves no row in the log. If it did, sending it again would count as a repeat
      // and be skipped, and the refusal would be seen just once.
      EXPECT_EQ(count(s, "SELECT COUNT(*) FROM oplog WHERE op_id = '" + c.op.op_id + "'"), 0u);
      EXPECT_EQ(count(s, "SELECT COUNT(*) FROM memories WHERE rid = 'after'"), 0u);
    }
    // Read after a refusal too, to show that nothing was half done: the NaN correction, for
    // example, must leave the importance of m1 at 0.5.
    EXPECT_EQ(s.one(c.query), c.want);
  }
}

// Each case sends a single malformed op and looks for three things: a refusal that names the op, a
// reason that names the offending key or rule, and tables that are just as they were before.
TEST(ReplayRules, AReceivedOpIsHeldToTheLocalRules) {
  struct Case {
    const char* name;
    std::vector<OpLogEntry> setup;
    OpLogEntry bad;
    const char* says;
  };
  const json nan = std::numeric_limits<double>::quiet_NaN();
  // m1 is in namespace 'work' and m2 in 'home'. The supersedes and consolidation cases need two
  // memories that exist but do not share a namespace, so that the namespace rule is what refuses
  // them and not an absent memory.
  const std::vector<OpLogEntry> two_namespaces = {
      peer_op("record", {{"rid", "m1"}, {"text", "one"}, {"namespace", "work"}}),
      peer_op("record", {{"rid", "m2"}, {"text", "two"}, {"namespace", "home"}}),
  };
  // Each op has one thing wrong with it, so the expected text can only come from that rule. In the
  // payloads an inner list such as {1, 2} becomes a JSON array, while a list of pairs that begin
  // with a string becomes an object.
  const std::vector<Case> kCases = {
      {"record without text", {}, peer_op("record", {{"rid", "r"}}), "'text' must be a string"},
      {"importance as a word", {}, peer_op("record", {{"rid", "r"}, {"text", "t"}, {"importance", "high"}}),
       "'importance' must be a number"},
      {"NaN created_at", {}, peer_op("record", {{"rid", "r"}, {"text", "t"}, {"created_at", nan}}),
       "'created_at' must be a finite number"},
      {"namespace not a text", {}, peer_op("record", {{"rid", "r"}, {"text", "t"}, {"namespace", 3}}),
       "'namespace' must be a string"},
      {"self link", two_namespaces,
       peer_op("link", {{"source_rid", "m1"}, {"target_rid", "m1"}, {"link_type", "supersedes"}}),
       "cannot link to itself"},
      {"supersedes from a missing source", two_namespaces,
       peer_op("link", {{"source_rid", "ghost"}, {"target_rid", "m1"}, {"link_type", "supersedes"}}),
       "source ghost not found"},
      {"supersedes across namespaces", two_namespaces,
       peer_op("link", {{"source_rid", "m2"}, {"target_rid", "m1"}, {"link_type", "supersedes"}}),
       "share a namespace"},
      {"consolidation spanning namespaces", two_namespaces,
       peer_op("consolidate", {{"consolidated_rid", "c"}, {"source_rids", {"m1", "m2"}}, {"text", "both"},
                               {"namespace", "work"}}),
       "spans namespaces"},
      {"trigger move without its time", {}, peer_op("trigger_act", {{"trigger_id", "t"}, {"delivered_at", 2.0}}),
       "'acted_at' must be a finite number"},
      {"trigger context not an object", {}, peer_op("trigger_fire", {{"trigger_id", "t"}, {"context", "[]"}}),
       "'context' must be an object"},
      {"pattern count as a word", {}, peer_op("pattern_upsert", {{"pattern_id", "p"}, {"occurrence_count", "two"}}),
       "'occurrence_count' must be an integer"},
      {"pattern evidence not texts", {}, peer_op("pattern_upsert", {{"pattern_id", "p"}, {"evidence_rids", {1, 2}}}),
       "'evidence_rids' must be an array of strings"},
      {"link clock not a clock value", two_namespaces,
       peer_op("link", {{"source_rid", "m1"}, {"target_rid", "m2"}, {"link_type", "supports"}, {"edge_hlc_hex", "zz"}}),
       "'edge_hlc_hex' must be a clock value"},
      {"conflict sides not texts", {}, peer_op("conflict_detect", {{"conflict_id", "c"}, {"memory_a", 1}}),
       "'memory_a' must be a string"},
      {"dismissal as a word", {}, peer_op("conflict_resolve", {{"conflict_id", "c"}, {"dismissed", "yes"}}),
       "'dismissed' must be a boolean"},
      {"record under a rid with its time as a text", {},
       peer_op("record_with_rid", {{"rid", "r"}, {"text", "t"}, {"created_at_unix_micros", "1500000"}}),
       "'created_at_unix_micros' must be a number"},
      {"record emotional state not a text", {},
       peer_op("record", {{"rid", "r"}, {"text", "t"}, {"emotional_state", 4}}), "'emotional_state' must be a string"},
      {"correction importance as a word", two_namespaces,
       peer_op("correct", {{"rid", "m1"}, {"new_importance", "high"}, {"reason", "r"}}),
       "'new_importance' must be a finite number"},
      {"correction text not a text", two_namespaces,
       peer_op("correct", {{"rid", "m1"}, {"new_text", 5}, {"reason", "r"}}), "'new_text' must be a string"},
      {"correction time NaN", two_namespaces,
       peer_op("correct", {{"rid", "m1"}, {"new_importance", 0.2}, {"applied_at", nan}}),
       "'applied_at' must be a finite number"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LifecycleStore s;
    apply_all(s, c.setup);
    // Taken after the setup, because some cases begin with two memories and others with none. The
    // refused op must leave this number as it was.
    const std::size_t memories = count(s, "SELECT COUNT(*) FROM memories");
    auto r = apply_ops(*s.e, {c.bad});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("refused op 0"), std::string::npos) << r.error().message;
    EXPECT_NE(r.error().message.find(c.says), std::string::npos) << r.error().message;
    EXPECT_EQ(count(s, "SELECT COUNT(*) FROM memories"), memories);
    // No setup writes links, triggers, patterns or conflicts, so these tables can be compared with
    // zero instead of with an earlier count.
    EXPECT_EQ(count(s, "SELECT COUNT(*) FROM record_links"), 0u);
    EXPECT_EQ(count(s, "SELECT COUNT(*) FROM trigger_log"), 0u);
    EXPECT_EQ(count(s, "SELECT COUNT(*) FROM patterns"), 0u);
    EXPECT_EQ(count(s, "SELECT COUNT(*) FROM conflicts"), 0u);
    EXPECT_EQ(count(s, "SELECT COUNT(*) FROM oplog WHERE op_id = '" + c.bad.op_id + "'"), 0u);
  }
}

// A link to a memory forgotten already is broken at its origin as on every peer that replays
// it (a peer's replay can't know the link came before the forget).
TEST(ReplayRules, ALinkToAForgottenMemoryIsBornBrokenEverywhere) {
  LifecycleStore a, b;
  const std::string kept = a.add("ann lives in oslo"), gone = a.add("ann moved to rome");
  // The forget comes before the link on purpose. The link is still accepted, but its row starts
  // out as broken, and the op that is sent must lead a peer to the same status.
  ASSERT_TRUE(forget(*a.e, gone));
  ASSERT_TRUE(link(*a.e, kept, {gone, LinkType::named(LinkKind::Supports)}));
  pull(b, a);
  // The row's clock is part of the comparison, so the peer must store the clock of the origin. A
  // clock value drawn during the replay would make the rows differ even where status and id agree.
  const std::string q = "SELECT link_id || ' ' || status || ' ' || hex(hlc) FROM record_links";
  ASSERT_EQ(a.rows(q).size(), 1u);
  EXPECT_NE(a.one(q).find("broken_target_forgotten"), std::string::npos);
  EXPECT_EQ(b.rows(q), a.rows(q));
}

// A link op without its row's id or time (an older peer's) makes the same row on every store
// that replays it: the op's own id and time, never a value each store picks.
TEST(ReplayRules, ALinkOpWithoutItsRowIdMakesOneRowEverywhere) {
  // The link op names its two ends and its type but has no row id, time or clock. Both stores
  // below get this same vector, so they see equal op ids and clocks, as two peers pulling from one
  // origin would.
  const std::vector<OpLogEntry> ops = {
      peer_op("record", {{"rid", "m1"}, {"text", "one"}}), peer_op("record", {{"rid", "m2"}, {"text", "two"}}),
      peer_op("link", {{"source_rid", "m1"}, {"target_rid", "m2"}, {"link_type", "supports"}})};
  LifecycleStore b, c;
  apply_all(b, ops);
  apply_all(c, ops);
  const std::string q = "SELECT link_id || ' ' || created_at || ' ' || hex(hlc) FROM record_links";
  ASSERT_EQ(b.rows(q).size(), 1u);
  // Id, creation time and clock must all agree. A value made up during the replay, such as a fresh
  // id or the current time, would differ between the two stores.
  EXPECT_EQ(b.rows(q), c.rows(q));
  // The op's id stands in for the row id, so applying the op elsewhere or later leads to the same
  // link row.
  EXPECT_EQ(b.one("SELECT link_id FROM record_links"), ops[2].op_id);
}

// --- consolidation ---

TEST(ReplayRules, SummarizeClusterLeavesItsSourcesLiveOnPeers) {
  LifecycleStore a, b;
  const std::string s1 = a.add("first source"), s2 = a.add("second source");
  auto made = summarize_cluster(*a.e, std::vector<std::string>{s1, s2}, "a summary", std::vector<float>{1, 2, 3, 4});
  ASSERT_TRUE(made) << made.error().message;
  pull(b, a);
  // Importance and updated_at are compared as well as the status, since a replay that treated the
  // summary as a consolidation could cut the sources' importance or move their time.
  const std::string q =
      "SELECT rid || ' ' || consolidation_status || ' ' || importance || ' ' || updated_at FROM memories ORDER BY rid";
  EXPECT_EQ(b.rows(q), a.rows(q));
  // Three active memories: the two sources and the summary made from them. After
  // consolidate_cluster the sources would not be among them.
  EXPECT_EQ(count(b, "SELECT COUNT(*) FROM memories WHERE consolidation_status = 'active'"), 3u);
  // The cache in memory is kept apart from the table, so a source could be active in its row and
  // still be dropped from the cache. Both are checked.
  EXPECT_TRUE(b.e->meta_cache.get(s1));
  EXPECT_EQ(count(b, "SELECT COUNT(*) FROM consolidation_members"), 2u);
}

TEST(ReplayRules, ConsolidateCutsItsSourcesAsAtTheOriginWithTheSameUpdatedAt) {
  LifecycleStore a, b;
  const std::string s1 = a.add("first source"), s2 = a.add("second source");
  auto made = consolidate_cluster(*a.e, std::vector<std::string>{s1, s2}, "a summary", std::vector<float>{1, 2, 3, 4});
  ASSERT_TRUE(made) << made.error().message;
  pull(b, a);
  // COALESCE is needed because joining a NULL with || makes the whole text NULL. The summary has
  // no consolidated_into, and without it that row's other columns could not be compared.
  const std::string q =
      "SELECT rid || ' ' || consolidation_status || ' ' || COALESCE(consolidated_into, '') || ' ' || importance || ' ' "
      "|| updated_at FROM memories ORDER BY rid";
  EXPECT_EQ(b.rows(q), a.rows(q));
}

TEST(ReplayRules, AConsolidateOpNeverBringsAForgottenMemoryBack) {
  LifecycleStore s;
  apply_all(s, {peer_op("record", {{"rid", "src"}, {"text", "source"}}),
                peer_op("record", {{"rid", "sum"}, {"text", "summary"}})});
  // The summary is forgotten before the consolidate op arrives, as when a peer's older op is
  // delivered late. The next check makes sure the forget has cleared the cache, or its absence at
  // the end would prove nothing.
  ASSERT_TRUE(forget(*s.e, "sum"));
  ASSERT_FALSE(s.e->meta_cache.get("sum"));
  // The op names the forgotten memory as its result and brings its text again. The replay must
  // neither insert it anew, nor set the row back to active, nor put it in the cache.
  apply_all(s, {peer_op("consolidate", {{"consolidated_rid", "sum"}, {"source_rids", {"src"}}, {"text", "summary"}})});
  EXPECT_FALSE(s.e->meta_cache.get("sum"));
  EXPECT_EQ(s.one("SELECT consolidation_status FROM memories WHERE rid = 'sum'"), "tombstoned");
}

// --- forget ---

TEST(ReplayRules, ReplayedForgetDropsTheMemorysEntityLinksAsTheLocalOneDoes) {
  LifecycleStore a, b;
  // The relation comes first so that "ann" and "oslo" are known entities when the backfill looks
  // for mentions in the note.
  ASSERT_TRUE(relate(*a.e, "ann", "oslo", "lives_in", 1.0));
  const std::string rid = a.add("ann flew to oslo");
  ASSERT_TRUE(backfill_memory_entities(*a.e));
  pull(b, a);
  // The peer must hold links before the forget is replayed. With none there, the zero count at the
  // end would hold without the replay having removed anything.
  ASSERT_GT(count(b, "SELECT COUNT(*) FROM memory_entities WHERE memory_rid = '" + rid + "'"), 0u);
  ASSERT_TRUE(forget(*a.e, rid));
  pull(b, a);
  for (LifecycleStore* s : {&a, &b})
    EXPECT_EQ(count(*s, "SELECT COUNT(*) FROM memory_entities WHERE memory_rid = '" + rid + "'"), 0u);
}

// Two peers forget one memory at times 10.0 and 20.0. The first forget to arrive already makes it
// a tombstone, so a replay that ignored or simply overwrote it would end at a time that depends on
// delivery. Taking the smaller time gives 10.0 both ways.
TEST(ReplayRules, ConcurrentForgetsKeepTheEarlierTimeInEitherOrder) {
  const auto record = peer_op("record", {{"rid", "r"}, {"text", "t"}});
  const auto early = peer_op("forget", {{"rid", "r"}, {"updated_at", 10.0}}, "peer-a");
  const auto late = peer_op("forget", {{"rid", "r"}, {"updated_at", 20.0}}, "peer-b");
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed);
    LifecycleStore s;
    apply_all(s, {record});
    apply_all(s, reversed ? std::vector{late, early} : std::vector{early, late});
    EXPECT_EQ(s.one("SELECT consolidation_status || ' ' || updated_at FROM memories"), "tombstoned 10.0");
  }
}

// --- records ---

// A receiver queues the post-record work its origin queued for the record, no more and no less:
// the extraction of a record, the given entities of a record under a rid that names some, and
// nothing for one that names none.
TEST(ReplayRules, AReceivedRecordQueuesThePostRecordWorkItsOriginQueued) {
  LifecycleStore a, b;
  a.add("ann lives in oslo");
  // Two records under given rids that differ, apart from the rid, in whether they name an entity.
  // Together with the plain note above they cover the three kinds of record whose queued work is
  // compared below.
  for (const bool with_entities : {true, false}) {
    RecordWithRidInput in;
    in.rid = with_entities ? "with-entities" : "without-entities";
    in.text = "ann flew to lima";
    in.memory_type = "episodic";
    in.embedding = {1.0f, 2.0f, 3.0f, 4.0f};
    in.domain = "general";
    in.source = "user";
    in.created_at_unix_micros = 1500000;
    if (with_entities) in.extracted_entities = {"Lima"};
    ASSERT_TRUE(record_with_rid(*a.e, in));
  }
  const std::string plain = a.one("SELECT rid FROM memories WHERE text = 'ann lives in oslo'");
  pull(b, a);
  // The plain record's extraction is written by the pull itself, as a record_batch writes its
  // own (no row queued for it); the given entities of the one under a rid are queued as on the
  // origin, for the materializers.
  const std::string q = "SELECT op_type || ' ' || target_rid FROM oplog WHERE op_type LIKE 'materialize%' AND "
                        "applied = ?1 ORDER BY op_type, target_rid";
  // rows() takes finished SQL without parameters, so the mark ?1 is replaced in a copy of the
  // text. It occurs once in the query, and replacing just the first match is enough.
  const auto with = [&](const char* applied) {
    std::string sql = q;
    sql.replace(sql.find("?1"), 2, applied);
    return sql;
  };
  // Two rows wait on the origin: the extraction of the plain note and the given entities of
  // 'with-entities'. The record that names none adds no row.
  ASSERT_EQ(a.rows(with("0")).size(), 2u);
  EXPECT_EQ(b.rows(with("0")), std::vector<std::string>{"materialize_record_with_rid_post with-entities"});
  EXPECT_EQ(b.rows(with("1")), std::vector<std::string>{});
  // The counter in memory has to agree with the one waiting row. If the replay queued the row
  // without counting it, or counted work it did not queue, the two would drift apart.
  EXPECT_EQ(b.e->pending_ops.load(), 1u);
  // Just the origin is drained. Its plain note gets its entity links here, while `b` wrote them
  // during the pull, so the lists compared below come from two different paths.
  ASSERT_TRUE(drain_pending_ops(*a.e, 100));
  // The names are sorted in the inner query before they are joined, so that equal sets of names
  // give equal texts whatever order the rows were inserted in.
  const std::string links = "SELECT group_concat(entity_name, ',') FROM (SELECT entity_name FROM memory_entities WHERE "
                            "memory_rid = '" + plain + "' ORDER BY 1)";
  EXPECT_FALSE(a.one(links).empty());
  EXPECT_EQ(b.one(links), a.one(links));
  const std::string row =
      "SELECT created_at || ' ' || created_at_unix_micros || ' ' || updated_at FROM memories WHERE rid = 'with-entities'";
  EXPECT_EQ(b.one(row), a.one(row));
}

// --- maintenance ---

TEST(ReplayRules, AnEpisodeSplitOnOneStoreIsSplitOnItsPeers) {
  LifecycleStore a, b;
  // Only `a` gets an embedder. The peer has to follow the split from the ops it receives, without
  // computing vectors of its own.
  ASSERT_TRUE(set_embedder(*a.e, testing::make_fake({.dim = testing_support::kLifecycleDim})));
  // Builds two paragraphs. The first starts at 48 characters and grows by 10 a turn to 158. The
  // full stop, the line break and the next sentence bring it to 203, and twelve more turns to 323,
  // so the finished text has 324 characters.
  std::string text = "Alice moved to Berlin with her cat and two bikes";
  while (text.size() < 150) text += " and so on";
  text += ".\nShe started a new job at the lab soon after";
  while (text.size() < 320) text += " and so on";
  text += ".";
  const std::string parent = a.add(text, [](RecordInput& in) { in.memory_type = "episodic"; });
  // The peer takes the parent while it is still whole and active. The pull after the split then
  // has to change a memory it already holds, not just insert one that arrives consolidated.
  pull(b, a);
  auto r = split_oversized_episodes(*a.e, false, 40);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->episodes_split, 1u);
  pull(b, a);
  const std::string q = "SELECT rid || ' ' || consolidation_status || ' ' || updated_at FROM memories ORDER BY rid";
  EXPECT_EQ(b.rows(q), a.rows(q));
  EXPECT_EQ(b.one("SELECT consolidation_status FROM memories WHERE rid = '" + parent + "'"), "consolidated");
  // The status is read from the cache as well as from the table, because a replay that updated the
  // row alone would leave the cached parent active.
  auto cached = b.e->meta_cache.get(parent);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->consolidation_status, "consolidated");
}

// --- relations ---

TEST(ReplayRules, ARelatesEndpointsAreTypedOnPeersAsAtItsOrigin) {
  LifecycleStore a, b;
  ASSERT_TRUE(relate(*a.e, "Ann", "Oslo", "lives_in", 1.0));
  pull(b, a);
  const std::string q = "SELECT name || ' ' || entity_type FROM entities ORDER BY name";
  EXPECT_EQ(b.rows(q), a.rows(q));
  // Equal rows would also come about if neither store typed anything. This makes sure that the
  // origin gave at least one of the two names a type other than 'unknown'.
  EXPECT_NE(a.rows(q), (std::vector<std::string>{"Ann unknown", "Oslo unknown"}));
}

// --- conflicts ---

TEST(ReplayRules, OneContradictionDetectedOnTwoStoresIsOneConflictEverywhere) {
  LifecycleStore a, b;
  const std::string m1 = a.add("the meeting is on monday"), m2 = a.add("the meeting is on friday");
  pull(b, a);
  ASSERT_TRUE(insert_conflict(*a.e, ConflictType::Minor, m1, m2, std::nullopt, std::nullopt, "seen by a"));
  // The same pair is reported with its sides swapped and another reason. The two stores have not
  // exchanged these ops yet, so each writes a conflict row of its own.
  ASSERT_TRUE(insert_conflict(*b.e, ConflictType::Minor, m2, m1, std::nullopt, std::nullopt, "seen by b"));
  pull(b, a);
  // The log of `b` holds its own op and the one it just took from `a`. Store `a` skips the latter
  // and merges the former, so the two stores meet the same two ops in opposite order.
  pull(a, b);
  const std::string q =
      "SELECT conflict_id || ' ' || status || ' ' || memory_a || ' ' || memory_b || ' ' || detected_at || ' ' || "
      "detected_by || ' ' || detection_reason || ' ' || hex(hlc) || ' ' || origin_actor FROM conflicts";
  ASSERT_EQ(a.rows(q).size(), 1u);
  EXPECT_EQ(b.rows(q), a.rows(q));
  const std::string id = a.one("SELECT conflict_id FROM conflicts");
  // The id was read on `a` and is used on `b`, which works because both stores arrived at one id
  // for the pair. The dismissal then has to find the same row again on `a`.
  ASSERT_TRUE(dismiss_conflict(*b.e, id, std::nullopt));
  pull(a, b);
  EXPECT_EQ(a.one("SELECT status FROM conflicts"), "dismissed");
}

// A dismissal at 5.0 and resolutions at 7.0 and 9.0 arrive in each possible order. The resolution
// at 7.0 stands: it wins over the dismissal, although that is earlier, and over the later
// resolution. Memory states are compared too, since settling a conflict can change them.
TEST(ReplayRules, ConcurrentSettlementsOfOneConflictEndEqualInEveryOrder) {
  const auto m1 = peer_op("record", {{"rid", "m1"}, {"text", "one"}});
  const auto m2 = peer_op("record", {{"rid", "m2"}, {"text", "two"}});
  const auto detect = peer_op("conflict_detect", {{"conflict_id", "c"}, {"memory_a", "m1"}, {"memory_b", "m2"},
                                                  {"detected_at", 1.0}, {"detected_by", "peer-a"}});
  const auto dismiss = peer_op("conflict_resolve", {{"conflict_id", "c"}, {"strategy", "keep_both"},
                                                    {"dismissed", true}, {"resolved_at", 5.0}, {"resolved_by", "b"}},
                               "peer-b");
  const auto resolve = peer_op("conflict_resolve", {{"conflict_id", "c"}, {"strategy", "keep_a"}, {"winner_rid", "m1"},
                                                    {"loser_rid", "m2"}, {"resolved_at", 9.0}, {"resolved_by", "a"}});
  const auto resolve_other = peer_op(
      "conflict_resolve", {{"conflict_id", "c"}, {"strategy", "keep_b"}, {"winner_rid", "m1"}, {"loser_rid", "m2"},
                           {"resolved_at", 7.0}, {"resolved_by", "c"}},
      "peer-c");
  std::vector<OpLogEntry> moves = {dismiss, resolve, resolve_other};
  // std::next_permutation steps through the orders from the sorted one upwards and stops after the
  // last, so starting unsorted would leave some out. With three ops the loop runs 3! = 6 times.
  std::sort(moves.begin(), moves.end(), [](const OpLogEntry& x, const OpLogEntry& y) { return x.op_id < y.op_id; });
  std::vector<std::string> first;
  do {
    LifecycleStore s;
    apply_all(s, {m1, m2, detect});
    apply_all(s, moves);
    const auto got = s.rows(
        "SELECT status || ' ' || resolved_at || ' ' || resolved_by || ' ' || strategy FROM conflicts UNION ALL SELECT "
        "rid || ' ' || consolidation_status FROM memories");
    // The first order sets the reference and the other five are compared with it, so the test
    // checks agreement first and the actual outcome once at the end.
    if (first.empty()) first = got;
    EXPECT_EQ(got, first);
  } while (std::next_permutation(moves.begin(), moves.end(),
                                 [](const OpLogEntry& x, const OpLogEntry& y) { return x.op_id < y.op_id; }));
  // front() is the conflict's row because the conflicts are the first half of the UNION ALL, with
  // the memories after them.
  EXPECT_EQ(first.front(), "resolved 7.0 c keep_b");
}

TEST(ReplayRules, ResolvingARelationConflictTombstonesTheLosingClaimOnPeers) {
  LifecycleStore a, b;
  // Both relations share "ann" and "lives_in" and differ in the place, which is what the conflict
  // check below reports as one conflict between two claims.
  ASSERT_TRUE(relate(*a.e, "ann", "oslo", "lives_in", 1.0));
  auto rome = relate(*a.e, "ann", "rome", "lives_in", 1.0);
  ASSERT_TRUE(rome);
  // The check is a separate call here, and it must come before the pull so that the conflict it
  // writes reaches `b` along with the two claims.
  auto found = check_relate_conflicts(*a.e, "ann", "rome", "lives_in", *rome);
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->size(), 1u);
  pull(b, a);
  ASSERT_EQ(count(b, "SELECT COUNT(*) FROM conflicts"), 1u);
  auto settled = resolve_conflict(*a.e, found->front().conflict_id, "keep_a", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(settled) << settled.error().message;
  pull(b, a);
  const std::string q = "SELECT src || ' ' || dst || ' ' || tombstoned FROM claims ORDER BY dst";
  EXPECT_EQ(b.rows(q), a.rows(q));
  // Exactly one of the two claims is tombstoned at the origin. Without this the comparison above
  // would also pass if the resolution had touched no claim on either store.
  EXPECT_EQ(count(a, "SELECT COUNT(*) FROM claims WHERE tombstoned = 1"), 1u);
  EXPECT_EQ(b.one("SELECT status FROM conflicts"), "resolved");
}

// One store resolves a relation conflict while another relates the losing triple again: the
// later of the two stands in either order of delivery, a tie goes to the tombstone.
TEST(ReplayRules, ARelationResolvedOnOneStoreAndRelatedAgainOnAnotherEndsOneWay) {
  // Builds a relation from "ann" whose claim id and time are chosen by the caller. Using the id
  // "c-rome" a second time makes the op a repeat of that claim and not a new one.
  const auto relate_op = [](const char* dst, const char* id, double at) {
    return peer_op("relate", {{"src", "ann"}, {"dst", dst}, {"rel_type", "lives_in"}, {"weight", 1.0},
                              {"created_at", at}, {"edge_id", id}}, "peer-a");
  };
  // The shared start: both claims are live at 10.0 and the conflict between them is known at 11.0.
  // The resolution in each case comes at 20.0 and names c-rome as the loser.
  const std::vector<OpLogEntry> start = {
      relate_op("oslo", "c-oslo", 10.0), relate_op("rome", "c-rome", 10.0),
      peer_op("conflict_detect", {{"conflict_id", "c1"}, {"memory_a", "c-oslo"}, {"memory_b", "c-rome"},
                                  {"detected_at", 11.0}, {"detected_by", "peer-a"}}, "peer-a")};
  struct Case {
    const char* name;
    double related_again_at;
    const char* rome;  // the losing triple's claim at the end
  };
  // The expected text is the tombstone flag and the claim's time. At 15 the resolution is later,
  // giving 1 and 20.0; at 25 the relation is later, giving 0 and 25.0; at 20 they tie and the
  // tombstone stays. The flag alone would not show which of the two times was kept.
  const Case kCases[] = {
      {"related before the resolution", 15.0, "1|20.0"},
      {"related after the resolution", 25.0, "0|25.0"},
      {"related at the resolution's time", 20.0, "1|20.0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const OpLogEntry resolve = peer_op("conflict_resolve", {{"conflict_id", "c1"}, {"strategy", "keep_a"},
                                                            {"winner_rid", "c-oslo"}, {"loser_rid", "c-rome"},
                                                            {"resolved_at", 20.0}, {"resolved_by", "peer-b"}},
                                       "peer-b");
    const OpLogEntry again = relate_op("rome", "c-rome", c.related_again_at);
    const std::string q = "SELECT tombstoned || '|' || created_at FROM claims WHERE dst = 'rome'";
    std::vector<std::string> ends;
    for (const auto& order : {std::vector<OpLogEntry>{resolve, again}, std::vector<OpLogEntry>{again, resolve}}) {
      LifecycleStore s;
      apply_all(s, start);
      // Each op goes in a call of its own, so the second meets a store where the first has already
      // committed, as with two separate pulls.
      for (const OpLogEntry& op : order) apply_all(s, {op});
      ends.push_back(s.one(q));
      // The winning claim must stay live in each order. A resolution that mixed up its winner and
      // loser would show here.
      EXPECT_EQ(s.one("SELECT tombstoned FROM claims WHERE dst = 'oslo'"), "0");
    }
    EXPECT_EQ(ends[0], c.rome) << "resolution first";
    EXPECT_EQ(ends[1], c.rome) << "relate first";
  }
}

// --- triggers ---

TEST(ReplayRules, AReplicatedTriggerIsTheOriginsRow) {
  LifecycleStore a, b;
  Trigger t;
  t.trigger_type = "decay_review";
  t.urgency = 0.4;
  t.reason = "fading";
  t.source_rids = {"x"};
  // The time is fixed at 1000.0, far from the clock of the machine, so a replay that used its own
  // current time for created_at or expires_at would not match the origin.
  auto id = fire_trigger(*a.e, t, 1000.0);
  ASSERT_TRUE(id) << id.error().message;
  // The result wraps an optional, so a successful call and an id being present are two separate
  // checks. Without an id there would be no row to compare.
  ASSERT_TRUE(*id);
  pull(b, a);
  const std::string q =
      "SELECT trigger_id || ' ' || status || ' ' || created_at || ' ' || expires_at || ' ' || cooldown_key || ' ' || "
      "hex(hlc) || ' ' || origin_actor FROM trigger_log";
  ASSERT_EQ(a.rows(q).size(), 1u);
  EXPECT_EQ(b.rows(q), a.rows(q));
}

TEST(ReplayRules, AReceivedTriggerTakesItsCreationTimeFromThePayloadElseTheOpRow) {
  // Ops written before the payload lost created_at carry it; the rest take the op's timestamp.
  struct Case {
    const char* name;
    nlohmann::json payload;
    double want;
  };
  // In the first case the payload's 5.0 wins over the op's own 77.5. The second has an expiry of
  // 9.0 but no creation time, so the op's 77.5 is taken, and the 9.0 shows that another time in
  // the payload is not used instead.
  const Case kCases[] = {
      {"older op with created_at", {{"trigger_id", "t"}, {"created_at", 5.0}}, 5.0},
      {"nine keys", {{"trigger_id", "t"}, {"expires_at", 9.0}}, 77.5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LifecycleStore s;
    OpLogEntry op = peer_op("trigger_fire", c.payload);
    // Set to the same value in both cases, so that whether the payload has created_at is what
    // decides the outcome.
    op.timestamp = 77.5;
    apply_all(s, {op});
    EXPECT_EQ(std::stod(s.one("SELECT created_at FROM trigger_log WHERE trigger_id = 't'")), c.want);
  }
}

TEST(ReplayRules, ConcurrentTriggerMovesEndEqualInEveryOrder) {
  const auto fire = peer_op("trigger_fire", {{"trigger_id", "t"}, {"trigger_type", "decay"}, {"created_at", 1.0}});
  // A delivers and acts, B dismisses, C delivers too: every interleaving ends in one row.
  std::vector<OpLogEntry> moves = {
      peer_op("trigger_deliver", {{"trigger_id", "t"}, {"delivered_at", 2.0}}, "a"),
      peer_op("trigger_act", {{"trigger_id", "t"}, {"acted_at", 4.0}}, "a"),
      peer_op("trigger_dismiss", {{"trigger_id", "t"}, {"dismissed_at", 3.0}}, "b"),
      peer_op("trigger_deliver", {{"trigger_id", "t"}, {"delivered_at", 2.5}}, "c"),
  };
  const auto by_id = [](const OpLogEntry& x, const OpLogEntry& y) { return x.op_id < y.op_id; };
  // Sorted first for the same reason as the conflict moves above: four ops give 4! = 24 orders,
  // and the loop passes through them all only from the smallest one on.
  std::sort(moves.begin(), moves.end(), by_id);
  std::string first;
  do {
    LifecycleStore s;
    apply_all(s, {fire});
    apply_all(s, moves);
    const std::string got = s.one(
        "SELECT status || ' ' || COALESCE(delivered_at, '-') || ' ' || COALESCE(acknowledged_at, '-') || ' ' || "
        "COALESCE(acted_at, '-') FROM trigger_log");
    if (first.empty()) first = got;
    EXPECT_EQ(got, first);
  } while (std::next_permutation(moves.begin(), moves.end(), by_id));
  // Of the two deliveries the earlier, 2.0, is kept over 2.5. Acting stands over the dismissal
  // although that came earlier, at 3.0 against 4.0. Nobody acknowledged the trigger, so that
  // column shows the '-' put in for NULL.
  EXPECT_EQ(first, "acted 2.0 - 4.0");
}

// --- patterns ---

TEST(ReplayRules, APatternsReconfirmationReachesPeers) {
  LifecycleStore a, b;
  PatternFinding f;
  f.pattern_type = "topic_cluster";
  f.description = "tea";
  f.evidence_rids = {"r1", "r2"};
  f.entity_names = {"tea"};
  f.dedup_key = "tea";
  f.confidence = 0.4;
  // The first sighting at 100.0 is pulled by `b` before the second one happens, so the peer has to
  // update a pattern row it already holds.
  ASSERT_TRUE(upsert_finding(*a.e, f, 100.0));
  pull(b, a);
  f.confidence = 0.7;
  auto again = upsert_finding(*a.e, f, 200.0);
  ASSERT_TRUE(again);
  // The same dedup_key makes the second finding a confirmation of the first. A new pattern here
  // would leave the peer with a second insert to replay and the update path untested.
  EXPECT_EQ(*again, UpsertOutcome::Confirmed);
  pull(b, a);
  // first_seen and last_confirmed are both compared, as a confirmation should move the one and
  // leave the other. Confidence, count and clock have to follow the origin too.
  const std::string q =
      "SELECT pattern_id || ' ' || status || ' ' || confidence || ' ' || first_seen || ' ' || last_confirmed || ' ' || "
      "occurrence_count || ' ' || hex(hlc) || ' ' || origin_actor FROM patterns";
  EXPECT_EQ(b.rows(q), a.rows(q));
  EXPECT_EQ(a.one("SELECT occurrence_count FROM patterns"), "2");
}

}  // namespace
}  // namespace velmoradb

namespace velmoradb {
namespace {

// Every replicated table with the columns a replay must reproduce. Vectors, tiers, access
// counts and sessions are each store's own (see docs/internals.md).
std::vector<std::string> replicated_state(const LifecycleStore& s) {
  // Each query begins with a fixed word that marks its rows, since the rows of all tables end up
  // in one sorted list and a difference should show which table it is from. A column added here is
  // held equal across stores, so a value that each store derives for itself must stay out.
  const char* kQueries[] = {
      "SELECT 'mem', rid, type, text, created_at, updated_at, importance, half_life, valence, consolidated_into, "
      "consolidation_status, metadata, namespace, certainty, domain, source, emotional_state, tombstone_reason, "
      "idempotency_key, created_at_unix_micros FROM memories",
      "SELECT 'member', consolidation_rid, source_rid, hex(hlc), actor_id FROM consolidation_members",
      "SELECT 'link', link_id, source_rid, target_rid, link_type, status, selection_state, created_at, hex(hlc), "
      "origin_actor FROM record_links",
      "SELECT 'claim', claim_id, src, dst, rel_type, weight, created_at, tombstoned FROM claims WHERE extractor = "
      "'manual'",
      "SELECT 'entity', name, entity_type FROM entities",
      "SELECT 'mention', memory_rid, entity_name FROM memory_entities",
      "SELECT 'conflict', conflict_id, conflict_type, priority, status, memory_a, memory_b, entity, rel_type, "
      "detected_at, detected_by, detection_reason, hex(hlc), origin_actor, resolved_at, resolved_by, strategy, "
      "winner_rid, resolution_note FROM conflicts",
      "SELECT 'trigger', trigger_id, trigger_type, urgency, status, reason, suggested_action, source_rids, context, "
      "created_at, delivered_at, acknowledged_at, acted_at, expires_at, cooldown_key, hex(hlc), origin_actor FROM "
      "trigger_log",
      "SELECT 'pattern', pattern_id, pattern_type, status, confidence, description, evidence_rids, entity_names, "
      "context, first_seen, last_confirmed, occurrence_count, hex(hlc), origin_actor FROM patterns",
  };
  std::vector<std::string> out;
  for (const char* q : kQueries) {
    // Each row as one text, its columns joined (NULL shown as such).
    std::string sql = q;
    // The first " FROM " ends the column list, so no column expression may contain that text. The
    // part from here on, with any WHERE clause, is put back unchanged behind the rewritten
    // columns.
    const std::size_t from = sql.find(" FROM ");
    // 7 is the length of "SELECT " with its space, so each query has to begin with exactly that
    // text.
    std::string cols = sql.substr(7, from - 7);
    std::string joined;
    std::size_t start = 0;
    while (start <= cols.size()) {
      // Columns are cut at a comma followed by a space. A call such as hex(hlc) stays whole, but
      // one with two arguments written with ", " between them would be cut in the middle.
      std::size_t comma = cols.find(", ", start);
      if (comma == std::string::npos) comma = cols.size();
      std::string col = cols.substr(start, comma - start);
      // Turns "'mem', rid" into COALESCE(CAST('mem' AS TEXT), 'NULL') || '|' || COALESCE(CAST(rid
      // AS TEXT), 'NULL'). Without COALESCE one NULL column would make the whole row NULL and hide
      // differences in its other columns.
      joined += (joined.empty() ? "" : " || '|' || ") + std::string("COALESCE(CAST(") + col + " AS TEXT), 'NULL')";
      // For the last column the cut lies at cols.size(), so start becomes size + 2 and the loop
      // ends. Otherwise it moves past the comma and the space to the next column.
      start = comma + 2;
    }
    auto rows = s.rows("SELECT " + joined + sql.substr(from));
    out.insert(out.end(), rows.begin(), rows.end());
  }
  // The queries have no ORDER BY, and two stores may return equal rows in different orders.
  // Sorting makes the comparison one of contents.
  std::sort(out.begin(), out.end());
  return out;
}

// One row per local operation: it runs on A (after a shared start both stores hold), B takes
// A's ops, and every replicated table must then be the same on both.
TEST(ReplayTable, EachLocalOperationAndItsReplayLeaveTheSameRows) {
  struct Case {
    const char* name;
    // Runs the operation on the origin, given the rids of the two shared notes: m[0] is the one
    // about oslo and m[1] the one about rome.
    std::function<void(LifecycleStore&, const std::vector<std::string>&)> local;
  };
  // An ASSERT in one of these lambdas leaves the lambda alone. The failure is recorded, but the
  // loop still pulls and compares, so a failed operation can be followed by a passing comparison
  // in the same case.
  const std::vector<Case> kCases = {
      {"record", [](LifecycleStore& a, const auto&) { a.add("ann visited oslo in may"); }},
      {"forget", [](LifecycleStore& a, const auto& m) { ASSERT_TRUE(forget(*a.e, m[0])); }},
      {"consolidate_cluster",
       [](LifecycleStore& a, const auto& m) {
         ASSERT_TRUE(consolidate_cluster(*a.e, std::vector<std::string>{m[0], m[1]}, "both notes",
                                         std::vector<float>{1, 2, 3, 4}));
       }},
      {"summarize_cluster",
       [](LifecycleStore& a, const auto& m) {
         ASSERT_TRUE(summarize_cluster(*a.e, std::vector<std::string>{m[0], m[1]}, "both notes",
                                       std::vector<float>{1, 2, 3, 4}));
       }},
      {"link supersedes",
       [](LifecycleStore& a, const auto& m) {
         // The second note supersedes the first. Both are in the same namespace, which this kind
         // of link requires.
         ASSERT_TRUE(link(*a.e, m[1], {m[0], LinkType::named(LinkKind::Supersedes)}));
       }},
      {"relate", [](LifecycleStore& a, const auto&) { ASSERT_TRUE(relate(*a.e, "Ann", "Rome", "visited", 1.0)); }},
      {"conflict detect and dismiss",
       [](LifecycleStore& a, const auto& m) {
         auto c = insert_conflict(*a.e, ConflictType::Minor, m[0], m[1], std::nullopt, std::nullopt, "two notes");
         ASSERT_TRUE(c);
         ASSERT_TRUE(dismiss_conflict(*a.e, c->conflict_id, std::string("fine")));
       }},
      {"conflict resolve",
       [](LifecycleStore& a, const auto& m) {
         auto c = insert_conflict(*a.e, ConflictType::Minor, m[0], m[1], std::nullopt, std::nullopt, "two notes");
         ASSERT_TRUE(c);
         ASSERT_TRUE(resolve_conflict(*a.e, c->conflict_id, "keep_a", std::nullopt, std::nullopt, std::nullopt));
       }},
      {"trigger fire and moves",
       [](LifecycleStore& a, const auto& m) {
         Trigger t;
         t.trigger_type = "decay_review";
         t.reason = "fading";
         t.source_rids = {m[0]};
         // The three moves below take no time argument, unlike this call, so the trigger is fired
         // at the current time and not at a small fixed one as in the other tests.
         auto id = fire_trigger(*a.e, t, now_secs());
         ASSERT_TRUE(id && *id);
         ASSERT_TRUE(deliver_trigger(*a.e, **id));
         ASSERT_TRUE(acknowledge_trigger(*a.e, **id));
         ASSERT_TRUE(act_on_trigger(*a.e, **id));
       }},
      {"record under a given rid",
       [](LifecycleStore& a, const auto&) {
         RecordWithRidInput in;
         in.rid = "given-rid";
         in.text = "ann flew to lima";
         in.memory_type = "episodic";
         in.embedding = {1.0f, 2.0f, 3.0f, 4.0f};
         in.domain = "travel";
         in.source = "user";
         in.created_at_unix_micros = 1500000;
         in.extracted_entities = {"Lima"};
         ASSERT_TRUE(record_with_rid(*a.e, in));
       }},
      {"correct scalar",
       [](LifecycleStore& a, const auto& m) {
         Correction c;
         c.rid = m[0];
         c.reason = "moved";
         c.new_importance = 0.9;
         // The inner braces form a key and a value, so this is the object {"k": 1}, which is what
         // a metadata merge has to be.
         c.metadata_merge = json{{"k", 1}};
         ASSERT_TRUE(correct(*a.e, c));
       }},
      // A new text: its event dates are found again, its updated_at moves, the mentions it no
      // longer names go, on every store alike.
      {"correct text",
       [](LifecycleStore& a, const auto& m) {
         Correction c;
         c.rid = m[1];
         c.reason = "wrong city";
         // The old text named rome. The new one names lima and has a date, so the entity mentions
         // and what is derived from dates must change on the peer and not just the text.
         c.new_text = "ann moved to lima on 2026-05-03";
         auto r = correct(*a.e, c);
         ASSERT_TRUE(r) << r.error().message;
       }},
      {"pattern and its re-confirmation",
       [](LifecycleStore& a, const auto& m) {
         PatternFinding f;
         f.pattern_type = "topic_cluster";
         f.description = "notes";
         f.evidence_rids = {m[0], m[1]};
         f.dedup_key = "notes";
         f.confidence = 0.3;
         ASSERT_TRUE(upsert_finding(*a.e, f, 100.0));
         f.confidence = 0.6;
         // Both calls come before the pull, so the peer replays the first finding and its
         // confirmation from one batch. The earlier pattern test pulls between them.
         ASSERT_TRUE(upsert_finding(*a.e, f, 200.0));
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LifecycleStore a, b;
    // Both stores get the same fake embedder, set before anything is written, so that a case which
    // changes a text can be embedded on either side.
    for (LifecycleStore* s : {&a, &b})
      ASSERT_TRUE(set_embedder(*s->e, testing::make_fake({.dim = testing_support::kLifecycleDim})));
    ASSERT_TRUE(relate(*a.e, "Ann", "Oslo", "lives_in", 1.0));
    // The two add calls run from left to right, as a braced list guarantees, so the indexes used
    // by the cases refer to fixed notes. The relation above comes first so that its names are
    // known entities.
    const std::vector<std::string> m = {a.add("ann lives in oslo"), a.add("ann moved to rome")};
    ASSERT_TRUE(backfill_memory_entities(*a.e));
    pull(b, a);
    ASSERT_TRUE(backfill_memory_entities(*b.e));
    // The stores must agree before the operation runs. Otherwise a difference at the end could
    // come from the shared start, and the case name would point to the wrong place.
    ASSERT_EQ(replicated_state(b), replicated_state(a)) << "the shared start";
    c.local(a, m);
    pull(b, a);
    // The entity links each store derives for itself (the materializers don't run here).
    ASSERT_TRUE(backfill_memory_entities(*a.e));
    // The backfill runs on both stores before the comparison, as it did for the start. Run on one
    // alone, it could leave mentions that the other has not derived yet, and the 'mention' rows
    // would differ without any fault in the replay.
    ASSERT_TRUE(backfill_memory_entities(*b.e));
    EXPECT_EQ(replicated_state(b), replicated_state(a));
  }
}

}  // namespace
}  // namespace velmoradb
