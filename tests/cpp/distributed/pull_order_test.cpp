// A host that says where a batch came from is held to the order of its pulls: a batch that skips
// ops of the peer is refused with nothing applied, and the peer's watermark moves with the ops.
#include "distributed/pull_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "distributed/replication.hpp"
#include "engine/lifecycle/forget.hpp"
#include "support/lifecycle_store.hpp"
#include "support/peer_ops.hpp"

namespace velmoradb {
namespace {

using testing_support::LifecycleStore;

// One pull from `from`, after `since`, of at most `limit` ops.
std::vector<OpLogEntry> pulled_after(LifecycleStore& from, const std::optional<PeerWatermark>& since,
                                     std::uint64_t limit) {
  ExtractRequest req;
  req.limit = limit;
  if (since) {
    req.since_hlc = since->hlc;
    req.since_op_id = since->op_id;
  }
  auto w = from.e->lock_writer();
  auto ops = extract_ops_since(w, from.e->cipher_ptr(), req);
  EXPECT_TRUE(ops) << ops.error().message;
  return ops ? *ops : std::vector<OpLogEntry>{};
}

PeerWatermark mark_of(const OpLogEntry& op) { return {op.hlc, op.op_id}; }

std::optional<PeerWatermark> stored_mark(LifecycleStore& s, const std::string& peer) {
  auto w = s.e->lock_writer();
  auto got = get_peer_watermark(w, peer);
  EXPECT_TRUE(got) << got.error().message;
  return got ? *got : std::nullopt;
}

Result<ApplyOpsResult> apply_from(LifecycleStore& to, LifecycleStore& from, const std::vector<OpLogEntry>& ops,
                                  const std::optional<PeerWatermark>& since) {
  const PulledFrom pulled{from.e->actor_id, since};
  return apply_ops(*to.e, ops, {}, &pulled);
}

std::string count(const LifecycleStore& s, const char* table) { return s.one(fmt::format("SELECT COUNT(*) FROM {}", table)); }

// A pipelining host pulls three batches before it applies any, then applies them in every wrong
// order it can: each skip is refused with nothing applied, each right batch moves the watermark.
TEST(PullOrder, ABatchThatSkipsAheadIsRefusedAndTheRightNextOneApplies) {
  LifecycleStore a, b;
  for (int k = 0; k < 8; ++k) a.add(fmt::format("memory {}", k));
  const auto first = pulled_after(a, std::nullopt, 3);
  const auto second = pulled_after(a, mark_of(first.back()), 3);
  const auto third = pulled_after(a, mark_of(second.back()), 1000);
  ASSERT_EQ(first.size(), 3u);
  ASSERT_FALSE(second.empty());
  ASSERT_FALSE(third.empty());

  auto early = apply_from(b, a, second, mark_of(first.back()));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind, ErrorKind::Sync);
  EXPECT_EQ(early.error().message,
            fmt::format("sync error: apply_ops refused the batch from peer '{}': it was pulled after op '{}', but this "
                        "store holds no watermark of that peer, so the ops before that one would be skipped; nothing "
                        "of the batch was applied. Pull from the peer's first op, or store the watermark up to which "
                        "its ops were applied with set_peer_watermark",
                        a.e->actor_id, first.back().op_id));
  EXPECT_EQ(count(b, "oplog"), "0");
  EXPECT_EQ(count(b, "memories"), "0");
  EXPECT_FALSE(stored_mark(b, a.e->actor_id));

  auto one = apply_from(b, a, first, std::nullopt);
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(one->ops_applied, first.size());
  EXPECT_EQ(stored_mark(b, a.e->actor_id), mark_of(first.back()));

  const std::string held = count(b, "oplog");
  auto skip = apply_from(b, a, third, mark_of(second.back()));
  ASSERT_FALSE(skip);
  EXPECT_EQ(skip.error().message,
            fmt::format("sync error: apply_ops refused the batch from peer '{0}': it was pulled after op '{1}', but "
                        "this store has applied that peer's ops up to op '{2}', so the ops between them would be "
                        "skipped; nothing of the batch was applied. Apply the batches pulled before it first, or "
                        "pull again after get_peer_watermark('{0}')",
                        a.e->actor_id, second.back().op_id, first.back().op_id));
  EXPECT_EQ(count(b, "oplog"), held);
  EXPECT_EQ(stored_mark(b, a.e->actor_id), mark_of(first.back()));

