#include "vector/delta_index.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "base/diag.hpp"
#include "vector/vector_test_data.hpp"

namespace velmoradb {
namespace {

using Vec = std::vector<float>;
using namespace std::chrono_literals;

const Vec kX{1, 0, 0, 0};
const Vec kY{0, 1, 0, 0};
const Vec kZ{0, 0, 1, 0};

// A cold graph holding "cold_a" at x and "cold_b" at y.
std::shared_ptr<DeltaIndex> make_delta(std::size_t max_entries = 256, std::uint64_t age = 60) {
  HnswIndex graph = HnswIndex::create(4);
  EXPECT_TRUE(graph.insert("cold_a", kX).has_value());
  EXPECT_TRUE(graph.insert("cold_b", kY).has_value());
  return DeltaIndex::create(std::move(graph), max_entries, age);
}

std::vector<std::string> rids(const Result<std::vector<VectorHit>>& hits) {
  std::vector<std::string> out;
  for (const VectorHit& h : *hits) out.push_back(h.rid);
  return out;
}

const VectorHit* find_hit(const std::vector<VectorHit>& hits, std::string_view rid) {
  for (const VectorHit& h : hits)
    if (h.rid == rid) return &h;
  return nullptr;
}

TEST(DeltaSearch, ReservedKeyIsFoundThroughItsColdVectorUntilPublished) {
  auto delta = make_delta();
  ASSERT_EQ(delta->upsert("cold_a", kZ, 1, false), true);
  auto hits = delta->search(kX, 2);
  ASSERT_TRUE(hits.has_value());
  ASSERT_NE(find_hit(*hits, "cold_a"), nullptr);
  EXPECT_EQ(find_hit(*hits, "cold_a")->distance, 0.0);  // the cold vector x

  ASSERT_TRUE(delta->publish_pending("cold_a", 1));
  hits = delta->search(kX, 2);
  ASSERT_NE(find_hit(*hits, "cold_a"), nullptr);
  EXPECT_EQ(find_hit(*hits, "cold_a")->distance, 1.0);  // now shadowed by z
  EXPECT_FALSE(delta->publish_pending("cold_a", 1));
}

TEST(DeltaSearch, TombstoneWinsUntilALaterSeqRevives) {
  auto delta = make_delta();
  EXPECT_FALSE(delta->tombstone("cold_a", 5));  // appended: no live entry to convert
  EXPECT_EQ(rids(delta->search(kX, 5)), std::vector<std::string>{"cold_b"});
  ASSERT_EQ(delta->upsert("cold_a", kX, 4, true), true);  // older than the tombstone: still dead
  EXPECT_EQ(rids(delta->search(kX, 5)), std::vector<std::string>{"cold_b"});
  ASSERT_EQ(delta->upsert("cold_a", kX, 6, true), true);
  EXPECT_EQ(rids(delta->search(kX, 5)), (std::vector<std::string>{"cold_a", "cold_b"}));
}

TEST(DeltaSearch, EqualSeqResolvesToTheEarlierEntry) {
  auto delta = make_delta();
  ASSERT_EQ(delta->upsert("k", kX, 5, true), true);
  ASSERT_EQ(delta->upsert("k", kX, 7, true), true);
  // Converts the first live entry (seq 5) into a tombstone at 7: the list now holds a
  // tombstone and a live entry with the same seq, and the earlier one (the tombstone) wins.
  EXPECT_TRUE(delta->tombstone("k", 7));
  const auto hits = delta->search(kX, 5);
  ASSERT_TRUE(hits.has_value());
  EXPECT_EQ(find_hit(*hits, "k"), nullptr);
}

TEST(DeltaSearch, ChunkKeysFoldIntoTheirRecord) {
  auto delta = DeltaIndex::create(HnswIndex::create(2), 256, 60);
  // Distances from the query (1, 0) grow in this order: r1#c2, r1, r2#c1, r1#c5.
  const std::pair<const char*, Vec> entries[] = {
      {"r1#c2", {1.0f, 0.0f}}, {"r1", {1.0f, 0.2f}}, {"r2#c1", {1.0f, 0.5f}}, {"r1#c5", {1.0f, 0.9f}}};
  for (const auto& [key, v] : entries) ASSERT_EQ(delta->upsert(key, v, 1, true), true);
  const auto hits = delta->search(Vec{1, 0}, 10);
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].rid, "r1");
  EXPECT_EQ((*hits)[0].chunk_idx, 2u);
  EXPECT_EQ((*hits)[1].rid, "r2");
  EXPECT_EQ((*hits)[1].chunk_idx, 1u);
  const auto plain = search_vectors(*delta, Vec{1, 0}, 10);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->size(), 2u);
}

TEST(DeltaSearch, WideningFindsRecordsBehindManyChunks) {
  // One record with 40 chunk vectors nearer the query than anything else: the first cold
  // fetch (2k) is all chunks of that record, so the search must widen to fill k records.
  HnswIndex graph = HnswIndex::create(2);
  for (int c = 1; c <= 40; ++c) ASSERT_TRUE(graph.insert(chunk_vector_key("big", c), Vec{1.0f, 0.001f * c}).has_value());
  for (int r = 0; r < 10; ++r) ASSERT_TRUE(graph.insert("r" + std::to_string(r), Vec{1.0f, 0.5f + 0.1f * r}).has_value());
  graph.repair_connectivity();  // as every build does
  auto delta = DeltaIndex::create(std::move(graph), 256, 60);
  const auto hits = delta->search(Vec{1, 0}, 5);
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 5u);
  EXPECT_EQ((*hits)[0].rid, "big");
  EXPECT_EQ((*hits)[1].rid, "r0");
}

