// The extraction's rows written a run at a time: the same entity rows, mention links, name ids and
// pending mentions as one call per memory (and one insert per pair) write, whatever the run holds;
// and the JSON rows those statements read back the values that went in.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/graph/extraction.hpp"
#include "engine/graph/graph_ops.hpp"
#include "engine/graph/json_rows.hpp"
#include "support/lifecycle_store.hpp"
#include "support/test_support.hpp"

namespace velmoradb {
namespace {

using testing_support::ExtractionHook;
using testing_support::LifecycleStore;

// Everything the rows of an extraction touch, in a form that shows every byte and bit: doubles
// with all their digits, texts in hex (names may hold quotes, NULs or bytes that are not UTF-8).
std::vector<std::string> graph_rows(WriterGuard& w) {
  std::vector<std::string> out;
  for (const char* sql :
       {"SELECT 'entity', rowid, hex(name), quote(entity_type), printf('%!.20e', first_seen), "
        "printf('%!.20e', last_seen), mention_count FROM entities ORDER BY rowid",
        "SELECT 'name', name_id, hex(name) FROM mention_names ORDER BY name_id",
        "SELECT 'mention', memory_id, name_id FROM memory_mentions ORDER BY memory_id, name_id",
        "SELECT 'pending', memory_rid, name_id FROM pending_mentions ORDER BY memory_rid, name_id",
        "SELECT 'view', memory_rid, hex(entity_name) FROM memory_entities ORDER BY memory_rid, entity_name"})
    for (std::string& row : testing_support::sql_rows(*w, sql)) out.push_back(std::move(row));
  return out;
}

// Names that bring out what a multi-row statement could get wrong: typed and untyped forms, a
// type to promote, one with no type at all, quotes and backslashes, a NUL, a tab, bytes that are
// not UTF-8, the empty name.
const std::vector<std::string> kNames = {
    "Bob",          "Ada Lovelace", "NASA",       "Nully",          "Grace Hopper", std::string("emb\0nul", 7),
    "a\"b\\c'd",    "tab\tname",    "Zo\xc3\xab", "\xff\xfe raw",   "",             "Acme",
    "Old Name",     "Linus Pauling", "GPU",        "Mira"};

// A store with memories and some graph rows already there: entities counted before, one untyped
// ("Ada Lovelace", which the run must promote), one typed that must keep its type, one NULL type;
// a link, a name in the dictionary and a pending mention.
struct Fixture {
  LifecycleStore s;
  std::vector<std::string> rids;
  Fixture() {
    ExtractionHook none([](std::string_view) { return knowledge::RecordKnowledge{}; });
    for (int k = 0; k < 6; ++k) rids.push_back(s.add(fmt::format("memory {}", k)));
    rids.push_back("pending-1");
    rids.push_back("pending-2");
    s.exec(
        "INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) VALUES ('Bob', 'unknown', "
        "10.5, 11.5, 3), ('Ada Lovelace', 'unknown', 1.25, 2.5, 1), ('NASA', 'org', 3, 4, 2), ('Nully', NULL, 5, 6, 0)");
    s.exec("INSERT INTO mention_names (name) VALUES ('Old Name')");
    auto w = s.e->lock_writer();
    EXPECT_TRUE(insert_memory_link(w, rids[0], "Bob"));
    EXPECT_TRUE(insert_memory_link(w, "pending-1", "Bob"));
  }
};

// The rows as the writer made them before runs, one statement at a time per name: the link
// (true when new), then the entity upsert that counts it only then, then the type promotion.
// The reference the run is held to.
void store_one_by_one(WriterGuard& w, std::string_view rid, const RecordExtraction& x, double seen_at,
                      bool mentions) {
  for (const std::string& name : x.knowledge.names) {
    bool counted = false;
    if (mentions) {
      auto fresh = insert_memory_link(w, rid, name);
      ASSERT_TRUE(fresh) << fresh.error().message;
      counted = *fresh;
    }
    const std::string type = knowledge::classify_entity_type(name);
    auto st = w->prepare_uncached(
        "INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) VALUES (?1, ?2, ?3, ?3, ?4) "
        "ON CONFLICT(name) DO UPDATE SET last_seen = ?3, mention_count = mention_count + ?4");
    ASSERT_TRUE(st);
    st->bind(1, name).bind(2, type).bind(3, seen_at).bind(4, counted ? 1 : 0);
    ASSERT_TRUE(st->exec());
    if (type == "unknown") continue;
    auto promote = w->prepare_uncached("UPDATE entities SET entity_type = ?2 WHERE name = ?1 AND entity_type = 'unknown'");
    ASSERT_TRUE(promote);
    promote->bind(1, name).bind(2, type);
    ASSERT_TRUE(promote->exec());
  }
  if (!mentions) return;
  for (const std::string& name : x.linked) ASSERT_TRUE(insert_memory_link(w, rid, name));
}

struct RunItem {
  std::string rid;
  RecordExtraction x;
  double seen_at = 0.0;
  bool mentions = true;
};

std::vector<RunItem> random_run(std::mt19937_64& rng, const std::vector<std::string>& rids, std::size_t n) {
  std::vector<RunItem> run(n);
  std::uniform_int_distribution<std::size_t> pick_rid(0, rids.size() - 1);
  std::uniform_int_distribution<std::size_t> pick_name(0, kNames.size() - 1);
  std::uniform_int_distribution<int> count(0, 4);
  std::uniform_real_distribution<double> when(1.7e9, 1.7e9 + 1e6);
  for (RunItem& item : run) {
    item.rid = rids[pick_rid(rng)];
    for (int k = count(rng); k > 0; --k) item.x.knowledge.names.push_back(kNames[pick_name(rng)]);
    for (int k = count(rng) / 2; k > 0; --k) item.x.linked.push_back(kNames[pick_name(rng)]);
    item.seen_at = rng() % 5 == 0 ? 1.7e9 : when(rng);  // some memories of a run share their time
    item.mentions = rng() % 5 != 0;
  }
  return run;
}

TEST(ExtractionRows, ARunWritesWhatOneCallPerMemoryWrites) {
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    Fixture f;
    std::mt19937_64 rng(seed);
    const std::vector<RunItem> run = random_run(rng, f.rids, seed == 1 ? 1 : 30);
    std::vector<RecordEntities> refs;
    for (const RunItem& item : run) refs.push_back({item.rid, &item.x, item.seen_at, item.mentions});

    auto w = f.s.e->lock_writer();
    ASSERT_TRUE(w->exec("SAVEPOINT one_by_one"));
    // Twice: a repeat of the same memories counts nothing twice.
    for (int pass = 0; pass < 2; ++pass)
      for (const RunItem& item : run) store_one_by_one(w, item.rid, item.x, item.seen_at, item.mentions);
    const std::vector<std::string> want = graph_rows(w);
    ASSERT_TRUE(w->exec("ROLLBACK TO one_by_one"));
    for (int pass = 0; pass < 2; ++pass) ASSERT_TRUE(store_run_entities(w, refs));
    EXPECT_EQ(graph_rows(w), want);
    // The one-memory calls of the write routes are runs of one.
    ASSERT_TRUE(w->exec("ROLLBACK TO one_by_one"));
    for (int pass = 0; pass < 2; ++pass)
      for (const RunItem& item : run)
        ASSERT_TRUE(item.mentions ? store_record_entities(w, item.rid, item.x, item.seen_at)
                                  : store_record_entity_names(w, item.x, item.seen_at));
    EXPECT_EQ(graph_rows(w), want);
    ASSERT_TRUE(w->exec("RELEASE one_by_one"));
  }
}

TEST(ExtractionRows, ATypedEntityKeepsItsTypeAndAnUntypedOneTakesTheFormsType) {
  Fixture f;
  RecordExtraction x;
  x.knowledge.names = {"NASA", "Ada Lovelace", "Nully", "Grace Hopper", "Mira"};
  auto w = f.s.e->lock_writer();
  const RecordEntities run[] = {{f.rids[1], &x, 20.0, true}, {f.rids[2], &x, 30.0, true}};
  ASSERT_TRUE(store_run_entities(w, run));
  EXPECT_EQ(testing_support::sql_rows(*w, "SELECT name, quote(entity_type), first_seen, last_seen, mention_count FROM "
                                          "entities WHERE name IN ('NASA', 'Ada Lovelace', 'Nully', 'Grace Hopper', "
                                          "'Mira') ORDER BY rowid"),
            (std::vector<std::string>{"Ada Lovelace|'person'|1.25|30.0|3", "NASA|'org'|3.0|30.0|4",
                                      "Nully|NULL|5.0|30.0|2", "Grace Hopper|'person'|20.0|30.0|2",
                                      "Mira|'unknown'|20.0|30.0|2"}));
}

// A run's statements look up what the run names, whatever else the store holds: without
// statistics the planner took the type promotion through the type index, which walked every
// unknown entity of the store once per run. Counted in SQLite's own steps (its progress handler
// every 1,000 of them), not in time.
TEST(ExtractionRows, ARunsWorkDoesNotGrowWithTheStoresOtherNames) {
  const auto steps_of_a_run = [](int other_names) {
    Fixture f;
    f.s.exec(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {}) INSERT INTO entities (name, "
        "first_seen, last_seen) SELECT 'other ' || i, 1.0, 1.0 FROM n; INSERT INTO mention_names (name) SELECT name "
        "FROM entities WHERE name LIKE 'other %'",
        other_names - 1));
    RecordExtraction x;
    x.knowledge.names = {"Ada Lovelace", "Grace Hopper", "NASA", "Bob"};
    x.linked = {"other 7"};
    auto w = f.s.e->lock_writer();
    long thousands = 0;
    sqlite3_progress_handler(
        w->raw(), 1000,
        [](void* count) {
          ++*static_cast<long*>(count);
          return 0;
        },
        &thousands);
    const RecordEntities run[] = {{f.rids[1], &x, 20.0, true}, {f.rids[2], &x, 30.0, true}};
    EXPECT_TRUE(store_run_entities(w, run));
    sqlite3_progress_handler(w->raw(), 0, nullptr, nullptr);
    return thousands;
  };
  const long few = steps_of_a_run(10);
  const long many = steps_of_a_run(20000);
  EXPECT_LE(many, few + 2) << "thousands of steps: " << few << " beside 10 other names, " << many << " beside 20,000";
}

