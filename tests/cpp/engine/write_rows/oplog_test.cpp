#include "engine/write_rows/oplog.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <random>
#include <thread>

#include "distributed/replication.hpp"
#include "engine/engine.hpp"
#include "engine/open/open.hpp"
#include "engine/store/schema.hpp"
#include "engine/store/sealing.hpp"
#include "support/engine_support.hpp"

namespace velmoradb {
namespace {

using testing_support::open_memory_engine;

std::int64_t count(VelmoraDB& e, const char* sql) {
  auto w = e.lock_writer();
  auto v = query_int(*w, sql);
  EXPECT_TRUE(v) << v.error().message;
  return v->value_or(-1);
}

TEST(OpLog, LogOpWritesAnAppliedRow) {
  EngineRef e = open_memory_engine(8);
  auto id = log_op(*e, "think", std::nullopt, nlohmann::json::object());
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(id->size(), 36u);
  auto w = e->lock_writer();
  auto st = w->prepare(
      "SELECT op_type, target_rid, payload, actor_id, origin_actor, applied, length(hlc), embedding, "
      "embedding_model, applied_generation FROM oplog WHERE op_id = ?1");
  st->bind(1, *id);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->text(0), "think");
  EXPECT_TRUE(st->is_null(1));
  EXPECT_EQ(st->text(2), "{}");
  EXPECT_EQ(st->text(3), e->actor_id);
  EXPECT_EQ(st->text(4), e->actor_id);
  EXPECT_EQ(st->int64(5), 1);
  EXPECT_EQ(st->int64(6), 16);
  EXPECT_TRUE(st->is_null(7));
  EXPECT_TRUE(st->is_null(8));
  EXPECT_EQ(st->int64(9), 0);
}

TEST(OpLog, PayloadIsCompactWithSortedKeys) {
  EngineRef e = open_memory_engine(8);
  nlohmann::json p = {{"z", 1}, {"a", {{"y", 2.0}, {"b", "x"}}}, {"t", 1709596800.0}};
  auto id = log_op(*e, "relate", std::string("r1"), p);
  ASSERT_TRUE(id);
  auto w = e->lock_writer();
  auto v = query_text(*w, "SELECT payload FROM oplog");
  EXPECT_EQ(**v, "{\"a\":{\"b\":\"x\",\"y\":2.0},\"t\":1709596800.0,\"z\":1}");
}

TEST(OpLog, InvalidUtf8PayloadIsSerializationError) {
  EngineRef e = open_memory_engine(8);
  auto id = log_op(*e, "relate", std::nullopt, nlohmann::json{{"k", std::string("\xff\xfe")}});
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().kind, ErrorKind::Serialization);
  EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM oplog"), 0);
}

TEST(OpLog, MarkAppliedTwiceLowersOnce) {
  EngineRef e = open_memory_engine(8);
  auto id = enqueue_pending_op(*e, "materialize_record_post", std::string("r"), nlohmann::json::object(),
                               std::nullopt, std::nullopt);
  ASSERT_TRUE(id);
  EXPECT_EQ(e->pending_ops.load(), 1u);
  EXPECT_EQ(*mark_op_applied(*e, *id), true);
  EXPECT_EQ(*mark_op_applied(*e, *id), false);
  EXPECT_EQ(*mark_op_applied(*e, "no-such-op"), false);
  EXPECT_EQ(e->pending_ops.load(), 0u);
}

TEST(OpLog, EnqueueAdmissionAtTheBound) {
  EngineRef e = open_memory_engine(8);
  set_pending_ops_for_test(*e, 9999);
  ASSERT_TRUE(enqueue_pending_op(*e, "materialize_record_post", std::nullopt, nlohmann::json::object(),
                                 std::nullopt, std::nullopt));
  EXPECT_EQ(e->pending_ops.load(), 10000u);
  auto refused = enqueue_pending_op(*e, "materialize_record_post", std::nullopt, nlohmann::json::object(),
                                    std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Backpressure);
  EXPECT_EQ(refused.error().message, "ingest queue full (10000 pending ops, max=10000); retry after 100ms");
  EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM oplog"), 1);
  // The drain's follow-up row is exempt, so a full backlog can still make progress.
  ASSERT_TRUE(enqueue_pending_op(*e, "materialize_record_post", std::nullopt, nlohmann::json::object(),
                                 std::nullopt, std::nullopt, /*admission=*/false));
  EXPECT_EQ(e->pending_ops.load(), 10001u);
}