// The search as it is defined, built the long way from the public pieces: the cold graph's
// keyed hits, those whose key the list shadows left out, then the winning live entries' hits,
// all stably sorted by distance, folded by record, widened while the fold stays short.
std::vector<VectorHit> reference_search(const DeltaIndex& delta, std::span<const float> query, std::size_t k) {
  const std::vector<DeltaEntry> entries = delta.entries_snapshot();
  std::vector<std::size_t> winners;
  for (std::size_t idx = 0; idx < entries.size(); ++idx) {
    if (!entries[idx].published) continue;
    const auto same = std::find_if(winners.begin(), winners.end(), [&](std::size_t w) { return entries[w].rid == entries[idx].rid; });
    if (same == winners.end()) winners.push_back(idx);
    else if (entries[idx].seq > entries[*same].seq) *same = idx;
  }
  std::set<std::string> shadowed;
  std::vector<std::pair<std::string, double>> delta_hits;
  const double qn = kernels::norm_f32(query);
  for (const std::size_t idx : winners) {
    shadowed.insert(entries[idx].rid);
    if (!entries[idx].tombstone)
      delta_hits.emplace_back(entries[idx].rid, kernels::cosine_distance(query, qn, entries[idx].vector, entries[idx].norm));
  }
  const auto cold = delta.cold();
  std::vector<VectorHit> out;
  for (std::size_t fetch = 2 * k;; fetch = std::min(4 * fetch, 34 * k)) {
    const auto cold_hits = cold->search(query, fetch);
    std::vector<std::pair<std::string, double>> merged;
    for (const auto& hit : cold_hits)
      if (!shadowed.contains(hit.first)) merged.push_back(hit);
    merged.insert(merged.end(), delta_hits.begin(), delta_hits.end());
    std::stable_sort(merged.begin(), merged.end(), [](const auto& a, const auto& b) {
      return kernels::distance_order_key(a.second) < kernels::distance_order_key(b.second);
    });
    out = collapse_chunk_hits(merged, k);
    if (cold_hits.size() < fetch || out.size() >= k || fetch >= 34 * k) return out;
  }
}

// Equal distances everywhere: a few distinct vectors shared by many keys, in the graph and in
// the list alike, with chunk keys of one record scattered among them, removed graph nodes,
// shadowed keys (live and dead), list entries equal to graph vectors and to each other, and a
// reserved entry. Every answer must be the defined one, ties in their defined order.
TEST(DeltaSearch, EqualDistancesChunksAndShadowsGiveTheDefinedOrder) {
  constexpr std::size_t kDim = 6;
  std::mt19937_64 rng(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<Vec> distinct(9, Vec(kDim));
  for (Vec& v : distinct)
    for (float& x : v) x = normal(rng);
  const auto key_at = [](std::size_t i) {
    // Every fifth key is a chunk key; their records repeat, and some are also plain keys.
    if (i % 5 == 0) return chunk_vector_key("r" + std::to_string(i % 35 + 1), i / 5 + 1);
    return "r" + std::to_string(i);
  };
  HnswIndex graph = HnswIndex::create(kDim);
  constexpr std::size_t kNodes = 900;
  for (std::size_t i = 0; i < kNodes; ++i) ASSERT_TRUE(graph.insert(key_at(i), distinct[i % distinct.size()]).has_value());
  // A record whose 40 chunk keys are nearer its own vector than anything else: the first
  // fetches hold nothing but them, and the search widens.
  Vec lone(kDim);
  for (float& x : lone) x = normal(rng);
  for (std::size_t i = 0; i < 40; ++i) ASSERT_TRUE(graph.insert(chunk_vector_key("deep", i + 1), lone).has_value());
  graph.repair_connectivity();
  for (std::size_t i = 11; i < kNodes; i += 13) ASSERT_TRUE(graph.remove(key_at(i)));
  auto delta = DeltaIndex::create(std::move(graph), 256, 60);
  for (std::size_t i = 2; i < 60; i += 3) {  // live overrides of graph keys, vectors shared with the graph
    ASSERT_EQ(delta->upsert(key_at(i), distinct[(i * 7) % distinct.size()], 1, true), true);
  }
  // Dead keys: graph keys, and some of the keys just overridden (their live entry turns dead).
  for (std::size_t i = 4; i < 100; i += 8) (void)delta->tombstone(key_at(i), 2);
  for (std::size_t i = 0; i < 12; ++i) {  // new keys, plain and chunked, duplicating each other
    ASSERT_EQ(delta->upsert("new" + std::to_string(i), distinct[i % 3], 3, true), true);
    ASSERT_EQ(delta->upsert(chunk_vector_key("new" + std::to_string(i % 4), i + 1), distinct[i % 3], 3, true), true);
  }
  ASSERT_EQ(delta->upsert("r1", distinct[0], 9, false), true);  // reserved: the graph's r1 still answers
  std::vector<Vec> queries(distinct.begin(), distinct.end());
  queries.push_back(lone);
  for (int extra = 0; extra < 4; ++extra) {
    Vec q(kDim);
    for (float& x : q) x = normal(rng);
    queries.push_back(q);
  }
  std::size_t tied = 0;
  for (std::size_t qi = 0; qi < queries.size(); ++qi) {
    for (const std::size_t k : {std::size_t{1}, std::size_t{5}, std::size_t{30}, std::size_t{200}, std::size_t{900}}) {
      SCOPED_TRACE(testing::Message() << "query " << qi << " k " << k);
      const auto got = delta->search(queries[qi], k);
      ASSERT_TRUE(got.has_value());
      const auto want = reference_search(*delta, queries[qi], k);
      ASSERT_EQ(*got, want);
      for (std::size_t i = 1; i < got->size(); ++i) tied += (*got)[i - 1].distance == (*got)[i].distance ? 1 : 0;
    }
  }
  EXPECT_GT(tied, 1000u);  // the fixture is about equal distances
}

TEST(DeltaSearch, ErrorsAndEmptyAnswers) {
  auto delta = make_delta();
  const auto up = delta->upsert("a", Vec{1, 2}, 1, true);
  ASSERT_FALSE(up.has_value());
  EXPECT_EQ(up.error().message, "invalid input: embedding dimension mismatch: expected 4, got 2");
  const auto q = delta->search(Vec{1, 2, 3}, 3);
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().message, "invalid input: query dimension mismatch: expected 4, got 3");
  EXPECT_TRUE(delta->search(kX, 0)->empty());
  EXPECT_EQ(delta->upsert("a", kX, 1, true), true);
  EXPECT_EQ(delta->upsert("a", kZ, 1, false), false);  // same (key, seq): nothing changes
  EXPECT_EQ(delta->len(), 1u);
  EXPECT_FALSE(delta->withdraw_pending("a", 2));
  EXPECT_TRUE(delta->withdraw_pending("a", 1));
  EXPECT_EQ(delta->index_size(), 2u);
}

