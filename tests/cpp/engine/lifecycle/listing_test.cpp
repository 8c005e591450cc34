/*
 * Checks the read side of a store: cursor and offset listings, the newest record of a namespace,
 * the decay, stale and upcoming reports, and a point read made while the writer is busy. Tests add
 * records through a store helper, and many then overwrite columns with raw SQL to reach an exact
 * state before querying. Expected results are mostly ordered lists of rids or texts, so sort order
 * is checked along with membership. Tests that depend on time create a FixedClock at kNow before
 * the store and keep it in scope, because their boundary cases sit exactly on that instant.
 */
#include "engine/lifecycle/listing.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <chrono>
#include <future>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/lifecycle/temporal_helpers.hpp"
#include "support/lifecycle_store.hpp"

namespace velmoradb {
namespace {

using nlohmann::json;
using testing_support::FixedClock;
using testing_support::LifecycleStore;

// The unit is seconds. The due_at literals in the Upcoming test are written out from this value
// (1800604800 is kNow plus 7 * 86400), so changing it means changing them too.
constexpr double kNow = 1'800'000'000.0;
constexpr double kDay = 86400.0;

// Keeps the order of the input, so comparing the result with an expected vector also checks
// sorting.
std::vector<std::string> rids_of(const std::vector<Memory>& ms) {
  std::vector<std::string> out;
  for (const Memory& m : ms) out.push_back(m.rid);
  return out;
}

// Five live records in one namespace, oldest rid first.
struct FiveRecords {
  LifecycleStore s;
  std::vector<std::string> rids;
  FiveRecords() {
    // Index 0 is the first record added and index 4 the last; the cursor and order tests rely on
    // this when they pick a record by position.
    for (int idx = 0; idx < 5; ++idx) rids.push_back(s.add(fmt::format("note {}", idx)));
  }
};

// Walks all pages in both directions. With five records and a limit of 2 the pages hold 2, 2 and
// 1, and the short last page is what ends the walk.
TEST(ListRecords, KeysetPagesOfTwoTwoAndOneEndWithoutCursor) {
  FiveRecords f;
  for (const char* order : {"asc", "desc"}) {
    SCOPED_TRACE(order);
    std::vector<std::string> want = f.rids;
    if (std::string(order) == "desc") std::reverse(want.begin(), want.end());
    RecordListQuery q;
    q.limit = 2;
    q.order = order;
    std::vector<std::size_t> sizes;
    std::vector<std::string> seen;
    // The bound of five is above the three pages needed, so a cursor that never went away would
    // show up as wrong sizes instead of an endless loop.
    for (int page_idx = 0; page_idx < 5; ++page_idx) {
      auto page = list_records(*f.s.e, q);
      ASSERT_TRUE(page) << page.error().message;
      sizes.push_back(page->records.size());
      for (const Memory& m : page->records) seen.push_back(m.rid);
      if (!page->next_cursor) break;
      // The cursor is the rid of the last record handed out. Feeding it back as since_rid resumes
      // just past that record, so nothing is repeated or skipped, as the comparison of seen with
      // want confirms.
      EXPECT_EQ(*page->next_cursor, page->records.back().rid);
      q.since_rid = page->next_cursor;
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 1}));
    EXPECT_EQ(seen, want);
  }
}

// A page filled to its limit carries a cursor even when nothing follows it. Four records at a
// limit of 2 therefore take three calls, and callers must accept an empty final page as the normal
// end.
TEST(ListRecords, ExactlyFullLastPageCarriesCursorThenEmptyPage) {
  LifecycleStore s;
  for (int idx = 0; idx < 4; ++idx) s.add(fmt::format("n{}", idx));
  RecordListQuery q;
  q.limit = 2;
  q.order = "asc";
  auto p1 = list_records(*s.e, q);
  ASSERT_TRUE(p1 && p1->next_cursor);
  q.since_rid = p1->next_cursor;
  auto p2 = list_records(*s.e, q);
  ASSERT_TRUE(p2 && p2->next_cursor);
  q.since_rid = p2->next_cursor;
  auto p3 = list_records(*s.e, q);
  ASSERT_TRUE(p3);
  EXPECT_TRUE(p3->records.empty());
  EXPECT_FALSE(p3->next_cursor);
}

