/*
 * Exercises forget() from the stored row outwards: status, entity and chunk rows, links, the
 * metadata cache, the vector index and the oplog. Each test records memories, calls forget and
 * reads the effects back through SQL and the in-memory structures. A result has two layers, an
 * error or a bool, where true means this call did the forgetting and false means there was nothing
 * left to do. The later tests inject faults or prepare half-finished state to show that a forget
 * takes effect as a whole and logs one op.
 */
#include "engine/lifecycle/forget.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/memory_rows/memory.hpp"
#include "engine/lifecycle/links.hpp"
#include "engine/background/state/reembed_state.hpp"
#include "engine/ops/memory_ops.hpp"
#include "support/lifecycle_store.hpp"
#include "vector/delta_index.hpp"

namespace velmoradb {
namespace {

using nlohmann::json;
using testing_support::FixedClock;
using testing_support::LifecycleStore;

// Clears the fault hook however the test ends.
struct ForgetFault {
  // Step 0 disarms the hook, which is why the destructor passes it. The hook lies outside this
  // object, so without the reset a failed assertion could leave it armed for later tests.
  explicit ForgetFault(int step) { fail_forget_step_for_test(step); }
  ~ForgetFault() { fail_forget_step_for_test(0); }
};

bool vector_live(const LifecycleStore& s, const std::string& key) {
  bool live = false;
  // The last entry for the key decides: a published entry followed by a tombstone for the same rid
  // yields false. A key with no entry also yields false.
  for (const DeltaEntry& d : s.e->current_search_state()->index->entries_snapshot())
    if (d.rid == key) live = d.published && !d.tombstone;
  return live;
}

TEST(Forget, TrueThenFalseWithTombstoneOpAndCleanup) {
  FixedClock clock(1'800'000'000.25);
  LifecycleStore s;
  const std::string rid = s.add("to forget");
  s.exec("INSERT INTO memory_entities (memory_rid, entity_name) VALUES ('" + rid + "', 'someone')");
  s.exec("INSERT INTO memory_chunks (rid, chunk_idx, embedding) VALUES ('" + rid +
         "', 1, x'0000803f0000803f0000803f0000803f')");
  // Checked before the forget as well, so that the later "gone" checks prove a change rather than
  // an entry that never existed.
  ASSERT_TRUE(s.e->meta_cache.get(rid));
  ASSERT_TRUE(vector_live(s, rid));

  auto first = forget(*s.e, rid);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(*first);
  // The status and timestamp come from this call, with updated_at equal to the pinned clock; the
  // trailing 1 says that no reason was stored.
  EXPECT_EQ(s.one("SELECT consolidation_status, updated_at, tombstone_reason IS NULL FROM memories WHERE rid = '" +
                  rid + "'"),
            "tombstoned|1800000000.25|1");
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM memory_entities"), "0");
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM memory_chunks"), "0");
  EXPECT_FALSE(s.e->meta_cache.get(rid));
  EXPECT_FALSE(vector_live(s, rid));
  // The payload is compared as exact text, so key order and the explicit null matter. The time is
  // the row's updated_at in whole microseconds: 1800000000.25 * 1,000,000 = 1800000000250000.
  EXPECT_EQ(s.rows("SELECT payload FROM oplog WHERE op_type = 'forget'"),
            (std::vector<std::string>{"{\"reason\":null,\"rid\":\"" + rid + "\",\"updated_at_unix_micros\":1800000000250000}"}));

  // Repeating the call, or naming an unknown rid, succeeds with false instead of failing, and
  // neither adds an op: the count below stays at 1.
  auto second = forget(*s.e, rid);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  auto unknown = forget(*s.e, "no-such-rid");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM oplog WHERE op_type = 'forget'"), "1");
  // The row and its content stay.
  auto m = get_memory(*s.e, rid);
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->text, "to forget");
}

// A record already merged away is not treated as already forgotten; the call still returns true.
TEST(Forget, ConsolidatedRecordIsForgotten) {
  LifecycleStore s;
  const std::string rid = s.add("merged");
  s.exec("UPDATE memories SET consolidation_status = 'consolidated' WHERE rid = '" + rid + "'");
  auto r = forget(*s.e, rid);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
}

TEST(Forget, ActiveLinksBreakOnTheirForgottenSide) {
  LifecycleStore s;
  const std::string a = s.add("a"), b = s.add("b"), c = s.add("c");
  const LinkType supports = LinkType::named(LinkKind::Supports);
  // The first argument is the source, so `a` is the source of this link and the target of the next
  // one. Forgetting `a` must therefore give the two links different broken statuses.
  auto ab = link(*s.e, a, LinkSpec{b, supports});
  auto ca = link(*s.e, c, LinkSpec{a, supports});
  ASSERT_TRUE(ab && ca);
  // A self-link cannot be made through link(); one left by older data still breaks once.
  s.exec("INSERT INTO record_links (link_id, source_rid, target_rid, link_type, status, selection_state, created_at, "
         "hlc, origin_actor) VALUES ('self', '" + a + "', '" + a + "', 'supports', 'active', 'selected', 1, x'00', 'x')");
  auto r = forget(*s.e, a);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(s.one("SELECT status FROM record_links WHERE link_id = '" + *ab + "'"), "broken_source_forgotten");
  EXPECT_EQ(s.one("SELECT status FROM record_links WHERE link_id = '" + *ca + "'"), "broken_target_forgotten");
  // `a` is on both sides here, and the source side wins; the target pass must not overwrite the
  // status.
  EXPECT_EQ(s.one("SELECT status FROM record_links WHERE link_id = 'self'"), "broken_source_forgotten");
}

TEST(Forget, DeferredDuringReembedCutover) {
  LifecycleStore s;
  const std::string rid = s.add("stays");
  {
    // The block limits how long the cutover is held. While it lasts, forget reports an error
    // naming the rid instead of changing the row, and the checks after the block confirm that row
    // and vector are untouched.
    CutoverHoldForTest hold = s.e->reembed_gate->hold_cutover_for_test();
    auto r = forget(*s.e, rid);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::ForgetDeferredDuringReembed);
    EXPECT_NE(r.error().message.find("forget(" + rid + ") deferred"), std::string::npos);
  }
  EXPECT_EQ(s.one("SELECT consolidation_status FROM memories WHERE rid = '" + rid + "'"), "active");
  EXPECT_TRUE(vector_live(s, rid));
}

// A failure at any step leaves nothing of the forget: the memory stays live and searchable, and
// a retry forgets it whole, with its op.
TEST(Forget, AFailurePartWayLeavesNothingAndARetryForgetsWhole) {
  // Each step gets its own store, so that what one failure leaves behind cannot affect the next.
  for (int step : {1, 2, 3}) {
    SCOPED_TRACE(step);
    LifecycleStore s;
    const std::string a = s.add("a"), b = s.add("b");
    s.exec("INSERT INTO memory_entities (memory_rid, entity_name) VALUES ('" + a + "', 'someone')");
    auto ab = link(*s.e, a, LinkSpec{b, LinkType::named(LinkKind::Supports)});
    ASSERT_TRUE(ab);
    {
      // The inner scope disarms the fault before the retry; otherwise the retry would fail at the
      // same step.
      ForgetFault fault(step);
      auto failed = forget(*s.e, a);
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().kind, ErrorKind::Database);
    }
    EXPECT_EQ(s.one("SELECT consolidation_status FROM memories WHERE rid = '" + a + "'"), "active");
    EXPECT_EQ(s.one("SELECT COUNT(*) FROM memory_entities"), "1");
    EXPECT_EQ(s.one("SELECT status FROM record_links WHERE link_id = '" + *ab + "'"), "active");
    EXPECT_EQ(s.one("SELECT COUNT(*) FROM oplog WHERE op_type = 'forget'"), "0");
    // Cache and index live outside the SQL tables, so a database rollback alone would not restore
    // them; they must not have changed before the failure.
    EXPECT_TRUE(s.e->meta_cache.get(a));
    EXPECT_TRUE(vector_live(s, a));
    auto retry = forget(*s.e, a);
    ASSERT_TRUE(retry) << retry.error().message;
    EXPECT_TRUE(*retry);
    EXPECT_EQ(s.one("SELECT COUNT(*) FROM memory_entities"), "0");
    EXPECT_EQ(s.one("SELECT status FROM record_links WHERE link_id = '" + *ab + "'"), "broken_source_forgotten");
    EXPECT_EQ(s.one("SELECT COUNT(*) FROM oplog WHERE op_type = 'forget'"), "1");
    EXPECT_FALSE(vector_live(s, a));
    // One more call finds the work complete, returns false and leaves the single op alone, so the
    // failed attempt and the retry together log once.
    auto done = forget(*s.e, a);
    ASSERT_TRUE(done);
    EXPECT_FALSE(*done);
    EXPECT_EQ(s.one("SELECT COUNT(*) FROM oplog WHERE op_type = 'forget'"), "1");
  }
}

// A store written by a version whose forget committed its steps one by one may hold a tombstone
// without its op: the next forget finishes it and tells peers.
TEST(Forget, ATombstoneLeftWithoutItsOpIsFinishedByTheNextForget) {
  LifecycleStore s;
  const std::string a = s.add("a"), b = s.add("b");
  auto ab = link(*s.e, a, LinkSpec{b, LinkType::named(LinkKind::Supports)});
  ASSERT_TRUE(ab);
  // Setting only the status leaves the link active and the oplog without an op. forget returns
  // true for this row, while a fully forgotten one returns false, so the status alone cannot
  // decide the answer.
  s.exec("UPDATE memories SET consolidation_status = 'tombstoned' WHERE rid = '" + a + "'");
  auto finished = forget(*s.e, a);
  ASSERT_TRUE(finished) << finished.error().message;
  EXPECT_TRUE(*finished);
  EXPECT_EQ(s.one("SELECT status FROM record_links WHERE link_id = '" + *ab + "'"), "broken_source_forgotten");
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM oplog WHERE op_type = 'forget'"), "1");
}

}  // namespace
}  // namespace velmoradb
