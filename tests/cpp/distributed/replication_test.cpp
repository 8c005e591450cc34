#include "distributed/replication.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/compression.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "cognition/trigger_log.hpp"
#include "distributed/hlc_receive.hpp"
#include "distributed/replicated_ops.hpp"
#include "engine/background/drain.hpp"
#include "engine/background/state/reembed_state.hpp"
#include "engine/conflicts/conflict.hpp"
#include "engine/conflicts/conflict_resolve.hpp"
#include "engine/graph/graph_ops.hpp"
#include "engine/lifecycle/correction.hpp"
#include "engine/lifecycle/forget.hpp"
#include "engine/memory_rows/memory.hpp"
#include "engine/lifecycle/links.hpp"
#include "engine/index/search_state.hpp"
#include "engine/store/sealing.hpp"
#include "vector/delta_index.hpp"
#include "engine/write/record.hpp"
#include "support/fake_embedder.hpp"
#include "support/cognition_store.hpp"
#include "support/lifecycle_store.hpp"
#include "support/peer_ops.hpp"

namespace velmoradb {
namespace {

using nlohmann::json;
using testing_support::LifecycleStore;

using testing_support::hlc_bytes;
using testing_support::peer_op;

std::vector<OpLogEntry> extract(VelmoraDB& e, ExtractRequest req = {}) {
  auto w = e.lock_writer();
  auto ops = extract_ops_since(w, e.cipher_ptr(), req);
  EXPECT_TRUE(ops) << ops.error().message;
  return ops ? *ops : std::vector<OpLogEntry>{};
}

ApplyOpsResult apply_batch(VelmoraDB& e, const std::vector<OpLogEntry>& ops) {
  auto r = apply_ops(e, ops);
  EXPECT_TRUE(r) << r.error().message;
  return r ? *r : ApplyOpsResult{};
}

std::size_t count(const LifecycleStore& s, const std::string& sql) { return std::stoul(s.one(sql)); }

// --- the clock's receive rule ---

TEST(HlcReceive, Table) {
  struct Case {
    const char* name;
    Hlc remote;
    std::uint64_t now;
    Hlc want;
  };
  const Case kCases[] = {
      {"equal walls, remote counter higher", {1000, 9, 3}, 900, {1000, 10, 1}},
      {"local wall ahead", {999, 9, 3}, 900, {1000, 6, 1}},
      {"remote wall ahead", {2000, 9, 3}, 900, {2000, 10, 1}},
      {"now ahead of both", {1500, 9, 3}, 3000, {3000, 0, 1}},
      {"remote at now", {3000, 7, 3}, 3000, {3000, 8, 1}},
      {"all equal walls, local counter higher", {1000, 2, 3}, 1000, {1000, 6, 1}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HlcClock clock(1);
    (void)clock.tick_at(1000);
    for (int i = 0; i < 5; ++i) (void)clock.tick_at(1000);  // last (1000, 5, 1)
    ASSERT_EQ(clock.last(), (Hlc{1000, 5, 1}));
    EXPECT_EQ(hlc_receive_at(clock, c.remote, c.now), c.want);
    const Hlc next = clock.tick_at(c.now);
    EXPECT_GT(std::pair(next.wall, next.counter), std::pair(c.remote.wall, c.remote.counter));
    EXPECT_GT(next, (Hlc{1000, 5, 1}));
  }
}

TEST(HlcReceive, CounterNeverWraps) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  // Remote at the counter's top on the local wall, local at the top, remote ahead at the top.
  EXPECT_EQ(hlc_receive_rule({1000, 3, 1}, 1, {1000, kMax, 2}, 900), (Hlc{1001, 0, 1}));
  EXPECT_EQ(hlc_receive_rule({1000, kMax, 1}, 1, {10, 0, 2}, 900), (Hlc{1001, 0, 1}));
  EXPECT_EQ(hlc_receive_rule({1000, 0, 1}, 1, {5000, kMax, 2}, 900), (Hlc{5001, 0, 1}));
  constexpr std::uint64_t kWallMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(hlc_receive_rule({kWallMax, kMax, 1}, 1, {kWallMax, kMax, 2}, 0), (Hlc{kWallMax, kMax, 1}));
}

// --- extraction ---

// A store whose op-log holds hand-written rows, appended in the given order.
struct OplogRow {
  std::string op_id;
  std::string op_type = "think";
  std::optional<std::vector<std::uint8_t>> hlc;
  std::string origin = "a";
  std::string payload = "{}";
};

void insert_rows(LifecycleStore& s, const std::vector<OplogRow>& rows) {
  auto w = s.e->lock_writer();
  for (const OplogRow& r : rows) {
    auto st = w->prepare(
        "INSERT INTO oplog (op_id, op_type, timestamp, payload, actor_id, hlc, origin_actor) VALUES (?1, ?2, 1.0, "
        "?3, ?4, ?5, ?4)");
    ASSERT_TRUE(st);
    st->bind(1, r.op_id).bind(2, r.op_type).bind(3, r.payload).bind(4, r.origin);
    if (r.hlc) st->bind_blob(5, *r.hlc);
    else st->bind(5, nullptr);
    ASSERT_TRUE(st->exec());
  }
}

std::vector<std::string> ids(const std::vector<OpLogEntry>& ops) {
  std::vector<std::string> out;
  for (const OpLogEntry& op : ops) out.push_back(op.op_id);
  return out;
}

TEST(ExtractOpsSince, WatermarksSelectionAndLimits) {
  LifecycleStore s;
  const auto h = hlc_bytes(5000, 0);
  insert_rows(s, {{"A", "think", h, "a"},
                  {"B", "think", h, "b"},
                  {"C", "think", h, "a"},
                  {"D", "think", hlc_bytes(6000, 0), "b"},
                  {"N", "think", std::nullopt, "a"},
                  {"M", "materialize_record_post", hlc_bytes(7000, 0), "a"}});
  struct Case {
    const char* name;
    ExtractRequest req;
    std::vector<std::string> want;
  };
  const std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();
  const Case kCases[] = {
      {"from the start", {}, {"A", "B", "C", "D"}},
      {"(H,B) excludes (H,A), includes (H,C)", {h, "B", std::nullopt, 1000}, {"C", "D"}},
      {"hlc alone skips its equals", {h, std::nullopt, std::nullopt, 1000}, {"D"}},
      {"op id alone", {std::nullopt, "A", std::nullopt, 1000}, {"B", "C", "D"}},
      {"at the newest row", {hlc_bytes(6000, 0), "D", std::nullopt, 1000}, {}},
      {"exclude actor", {std::nullopt, std::nullopt, std::string("a"), 1000}, {"B", "D"}},
      {"limit 0", {std::nullopt, std::nullopt, std::nullopt, 0}, {}},
      {"limit 3", {std::nullopt, std::nullopt, std::nullopt, 3}, {"A", "B", "C"}},
      {"limit at 2^64-1 is no bound", {std::nullopt, std::nullopt, std::nullopt, kHuge}, {"A", "B", "C", "D"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(extract(*s.e, c.req)), c.want);
  }
}

// A watermark naming an op this log never held names no place in it: the pull fails with an
// error naming it, rather than resume after the op's clock value (which a forged op sets up to
// the drift bound ahead, hiding every op written below it) or return nothing for good.
TEST(ExtractOpsSince, AnOpIdThisLogNeverHeldIsAnError) {
  LifecycleStore s;
  insert_rows(s, {{"A", "think", hlc_bytes(5000, 0)}, {"B", "think", hlc_bytes(6000, 0)}});
  for (const std::optional<std::vector<std::uint8_t>>& hlc :
       {std::optional<std::vector<std::uint8_t>>{}, std::optional(hlc_bytes(5500, 0))}) {
    SCOPED_TRACE(hlc ? "with its hlc" : "alone");
    auto w = s.e->lock_writer();
    auto r = extract_ops_since(w, nullptr, {hlc, std::string("forged"), std::nullopt, 1000});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Sync);
    EXPECT_NE(r.error().message.find("op 'forged' is not in this store's op-log"), std::string::npos)
        << r.error().message;
    EXPECT_NE(r.error().message.find("Pull from the first op"), std::string::npos) << r.error().message;
  }
}

TEST(ExtractOpsSince, ReceiptOrderHandsOnOpsBelowTheWatermark) {
  // A row received late with an old clock value still comes after a watermark taken earlier.
  LifecycleStore s;
  insert_rows(s, {{"X", "think", hlc_bytes(9000, 0)}});
  const auto first = extract(*s.e);
  ASSERT_EQ(first.size(), 1u);
  insert_rows(s, {{"OLD", "think", hlc_bytes(1000, 0)}});
  EXPECT_EQ(ids(extract(*s.e, {first.back().hlc, first.back().op_id, std::nullopt, 1000})),
            std::vector<std::string>{"OLD"});
}

TEST(ExtractOpsSince, PayloadThatCannotBeReadFailsTheExtraction) {
  {
    LifecycleStore s;
    insert_rows(s, {{"J", "think", hlc_bytes(1, 0), "a", "{not json"}});
    auto w = s.e->lock_writer();
    auto r = extract_ops_since(w, nullptr, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Serialization);
    EXPECT_NE(r.error().message.find("J"), std::string::npos);
  }
  {
    LifecycleStore s(true);
    insert_rows(s, {{"K", "think", hlc_bytes(1, 0), "a", "ENCv1:bm90IHNlYWxlZA=="}});
    auto w = s.e->lock_writer();
    auto r = extract_ops_since(w, s.e->cipher_ptr(), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Encryption);
    EXPECT_NE(r.error().message.find("K"), std::string::npos);
  }
}

TEST(ExtractOpsSince, EncryptedStoresExchangeOpenPayloads) {
  LifecycleStore a(true), b(true);
  const std::string rid = a.add("sealed at rest");
  const auto ops = extract(*a.e);
  ASSERT_FALSE(ops.empty());
  EXPECT_EQ(ops.front().payload.at("rid"), rid);
  EXPECT_EQ(apply_batch(*b.e, ops).ops_applied, ops.size());
  EXPECT_EQ(b.one("SELECT substr(payload, 1, 6) FROM oplog WHERE op_type = 'record'"), "ENCv1:");
  auto got = extract(*b.e);
  ASSERT_EQ(got.size(), ops.size());
  EXPECT_EQ(got.front().payload, ops.front().payload);
  auto row = fetch_record_row(*b.e, rid);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->text, "sealed at rest");
}

// --- applying ---

// A received record's extraction runs before apply_ops returns, as a record_batch's does, in the
// transaction of the run that inserts it: no post-record row is queued or left for the
// materializers, and it links and names what the origin's own materializer drain does from the
// same records, a record forgotten in the same batch included (its names stay, unlinked).
// Mention counts are left out: they count the links the extraction found new, and the mention
// pass may have made one first. The batch is applied whole and one op at a time: the
// extraction of a slice is worked out before its first run, against a graph that runs later
// in it change.
TEST(ApplyOps, ReceivedRecordsAreExtractedBeforeTheCallReturns) {
  LifecycleStore source;
  const std::string kept = source.add("Kim joined Lumen Labs in Oslo");
  source.add("Lumen Labs hired Priya");
  source.add("Priya met Kim in Bergen");
  const std::string gone = source.add("Orbit Works moved to Bergen");
  auto forgotten = forget(*source.e, gone);
  ASSERT_TRUE(forgotten && *forgotten);
  const std::vector<OpLogEntry> ops = extract(*source.e);
  // The reference: the origin, its records extracted by the materializers' arm afterwards.
  ASSERT_TRUE(drain_pending_ops(*source.e, 1000));

  LifecycleStore whole, one_by_one;
  EXPECT_EQ(apply_batch(*whole.e, ops).ops_applied, ops.size());
  for (const OpLogEntry& op : ops) EXPECT_EQ(apply_batch(*one_by_one.e, {op}).ops_applied, 1u);
  constexpr const char* kPending = "SELECT COUNT(*) FROM oplog WHERE applied = 0";
  constexpr const char* kPosts = "SELECT COUNT(*) FROM oplog WHERE op_type LIKE 'materialize%'";
  for (LifecycleStore* s : {&whole, &one_by_one}) {
    EXPECT_EQ(count(*s, kPending), 0u);
    EXPECT_EQ(count(*s, kPosts), 0u);
    EXPECT_EQ(s->e->pending_ops.load(), 0u);
    EXPECT_GT(count(*s, "SELECT COUNT(*) FROM memory_entities WHERE memory_rid = '" + kept + "'"), 0u);
  }
  for (const char* sql : {"SELECT memory_rid || '|' || entity_name FROM memory_entities ORDER BY 1",
                          "SELECT name || '|' || entity_type FROM entities ORDER BY 1",
                          "SELECT src || '|' || rel_type || '|' || dst FROM edges ORDER BY 1",
                          "SELECT src || '|' || rel_type || '|' || dst || '|' || source_memory_rid FROM claims ORDER BY 1"}) {
    SCOPED_TRACE(sql);
    EXPECT_FALSE(source.rows(sql).empty());
    EXPECT_EQ(whole.rows(sql), source.rows(sql));
    EXPECT_EQ(one_by_one.rows(sql), source.rows(sql));
  }
}

// The extraction rows a received record leaves, and what is left for the materializers.
std::vector<std::string> extraction_state(const LifecycleStore& s) {
  std::vector<std::string> out;
  for (const char* sql : {"SELECT memory_rid || '|' || entity_name FROM memory_entities ORDER BY 1",
                          "SELECT name || '|' || entity_type FROM entities ORDER BY 1",
                          "SELECT src || '|' || rel_type || '|' || dst || '|' || source_memory_rid FROM claims ORDER BY 1",
                          "SELECT rid || '|' || consolidation_status || '|' || COALESCE(consolidated_into, '') || '|' || "
                          "text FROM memories ORDER BY 1",
                          "SELECT op_type || '|' || applied FROM oplog WHERE op_type LIKE 'materialize%' ORDER BY 1"}) {
    out.push_back(sql);
    for (std::string& row : s.rows(sql)) out.push_back(std::move(row));
  }
  return out;
}

// A re-sent or overlapping pull extracts only the records the store does not hold yet: the
// ones it holds are skipped before their extraction is worked out, and the store ends as the
// first batch left it.
TEST(ApplyOps, ARecordHeldAlreadyIsNotExtractedAgain) {
  LifecycleStore source;
  source.add("Kim joined Lumen Labs in Oslo");
  source.add("Lumen Labs hired Priya");
  const std::vector<OpLogEntry> first = extract(*source.e);
  source.add("Priya met Kim in Bergen");
  const std::vector<OpLogEntry> overlapping = extract(*source.e);
  ASSERT_EQ(overlapping.size(), first.size() + 1);

  LifecycleStore s;
  std::uint64_t before = received_texts_extracted_for_test();
  EXPECT_EQ(apply_batch(*s.e, first).ops_applied, first.size());
  EXPECT_EQ(received_texts_extracted_for_test() - before, 2u);
  const std::vector<std::string> applied = extraction_state(s);

  before = received_texts_extracted_for_test();
  const ApplyOpsResult again = apply_batch(*s.e, first);
  EXPECT_EQ(again.ops_applied, 0u);
  EXPECT_EQ(again.ops_skipped, first.size());
  EXPECT_EQ(received_texts_extracted_for_test() - before, 0u);
  EXPECT_EQ(extraction_state(s), applied);

  before = received_texts_extracted_for_test();
  const ApplyOpsResult more = apply_batch(*s.e, overlapping);
  EXPECT_EQ(more.ops_applied, 1u);
  EXPECT_EQ(more.ops_skipped, first.size());
  EXPECT_EQ(received_texts_extracted_for_test() - before, 1u);
  LifecycleStore whole;
  EXPECT_EQ(apply_batch(*whole.e, overlapping).ops_applied, overlapping.size());
  EXPECT_EQ(extraction_state(s), extraction_state(whole));
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM oplog WHERE applied = 0"), 0u);
}

// A consolidation or split of a record replayed in the record's own run retires it (its text
// kept): its extraction is written as it stands, as for one received alone.
TEST(ApplyOps, ARecordRetiredInItsOwnRunIsExtractedAsWhenReceivedAlone) {
  const std::vector<OpLogEntry> ops = {
      peer_op("record", {{"rid", "m1"}, {"text", "Kim joined Lumen Labs in Oslo"}}),
      peer_op("record", {{"rid", "m2"}, {"text", "Lumen Labs hired Priya"}}),
      peer_op("record", {{"rid", "m3"}, {"text", "Priya met Kim in Bergen"}}),
      peer_op("consolidate",
              {{"consolidated_rid", "c"}, {"source_rids", {"m1", "m2"}}, {"text", "Kim and Priya at Lumen Labs"}}),
      peer_op("episode_split", {{"rid", "m3"}, {"updated_at", 30.0}}),
  };
  LifecycleStore whole, one_by_one;
  EXPECT_EQ(apply_batch(*whole.e, ops).ops_applied, ops.size());
  for (const OpLogEntry& op : ops) EXPECT_EQ(apply_batch(*one_by_one.e, {op}).ops_applied, 1u);
  // A batch of a consolidation alone runs no mention pass: a later record's batch links the
  // consolidated memory's names on both stores.
  for (LifecycleStore* s : {&whole, &one_by_one})
    EXPECT_EQ(apply_batch(*s->e, {peer_op("record", {{"rid", "m4"}, {"text", "a quiet day"}})}).ops_applied, 1u);
  ASSERT_TRUE(drain_pending_ops(*whole.e, 1000));
  ASSERT_TRUE(drain_pending_ops(*one_by_one.e, 1000));
  const std::vector<std::string> got = extraction_state(whole);
  EXPECT_EQ(got, extraction_state(one_by_one));
  for (const char* rid : {"m1", "m2", "m3"})
    EXPECT_GT(count(whole, fmt::format("SELECT COUNT(*) FROM memory_entities WHERE memory_rid = '{}'", rid)), 0u)
        << rid;
  EXPECT_EQ(count(whole, "SELECT COUNT(*) FROM memories WHERE consolidation_status = 'consolidated'"), 3u);
}

TEST(ApplyOps, SecondDeliveryIsSkippedAndChangesNothing) {
  LifecycleStore a, b;
  a.add("one");
  a.add("two");
  const auto ops = extract(*a.e);
  ASSERT_GE(ops.size(), 2u);
  EXPECT_EQ(apply_batch(*b.e, ops), (ApplyOpsResult{ops.size(), 0}));
  const std::string before = b.one("SELECT group_concat(rid || text, ',') FROM memories");
  EXPECT_EQ(apply_batch(*b.e, ops), (ApplyOpsResult{0, ops.size()}));
  EXPECT_EQ(b.one("SELECT group_concat(rid || text, ',') FROM memories"), before);
  std::vector<OpLogEntry> twice{ops.front(), ops.front()};
  LifecycleStore c;
  EXPECT_EQ(apply_batch(*c.e, twice), (ApplyOpsResult{1, 1}));
  EXPECT_EQ(apply_batch(*c.e, {}), (ApplyOpsResult{0, 0}));
}

TEST(ApplyOps, SingleWriterRuleCoversEveryOpTypeThatChangesRows) {
  LifecycleStore s;
  s.exec("INSERT INTO meta (key, value) VALUES ('authoritative_origin_actor', 'A')");
  const auto relate = peer_op("relate", {{"src", "x"}, {"dst", "y"}, {"rel_type", "knows"}}, "B");
  const auto record = peer_op("record", {{"rid", "r1"}, {"text", "t"}}, "A");
  auto r = apply_ops(*s.e, {record, relate});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::NonAuthoritativeOrigin);
  EXPECT_EQ(r.error().message,
            "replicated `relate` op rejected: origin 'B' is not the authoritative origin 'A' (single-writer Item 4a; "
            "multi-origin is v0.11 Item 4b)");
  // The ops before the refused one are applied.
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM memories"), 1u);
  EXPECT_EQ(apply_batch(*s.e, {record}).ops_skipped, 1u);
  const std::vector<std::pair<const char*, json>> kChanging = {
      {"record", {{"rid", "r2"}, {"text", "t"}}},
      {"record_with_rid", {{"rid", "r2"}, {"text", "t"}}},
      {"correct", {{"rid", "r1"}, {"new_importance", 0.1}}},
      {"forget", {{"rid", "r1"}}},
      {"consolidate", {{"consolidated_rid", "c"}, {"source_rids", {"r1"}}}},
      {"link", {{"source_rid", "r1"}, {"target_rid", "r1x"}, {"link_type", "supports"}}},
      {"unlink", {{"source_rid", "r1"}, {"target_rid", "r1x"}, {"link_type", "supports"}}},
      {"episode_split", {{"rid", "r1"}}},
      {"conflict_detect", {{"conflict_id", "c1"}}},
      {"conflict_resolve", {{"conflict_id", "c1"}}},
      {"trigger_fire", {{"trigger_id", "t1"}}},
      {"trigger_dismiss", {{"trigger_id", "t1"}, {"dismissed_at", 2.0}}},
      {"pattern_upsert", {{"pattern_id", "p1"}}},
  };
  for (const auto& [type, payload] : kChanging) {
    SCOPED_TRACE(type);
    auto refused = apply_ops(*s.e, {peer_op(type, payload, "B")});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::NonAuthoritativeOrigin);
  }
  // What a reader writes when it recalls or thinks changes nothing here: stored and passed on
  // from any origin, so a chain writer -> reader -> reader keeps carrying the writer's ops.
  const auto reinforce = peer_op("reinforce", {{"rids", {"r1"}}}, "B");
  const auto think = peer_op("think", json::object(), "B");
  const auto custom = peer_op("host_event", json::object(), "B");
  const auto later = peer_op("record", {{"rid", "r3"}, {"text", "later"}}, "A");
  EXPECT_EQ(apply_batch(*s.e, {reinforce, think, custom, later}), (ApplyOpsResult{4, 0}));
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM memories"), 2u);
}