// Only the word desc, in whatever letter case, selects descending order. The other words in the
// table, including longer or padded forms, mean ascending and are not an error.
TEST(ListRecords, OrderWordTable) {
  FiveRecords f;
  struct Case {
    const char* order;
    bool descending;
  };
  const Case kCases[] = {{"DESC", true},  {"Desc", true},        {"desc", true},   {"asc", false},
                         {"ASC", false},  {"", false},           {"descending", false},
                         {" desc", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.order);
    RecordListQuery q;
    // One record per page is enough: the first rid shows the direction, the newest for descending
    // and the oldest for ascending.
    q.limit = 1;
    q.order = c.order;
    auto page = list_records(*f.s.e, q);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->records.size(), 1u);
    EXPECT_EQ(page->records[0].rid, c.descending ? f.rids.back() : f.rids.front());
  }
}

// A limit of zero is a valid request for nothing and gives no cursor, so a paging loop stops at
// once. Huge limits must behave as no limit.
TEST(ListRecords, LimitZeroAndLimitsAtOrAboveTwoToThe63) {
  FiveRecords f;
  RecordListQuery q;
  q.order = "asc";
  q.limit = 0;
  auto empty = list_records(*f.s.e, q);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->records.empty());
  EXPECT_FALSE(empty->next_cursor);
  // 2^63 is the first value that does not fit a signed 64-bit integer, and the maximum has all
  // bits set, which reads as -1 when signed. Both must still return all five records.
  for (std::uint64_t limit : {std::uint64_t{1} << 63, std::numeric_limits<std::uint64_t>::max()}) {
    q.limit = limit;
    auto all = list_records(*f.s.e, q);
    ASSERT_TRUE(all);
    EXPECT_EQ(rids_of(all->records), f.rids);
    EXPECT_FALSE(all->next_cursor);
  }
}

// The cursor is an exclusive bound whose side depends on the order. Starting from rids[2],
// ascending yields 3 and 4, while descending yields 1 and 0; the cursor record itself is in
// neither page.
TEST(ListRecords, CursorBoundsAndEmptyCursor) {
  FiveRecords f;
  RecordListQuery q;
  q.limit = 10;
  q.order = "asc";
  q.since_rid = f.rids[2];
  auto after = list_records(*f.s.e, q);
  ASSERT_TRUE(after);
  EXPECT_EQ(rids_of(after->records), (std::vector<std::string>{f.rids[3], f.rids[4]}));
  q.order = "desc";
  auto before = list_records(*f.s.e, q);
  ASSERT_TRUE(before);
  EXPECT_EQ(rids_of(before->records), (std::vector<std::string>{f.rids[1], f.rids[0]}));
  // This cursor still counts as set. It gives no records descending and all five ascending, so it
  // acts as a bound below the stored rids and not as a missing cursor.
  q.since_rid = "";
  auto desc_empty = list_records(*f.s.e, q);
  ASSERT_TRUE(desc_empty);
  EXPECT_TRUE(desc_empty->records.empty());
  q.order = "asc";
  auto asc_empty = list_records(*f.s.e, q);
  ASSERT_TRUE(asc_empty);
  EXPECT_EQ(asc_empty->records.size(), 5u);
}