  for (const auto* batch : {&second, &third}) {
    const auto& since = batch == &second ? first.back() : second.back();
    auto r = apply_from(b, a, *batch, mark_of(since));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->ops_applied, batch->size());
    EXPECT_EQ(stored_mark(b, a.e->actor_id), mark_of(batch->back()));
  }
  std::vector<std::string> sent;
  for (const auto* batch : {&first, &second, &third})
    for (const OpLogEntry& op : *batch) sent.push_back(op.op_id);
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(b.rows(fmt::format("SELECT op_id FROM oplog WHERE origin_actor = '{}' ORDER BY op_id", a.e->actor_id)),
            sent);
}

// Sending an earlier batch again changes nothing, the watermark included; a pull from an earlier
// watermark that reaches past the stored one applies what is new and moves it to its end.
TEST(PullOrder, AnEarlierBatchSentAgainIsHarmless) {
  LifecycleStore a, b;
  for (int k = 0; k < 4; ++k) a.add(fmt::format("memory {}", k));
  const auto first = pulled_after(a, std::nullopt, 2);
  const auto second = pulled_after(a, mark_of(first.back()), 2);
  ASSERT_TRUE(apply_from(b, a, first, std::nullopt));
  ASSERT_TRUE(apply_from(b, a, second, mark_of(first.back())));
  const auto after_second = stored_mark(b, a.e->actor_id);
  ASSERT_EQ(after_second, mark_of(second.back()));

  struct Case {
    const char* name;
    const std::vector<OpLogEntry>* batch;
    std::optional<PeerWatermark> since;
  };
  const Case kCases[] = {{"the first batch, from the first op", &first, std::nullopt},
                         {"the second batch, after the first", &second, mark_of(first.back())}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = apply_from(b, a, *c.batch, c.since);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, (ApplyOpsResult{0, c.batch->size()}));
    EXPECT_EQ(stored_mark(b, a.e->actor_id), after_second);
  }

  a.add("memory 4");
  const auto wide = pulled_after(a, mark_of(first.back()), 1000);
  auto r = apply_from(b, a, wide, mark_of(first.back()));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->ops_skipped, second.size());
  EXPECT_GT(r->ops_applied, 0u);
  EXPECT_EQ(stored_mark(b, a.e->actor_id), mark_of(wide.back()));
}

// In a mesh a batch from one peer may hold only ops already received through another: applying
// it changes nothing, so it is taken, but the watermark stays where the peer's own ops reached.
// A batch past the watermark with one op that is new here is refused.
TEST(PullOrder, ABatchOfOpsHeldThroughAnotherPeerMovesNoWatermark) {
  LifecycleStore a, b, c;
  for (int k = 0; k < 4; ++k) a.add(fmt::format("memory {}", k));
  const auto everything = pulled_after(a, std::nullopt, 1000);
  ASSERT_TRUE(apply_from(c, a, everything, std::nullopt));
  ASSERT_TRUE(apply_from(b, c, pulled_after(c, std::nullopt, 1000), std::nullopt));

  const auto tail = pulled_after(a, mark_of(everything[1]), 1000);
  auto r = apply_from(b, a, tail, mark_of(everything[1]));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (ApplyOpsResult{0, tail.size()}));
  EXPECT_FALSE(stored_mark(b, a.e->actor_id));

  a.add("memory 4");
  auto refused = apply_from(b, a, pulled_after(a, mark_of(everything[1]), 1000), mark_of(everything[1]));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Sync);
  EXPECT_EQ(b.one("SELECT COUNT(*) FROM memories WHERE text = 'memory 4'"), "0");
}