TEST(ApplyOps, OneBadOpIsRefusedWithTheOpsAfterIt) {
  const std::uint64_t now = hlc_wall_now_ms();
  auto with = [](OpLogEntry op, auto&& edit) {
    edit(op);
    return op;
  };
  const OpLogEntry good = peer_op("record", {{"rid", "fine"}, {"text", "ok"}});
  struct Case {
    const char* name;
    OpLogEntry bad;
    const char* says;
  };
  const std::vector<Case> kCases = {
      {"empty op type", with(good, [](OpLogEntry& o) { o.op_type.clear(); }), "op_type is empty"},
      {"local work item", with(good, [](OpLogEntry& o) { o.op_type = "materialize_record_post"; }), "never leave"},
      {"8-byte hlc", with(good, [](OpLogEntry& o) { o.hlc.resize(8); }), "16 bytes, got 8"},
      {"clock far ahead", with(good, [&](OpLogEntry& o) { o.hlc = hlc_bytes(now + 3600 * 1000, 0); }), "ahead"},
      {"payload not an object", with(good, [](OpLogEntry& o) { o.payload = json::array(); }), "not a JSON object"},
      {"record without rid", with(good, [](OpLogEntry& o) { o.payload.erase("rid"); }), "'rid'"},
      {"link without target", peer_op("link", {{"source_rid", "a"}, {"link_type", "advances"}}), "'target_rid'"},
      {"empty op id", with(good, [](OpLogEntry& o) { o.op_id.clear(); }), "op_id is empty"},
      {"embedding without hash", with(good, [](OpLogEntry& o) { o.embedding = std::vector<std::uint8_t>(16, 0); }),
       "without its embedding_hash"},
      {"embedding not matching its hash",
       with(good,
            [](OpLogEntry& o) {
              o.embedding = std::vector<std::uint8_t>(16, 0);
              o.embedding_hash = std::vector<std::uint8_t>(32, 0);
            }),
       "does not match"},
      {"consolidate without sources", peer_op("consolidate", {{"consolidated_rid", "c"}}), "source_rids"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LifecycleStore s;
    auto r = apply_ops(*s.e, {peer_op("record", {{"rid", "first"}, {"text", "x"}}), c.bad,
                              peer_op("record", {{"rid", "later"}, {"text", "y"}})});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
    EXPECT_NE(r.error().message.find("refused op 1"), std::string::npos) << r.error().message;
    EXPECT_NE(r.error().message.find(c.says), std::string::npos) << r.error().message;
    // The op before it is applied and stored; the refused one and those after it are not, and
    // the clock took nothing from them.
    EXPECT_EQ(s.rows("SELECT rid FROM memories"), std::vector<std::string>{"first"});
    EXPECT_EQ(count(s, "SELECT COUNT(*) FROM oplog WHERE applied = 1 AND op_type NOT LIKE 'materialize%'"), 1u);
    EXPECT_LT(s.e->hlc.last().wall, now + 60 * 1000);
  }
}

TEST(ApplyOps, AFailingOpLeavesNothingOfItselfAndKeepsTheOpsBefore) {
  LifecycleStore s;
  s.exec("CREATE TRIGGER refuse_boom BEFORE INSERT ON trigger_source_rids WHEN new.rid = 'boom' BEGIN "
         "SELECT RAISE(ABORT, 'refused for test'); END");
  const std::vector<OpLogEntry> batch = {
      peer_op("record", {{"rid", "before"}, {"text", "b"}}),
      peer_op("trigger_fire", {{"trigger_id", "t"}, {"source_rids", json::array({"ok", "boom"})}}),
      peer_op("record", {{"rid", "after"}, {"text", "a"}}),
  };
  auto r = apply_ops(*s.e, batch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Database);
  // A failure that is no refusal names the op all the same, and keeps its own text.
  EXPECT_TRUE(r.error().message.starts_with("database error: ")) << r.error().message;
  EXPECT_NE(r.error().message.find("refused for test"), std::string::npos) << r.error().message;
  EXPECT_NE(r.error().message.find("apply_ops stopped at op 1 (op_id '" + batch[1].op_id + "', op_type 'trigger_fire')"),
            std::string::npos)
      << r.error().message;
  EXPECT_EQ(s.rows("SELECT rid FROM memories"), std::vector<std::string>{"before"});
  EXPECT_TRUE(s.e->meta_cache.get("before"));
  // The failing op's first rows (the trigger, its first source) went with it.
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM trigger_log"), 0u);
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM trigger_source_rids"), 0u);
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM oplog WHERE applied = 1 AND op_type NOT LIKE 'materialize%'"), 1u);
  s.exec("DROP TRIGGER refuse_boom");
  EXPECT_EQ(apply_batch(*s.e, batch), (ApplyOpsResult{2, 1}));
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM trigger_source_rids"), 2u);
}

// A run's received memories get their full-text rows together before its commit; the index
// must end as the insert trigger would leave it, whatever ops the run mixes in (a consolidation
// inserts a memory of its own, a forget runs alone) and when a failing op sends the run back.
TEST(ApplyOps, ReceivedMemoriesReachTheFullTextIndexWhateverTheRunHolds) {
  LifecycleStore s;
  s.exec("CREATE TRIGGER refuse_boom BEFORE INSERT ON trigger_source_rids WHEN new.rid = 'boom' BEGIN "
         "SELECT RAISE(ABORT, 'refused for test'); END");
  const std::vector<OpLogEntry> batch = {
      peer_op("record", {{"rid", "m1"}, {"text", "the lighthouse keeper"}}),
      peer_op("record", {{"rid", "m2"}, {"text", "a harbour pilot"}}),
      peer_op("consolidate",
              {{"consolidated_rid", "c"}, {"source_rids", {"m1", "m2"}}, {"text", "lighthouse and harbour"}}),
      peer_op("record_with_rid", {{"rid", "m3"}, {"text", "a quiet lighthouse"}}),
      peer_op("forget", {{"rid", "m2"}}),
      peer_op("record", {{"rid", "m4"}, {"text", "fog over the harbour"}}),
      peer_op("trigger_fire", {{"trigger_id", "t"}, {"source_rids", json::array({"boom"})}}),
      peer_op("record", {{"rid", "m5"}, {"text", "never applied lighthouse"}}),
  };
  auto r = apply_ops(*s.e, batch);
  ASSERT_FALSE(r);
  const auto matches = [&](const char* word) {
    return s.rows(fmt::format("SELECT m.rid FROM memories_fts f JOIN memories m ON m.rowid = f.rowid WHERE "
                              "memories_fts MATCH '{}' ORDER BY m.rid",
                              word));
  };
  const auto index_agrees = [&] {
    s.exec("INSERT INTO memories_fts(memories_fts, rank) VALUES ('integrity-check', 1)");
    EXPECT_EQ(count(s, "SELECT COUNT(*) FROM memories_fts_hold"), 0u) << "a hold never commits";
  };
  EXPECT_EQ(matches("lighthouse"), (std::vector<std::string>{"c", "m1", "m3"}));
  EXPECT_EQ(matches("harbour"), (std::vector<std::string>{"c", "m2", "m4"}));
  index_agrees();
  s.exec("DROP TRIGGER refuse_boom");
  EXPECT_EQ(apply_batch(*s.e, batch).ops_applied, 2u);
  EXPECT_EQ(matches("lighthouse"), (std::vector<std::string>{"c", "m1", "m3", "m5"}));
  index_agrees();
  // A memory written by SQL on the store's own writer goes through the trigger as ever.
  s.exec("INSERT INTO memories (rid, text, created_at, updated_at, last_access) VALUES ('sql', 'lighthouse', 0, 0, 0)");
  EXPECT_EQ(matches("lighthouse"), (std::vector<std::string>{"c", "m1", "m3", "m5", "sql"}));
  index_agrees();
}

TEST(ApplyOps, AFailingOpAtTheStartOrAfterASkippedOpStoresNothingOfTheRun) {
  const auto known = peer_op("record", {{"rid", "known"}, {"text", "k"}});
  const auto boom = peer_op("trigger_fire", {{"trigger_id", "t"}, {"source_rids", json::array({"boom"})}});
  const auto fresh = peer_op("record", {{"rid", "fresh"}, {"text", "f"}});
  struct Case {
    const char* name;
    std::vector<OpLogEntry> batch;
  };
  const Case kCases[] = {
      {"failing op first", {boom, fresh}},
      {"failing op after an op stored already", {known, boom, fresh}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LifecycleStore s;
    apply_batch(*s.e, {known});
    s.exec("CREATE TRIGGER refuse_boom BEFORE INSERT ON trigger_source_rids WHEN new.rid = 'boom' BEGIN "
           "SELECT RAISE(ABORT, 'refused for test'); END");
    auto r = apply_ops(*s.e, c.batch);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Database);
    EXPECT_EQ(s.rows("SELECT rid FROM memories"), std::vector<std::string>{"known"});
    EXPECT_EQ(count(s, "SELECT COUNT(*) FROM oplog WHERE applied = 1 AND op_type NOT LIKE 'materialize%'"), 1u);
    EXPECT_EQ(count(s, "SELECT COUNT(*) FROM trigger_log"), 0u);
    EXPECT_FALSE(s.e->meta_cache.get("fresh"));
  }
}

TEST(ApplyOps, DriftSettingAdmitsAClockAheadAndTheNextTickPassesIt) {
  LifecycleStore s;
  const auto ahead = hlc_bytes(hlc_wall_now_ms() + 10 * 60 * 1000, 4);
  const auto op = peer_op("think", json::object(), "peer-a", ahead);
  ASSERT_FALSE(apply_ops(*s.e, {op}));
  s.exec("INSERT INTO meta (key, value) VALUES ('replication_max_clock_drift_ms', '900000')");
  EXPECT_EQ(apply_batch(*s.e, {op}).ops_applied, 1u);
  EXPECT_EQ(s.one("SELECT applied FROM oplog WHERE op_id = '" + op.op_id + "'"), "1");
  const HlcBytes next = hlc_encode(s.e->hlc.tick());
  EXPECT_GT(std::vector<std::uint8_t>(next.begin(), next.end()), ahead);
  s.exec("UPDATE meta SET value = 'soon' WHERE key = 'replication_max_clock_drift_ms'");
  auto bad = apply_ops(*s.e, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::InvalidInput);
}

// --- handlers ---

TEST(ReplicatedLinks, ConcurrentSupersedesInEitherOrderGiveOneWinnerAndOneMergeConflict) {
  std::set<std::string> conflict_ids;
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "B first" : "A first");
    LifecycleStore s;
    for (const char* rid : {"T", "A", "B"}) apply_batch(*s.e, {peer_op("record", {{"rid", rid}, {"text", rid}})});
    const auto link_a = peer_op("link", {{"source_rid", "A"}, {"target_rid", "T"}, {"link_type", "supersedes"},
                                         {"edge_id", "edge-a"}, {"created_at", 10.0}},
                                "peer-a", hlc_bytes(1000, 0));
    const auto link_b = peer_op("link", {{"source_rid", "B"}, {"target_rid", "T"}, {"link_type", "supersedes"},
                                         {"edge_id", "edge-b"}, {"created_at", 11.0}},
                                "peer-b", hlc_bytes(2000, 0));
    apply_batch(*s.e, reversed ? std::vector{link_b, link_a} : std::vector{link_a, link_b});
    EXPECT_EQ(s.rows("SELECT link_id || ':' || selection_state FROM record_links ORDER BY link_id"),
              (std::vector<std::string>{"edge-a:rejected_conflict", "edge-b:selected"}));
    EXPECT_EQ(s.rows("SELECT conflict_id || '|' || memory_a || '|' || memory_b || '|' || detection_reason FROM "
                     "conflicts WHERE conflict_type = 'supersede_merge'"),
              std::vector<std::string>{
                  "supersede_merge:T:edge-a+edge-b|B|A|{\"edges\":[\"edge-a\",\"edge-b\"],\"kind\":\"supersede_merge\","
                  "\"predecessor\":\"T\",\"selected_edge\":\"edge-b\"}"});
    conflict_ids.insert(s.one("SELECT conflict_id FROM conflicts"));
    // Retracting the winner hands the target to the other candidate.
    apply_batch(*s.e, {peer_op("unlink", {{"source_rid", "B"}, {"target_rid", "T"}, {"link_type", "supersedes"}})});
    EXPECT_EQ(s.one("SELECT link_id FROM record_links WHERE selection_state = 'selected'"), "edge-a");
  }
  EXPECT_EQ(conflict_ids.size(), 1u);
}

