#include "engine/index/state/cache.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmoradb {
namespace {

// The columns the cache reads, without the rest of the store's schema.
Connection memories_only() {
  auto c = Connection::open_rw(":memory:");
  if (!c) throw std::runtime_error(c.error().message);
  auto s = c->exec(
      "CREATE TABLE memories (rid TEXT PRIMARY KEY, type TEXT, text TEXT, created_at REAL, importance REAL, "
      "half_life REAL, last_access REAL, valence REAL, consolidation_status TEXT, namespace TEXT, access_count "
      "INTEGER, certainty REAL, domain TEXT, source TEXT, emotional_state TEXT)");
  if (!s) throw std::runtime_error(s.error().message);
  return std::move(*c);
}

void add(Connection& c, const char* rid, const char* status, const char* emotional = nullptr) {
  auto st = c.prepare(
      "INSERT INTO memories VALUES (?1, 'episodic', 't', 10.0, 0.5, 100.0, 11.0, 0.25, ?2, 'ns', 3, 0.8, 'general', "
      "'user', ?3)");
  ASSERT_TRUE(st);
  st->bind(1, rid).bind(2, status);
  if (emotional) st->bind(3, emotional);
  else st->bind(3, nullptr);
  ASSERT_TRUE(st->exec());
}

TEST(RecordMetaCache, LoadSkipsTombstonedAndReadsColumns) {
  Connection c = memories_only();
  add(c, "a", "active", "calm");
  add(c, "b", "consolidated");
  add(c, "c", "tombstoned");
  auto map = load_record_cache(c, nullptr);
  ASSERT_TRUE(map) << map.error().message;
  ASSERT_EQ(map->size(), 2u);
  const RecordMeta& a = map->at("a");
  EXPECT_EQ(a.created_at, 10.0);
  EXPECT_EQ(a.half_life, 100.0);
  EXPECT_EQ(a.last_access, 11.0);
  EXPECT_EQ(a.valence, 0.25);
  EXPECT_EQ(a.access_count, 3);
  EXPECT_EQ(a.namespace_, "ns");
  EXPECT_EQ(a.emotional_state, std::optional<std::string>("calm"));
  EXPECT_FALSE(map->at("b").emotional_state);
  EXPECT_FALSE(map->contains("c"));
}

// Text fields too long for the shared pool are held by each entry itself: loaded from the table,
// upserted, copied out and installed again, they read as they were written, and the filter
// counts tell them apart from a short text they start with.
TEST(RecordMetaCache, LongTextFieldsReadBackThroughEveryPath) {
  const std::string long_ns(InternedText::kMaxPooledBytes + 10, 'n');
  const std::string long_state = "state-" + std::string(InternedText::kMaxPooledBytes, 's');
  Connection c = memories_only();
  add(c, "a", "active", long_state.c_str());
  add(c, "b", "active", "calm");
  auto set_ns = c.prepare("UPDATE memories SET namespace = ?1, domain = ?1 WHERE rid = 'a'");
  ASSERT_TRUE(set_ns);
  set_ns->bind(1, long_ns);
  ASSERT_TRUE(set_ns->exec());
  auto map = load_record_cache(c, nullptr);
  ASSERT_TRUE(map) << map.error().message;
  EXPECT_EQ(map->at("a").namespace_, long_ns);
  EXPECT_EQ(map->at("a").domain, long_ns);
  EXPECT_EQ(map->at("a").emotional_state, std::optional<std::string>(long_state));
  EXPECT_EQ(map->at("b").namespace_, "ns");

  RecordMetaCache cache;
  cache.install(*map);
  RecordMeta m = map->at("a");
  m.source = long_ns + "-source";
  cache.upsert("c", m);
  map->clear();  // the cache holds texts of its own
  auto count_ns = [&](std::string_view ns) {
    return cache.count_where([&](const RecordFilterFields& f) { return f.namespace_ == ns; });
  };
  EXPECT_EQ(count_ns(long_ns), 2u);
  EXPECT_EQ(count_ns("ns"), 1u);
  EXPECT_EQ(count_ns(std::string(InternedText::kMaxPooledBytes + 9, 'n')), 0u);
  auto got = cache.get("c");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->source, long_ns + "-source");
  EXPECT_EQ(*got, m);
  RecordMetaMap copy;
  cache.read([&](const RecordMetaView& view) { copy.insert(view.begin(), view.end()); });
  RecordMetaCache reinstalled;
  reinstalled.install(copy);
  copy.clear();
  EXPECT_EQ(reinstalled.get("c"), got);
  EXPECT_EQ(reinstalled.get("a")->emotional_state, std::optional<std::string>(long_state));
}

TEST(RecordMetaCache, OnlyTombstonedGivesEmpty) {
  Connection c = memories_only();
  add(c, "x", "tombstoned");
  auto map = load_record_cache(c, nullptr);
  ASSERT_TRUE(map);
  EXPECT_TRUE(map->empty());
}

