/*
 * Exercises how a memory correction made on one store is replayed on another through
 * apply_replicated_correct. Each test seeds its stores with the same record under one rid, and
 * most then run correct on one store, read the resulting oplog rows back as ops and hand them to a
 * second store. The checks look at what the receiver ends up with: the memory row, its cache, the
 * revision history, the apply log, and the chunk rows and index entries. One test builds its ops
 * by hand to cover payloads that do nothing and calls that are refused.
 */
#include "distributed/replicated_correction.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/lifecycle/correction.hpp"
#include "engine/background/state/reembed_state.hpp"
#include "engine/index/search_state.hpp"
#include "support/fake_embedder.hpp"
#include "support/lifecycle_store.hpp"
#include "vector/delta_index.hpp"

namespace velmoradb {
namespace {

using nlohmann::json;
using testing_support::LifecycleStore;

constexpr const char* kRid = "01900000-0000-7000-8000-000000000001";

// The same record, under the same rid, in a store of its own.
void seed(LifecycleStore& s, const char* text = "shared memory") {
  RecordWithRidInput in;
  in.rid = kRid;
  in.text = text;
  in.memory_type = "episodic";
  in.embedding = {0.5f, 0.5f, 0.5f, 0.5f};
  in.domain = "general";
  in.source = "user";
  in.metadata = json{{"k", 0}};
  in.created_at_unix_micros = 1'700'000'000'000'000;
  in.admission = RidAdmission::Admitted;
  auto r = record_with_rid(*s.e, in);
  // A fatal assertion returns from this helper only, so the calling test carries on after a failed
  // seed and its later checks fail too.
  ASSERT_TRUE(r) << r.error().message;
}

// The store's `correct` ops as a peer would receive them, oldest first.
std::vector<ReplicatedCorrectOp> correct_ops(const LifecycleStore& s) {
  std::vector<ReplicatedCorrectOp> out;
  auto w = s.e->lock_writer();
  auto st = w->prepare_uncached(
      "SELECT payload, embedding, embedding_hash, origin_actor, hlc FROM oplog WHERE op_type = 'correct' ORDER BY hlc");
  EXPECT_TRUE(st);
  while (true) {
    auto has = st->step();
    EXPECT_TRUE(has);
    // A failed step leaves the loop as the end of the rows does; the EXPECT above has already
    // recorded the failure.
    if (!has || !*has) break;
    ReplicatedCorrectOp op;
    op.payload = json::parse(st->text(0));
    // A NULL column leaves the optional unset, so a test can tell an op that carries a vector from
    // one that does not.
    if (!st->is_null(1)) op.embedding = st->blob(1);
    if (!st->is_null(2)) op.embedding_hash = st->blob(2);
    op.origin_actor = st->text(3);
    const auto hlc = st->blob(4);
    EXPECT_EQ(hlc.size(), 16u);
    std::copy(hlc.begin(), hlc.end(), op.hlc.begin());
    out.push_back(std::move(op));
  }
  return out;
}

// Leaves new_text unset, so the correction needs no new vector and the tests using it attach no
// embedder.
Correction scalar(double importance, const char* reason, std::optional<json> merge = std::nullopt) {
  Correction c;
  c.rid = kRid;
  c.reason = reason;
  c.new_importance = importance;
  c.metadata_merge = std::move(merge);
  return c;
}

// Joins the columns into one string so two stores can be compared at once. last_access is among
// them, so the stores must agree on the time of the correction as well as its values.
std::string record_row(const LifecycleStore& s) {
  return s.one(std::string("SELECT text, metadata, importance, valence, last_access FROM memories WHERE rid = '") +
               kRid + "'");
}

TEST(ReplicatedCorrect, ConflictingCorrectionsOnTwoStoresEndEqual) {
  LifecycleStore a, b;
  seed(a);
  seed(b);
  ASSERT_TRUE(correct(*a.e, scalar(0.9, "from a", json{{"k", "a"}})));
  ASSERT_TRUE(correct(*b.e, scalar(0.7, "from b", json{{"k", "b"}})));
  // Both lists are read before either is applied, so the two corrections are made without
  // knowledge of each other and each list holds just that store's own op.
  const auto from_a = correct_ops(a);
  const auto from_b = correct_ops(b);
  ASSERT_EQ(from_a.size(), 1u);
  ASSERT_EQ(from_b.size(), 1u);
  for (const auto& op : from_b) ASSERT_TRUE(apply_replicated_correct(*a.e, op));
  for (const auto& op : from_a) ASSERT_TRUE(apply_replicated_correct(*b.e, op));
  EXPECT_EQ(record_row(a), record_row(b));
  // The newer of the two wins on both; neither store lost the other's state.
  const bool b_newer = from_b[0].hlc > from_a[0].hlc;
  // The stamps decide the winner, so the test works it out: if b's hlc is the greater, importance
  // ends as 0.7 on both stores, otherwise 0.9. Checking a is enough, since the rows were just
  // found equal.
  EXPECT_EQ(a.one(std::string("SELECT importance FROM memories WHERE rid = '") + kRid + "'"), b_newer ? "0.7" : "0.9");
  for (const LifecycleStore* s : {&a, &b}) {
    auto revs = history(*s->e, kRid);
    ASSERT_TRUE(revs);
    ASSERT_EQ(revs->size(), 2u);
    EXPECT_EQ((*revs)[0].revision_num, 1);
    EXPECT_EQ((*revs)[1].revision_num, 2);
    // Compared as a set: both reasons must be kept, but the test does not pin which revision
    // number each one gets.
    std::set<std::string> reasons = {(*revs)[0].reason, (*revs)[1].reason};
    EXPECT_EQ(reasons, (std::set<std::string>{"from a", "from b"}));
  }
  // Receiving the same ops again changes nothing and keeps no second revision.
  const std::string before = record_row(a);
  ASSERT_TRUE(apply_replicated_correct(*a.e, from_b[0]));
  ASSERT_TRUE(apply_replicated_correct(*b.e, from_a[0]));
  EXPECT_EQ(record_row(a), before);
  EXPECT_EQ(record_row(b), before);
  EXPECT_EQ(a.one("SELECT COUNT(*) FROM record_revisions"), "2");
  EXPECT_EQ(b.one("SELECT COUNT(*) FROM record_revisions"), "2");
}

TEST(ReplicatedCorrect, AppliedOpMovesTheCacheAndLogsTheApply) {
  LifecycleStore a, b;
  seed(a);
  seed(b);
  ASSERT_TRUE(correct(*a.e, scalar(0.3, "tune")));
  const auto ops = correct_ops(a);
  ASSERT_TRUE(apply_replicated_correct(*b.e, ops[0]));
  auto cached = b.e->meta_cache.get(kRid);
  ASSERT_TRUE(cached);
  EXPECT_DOUBLE_EQ(cached->importance, 0.3);
  // The time comes from the op's applied_at, not from the receiver's clock; with a local time the
  // last_access values of two stores would drift apart.
  EXPECT_DOUBLE_EQ(cached->last_access, ops[0].payload["applied_at"].get<double>());
  EXPECT_EQ(b.one("SELECT op_type, source_actor FROM replication_apply_log"), "correct|" + a.e->actor_id);
  EXPECT_EQ(b.one("SELECT length(hlc), origin_actor FROM record_revisions"), "16|" + a.e->actor_id);
}

TEST(ReplicatedCorrect, OpsThatChangeNothingAndRefusals) {
  LifecycleStore s;
  seed(s);
  ReplicatedCorrectOp op;
  op.origin_actor = "peer";
  // The highest possible stamp, so no op here can be passed over for being older than the stored
  // state.
  op.hlc.fill(0xFF);
  for (json payload : {json::object(), json{{"rid", 5}}, json{{"rid", ""}}}) {
    op.payload = payload;
    ASSERT_TRUE(apply_replicated_correct(*s.e, op)) << payload.dump();
  }
  // A correction of a memory this store never held is refused as the local correct refuses it:
  // counted as applied, it would hide that its record never arrived.
  op.payload = json{{"rid", "absent"}, {"new_importance", 1}};
  auto absent = apply_replicated_correct(*s.e, op);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(absent.error().message, "invalid input: no memory 'absent' is held here to correct");
  // Zero rows cover both the payloads accepted without effect and the refusal just above.
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM record_revisions"), "0");
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM replication_apply_log"), "0");

  op.payload = json{{"rid", kRid}, {"new_importance", 0.1}};
  // An op that names the receiving store as its origin is refused, even though the rid is held
  // here.
  op.origin_actor = s.e->actor_id;
  auto own = apply_replicated_correct(*s.e, op);
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().kind, ErrorKind::InvalidInput);