TEST(OpLog, TransactionalWritersRollBackWithTheCaller) {
  EngineRef e = open_memory_engine(8);
  {
    auto w = e->lock_writer();
    auto txn = Transaction::begin(*w);
    ASSERT_TRUE(txn);
    std::vector<std::uint8_t> hash(32, 7), blob = {1, 2, 3, 4};
    auto a = log_op_with_embedding(*e, w, "record", std::string("r1"), nlohmann::json::object(), hash, blob, 5,
                                   std::string("00000000-0000-7000-8000-000000000001"));
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, "00000000-0000-7000-8000-000000000001");
    ASSERT_TRUE(log_pending_op(*e, w, "materialize_record_post", std::string("r1"), nlohmann::json::object()));
    // dropped without commit
  }
  EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM oplog"), 0);
  {
    auto w = e->lock_writer();
    auto txn = Transaction::begin(*w);
    std::vector<std::uint8_t> hash(32, 7), blob = {1, 2, 3, 4};
    ASSERT_TRUE(log_op_with_embedding(*e, w, "correct", std::string("r1"), nlohmann::json::object(), hash, blob, 5));
    ASSERT_TRUE(log_pending_op(*e, w, "materialize_record_post", std::string("r1"), nlohmann::json::object()));
    ASSERT_TRUE(txn->commit());
  }
  EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM oplog WHERE op_type = 'correct' AND applied = 1 AND "
                      "length(embedding_hash) = 32 AND embedding = x'01020304' AND applied_generation = 5"),
            1);
  EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM oplog WHERE applied = 0 AND applied_generation IS NULL"), 1);
  // log_pending_op leaves the counting to its caller.
  EXPECT_EQ(e->pending_ops.load(), 0u);
}

TEST(OpLog, PendingQueryReadsRowsInHlcOrder) {
  EngineRef e = open_memory_engine(8);
  std::vector<std::string> ids;
  for (int n = 0; n < 5; ++n) {
    auto id = enqueue_pending_op(*e, "materialize_record_post", std::nullopt, nlohmann::json{{"n", n}},
                                 std::nullopt, std::nullopt);
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  auto w = e->lock_writer();
  auto st = w->prepare(kPendingOpsQuery);
  st->bind(1, 3);
  std::vector<std::string> got;
  while (*st->step()) {
    auto op = pending_op_from_row(*st);
    ASSERT_TRUE(op);
    got.push_back(op->op_id);
    EXPECT_FALSE(op->embedding_model);
  }
  EXPECT_EQ(got, std::vector<std::string>(ids.begin(), ids.begin() + 3));
}

TEST(OpLog, ConcurrentWritersCommitInHlcOrder) {
  EngineRef e = open_memory_engine(8);
  constexpr int kThreads = 4, kPer = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int n = 0; n < kPer; ++n) ASSERT_TRUE(log_op(*e, "think", std::nullopt, nlohmann::json::object()));
    });
  for (auto& th : threads) th.join();
  auto w = e->lock_writer();
  auto st = w->prepare("SELECT hlc FROM oplog ORDER BY rowid");
  std::vector<std::uint8_t> prev;
  int rows = 0;
  while (*st->step()) {
    auto cur = st->blob(0);
    if (!prev.empty()) {
      EXPECT_LT(prev, cur) << "row " << rows;
    }
    prev = cur;
    ++rows;
  }
  EXPECT_EQ(rows, kThreads * kPer);
}

TEST(OpLog, EncryptedStoreSealsEveryPayload) {
  std::array<std::uint8_t, 32> key{};
  key.fill(9);
  auto e = open_engine_encrypted(":memory:", 8, key);
  ASSERT_TRUE(e) << e.error().message;
  ASSERT_TRUE(log_op(**e, "think", std::nullopt, nlohmann::json{{"secret", "x"}}));
  ASSERT_TRUE(enqueue_pending_op(**e, "materialize_record_post", std::nullopt, nlohmann::json::object(),
                                 std::nullopt, std::nullopt));
  EXPECT_EQ(count(**e, "SELECT COUNT(*) FROM oplog WHERE payload LIKE 'ENCv1:%'"), 2);
  EXPECT_EQ(*oplog_plaintext_rows(**e), 0u);
  auto w = (*e)->lock_writer();
  auto st = w->prepare("SELECT payload FROM oplog WHERE op_type = 'think'");
  ASSERT_TRUE(*st->step());
  auto opened = open_oplog_payload((*e)->cipher_ptr(), st->text(0));
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(*opened, "{\"secret\":\"x\"}");
}

// A record payload with every key at its default but rid r1, its text and times, then `changes`.
nlohmann::json record_payload_with(const nlohmann::json& changes) {
  nlohmann::json p = nlohmann::json::parse(record_payload_defaults());
  p["rid"] = "r1";
  p["text"] = "ann lives in oslo";
  p["created_at"] = 1000.25;
  p["updated_at"] = 1000.25;
  for (const auto& [k, v] : changes.items()) p[k] = v;
  return p;
}