TEST(RecordMetaCache, NullColumnFailsWholeLoad) {
  Connection c = memories_only();
  add(c, "a", "active");
  ASSERT_TRUE(c.exec("INSERT INTO memories (rid, consolidation_status) VALUES ('b', 'active')"));
  auto map = load_record_cache(c, nullptr);
  ASSERT_FALSE(map);
  EXPECT_EQ(map.error().kind, ErrorKind::Database);
}

TEST(RecordMetaCache, UpsertRemoveMark) {
  RecordMetaCache cache;
  RecordMeta m;
  m.importance = 0.5;
  cache.upsert("r", m);
  cache.mark_consolidated("r", 0.3);
  auto got = cache.get("r");
  ASSERT_TRUE(got);
  EXPECT_DOUBLE_EQ(got->importance, 0.15);
  EXPECT_EQ(got->consolidation_status, "consolidated");
  cache.mark_consolidated("absent", 0.3);  // no entry, no error
  EXPECT_EQ(cache.size(), 1u);
  m.importance = 0.9;
  cache.upsert("r", m);  // replaced whole
  EXPECT_EQ(cache.get("r")->consolidation_status, "active");
  cache.remove("r");
  cache.remove("r");
  EXPECT_FALSE(cache.get("r"));
}

// What the aggregates must always equal: a fresh walk over every entry.
struct Recount {
  std::vector<std::string> by_importance;  // importance descending (NaN left out), rid ascending
  std::optional<double> mean;
  // |valence| >= 0.4 and importance >= 0.5, by round(|valence| x importance x 1e6) descending,
  // then rid ascending; one list per valence sign.
  std::vector<std::string> positive_valence, negative_valence;
};
Recount recount(const RecordMetaCache& cache) {
  Recount out;
  std::vector<std::pair<double, std::string>> all, positive, negative;
  double sum = 0.0;
  std::size_t n = 0;
  cache.read([&](const RecordMetaView& map) {
    for (const auto& [rid, m] : map) {
      if (!std::isnan(m.importance)) all.emplace_back(m.importance, rid);
      sum += m.importance;
      ++n;
      if (std::abs(m.valence) >= 0.4 && m.importance >= 0.5)
        (m.valence > 0 ? positive : negative).emplace_back(std::round(std::abs(m.valence) * m.importance * 1e6), rid);
    }
  });
  auto by_key_then_rid = [](std::vector<std::pair<double, std::string>>& v, std::vector<std::string>& into) {
    std::sort(v.begin(), v.end(),
              [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
    for (auto& [key, rid] : v) into.push_back(rid);
  };
  by_key_then_rid(all, out.by_importance);
  by_key_then_rid(positive, out.positive_valence);
  by_key_then_rid(negative, out.negative_valence);
  if (n > 0) out.mean = sum / static_cast<double>(n);
  return out;
}

std::vector<std::string> walked(const RecordMetaCache& cache, double floor) {
  std::vector<std::string> out;
  cache.walk_by_importance(floor, [&](const std::string& rid, const RecordMeta&) {
    out.push_back(rid);
    return true;
  });
  return out;
}

// The batched walk, read to the end or until `limit` rids are taken (the callback stops
// reading inside a batch, as a capped lane does); `after` counts as seen only under the lock.
std::vector<std::string> walked_batched(const RecordMetaCache& cache, double floor,
                                        std::size_t limit = std::numeric_limits<std::size_t>::max()) {
  std::vector<std::string> out;
  cache.walk_by_importance_batched(
      floor,
      [&](std::span<const RecordMetaCache::Entry* const> batch) {
        EXPECT_FALSE(batch.empty());
        EXPECT_LE(batch.size(), RecordMetaCache::kWalkBatch);
        for (const RecordMetaCache::Entry* entry : batch) {
          if (out.size() == limit) return false;
          out.push_back(entry->first);
        }
        return out.size() < limit;
      },
      [] {});
  return out;
}

std::vector<std::string> walked_valence(const RecordMetaCache& cache, double sign) {
  std::vector<std::string> out;
  cache.walk_by_valence(sign, [&](const std::string& rid, const RecordMeta&) {
    out.push_back(rid);
    return true;
  });
  return out;
}

// A few filters as a response's candidate count applies them: count_where over the cache's
// per-field counts against a walk over every entry.
void expect_counts_match_walk(const RecordMetaCache& cache) {
  using Accept = std::function<bool(std::string_view, std::string_view, std::string_view, std::string_view,
                                    std::string_view)>;
  const std::pair<const char*, Accept> kFilters[] = {
      {"everything", [](auto, auto, auto, auto, auto) { return true; }},
      {"active", [](auto st, auto, auto, auto, auto) { return st == "active"; }},
      {"active or consolidated",
       [](auto st, auto, auto, auto, auto) { return st == "active" || st == "consolidated"; }},
      {"active in namespace a", [](auto st, auto, auto ns, auto, auto) { return st == "active" && ns == "a"; }},
      {"default namespace, semantic",
       [](auto, auto type, auto ns, auto, auto) { return ns.empty() && type == "semantic"; }},
      {"domain d from source s", [](auto, auto, auto, auto d, auto src) { return d == "d" && src == "s"; }},
      {"nothing", [](auto, auto, auto, auto, auto) { return false; }},
  };
  for (const auto& [name, accept] : kFilters) {
    SCOPED_TRACE(name);
    std::uint64_t walked_count = 0;
    cache.read([&](const RecordMetaView& map) {
      for (const auto& [rid, m] : map)
        if (accept(m.consolidation_status, m.memory_type, m.namespace_, m.domain, m.source)) ++walked_count;
    });
    EXPECT_EQ(cache.count_where([&](const RecordFilterFields& f) {
      return accept(f.consolidation_status, f.memory_type, f.namespace_, f.domain, f.source);
    }),
              walked_count);
  }
}

void expect_matches_recount(const RecordMetaCache& cache) {
  expect_counts_match_walk(cache);
  const Recount want = recount(cache);
  EXPECT_EQ(walked(cache, -std::numeric_limits<double>::infinity()), want.by_importance);
  EXPECT_EQ(walked_batched(cache, -std::numeric_limits<double>::infinity()), want.by_importance);
  EXPECT_EQ(walked_valence(cache, 1.0), want.positive_valence);
  EXPECT_EQ(walked_valence(cache, -1.0), want.negative_valence);
  EXPECT_TRUE(walked_valence(cache, 0.0).empty());
  const std::optional<double> mean = cache.mean_importance();
  ASSERT_EQ(mean.has_value(), want.mean.has_value());
  if (mean) {
    EXPECT_NEAR(*mean, *want.mean, 1e-12);
  }
}

// Inserts, importance and valence changes (records and corrections), consolidation, removals
// and a reinstall (what an open does), in a seeded random order: the importance and valence
// indexes, the mean and the per-field counts follow every step.
TEST(RecordMetaCache, AggregatesEqualAFullRecount) {
  RecordMetaCache cache;
  std::mt19937_64 rng(20261215);
  std::uniform_int_distribution<int> pick_rid(0, 199);
  std::uniform_int_distribution<int> pick_op(0, 11);
  const double kLevels[] = {0.0, 0.1, 0.25, 0.5, 0.5, 0.5, 0.7, 0.9, 1.0, 3.0};
  const double kValences[] = {-1.0, -0.5, -0.4, -0.39, 0.0, 0.3, 0.4, 0.8, 1.0,
                              std::numeric_limits<double>::quiet_NaN()};
  std::uniform_int_distribution<int> pick_level(0, 9);
  for (int step = 0; step < 5000; ++step) {
    const std::string rid = "r" + std::to_string(pick_rid(rng));
    const int op = pick_op(rng);
    if (op < 6) {
      RecordMeta m;
      m.importance = kLevels[pick_level(rng)] + (op == 0 ? 1e-9 * step : 0.0);
      m.valence = kValences[pick_level(rng)];
      // The filter fields vary too, so an upsert moves a record between field counts.
      const char* kStatuses[] = {"active", "active", "consolidated", "superseded"};
      const char* kNamespaces[] = {"", "a", "b"};
      m.consolidation_status = kStatuses[step % 4];
      m.namespace_ = kNamespaces[(step / 4) % 3];
      m.memory_type = step % 5 == 0 ? "semantic" : "episodic";
      m.domain = step % 7 == 0 ? "d" : "";
      m.source = step % 3 == 0 ? "s" : "";
      cache.upsert(rid, m);
    } else if (op < 8) {
      cache.remove(rid);
    } else if (op == 8) {
      cache.mark_consolidated(rid, 0.5);
    } else if (op == 9) {
      cache.reinforce(rid, 1.0, 2.0);
    } else {
      const double imp = kLevels[pick_level(rng)];
      const double val = kValences[pick_level(rng)];
      cache.apply_correction(rid, op == 10 ? std::optional<double>(imp) : std::nullopt, val, 3.0);
    }
    if (step % 250 == 0) {
      SCOPED_TRACE(step);
      expect_matches_recount(cache);
    }
  }
  expect_matches_recount(cache);
  RecordMetaMap copy;
  cache.read([&](const RecordMetaView& map) { copy.insert(map.begin(), map.end()); });
  RecordMetaCache reopened;
  reopened.install(std::move(copy));
  expect_matches_recount(reopened);
  EXPECT_EQ(walked(reopened, 0.5), [&] {
    std::vector<std::string> want;
    reopened.read([&](const RecordMetaView& map) {
      std::vector<std::pair<double, std::string>> all;
      for (const auto& [rid, m] : map)
        if (m.importance >= 0.5) all.emplace_back(m.importance, rid);
      std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
      });
      for (auto& [imp, rid] : all) want.push_back(rid);
    });
    return want;
  }());
}

