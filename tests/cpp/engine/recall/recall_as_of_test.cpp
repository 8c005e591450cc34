/*
 * Checks recall as of a past instant: what a store, as it stands today, answers for a moment the
 * caller names. The tests add records with chosen creation times, date corrections or supersedes
 * links before, at or after kT0, and call recall_as_of. That runs an ordinary recall over a larger
 * fetch, drops what did not hold at the instant, puts later corrections back to their prior state
 * and cuts to top_k. The helpers set the dates through record options, a fixed clock or direct
 * SQL, so each boundary can be hit exactly.
 */
#include "engine/recall/recall_as_of.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/diag.hpp"
#include "engine/lifecycle/correction.hpp"
#include "engine/index/search_state.hpp"
#include "support/fake_embedder.hpp"
#include "support/recall_store.hpp"

namespace velmoradb {
namespace {

using testing_support::FixedClock;
using testing_support::RecallStore;
using testing_support::unit_mix;
using Strings = std::vector<std::string>;

constexpr double kT0 = 1'800'000'000.0;  // the instant asked about
constexpr double kHour = 3600.0;

std::vector<float> query() { return unit_mix(RecallStore::kDim, 1.0); }

Strings rids_of(const std::vector<RecallResult>& rs) {
  Strings out;
  for (const RecallResult& r : rs) out.push_back(r.rid);
  return out;
}

// The pointer leads into `rs` and holds only while that vector lives unchanged; null means the rid
// is not among the results.
const RecallResult* find(const std::vector<RecallResult>& rs, const std::string& rid) {
  for (const RecallResult& r : rs)
    if (r.rid == rid) return &r;
  return nullptr;
}

// A larger `cos` gives a closer match to query(), so a test can decide which record would win if
// time did not matter.
std::string created(RecallStore& s, const std::string& text, double at, double cos = 0.9) {
  RecallStore::Opts o;
  o.created_at = at;
  return s.add(text, unit_mix(RecallStore::kDim, cos), o);
}

// A correction applied at `at` (the clock is fixed for its length).
void correct_at(RecallStore& s, double at, Correction c) {
  // The correction is dated by the clock, so the clock must be fixed before correct() runs and
  // stay in scope until it returns.
  FixedClock clock(at);
  c.reason = "fix";
  auto r = correct(*s.e, std::move(c));
  // A failed ASSERT returns from this helper only; the calling test runs on and shows further
  // failures.
  ASSERT_TRUE(r) << r.error().message;
}

// Inserts the row directly so that a case can pick the creation time, status and selection state.
// The source is the superseding record, the target the superseded one.
void link_at(RecallStore& s, const std::string& source, const std::string& target, double at,
             const char* status = "active", const char* selection = "selected") {
  s.exec(fmt::format("INSERT INTO record_links (link_id, source_rid, target_rid, link_type, status, selection_state, "
                     "created_at, hlc, origin_actor) VALUES ('{}-{}', '{}', '{}', 'supersedes', '{}', '{}', {}, x'00', "
                     "'test')",
                     source, target, source, target, status, selection, at));
}

// The cases fit four times top_k, held to 100 but never below top_k itself: 10 gives 40, 30 gives
// 100 and not 120, 150 stays 150. Zero and the largest value come back unchanged.
TEST(RecallAsOf, FetchSize) {
  const std::pair<std::uint64_t, std::uint64_t> kCases[] = {
      {10, 40},   {25, 100}, {30, 100}, {100, 100}, {150, 150}, {0, 0},
      {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()}};
  for (auto [top_k, want] : kCases) {
    SCOPED_TRACE(top_k);
    EXPECT_EQ(as_of_fetch_k(top_k), want);
  }
}

// The recall underneath asks for the fetch size (its span's top_k) and writes nothing.
TEST(RecallAsOf, RecallsTheFetchSizeAndWritesNothing) {
  RecallStore s;
  const std::string rid = created(s, "a memory", kT0 - kHour);
  for (auto [top_k, fetch] : {std::pair<std::uint64_t, std::uint64_t>{10, 40}, {25, 100}, {150, 150}}) {
    SCOPED_TRACE(top_k);
    // A new sink for each round, so the span found below belongs to this top_k and not to an
    // earlier one.
    diag::CaptureSink sink;
    auto r = recall_as_of(*s.e, query(), top_k, kT0, std::nullopt, std::nullopt);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(rids_of(*r), Strings{rid});
    // Without this flag the loop would pass when no recall span was recorded at all.
    bool seen = false;
    for (const diag::Event& ev : sink.find("span enter")) {
      if (ev.span != "recall") continue;
      seen = true;
      EXPECT_EQ(std::get<std::uint64_t>(*diag::field(ev, "top_k")), fetch);
    }
    EXPECT_TRUE(seen);
  }
  EXPECT_EQ(s.rows("SELECT count(*) FROM recall_impressions"), Strings{"0"});
  EXPECT_EQ(s.rows("SELECT count(*) FROM recall_demand"), Strings{"0"});
  EXPECT_EQ(s.e->meta_cache.get(rid)->access_count, 0);
}

TEST(RecallAsOf, LeavesOutRecordsCreatedLater) {
  RecallStore s;
  const std::string before = created(s, "before", kT0 - kHour, 0.5);
  const std::string exactly = created(s, "exactly then", kT0, 0.6);
  // The closest match of the three, so it would lead the answer if creation times were not
  // compared with the instant.
  created(s, "the best match, made later", kT0 + 1.0, 1.0);
  auto r = recall_as_of(*s.e, query(), 10, kT0, std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(rids_of(*r), (Strings{exactly, before}));
  for (const RecallResult& res : *r) EXPECT_LE(res.created_at, kT0);

  // A comparison with NaN is false, so no record counts as created by then: the answer is empty,
  // not an error.
  auto nan = recall_as_of(*s.e, query(), 10, std::numeric_limits<double>::quiet_NaN(), std::nullopt, std::nullopt);
  ASSERT_TRUE(nan) << nan.error().message;
  EXPECT_TRUE(nan->empty());

  // The later record is the closest match, yet it does not use up the single place: the cut to
  // top_k comes after later records are dropped.
  auto cut = recall_as_of(*s.e, query(), 1, kT0, std::nullopt, std::nullopt);
  ASSERT_TRUE(cut) << cut.error().message;
  EXPECT_EQ(rids_of(*cut), Strings{exactly});
}

// The link's creation time is compared with the instant, and a link made exactly then already
// counts. Its status and selection are taken as they are now: a link retracted or deselected since
// hides nothing, even though it was created an hour before the instant.
TEST(RecallAsOf, SupersedesLinksCountAsOfTheirCreation) {
  RecallStore s;
  const std::string newer = created(s, "newer", kT0 - 3 * kHour, 0.3);
  struct Case {
    const char* name;
    double link_at;
    const char* status;
    const char* selection;
    bool present;
  };
  const Case kCases[] = {
      {"superseded before", kT0 - kHour, "active", "selected", false},
      {"superseded exactly then", kT0, "active", "selected", false},
      {"superseded later", kT0 + kHour, "active", "selected", true},
      {"link retracted since", kT0 - kHour, "retracted", "selected", true},
      {"link deselected since", kT0 - kHour, "active", "deselected", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The cases share one store, so each adds its own target. With `newer` that makes at most six
    // records, which top_k 10 cannot cut off.
    const std::string old = created(s, c.name, kT0 - 2 * kHour);
    link_at(s, newer, old, c.link_at, c.status, c.selection);
    auto r = recall_as_of(*s.e, query(), 10, kT0, std::nullopt, std::nullopt);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(find(*r, old) != nullptr, c.present);
    EXPECT_NE(find(*r, newer), nullptr);
  }
}

// The corrections below replace a text without supplying a vector, so this store has an embedder,
// set to the store's own dimension.
struct EmbeddedRecallStore : RecallStore {
  EmbeddedRecallStore() {
    testing::FakeEmbedderSpec spec;
    spec.dim = kDim;
    auto r = set_embedder(*e, testing::make_fake(spec));
    // ASSERT_TRUE returns from its function, which a constructor does not allow, so a failure is
    // only recorded here.
    EXPECT_TRUE(r) << r.error().message;
  }
};

// Two corrections after the instant roll back once, to the state before the first of them; a
// correction at or before the instant stays.
TEST(RecallAsOf, RollsBackCorrectionsMadeLater) {
  EmbeddedRecallStore s;
  RecallStore::Opts o;
  o.created_at = kT0 - 5 * kHour;
  const std::string twice = s.add("the meeting is on Monday", unit_mix(RecallStore::kDim, 0.9), o);
  const std::string early = s.add("the train leaves at nine", unit_mix(RecallStore::kDim, 0.8), o);
  // Starting values that differ from those the corrections set, so a field that is not restored
  // shows up.
  s.exec("UPDATE memories SET metadata = '{\"v\":1}', importance = 0.3, valence = 0.1 WHERE rid = '" + twice + "'");

  Correction c1;
  c1.rid = early;
  c1.new_importance = 0.9;
  correct_at(s, kT0, c1);  // exactly at the instant: not rolled back

  Correction c2;
  c2.rid = twice;
  c2.new_text = "the meeting moved to Tuesday";
  c2.metadata_merge = nlohmann::json{{"v", 2}};
  c2.new_importance = 0.8;
  c2.new_valence = 0.5;
  correct_at(s, kT0 + kHour, c2);
  Correction c3;
  c3.rid = twice;
  // Long enough for a best span of its own.
  std::string wednesday = "the meeting moved to Wednesday";
  while (wednesday.size() < 1500) wednesday += ", and the agenda grew";
  c3.new_text = wednesday;
  // This correction's prior state is the Tuesday text with importance 0.8. Rolling back only the
  // latest correction would stop there; the expected Monday text and 0.3 come from the state
  // before c2.
  correct_at(s, kT0 + 2 * kHour, c3);

  auto r = recall_as_of(*s.e, query(), 10, kT0, std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error().message;
  const RecallResult* rolled = find(*r, twice);
  ASSERT_NE(rolled, nullptr);
  EXPECT_EQ(rolled->text, "the meeting is on Monday");
  EXPECT_EQ(rolled->metadata, (nlohmann::json{{"v", 1}}));
  EXPECT_EQ(rolled->importance, 0.3);
  EXPECT_EQ(rolled->valence, 0.1);
  // Two corrections are undone but the note is added once, as the last of the reasons.
  EXPECT_EQ(std::count(rolled->why_retrieved.begin(), rolled->why_retrieved.end(),
                       std::string(kAsOfRolledBackNote)),
            1);
  EXPECT_EQ(rolled->why_retrieved.back(), kAsOfRolledBackNote);
  // The present-day span addresses the present-day text; it does not travel to the prior one.
  EXPECT_FALSE(rolled->best_span.has_value());

  const RecallResult* kept = find(*r, early);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->text, "the train leaves at nine");
  EXPECT_EQ(kept->importance, 0.9);
  EXPECT_EQ(std::count(kept->why_retrieved.begin(), kept->why_retrieved.end(), std::string(kAsOfRolledBackNote)), 0);

  // After every correction the answer is today's.
  auto today = recall_as_of(*s.e, query(), 10, kT0 + 3 * kHour, std::nullopt, std::nullopt);
  ASSERT_TRUE(today) << today.error().message;
  ASSERT_NE(find(*today, twice), nullptr);
  EXPECT_EQ(find(*today, twice)->text, wednesday);
  // The same record has a span when nothing is rolled back, so its absence above comes from the
  // rollback and not from the query.
  EXPECT_TRUE(find(*today, twice)->best_span.has_value());
}

// A prior metadata text that is not JSON reads as the empty object, as recall's own metadata.
TEST(RecallAsOf, UnparsablePriorMetadataIsAnEmptyObject) {
  RecallStore s;
  const std::string rid = created(s, "today's text", kT0 - kHour);
  // Written by hand to store metadata that does not parse. fmt turns the doubled brace into one,
  // and SQL turns the doubled quote into one. The revision is dated a second after the instant, so
  // it has to be rolled back.
  s.exec(fmt::format("INSERT INTO record_revisions (revision_id, rid, revision_num, prior_text, prior_metadata, "
                     "prior_importance, prior_valence, reason, applied_at, hlc, origin_actor) VALUES ('rev1', '{}', 1, "
                     "'yesterday''s text', 'not json {{', 0.2, -0.3, 'r', {}, x'00', 'test')",
                     rid, kT0 + 1.0));
  auto r = recall_as_of(*s.e, query(), 10, kT0, std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(rids_of(*r), Strings{rid});
  EXPECT_EQ(r->front().text, "yesterday's text");
  EXPECT_EQ(r->front().metadata, nlohmann::json::object());
  EXPECT_EQ(r->front().importance, 0.2);
  EXPECT_EQ(r->front().valence, -0.3);
}

TEST(RecallAsOf, FiltersByNamespaceAndType) {
  RecallStore s;
  RecallStore::Opts o;
  o.created_at = kT0 - kHour;
  o.ns = "work";
  const std::string work = s.add("work note", unit_mix(RecallStore::kDim, 0.7), o);
  o.ns = "home";
  // The closer match of the two, so it would come first if the namespace were ignored.
  s.add("home note", unit_mix(RecallStore::kDim, 0.9), o);
  auto r = recall_as_of(*s.e, query(), 10, kT0, "work", "episodic");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(rids_of(*r), Strings{work});
  // Right namespace, wrong type: both filters must hold, and matching nothing is an empty success.
  auto none = recall_as_of(*s.e, query(), 10, kT0, "work", "semantic");
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->empty());
}

TEST(RecallAsOf, RecallErrorsPassThrough) {
  RecallStore s;
  created(s, "a memory", kT0 - kHour);
  // Two components do not fit the store's dimension; the kind of the error must reach the caller
  // unchanged.
  auto r = recall_as_of(*s.e, {1.0f, 0.0f}, 10, kT0, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidEmbedding);
}

}  // namespace
}  // namespace velmoradb