TEST(ReplicatedLinks, RelinkAfterUnlinkSelectsTheRowAgain) {
  LifecycleStore s;
  for (const char* rid : {"T", "A"}) apply_batch(*s.e, {peer_op("record", {{"rid", rid}, {"text", rid}})});
  const json link = {{"source_rid", "A"}, {"target_rid", "T"}, {"link_type", "supersedes"}, {"edge_id", "row"}};
  json relink = link;
  relink["edge_hlc_hex"] = "00000000000007d0" "00000000" "00000007";  // wall 2000
  const json unlink = {{"source_rid", "A"}, {"target_rid", "T"}, {"link_type", "supersedes"}};
  apply_batch(*s.e, {peer_op("link", link, "peer-a", hlc_bytes(1000, 0)),
                     peer_op("unlink", unlink, "peer-a", hlc_bytes(1500, 0)),
                     peer_op("link", relink, "peer-a", hlc_bytes(2000, 0))});
  EXPECT_EQ(s.one("SELECT selection_state FROM record_links"), "selected");
  // An older link op for the same row (a late relay) does not bring it back after an unlink.
  apply_batch(*s.e, {peer_op("unlink", unlink, "peer-a", hlc_bytes(2500, 0)),
                     peer_op("link", link, "peer-b", hlc_bytes(1500, 0))});
  EXPECT_EQ(s.one("SELECT selection_state FROM record_links"), "retracted");
}