// copy_live_vectors answers each key with the vector a search would score it by.
TEST(DeltaVectors, EachKeyResolvesAsSearchSeesIt) {
  auto delta = make_delta();
  const Vec kW{0.5F, 0.5F, 0.5F, 0.5F};
  ASSERT_EQ(delta->upsert("cold_a", kZ, 1, false), true);  // reserved: cold_a is still x
  ASSERT_EQ(delta->upsert("fresh", kW, 2, true), true);
  ASSERT_EQ(delta->upsert("fresh", kZ, 3, true), true);    // the larger seq wins
  delta->tombstone("cold_b", 4);                           // hides the cold node
  ASSERT_EQ(delta->upsert("gone", kW, 5, true), true);
  delta->tombstone("gone", 6);
  ASSERT_EQ(delta->upsert("pending", kW, 7, false), true);  // never published
  struct Case {
    const char* key;
    std::optional<Vec> want;
  };
  const Case kCases[] = {{"cold_a", kX}, {"fresh", kZ}, {"cold_b", std::nullopt}, {"gone", std::nullopt},
                         {"pending", std::nullopt}, {"nowhere", std::nullopt}};
  std::vector<std::string> keys;
  for (const Case& c : kCases) keys.emplace_back(c.key);
  std::vector<float> values{9.0F};  // appended to, never replaced
  std::vector<std::size_t> offsets;
  EXPECT_EQ(delta->copy_live_vectors(keys, values, offsets), 2U);
  ASSERT_EQ(offsets.size(), keys.size());
  EXPECT_EQ(values.front(), 9.0F);
  for (std::size_t idx = 0; idx < keys.size(); ++idx) {
    SCOPED_TRACE(keys[idx]);
    if (!kCases[idx].want) {
      EXPECT_EQ(offsets[idx], DeltaIndex::kNoVector);
      continue;
    }
    ASSERT_NE(offsets[idx], DeltaIndex::kNoVector);
    EXPECT_EQ(Vec(values.begin() + static_cast<std::ptrdiff_t>(offsets[idx]),
                  values.begin() + static_cast<std::ptrdiff_t>(offsets[idx] + 4)),
              *kCases[idx].want);
  }
  // The visit resolves the same way, without the copy.
  const std::vector<std::string_view> views(keys.begin(), keys.end());
  std::size_t visits = 0;
  delta->visit_live_vectors(views, [&](std::span<const std::span<const float>> live) {
    ++visits;
    ASSERT_EQ(live.size(), keys.size());
    for (std::size_t idx = 0; idx < keys.size(); ++idx) {
      SCOPED_TRACE(keys[idx]);
      if (!kCases[idx].want) {
        EXPECT_TRUE(live[idx].empty());
      } else {
        EXPECT_EQ(Vec(live[idx].begin(), live[idx].end()), *kCases[idx].want);
      }
    }
  });
  EXPECT_EQ(visits, 1U);
  // Publishing the reservation and folding the delta into the graph changes nothing a search
  // would not see: cold_a is z now, from the new cold graph.
  ASSERT_TRUE(delta->publish_pending("cold_a", 1));
  ASSERT_TRUE(delta->compact());
  values.clear();
  offsets.clear();
  EXPECT_EQ(delta->copy_live_vectors(keys, values, offsets), 2U);
  ASSERT_NE(offsets[0], DeltaIndex::kNoVector);
  EXPECT_EQ(Vec(values.begin() + static_cast<std::ptrdiff_t>(offsets[0]),
                values.begin() + static_cast<std::ptrdiff_t>(offsets[0] + 4)),
            kZ);
  EXPECT_EQ(offsets[2], DeltaIndex::kNoVector);
}

// The spans of a visit sit in a buffer of the thread. A visit of another index started from
// inside the visitor must get spans of its own and leave the outer ones as they were.
TEST(DeltaVectors, AVisitInsideAVisitKeepsBothAnswers) {
  auto outer = make_delta();
  auto inner = DeltaIndex::create(HnswIndex::create(4), 256, 60);
  ASSERT_EQ(inner->upsert("only_inner", kZ, 1, true), true);
  const std::vector<std::string_view> outer_keys{"cold_b", "cold_a", "missing"};
  const std::vector<std::string_view> inner_keys{"only_inner"};
  std::size_t inner_visits = 0;
  outer->visit_live_vectors(outer_keys, [&](std::span<const std::span<const float>> live) {
    inner->visit_live_vectors(inner_keys, [&](std::span<const std::span<const float>> inner_live) {
      ++inner_visits;
      ASSERT_EQ(inner_live.size(), 1U);
      EXPECT_EQ(Vec(inner_live[0].begin(), inner_live[0].end()), kZ);
    });
    ASSERT_EQ(live.size(), 3U);
    EXPECT_EQ(Vec(live[0].begin(), live[0].end()), kY);
    EXPECT_EQ(Vec(live[1].begin(), live[1].end()), kX);
    EXPECT_TRUE(live[2].empty());
  });
  EXPECT_EQ(inner_visits, 1U);
  // The thread's buffer is free again afterwards.
  std::vector<float> values;
  std::vector<std::size_t> offsets;
  EXPECT_EQ(outer->copy_live_vectors(outer_keys, values, offsets), 2U);
  EXPECT_EQ(offsets[2], DeltaIndex::kNoVector);
}

