// The writes that close a full recall: the reinforcement's op-log payload text, its prepared
// statement across schema changes and reopens, and failures part-way through a batch.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine.hpp"
#include "engine/open/open.hpp"
#include "engine/recall/demand.hpp"
#include "engine/recall/impressions.hpp"
#include "engine/write_rows/oplog.hpp"
#include "engine/write/record.hpp"
#include "support/engine_support.hpp"
#include "support/test_support.hpp"

namespace velmoradb {
namespace {

using testing_support::FixedClock;
using testing_support::open_engine_for_test;
using testing_support::open_memory_engine;
using testing_support::TempDir;
using testing_support::exec;
using testing_support::rows;
using Strings = std::vector<std::string>;

constexpr double kNow = 1'800'000'000.0;

std::string add(VelmoraDB& e, const std::string& text, float lead) {
  RecordInput in;
  in.text = text;
  in.embedding = std::vector<float>{lead, 1.0f - lead, 0.0f, 0.0f};
  auto rid = record_with_idempotency(e, in);
  EXPECT_TRUE(rid) << rid.error().message;
  return rid ? *rid : std::string();
}

// The payload text is put together piece by piece; it must stay byte for byte what the JSON
// object gives, for every kind of number the serializer writes differently and every rid that
// needs escaping.
TEST(ReinforcePayload, TextEqualsTheObjectsCanonicalForm) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> numbers{604800.0,  725760.0, 31536000.0, 1800000000.0, 1800000000.123456, 0.1 + 0.2,
                                    1e15,      1e16,     1.5e-5,     0.000123,     -0.0,              0.0,
                                    -725760.5, 5e-324,   std::numeric_limits<double>::max(),
                                    inf,       -inf,     std::nan("")};
  const Strings rid_list{"0193f0a2-7c1e-7b3a-9d2e-1234567890ab", "", "quote\"back\\slash", "tab\tnewline\n\x01",
                         "caf\xc3\xa9 \xe2\x9a\xa0"};
  for (const double half_life : numbers) {
    for (const std::string& rid : rid_list) {
      const nlohmann::json object = {
          {"half_life", half_life}, {"last_access", kNow + 0.25}, {"local_only", true}, {"rid", rid}};
      auto want = canonical_json(object);
      ASSERT_TRUE(want);
      auto got = reinforce_payload_text(half_life, kNow + 0.25, rid);
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *want) << "half_life " << half_life << ", rid " << rid;
      // last_access takes the same path as half_life.
      auto swapped = reinforce_payload_text(725760.0, half_life, rid);
      auto swapped_want = canonical_json(nlohmann::json{
          {"half_life", 725760.0}, {"last_access", half_life}, {"local_only", true}, {"rid", rid}});
      ASSERT_TRUE(swapped && swapped_want);
      EXPECT_EQ(*swapped, *swapped_want);
    }
  }
  // A rid that is not valid UTF-8 fails as the object's serialization does.
  auto bad = reinforce_payload_text(604800.0, kNow, "bad\xff");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, canonical_json(nlohmann::json("bad\xff")).error().kind);
}

// The reinforcement's statements come from the writer's cache; a schema change under them and
// a reopen of the store must leave every later reinforcement writing the same rows.
TEST(ReinforceStatements, SurviveSchemaChangeAndReopen) {
  FixedClock clock(kNow);
  TempDir dir;
  const std::string path = dir.file("store.db");
  std::string rid;
  {
    EngineRef e = open_engine_for_test(path, 4);
    rid = add(*e, "a memory reinforced across a schema change", 0.9f);
    ASSERT_TRUE(reinforce_recalled(*e, rid));
    // Every table the reinforcement writes changes shape; SQLite prepares the cached
    // statements again on their next use.
    exec(*e, "ALTER TABLE memories ADD COLUMN closing_test_extra TEXT");
    exec(*e, "CREATE INDEX closing_test_half_life ON memories(half_life)");
    exec(*e, "CREATE INDEX closing_test_oplog_type ON oplog_rows(op_type, target_rid)");
    // One record per batch: a batch reads every cached half-life before it writes.
    for (int batch = 0; batch < 2; ++batch) {
      const std::vector<Status> out = reinforce_recalled_all(*e, Strings{rid});
      EXPECT_TRUE(out.front()) << out.front().error().message;
    }
    EXPECT_EQ(rows(*e, "SELECT count(*) FROM memories INDEXED BY closing_test_half_life WHERE half_life > 0"),
              Strings{"1"});
    ASSERT_TRUE(close_engine(e));
  }
  EngineRef e = open_engine_for_test(path, 4);
  ASSERT_TRUE(reinforce_recalled(*e, rid));
  // Four reinforcements, each a fifth longer than the one before.
  Strings payloads;
  double half_life = 604800.0;
  for (int step = 0; step < 4; ++step) {
    half_life *= 1.2;
    auto text = canonical_json(
        nlohmann::json{{"half_life", half_life}, {"last_access", kNow}, {"local_only", true}, {"rid", rid}});
    ASSERT_TRUE(text);
    payloads.push_back(*text);
  }
  EXPECT_EQ(rows(*e, "SELECT payload FROM oplog WHERE op_type = 'reinforce' ORDER BY rowid"), payloads);
  EXPECT_EQ(rows(*e, "SELECT access_count, last_access FROM memories WHERE rid = '" + rid + "'"),
            Strings{"4|1800000000.0"});
  EXPECT_EQ(rows(*e, "SELECT half_life = json_extract('" + payloads.back() + "', '$.half_life') FROM memories"),
            Strings{"1"});
  EXPECT_EQ(e->meta_cache.get(rid)->access_count, 4);
  EXPECT_EQ(e->meta_cache.get(rid)->half_life, half_life);
}