TEST(ReplicatedLinks, LinkArrivingAfterAForgetIsBornBroken) {
  LifecycleStore s;
  for (const char* rid : {"A", "B", "C"}) apply_batch(*s.e, {peer_op("record", {{"rid", rid}, {"text", rid}})});
  apply_batch(*s.e, {peer_op("forget", {{"rid", "B"}})});
  apply_batch(*s.e, {peer_op("link", {{"source_rid", "A"}, {"target_rid", "B"}, {"link_type", "advances"}}),
                     peer_op("link", {{"source_rid", "B"}, {"target_rid", "C"}, {"link_type", "advances"}}),
                     peer_op("link", {{"source_rid", "A"}, {"target_rid", "C"}, {"link_type", "advances"}})});
  EXPECT_EQ(s.rows("SELECT source_rid || target_rid || ' ' || status FROM record_links ORDER BY 1"),
            (std::vector<std::string>{"AB broken_target_forgotten", "AC active", "BC broken_source_forgotten"}));
}

TEST(ReplicatedForget, DeferredDuringAReembedCutoverChangesNothing) {
  LifecycleStore s;
  apply_batch(*s.e, {peer_op("record", {{"rid", "r"}, {"text", "t"}})});
  const auto forget_op = peer_op("forget", {{"rid", "r"}});
  {
    auto hold = s.e->reembed_gate->hold_cutover_for_test();
    auto r = apply_ops(*s.e, {forget_op});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::ForgetDeferredDuringReembed);
    EXPECT_EQ(s.one("SELECT consolidation_status FROM memories"), "active");
    EXPECT_TRUE(s.e->meta_cache.get("r"));
    EXPECT_EQ(count(s, "SELECT COUNT(*) FROM oplog WHERE op_type = 'forget'"), 0u);
  }
  // The host sends the batch again once the cutover is over.
  EXPECT_EQ(apply_batch(*s.e, {forget_op}).ops_applied, 1u);
  EXPECT_EQ(s.one("SELECT consolidation_status FROM memories"), "tombstoned");
}