// Tombstoned and consolidated records are left out of listings, but cold ones stay in: the tier
// does not affect whether a record is listed. Thus kind = goal finds a, b and cold, though five
// records carry that kind.
TEST(ListRecords, FiltersOnMetadataColumnsAndStatus) {
  LifecycleStore s;
  const std::string a = s.add("a", [](RecordInput& in) {
    in.metadata = json{{"kind", "goal"}, {"drive_id", "d1"}};
    in.namespace_ = "ns1";
  });
  const std::string b = s.add("b", [](RecordInput& in) {
    in.metadata = json{{"kind", "goal"}, {"drive_id", "d2"}};
    in.memory_type = "semantic";
  });
  const std::string c = s.add("c", [](RecordInput& in) { in.domain = "work"; });
  const std::string gone = s.add("gone", [](RecordInput& in) { in.metadata = json{{"kind", "goal"}}; });
  const std::string merged = s.add("merged", [](RecordInput& in) { in.metadata = json{{"kind", "goal"}}; });
  const std::string cold = s.add("cold", [](RecordInput& in) { in.metadata = json{{"kind", "goal"}}; });
  // The states are written straight into the table, so this test does not depend on the operations
  // that normally produce them.
  s.exec("UPDATE memories SET consolidation_status = 'tombstoned' WHERE rid = '" + gone + "'");
  s.exec("UPDATE memories SET consolidation_status = 'consolidated' WHERE rid = '" + merged + "'");
  s.exec("UPDATE memories SET storage_tier = 'cold' WHERE rid = '" + cold + "'");
  struct Case {
    const char* name;
    RecordListQuery q;
    std::vector<std::string> want;
  };
  // Builds a query from shared defaults and lets the case change only its filter. Ascending order
  // and a limit above the record count make each expected list complete and in insertion order.
  auto with = [](auto set) {
    RecordListQuery q;
    q.limit = 100;
    q.order = "asc";
    set(q);
    return q;
  };
  // Filters combine with AND: kind goal alone matches three records, and adding drive_id d2 leaves
  // only b. A filter value that no record has gives an empty page, not an error.
  const Case kCases[] = {
      {"kind", with([](RecordListQuery& q) { q.kind = "goal"; }), {a, b, cold}},
      {"kind_and_drive", with([](RecordListQuery& q) { q.kind = "goal"; q.drive_id = "d2"; }), {b}},
      {"namespace", with([](RecordListQuery& q) { q.namespace_ = "ns1"; }), {a}},
      {"type", with([](RecordListQuery& q) { q.memory_type = "semantic"; }), {b}},
      {"domain", with([](RecordListQuery& q) { q.domain = "work"; }), {c}},
      {"empty_text_filter", with([](RecordListQuery& q) { q.domain = ""; }), {}},
      {"no_filter", with([](RecordListQuery&) {}), {a, b, c, cold}},
  };
  for (const Case& cs : kCases) {
    SCOPED_TRACE(cs.name);
    auto page = list_records(*s.e, cs.q);
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(rids_of(page->records), cs.want);
  }
}

// On an encrypted store the kind filter finds nothing, even though the record has that kind, while
// the namespace filter still works. Text and metadata come back readable once the record is
// selected by other means.
TEST(ListRecords, EncryptedStoreUnsealsButMetadataColumnsMatchNothing) {
  LifecycleStore s(/*encrypted=*/true);
  const std::string rid = s.add("sealed note", [](RecordInput& in) {
    in.metadata = json{{"kind", "goal"}};
    in.namespace_ = "vault";
  });
  RecordListQuery q;
  q.limit = 10;
  q.order = "asc";
  q.kind = "goal";
  auto by_kind = list_records(*s.e, q);
  ASSERT_TRUE(by_kind);
  EXPECT_TRUE(by_kind->records.empty());
  // The old filter must be cleared first, since filters combine and a leftover kind would keep the
  // second query empty too.
  q.kind.reset();
  q.namespace_ = "vault";
  auto by_ns = list_records(*s.e, q);
  ASSERT_TRUE(by_ns);
  ASSERT_EQ(by_ns->records.size(), 1u);
  EXPECT_EQ(by_ns->records[0].text, "sealed note");
  EXPECT_EQ(by_ns->records[0].metadata, (json{{"kind", "goal"}}));
}