// A `record` payload is stored compact only where the `oplog` view gives back its very text:
// each case is logged as the writers log it, then read through the view, through the stored row
// and through the stored form's own rule.
TEST(OpLog, RecordPayloadsAreStoredCompactAndReadBackWhole) {
  struct Case {
    const char* name;
    std::string op_type;
    nlohmann::json payload;
    int form;
    const char* stored;  // the stored text, when it is not the payload itself
  };
  const Case kCases[] = {
      {"every key at its default", "record", record_payload_with({}), 1,
       R"({"created_at":1000.25,"text":"ann lives in oslo","updated_at":1000.25})"},
      {"values set", "record",
       record_payload_with({{"importance", 0.75}, {"metadata", {{"k", "v"}}}, {"emotional_state", "calm"}, {"namespace", "work"}}),
       1,
       R"({"created_at":1000.25,"emotional_state":"calm","importance":0.75,"metadata":{"k":"v"},"namespace":"work",)"
       R"("text":"ann lives in oslo","updated_at":1000.25})"},
      {"a rid other than the target", "record", record_payload_with({{"rid", "r2"}}), 1,
       R"({"created_at":1000.25,"rid":"r2","text":"ann lives in oslo","updated_at":1000.25})"},
      // The merge drops a key set to null, so a null where the default is a value stays whole.
      {"a null where the default is a value", "record", record_payload_with({{"domain", nullptr}}), 0, nullptr},
      {"a null inside the metadata", "record", record_payload_with({{"metadata", {{"gone", nullptr}}}}), 0, nullptr},
      // A key of no record payload would come after the defaults' keys, out of byte order.
      {"a key the defaults lack", "record", record_payload_with({{"aardvark", 1}}), 0, nullptr},
      // Equal in value, not in text: the integer is kept as written.
      {"an integer where the default is a real", "record", record_payload_with({{"half_life", 604800}}), 1,
       R"({"created_at":1000.25,"half_life":604800,"text":"ann lives in oslo","updated_at":1000.25})"},
      {"another op type", "forget", nlohmann::json{{"reason", nullptr}, {"rid", "r1"}}, 0, nullptr},
  };
  EngineRef e = open_memory_engine(8);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string text = *canonical_json(c.payload);
    auto id = log_op(*e, c.op_type, std::string("r1"), c.payload);
    ASSERT_TRUE(id) << id.error().message;
    auto w = e->lock_writer();
    auto st = w->prepare("SELECT o.payload, r.payload, r.payload_form FROM oplog o JOIN oplog_rows r USING (op_id) "
                         "WHERE op_id = ?1");
    st->bind(1, *id);
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->text(0), text);
    EXPECT_EQ(st->text(1), c.stored != nullptr ? std::string(c.stored) : text);
    EXPECT_EQ(st->int64(2), c.form);
  }
  // Peers are sent the payloads whole.
  auto w = e->lock_writer();
  auto ops = extract_ops_since(w, e->cipher_ptr(), ExtractRequest{});
  ASSERT_TRUE(ops) << ops.error().message;
  ASSERT_EQ(ops->size(), std::size(kCases));
  for (std::size_t i = 0; i < ops->size(); ++i) EXPECT_EQ((*ops)[i].payload, kCases[i].payload) << kCases[i].name;
}