TEST(ReplicatedRelate, NewerCreatedAtWinsInEitherOrder) {
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "20 first" : "10 first");
    LifecycleStore s;
    const auto at10 = peer_op("relate", {{"edge_id", "e10"}, {"src", "ann"}, {"dst", "bob"}, {"rel_type", "knows"},
                                         {"weight", 0.1}, {"created_at", 10.0}});
    const auto at20 = peer_op("relate", {{"edge_id", "e20"}, {"src", "ann"}, {"dst", "bob"}, {"rel_type", "knows"},
                                         {"weight", 0.2}, {"created_at", 20.0}});
    apply_batch(*s.e, reversed ? std::vector{at20, at10} : std::vector{at10, at20});
    EXPECT_EQ(s.rows("SELECT claim_id || ':' || weight FROM claims WHERE src = 'ann'"),
              std::vector<std::string>{"e20:0.2"});
  }
}

TEST(ReplicatedRecord, LateRecordForATombstoneLeavesTheCacheAlone) {
  LifecycleStore s;
  const auto rec = peer_op("record", {{"rid", "r"}, {"text", "t"}, {"created_at_unix_micros", 1500000}});
  apply_batch(*s.e, {rec});
  EXPECT_EQ(s.one("SELECT created_at || ',' || updated_at || ',' || last_access FROM memories"), "1.5,1.5,1.5");
  apply_batch(*s.e, {peer_op("forget", {{"rid", "r"}, {"updated_at_unix_micros", 2500000}})});
  EXPECT_EQ(s.one("SELECT consolidation_status || ',' || updated_at FROM memories"), "tombstoned,2.5");
  ASSERT_FALSE(s.e->meta_cache.get("r"));
  // The same record again under another op id (a relay, a replay): neither row nor cache moves.
  apply_batch(*s.e, {peer_op("record", rec.payload)});
  EXPECT_FALSE(s.e->meta_cache.get("r"));
  EXPECT_EQ(s.one("SELECT consolidation_status FROM memories"), "tombstoned");
}

