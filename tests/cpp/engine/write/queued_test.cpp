// The queued write route: what a write stores while a reembed cutover holds the gate, and how
// the drain turns it into the memory later.
#include "engine/index/search_state.hpp"
#include "engine/open/open.hpp"
#include "engine/write/record_queued.hpp"

#include <gtest/gtest.h>

#include <array>

#include "base/compression.hpp"
#include "engine/background/drain.hpp"
#include "engine/engine.hpp"
#include "support/fake_embedder.hpp"
#include "engine/write_rows/oplog.hpp"
#include "engine/write/record.hpp"
#include "engine/background/state/reembed_state.hpp"
#include "support/engine_support.hpp"

namespace velmoradb {
namespace {

using json = nlohmann::json;

// The engine, the caller's vectors and the fake embedder all share this width, so no test here can
// fail on a dimension mismatch instead of the rule it is about.
constexpr std::size_t kDim = 8;

// The queued route refuses a write when the engine has no embedder of its own, so tests that
// expect acceptance start from this engine.
EngineRef engine_with_embedder() {
  EngineRef e = testing_support::open_memory_engine(kDim);
  EXPECT_TRUE(set_embedder(*e, testing::make_fake({.dim = kDim})));
  return e;
}

// The constant 0.25 vector stands apart from what the fake embedder returns, which lets the drain
// test tell whose vector ended up in the row.
RecordInput input(std::string text) {
  RecordInput in;
  in.text = std::move(text);
  in.embedding = std::vector<float>(kDim, 0.25f);
  in.namespace_ = "ns";
  in.importance = 0.6;
  return in;
}

// Takes the writer lock for one query and releases it on return, so call it only while the test
// holds no writer handle. A failed query or a NULL gives -1, a value no COUNT can produce.
std::int64_t count(VelmoraDB& e, const std::string& sql) {
  auto w = e.lock_writer();
  auto v = query_int(*w, sql);
  EXPECT_TRUE(v) << v.error().message;
  return v && *v ? **v : -1;
}

// Unlike a plain read, a missing row or a NULL fails the test here, and the empty string returned
// only lets the test go on.
std::string text_of(VelmoraDB& e, const std::string& sql) {
  auto w = e.lock_writer();
  auto v = query_text(*w, sql);
  EXPECT_TRUE(v && *v) << sql;
  return v && *v ? **v : std::string();
}

TEST(QueuedRoute, StoresOnePendingRecordRowAndNoMemory) {
  EngineRef e = engine_with_embedder();
  // The hold lives to the end of the test, so the checks below see the state before any drain.
  auto hold = e->reembed_gate->hold_cutover_for_test();
  auto rid = record_with_idempotency(*e, input("queued during cutover"));
  ASSERT_TRUE(rid) << rid.error().message;

  EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM memories"), 0);
  EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM oplog"), 1);
  // The row has neither vector nor hash because nothing has been encoded yet. The caller's
  // embedding is dropped here and the model name recorded is that of the engine's embedder.
  EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM oplog WHERE op_type = 'record' AND applied = 0 AND target_rid = '" + *rid +
                          "' AND embedding IS NULL AND embedding_hash IS NULL AND applied_generation IS NULL AND "
                          "embedding_model = 'fake-model' AND origin_actor = actor_id AND length(hlc) = 16"),
            1);
  EXPECT_EQ(e->pending_ops.load(), 1u);
  EXPECT_EQ(text_of(*e, "SELECT value FROM meta WHERE key = 'writes_since_think'"), "1");
  // The importance statistics and the write counter move when the write is queued, not when the
  // memory appears.
  EXPECT_EQ(count(*e, "SELECT count FROM namespace_importance_stats WHERE namespace = 'ns'"), 1);

  const json p = json::parse(text_of(*e, "SELECT payload FROM oplog"));
  std::vector<std::string> keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  // nlohmann::json iterates object keys in sorted order, so comparing with this alphabetical list
  // catches a missing key as well as an extra one. The vector is not among the sixteen keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"certainty", "created_at", "domain", "emotional_state", "half_life",
                                            "idempotency_key", "importance", "metadata", "namespace", "origin_actor",
                                            "rid", "source", "text", "type", "updated_at", "valence"}));
  EXPECT_EQ(p["rid"], *rid);
  EXPECT_EQ(p["created_at"], p["updated_at"]);
  EXPECT_TRUE(p["origin_actor"].is_null());  // unkeyed, although the column holds the actor id
  // SQLite yields 1 or 0 for the comparison, so the value 1 means the op was stamped no earlier
  // than the memory's creation time.
  EXPECT_GE(count(*e, "SELECT timestamp >= json_extract(payload, '$.created_at') FROM oplog"), 1);
}

TEST(QueuedRoute, DrainMaterializesUnderTheSameRidWithTheEmbeddersVector) {
  EngineRef e = engine_with_embedder();
  std::string rid;
  {
    // The block ends the hold before the drain runs; only the rid is carried out of it.
    auto hold = e->reembed_gate->hold_cutover_for_test();
    RecordInput in = input("drained later");
    // A quarter of a second has an exact binary form, so the time can be compared for equality
    // after its trip through the JSON payload.
    in.created_at = 1700000000.25;
    auto r = record_with_idempotency(*e, in);
    ASSERT_TRUE(r) << r.error().message;
    rid = *r;
  }
  auto n = drain_pending_ops(*e, 64);
  ASSERT_TRUE(n) << n.error().message;
  // The drain writes a follow-up op for the new memory, but this pass counts only the queued
  // record.
  EXPECT_EQ(*n, 1u);
  auto w = e->lock_writer();
  auto st = w->prepare("SELECT text, created_at, embedding, namespace FROM memories WHERE rid = ?1");
  st->bind(1, rid);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->text(0), "drained later");
  EXPECT_EQ(st->real(1), 1700000000.25);
  // A second fake embedder of the same width gives the same vector for the same text, so equal
  // bytes show that the drain encoded the stored text.
  testing::FakeEmbedder reference({.dim = kDim});
  EXPECT_EQ(st->blob(2), embedding_to_blob(*reference.embed("drained later")));  // never the caller's vector
  EXPECT_EQ(st->text(3), "ns");
}