// A newer record in another namespace must not win, and once the newest of the chain is tombstoned
// the head falls back to the one before it.
TEST(ChainHead, NewestLiveRecordOfTheNamespace) {
  LifecycleStore s;
  auto in_chain = [](RecordInput& in) { in.namespace_ = "chain"; };
  const std::string first = s.add("one", in_chain);
  const std::string second = s.add("two", in_chain);
  s.add("elsewhere");
  auto head = chain_head(*s.e, "chain");
  // There are two layers to test before use: the outer result says whether the query worked, the
  // inner optional whether a record was found.
  ASSERT_TRUE(head && *head);
  EXPECT_EQ((*head)->rid, second);
  s.exec("UPDATE memories SET consolidation_status = 'tombstoned' WHERE rid = '" + second + "'");
  head = chain_head(*s.e, "chain");
  ASSERT_TRUE(head && *head);
  EXPECT_EQ((*head)->rid, first);
  // An unknown namespace is a success holding an empty optional, not an error.
  auto none = chain_head(*s.e, "nothing-here");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// Sorting is descending for each key, and key names are case-sensitive: IMPORTANCE gives the
// created_at order, not the importance order. The total counts matching records whatever the limit
// and offset.
TEST(ListMemories, SortKeysTotalsAndOffsets) {
  LifecycleStore s;
  const std::string old_low = s.add("old", [](RecordInput& in) {
    in.created_at = kNow - 3 * kDay;
    in.importance = 0.1;
  });
  const std::string mid_high = s.add("mid", [](RecordInput& in) {
    in.created_at = kNow - 2 * kDay;
    in.importance = 0.9;
  });
  const std::string new_mid = s.add("new", [](RecordInput& in) {
    in.created_at = kNow - 1 * kDay;
    in.importance = 0.5;
  });
  // These values give last_access an order (old, mid, new) that differs from both creation time
  // (new, mid, old) and importance (mid, new, old), so a mixed-up sort column cannot pass.
  s.exec("UPDATE memories SET last_access = 5 WHERE rid = '" + new_mid + "'");
  s.exec("UPDATE memories SET last_access = 9 WHERE rid = '" + old_low + "'");
  s.exec("UPDATE memories SET last_access = 7 WHERE rid = '" + mid_high + "'");
  struct Case {
    const char* sort_by;
    std::vector<std::string> want;
  };
  const std::vector<std::string> newest = {new_mid, mid_high, old_low};
  const Case kCases[] = {{"created_at", newest},
                         {"IMPORTANCE", newest},
                         {"rid", newest},
                         {"", newest},
                         {"importance", {mid_high, new_mid, old_low}},
                         {"last_access", {old_low, mid_high, new_mid}}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sort_by);
    MemoryListQuery q;
    q.limit = 10;
    q.sort_by = c.sort_by;
    auto page = list_memories(*s.e, q);
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(rids_of(page->memories), c.want);
    EXPECT_EQ(page->total, 3u);
  }
  MemoryListQuery q;
  q.sort_by = "created_at";
  // A limit of zero still reports the total, so a caller can ask for the count alone.
  q.limit = 0;
  auto none = list_memories(*s.e, q);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->memories.empty());
  EXPECT_EQ(none->total, 3u);
  // Newest first the order is new, mid, old, so skipping one and taking one yields mid.
  q.limit = 1;
  q.offset = 1;
  auto second = list_memories(*s.e, q);
  ASSERT_TRUE(second);
  EXPECT_EQ(rids_of(second->memories), (std::vector<std::string>{mid_high}));
  // An offset equal to the record count lies just past the end: the page is empty but the total is
  // still 3.
  q.offset = 3;
  auto past = list_memories(*s.e, q);
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->memories.empty());
  EXPECT_EQ(past->total, 3u);
  q.offset = std::uint64_t{1} << 63;  // read as offset 0
  q.limit = std::numeric_limits<std::uint64_t>::max();
  auto all = list_memories(*s.e, q);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->memories.size(), 3u);
  q.offset = 0;
  // Filters do narrow the total, unlike limit and offset.
  q.domain = "";
  auto filtered = list_memories(*s.e, q);
  ASSERT_TRUE(filtered);
  EXPECT_EQ(filtered->total, 0u);
}