TEST(ReplicatedRecord, IsEmbeddedHereWhenTheStoreHasAnEmbedder) {
  LifecycleStore with, without;
  ASSERT_TRUE(set_embedder(*with.e, testing::make_fake({.dim = testing_support::kLifecycleDim})));
  const auto rec = peer_op("record", {{"rid", "r"}, {"text", "a received memory"}});
  for (LifecycleStore* s : {&with, &without}) apply_batch(*s->e, {rec});
  EXPECT_EQ(with.one("SELECT length(embedding) || ' ' || embedding_model FROM memories"), "16 fake-model");
  auto found = search_vectors(*with.e->current_search_state()->index, std::vector<float>(4, 0.5f), 1);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().first, "r");
  EXPECT_EQ(without.one("SELECT embedding IS NULL FROM memories"), "1");
}

// A long run's records take their vectors in groups of rows: every record gets its own text's
// vector (in the row and in the index), the last group part-filled included, and a record
// received twice, or already embedded here, keeps the vector it has.
TEST(ReplicatedRecord, EveryRecordOfALongRunTakesItsOwnVector) {
  LifecycleStore s;
  ASSERT_TRUE(set_embedder(*s.e, testing::make_fake({.dim = testing_support::kLifecycleDim})));
  const testing::FakeEmbedder model({.dim = testing_support::kLifecycleDim});
  apply_batch(*s.e, {peer_op("record", {{"rid", "r0"}, {"text", "received memory 0"}})});
  const std::string first_blob = s.one("SELECT hex(embedding) FROM memories WHERE rid = 'r0'");
  std::vector<OpLogEntry> ops;
  constexpr int kRecords = 150;
  for (int k = 0; k < kRecords; ++k) {
    const std::string rid = "r" + std::to_string(k);
    // r0 again, now with another text: the row it has stays as it is.
    const std::string text = k == 0 ? "another text" : "received memory " + std::to_string(k);
    ops.push_back(peer_op("record", {{"rid", rid}, {"text", text}}));
    if (k == 7) ops.push_back(peer_op("record", {{"rid", rid}, {"text", text}}));
  }
  apply_batch(*s.e, ops);
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM memories WHERE embedding IS NOT NULL"), std::size_t{kRecords});
  EXPECT_EQ(s.one("SELECT hex(embedding) FROM memories WHERE rid = 'r0'"), first_blob);
  for (int k = 0; k < kRecords; ++k) {
    const std::string rid = "r" + std::to_string(k);
    SCOPED_TRACE(rid);
    const std::vector<float> v = *model.embed("received memory " + std::to_string(k));
    std::string hex;
    for (std::uint8_t b : embedding_to_blob(v)) hex += fmt::format("{:02X}", b);
    EXPECT_EQ(s.one("SELECT hex(embedding) FROM memories WHERE rid = '" + rid + "'"), hex);
    auto found = search_vectors(*s.e->current_search_state()->index, v, 1);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().first, rid);
  }
}

// Refuses one text; its batch path fails whole when any text fails, as a model's batch may.
class RefusingEmbedder final : public Embedder {
 public:
  RefusingEmbedder(std::string refused, std::size_t dim) : refused_(std::move(refused)), inner_({.dim = dim}) {}
  EmbedResult<std::vector<float>> embed(std::string_view text) const override {
    if (text == refused_) return embed_fail("refused");
    return inner_.embed(text);
  }
  EmbedResult<std::vector<std::vector<float>>> embed_batch(std::span<const std::string> texts) const override {
    std::vector<std::vector<float>> out;
    for (const std::string& t : texts) {
      auto v = embed(t);
      if (!v) return std::unexpected(v.error());
      out.push_back(std::move(*v));
    }
    return out;
  }
  std::size_t dim() const override { return inner_.dim(); }
  std::optional<std::string> digest() const override { return inner_.digest(); }
  std::optional<std::string> name() const override { return inner_.name(); }

 private:
  std::string refused_;
  testing::FakeEmbedder inner_;
};

TEST(ReplicatedRecord, ARunEmbedsEachRecordItCanAndNoOther) {
  LifecycleStore s;
  ASSERT_TRUE(set_embedder(*s.e, std::make_unique<RefusingEmbedder>("refused text", testing_support::kLifecycleDim)));
  // One run: a text the embedder refuses must not cost the others their vectors, an empty text
  // gets none, and a record retired by a later op of the same run must not enter the index.
  const std::vector<OpLogEntry> run = {
      peer_op("record", {{"rid", "kept1"}, {"text", "first memory"}}),
      peer_op("record", {{"rid", "refused"}, {"text", "refused text"}}),
      peer_op("record", {{"rid", "empty"}, {"text", ""}}),
      peer_op("record", {{"rid", "retired"}, {"text", "soon consolidated"}}),
      peer_op("record", {{"rid", "kept2"}, {"text", "second memory"}}),
      peer_op("consolidate", {{"consolidated_rid", "sum"}, {"source_rids", {"retired"}}, {"text", ""}}),
  };
  EXPECT_EQ(apply_batch(*s.e, run).ops_applied, run.size());
  EXPECT_EQ(s.rows("SELECT rid FROM memories WHERE embedding IS NOT NULL ORDER BY rid"),
            (std::vector<std::string>{"kept1", "kept2"}));
  auto found = search_vectors(*s.e->current_search_state()->index, std::vector<float>(4, 0.5f), 10);
  ASSERT_TRUE(found);
  std::vector<std::string> keys;
  for (const auto& hit : *found) keys.push_back(hit.first);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"kept1", "kept2"}));
  // Each vector is the one a single encoding of its text gives.
  auto w = s.e->lock_writer();
  auto st = w->prepare("SELECT embedding FROM memories WHERE rid = 'kept2'");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->step().value_or(false));
  auto want = testing::FakeEmbedder({.dim = testing_support::kLifecycleDim}).embed("second memory");
  ASSERT_TRUE(want);
  EXPECT_EQ(st->blob(0), embedding_to_blob(*want));
}