// A correction that changes importance or valence moves the entry in both indexes: it is
// walked under its new values, and once removed it is walked no more.
TEST(RecordMetaCache, ACorrectionMovesTheEntryInEveryIndex) {
  RecordMetaCache cache;
  RecordMeta m;
  m.importance = 0.5;
  m.valence = 0.0;
  cache.upsert("a", m);
  m.importance = 0.6;
  cache.upsert("b", m);
  cache.apply_correction("a", 0.9, 0.8, std::nullopt);
  EXPECT_EQ(walked(cache, 0.8), std::vector<std::string>{"a"});
  EXPECT_EQ(walked_valence(cache, 1.0), std::vector<std::string>{"a"});
  cache.apply_correction("a", std::nullopt, -0.5, std::nullopt);
  EXPECT_TRUE(walked_valence(cache, 1.0).empty());
  EXPECT_EQ(walked_valence(cache, -1.0), std::vector<std::string>{"a"});
  EXPECT_NEAR(*cache.mean_importance(), 0.75, 1e-12);
  cache.remove("a");
  EXPECT_EQ(walked(cache, 0.0), std::vector<std::string>{"b"});
  EXPECT_TRUE(walked_valence(cache, -1.0).empty());
  EXPECT_NEAR(*cache.mean_importance(), 0.6, 1e-12);
}