TEST(DeltaBackpressure, TheLimitCountsOnlyEntriesNoCompactionHolds) {
  auto delta = make_delta(256);
  for (std::uint64_t seq = 1; seq <= 256; ++seq) ASSERT_EQ(delta->upsert("k" + std::to_string(seq), kX, seq, true), true);
  const auto refused = delta->upsert("k257", kX, 257, true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::Backpressure);
  EXPECT_EQ(refused.error().message, "ingest queue full (256 pending ops, max=256); retry after 50ms");
  EXPECT_TRUE(delta->tombstone("k9", 300));        // converted in place
  EXPECT_FALSE(delta->tombstone("absent", 301));   // appended past the limit: never refused
  EXPECT_EQ(delta->len(), 257u);

  // While a compaction holds the published entries in its snapshot, writers may add up to the
  // limit again.
  std::size_t accepted = 0;
  delta->set_compaction_hook_for_test([&] {
    EXPECT_EQ(delta->in_flight(), 257u);
    for (std::uint64_t seq = 1000; seq < 1300; ++seq) {
      if (delta->upsert("w" + std::to_string(seq), kY, seq, false).has_value()) ++accepted;
    }
  });
  ASSERT_TRUE(delta->compact().has_value());
  EXPECT_EQ(accepted, 256u);
  EXPECT_EQ(delta->in_flight(), 0u);
  EXPECT_EQ(delta->len(), 256u);  // the reserved writes stay for their publication
}

TEST(DeltaBackpressure, ZeroLimitRefusesEveryUpsertAndIsAlwaysDue) {
  auto delta = make_delta(0);
  const auto refused = delta->upsert("a", kX, 1, true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "ingest queue full (0 pending ops, max=0); retry after 50ms");
  EXPECT_TRUE(delta->compaction_due());
  EXPECT_EQ(delta->compact(), std::uint64_t{0});
}

// A batch reservation is admitted whole or not at all: into the room left under the limit, or,
// larger than the limit, into a delta with nothing waiting to be folded.
TEST(DeltaBackpressure, ABatchGoesInWholeWhenItFitsOrAloneWhenItIsLargerThanTheLimit) {
  auto delta = make_delta(4);
  std::vector<std::string> keys;
  for (int n = 0; n < 20; ++n) keys.push_back("b" + std::to_string(n));
  auto batch = [&](std::size_t from, std::size_t count, std::uint64_t seq0) {
    std::vector<DeltaIndex::Reservation> items;
    for (std::size_t idx = 0; idx < count; ++idx) items.push_back({keys[from + idx], kX, seq0 + idx});
    return items;
  };
  EXPECT_TRUE(delta->has_room(9));
  const auto oversize = delta->reserve_all(batch(0, 9, 1));
  ASSERT_TRUE(oversize.has_value()) << oversize.error().message;
  EXPECT_FALSE(oversize->has_value());
  EXPECT_EQ(delta->len(), 9u);
  // Nothing more goes in, not even one entry, until the delta is folded.
  EXPECT_FALSE(delta->has_room(1));
  const auto refused = delta->reserve_all(batch(9, 1, 100));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::Backpressure);
  EXPECT_EQ(refused.error().message, "ingest queue full (9 pending ops, max=4); retry after 50ms");
  EXPECT_EQ(delta->len(), 9u);
  // A duplicate pair refuses the whole batch and names its position.
  std::vector<DeltaIndex::Reservation> dup = batch(0, 2, 50);
  dup[1] = {keys[3], kX, 4};
  const auto named = delta->reserve_all(dup);
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(*named, std::optional<std::size_t>{1});
  EXPECT_EQ(delta->len(), 9u);
  std::vector<DeltaIndex::Reservation> wrong = batch(10, 2, 60);
  const Vec short_vec{1, 2};
  wrong[1].vector = short_vec;
  EXPECT_EQ(delta->reserve_all(wrong).error().kind, ErrorKind::InvalidInput);

  // Reserved entries cannot be folded: make_room gives up rather than spin.
  BackgroundFold fold;
  ASSERT_TRUE(delta->make_room(1, fold).has_value());
  EXPECT_EQ(fold.join(), std::uint64_t{0});
  EXPECT_FALSE(delta->has_room(1));
  for (std::uint64_t seq = 1; seq <= 9; ++seq) ASSERT_TRUE(delta->publish_pending(keys[seq - 1], seq));
  ASSERT_TRUE(delta->make_room(3, fold).has_value());
  EXPECT_EQ(fold.join(), std::uint64_t{9});
  EXPECT_EQ(delta->len(), 0u);
  EXPECT_EQ(delta->cold()->live_count(), 11u);  // cold_a, cold_b and the nine
  ASSERT_TRUE(delta->reserve_all(batch(9, 3, 200)).has_value());
  EXPECT_TRUE(delta->has_room(1));
  EXPECT_FALSE(delta->has_room(2));

  // While a compaction folds what is published, the next batch is admitted beside it.
  for (std::uint64_t seq = 200; seq < 203; ++seq) ASSERT_TRUE(delta->publish_pending(keys[9 + seq - 200], seq));
  bool admitted = false;
  delta->set_compaction_hook_for_test([&] { admitted = delta->reserve_all(batch(12, 8, 300)).has_value(); });
  ASSERT_TRUE(delta->compact().has_value());
  EXPECT_TRUE(admitted);
  EXPECT_EQ(delta->len(), 8u);

  auto zero = make_delta(0);
  EXPECT_FALSE(zero->has_room(1));
  EXPECT_EQ(zero->reserve_all(batch(0, 1, 1)).error().kind, ErrorKind::Backpressure);
}