// A run of received records larger than the delta's room: the run folds the delta beside its
// own write, as record_batch does, so every record gets its vector with no compactor running
// (none runs in these tests), and the delta never holds more than one fold's entries plus
// DeltaIndex::kWritesBesideFold times the larger of its limit and one run (the fold a run
// started may still be running after it returns).
TEST(ReplicatedRecord, ARunPastTheDeltasRoomEmbedsEveryRecordWithNoCompactor) {
  LifecycleStore s;
  ASSERT_TRUE(set_embedder(*s.e, testing::make_fake({.dim = testing_support::kLifecycleDim})));
  const std::size_t room = s.e->current_search_state()->index->delta_max();
  const std::size_t total = 3 * room + 7;
  std::vector<OpLogEntry> ops;
  for (std::size_t k = 0; k < total; ++k)
    ops.push_back(peer_op("record", {{"rid", fmt::format("r{:04}", k)}, {"text", fmt::format("received {}", k)}}));
  for (std::size_t start = 0; start < total; start += 2 * room) {
    const auto end = static_cast<std::ptrdiff_t>(std::min(total, start + 2 * room));
    apply_batch(*s.e, std::vector<OpLogEntry>(ops.begin() + static_cast<std::ptrdiff_t>(start), ops.begin() + end));
    // In flight first: a fold that ends between the two reads only makes the difference smaller.
    const std::uint64_t in_flight = s.e->current_search_state()->index->in_flight();
    const std::size_t entries = s.e->current_search_state()->index->entries_snapshot().size();
    EXPECT_LE(entries, in_flight + DeltaIndex::kWritesBesideFold * 2 * room);
  }
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM memories WHERE embedding IS NOT NULL"), total);
  // The last pass's fold may still run; between its swap and its erase the count is off.
  s.e->current_search_state()->index->finish_carried();
  EXPECT_EQ(s.e->current_search_state()->index->index_size(), total);
  auto found = search_vectors(*s.e->current_search_state()->index, std::vector<float>(4, 0.5f), total);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), total);
}

// The mention pass after a batch: a name the batch brings is linked to the memories that
// mention it, and a pass that cannot open a noted text leaves the ops applied and the store
// degraded with its cause, until a pass that succeeds.
TEST(ReplicatedRecord, TheMentionPassLinksTheBatchAndAFailureLeavesTheStoreDegraded) {
  LifecycleStore s(/*encrypted=*/true);
  const std::string local = s.add("Ada Lovelace wrote the first program");
  apply_batch(*s.e, {peer_op("relate", {{"src", "Ada Lovelace"}, {"dst", "Charles Babbage"}, {"rel_type", "knew"}}),
                     peer_op("record", {{"rid", "r1"}, {"text", "charles babbage built engines"}})});
  EXPECT_EQ(s.rows("SELECT memory_rid || '|' || entity_name FROM memory_entities ORDER BY 1"),
            (std::vector<std::string>{local + "|Ada Lovelace", "r1|Charles Babbage"}));
  EXPECT_FALSE(s.e->degraded.reason());

  // A noted text that cannot be opened fails the next pass.
  s.exec("UPDATE memories SET text = 'ENCv1:not-sealed' WHERE rid = 'r1'");
  auto r = apply_ops(*s.e, {peer_op("record", {{"rid", "r2"}, {"text", "ada lovelace again"}})});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->ops_applied, 1u);
  ASSERT_TRUE(s.e->degraded.reason());
  EXPECT_NE(s.e->degraded.reason()->find("entity links of received ops not made: encryption error"),
            std::string::npos)
      << *s.e->degraded.reason();
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM memory_entities WHERE memory_rid = 'r2'"), 0u);

  // Mended, the next pass links what the failed one left and clears the cause.
  auto sealed = encrypt_text_field(s.e->cipher_ptr(), "charles babbage built engines");
  ASSERT_TRUE(sealed);
  {
    auto w = s.e->lock_writer();
    auto st = w->prepare("UPDATE memories SET text = ?1 WHERE rid = 'r1'");
    ASSERT_TRUE(st);
    st->bind(1, *sealed);
    ASSERT_TRUE(st->exec());
  }
  apply_batch(*s.e, {peer_op("record", {{"rid", "r3"}, {"text", "nothing to link"}})});
  EXPECT_FALSE(s.e->degraded.reason());
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM memory_entities WHERE memory_rid = 'r2' AND entity_name = 'Ada Lovelace'"),
            1u);
}

TEST(ReplicatedConflicts, ResolveRetiresOnlyASideOfALocalConflict) {
  LifecycleStore s;
  for (const char* rid : {"m1", "m2", "m3"}) apply_batch(*s.e, {peer_op("record", {{"rid", rid}, {"text", rid}})});
  const json resolve_unknown = {{"conflict_id", "nowhere"}, {"strategy", "keep_a"}, {"loser_rid", "m3"}};
  apply_batch(*s.e, {peer_op("conflict_resolve", resolve_unknown)});
  EXPECT_EQ(s.one("SELECT consolidation_status FROM memories WHERE rid = 'm3'"), "active");
  apply_batch(*s.e, {peer_op("conflict_detect", {{"conflict_id", "c1"}, {"memory_a", "m1"}, {"memory_b", "m2"}})});
  apply_batch(*s.e, {peer_op("conflict_resolve", {{"conflict_id", "c1"}, {"strategy", "keep_a"}, {"loser_rid", "m3"}})});
  EXPECT_EQ(s.one("SELECT consolidation_status FROM memories WHERE rid = 'm3'"), "active");
  EXPECT_EQ(s.one("SELECT status FROM conflicts WHERE conflict_id = 'c1'"), "resolved");
  // Settled already: the row stays, but the named side is still retired.
  apply_batch(*s.e, {peer_op("conflict_resolve",
                       {{"conflict_id", "c1"}, {"strategy", "keep_a"}, {"loser_rid", "m2"}, {"dismissed", true}})});
  EXPECT_EQ(s.one("SELECT status FROM conflicts WHERE conflict_id = 'c1'"), "resolved");
  EXPECT_EQ(s.one("SELECT consolidation_status FROM memories WHERE rid = 'm2'"), "tombstoned");
  EXPECT_FALSE(s.e->meta_cache.get("m2"));
  // A detection of a conflict already held (and settled) changes nothing.
  apply_batch(*s.e, {peer_op("conflict_detect", {{"conflict_id", "c1"}, {"memory_a", "x"}, {"memory_b", "y"}})});
  EXPECT_EQ(s.one("SELECT status || memory_a FROM conflicts WHERE conflict_id = 'c1'"), "resolvedm1");
  apply_batch(*s.e, {peer_op("conflict_detect", {{"conflict_id", "c2"}, {"memory_a", "m1"}, {"memory_b", "m3"}})});
  apply_batch(*s.e, {peer_op("conflict_resolve", {{"conflict_id", "c2"}, {"strategy", "keep_both"}, {"dismissed", true}})});
  EXPECT_EQ(s.one("SELECT status FROM conflicts WHERE conflict_id = 'c2'"), "dismissed");
}