// The score is importance halved once per half-life since the last access. At 604800 seconds, 35
// days are five half-lives: 0.5 / 32 = 0.015625, above the 0.01 threshold. At 42 days it is 0.5 /
// 64 = 0.0078125, which is reported. A score equal to the threshold is not. A half-life of zero or
// less scores 0, and an access in the future does not raise the score, though its day count stays
// negative.
TEST(Decay, ReportTable) {
  FixedClock clock(kNow);
  LifecycleStore s;
  struct Case {
    const char* name;
    double importance;
    double half_life;
    double last_access;
    bool reported;
    double score;
    double days;
  };
  const Case kCases[] = {
      {"35_days", 0.5, 604800.0, kNow - 35 * kDay, false, 0.015625, 35.0},
      {"42_days", 0.5, 604800.0, kNow - 42 * kDay, true, 0.0078125, 42.0},
      {"equal_threshold", 0.01, 604800.0, kNow, false, 0.01, 0.0},
      {"zero_half_life", 0.9, 0.0, kNow, true, 0.0, 0.0},
      {"negative_half_life", 0.9, -5.0, kNow, true, 0.0, 0.0},
      {"future_access", 0.005, 604800.0, kNow + 2 * kDay, true, 0.005, -2.0},
  };
  std::map<std::string, const Case*> by_rid;
  for (const Case& c : kCases) {
    const std::string rid = s.add(c.name, [&](RecordInput& in) {
      in.importance = c.importance;
      in.half_life = c.half_life;
    });
    // The numbers are written directly, so decay reads exactly what the table states, whatever
    // values the insert stored.
    s.exec("UPDATE memories SET last_access = " + format_f64(c.last_access) + ", half_life = " +
           format_f64(c.half_life) + ", importance = " + format_f64(c.importance) + " WHERE rid = '" + rid + "'");
    // The map holds pointers into kCases, which must outlive it.
    by_rid[rid] = &c;
  }
  // With a half-life of zero this record would score 0 and be reported if its status were ignored.
  // It is deliberately not in by_rid, so its appearance fails the lookup in the loop below.
  const std::string merged = s.add("merged", [](RecordInput& in) { in.half_life = 0.0; });
  s.exec("UPDATE memories SET half_life = 0, consolidation_status = 'consolidated' WHERE rid = '" + merged + "'");
  auto report = decay(*s.e, 0.01);
  ASSERT_TRUE(report) << report.error().message;
  std::set<std::string> reported;
  for (const DecayedMemory& d : *report) {
    ASSERT_TRUE(by_rid.contains(d.rid)) << d.text;
    const Case& c = *by_rid[d.rid];
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.reported);
    EXPECT_EQ(d.text, c.name);
    EXPECT_EQ(d.type, "episodic");
    EXPECT_DOUBLE_EQ(d.original_importance, c.importance);
    EXPECT_DOUBLE_EQ(d.current_score, c.score);
    EXPECT_DOUBLE_EQ(d.days_since_access, c.days);
    reported.insert(d.rid);
  }
  // The loop above sees only what was returned; this pass also catches a record that should have
  // been reported but was not.
  for (const auto& [rid, c] : by_rid) EXPECT_EQ(reported.contains(rid), c->reported) << c->name;
  // The comparison is strict, so even the records that score exactly 0 are not below a threshold
  // of 0. With NaN the comparison is false for each score, which gives an empty report and no
  // error.
  auto zero = decay(*s.e, 0.0);
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->empty());
  auto nan = decay(*s.e, std::nan(""));
  ASSERT_TRUE(nan);
  EXPECT_TRUE(nan->empty());
}