// Non-finite importances make the mean what a fresh sum makes it, and leave it again when
// they are gone; NaN never passes a floor and walks last.
TEST(RecordMetaCache, NonFiniteImportances) {
  RecordMetaCache cache;
  EXPECT_FALSE(cache.mean_importance());
  RecordMeta m;
  m.importance = 0.5;
  cache.upsert("a", m);
  m.importance = std::numeric_limits<double>::infinity();
  cache.upsert("b", m);
  EXPECT_EQ(cache.mean_importance(), std::numeric_limits<double>::infinity());
  m.importance = -std::numeric_limits<double>::infinity();
  cache.upsert("c", m);
  EXPECT_TRUE(std::isnan(*cache.mean_importance()));
  m.importance = std::numeric_limits<double>::quiet_NaN();
  cache.upsert("b", m);  // +inf replaced by NaN
  EXPECT_TRUE(std::isnan(*cache.mean_importance()));
  EXPECT_EQ(walked(cache, -std::numeric_limits<double>::infinity()), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(walked(cache, std::numeric_limits<double>::quiet_NaN()), std::vector<std::string>{});
  cache.remove("b");
  cache.remove("c");
  EXPECT_EQ(cache.mean_importance(), 0.5);
  // A walk stops where its callback says so.
  m.importance = 0.9;
  cache.upsert("z", m);
  std::vector<std::string> first;
  cache.walk_by_importance(0.0, [&](const std::string& rid, const RecordMeta&) {
    first.push_back(rid);
    return false;
  });
  EXPECT_EQ(first, std::vector<std::string>{"z"});
}

// The batched walk hands over the plain walk's entries in its order, across batch boundaries,
// stops at the floor (NaN importances last, never passing) and where its callback stops.
TEST(RecordMetaCacheAggregates, BatchedWalkFollowsThePlainWalk) {
  constexpr std::size_t kBatch = RecordMetaCache::kWalkBatch;
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, kBatch - 1, kBatch, kBatch + 1, 3 * kBatch + 5}) {
    SCOPED_TRACE(n);
    RecordMetaCache cache;
    for (std::size_t idx = 0; idx < n; ++idx) {
      RecordMeta m;
      m.importance = idx % 7 == 3 ? std::numeric_limits<double>::quiet_NaN() : 0.1 * static_cast<double>(idx % 10);
      cache.upsert(fmt::format("r{:03}", idx), m);
    }
    for (double floor : {-std::numeric_limits<double>::infinity(), 0.5, 0.95}) {
      SCOPED_TRACE(floor);
      const std::vector<std::string> plain = walked(cache, floor);
      EXPECT_EQ(walked_batched(cache, floor), plain);
      for (std::size_t limit : {std::size_t{1}, kBatch, kBatch + 2}) {
        const std::vector<std::string> want(plain.begin(), plain.begin() + std::min(limit, plain.size()));
        EXPECT_EQ(walked_batched(cache, floor, limit), want);
      }
    }
  }
}