TEST(ReplicatedTriggers, FiringAndMoves) {
  LifecycleStore s;
  // A source rid that is no text is no rid the local call could have written: refused whole.
  auto refused = apply_ops(*s.e, {peer_op("trigger_fire", {{"trigger_id", "t0"}, {"source_rids", json::array({"a", 7})}})});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("payload key 'source_rids' must be an array of strings"), std::string::npos);
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM trigger_log"), 0u);
  const auto fire = peer_op("trigger_fire", {{"trigger_id", "t1"}, {"trigger_type", "decay"}, {"urgency", 0.7},
                                             {"source_rids", json::array({"a", "b"})}});
  apply_batch(*s.e, {fire});
  EXPECT_EQ(s.one("SELECT status || '|' || source_rids || '|' || (created_at = " + fmt::format("{}", fire.timestamp) +
                  ") FROM trigger_log"),
            "pending|[\"a\",\"b\"]|1");
  EXPECT_EQ(s.rows("SELECT rid FROM trigger_source_rids ORDER BY rid"), (std::vector<std::string>{"a", "b"}));
  // A move that arrives before the one it followed at its origin still moves the trigger on.
  apply_batch(*s.e, {peer_op("trigger_ack", {{"trigger_id", "t1"}, {"acknowledged_at", 5.0}})});
  EXPECT_EQ(s.one("SELECT status FROM trigger_log"), "acknowledged");
  apply_batch(*s.e, {peer_op("trigger_deliver", {{"trigger_id", "t1"}, {"delivered_at", 6.0}})});
  apply_batch(*s.e, {peer_op("trigger_dismiss", {{"trigger_id", "t1"}, {"dismissed_at", 7.0}})});
  EXPECT_EQ(s.one("SELECT status || ',' || delivered_at || ',' || acted_at FROM trigger_log"), "dismissed,6.0,7.0");
}

TEST(ReplicatedPatterns, UpsertNeverLowersConfidenceOrCount) {
  LifecycleStore s;
  auto upsert = [&](double confidence, double last, std::int64_t occurrences, const char* status) {
    apply_batch(*s.e, {peer_op("pattern_upsert", {{"pattern_id", "p"}, {"pattern_type", "topic_cluster"},
                                            {"confidence", confidence}, {"last_confirmed", last},
                                            {"occurrence_count", occurrences}, {"status", status},
                                            {"evidence_rids", json::array({"r1"})}})});
    return s.one("SELECT confidence || ',' || last_confirmed || ',' || occurrence_count || ',' || status FROM patterns");
  };
  EXPECT_EQ(upsert(0.5, 10.0, 3, "active"), "0.5,10.0,3,active");
  EXPECT_EQ(upsert(0.2, 5.0, 1, "retired"), "0.5,10.0,3,active");
  EXPECT_EQ(upsert(0.1, 20.0, 2, "retired"), "0.5,20.0,3,retired");
  EXPECT_EQ(s.one("SELECT rid FROM pattern_evidence"), "r1");
}

TEST(ReplicatedConsolidate, RetiresOnlyActiveSources) {
  LifecycleStore s;
  for (const char* rid : {"s1", "s2"}) apply_batch(*s.e, {peer_op("record", {{"rid", rid}, {"text", rid}, {"importance", 0.5}})});
  // s2 was retired into another consolidation (a split source, taken into none, would join c).
  s.exec("UPDATE memories SET consolidation_status = 'consolidated', consolidated_into = 'old' WHERE rid = 's2'");
  apply_batch(*s.e, {peer_op("consolidate", {{"consolidated_rid", "c"}, {"source_rids", json::array({"s1", "s2"})},
                                       {"text", "summary"}})});
  EXPECT_EQ(s.rows("SELECT rid || ':' || consolidation_status || ':' || importance || ':' || "
                   "COALESCE(consolidated_into, '') FROM memories ORDER BY rid"),
            (std::vector<std::string>{"c:active:0.5:", "s1:consolidated:0.15:c", "s2:consolidated:0.5:old"}));
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM consolidation_members WHERE consolidation_rid = 'c'"), 2u);
}

// --- watermarks ---

TEST(PeerWatermarks, StoreReplaceAndRead) {
  LifecycleStore s;
  auto w = s.e->lock_writer();
  auto none = get_peer_watermark(w, "p");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(set_peer_watermark(w, "p", hlc_bytes(9, 9), "op-9"));
  // An earlier watermark replaces a later one: the ops after it are pulled again and skipped.
  ASSERT_TRUE(set_peer_watermark(w, "p", hlc_bytes(5, 1), "op-1"));
  auto got = get_peer_watermark(w, "p");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, (PeerWatermark{hlc_bytes(5, 1), "op-1"}));
}

// No op carries an hlc of another length, so a watermark holding one names no place to resume
// from: it is refused, and the stored one stays.
TEST(PeerWatermarks, AnHlcThatIsNot16BytesIsRefused) {
  LifecycleStore s;
  auto w = s.e->lock_writer();
  ASSERT_TRUE(set_peer_watermark(w, "p", hlc_bytes(9, 9), "op-9"));
  for (const std::vector<std::uint8_t>& hlc : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{1, 2, 3},
                                               std::vector<std::uint8_t>(17, 1)}) {
    auto r = set_peer_watermark(w, "p", hlc, "op-x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, fmt::format("invalid input: set_peer_watermark: hlc must be 16 bytes, got {}", hlc.size()));
  }
  auto got = get_peer_watermark(w, "p");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, (PeerWatermark{hlc_bytes(9, 9), "op-9"}));
}

// --- stores syncing ---

// Pulls everything `from` has that `to` lacks, through the watermark `to` keeps for `from`, in
// batches of `batch`; returns the number of ops applied.
std::uint64_t pull(VelmoraDB& to, VelmoraDB& from, std::uint64_t batch) {
  std::uint64_t applied = 0;
  while (true) {
    ExtractRequest req;
    req.limit = batch;
    req.exclude_actor = to.actor_id;
    {
      auto w = to.lock_writer();
      auto wm = get_peer_watermark(w, from.actor_id);
      EXPECT_TRUE(wm);
      if (wm && *wm) {
        req.since_hlc = (*wm)->hlc;
        req.since_op_id = (*wm)->op_id;
      }
    }
    const auto ops = extract(from, req);
    if (ops.empty()) return applied;
    auto r = apply_ops(to, ops);
    EXPECT_TRUE(r) << r.error().message;
    if (!r) return applied;
    applied += r->ops_applied;
    auto w = to.lock_writer();
    EXPECT_TRUE(set_peer_watermark(w, from.actor_id, ops.back().hlc, ops.back().op_id));
  }
}

TEST(Relay, ThreeStoreChainDeliversEveryOpInEveryPullOrder) {
  // A's op arrives at B after C has already taken a watermark from B past A's clock value.
  for (int order = 0; order < 2; ++order) {
    SCOPED_TRACE(order);
    LifecycleStore a, b, c;
    const std::string old_rid = a.add("written first on A");
    b.add("written later on B");
    if (order == 0) pull(*c.e, *b.e, 1000);
    pull(*b.e, *a.e, 1000);
    pull(*c.e, *b.e, 1000);
    EXPECT_EQ(c.one("SELECT COUNT(*) FROM memories WHERE rid = '" + old_rid + "'"), "1");
    EXPECT_EQ(pull(*c.e, *b.e, 1000), 0u);
  }
}

// A trigger received by an encrypted store is kept as the local firing keeps it: its reason and
// context sealed, and opened again by the trigger reads.
TEST(ReplicatedTrigger, EncryptedReceiverSealsReasonAndContext) {
  testing_support::CognitionStore from(/*encrypted=*/true);
  testing_support::CognitionStore to(/*encrypted=*/true);
  cognition::Trigger t = testing_support::CognitionStore::candidate("decay_review", {"r1"});
  t.reason = "secret memory text in the reason";
  t.context = {{"text", "secret memory text"}};
  const std::string id = from.fire(t);
  std::vector<OpLogEntry> ops;
  for (OpLogEntry& op : extract(*from.e))
    if (op.op_type == "trigger_fire") ops.push_back(std::move(op));
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(apply_batch(*to.e, ops).ops_applied, 1u);
  EXPECT_EQ(to.trigger_col(id, "instr(reason, 'secret') + instr(context, 'secret')"), "0");
  auto pending = cognition::get_pending_triggers(*to.e, 10);
  ASSERT_TRUE(pending) << pending.error().message;
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].reason, t.reason);
  EXPECT_EQ((*pending)[0].context, t.context);
}

}  // namespace
}  // namespace velmoradb