// make_room does not make the write wait for the fold: it returns once the fold holds the
// entries in the way, and the write goes in while the fold is still running. A fold that fails
// leaves the delta as it was and says so when joined.
TEST(DeltaBackpressure, AWriteWithNoRoomGoesInBesideTheFoldThatMakesIt) {
  auto delta = make_delta(4);
  std::vector<DeltaIndex::Reservation> next;
  const std::vector<std::string> keys = {"p0", "p1", "p2", "p3", "n0", "n1", "n2"};
  for (std::uint64_t seq = 1; seq <= 4; ++seq) ASSERT_EQ(delta->upsert(keys[seq - 1], kZ, seq, true), true);
  for (std::uint64_t seq = 5; seq <= 7; ++seq) next.push_back({keys[seq - 1], kY, seq});
  EXPECT_FALSE(delta->has_room(next.size()));

  std::atomic<bool> release{false};
  delta->set_compaction_hook_for_test([&] {
    while (!release.load()) std::this_thread::sleep_for(1ms);
  });
  BackgroundFold fold;
  ASSERT_TRUE(delta->make_room(next.size(), fold).has_value());
  EXPECT_TRUE(fold.started());
  EXPECT_EQ(delta->in_flight(), 4u);  // the fold holds its snapshot and is still folding
  const auto reserved = delta->reserve_all(next);
  ASSERT_TRUE(reserved.has_value()) << reserved.error().message;
  EXPECT_FALSE(reserved->has_value());
  release = true;
  EXPECT_EQ(fold.join(), std::uint64_t{4});
  EXPECT_EQ(delta->len(), 3u);  // the write beside the fold waits for the next one
  EXPECT_EQ(delta->cold()->live_count(), 6u);
  EXPECT_EQ(fold.join(), std::uint64_t{0});  // joined once; nothing left to join

  // A fold that fails: the entries stay, and the error comes back from the join.
  for (std::uint64_t seq = 5; seq <= 7; ++seq) ASSERT_TRUE(delta->publish_pending(keys[seq - 1], seq));
  delta->set_compaction_hook_for_test({});
  auto wrong = DeltaIndex::create(HnswIndex::create(4), 1, 60);
  ASSERT_EQ(wrong->upsert("w", kX, 1, true), true);
  wrong->swap_cold(HnswIndex::create(3));  // a graph of another width: the fold's insert fails
  BackgroundFold failing;
  const Status room = wrong->make_room(1, failing);
  if (room.has_value()) {
    const auto joined = failing.join();
    ASSERT_FALSE(joined.has_value());
    EXPECT_EQ(joined.error().kind, ErrorKind::InvalidInput);
  } else {
    EXPECT_EQ(room.error().kind, ErrorKind::InvalidInput);
  }
  EXPECT_EQ(wrong->len(), 1u);
  EXPECT_EQ(wrong->in_flight(), 0u);
}

// A batch publishes in one pass: every reserved pair it names, and only those (an entry of the
// same key at another seq, or one already published, stays as it is); a pair with no reserved
// entry, or one the publish fault drops, makes the answer false without stopping the others.
TEST(DeltaBatchPublish, PublishesEveryReservedPairItNamesInOnePass) {
  auto delta = make_delta(64);
  ASSERT_EQ(delta->upsert("k1", kX, 1, false), true);  // same key, another seq: not named
  std::vector<DeltaIndex::Reservation> items;
  const std::vector<std::string> keys = {"k0", "k1", "k2", "k3"};
  for (std::size_t idx = 0; idx < keys.size(); ++idx) items.push_back({keys[idx], kY, 10 + idx});
  ASSERT_TRUE(delta->reserve_all(items).has_value());
  std::vector<std::pair<std::string, std::uint64_t>> pairs;
  for (std::size_t idx = 0; idx < keys.size(); ++idx) pairs.emplace_back(keys[idx], 10 + idx);
  EXPECT_TRUE(delta->publish_pending_all(std::span(pairs).first(2)));
  const auto published = [&] {
    std::set<std::pair<std::string, std::uint64_t>> out;
    for (const DeltaEntry& e : delta->entries_snapshot())
      if (e.published) out.emplace(e.rid, e.seq);
    return out;
  };
  EXPECT_EQ(published(), (std::set<std::pair<std::string, std::uint64_t>>{{"k0", 10}, {"k1", 11}}));
  // Published already, never reserved, or dropped by the fault: false, and k3 is published.
  delta->set_publish_fault_for_test([](std::string_view key) { return key == "k2"; });
  std::vector<std::pair<std::string, std::uint64_t>> rest = {{"k0", 10}, {"zz", 99}, {"k2", 12}, {"k3", 13}};
  EXPECT_FALSE(delta->publish_pending_all(rest));
  delta->set_publish_fault_for_test({});
  EXPECT_EQ(published(), (std::set<std::pair<std::string, std::uint64_t>>{{"k0", 10}, {"k1", 11}, {"k3", 13}}));
  EXPECT_EQ(delta->len(), 4u);  // k2 withdrawn; k1 at seq 1 still reserved
}

// A fold handed to carry_on goes on after the write that started it: the writer does not wait
// for it, the next writes go in beside it up to kWritesBesideFold times the larger of the limit
// and one write, and the fold after it takes them together. The next make_room joins the ended
// fold; a failed one is logged when joined and leaves the delta as it was.
TEST(DeltaBackpressure, ACarriedFoldRunsOnWhileTheNextWritesGoInBesideIt) {
  auto delta = make_delta(2);
  std::vector<std::string> keys;
  for (int n = 0; n < 40; ++n) keys.push_back("c" + std::to_string(n));
  std::uint64_t seq = 0;
  auto write = [&](std::size_t from, std::size_t count) {
    std::vector<DeltaIndex::Reservation> items;
    for (std::size_t idx = 0; idx < count; ++idx) items.push_back({keys[from + idx], kZ, seq + idx + 1});
    auto reserved = delta->reserve_all(items);
    if (reserved && !reserved->has_value()) {
      for (std::size_t idx = 0; idx < count; ++idx) EXPECT_TRUE(delta->publish_pending(keys[from + idx], seq + idx + 1));
    }
    seq += count;
    return reserved.has_value() && !reserved->has_value();
  };
  ASSERT_TRUE(write(0, 3));  // a write larger than the limit goes in alone

  std::atomic<bool> release{false};
  std::atomic<int> folds{0};
  delta->set_compaction_hook_for_test([&] {
    ++folds;
    while (!release.load()) std::this_thread::sleep_for(1ms);
  });
  BackgroundFold fold;
  ASSERT_TRUE(delta->make_room(3, fold).has_value());
  ASSERT_TRUE(write(3, 3));
  delta->carry_on(fold);  // returns while the fold is held in its hook
  EXPECT_FALSE(fold.started());
  EXPECT_EQ(fold.join(), std::uint64_t{0});
  EXPECT_EQ(delta->in_flight(), 3u);

  // Beside the running fold: 3 undrained, then 6, 9, 12 = 4 x max(limit 2, write 3); not 15.
  BackgroundFold beside;
  for (std::size_t from = 6; from < 15; from += 3) {
    ASSERT_TRUE(delta->has_room(3)) << from;
    ASSERT_TRUE(delta->make_room(3, beside).has_value());
    EXPECT_FALSE(beside.started());  // admitted without a fold of its own
    ASSERT_TRUE(write(from, 3)) << from;
  }
  EXPECT_FALSE(delta->has_room(3));
  EXPECT_FALSE(write(15, 3));  // refused: Backpressure, nothing added
  EXPECT_EQ(delta->len(), 15u);

  release = true;
  // The next write's make_room joins the ended fold and starts one holding the 12 beside it.
  BackgroundFold next;
  ASSERT_TRUE(delta->make_room(3, next).has_value());
  EXPECT_TRUE(next.started());
  EXPECT_EQ(next.join(), std::uint64_t{12});
  EXPECT_EQ(delta->len(), 0u);
  EXPECT_EQ(delta->cold()->live_count(), 17u);  // cold_a, cold_b and the fifteen
  EXPECT_EQ(folds.load(), 2);  // the carried one and this one: none for the writes beside

  // A failed carried fold: logged when the next make_room joins it; the entries stay.
  std::mutex mu;
  std::vector<std::string> warned;
  diag::set_sink([&](const diag::Event& ev) {
    std::lock_guard lock(mu);
    if (ev.message == "compaction beside a write failed; the next one retries") warned.push_back(ev.message);
  });
  auto wrong = DeltaIndex::create(HnswIndex::create(4), 1, 60);
  ASSERT_EQ(wrong->upsert("w0", kX, 1, true), true);
  wrong->swap_cold(HnswIndex::create(3));  // a graph of another width: the fold's insert fails
  std::atomic<bool> fail_now{false};
  wrong->set_compaction_hook_for_test([&] {
    while (!fail_now.load()) std::this_thread::sleep_for(1ms);
  });
  BackgroundFold failing;
  ASSERT_TRUE(wrong->make_room(1, failing).has_value());  // back once the fold holds w0
  wrong->carry_on(failing);
  fail_now = true;
  // Each make_room joins the carried fold once it has ended (a fold of its own then fails too).
  for (int n = 0; n < 10000; ++n) {
    BackgroundFold after;
    (void)wrong->make_room(1, after);
    (void)after.join();
    std::lock_guard lock(mu);
    if (!warned.empty()) break;
    std::this_thread::sleep_for(1ms);
  }
  diag::set_sink({});
  EXPECT_EQ(wrong->len(), 1u);
  EXPECT_EQ(wrong->in_flight(), 0u);
  std::lock_guard lock(mu);
  EXPECT_FALSE(warned.empty());
}