// `n` records at the default importance, rids r00000, r00001, ...: the order is the rids'.
void install_default_records(RecordMetaCache& cache, std::size_t n) {
  RecordMetaMap map;
  for (std::size_t idx = 0; idx < n; ++idx) map.emplace(fmt::format("r{:05}", idx), RecordMeta{});
  cache.install(std::move(map));
}

// The walks read the head of the order from a flat copy: every change that lands inside it
// (before, at or just after its last key, moving an entry in or out) is walked at once, and a
// change past it is met where the walk goes on in the tree.
TEST(RecordMetaCacheAggregates, WalksFollowChangesAroundTheFlatHead) {
  constexpr std::size_t kHead = RecordMetaCache::kImportancePrefix;
  RecordMetaCache cache;
  install_default_records(cache, kHead + 600);  // the head ends at r{kHead-1}
  const std::string last = fmt::format("r{:05}", kHead - 1);
  const std::string next = fmt::format("r{:05}", kHead);
  RecordMeta top;
  top.importance = 0.9;
  RecordMeta low;
  low.importance = 0.1;
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"insert just past the head", [&] { cache.upsert(last + "a", RecordMeta{}); }},
      {"insert past the head", [&] { cache.upsert("r99999", RecordMeta{}); }},
      {"insert at the front", [&] { cache.upsert("a", top); }},
      {"insert inside", [&] { cache.upsert("r00100a", RecordMeta{}); }},
      {"remove the head's last", [&] { cache.remove(last); }},
      {"remove just past the head", [&] { cache.remove(next); }},
      {"remove past the head", [&] { cache.remove("r99999"); }},
      {"raise from past the head", [&] { cache.apply_correction(fmt::format("r{:05}", kHead + 300), 0.9, 0.0, 1.0); }},
      {"lower from inside", [&] { cache.apply_correction("r00010", 0.1, std::nullopt, std::nullopt); }},
      {"consolidate inside", [&] { cache.mark_consolidated("r00020", 0.5); }},
      {"reinforce inside", [&] { cache.reinforce("r00030", 5.0, 6.0); }},
      {"replace inside, same importance", [&] { cache.upsert("r00040", RecordMeta{}); }},
      {"replace inside, lower", [&] { cache.upsert("r00050", low); }},
      {"reinstall", [&] {
         RecordMetaMap copy;
         cache.read([&](const RecordMetaView& m) { copy.insert(m.begin(), m.end()); });
         cache.install(std::move(copy));
       }},
  };
  expect_matches_recount(cache);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    expect_matches_recount(cache);
    const std::vector<std::string> want = recount(cache).by_importance;
    for (std::size_t limit : {std::size_t{1}, kHead - 1, kHead, kHead + 1, kHead + 40}) {
      const std::vector<std::string> head(want.begin(), want.begin() + std::min(limit, want.size()));
      EXPECT_EQ(walked_batched(cache, 0.0, limit), head);
    }
    // A floor inside the head and one between its two levels.
    std::vector<std::string> above;
    cache.read([&](const RecordMetaView& m) {
      for (const std::string& rid : want)
        if (m.find(rid)->second.importance >= 0.5) above.push_back(rid);
    });
    EXPECT_EQ(walked(cache, 0.5), above);
    EXPECT_EQ(walked_batched(cache, 0.5), above);
  }
}

// Readers walk the flat head while a writer moves records in and out of it: every walk sees
// one whole, ordered state.
TEST(RecordMetaCacheThreads, WalksBesideChangesToTheHead) {
  constexpr std::size_t kHead = RecordMetaCache::kImportancePrefix;
  RecordMetaCache cache;
  install_default_records(cache, kHead + 200);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  // Each reader walks a bounded number of times: readers that walk without pause can hold the
  // shared lock so continuously that the writer waits for most of the run (slow under TSan).
  auto reader = [&] {
    for (int walk = 0; walk < 40 && !done.load(); ++walk) {
      std::vector<std::pair<double, std::string>> seen;
      cache.walk_by_importance(0.0, [&](const std::string& rid, const RecordMeta& m) {
        seen.emplace_back(m.importance, rid);
        return seen.size() < kHead + 50;
      });
      for (std::size_t idx = 1; idx < seen.size(); ++idx) {
        const auto& [a_imp, a_rid] = seen[idx - 1];
        const auto& [b_imp, b_rid] = seen[idx];
        if (!(a_imp > b_imp || (a_imp == b_imp && a_rid < b_rid))) bad.fetch_add(1);
      }
      if (seen.size() != kHead + 50) bad.fetch_add(1);
    }
  };
  std::vector<std::thread> readers;
  for (int idx = 0; idx < 3; ++idx) readers.emplace_back(reader);
  for (int round = 0; round < 300; ++round) {
    RecordMeta m;
    m.importance = round % 3 == 0 ? 0.9 : 0.5;
    const std::string rid = fmt::format("r{:05}", (round * 37) % (kHead + 200));
    cache.upsert(rid, m);
    cache.apply_correction(rid, 0.5, std::nullopt, std::nullopt);
  }
  done.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  expect_matches_recount(cache);
}

}  // namespace
}  // namespace velmoradb

