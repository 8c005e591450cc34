// A recall's closing writes go to a queue and a background thread: every engine read sees them
// at once, they apply in recall order, the queue stays bounded, the close keeps them, and a
// failed reinforcement is reported while the rest of the batch stands.
#include "engine/open/open.hpp"
#include "engine/recall/closing_writes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/diag.hpp"
#include "engine/recall/demand.hpp"
#include "engine/engine.hpp"
#include "engine/memory_rows/memory.hpp"
#include "engine/recall/recall.hpp"
#include "engine/open/stats.hpp"
#include "engine/write/record.hpp"
#include "support/engine_support.hpp"
#include "support/test_support.hpp"

namespace velmoradb {
namespace {

using testing_support::FixedClock;
using testing_support::open_engine_for_test;
using testing_support::open_memory_engine;
using testing_support::TempDir;
using testing_support::rows;
using Strings = std::vector<std::string>;

constexpr double kNow = 1'800'000'000.0;
constexpr std::size_t kDim = 4;

std::vector<float> vec(float lead) { return {lead, 1.0f - lead, 0.0f, 0.0f}; }

std::string add(VelmoraDB& e, const std::string& text, float lead, std::optional<double> created_at = std::nullopt) {
  RecordInput in;
  in.text = text;
  in.embedding = vec(lead);
  in.created_at = created_at;
  auto rid = record_with_idempotency(e, in);
  EXPECT_TRUE(rid) << rid.error().message;
  return rid ? *rid : std::string();
}

std::vector<RecallResult> recall_full(VelmoraDB& e, float lead, std::uint64_t top_k = 1,
                                      const std::string& text = "where is the plan") {
  RecallQuery q = RecallQuery::make(vec(lead), top_k);
  q.query_text = text;
  auto found = recall(e, q);
  EXPECT_TRUE(found) << found.error().message;
  return found ? *found : std::vector<RecallResult>{};
}

std::int64_t access_count(VelmoraDB& e, const std::string& rid) {
  auto m = get_memory(e, rid);
  EXPECT_TRUE(m && *m);
  return m && *m ? (*m)->access_count : -1;
}

// The half-life after `n` reinforcements of a record that started at a week.
double grown(int n) {
  double h = 604800.0;
  for (int step = 0; step < n; ++step) h = std::min(h * 1.2, 31536000.0);
  return h;
}

// With the thread stopped the rows stay queued until a barrier: each way in through the engine
// must apply them before it reads.
TEST(ClosingWrites, EveryReadSeesTheQueuedRows) {
  FixedClock clock(kNow);
  TempDir dir;
  EngineRef e = open_engine_for_test(dir.file("store.db"), kDim);
  ASSERT_FALSE(e->read_pool.empty());
  const std::string rid = add(*e, "the plan is in the top drawer", 0.9f);
  e->closing_writes.stop();

  struct Case {
    const char* name;
    std::function<std::string(VelmoraDB&)> read;  // the count of what the recalls so far left
  };
  const Case kCases[] = {
      {"get_memory", [&](VelmoraDB& db) { return std::to_string(access_count(db, rid)); }},
      {"knowledge_gaps",
       [](VelmoraDB& db) {
         auto gaps = knowledge_gaps(db, std::nullopt, 1, 1.0, 10);
         EXPECT_TRUE(gaps);
         return gaps && gaps->size() == 1 ? std::to_string(gaps->front().count) : std::string("none");
       }},
      {"read_conn",
       [](VelmoraDB& db) {
         auto r = db.read_conn();
         return testing_support::sql_rows(*r, "SELECT count(*) FROM recall_impressions").front();
       }},
      {"lock_writer",
       [](VelmoraDB& db) { return rows(db, "SELECT count(*) FROM oplog WHERE op_type = 'reinforce'").front(); }},
  };
  int recalls = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(recall_full(*e, 0.9f).size(), 1U);
    ++recalls;
    // Queued, not applied: the impressions with the reinforcement, and the demand.
    EXPECT_EQ(e->closing_writes.outstanding(), 2U);
    EXPECT_EQ(e->meta_cache.get(rid)->access_count, recalls);
    EXPECT_EQ(c.read(*e), std::to_string(recalls));
    EXPECT_EQ(e->closing_writes.outstanding(), 0U);
  }
}

// Recalls queued one after another reinforce from the half-life the previous one left in the
// cache, and the database receives the same values in the same order.
TEST(ClosingWrites, QueuedRecallsApplyInOrder) {
  FixedClock clock(kNow);
  EngineRef e = open_memory_engine(kDim);
  const std::string rid = add(*e, "the plan is in the top drawer", 0.9f);
  e->closing_writes.stop();
  for (int n = 1; n <= 3; ++n) {
    ASSERT_EQ(recall_full(*e, 0.9f).size(), 1U);
    EXPECT_EQ(e->meta_cache.get(rid)->half_life, grown(n));
  }
  EXPECT_EQ(e->closing_writes.outstanding(), 6U);
  const Strings half_lives =
      rows(*e, "SELECT json_extract(payload, '$.half_life') FROM oplog WHERE op_type = 'reinforce' ORDER BY rowid");
  ASSERT_EQ(half_lives.size(), 3U);
  for (int n = 1; n <= 3; ++n) EXPECT_DOUBLE_EQ(std::stod(half_lives[n - 1]), grown(n)) << n;
  EXPECT_EQ(rows(*e, "SELECT access_count, half_life = (SELECT json_extract(payload, '$.half_life') FROM oplog WHERE "
                     "op_type = 'reinforce' ORDER BY rowid DESC LIMIT 1) FROM memories"),
            Strings{"3|1"});
  EXPECT_EQ(rows(*e, "SELECT count(DISTINCT episode_id), count(*) FROM recall_impressions"), Strings{"3|3"});
  EXPECT_EQ(rows(*e, "SELECT count, sum_results FROM recall_demand"), Strings{"3|3"});
}

// A recall that finds the queue full applies it before it queues more; nothing is dropped.
TEST(ClosingWrites, QueueIsBounded) {
  EngineRef e = open_memory_engine(kDim);
  add(*e, "the plan is in the top drawer", 0.9f);
  e->closing_writes.stop();
  const int recalls = static_cast<int>(3 * ClosingWrites::kMaxQueuedBatches);
  for (int n = 0; n < recalls; ++n) {
    ASSERT_EQ(recall_full(*e, 0.9f).size(), 1U);
    ASSERT_LE(e->closing_writes.outstanding(), ClosingWrites::kMaxQueuedBatches) << n;
  }
  EXPECT_EQ(rows(*e, "SELECT count(*) FROM recall_impressions"), Strings{std::to_string(recalls)});
  EXPECT_EQ(rows(*e, "SELECT count FROM recall_demand"), Strings{std::to_string(recalls)});
  EXPECT_EQ(rows(*e, "SELECT access_count FROM memories"), Strings{std::to_string(recalls)});
}

// The close and the destructor apply what is still queued before the writer goes.
TEST(ClosingWrites, CloseAndDestructorKeepTheQueue) {
  FixedClock clock(kNow);
  TempDir dir;
  const std::string path = dir.file("store.db");
  std::string rid;
  for (const bool by_close : {true, false}) {
    SCOPED_TRACE(by_close ? "close_engine" : "destructor");
    EngineRef e = open_engine_for_test(path, kDim);
    if (rid.empty()) rid = add(*e, "the plan is in the top drawer", 0.9f);
    e->closing_writes.stop();
    ASSERT_EQ(recall_full(*e, 0.9f).size(), 1U);
    ASSERT_EQ(e->closing_writes.outstanding(), 2U);
    if (by_close) ASSERT_TRUE(close_engine(e));
    else e.reset();
  }
  EngineRef e = open_engine_for_test(path, kDim);
  EXPECT_EQ(rows(*e, "SELECT access_count, half_life = " + std::to_string(grown(2)) + " FROM memories"),
            Strings{"2|1"});
  EXPECT_EQ(rows(*e, "SELECT count(DISTINCT episode_id) FROM recall_impressions"), Strings{"2"});
  EXPECT_EQ(rows(*e, "SELECT count FROM recall_demand"), Strings{"2"});
  EXPECT_EQ(rows(*e, "SELECT count(*) FROM oplog WHERE op_type = 'reinforce'"), Strings{"2"});
  EXPECT_EQ(e->meta_cache.get(rid)->access_count, 2);
}

// The age note reads access_count after the recall's own reinforcement: with the rows still
// queued it must count them, or an old record keeps its warning one recall too long.
TEST(ClosingWrites, AgeNoteCountsQueuedReinforcements) {
  FixedClock clock(kNow);
  EngineRef e = open_memory_engine(kDim);
  add(*e, "the plan is in the top drawer", 0.9f, kNow - 100 * 86400.0);
  e->closing_writes.stop();
  auto aged = [](const std::vector<RecallResult>& found) {
    return found.size() == 1 && found.front().aged_last_verified.has_value();
  };
  EXPECT_TRUE(aged(recall_full(*e, 0.9f)));   // access_count 1 once reinforced
  EXPECT_FALSE(aged(recall_full(*e, 0.9f)));  // 2: confirmed often enough
  EXPECT_EQ(e->closing_writes.outstanding(), 4U);
  EXPECT_EQ(rows(*e, "SELECT access_count FROM memories"), Strings{"2"});
}

// The age note takes the stored access count from hydration's read and adds what is still
// queued: a pass that commits between the two reads (here forced at that point) must not make
// the recall miss a reinforcement that left the queue after hydration read the row.
TEST(ClosingWrites, AgeNoteAgreesWhenAPassCommitsBetweenItsReads) {
  struct Case {
    const char* name;
    bool commit_between;
    int stored_before;  // access_count already applied before the recall
    bool aged;          // count after this recall's own reinforcement below 2
  };
  const Case cases[] = {
      {"nothing commits between the reads", false, 0, true},
      {"the recall's own reinforcement commits between them", true, 0, true},
      {"confirmed once before, own reinforcement commits between", true, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixedClock clock(kNow);
    TempDir dir;
    EngineRef e = open_engine_for_test(dir.file("store.db"), kDim);
    const std::string rid = add(*e, "the plan is in the top drawer", 0.9f, kNow - 100 * 86400.0);
    rows(*e, "UPDATE memories SET access_count = " + std::to_string(c.stored_before));
    e->closing_writes.stop();  // nothing applies the queue but the hook below
    std::uint64_t applied_between = 0;
    // The hook is taken off however the case ends: it holds references to this case's locals.
    struct HookOff {
      ~HookOff() { set_between_age_reads_for_test({}); }
    } hook_off;
    if (c.commit_between)
      set_between_age_reads_for_test([&] {
        applied_between = e->closing_writes.outstanding();
        e->apply_closing_writes_now();
      });
    const std::vector<RecallResult> found = recall_full(*e, 0.9f);
    ASSERT_EQ(found.size(), 1U);
    EXPECT_EQ(found.front().aged_last_verified.has_value(), c.aged);
    EXPECT_EQ(applied_between, c.commit_between ? 1U : 0U);
    EXPECT_EQ(e->closing_writes.commit_seq() % 2, 0U);
    EXPECT_EQ(access_count(*e, rid), c.stored_before + 1);
  }
}

// A reinforcement that fails in a batch is the recall's WARN event; the other records, the
// impressions and the demand of the batch stand, and no transaction is left open.
TEST(ClosingWrites, FailedReinforcementIsReportedAndTheRestApplied) {
  FixedClock clock(kNow);
  EngineRef e = open_memory_engine(kDim);
  const std::string a = add(*e, "the plan is in the top drawer", 0.9f);
  const std::string b = add(*e, "the plan was in the desk", 0.8f);
  {
    auto w = e->lock_writer();
    ASSERT_TRUE(w->exec("CREATE TRIGGER refuse_b BEFORE UPDATE OF access_count ON memories WHEN old.rid = '" + b +
                        "' BEGIN SELECT RAISE(ABORT, 'b is refused'); END"));
  }
  e->closing_writes.stop();
  ASSERT_EQ(recall_full(*e, 0.9f, 2).size(), 2U);
  diag::CaptureSink sink;
  EXPECT_EQ(rows(*e, "SELECT rid, access_count FROM memories ORDER BY access_count DESC"),
            (Strings{a + "|1", b + "|0"}));
  const auto events = sink.find("reinforce failed; recall unaffected");
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].level, diag::Level::Warn);
  EXPECT_EQ(events[0].target, "velmoradb::engine::recall");
  ASSERT_FALSE(events[0].fields.empty());
  EXPECT_EQ(events[0].fields[0].name, "rid");
  EXPECT_EQ(std::get<std::string>(events[0].fields[0].value), b);
  EXPECT_EQ(rows(*e, "SELECT target_rid FROM oplog WHERE op_type = 'reinforce'"), Strings{a});
  EXPECT_EQ(rows(*e, "SELECT count(*) FROM recall_impressions"), Strings{"2"});
  EXPECT_EQ(rows(*e, "SELECT count FROM recall_demand"), Strings{"1"});
  EXPECT_FALSE(e->lock_writer()->in_transaction());
}