// An index whose last owner lets go while a carried fold still runs ends when the fold does, on
// the fold's thread, which cannot join itself.
TEST(DeltaBackpressure, AnIndexDroppedWhileItsCarriedFoldRunsEndsWithTheFold) {
  auto delta = make_delta(1);
  ASSERT_EQ(delta->upsert("d0", kZ, 1, true), true);
  std::atomic<bool> release{false};
  delta->set_compaction_hook_for_test([&] {
    while (!release.load()) std::this_thread::sleep_for(1ms);
  });
  BackgroundFold fold;
  ASSERT_TRUE(delta->make_room(1, fold).has_value());
  ASSERT_TRUE(fold.started());
  delta->carry_on(fold);
  std::weak_ptr<DeltaIndex> watch = delta;
  delta.reset();
  EXPECT_FALSE(watch.expired());  // the fold holds it
  release = true;
  for (int n = 0; n < 10000 && !watch.expired(); ++n) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(watch.expired());
}

TEST(DeltaCompaction, DueByHalfTheLimitOrByTheAgeOfTheOldestWork) {
  auto delta = make_delta(10, 60);
  auto now = DeltaIndex::Clock::now();
  delta->set_clock_for_test([&] { return now; });
  EXPECT_FALSE(delta->compaction_due());
  ASSERT_EQ(delta->upsert("a", kX, 1, false), true);
  EXPECT_EQ(delta->dirty_since(), now);  // set by the first append, published or not
  now += 59s;
  EXPECT_FALSE(delta->compaction_due());
  now += 1s;
  EXPECT_TRUE(delta->compaction_due());
  for (std::uint64_t seq = 2; seq <= 5; ++seq) ASSERT_EQ(delta->upsert("k" + std::to_string(seq), kX, seq, true), true);
  now -= 60s;
  EXPECT_TRUE(delta->compaction_due());  // 5 entries = half of 10
}

TEST(DeltaCompaction, FoldsPublishedWorkAndKeepsTheRest) {
  auto delta = make_delta();
  ASSERT_EQ(delta->upsert("new", kZ, 1, true), true);
  ASSERT_EQ(delta->upsert("cold_a", kZ, 2, true), true);  // moves cold_a from x to z
  EXPECT_FALSE(delta->tombstone("cold_b", 3));
  ASSERT_EQ(delta->upsert("pending", kX, 4, false), true);
  const auto before = delta->search(kZ, 5);

  diag::CaptureSink sink;
  EXPECT_EQ(delta->compact(), std::uint64_t{3});
  const auto after = delta->search(kZ, 5);
  // Same records at the same distances; "new" and "cold_a" tie at 0, so order may differ.
  auto sorted = [](const Result<std::vector<VectorHit>>& hits) {
    std::vector<std::pair<std::string, double>> out;
    for (const VectorHit& h : *hits) out.emplace_back(h.rid, h.distance);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(sorted(before), sorted(after));
  const auto left = delta->entries_snapshot();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rid, "pending");
  EXPECT_FALSE(delta->dirty_since().has_value());  // nothing published remains
  const auto cold = delta->cold();
  EXPECT_TRUE(cold->contains("new"));
  EXPECT_FALSE(cold->contains("cold_b"));
  EXPECT_EQ(cold->search(kZ, 2).size(), 2u);
  EXPECT_EQ(cold->search(kZ, 1)[0].second, 0.0);

  // A list with only reserved entries folds nothing.
  EXPECT_EQ(delta->compact(), std::uint64_t{0});
  EXPECT_EQ(delta->len(), 1u);
}