// The watermark moves op by op with what commits: to the op before a refused one, and past an
// op whose replay runs alone (a forget) in that op's own commit.
TEST(PullOrder, TheWatermarkFollowsTheOpsThatCommitted) {
  LifecycleStore a, b;
  const std::string rid = a.add("to be forgotten");
  ASSERT_TRUE(forget(*a.e, rid));
  auto ops = pulled_after(a, std::nullopt, 1000);
  ASSERT_EQ(ops.back().op_type, "forget");
  auto r = apply_from(b, a, ops, std::nullopt);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(stored_mark(b, a.e->actor_id), mark_of(ops.back()));

  LifecycleStore c;
  a.add("after the forget");
  auto with_bad = pulled_after(a, std::nullopt, 1000);
  const std::size_t bad_idx = with_bad.size() - 1;
  with_bad[bad_idx].payload["importance"] = "high";
  auto refused = apply_from(c, a, with_bad, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(stored_mark(c, a.e->actor_id), mark_of(with_bad[bad_idx - 1]));
}

// A batch longer than the slices apply_ops takes it in is held to the same rules as a short
// one: a refused op in a later slice is named by its place in the whole batch, with the ops
// before it (earlier slices too) applied and the watermark at the op before it; the pull-order
// check finds the stored watermark wherever in the batch it lies.
TEST(PullOrder, ABatchLongerThanASliceIsNumberedAndWatermarkedWhole) {
  LifecycleStore b;
  const std::string peer = "peer-a";
  std::vector<OpLogEntry> ops;
  for (std::size_t k = 0; k < kApplySliceOps + 700; ++k)
    ops.push_back(testing_support::peer_op("record", {{"rid", fmt::format("r{}", k)}, {"text", fmt::format("note {}", k)}},
                                           peer));
  const std::size_t bad_idx = kApplySliceOps + 300;
  std::vector<OpLogEntry> with_bad = ops;
  with_bad[bad_idx].payload["importance"] = "high";
  const PulledFrom first{peer, std::nullopt};
  auto refused = apply_ops(*b.e, with_bad, {}, &first);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find(fmt::format("refused op {} (op_id '{}'", bad_idx, ops[bad_idx].op_id)),
            std::string::npos)
      << refused.error().message;
  EXPECT_EQ(count(b, "memories"), std::to_string(bad_idx));
  EXPECT_EQ(stored_mark(b, peer), mark_of(ops[bad_idx - 1]));

  // The whole batch again, from the first op: the stored watermark lies in its second slice.
  auto r = apply_ops(*b.e, ops, {}, &first);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (ApplyOpsResult{ops.size() - bad_idx, bad_idx}));
  EXPECT_EQ(count(b, "memories"), std::to_string(ops.size()));
  EXPECT_EQ(stored_mark(b, peer), mark_of(ops.back()));
}

// A host that says nothing keeps today's behaviour: no check, the watermark its own to keep.
TEST(PullOrder, WithoutAPeerNothingIsCheckedAndNoWatermarkMoves) {
  LifecycleStore a, b;
  for (int k = 0; k < 4; ++k) a.add(fmt::format("memory {}", k));
  const auto first = pulled_after(a, std::nullopt, 2);
  const auto second = pulled_after(a, mark_of(first.back()), 1000);
  for (const auto* batch : {&second, &first}) {
    auto r = apply_ops(*b.e, *batch);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->ops_applied, batch->size());
  }
  EXPECT_FALSE(stored_mark(b, a.e->actor_id));
}

TEST(PullOrder, WhereTheBatchCameFromIsChecked) {
  LifecycleStore a, b;
  a.add("memory");
  const auto ops = pulled_after(a, std::nullopt, 1000);
  struct Case {
    const char* name;
    PulledFrom from;
    const char* message;
  };
  const Case kCases[] = {
      {"empty peer", {"", std::nullopt}, "invalid input: apply_ops: peer must be a non-empty actor id"},
      {"short hlc", {"p", PeerWatermark{{1, 2, 3}, "op"}}, "invalid input: apply_ops: since's hlc must be 16 bytes, got 3"},
      {"empty op id", {"p", PeerWatermark{testing_support::hlc_bytes(5, 1), ""}},
       "invalid input: apply_ops: since's op_id is empty"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = apply_ops(*b.e, ops, {}, &c.from);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(count(b, "oplog"), "0");
  }
}

}  // namespace
}  // namespace velmoradb
