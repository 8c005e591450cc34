/*
 * Checks what recall_feedback and reject_recalled leave behind in the store: verdict rows, ranking
 * labels and the feedback counter. Most tests add records, serve them through a real recall so
 * that episodes are logged, then judge them and read the tables back with SQL. A label needs an
 * earlier recall that served the record, so the order add, serve, judge matters. The clock is a
 * field of the fixture, which lets a test choose how old the recall is when the verdict arrives.
 */
#include "engine/learning/feedback.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/compression.hpp"
#include "support/lifecycle_store.hpp"
#include "engine/recall/recall.hpp"
#include "engine/store/sealing.hpp"
#include "support/test_support.hpp"

namespace velmoradb {
namespace {

using testing_support::ClockOverride;
using testing_support::LifecycleStore;
using Strings = std::vector<std::string>;

constexpr double kNow = 1'800'000'000.0;
constexpr double kHour = 3600.0;
constexpr double kDay = 86400.0;

// A store whose clock the test moves, with records served by real recalls.
struct FeedbackStore : LifecycleStore {
  double now = kNow - 20 * kDay;  // records are written well before the recalls that serve them
  // The lambda reads now through this, so plain assignment moves time. The base class is built
  // before this member, so the store opens before the override is in place.
  ClockOverride clock{[this] { return now; }};

  explicit FeedbackStore(bool encrypted = false) : LifecycleStore(encrypted) {}