TEST(DeltaCompaction, ACompactionCopiesIntoTheReplacedGraphOnlyWhenNoSearchHoldsIt) {
  // Two indexes get the same folds; one lets go of its spare before each, so every fold copies
  // into new memory. Copying over the spare's storage must give the same graph, and a graph a
  // search still holds must not be written.
  const auto data = testdata::clustered(8, 1200, 0, 77);
  const auto make = [&] {
    HnswIndex graph = HnswIndex::create(8);
    for (std::size_t i = 0; i < 400; ++i) EXPECT_TRUE(graph.insert("k" + std::to_string(i), data.points[i]).has_value());
    return DeltaIndex::create(std::move(graph), 4096, 60);
  };
  auto reused = make();
  auto fresh = make();
  std::shared_ptr<const HnswIndex> held;
  std::vector<std::uint8_t> held_image;
  for (std::size_t fold = 0; fold < 8; ++fold) {
    for (std::size_t i = 400 + fold * 100; i < 500 + fold * 100; ++i) {
      for (auto* delta : {&reused, &fresh}) {
        ASSERT_EQ((*delta)->upsert("k" + std::to_string(i), data.points[i], i, true), true);
      }
    }
    // Churn, so the folds remove, revive and reuse slots as well as add.
    for (auto* delta : {&reused, &fresh}) {
      (*delta)->tombstone("k" + std::to_string(fold * 7), 10000 + fold);
      if (fold > 0) ASSERT_EQ((*delta)->upsert("k" + std::to_string((fold - 1) * 7), data.points[fold], 20000 + fold, true), true);
    }
    if (fold == 3) {
      held = reused->cold();  // a search in flight across the next folds
      held_image = held->encode_links();
    }
    fresh->release_spare();
    ASSERT_TRUE(reused->compact().has_value());
    ASSERT_TRUE(fresh->compact().has_value());
    ASSERT_EQ(reused->cold()->encode_links(), fresh->cold()->encode_links()) << "fold " << fold;
    if (held != nullptr) {
      ASSERT_EQ(held->encode_links(), held_image) << "fold " << fold;
    }
  }
  EXPECT_EQ(reused->cold()->search(data.points[450], 1).at(0).first, "k450");
}

TEST(DeltaCompaction, TombstoneArrivingDuringACompactionIsNotLost) {
  auto delta = make_delta();
  ASSERT_EQ(delta->upsert("k", kZ, 5, true), true);
  // After the snapshot has copied the live entry, it is turned into a tombstone at the same
  // seq. Matching folded entries by key and seq alone would drop that tombstone with the
  // entry it replaced, leaving a deleted key alive in the new graph.
  delta->set_compaction_hook_for_test([&] { EXPECT_TRUE(delta->tombstone("k", 5)); });
  ASSERT_EQ(delta->compact(), std::uint64_t{1});
  delta->set_compaction_hook_for_test({});
  const auto hits = delta->search(kZ, 5);
  ASSERT_TRUE(hits.has_value());
  EXPECT_EQ(find_hit(*hits, "k"), nullptr);
  ASSERT_EQ(delta->len(), 1u);
  ASSERT_EQ(delta->compact(), std::uint64_t{1});
  EXPECT_FALSE(delta->cold()->contains("k"));
}

TEST(DeltaCompaction, AColdSwapWaitsForTheRunningCompaction) {
  // Both a compaction and a rebuild replace the cold graph; whichever installs last must not
  // throw away the other's work, so installs are serialised.
  auto delta = make_delta();
  ASSERT_EQ(delta->upsert("folded", kZ, 1, true), true);
  std::atomic<bool> swapped{false};
  std::thread rebuild;
  delta->set_compaction_hook_for_test([&] {
    rebuild = std::thread([&] {
      HnswIndex rebuilt = HnswIndex::create(4);
      EXPECT_TRUE(rebuilt.insert("rebuilt", kY).has_value());
      delta->swap_cold(std::move(rebuilt));
      swapped = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(swapped.load());  // blocked behind the compaction
  });
  ASSERT_TRUE(delta->compact().has_value());
  rebuild.join();
  EXPECT_TRUE(swapped.load());
  EXPECT_TRUE(delta->cold()->contains("rebuilt"));
}

TEST(DeltaCompaction, WaitForWorkTimesOutOrWakesAtEightyPercent) {
  auto delta = make_delta(10);
  EXPECT_FALSE(delta->wait_for_work(10ms));
  std::thread writer([&] {
    std::this_thread::sleep_for(30ms);
    for (std::uint64_t seq = 1; seq <= 8; ++seq) (void)delta->upsert("k" + std::to_string(seq), kX, seq, true);
  });
  EXPECT_TRUE(delta->wait_for_work(10s));
  writer.join();
}

// A writer the full delta refused waits for exactly one thing, a compaction: its refusal wakes
// the compactor, whether that is waiting now or still busy with the compaction before.
TEST(DeltaCompaction, ARefusedWriteWakesTheCompactorWaitingOrBusy) {
  auto delta = make_delta(4);
  for (std::uint64_t seq = 1; seq <= 4; ++seq) ASSERT_EQ(delta->upsert("k" + std::to_string(seq), kX, seq, true), true);
  EXPECT_FALSE(delta->wait_for_work(0ms)) << "the 80 % mark passed with no waiter leaves nothing behind";

  ASSERT_FALSE(delta->upsert("late", kX, 5, true).has_value());
  EXPECT_TRUE(delta->wait_for_work(0ms)) << "the refusal is kept for the next wait";
  EXPECT_FALSE(delta->wait_for_work(0ms)) << "and ends one wait only";

  std::thread waiting([&] { EXPECT_TRUE(delta->wait_for_work(10s)); });
  // Whether the refusal comes before the thread starts waiting or during the wait, it wakes it.
  ASSERT_FALSE(delta->upsert("late", kX, 6, true).has_value());
  waiting.join();

  // Refused while the compactor is inside a compaction: the writers fill the room the snapshot
  // freed, and the next one is refused before the compactor waits again.
  bool refused_in_flight = false;
  delta->set_compaction_hook_for_test([&] {
    for (std::uint64_t seq = 10; seq < 14; ++seq) ASSERT_EQ(delta->upsert("w" + std::to_string(seq), kY, seq, true), true);
    refused_in_flight = !delta->upsert("w14", kY, 14, true).has_value();
  });
  ASSERT_EQ(delta->compact(), std::uint64_t{4});
  delta->set_compaction_hook_for_test({});
  EXPECT_TRUE(refused_in_flight);
  EXPECT_TRUE(delta->wait_for_work(0ms)) << "the compactor goes straight back to work";
}

TEST(PendingGuard, DropWithdrawsCommittedPublishesAndCountsOnce) {
  auto delta = make_delta();
  std::atomic<std::uint64_t> counter{0};
  {
    ASSERT_EQ(delta->upsert("r", kZ, 1, false), true);
    ASSERT_EQ(delta->upsert("r#c1", kZ, 1, false), true);
    PendingVectorGuard guard = PendingVectorGuard::create(delta, "r", 1, &counter);
    guard.add_chunk_key("r#c1");
  }  // failed write: both reservations withdrawn
  EXPECT_EQ(delta->len(), 0u);
  EXPECT_EQ(counter.load(), 0u);
  {
    ASSERT_EQ(delta->upsert("r", kZ, 2, false), true);
    ASSERT_EQ(delta->upsert("r#c1", kZ, 2, false), true);
    PendingVectorGuard guard = PendingVectorGuard::create(delta, "r", 2, &counter);
    guard.add_chunk_key("r#c1");
    guard.mark_committed();
  }  // committed but not yet published: the drop publishes
  EXPECT_EQ(counter.load(), 1u);
  const auto entries = delta->entries_snapshot();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[0].published && entries[1].published);
  {
    ASSERT_EQ(delta->upsert("s", kZ, 3, false), true);
    PendingVectorGuard guard = PendingVectorGuard::create(delta, "s", 3, &counter);
    guard.mark_committed();
    EXPECT_TRUE(guard.publish());
    EXPECT_EQ(guard.state(), PendingVectorGuard::GuardState::Published);
  }
  EXPECT_EQ(counter.load(), 2u);  // published once, not again on drop
}

TEST(PendingGuard, BatchReserveRefusesADuplicatePairAndPublishesAll) {
  auto delta = make_delta();
  PendingVectorGuard batch = PendingVectorGuard::create_batch(delta, 2);
  ASSERT_TRUE(batch.reserve("a", kX, 1).has_value());
  ASSERT_TRUE(batch.reserve("b", kY, 2).has_value());
  const auto dup = batch.reserve("a", kZ, 1);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message,
            "invalid input: freshly minted rid a already present in the delta at seq 1 \u2014 engine invariant violation");
  EXPECT_EQ(batch.reserve("c", Vec{1}, 3).error().kind, ErrorKind::InvalidInput);
  EXPECT_TRUE(delta->search(kX, 5).has_value());
  const auto reserved_only = delta->search(kZ, 5);
  EXPECT_EQ(find_hit(*reserved_only, "a"), nullptr);
  batch.mark_committed();
  EXPECT_TRUE(batch.publish());
  const auto published = delta->search(kX, 5);
  EXPECT_NE(find_hit(*published, "a"), nullptr);
  EXPECT_TRUE(delta->withdraw_pending("a", 1));
  PendingVectorGuard again = PendingVectorGuard::create_batch(delta, 1);
  ASSERT_TRUE(again.reserve("z", kZ, 9).has_value());
  EXPECT_TRUE(delta->withdraw_pending("z", 9));
  again.mark_committed();
  EXPECT_FALSE(again.publish());  // a pair that is gone is reported
}