// The cache takes a recall's reinforcement when it is queued: a pass that cannot store it leaves
// the cache ahead of the file, which the engine must report (stats' degraded reason and an
// ERROR event) instead of dropping the batch silently. A failure that costs no reinforcement
// (an impression row refused on its own) is the recall's to ignore and marks nothing.
TEST(ClosingWrites, AReinforcementThatNeverReachesTheFileMarksTheEngineDegraded) {
  struct Case {
    const char* name;
    std::string trigger;  // with {rid} for the recalled record
    std::int64_t stored_count;  // access_count in the file afterwards (the cache holds 1)
    bool degraded;
    std::string reason_part;  // what SQLite said, carried into the degraded reason
  };
  const Case kCases[] = {
      {"an impression ends the transaction",
       "CREATE TRIGGER refuse BEFORE INSERT ON recall_impressions BEGIN SELECT RAISE(ROLLBACK, 'impressions "
       "refused'); END",
       0, true, "impressions refused"},
      {"the record's update is refused",
       "CREATE TRIGGER refuse BEFORE UPDATE OF access_count ON memories WHEN old.rid = '{rid}' BEGIN SELECT "
       "RAISE(ABORT, 'update refused'); END",
       0, true, "update refused"},
      {"an impression is refused on its own",
       "CREATE TRIGGER refuse BEFORE INSERT ON recall_impressions BEGIN SELECT RAISE(ABORT, 'impression refused'); "
       "END",
       1, false, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FixedClock clock(kNow);
    EngineRef e = open_memory_engine(kDim);
    const std::string rid = add(*e, "the plan is in the top drawer", 0.9f);
    std::string trigger = c.trigger;
    if (auto at = trigger.find("{rid}"); at != std::string::npos) trigger.replace(at, 5, rid);
    {
      auto w = e->lock_writer();
      ASSERT_TRUE(w->exec(trigger));
    }
    e->closing_writes.stop();
    ASSERT_EQ(recall_full(*e, 0.9f).size(), 1U);
    diag::CaptureSink sink;
    auto s = stats(*e);  // its read applies the queue first
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(e->closing_writes.outstanding(), 0U);
    EXPECT_EQ(e->meta_cache.get(rid)->access_count, 1);
    EXPECT_EQ(rows(*e, "SELECT access_count FROM memories"), Strings{std::to_string(c.stored_count)});
    const auto lost = sink.find("closing writes lost; cache ahead of the database until reopen");
    if (!c.degraded) {
      EXPECT_EQ(s->degraded, std::nullopt);
      EXPECT_TRUE(lost.empty());
      continue;
    }
    ASSERT_TRUE(s->degraded.has_value());
    EXPECT_NE(s->degraded->find("recall closing writes lost"), std::string::npos) << *s->degraded;
    EXPECT_NE(s->degraded->find(c.reason_part), std::string::npos) << *s->degraded;
    ASSERT_EQ(lost.size(), 1U);
    EXPECT_EQ(lost[0].level, diag::Level::Error);
    EXPECT_EQ(lost[0].target, "velmoradb::engine::recall");
    ASSERT_NE(diag::field(lost[0], "reinforcements"), nullptr);
    EXPECT_EQ(std::get<std::uint64_t>(*diag::field(lost[0], "reinforcements")), 1U);
    ASSERT_NE(diag::field(lost[0], "batches"), nullptr);
    EXPECT_EQ(std::get<std::uint64_t>(*diag::field(lost[0], "batches")), 2U) << "the impressions and the demand";
    ASSERT_NE(diag::field(lost[0], "sqlite_code"), nullptr);
    EXPECT_EQ(std::get<std::string>(*diag::field(lost[0], "sqlite_code")), "SQLITE_CONSTRAINT");
    const auto marked = sink.find("engine degraded");
    ASSERT_EQ(marked.size(), 1U);
    EXPECT_EQ(std::get<std::string>(*diag::field(marked[0], "cause")), "closing_writes");
    // Nothing mends the cache but a reopen: later passes that succeed leave the mark.
    ASSERT_TRUE(e->lock_writer()->exec("DROP TRIGGER refuse"));
    ASSERT_EQ(recall_full(*e, 0.9f).size(), 1U);
    EXPECT_EQ(rows(*e, "SELECT access_count FROM memories"), Strings{std::to_string(c.stored_count + 1)});
    auto later = stats(*e);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->degraded, s->degraded);
    EXPECT_FALSE(e->lock_writer()->in_transaction());
  }
}