namespace velmoradb {
namespace {

using RowidClass = RecordMetaCache::RowidClass;

struct Classified {
  std::vector<RowidClass> classes;
  std::vector<double> importance;
};
Classified classify(const RecordMetaCache& cache, const std::vector<std::int64_t>& rowids,
                    std::optional<std::string> type = std::nullopt, std::optional<std::string> ns = std::nullopt) {
  Classified out;
  cache.classify_active_rowids(rowids, type, ns, out.classes, out.importance);
  return out;
}

// A rowid's class follows every change of its record through the cache: unknown until noted,
// then the record's status, type, namespace and importance as they are now.
TEST(RecordMetaCacheRowids, ClassesFollowTheRecord) {
  RecordMetaCache cache;
  RecordMeta m;
  m.importance = 0.4;
  m.memory_type = "episodic";
  m.namespace_ = "work";
  cache.upsert("a", m);
  const std::vector<std::int64_t> rowids = {7, 8};
  EXPECT_EQ(classify(cache, rowids).classes, (std::vector{RowidClass::Unknown, RowidClass::Unknown}));
  cache.note_rowids({{7, "a"}, {8, "b"}});  // b is not cached (a tombstone, say)
  Classified got = classify(cache, rowids);
  EXPECT_EQ(got.classes, (std::vector{RowidClass::In, RowidClass::Out}));
  EXPECT_EQ(got.importance[0], 0.4);
  EXPECT_EQ(classify(cache, rowids, "semantic").classes[0], RowidClass::Out);
  EXPECT_EQ(classify(cache, rowids, "episodic", "work").classes[0], RowidClass::In);
  EXPECT_EQ(classify(cache, rowids, std::nullopt, "default").classes[0], RowidClass::Out);

  cache.apply_correction("a", 0.8, std::nullopt, std::nullopt);
  EXPECT_EQ(classify(cache, rowids).importance[0], 0.8);
  m.importance = 0.6;
  cache.upsert("b", m);  // b cached later
  got = classify(cache, rowids);
  EXPECT_EQ(got.classes[1], RowidClass::In);
  EXPECT_EQ(got.importance[1], 0.6);
  cache.mark_consolidated("a", 0.5);
  EXPECT_EQ(classify(cache, rowids).classes[0], RowidClass::Out);
  cache.upsert("a", m);  // active again, replaced whole
  EXPECT_EQ(classify(cache, rowids).importance[0], 0.6);
  cache.remove("b");
  EXPECT_EQ(classify(cache, rowids).classes[1], RowidClass::Out);
  EXPECT_EQ(cache.rids_of_rowids(std::vector<std::int64_t>{8, 7, 9}), (std::vector<std::string>{"b", "a", ""}));

  cache.install(RecordMetaMap{{"a", m}});  // an open's load: nothing noted any more
  EXPECT_EQ(classify(cache, rowids).classes, (std::vector{RowidClass::Unknown, RowidClass::Unknown}));
}

// The entry of a rowid is the map's own entry of its rid as long as the record is cached: the
// one `read` sees, with the fields as they are now; none for a rowid never noted, a rid not
// cached, or after a load empties the slots. Far rowids (kept beside the array) too.
TEST(RecordMetaCacheRowids, EntriesAreTheMapsOwn) {
  RecordMetaCache cache;
  RecordMeta m;
  m.importance = 0.4;
  cache.upsert("a", m);
  cache.upsert("c", m);
  const std::int64_t kFar = std::int64_t{1} << 40;
  cache.note_rowids({{7, "a"}, {8, "b"}, {kFar, "c"}});
  using Seen = std::vector<std::optional<std::pair<std::string, double>>>;
  std::vector<const RecordMetaCache::Entry*> last;
  auto seen = [&](const std::vector<std::int64_t>& rowids) {
    Seen out;
    last.clear();
    cache.visit_rowid_entries(rowids, [&](std::span<const RecordMetaCache::Entry* const> entries) {
      last.assign(entries.begin(), entries.end());
      for (const RecordMetaCache::Entry* entry : entries)
        out.push_back(entry ? std::optional(std::pair(entry->first, entry->second.importance)) : std::nullopt);
    });
    EXPECT_EQ(last.size(), rowids.size());
    return out;
  };
  EXPECT_EQ(seen({8, 7, 9, kFar, 7}), (Seen{std::nullopt, std::pair(std::string("a"), 0.4), std::nullopt,
                                             std::pair(std::string("c"), 0.4), std::pair(std::string("a"), 0.4)}));
  cache.read([&](const RecordMetaView& map) {
    EXPECT_EQ(last[1], &*map.find("a"));
    EXPECT_EQ(last[3], &*map.find("c"));
  });

  cache.apply_correction("a", 0.9, std::nullopt, std::nullopt);
  m.importance = 0.6;
  cache.upsert("b", m);  // cached after it was noted
  cache.remove("c");
  EXPECT_EQ(seen({7, 8, kFar}), (Seen{std::pair(std::string("a"), 0.9), std::pair(std::string("b"), 0.6), std::nullopt}));
  cache.install(RecordMetaMap{{"a", m}});
  EXPECT_EQ(seen({7}), (Seen{std::nullopt}));
  EXPECT_EQ(seen({}), Seen{});
}

// Rowids far beyond the ones in use, or negative, are kept aside instead of growing the array
// to their size; they classify like any other, also once the array grows past them.
TEST(RecordMetaCacheRowids, SparseRowids) {
  RecordMetaCache cache;
  RecordMeta m;
  std::vector<std::pair<std::int64_t, std::string>> pairs;
  std::vector<std::int64_t> rowids;
  const std::int64_t kOdd[] = {-5, 0, 1, 70000, std::int64_t{1} << 40, std::numeric_limits<std::int64_t>::max()};
  for (std::int64_t rowid : kOdd) {
    const std::string rid = "r" + std::to_string(rowid);
    m.importance = static_cast<double>(rowids.size()) / 10.0;
    cache.upsert(rid, m);
    pairs.emplace_back(rowid, rid);
    rowids.push_back(rowid);
  }
  cache.note_rowids(pairs);
  // Enough dense rowids to grow the array over 70000.
  std::vector<std::pair<std::int64_t, std::string>> dense;
  for (std::int64_t rowid = 2; rowid < 40000; ++rowid) dense.emplace_back(rowid, "d" + std::to_string(rowid));
  cache.note_rowids(dense);
  const Classified got = classify(cache, rowids);
  for (std::size_t pos = 0; pos < rowids.size(); ++pos) {
    SCOPED_TRACE(rowids[pos]);
    EXPECT_EQ(got.classes[pos], RowidClass::In);
    EXPECT_EQ(got.importance[pos], static_cast<double>(pos) / 10.0);
  }
  std::vector<std::string> want;
  for (const auto& [rowid, rid] : pairs) want.push_back(rid);
  EXPECT_EQ(cache.rids_of_rowids(rowids), want);
  EXPECT_EQ(classify(cache, {2}).classes[0], RowidClass::Out);  // noted, not cached
}

}  // namespace
// The open's one-pass load against the map load followed by the rowid notes it replaces: the same
// records, the same rowid answers, the same aggregates, over rows the two reads treat apart (a
// tombstone, a NULL status the load's filter drops, a rid stored as a blob that is cached but never
// noted, a tombstone with NULL fields). Then changes made before any walk built the orders, and
// after, still agree with a fresh recount.
TEST(RecordMetaCacheLoad, OnePassEqualsTheMapLoadAndTheNotes) {
  Connection c = memories_only();
  add(c, "a", "active", "calm");
  add(c, "b", "consolidated");
  add(c, "c", "tombstoned");
  ASSERT_TRUE(c.exec("INSERT INTO memories (rid, consolidation_status) VALUES ('t', 'tombstoned')"));
  ASSERT_TRUE(c.exec("INSERT INTO memories (rid, created_at, importance, half_life, last_access, valence, type, "
                     "namespace, access_count, certainty, domain, source) VALUES ('n', 1, 0.5, 1, 1, 0, 'e', 'ns', "
                     "0, 0.8, 'g', 'u')"));  // status NULL
  ASSERT_TRUE(c.exec("INSERT INTO memories VALUES (X'7a7a', 'semantic', 't', 10.0, 0.9, 100.0, 11.0, -0.8, "
                     "'active', 'ns', 3, 0.8, 'general', 'user', NULL)"));
  add(c, "e", "active");
  ASSERT_TRUE(c.exec("UPDATE memories SET importance = 0.7, valence = 0.9 WHERE rid = 'e'"));

  auto map = load_record_cache(c, nullptr);
  ASSERT_TRUE(map) << map.error().message;
  RecordMetaCache by_map;
  by_map.install(*map);
  std::vector<std::pair<std::int64_t, std::string>> pairs;
  {
    auto st = c.prepare_uncached("SELECT rowid, rid FROM memories WHERE typeof(rid) = 'text'");
    ASSERT_TRUE(st);
    ASSERT_TRUE(for_each_row(*st, [&](const Stmt& row) { pairs.emplace_back(row.int64(0), row.text(1)); }));
  }
  by_map.note_rowids(pairs);
  auto rows = load_record_rows(c, nullptr);
  ASSERT_TRUE(rows) << rows.error().message;
  RecordMetaCache one_pass;
  one_pass.install_rows(std::move(*rows));

  auto same = [&](const char* when) {
    SCOPED_TRACE(when);
    RecordMetaMap want, got;
    by_map.read([&](const RecordMetaView& v) { want.insert(v.begin(), v.end()); });
    one_pass.read([&](const RecordMetaView& v) {
      got.insert(v.begin(), v.end());
      EXPECT_EQ(v.size(), got.size());
    });
    EXPECT_EQ(got, want);
    EXPECT_EQ(one_pass.size(), by_map.size());
    const std::vector<std::int64_t> rowids = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(one_pass.rids_of_rowids(rowids), by_map.rids_of_rowids(rowids));
    const Classified a = classify(one_pass, rowids), b = classify(by_map, rowids);
    EXPECT_EQ(a.classes, b.classes);
    EXPECT_EQ(a.importance, b.importance);
    EXPECT_EQ(walked(one_pass, 0.0), walked(by_map, 0.0));
    EXPECT_EQ(walked_valence(one_pass, 1.0), walked_valence(by_map, 1.0));
    EXPECT_EQ(walked_valence(one_pass, -1.0), walked_valence(by_map, -1.0));
    EXPECT_EQ(one_pass.mean_importance(), by_map.mean_importance());
    expect_matches_recount(one_pass);
  };
  ASSERT_EQ(one_pass.size(), 4u);  // a, b, zz, e (n is dropped by the filter, as NULL)
  EXPECT_TRUE(one_pass.get("zz"));
  EXPECT_FALSE(one_pass.get("n"));
  EXPECT_EQ(one_pass.rids_of_rowids(std::vector<std::int64_t>{3, 4, 6}), (std::vector<std::string>{"c", "t", ""}));

  // Changes before any walk (the orders not built yet), then the comparison (which walks), then
  // the same changes again with the orders built.
  for (const char* when : {"before the orders", "after the orders"}) {
    for (RecordMetaCache* cache : {&by_map, &one_pass}) {
      RecordMeta m;
      m.importance = 0.95;
      m.valence = 0.5;
      cache->upsert("c", m);  // a tombstone's rid cached again
      cache->apply_correction("a", 0.2, -0.9, std::nullopt);
      cache->mark_consolidated("e", 0.5);
      cache->remove("b");
      cache->upsert(std::string("new-") + when, m);
    }
    same(when);
  }
}

// The orders built from a load whose slots are in rid order (as a store of time-ordered rids
// loads) and from one where a row breaks that order: both walk as a fresh recount sorts, ties
// of importance and of valence key broken by rid.
TEST(RecordMetaCacheLoad, OrdersFromLoadedRowsInAndOutOfRidOrder) {
  for (const bool shuffled : {false, true}) {
    SCOPED_TRACE(shuffled ? "one row out of rid order" : "rows in rid order");
    Connection c = memories_only();
    const double kLevels[] = {0.5, 0.5, 0.7, 0.9, 0.5, 0.2, 0.7};
    const double kValences[] = {0.9, -0.6, 0.45, 0.9, 0.0, -0.6, 0.9};
    for (int row = 0; row < 300; ++row) {
      const std::string rid = shuffled && row == 150 ? "a-first" : fmt::format("r{:03}", row);
      add(c, rid.c_str(), "active");
      auto st = c.prepare("UPDATE memories SET importance = ?1, valence = ?2 WHERE rid = ?3");
      ASSERT_TRUE(st);
      st->bind(1, kLevels[row % 7]).bind(2, kValences[row % 7]).bind(3, rid);
      ASSERT_TRUE(st->exec());
    }
    auto rows = load_record_rows(c, nullptr);
    ASSERT_TRUE(rows);
    RecordMetaCache cache;
    cache.install_rows(std::move(*rows));
    expect_matches_recount(cache);
  }
}

// A load that fails installs nothing and says which column was NULL, as the map load does; a
// tombstone's NULL fields are never read.
TEST(RecordMetaCacheLoad, OnePassNullColumnFailsAsTheMapLoad) {
  Connection c = memories_only();
  ASSERT_TRUE(c.exec("INSERT INTO memories (rid, consolidation_status) VALUES ('t', 'tombstoned')"));
  add(c, "a", "active");
  ASSERT_TRUE(load_record_rows(c, nullptr));
  ASSERT_TRUE(c.exec("INSERT INTO memories (rid, consolidation_status) VALUES ('b', 'active')"));
  auto rows = load_record_rows(c, nullptr);
  auto map = load_record_cache(c, nullptr);
  ASSERT_FALSE(rows);
  ASSERT_FALSE(map);
  EXPECT_EQ(rows.error().kind, ErrorKind::Database);
  EXPECT_EQ(rows.error().message, map.error().message);
}

}  // namespace velmoradb