TEST(PendingGuard, ReserveAllIsWholeOrNothingWithTheGuardsMessage) {
  auto delta = make_delta();
  PendingVectorGuard first = PendingVectorGuard::create_batch(delta, 1);
  ASSERT_TRUE(first.reserve("a", kX, 1).has_value());
  {
    PendingVectorGuard batch = PendingVectorGuard::create_batch(delta, 3);
    const std::vector<DeltaIndex::Reservation> items = {{"b", kY, 2}, {"a", kZ, 1}, {"c", kZ, 3}};
    const auto dup = batch.reserve_all(items);
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(dup.error().message,
              "invalid input: freshly minted rid a already present in the delta at seq 1 \u2014 engine invariant "
              "violation");
    EXPECT_EQ(delta->len(), 1u);
    const std::vector<DeltaIndex::Reservation> fine = {{"b", kY, 2}, {"c", kZ, 3}};
    ASSERT_TRUE(batch.reserve_all(fine).has_value());
    EXPECT_EQ(delta->len(), 3u);
  }  // dropped while reserved: both withdrawn
  EXPECT_EQ(delta->len(), 1u);
}

TEST(DeltaSettings, ParseUnsigned) {
  struct Case {
    const char* text;
    std::uint64_t want;
  };
  const Case cases[] = {{nullptr, 7}, {"", 7}, {"12", 12}, {"+12", 12}, {"0", 0}, {"-1", 7}, {" 3", 7},
                        {"3 ", 7},    {"1e3", 7}, {"++1", 7}, {"18446744073709551615", 18446744073709551615ull},
                        {"18446744073709551616", 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text == nullptr ? "null" : c.text);
    EXPECT_EQ(parse_unsigned_setting(c.text, 7), c.want);
  }
}

TEST(CompactorThread, CompactsInTheBackgroundAndStops) {
  auto delta = make_delta(8, 0);  // age 0: any published work is due at once
  Compactor compactor([delta] { return delta; }, 20ms);
  compactor.start();
  EXPECT_TRUE(compactor.running());
  for (std::uint64_t seq = 1; seq <= 7; ++seq) ASSERT_EQ(delta->upsert("k" + std::to_string(seq), kX, seq, true), true);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (delta->len() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(delta->len(), 0u);
  EXPECT_TRUE(delta->cold()->contains("k7"));
  compactor.stop();
  EXPECT_FALSE(compactor.running());
  compactor.stop();  // idempotent
}

TEST(CompactorThread, EndsByItselfWhenTheEngineIsGone) {
  diag::CaptureSink sink;
  std::weak_ptr<DeltaIndex> weak;
  {
    auto delta = make_delta();
    weak = delta;
  }
  Compactor compactor([weak] { return weak.lock(); }, 10ms);
  compactor.start();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (sink.find("compactor exited").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(sink.find("engine dropped \u2014 compactor exiting").size(), 1u);
  compactor.stop();
}

}  // namespace
}  // namespace velmoradb