// Without a barrier the thread applies the queue by itself.
TEST(ClosingWrites, ThreadAppliesWithoutABarrier) {
  TempDir dir;
  EngineRef e = open_engine_for_test(dir.file("store.db"), kDim);
  add(*e, "the plan is in the top drawer", 0.9f);
  ASSERT_EQ(recall_full(*e, 0.9f).size(), 1U);
  ASSERT_TRUE(testing_support::wait_until([&] { return e->closing_writes.outstanding() == 0; }));
  EXPECT_EQ(rows(*e, "SELECT access_count FROM memories"), Strings{"1"});
}

// Recalls on several threads with readers beside them: each record's stored half-life is the
// one its access count implies, so no reinforcement was lost or applied out of order.
TEST(ClosingWrites, ConcurrentRecallsKeepEveryRecordConsistent) {
  TempDir dir;
  EngineRef e = open_engine_for_test(dir.file("store.db"), kDim);
  Strings rids;
  for (int n = 0; n < 6; ++n) rids.push_back(add(*e, "memory number " + std::to_string(n), 0.5f + 0.08f * n));
  constexpr int kThreads = 4;
  constexpr int kRecalls = 15;
  std::atomic<std::uint64_t> served{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kRecalls; ++n) {
        RecallQuery q = RecallQuery::make(vec(0.5f + 0.1f * static_cast<float>((t + n) % 5)), 3);
        q.query_text = "memory number";
        auto found = recall(*e, q);
        if (found) served.fetch_add(found->size());
        else ADD_FAILURE() << found.error().message;
      }
    });
  }
  std::thread reader([&] {
    while (!done.load()) {
      auto m = get_memory(*e, rids.front());
      EXPECT_TRUE(m && *m);
    }
  });
  for (std::thread& t : threads) t.join();
  done.store(true);
  reader.join();
  EXPECT_EQ(rows(*e, "SELECT sum(access_count) FROM memories"), Strings{std::to_string(served.load())});
  EXPECT_EQ(rows(*e, "SELECT count(*) FROM oplog WHERE op_type = 'reinforce'"), Strings{std::to_string(served.load())});
  for (const std::string& rid : rids) {
    const Strings got = rows(*e, "SELECT access_count, half_life FROM memories WHERE rid = '" + rid + "'");
    ASSERT_EQ(got.size(), 1U);
    const int count = std::stoi(got[0].substr(0, got[0].find('|')));
    EXPECT_DOUBLE_EQ(std::stod(got[0].substr(got[0].find('|') + 1)), grown(count)) << rid;
    EXPECT_EQ(e->meta_cache.get(rid)->access_count, count) << rid;
  }
}

}  // namespace
}  // namespace velmoradb