// Most record payloads are made compact without asking the view whether it restores them; each
// one stored compact must still come back byte for byte, whatever its values: texts with quotes,
// escapes and non-ASCII, reals with exponents and signed zeros, integers past the signed range,
// nulls inside objects and arrays, rids empty or not the target, keys missing or extra.
TEST(OpLog, ACompactRecordPayloadComesBackWholeWhateverItsValues) {
  const std::vector<nlohmann::json> values = {
      "plain words", "", "say \"hi\"", "back\\slash", "tab\there", std::string("nul\0byte", 8), "\x7f del",
      "caf\u00e9 \u2713", std::int64_t{0}, std::int64_t{-5}, std::int64_t{42}, std::uint64_t{18446744073709551615ull},
      0.0, -0.0, 0.8, 0.5, 604800.0, 1e300, 5e-324, 1e-7, -2.25, 1000.25, true, false, nullptr,
      nlohmann::json::object(), nlohmann::json::array(), nlohmann::json{{"k", "v"}}, nlohmann::json{{"k", nullptr}},
      nlohmann::json{{"a", {{"b", {1, nullptr, "x"}}}}}, nlohmann::json{{"q\"k", 1}}, nlohmann::json{1, 2.5, "x"},
      nlohmann::json{{"deep", {{"er", {{"est", -0.0}}}}}}};
  const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    const nlohmann::json defaults = nlohmann::json::parse(record_payload_defaults());
    for (const auto& [k, v] : defaults.items()) out.push_back(k);
    return out;
  }();
  std::mt19937 rng(52);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  EngineRef e = open_memory_engine(8);
  int compact = 0;
  int whole = 0;
  std::vector<nlohmann::json> logged;
  // Every value at every key once, then random mixes of a few.
  const std::size_t singles = keys.size() * values.size();
  for (std::size_t round = 0; round < singles + 600; ++round) {
    nlohmann::json p = record_payload_with({});
    if (round < singles) p[keys[round / values.size()]] = values[round % values.size()];
    const std::size_t changes = round < singles ? 0 : pick(4);
    for (std::size_t k = 0; k < changes; ++k) p[keys[pick(keys.size())]] = values[pick(values.size())];
    const std::size_t rid_kind = round < singles ? 7 : pick(8);
    if (rid_kind == 0) p["rid"] = "";
    if (rid_kind == 1) p["rid"] = "r2";
    if (rid_kind == 2) p["rid"] = "r\"1";
    if (round >= singles && pick(12) == 0) p.erase(keys[pick(keys.size())]);
    if (round >= singles && pick(12) == 0) p[pick(2) == 0 ? "aardvark" : "zebra"] = values[pick(values.size())];
    const std::optional<std::string> target =
        round < singles || pick(6) != 0 ? std::optional<std::string>(round >= singles && pick(10) == 0 ? "r\"1" : "r1")
                                        : std::nullopt;
    SCOPED_TRACE(p.dump() + (target ? " target " + *target : " no target"));
    auto id = log_op(*e, "record", target, p);
    ASSERT_TRUE(id) << id.error().message;
    auto w = e->lock_writer();
    auto st = w->prepare("SELECT o.payload, r.payload_form FROM oplog o JOIN oplog_rows r USING (op_id) WHERE op_id = ?1");
    st->bind(1, *id);
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->text(0), *canonical_json(p));
    (st->int64(1) == 1 ? compact : whole) += 1;
    logged.push_back(std::move(p));
  }
  // Both forms came up often: the mix reaches both the plain payloads and the others.
  EXPECT_GT(compact, 100);
  EXPECT_GT(whole, 100);
  // Peers are sent each payload whole, as it was logged, whichever way it is read back.
  auto w = e->lock_writer();
  auto ops = extract_ops_since(w, e->cipher_ptr(), ExtractRequest{.limit = 1u << 20});
  ASSERT_TRUE(ops) << ops.error().message;
  ASSERT_EQ(ops->size(), logged.size());
  for (std::size_t i = 0; i < logged.size(); ++i) {
    EXPECT_EQ((*ops)[i].payload, logged[i]) << logged[i].dump();
    EXPECT_EQ(*canonical_json((*ops)[i].payload), *canonical_json(logged[i]));
  }
}

// The writers make a record payload compact from the object they dumped; a replay has only the
// text. Both must store the same bytes, whatever the types the object holds its numbers in.
TEST(OpLog, ARecordPayloadIsStoredAlikeFromItsObjectAndFromItsText) {
  struct Case {
    const char* name;
    nlohmann::json payload;
    int form;  // the stored form; -1 when the case only asks that the two agree
  };
  const Case kCases[] = {
      {"every key at its default", record_payload_with({}), 1},
      {"a signed zero where the default is the integer zero",
       record_payload_with({{"created_at", std::int64_t{0}}, {"updated_at", std::int64_t{0}}}), 1},
      {"a negative integer", record_payload_with({{"created_at", std::int64_t{-5}}}), 1},
      {"an unsigned integer where the default is a real", record_payload_with({{"half_life", std::uint64_t{604800}}}), 1},
      {"a real zero where the default is the integer zero", record_payload_with({{"created_at", 0.0}}), 1},
      {"a negative zero valence", record_payload_with({{"valence", -0.0}}), -1},
      {"escapes and non-ASCII text", record_payload_with({{"text", "tab\t \"q\" back\\ caf\u00e9 \u2713 \x01"}}), -1},
      {"nested metadata", record_payload_with({{"metadata", {{"b", {1, 2.5, "x"}}, {"a", {{"z", true}}}}}}), 1},
      {"a null inside the metadata", record_payload_with({{"metadata", {{"gone", nullptr}}}}), 0},
      {"the rid at its default", record_payload_with({{"rid", ""}}), -1},
      {"a rid that is not a string", record_payload_with({{"rid", 7}}), -1},
      {"a key the defaults lack", record_payload_with({{"aardvark", 1}}), 0},
  };
  EngineRef e = open_memory_engine(8);
  auto w = e->lock_writer();
  for (const std::optional<std::string>& target : {std::optional<std::string>("r1"), std::optional<std::string>()}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + (target ? " (target r1)" : " (no target)"));
      const std::string text = *canonical_json(c.payload);
      auto from_text = stored_oplog_payload(*w, "record", target, text);
      auto from_object = stored_oplog_payload(*w, "record", target, text, c.payload);
      ASSERT_TRUE(from_text) << from_text.error().message;
      ASSERT_TRUE(from_object) << from_object.error().message;
      EXPECT_EQ(from_object->text, from_text->text);
      EXPECT_EQ(from_object->form, from_text->form);
      if (c.form >= 0 && target) EXPECT_EQ(from_object->form, c.form);
    }
  }
  // Another op type and a sealed payload are stored as given.
  const nlohmann::json forget{{"reason", nullptr}, {"rid", "r1"}};
  auto other = stored_oplog_payload(*w, "forget", std::string("r1"), *canonical_json(forget), forget);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->form, 0);
  EXPECT_EQ(other->text, *canonical_json(forget));
}