// A queued row without an engine embedder used to be accepted and then retired by the drain
// without a memory: the caller held a rid that never became readable.
TEST(QueuedRoute, RefusedWithoutAnEngineEmbedder) {
  EngineRef e = testing_support::open_memory_engine(kDim);
  auto hold = e->reembed_gate->hold_cutover_for_test();
  auto rid = record_with_idempotency(*e, input("nowhere to go"));
  ASSERT_FALSE(rid);
  EXPECT_EQ(rid.error().kind, ErrorKind::InvalidInput);
  EXPECT_NE(rid.error().message.find("no engine-side embedder is attached"), std::string::npos);
  EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM oplog"), 0);
  EXPECT_EQ(e->pending_ops.load(), 0u);
}

TEST(QueuedRoute, KeyedReplayAndConflict) {
  EngineRef e = engine_with_embedder();
  auto hold = e->reembed_gate->hold_cutover_for_test();
  RecordInput in = input("keyed");
  in.idempotency_key = "k-1";
  auto first = record_with_idempotency(*e, in);
  ASSERT_TRUE(first) << first.error().message;
  // The claim is committed together with the queued row, before any memory exists, so a retry can
  // be answered while the cutover still lasts.
  EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM idempotency_claims WHERE route = 'queued' AND state = 'committed' AND "
                      "rid = '" + *first + "'"),
            1);
  EXPECT_EQ(json::parse(text_of(*e, "SELECT payload FROM oplog"))["origin_actor"], e->actor_id);

  // A replay is answered even with the backlog at the bound.
  set_pending_ops_for_test(*e, kMaxPendingOps);
  auto replay = record_with_idempotency(*e, in);
  ASSERT_TRUE(replay) << replay.error().message;
  EXPECT_EQ(*replay, *first);

  // Importance goes from 0.6 to 0.9 under the same key. The counter is still at the bound, so
  // getting a conflict and not backpressure shows that the key is looked up before the backlog is
  // checked.
  in.importance = 0.9;
  auto conflict = record_with_idempotency(*e, in);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().kind, ErrorKind::IdempotencyConflict);
  EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM oplog"), 1);
}

TEST(QueuedRoute, BacklogBound) {
  EngineRef e = engine_with_embedder();
  auto hold = e->reembed_gate->hold_cutover_for_test();
  // With the bound at 10000 the counter starts at 9999: one write is accepted and brings it to
  // 10000, and the next one is refused.
  set_pending_ops_for_test(*e, kMaxPendingOps - 1);
  auto accepted = record_with_idempotency(*e, input("last slot"));
  ASSERT_TRUE(accepted) << accepted.error().message;
  EXPECT_EQ(e->pending_ops.load(), kMaxPendingOps);

  auto refused = record_with_idempotency(*e, input("one too many"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "ingest queue full (10000 pending ops, max=10000); retry after 100ms");

  // A key gives no way past the bound unless it already has a claim to answer from.
  RecordInput keyed = input("new key, full backlog");
  keyed.idempotency_key = "fresh";
  auto keyed_refused = record_with_idempotency(*e, keyed);
  ASSERT_FALSE(keyed_refused);
  EXPECT_EQ(keyed_refused.error().kind, ErrorKind::Backpressure);
  EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM oplog"), 1);
  // A claim left by a refused write would bind the key to a memory that was not stored.
  EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM idempotency_claims"), 0);
}

TEST(QueuedRoute, EncryptedStoreSealsThePayload) {
  std::array<std::uint8_t, 32> key{};
  key.fill(7);
  auto opened = open_engine_encrypted(":memory:", kDim, key);
  ASSERT_TRUE(opened) << opened.error().message;
  EngineRef e = *opened;
  ASSERT_TRUE(set_embedder(*e, testing::make_fake({.dim = kDim})));
  std::string rid;
  {
    auto hold = e->reembed_gate->hold_cutover_for_test();
    auto r = record_with_idempotency(*e, input("secret text"));
    ASSERT_TRUE(r) << r.error().message;
    rid = *r;
  }
  EXPECT_EQ(text_of(*e, "SELECT substr(payload, 1, 6) FROM oplog"), "ENCv1:");
  auto n = drain_pending_ops(*e, 64);
  ASSERT_TRUE(n) << n.error().message;
  // The query below needs the row, hence an assertion that stops the test.
  ASSERT_EQ(*n, 1u);
  const std::string stored = text_of(*e, "SELECT text FROM memories WHERE rid = '" + rid + "'");
  // The drain opens the sealed payload and seals the text again for its column, so the row must
  // not show the clear text.
  EXPECT_NE(stored, "secret text");
  auto plain = decrypt_text_field(e->cipher_ptr(), stored);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "secret text");
  // The follow-up row carries the sealed text inside a sealed payload, and drains.
  auto post = drain_pending_ops(*e, 64);
  ASSERT_TRUE(post) << post.error().message;
  EXPECT_EQ(*post, 1u);
}

}  // namespace
}  // namespace velmoradb