// A record whose UPDATE fails in the middle of a batch: the records before and after it keep
// their update, cache change and op-log row; the failed one gets none of the three.
TEST(ReinforceStatements, FailureMidwayKeepsTheOtherRecords) {
  FixedClock clock(kNow);
  EngineRef e = open_memory_engine(4);
  const std::string a = add(*e, "first memory of the batch", 0.9f);
  const std::string b = add(*e, "second memory of the batch", 0.8f);
  const std::string c = add(*e, "third memory of the batch", 0.7f);
  exec(*e, "CREATE TRIGGER refuse_b BEFORE UPDATE OF access_count ON memories WHEN old.rid = '" + b +
               "' BEGIN SELECT RAISE(ABORT, 'b is refused'); END");
  const std::vector<Status> out = reinforce_recalled_all(*e, Strings{a, b, c});
  ASSERT_EQ(out.size(), 3U);
  EXPECT_TRUE(out[0]);
  ASSERT_FALSE(out[1]);
  EXPECT_NE(out[1].error().message.find("b is refused"), std::string::npos) << out[1].error().message;
  EXPECT_TRUE(out[2]);
  for (const auto& [rid, want] : {std::pair{a, "1"}, std::pair{b, "0"}, std::pair{c, "1"}})
    EXPECT_EQ(rows(*e, "SELECT access_count FROM memories WHERE rid = '" + rid + "'"), Strings{want}) << rid;
  EXPECT_EQ(rows(*e, "SELECT target_rid FROM oplog WHERE op_type = 'reinforce' ORDER BY rowid"), (Strings{a, c}));
  EXPECT_EQ(e->meta_cache.get(a)->access_count, 1);
  EXPECT_EQ(e->meta_cache.get(b)->access_count, 0);
  EXPECT_EQ(e->meta_cache.get(c)->access_count, 1);
  EXPECT_FALSE(e->lock_writer()->in_transaction());
}

// An impression insert that fails part-way returns that error; the rows before it stay.
TEST(ImpressionWrites, FailureMidwayKeepsTheRowsBefore) {
  FixedClock clock(kNow);
  EngineRef e = open_memory_engine(4);
  exec(*e, "CREATE TRIGGER refuse_r1 BEFORE INSERT ON recall_impressions WHEN new.rid = 'r1' BEGIN SELECT "
           "RAISE(ABORT, 'r1 is refused'); END");
  std::vector<RecallResult> results(3);
  for (std::size_t idx = 0; idx < results.size(); ++idx) {
    results[idx].rid = "r" + std::to_string(idx);
    results[idx].score = 0.5;
  }
  auto episode = log_recall_impressions(*e, results, std::vector<float>{1.0f}, std::nullopt, 0);
  ASSERT_FALSE(episode);
  EXPECT_NE(episode.error().message.find("r1 is refused"), std::string::npos) << episode.error().message;
  EXPECT_EQ(rows(*e, "SELECT rid, rank FROM recall_impressions"), Strings{"r0|0"});
  EXPECT_FALSE(e->lock_writer()->in_transaction());
}

// The impression insert and the demand upsert are served from the writer's statement cache too:
// after their tables change shape, the next recall's rows are still written in full.
TEST(ImpressionWrites, CachedStatementsSurviveASchemaChange) {
  FixedClock clock(kNow);
  EngineRef e = open_memory_engine(4);
  std::vector<RecallResult> results(2);
  results[0].rid = "r0";
  results[0].score = 0.75;
  results[1].rid = "r1";
  results[1].score = 0.5;
  auto write_both = [&] {
    ASSERT_TRUE(log_recall_impressions(*e, results, std::vector<float>{1.0f}, std::nullopt, 3));
    ASSERT_TRUE(record_recall_demand(*e, std::nullopt, "Where is the plan?", results.size(), results[0].score));
  };
  write_both();
  exec(*e, "ALTER TABLE recall_impressions ADD COLUMN closing_test_extra TEXT");
  exec(*e, "ALTER TABLE recall_demand ADD COLUMN closing_test_extra TEXT");
  exec(*e, "CREATE INDEX closing_test_impressions_score ON recall_impressions(score)");
  write_both();
  EXPECT_EQ(rows(*e, "SELECT rid, rank, score, weight_generation, count(*) FROM recall_impressions GROUP BY rid "
                     "ORDER BY rid"),
            (Strings{"r0|0|0.75|3|2", "r1|1|0.5|3|2"}));
  EXPECT_EQ(rows(*e, "SELECT namespace, query_norm, count, sum_top_score, sum_results FROM recall_demand"),
            Strings{"|where is the plan|2|1.5|4"});
}

}  // namespace
}  // namespace velmoradb