// A text that is not its object's dump (an escape written out, spaces, an exponent) is what the
// writer logged, so it is what a reader must get back: from the text alone the view is asked,
// and a payload it cannot give back byte for byte is stored whole.
TEST(OpLog, ARecordTextWrittenOtherwiseThanItsDumpIsGivenBackAsWritten) {
  const std::string plain = *canonical_json(record_payload_with({{"text", "cafe"}, {"importance", 0.5}}));
  const auto swapped = [&](std::string_view from, std::string_view to) {
    std::string t = plain;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const std::string kTexts[] = {
      swapped("\"cafe\"", "\"caf\\u00e9\""),
      swapped("\"text\":", "\"text\" : "),
      swapped("\"importance\":0.5", "\"importance\":5E-1"),
  };
  EngineRef e = open_memory_engine(8);
  auto w = e->lock_writer();
  for (const std::string& text : kTexts) {
    SCOPED_TRACE(text);
    ASSERT_NE(text, plain);
    auto stored = stored_oplog_payload(*w, "record", std::string("r1"), text);
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(stored->form, 0);
    EXPECT_EQ(stored->text, text);
  }
}

// On an encrypted store the payload is sealed whole: nothing is left in the clear to rebuild.
TEST(OpLog, ASealedRecordPayloadIsStoredWhole) {
  std::array<std::uint8_t, 32> key{};
  key.fill(3);
  auto e = open_engine_encrypted(":memory:", 8, key);
  ASSERT_TRUE(e) << e.error().message;
  nlohmann::json p = nlohmann::json::parse(record_payload_defaults());
  p["rid"] = "r1";
  ASSERT_TRUE(log_op(**e, "record", std::string("r1"), p));
  EXPECT_EQ(count(**e, "SELECT COUNT(*) FROM oplog_rows WHERE payload_form = 0 AND payload LIKE 'ENCv1:%'"), 1);
  auto w = (*e)->lock_writer();
  auto stored = query_text(*w, "SELECT payload FROM oplog");
  auto opened = open_oplog_payload((*e)->cipher_ptr(), **stored);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(*opened, *canonical_json(p));
}

TEST(OpLog, RestartSeedsTheCounter) {
  char tmpl[] = "/tmp/velmoradb-oplog-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string path = std::string(tmpl) + "/s.db";
  {
    auto e = open_engine(path, 8);
    ASSERT_TRUE(e);
    for (int n = 0; n < 3; ++n)
      ASSERT_TRUE(enqueue_pending_op(**e, "materialize_record_post", std::nullopt, nlohmann::json::object(),
                                     std::nullopt, std::nullopt));
  }
  auto e = open_engine(path, 8);
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->pending_ops.load(), 3u);
  e->reset();
  std::filesystem::remove_all(tmpl);
}

TEST(OpLog, NoteDeltaSeqIsFetchMaxByNamespace) {
  EngineRef e = open_memory_engine(8);
  note_rid_delta_seq(*e, "ns", 5);
  note_rid_delta_seq(*e, "ns", 3);
  note_rid_delta_seq(*e, "   ", 2);
  EXPECT_EQ(e->delta_seq_by_rid.get("ns"), 5u);
  EXPECT_EQ(e->delta_seq_by_rid.get("default"), 2u);
}

}  // namespace
}  // namespace velmoradb