// A record is listed when its importance is at least 0.3 and its last access lies strictly before
// now minus the given days. At 30 days, the record accessed exactly 30 days ago is left out and
// the one at 31 days is in.
TEST(Stale, ImportanceFloorAndStrictCutoff) {
  FixedClock clock(kNow);
  LifecycleStore s;
  struct Case {
    const char* name;
    double importance;
    double last_access;
    const char* ns;
    bool listed;
  };
  const Case kCases[] = {
      {"floor", 0.3, kNow - 40 * kDay, "a", true},
      {"below_floor", 0.29, kNow - 40 * kDay, "a", false},
      {"at_cutoff", 0.9, kNow - 30 * kDay, "a", false},
      {"recent", 0.9, kNow - 1 * kDay, "a", false},
      {"other_ns", 0.8, kNow - 31 * kDay, "b", true},
  };
  for (const Case& c : kCases) {
    const std::string rid = s.add(c.name, [&](RecordInput& in) {
      in.importance = c.importance;
      in.namespace_ = c.ns;
    });
    s.exec("UPDATE memories SET importance = " + format_f64(c.importance) +
           ", last_access = " + format_f64(c.last_access) + " WHERE rid = '" + rid + "'");
  }
  // Passing no namespace searches all of them, so the record from b appears beside the one from a.
  auto all = stale(*s.e, 30.0, 50, std::nullopt);
  ASSERT_TRUE(all) << all.error().message;
  std::vector<std::string> texts;
  for (const Memory& m : *all) texts.push_back(m.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"other_ns", "floor"}));  // most important first
  auto only_a = stale(*s.e, 30.0, 50, std::string("a"));
  ASSERT_TRUE(only_a);
  ASSERT_EQ(only_a->size(), 1u);
  EXPECT_EQ((*only_a)[0].text, "floor");
  // Negative days move the cutoff two days into the future, so all of namespace a is old enough
  // and only the importance floor still excludes a record.
  auto future_cutoff = stale(*s.e, -2.0, 50, std::string("a"));
  ASSERT_TRUE(future_cutoff);
  EXPECT_EQ(future_cutoff->size(), 3u);  // floor, at_cutoff, recent
  auto none = stale(*s.e, 30.0, 0, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The window runs from now to now plus seven days with both ends included. The overdue and beyond
// records miss it by one second on either side, and a record without a due date is never listed.
TEST(Upcoming, InclusiveWindowSoonestFirst) {
  FixedClock clock(kNow);
  LifecycleStore s;
  struct Case {
    const char* name;
    // Kept as text so that NULL can go into the statement unquoted beside the numbers.
    const char* due_at;  // SQL value
  };
  const Case kCases[] = {{"end", "1800604800"},   {"now", "1800000000"}, {"overdue", "1799999999"},
                         {"beyond", "1800604801"}, {"undated", "NULL"},   {"mid", "1800100000"}};
  for (const Case& c : kCases) {
    const std::string rid = s.add(c.name);
    s.exec(std::string("UPDATE memories SET due_at = ") + c.due_at + " WHERE rid = '" + rid + "'");
  }
  auto soon = upcoming(*s.e, 7.0, 50, std::nullopt);
  ASSERT_TRUE(soon) << soon.error().message;
  std::vector<std::string> texts;
  for (const Memory& m : *soon) texts.push_back(m.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"now", "mid", "end"}));
  // The window would end a day before it starts, so nothing can fall inside; this is an empty
  // result, not an error.
  auto negative = upcoming(*s.e, -1.0, 50, std::nullopt);
  ASSERT_TRUE(negative);
  EXPECT_TRUE(negative->empty());
  auto other_ns = upcoming(*s.e, 7.0, 50, std::string(""));
  ASSERT_TRUE(other_ns);
  EXPECT_TRUE(other_ns->empty());
}

}  // namespace
}  // namespace velmoradb

namespace velmoradb {
namespace {

// A caller's point read must not wait for a write that holds the writer lock: on a store with a
// read pool, get reads on a read connection.
TEST(GetOnFileStore, DoesNotQueueBehindTheWriterLock) {
  // Declared before the engine so that it is destroyed after it.
  testing_support::TempDir dir;
  EngineRef e = testing_support::open_engine_for_test((dir.path() / "store.db").string(), 4);
  // Without a read pool the property under test does not apply, so stop here.
  ASSERT_FALSE(e->read_pool.empty());
  RecordInput in;
  in.text = "point read";
  in.embedding = {0.1f, 0.2f, 0.3f, 0.4f};
  auto rid = record(*e, in);
  ASSERT_TRUE(rid) << rid.error().message;
  // The optional lets the lock be released by hand before the end of the scope.
  std::optional<ConnGuard> held(e->lock_writer());  // a long write in progress
  // The async policy forces a separate thread; a deferred task would run only when asked for its
  // result and would prove nothing. The destructor of this future waits for the task, so returning
  // while the lock is held could hang the test.
  auto read = std::async(std::launch::async, [&] { return get(*e, *rid); });
  // The time limit turns a blocked read into a test failure instead of a hang.
  const bool ready = read.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  held.reset();  // before any early return: the read must be able to finish
  ASSERT_TRUE(ready) << "get waited for the writer lock";
  auto found = read.get();
  ASSERT_TRUE(found && *found) << (found ? "" : found.error().message);
  EXPECT_EQ((*found)->text, "point read");
}

}  // namespace
}  // namespace velmoradb