  op.origin_actor = "peer";
  {
    // The hold lasts to the closing brace. The same op is deferred while it is held, and the scope
    // ends before the next case so that one meets the missing embedder instead.
    CutoverHoldForTest hold = s.e->reembed_gate->hold_cutover_for_test();
    auto deferred = apply_replicated_correct(*s.e, op);
    ASSERT_FALSE(deferred);
    EXPECT_EQ(deferred.error().kind, ErrorKind::CorrectionDeferredDuringReembed);
  }
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM record_revisions"), "0");
  // The op says the text was re-embedded but brings no vector, and this store has no embedder to
  // make one.
  op.payload = json{{"rid", kRid}, {"reembedded", true}, {"new_text", "no embedder here"}};
  auto no_embedder = apply_replicated_correct(*s.e, op);
  ASSERT_FALSE(no_embedder);
  EXPECT_EQ(no_embedder.error().kind, ErrorKind::NoEmbedder);
  // Only the parity matters: a refused correction must not leave the counter odd.
  EXPECT_EQ(s.e->correction_seq.load() % 2, 0u);
}

TEST(ReplicatedCorrect, PeerVectorIsUsedOnlyWhenItChecksOut) {
  auto counted = std::make_shared<std::atomic<int>>(0);
  auto attach = [&](LifecycleStore& s, bool count) {
    testing::FakeEmbedderSpec spec;
    spec.dim = testing_support::kLifecycleDim;
    if (count) spec.on_embed = [counted](std::string_view) { counted->fetch_add(1); };
    ASSERT_TRUE(set_embedder(*s.e, testing::make_fake(spec)));
  };
  LifecycleStore a, b;
  seed(a);
  seed(b);
  // Only receiving stores count embed calls, so the number shows what applying the op cost.
  attach(a, false);
  attach(b, true);
  Correction c;
  c.rid = kRid;
  c.reason = "new words";
  c.new_text = "entirely new words";
  ASSERT_TRUE(correct(*a.e, c));
  auto ops = correct_ops(a);
  ASSERT_EQ(ops.size(), 1u);
  ASSERT_TRUE(ops[0].embedding && ops[0].embedding_hash);

  // A copy, because the intact op is needed again below. One flipped bit in the vector, with the
  // hash left as it was, makes the two disagree.
  ReplicatedCorrectOp tampered = ops[0];
  (*tampered.embedding)[0] ^= 0x01;
  // Reset after attaching, so any embedding done during setup is left out of the count.
  counted->store(0);
  ASSERT_TRUE(apply_replicated_correct(*b.e, tampered));
  EXPECT_EQ(counted->load(), 1);  // the hash did not match: embedded here
  EXPECT_EQ(b.one(std::string("SELECT text FROM memories WHERE rid = '") + kRid + "'"), "entirely new words");

  // A fresh store is needed: b has already applied an op with this stamp, and a repeat changes
  // nothing.
  LifecycleStore c2;
  seed(c2);
  attach(c2, true);
  counted->store(0);
  ASSERT_TRUE(apply_replicated_correct(*c2.e, ops[0]));
  EXPECT_EQ(counted->load(), 0);  // the peer's vector was taken as it is
  EXPECT_EQ(c2.one(std::string("SELECT hex(embedding) FROM memories WHERE rid = '") + kRid + "'"),
            a.one(std::string("SELECT hex(embedding) FROM memories WHERE rid = '") + kRid + "'"));
  EXPECT_EQ(c2.one(std::string("SELECT prior_embedding_hash IS NOT NULL FROM record_revisions")), "1");
}

// A received text correction re-slices the record here: the chunk rows it had are replaced by
// the windows of the new text, and the keys of the rows dropped are tombstoned.
TEST(ReplicatedCorrect, NewTextReplacesTheChunkRowsAndTombstonesTheDroppedKeys) {
  auto attach = [](LifecycleStore& s) {
    testing::FakeEmbedderSpec spec;
    spec.dim = testing_support::kLifecycleDim;
    ASSERT_TRUE(set_embedder(*s.e, testing::make_fake(spec)));
  };
  LifecycleStore a, b;
  seed(a);
  seed(b);
  attach(a);
  attach(b);
  for (int idx = 1; idx <= 5; ++idx)
    b.exec(std::string("INSERT INTO memory_chunks (rid, chunk_idx, embedding) VALUES ('") + kRid + "', " +
           std::to_string(idx) + ", x'0000803f0000803f0000803f0000803f')");
  Correction c;
  c.rid = kRid;
  c.reason = "longer";
  c.new_text = "abcdefghijklmnopqrstuvwxyz";  // 26 bytes: two chunk windows on b beyond the first 10
  ASSERT_TRUE(correct(*a.e, c));
  auto ops = correct_ops(a);
  ASSERT_EQ(ops.size(), 1u);
  // Set on the receiver alone, after a made its correction, so the slicing follows b's own window.
  // Of the 26 bytes, 16 lie past the first 10: chunk 1 takes ten and chunk 2 the last six. Old
  // rows 3, 4 and 5 then have no successor.
  b.e->embedder_window_chars.store(10);
  ASSERT_TRUE(apply_replicated_correct(*b.e, ops[0]));
  // Each row holds a vector of the new text, not the one seeded.
  EXPECT_EQ(b.rows(std::string("SELECT chunk_idx || ':' || (hex(embedding) <> '0000803F0000803F0000803F0000803F') "
                               "FROM memory_chunks WHERE rid = '") +
                   kRid + "' ORDER BY chunk_idx"),
            (std::vector<std::string>{"1:1", "2:1"}));
  std::set<std::string> tombstoned, live;
  for (const DeltaEntry& d : b.e->current_search_state()->index->entries_snapshot()) {
    // Keys without "#c" are not chunk keys and are skipped.
    if (d.rid.find("#c") == std::string::npos) continue;
    // A reused key must not appear here: a tombstone for #c1 or #c2 would fail the exact match
    // below. Entries neither tombstoned nor published land in neither set.
    if (d.tombstone) tombstoned.insert(d.rid);
    else if (d.published) live.insert(d.rid);
  }
  const std::string base = kRid;
  EXPECT_EQ(tombstoned, (std::set<std::string>{base + "#c3", base + "#c4", base + "#c5"}));
  EXPECT_EQ(live, (std::set<std::string>{base + "#c1", base + "#c2"}));
}

}  // namespace
}  // namespace velmoradb