  // One recall that serves every record (top_k large), logging an episode for each.
  void serve() {
    auto r = recall(*e, RecallQuery::make({1.0f, 0.0f, 0.0f, 0.0f}, 50));
    // A fatal assertion in a helper leaves only the helper; the calling test runs on and then
    // fails on its own checks too.
    ASSERT_TRUE(r) << r.error().message;
  }
  // Returns the first match as polarity|weight, so a second label with the same rid and source
  // would not show here.
  std::string label_of(const std::string& rid, const std::string& source) const {
    auto r = rows("SELECT polarity, weight FROM ranking_labels WHERE rid = '" + rid + "' AND source = '" + source + "'");
    return r.empty() ? std::string("none") : r.front();
  }
  std::int64_t count(const std::string& sql) const { return std::stoll(one(sql)); }
};

FeedbackInput verdict(std::string rid, std::string feedback) {
  FeedbackInput in;
  in.rid = std::move(rid);
  in.feedback = std::move(feedback);
  return in;
}

TEST(RecallFeedback, VerdictsBecomeExplicitLabels) {
  struct Case {
    const char* name;
    const char* feedback;
    double served_ago;
    const char* label;  // polarity|weight, or none
  };
  // The cases lie on both sides of a seven-day horizon: eight days is too old for a label, one
  // second less than seven days still earns one.
  const Case kCases[] = {
      {"irrelevant_an_hour_ago", "irrelevant", kHour, "-1|1.0"},
      {"relevant_an_hour_ago", "relevant", kHour, "1|1.0"},
      {"irrelevant_eight_days_ago", "irrelevant", 8 * kDay, "none"},
      {"relevant_just_inside_the_horizon", "relevant", 7 * kDay - 1, "1|1.0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FeedbackStore s;
    const std::string rid = s.add("the deploy runs on fridays");
    // Time runs forward through the test: the record is written 20 days before kNow, served at
    // most 8 days before it and judged at kNow.
    s.now = kNow - c.served_ago;
    s.serve();
    s.now = kNow;
    ASSERT_TRUE(recall_feedback(*s.e, verdict(rid, c.feedback)));
    EXPECT_EQ(s.label_of(rid, "explicit"), c.label);
    // The verdict is stored and counted even in the case where it is too late for a label.
    EXPECT_EQ(s.count("SELECT count(*) FROM recall_feedback"), 1);
    EXPECT_EQ(s.one("SELECT feedback, score_at_retrieval, rank_at_retrieval, query_text, query_embedding FROM "
                    "recall_feedback"),
              std::string(c.feedback) + "|NULL|NULL|NULL|NULL");
    EXPECT_EQ(s.count("SELECT feedback_count FROM learned_weights WHERE id = 1"), 1);
  }
}

TEST(RecallFeedback, RepeatedFeedbackCountsTwiceButLabelsOnce) {
  FeedbackStore s;
  const std::string rid = s.add("tea at nine");
  s.serve();
  FeedbackInput in = verdict(rid, "relevant");
  in.score_at_retrieval = 0.75;
  in.rank_at_retrieval = 2;
  ASSERT_TRUE(recall_feedback(*s.e, in));
  // The second verdict contradicts the first. Both rows are kept, but the explicit label stays at
  // polarity 1: the first verdict wins.
  ASSERT_TRUE(recall_feedback(*s.e, verdict(rid, "irrelevant")));
  EXPECT_EQ(s.count("SELECT count(*) FROM recall_feedback"), 2);
  EXPECT_EQ(s.count("SELECT feedback_count FROM learned_weights WHERE id = 1"), 2);
  EXPECT_EQ(s.rows("SELECT polarity FROM ranking_labels WHERE source = 'explicit'"), Strings{"1"});
  EXPECT_EQ(s.one("SELECT score_at_retrieval, rank_at_retrieval FROM recall_feedback ORDER BY id LIMIT 1"), "0.75|2");
}

TEST(RecallFeedback, UnknownVerdictIsRefusedAndWritesNothing) {
  // The match is exact, so a capital letter, a trailing space and empty text are refused alike.
  for (const char* text : {"Irrelevant", "", "meh", "relevant "}) {
    SCOPED_TRACE(text);
    FeedbackStore s;
    const std::string rid = s.add("a memory");
    s.serve();
    auto st = recall_feedback(*s.e, verdict(rid, text));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, ErrorKind::InvalidInput);
    EXPECT_NE(st.error().message.find("\"relevant\" or \"irrelevant\""), std::string::npos) << st.error().message;
    EXPECT_EQ(s.count("SELECT count(*) FROM recall_feedback"), 0);
    EXPECT_EQ(s.count("SELECT count(*) FROM ranking_labels"), 0);
    EXPECT_EQ(s.count("SELECT feedback_count FROM learned_weights WHERE id = 1"), 0);
  }
}

TEST(RecallFeedback, UnknownRidIsStoredWithoutLabel) {
  FeedbackStore s;
  // No recall has served this rid, so there is no episode to attach a label to.
  ASSERT_TRUE(recall_feedback(*s.e, verdict("no-such-rid", "relevant")));
  EXPECT_EQ(s.count("SELECT count(*) FROM recall_feedback"), 1);
  EXPECT_EQ(s.count("SELECT count(*) FROM ranking_labels"), 0);
}

TEST(RecallFeedback, QueryIsStoredInTheClearOnlyOnAPlainStore) {
  const std::vector<float> query = {0.5f, -1.25f, 2.0f, 0.0f};
  const std::string secret = "where did I hide the spare key";
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    FeedbackStore s(encrypted);
    const std::string rid = s.add("the key is under the mat");
    s.serve();
    FeedbackInput in = verdict(rid, "relevant");
    in.query_text = secret;
    in.query_embedding = query;
    ASSERT_TRUE(recall_feedback(*s.e, in));
    // Reads the raw columns under the writer lock, before any decryption. The statement is
    // declared after the lock, so it is destroyed first.
    auto w = s.e->lock_writer();
    auto st = w->prepare_uncached("SELECT query_text, query_embedding FROM recall_feedback");
    ASSERT_TRUE(st);
    auto row = st->step();
    ASSERT_TRUE(row && *row);
    const std::string stored_text = st->text(0);
    const Bytes stored_blob = st->blob(1);
    const Bytes plain_blob = embedding_to_blob(query);
    if (!encrypted) {
      EXPECT_EQ(stored_text, secret);
      EXPECT_EQ(stored_blob, plain_blob);
      continue;
    }
    EXPECT_EQ(stored_text.find("spare key"), std::string::npos);
    EXPECT_NE(stored_blob, plain_blob);
    // Differing from the plain form is not enough: decrypting with the engine's cipher must give
    // back the same text and bytes.
    auto text = decrypt_text_field(s.e->cipher_ptr(), stored_text);
    auto blob = decrypt_blob_field(s.e->cipher_ptr(), stored_blob);
    ASSERT_TRUE(text && blob);
    EXPECT_EQ(*text, secret);
    EXPECT_EQ(*blob, plain_blob);
  }
}

TEST(RejectRecalled, CountsOnlyNewLabelsOnServedRecords) {
  FeedbackStore s;
  const std::string served = s.add("served once");
  const std::string rejected = s.add("served and already rejected");
  s.serve();
  // value_or(99) turns an error into a count that no check expects.
  ASSERT_EQ(reject_recalled(*s.e, {rejected}).value_or(99), 1u);
  // One of three counts: never-served has no episode, and rejected got its label in the call
  // above.
  auto n = reject_recalled(*s.e, {"never-served", rejected, served});
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(s.label_of(served, "rejected_refine"), "-1|0.5");
  EXPECT_EQ(reject_recalled(*s.e, {served}).value_or(99), 0u);
  EXPECT_EQ(reject_recalled(*s.e, {}).value_or(99), 0u);
  EXPECT_EQ(s.count("SELECT count(*) FROM ranking_labels"), 2);
}

TEST(RejectRecalled, FirstDatabaseErrorEndsTheLoop) {
  FeedbackStore s;
  const std::string rid = s.add("served");
  s.serve();
  // Without the table the label cannot be written, so the call must report the error rather than a
  // count of 0.
  s.exec("DROP TABLE ranking_labels");
  auto n = reject_recalled(*s.e, {rid});
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, ErrorKind::Database);
}

}  // namespace
}  // namespace velmoradb