// The link writer alone, over more pairs than one round of its statements takes, against
// insert_memory_link called once per pair: the same answers and the same rows.
TEST(ExtractionRows, ALongRunOfLinksAnswersAsOneInsertPerPair) {
  Fixture f;
  std::vector<std::string> names;
  for (int k = 0; k < 700; ++k) names.push_back(fmt::format("name {}", k));
  names.insert(names.end(), kNames.begin(), kNames.end());
  std::mt19937_64 rng(7);
  std::vector<MentionRef> pairs;
  for (int k = 0; k < 9000; ++k) pairs.push_back({f.rids[rng() % f.rids.size()], names[rng() % names.size()]});

  auto w = f.s.e->lock_writer();
  ASSERT_TRUE(w->exec("SAVEPOINT one_by_one"));
  std::vector<bool> want;
  for (const MentionRef& p : pairs) {
    auto r = insert_memory_link(w, p.rid, p.name);
    ASSERT_TRUE(r) << r.error().message;
    want.push_back(*r);
  }
  const std::vector<std::string> want_rows = graph_rows(w);
  ASSERT_TRUE(w->exec("ROLLBACK TO one_by_one"));
  auto got = insert_memory_link_run(w, pairs);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, want);
  EXPECT_GT(std::count(want.begin(), want.end(), true), 1000);
  EXPECT_GT(std::count(want.begin(), want.end(), false), 1000);
  EXPECT_EQ(graph_rows(w), want_rows);
  ASSERT_TRUE(w->exec("RELEASE one_by_one"));
}

// Each value a JSON row carries, against the same value bound to the statement.
TEST(JsonRows, ValuesReadBackAsTheyWentIn) {
  LifecycleStore s;
  auto w = s.e->lock_writer();
  std::vector<std::string> texts = {"", std::string("\0", 1), "\"\\/", "\x01\x1f\x7f", "\xff\xfe", "\xed\xa0\x80"};
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  texts.push_back(every_byte);
  std::vector<std::int64_t> ints = {0, -1, std::numeric_limits<std::int64_t>::min(),
                                    std::numeric_limits<std::int64_t>::max()};
  std::vector<double> reals = {0.0,  -0.0, 1.7e9, 0.1, 1e300, 5e-324, std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity()};
  std::mt19937_64 rng(3);
  while (reals.size() < 3000) {
    const std::uint64_t bits = rng();
    double d = 0;
    std::memcpy(&d, &bits, sizeof d);
    if (std::isfinite(d)) reals.push_back(d);
  }
  JsonRows rows;
  for (std::size_t idx = 0; idx < reals.size(); ++idx)
    rows.row().text(texts[idx % texts.size()]).integer(ints[idx % ints.size()]).real(reals[idx]);
  for (const char* each : {"json_each", "jsonb_each"}) {
    SCOPED_TRACE(each);
    auto st = w->prepare_uncached(fmt::format(
        "SELECT key, CAST(unhex(value ->> 0) AS TEXT), value ->> 1, value ->> 2 FROM {}(?1) ORDER BY key", each));
    ASSERT_TRUE(st);
    st->bind(1, rows.json());
    std::size_t idx = 0;
    for (;; ++idx) {
      auto row = st->step();
      ASSERT_TRUE(row) << row.error().message;
      if (!*row) break;
      ASSERT_EQ(st->int64(0), static_cast<std::int64_t>(idx));
      EXPECT_EQ(st->text_view(1), texts[idx % texts.size()]) << "row " << idx;
      EXPECT_EQ(st->int64(2), ints[idx % ints.size()]) << "row " << idx;
      // Equal as numbers is equal in every bit here: no NaN, and a zero of either sign is a zero.
      EXPECT_EQ(st->real(3), reals[idx]) << "row " << idx;
    }
    EXPECT_EQ(idx, reals.size());
  }
  // A NaN reads back as the NULL a bound NaN is; a list of single values reads as `value`.
  JsonRows flat;
  flat.real(std::nan("")).text("x").integer(5);
  for (const char* each : {"json_each", "jsonb_each"})
    EXPECT_EQ(testing_support::sql_rows(
                  *w, fmt::format("SELECT quote(value) FROM {}('{}') ORDER BY key", each, flat.json())),
              (std::vector<std::string>{"NULL", "'78'", "5"}));
  EXPECT_EQ(flat.size(), 3u);
}

}  // namespace
}  // namespace velmoradb
