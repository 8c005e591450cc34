#include "vector/hnsw.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/fnv.hpp"
#include "vector/kernels.hpp"
#include "support/test_support.hpp"
#include "vector/vector_test_data.hpp"

namespace velmoradb {
namespace {

using testdata::key_of;

// Inserts in order, then repairs, as the index build does.
HnswIndex build(const std::vector<std::vector<float>>& points) {
  HnswIndex index = HnswIndex::create(points.empty() ? 1 : points[0].size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    EXPECT_TRUE(index.insert(key_of(i), points[i]).has_value());
  }
  index.repair_connectivity();
  return index;
}

// Fraction of the true top-k found: a hit counts when its distance is within the k-th exact
// distance, so ties at the boundary do not count against the index.
double recall_at(const HnswIndex& index, const testdata::Clustered& data, std::size_t k) {
  std::size_t found = 0;
  std::size_t wanted = 0;
  for (const auto& q : data.queries) {
    const auto truth = testdata::brute_force(data.points, q, k);
    const double bound = truth.back().second + 1e-12;
    const auto hits = index.search(q, k);
    wanted += truth.size();
    for (const auto& [key, d] : hits) {
      if (d <= bound) ++found;
    }
  }
  return static_cast<double>(found) / static_cast<double>(wanted);
}

// Every live node is reachable from the entry point over layer-0 links.
bool all_live_reachable(const HnswIndex& index) {
  if (index.live_count() == 0) return true;
  std::vector<bool> seen(index.node_count(), false);
  std::vector<std::uint32_t> stack{index.entry_point()};
  seen[index.entry_point()] = true;
  while (!stack.empty()) {
    const std::uint32_t cur = stack.back();
    stack.pop_back();
    for (const std::uint32_t x : index.neighbours(cur, 0)) {
      if (!seen[x]) {
        seen[x] = true;
        stack.push_back(x);
      }
    }
  }
  for (std::uint32_t node = 0; node < index.node_count(); ++node) {
    if (!index.is_deleted(node) && !seen[node]) return false;
  }
  return true;
}

void expect_entry_point_consistent(const HnswIndex& index) {
  if (index.entry_point() == HnswIndex::kNoNode) return;
  EXPECT_EQ(index.level_of(index.entry_point()), index.entry_level());
}

TEST(HnswRng, XoshiroPublishedVectorAndFixedSeed) {
  Xoshiro256pp rng({1, 2, 3, 4});
  EXPECT_EQ(rng.next_u64(), 41943041u);
  EXPECT_EQ(rng.next_u64(), 58720359u);
  EXPECT_EQ(rng.next_u64(), 3588806011781223u);
  EXPECT_EQ(rng.next_u64(), 3591011842654386u);

  const std::array<std::uint64_t, 4> want = {0xe0b20ecf7833a8dcull, 0x5082e406854501ecull, 0x6dd5b99d32c13a26ull,
                                             0x5e0a7022f00a99b9ull};
  EXPECT_EQ(hnsw_seed_state(), want);
}

TEST(HnswRng, LevelSequenceOfAFreshIndex) {
  // The first draws of the fixed seed, worked out independently of this code.
  const std::uint32_t want[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0};
  const auto data = testdata::clustered(4, std::size(want), 0, 7);
  const HnswIndex index = build(data.points);
  for (std::uint32_t node = 0; node < std::size(want); ++node) {
    SCOPED_TRACE(node);
    EXPECT_EQ(index.level_of(node), want[node]);
  }
  // The first key is the entry point until a strictly higher level arrives (node 9 at level
  // 1); equal levels later (10, 12, 21) keep it.
  EXPECT_EQ(index.entry_point(), 9u);
  EXPECT_EQ(index.entry_level(), 1u);
}

TEST(HnswOracle, RecallAgainstBruteForceOnClusteredData) {
  // Measured on this data with the diversity rule: 1.00 at dims 3, 97 and 384 (nearest-only
  // linking gave 0.986 at 97 and 0.952 at 384). The build is deterministic, so the floors sit
  // just under; a broken link, prune, repair or search rule costs far more.
  struct Case {
    std::size_t dim;
    std::size_t n;
    double floor;
  };
  const Case cases[] = {{3, 3000, 0.99}, {97, 3000, 0.99}, {384, 2000, 0.99}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dim);
    const auto data = testdata::clustered(c.dim, c.n, 50, 1000 + c.dim, 20, 1.0f);
    const HnswIndex index = build(data.points);
    EXPECT_GE(recall_at(index, data, 10), c.floor);
    EXPECT_TRUE(all_live_reachable(index));
    expect_entry_point_consistent(index);
  }
}

double node_distance(const HnswIndex& index, std::uint32_t a, std::uint32_t b) {
  const auto va = index.vector_of(a);
  const auto vb = index.vector_of(b);
  return kernels::cosine_distance(va, kernels::norm_f32(va), vb, kernels::norm_f32(vb));
}

// True when no link already chosen for `base` is nearer to `cand` than `base` is.
bool is_diverse(const HnswIndex& index, std::uint32_t base, std::uint32_t cand, const std::vector<std::uint32_t>& chosen) {
  const double d_base = node_distance(index, base, cand);
  for (const std::uint32_t r : chosen) {
    if (node_distance(index, r, cand) < d_base) return false;
  }
  return true;
}

void expect_sorted_from(const HnswIndex& index, std::uint32_t base, std::span<const std::uint32_t> ids) {
  for (std::size_t i = 1; i < ids.size(); ++i) {
    EXPECT_LE(node_distance(index, base, ids[i - 1]), node_distance(index, base, ids[i])) << base;
  }
}

TEST(HnswDiversity, NewLinksAndPrunedListsFollowTheDiversityRule) {
  // After every insert: the new node's lists are its diverse selection (nearest first, each
  // link not shadowed by an earlier one, at most M per layer), and every neighbour list that
  // overflowed was rebuilt the same way, where on layer 0 a link outside the diverse set
  // survives only as its target's sole in-link (or as the new node, whose count is still
  // rising). Nearest-only linking fails the first check on clustered data.
  struct Case {
    std::size_t dim;
    std::size_t n;
    std::uint64_t seed;
    bool overflows;  // in few dimensions the diverse links are so few that no list overflows
  };
  const Case cases[] = {{3, 700, 31, false}, {64, 600, 32, true}, {97, 400, 33, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dim);
    const auto data = testdata::clustered(c.dim, c.n, 0, c.seed, 8, 0.3f);
    HnswIndex index = HnswIndex::create(c.dim);
    std::size_t pruned = 0;
    std::size_t shortened = 0;
    for (std::size_t i = 0; i < data.points.size(); ++i) {
      std::vector<std::vector<std::size_t>> before(index.node_count());
      for (std::uint32_t node = 0; node < index.node_count(); ++node) {
        for (std::uint32_t layer = 0; layer <= index.level_of(node); ++layer) {
          before[node].push_back(index.neighbours(node, layer).size());
        }
      }
      ASSERT_TRUE(index.insert(key_of(i), data.points[i]).has_value());
      const std::uint32_t a = index.node_of(key_of(i));
      for (std::uint32_t layer = 0; layer <= index.level_of(a); ++layer) {
        const std::size_t max_links = layer == 0 ? HnswIndex::kM0 : HnswIndex::kM;
        const auto own = index.neighbours(a, layer);
        ASSERT_LE(own.size(), max_links);
        if (i >= 2 * max_links && own.size() < max_links) ++shortened;
        expect_sorted_from(index, a, own);
        std::vector<std::uint32_t> chosen;
        for (const std::uint32_t x : own) {
          ASSERT_TRUE(is_diverse(index, a, x, chosen)) << "node " << a << " layer " << layer << " link " << x;
          chosen.push_back(x);
        }
        for (const std::uint32_t nb : own) {
          if (nb >= before.size() || layer >= before[nb].size() || before[nb][layer] + 1 <= max_links) continue;
          ++pruned;
          const auto list = index.neighbours(nb, layer);
          expect_sorted_from(index, nb, list);
          std::vector<std::uint32_t> diverse;
          for (const std::uint32_t y : list) {
            if (diverse.size() < max_links && is_diverse(index, nb, y, diverse)) {
              diverse.push_back(y);
            } else {
              ASSERT_EQ(layer, 0u) << "node " << nb << " keeps a shadowed link " << y;
              ASSERT_TRUE(y == a || index.in_degree(y) <= 1) << "node " << nb << " keeps " << y;
            }
          }
        }
      }
    }
    // The walk above must have seen the rule at work, not only trivially short lists.
    if (c.overflows) {
      EXPECT_GT(pruned, 0u);
    }
    EXPECT_GT(shortened, 0u);
  }
}

TEST(HnswOracle, ReturnedDistancesAreExactAndSorted) {
  const auto data = testdata::clustered(97, 500, 20, 5);
  const HnswIndex index = build(data.points);
  for (const auto& q : data.queries) {
    const auto hits = index.search(q, 25);
    ASSERT_EQ(hits.size(), 25u);
    const double qn = kernels::norm_f32(q);
    for (std::size_t i = 0; i < hits.size(); ++i) {
      const std::size_t point = std::stoul(hits[i].first.substr(1));
      EXPECT_EQ(hits[i].second, kernels::cosine_distance(q, qn, data.points[point], kernels::norm_f32(data.points[point])));
      if (i > 0) {
        EXPECT_LE(hits[i - 1].second, hits[i].second);
      }
    }
  }
}

// A graph smaller than the least beam is searched whole, whatever k asks: every k ranks the
// same result heap, so a short answer (the first k picked out of it) must be the head of the
// longest one (the heap ranked in full), equal distances in the same order. Duplicate vectors
// give many equal distances; removed nodes still route but are never answered.
TEST(HnswSearch, ShortAnswersAreTheHeadOfTheFullRankingTiesIncluded) {
  std::mt19937_64 rng(41);
  std::uniform_int_distribution<int> coord(-2, 2);
  HnswIndex index = HnswIndex::create(3);
  std::vector<std::vector<float>> distinct(12);
  for (auto& v : distinct) v = {float(coord(rng)), float(coord(rng)), float(1 + coord(rng) % 2)};
  constexpr std::size_t kNodes = 150;
  for (std::size_t i = 0; i < kNodes; ++i) ASSERT_TRUE(index.insert(key_of(i), distinct[i % distinct.size()]).has_value());
  index.repair_connectivity();
  std::set<std::string> removed;
  for (std::size_t i = 3; i < kNodes; i += 7) {
    ASSERT_TRUE(index.remove(key_of(i)));
    removed.insert(key_of(i));
  }
  const std::size_t live = kNodes - removed.size();
  ASSERT_LT(live, HnswIndex::kEfSearch);
  std::size_t ties = 0;
  for (const auto& q : distinct) {
    const auto full = index.search(q, live);  // beam max(200, 2 * live): a full ranking
    ASSERT_EQ(full.size(), live);
    for (std::size_t i = 1; i < full.size(); ++i) ties += full[i - 1].second == full[i].second ? 1 : 0;
    for (const auto& [key, d] : full) EXPECT_FALSE(removed.contains(key)) << key;
    for (const std::size_t k : {std::size_t{1}, std::size_t{7}, std::size_t{40}, std::size_t{99}}) {
      SCOPED_TRACE(k);
      const auto head = index.search(q, k);
      ASSERT_EQ(head.size(), k);
      EXPECT_TRUE(std::equal(head.begin(), head.end(), full.begin()));
      std::vector<std::pair<std::uint32_t, double>> nodes;
      index.search_nodes(q, k, nodes);
      ASSERT_EQ(nodes.size(), k);
      for (std::size_t i = 0; i < k; ++i) {
        EXPECT_EQ(index.key_of(nodes[i].first), head[i].first);
        EXPECT_EQ(nodes[i].second, head[i].second);
      }
    }
  }
  EXPECT_GT(ties, 100u);  // the fixture is about equal distances
}

// On a graph larger than the beam the keyed answer and the node answer are one search.
TEST(HnswSearch, NodeAnswerMatchesTheKeyedAnswer) {
  const auto data = testdata::clustered(16, 1500, 10, 8);
  HnswIndex index = build(data.points);
  for (std::size_t i = 0; i < data.points.size(); i += 5) ASSERT_TRUE(index.remove(key_of(i)));
  for (const auto& q : data.queries) {
    for (const std::size_t k : {std::size_t{10}, std::size_t{400}}) {
      const auto keyed = index.search(q, k);
      std::vector<std::pair<std::uint32_t, double>> nodes{{7, 0.5}};  // stale content is replaced
      index.search_nodes(q, k, nodes);
      ASSERT_EQ(nodes.size(), keyed.size());
      for (std::size_t i = 0; i < nodes.size(); ++i) {
        EXPECT_EQ(index.key_of(nodes[i].first), keyed[i].first);
        EXPECT_EQ(nodes[i].second, keyed[i].second);
        EXPECT_FALSE(index.is_deleted(nodes[i].first));
      }
      // The beam is the same for k = 10 and k = 100, so the shorter answer heads the longer.
      if (k == 10) {
        const auto longer = index.search(q, 100);
        EXPECT_TRUE(std::equal(keyed.begin(), keyed.end(), longer.begin()));
      }
    }
  }
}

TEST(HnswOracle, DimensionOneHasOnlyTwoDirections) {
  // In one dimension every positive value is at distance 0 from every other and at 2 from
  // every negative one: the search must return a nearest group of the right sign.
  HnswIndex index = HnswIndex::create(1);
  for (int i = 0; i < 60; ++i) {
    const float v = (i % 2 == 0 ? 1.0f : -1.0f) * static_cast<float>(1 + i);
    ASSERT_TRUE(index.insert(key_of(i), std::vector<float>{v}).has_value());
  }
  const auto hits = index.search(std::vector<float>{-3.0f}, 10);
  ASSERT_EQ(hits.size(), 10u);
  for (const auto& [key, d] : hits) EXPECT_EQ(d, 0.0) << key;
}

TEST(HnswEdges, EmptyAndFullyRemovedIndexesReturnNothing) {
  HnswIndex index = HnswIndex::create(3);
  EXPECT_TRUE(index.search(std::vector<float>{1, 2, 3}, 5).empty());
  ASSERT_TRUE(index.insert("a", std::vector<float>{1, 0, 0}).has_value());
  ASSERT_TRUE(index.insert("b", std::vector<float>{0, 1, 0}).has_value());
  EXPECT_TRUE(index.remove("a"));
  EXPECT_TRUE(index.remove("b"));
  EXPECT_FALSE(index.remove("b"));
  EXPECT_FALSE(index.remove("never"));
  EXPECT_EQ(index.live_count(), 0u);
  EXPECT_TRUE(index.search(std::vector<float>{1, 0, 0}, 5).empty());
}

TEST(HnswEdges, ZeroVectorsAreAtDistanceOne) {
  HnswIndex index = HnswIndex::create(3);
  ASSERT_TRUE(index.insert("zero", std::vector<float>{0, 0, 0}).has_value());
  ASSERT_TRUE(index.insert("x", std::vector<float>{1, 0, 0}).has_value());
  ASSERT_TRUE(index.insert("y", std::vector<float>{0, 2, 0}).has_value());
  for (const auto& [key, d] : index.search(std::vector<float>{0, 0, 0}, 5)) EXPECT_EQ(d, 1.0) << key;
  for (const auto& [key, d] : index.search(std::vector<float>{1, 0, 0}, 5)) {
    const double want = key == "x" ? 0.0 : 1.0;
    EXPECT_EQ(d, want) << key;
  }
}

TEST(HnswEdges, WrongDimensionIsRefusedAndChangesNothing) {
  HnswIndex index = HnswIndex::create(4);
  const auto res = index.insert("a", std::vector<float>{1, 2, 3});
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(res.error().message, "invalid input: hnsw insert: embedding dimension mismatch: expected 4, got 3");
  EXPECT_EQ(index.node_count(), 0u);
  EXPECT_EQ(index.live_count(), 0u);
}

TEST(HnswUpdates, LiveReplaceKeepsLinksAndRemovedKeyRevivesInPlace) {
  const auto data = testdata::clustered(8, 200, 0, 11);
  HnswIndex index = build(data.points);
  const std::uint32_t node = index.node_of("k17");
  const std::vector<std::uint32_t> links_before(index.neighbours(node, 0).begin(), index.neighbours(node, 0).end());
  std::vector<float> moved(8, 0.5f);
  ASSERT_TRUE(index.insert("k17", moved).has_value());
  EXPECT_EQ(index.node_of("k17"), node);
  EXPECT_EQ(std::vector<std::uint32_t>(index.neighbours(node, 0).begin(), index.neighbours(node, 0).end()), links_before);
  EXPECT_EQ(std::vector<float>(index.vector_of(node).begin(), index.vector_of(node).end()), moved);
  EXPECT_EQ(index.live_count(), 200u);

  const std::uint32_t level = index.level_of(node);
  ASSERT_TRUE(index.remove("k17"));
  EXPECT_EQ(index.free_slots().size(), 1u);
  for (const auto& [key, d] : index.search(moved, 200)) EXPECT_NE(key, "k17");
  ASSERT_TRUE(index.insert("k17", data.points[17]).has_value());
  EXPECT_EQ(index.node_of("k17"), node);
  EXPECT_EQ(index.level_of(node), level);
  EXPECT_TRUE(index.free_slots().empty());
  EXPECT_EQ(index.search(data.points[17], 1).at(0).first, "k17");
}

TEST(HnswUpdates, NewKeyReusesTheLastFreedSlot) {
  const auto data = testdata::clustered(8, 100, 0, 12);
  HnswIndex index = build(data.points);
  const std::uint32_t slot = index.node_of("k40");
  ASSERT_TRUE(index.remove("k40"));
  ASSERT_TRUE(index.insert("fresh", data.points[40]).has_value());
  EXPECT_EQ(index.node_of("fresh"), slot);
  EXPECT_EQ(index.node_of("k40"), HnswIndex::kNoNode);
  EXPECT_EQ(index.node_count(), 100u);
  EXPECT_EQ(index.search(data.points[40], 1).at(0).first, "fresh");
  EXPECT_FALSE(index.contains("k40"));
}

TEST(HnswUpdates, KeysSurviveManyGenerationsOfSlotReuse) {
  // Long keys through many rounds of remove and reuse: the stored key bytes are packed again
  // several times along the way, and every key must still map to its own node.
  const auto data = testdata::clustered(8, 200, 0, 31);
  HnswIndex index = HnswIndex::create(8);
  const auto long_key = [](std::size_t round, std::size_t i) {
    return fmt::format("round-{:03}-record-{:05}-{}", round, i, std::string(24, 'x'));
  };
  for (std::size_t i = 0; i < 200; ++i) ASSERT_TRUE(index.insert(long_key(0, i), data.points[i]).has_value());
  for (std::size_t round = 1; round <= 30; ++round) {
    for (std::size_t i = 0; i < 200; i += 2) ASSERT_TRUE(index.remove(long_key(round - 1, i)));
    for (std::size_t i = 0; i < 200; i += 2) ASSERT_TRUE(index.insert(long_key(round, i), data.points[i]).has_value());
    for (std::size_t i = 1; i < 200; i += 2) ASSERT_TRUE(index.insert(long_key(round, i), data.points[i]).has_value());
  }
  EXPECT_EQ(index.node_count(), 200u + 100u * 30u);  // odd keys are new nodes every round
  for (std::size_t i = 0; i < 200; ++i) {
    const std::string key = long_key(30, i);
    ASSERT_TRUE(index.contains(key)) << key;
    EXPECT_EQ(index.key_of(index.node_of(key)), key);
    if (i % 2 == 0) {
      EXPECT_FALSE(index.contains(long_key(29, i)));
    }
  }
  EXPECT_FALSE(index.insert(std::string((std::size_t{1} << 24), 'k'), data.points[0]).has_value());
}

TEST(HnswUpdates, ReusingTheEntryPointSlotKeepsTheGraphRoutable) {
  // The removed entry point keeps routing until its slot is reused; reusing it must move the
  // entry point to a live node first, or the new node is linked from nowhere and descents
  // start at a node without the upper layers.
  const auto data = testdata::clustered(16, 1500, 40, 13, 20, 1.0f);
  HnswIndex index = build(data.points);
  const std::uint32_t old_entry = index.entry_point();
  ASSERT_GT(index.entry_level(), 0u);
  ASSERT_TRUE(index.remove(index.key_of(old_entry)));
  EXPECT_EQ(index.entry_point(), old_entry);  // still routes while its slot is free

  const std::vector<float> probe = data.queries[0];
  ASSERT_TRUE(index.insert("newcomer", probe).has_value());
  ASSERT_EQ(index.node_of("newcomer"), old_entry);
  expect_entry_point_consistent(index);
  EXPECT_FALSE(index.is_deleted(index.entry_point()));
  EXPECT_GT(index.entry_level(), 0u);
  EXPECT_EQ(index.search(probe, 1).at(0).first, "newcomer");

  testdata::Clustered rest = data;
  rest.points[old_entry] = probe;  // the oracle sees what the index holds
  EXPECT_GE(recall_at(index, rest, 10), 0.99);
}

TEST(HnswUpdates, RemovingEveryNodeThenReinsertingStartsClean) {
  const auto data = testdata::clustered(8, 50, 0, 14);
  HnswIndex index = build(data.points);
  for (std::size_t i = 0; i < 50; ++i) ASSERT_TRUE(index.remove(key_of(i)));
  for (std::size_t i = 0; i < 50; ++i) ASSERT_TRUE(index.insert("n" + std::to_string(i), data.points[i]).has_value());
  expect_entry_point_consistent(index);
  EXPECT_EQ(index.live_count(), 50u);
  EXPECT_EQ(index.node_count(), 50u);
  index.repair_connectivity();
  EXPECT_TRUE(all_live_reachable(index));
  for (std::size_t i = 0; i < 50; i += 7) EXPECT_EQ(index.search(data.points[i], 1).at(0).first, "n" + std::to_string(i));
}

void expect_identical_graphs(const HnswIndex& a, const HnswIndex& b) {
  ASSERT_EQ(a.node_count(), b.node_count());
  EXPECT_EQ(a.entry_point(), b.entry_point());
  for (std::uint32_t node = 0; node < a.node_count(); ++node) {
    ASSERT_EQ(a.level_of(node), b.level_of(node));
    for (std::uint32_t layer = 0; layer <= a.level_of(node); ++layer) {
      const auto la = a.neighbours(node, layer);
      const auto lb = b.neighbours(node, layer);
      ASSERT_TRUE(std::equal(la.begin(), la.end(), lb.begin(), lb.end())) << node << "/" << layer;
    }
    ASSERT_EQ(a.in_degree(node), b.in_degree(node)) << node;
  }
}

TEST(HnswDeterminism, IdenticalInputsGiveIdenticalGraphs) {
  const auto data = testdata::clustered(24, 800, 0, 15);
  expect_identical_graphs(build(data.points), build(data.points));
}

TEST(HnswDeterminism, ScalarAndSimdBuildsAgreeOnResults) {
  if (kernels::simd() == nullptr) GTEST_SKIP() << "no AVX2/FMA on this CPU";
  const auto data = testdata::clustered(97, 600, 20, 16);
  const HnswIndex scalar = [&] {
    testing_support::ForceScalarKernel scalar_only;
    return build(data.points);
  }();
  const HnswIndex simd = build(data.points);
  // The forms differ in the last bits only; on clustered data the two graphs find the same
  // nearest neighbour for every query.
  for (const auto& q : data.queries) {
    const auto a = scalar.search(q, 1);
    const auto b = simd.search(q, 1);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_NEAR(a[0].second, b[0].second, 1e-12);
  }
}

// The distance estimates only skip work: a graph built and searched with them is the one built
// and searched with exact distances everywhere, link for link and result for result.
TEST(HnswDeterminism, EstimatesNeverChangeTheGraphOrTheResults) {
  struct Case {
    const char* name;
    testdata::Clustered data;
  };
  std::vector<Case> cases;
  cases.push_back({"dim3", testdata::clustered(3, 700, 15, 31)});
  cases.push_back({"dim97", testdata::clustered(97, 900, 15, 32, 8, 0.4f)});
  cases.push_back({"dim384", testdata::clustered(384, 900, 15, 33, 6, 0.6f)});
  // Duplicates, zero vectors and wildly different scales (vectors without a code, near ties).
  Case mixed{"mixed", testdata::clustered(24, 600, 15, 34)};
  for (std::size_t i = 0; i < mixed.data.points.size(); i += 9) mixed.data.points[i] = mixed.data.points[i / 2];
  for (std::size_t i = 5; i < mixed.data.points.size(); i += 31) std::fill(mixed.data.points[i].begin(), mixed.data.points[i].end(), 0.0f);
  for (std::size_t i = 7; i < mixed.data.points.size(); i += 13) {
    for (float& x : mixed.data.points[i]) x *= i % 2 == 0 ? 1e-14f : 1e14f;
  }
  mixed.data.queries.push_back(std::vector<float>(24, 0.0f));
  cases.push_back(std::move(mixed));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<std::pair<std::string, double>>> exact_hits;
    const HnswIndex exact = [&] {
      testing_support::ForceExactDistances exact_only;
      HnswIndex built = build(c.data.points);
      for (const auto& q : c.data.queries) {
        exact_hits.push_back(built.search(q, 10));
        exact_hits.push_back(built.search(q, 300));
      }
      return built;
    }();
    const HnswIndex estimated = build(c.data.points);
    expect_identical_graphs(exact, estimated);
    std::size_t at = 0;
    for (const auto& q : c.data.queries) {
      EXPECT_EQ(estimated.search(q, 10), exact_hits[at++]);
      EXPECT_EQ(estimated.search(q, 300), exact_hits[at++]);
      // Searching the exact-built graph with estimates on gives the same answer too.
      EXPECT_EQ(exact.search(q, 10), exact_hits[at - 2]);
    }
  }
}

// The graph a fixed build links is pinned: a faster insert must choose every link, prune and
// in-degree as before, so stored links images and recall results stay what they were. The
// hashes are of the links image of this build, one insert at a time and batched (duplicates
// among the points, so ties and the repair are exercised); a change that is meant to link
// differently updates them and says why.
TEST(HnswDeterminism, AFixedBuildLinksThePinnedGraph) {
  if (kernels::simd() == nullptr) GTEST_SKIP() << "the pinned graph is the one of the AVX2/FMA distances";
  auto data = testdata::clustered(32, 3000, 0, 9001, 12, 0.3f);
  for (std::size_t i = 7; i < data.points.size(); i += 7) data.points[i] = data.points[i / 3];
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < data.points.size(); ++i) keys.push_back(key_of(i));
  std::vector<HnswIndex::BatchItem> items;
  for (std::size_t i = 0; i < data.points.size(); ++i) items.push_back({keys[i], data.points[i]});
  HnswIndex batched = HnswIndex::create(32);
  ASSERT_TRUE(batched.insert_batch(items, 3).has_value());
  batched.repair_connectivity();
  EXPECT_EQ(fnv1a64(build(data.points).encode_links()), 0xd7f5bea274699f73ull);
  EXPECT_EQ(fnv1a64(batched.encode_links()), 0x5c76b00b5f53f0eeull);
}

TEST(HnswCopy, CopySharesVectorsUntilWrittenAndLeavesTheOriginalAlone) {
  // Wide vectors keep pages small in nodes, so 1200 nodes span three pages: the rewrites below
  // touch the first, the new key the third, and the second stays shared.
  const auto data = testdata::clustered(1536, 1200, 10, 17);
  const HnswIndex original = build(data.points);
  ASSERT_EQ(original.nodes_per_page(), 512u);
  std::vector<std::vector<std::pair<std::string, double>>> before;
  for (const auto& q : data.queries) before.push_back(original.search(q, 10));

  HnswIndex copy = original;
  EXPECT_EQ(copy.shared_vector_bytes(), original.shared_vector_bytes());
  EXPECT_GT(copy.shared_vector_bytes(), 0u);
  const std::size_t shared_before = copy.shared_vector_bytes();
  for (std::size_t i = 0; i < 30; ++i) {
    copy.remove(key_of(i));
    ASSERT_TRUE(copy.insert(key_of(i), data.queries[i % data.queries.size()]).has_value());
  }
  ASSERT_TRUE(copy.insert("extra", data.queries[0]).has_value());
  EXPECT_LT(copy.shared_vector_bytes(), shared_before);
  EXPECT_GT(copy.shared_vector_bytes(), 0u);  // untouched pages are still shared

  for (std::size_t qi = 0; qi < data.queries.size(); ++qi) EXPECT_EQ(original.search(data.queries[qi], 10), before[qi]);
  for (std::size_t i = 0; i < 30; ++i) {
    const auto v = original.vector_of(original.node_of(key_of(i)));
    EXPECT_TRUE(std::equal(v.begin(), v.end(), data.points[i].begin()));
  }
  EXPECT_FALSE(original.contains("extra"));
  EXPECT_TRUE(copy.contains("extra"));
}

std::size_t longest_layer0_list(const HnswIndex& index) {
  std::size_t longest = 0;
  for (std::uint32_t node = 0; node < index.node_count(); ++node) longest = std::max(longest, index.neighbours(node, 0).size());
  return longest;
}

TEST(HnswMemory, SmallIndexCommitsWhatItStoresNotAWholePage) {
  // A page holds thousands of slots (2 MiB and more); an index of a few vectors must not hold
  // one whole, nor must a copy that appends to a shared, partly filled page disturb the other.
  const auto data = testdata::clustered(64, 20, 0, 5);
  HnswIndex index = HnswIndex::create(64);
  for (std::size_t i = 0; i < 10; ++i) ASSERT_TRUE(index.insert(key_of(i), data.points[i]).has_value());
  EXPECT_GT(index.nodes_per_page(), 1000u);
  EXPECT_LT(index.memory_bytes(), 32u * 1024u);
  HnswIndex copy = index;
  for (std::size_t i = 10; i < 20; ++i) ASSERT_TRUE(copy.insert(key_of(i), data.points[i]).has_value());
  EXPECT_EQ(index.node_count(), 10u);
  for (std::uint32_t node = 0; node < 10; ++node) {
    const auto v = index.vector_of(node);
    EXPECT_TRUE(std::equal(v.begin(), v.end(), data.points[node].begin()));
  }
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(copy.search(data.points[i], 1).at(0).first, key_of(i));
}

TEST(HnswRepair, RelinksOnlyUnreachableNodesAndKeepsTheDegreeBound) {
  struct Case {
    const char* name;
    testdata::Clustered data;
    bool unreachable_after_inserts;
  };
  const Case cases[] = {
      // Every node reachable after the inserts: the repair must change nothing.
      {"clustered", testdata::clustered(16, 3000, 0, 18), false},
      {"wide_clusters", testdata::clustered(64, 2000, 0, 19, 40, 1.0f), false},
      // Groups of identical vectors larger than a layer-0 list fill every list with their own
      // copies, so the inserts alone leave whole groups unreachable.
      {"duplicate_groups", testdata::clustered(16, 1500, 0, 99, 5, 0.0f), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HnswIndex index = HnswIndex::create(c.data.dim);
    for (std::size_t i = 0; i < c.data.points.size(); ++i) ASSERT_TRUE(index.insert(key_of(i), c.data.points[i]).has_value());
    ASSERT_EQ(all_live_reachable(index), !c.unreachable_after_inserts);
    std::vector<std::vector<std::uint32_t>> before;
    for (std::uint32_t node = 0; node < index.node_count(); ++node) {
      const auto l = index.neighbours(node, 0);
      before.emplace_back(l.begin(), l.end());
    }
    const std::uint64_t rescued = index.repair_connectivity();
    EXPECT_TRUE(all_live_reachable(index));
    EXPECT_LE(longest_layer0_list(index), HnswIndex::kM0);
    if (c.unreachable_after_inserts) {
      EXPECT_GT(rescued, 0u);
    } else {
      EXPECT_EQ(rescued, 0u);
      for (std::uint32_t node = 0; node < index.node_count(); ++node) {
        const auto l = index.neighbours(node, 0);
        ASSERT_TRUE(std::equal(l.begin(), l.end(), before[node].begin(), before[node].end())) << "node " << node;
      }
    }
    EXPECT_EQ(index.repair_connectivity(), 0u);  // nothing left to rescue
    // Rescued duplicates are found again: every copy of the query's group is at distance 0.
    const auto hits = index.search(c.data.points[7], 5);
    ASSERT_EQ(hits.size(), 5u);
    if (c.unreachable_after_inserts) {
      EXPECT_EQ(hits.back().second, 0.0);
    }
  }
}

TEST(HnswRepair, HealthyGraphNeedsNoRescueAndChurnedGraphEndsReachable) {
  const auto data = testdata::clustered(16, 1000, 0, 18);
  HnswIndex index = build(data.points);
  EXPECT_EQ(index.repair_connectivity(), 0u);  // every node reached

  // Heavy churn: remove half, insert replacements into the freed slots, revive some.
  for (std::size_t i = 0; i < 1000; i += 2) index.remove(key_of(i));
  for (std::size_t i = 0; i < 400; ++i) ASSERT_TRUE(index.insert("r" + std::to_string(i), data.points[i]).has_value());
  for (std::size_t i = 1; i < 1000; i += 10) {
    index.remove(key_of(i));
    ASSERT_TRUE(index.insert(key_of(i), data.points[(i * 7) % 1000]).has_value());
  }
  index.repair_connectivity();
  EXPECT_TRUE(all_live_reachable(index));
  expect_entry_point_consistent(index);
}

// ---- batched insert ----

std::vector<HnswIndex::BatchItem> batch_items(const std::vector<std::string>& keys,
                                              const std::vector<std::vector<float>>& points, std::size_t from,
                                              std::size_t count) {
  std::vector<HnswIndex::BatchItem> items;
  for (std::size_t i = from; i < from + count && i < points.size(); ++i) items.push_back({keys[i], points[i]});
  return items;
}

// insert_batch over the points in blocks of `block`, then the repair, as the index build does.
HnswIndex build_batched(const std::vector<std::vector<float>>& points, std::size_t block, std::size_t threads) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < points.size(); ++i) keys.push_back(key_of(i));
  HnswIndex index = HnswIndex::create(points[0].size());
  for (std::size_t at = 0; at < points.size(); at += block) {
    EXPECT_TRUE(index.insert_batch(batch_items(keys, points, at, block), threads).has_value());
  }
  index.repair_connectivity();
  return index;
}

TEST(HnswBatch, RecallAgainstBruteForceKeepsUpWithOneAtATime) {
  // Past the first rounds' threshold, so most nodes arrive in rounds that do not see each other
  // through the graph; the brute-force offers among them must make up for it.
  struct Case {
    std::size_t dim;
    std::size_t n;
    std::size_t block;
  };
  const Case cases[] = {{3, 6000, 4096}, {97, 5000, 777}, {384, 3500, 1}, {384, 3500, 3500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("dim {} block {}", c.dim, c.block));
    const auto data = testdata::clustered(c.dim, c.n, 60, 4000 + c.dim, 30, 0.8f);
    const HnswIndex one_by_one = build(data.points);
    const HnswIndex batched = build_batched(data.points, c.block, 4);
    const double sequential = recall_at(one_by_one, data, 10);
    EXPECT_GE(recall_at(batched, data, 10), std::min(0.98, sequential - 0.01));
    EXPECT_TRUE(all_live_reachable(batched));
    expect_entry_point_consistent(batched);
    EXPECT_EQ(batched.live_count(), c.n);
    // A round of one offers nothing: it is the one-at-a-time insert, link for link.
    if (c.block == 1) expect_identical_graphs(one_by_one, batched);
    for (std::uint32_t node = 0; node < batched.node_count(); ++node) {
      ASSERT_LE(batched.neighbours(node, 0).size(), HnswIndex::kM0) << node;
    }
  }
}

TEST(HnswBatch, TheThreadCountNeverChangesTheGraph) {
  const auto data = testdata::clustered(24, 5200, 0, 77);
  const HnswIndex one = build_batched(data.points, 1300, 1);
  for (const std::size_t threads : {2u, 3u, 8u}) {
    SCOPED_TRACE(threads);
    expect_identical_graphs(one, build_batched(data.points, 1300, threads));
  }
}

// The in-degree of a node is what the pruning's keep-the-only-way-in rule reads; a round's
// grouped back links and its parallel prunes must leave it the real count of layer-0 lists that
// hold the node (a build of new keys only: no reused slot, whose count the graph keeps).
TEST(HnswBatch, InDegreesCountTheListsThatHoldEachNode) {
  for (const std::size_t dim : {3u, 24u}) {
    SCOPED_TRACE(dim);
    const auto data = testdata::clustered(dim, 6000, 0, 300 + dim, 12, 0.3f);
    const HnswIndex index = build_batched(data.points, 2500, 3);
    std::vector<std::uint64_t> held(index.node_count(), 0);
    for (std::uint32_t node = 0; node < index.node_count(); ++node) {
      for (const std::uint32_t id : index.neighbours(node, 0)) ++held[id];
    }
    for (std::uint32_t node = 0; node < index.node_count(); ++node) {
      ASSERT_EQ(index.in_degree(node), held[node]) << "node " << node;
    }
  }
}

// What a compaction does: deletions, then one batch that relinks keys already in the graph for
// their new vectors, revives removed ones and adds new ones into freed slots and past the end.
TEST(HnswBatch, AFoldOfRemovalsRelinksAndNewKeysGivesTheRowsGraph) {
  const std::size_t dim = 16;
  auto data = testdata::clustered(dim, 4000, 50, 91, 25, 0.5f);
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < data.points.size(); ++i) keys.push_back(key_of(i));
  std::vector<std::vector<float>> first(data.points.begin(), data.points.begin() + 3000);
  HnswIndex index = build(first);
  const auto fresh = testdata::clustered(dim, 600, 0, 92, 25, 0.5f);
  std::set<std::size_t> gone;
  for (std::size_t i = 0; i < 3000; i += 11) {
    ASSERT_TRUE(index.remove(keys[i]));
    gone.insert(i);
  }
  std::vector<HnswIndex::BatchItem> items;
  for (std::size_t i = 5; i < 3000; i += 13) {  // moved keys, some of them removed just now
    data.points[i] = fresh.points[i % fresh.points.size()];
    gone.erase(i);
    items.push_back({keys[i], data.points[i]});
  }
  for (std::size_t i = 3000; i < 4000; ++i) items.push_back({keys[i], data.points[i]});  // new keys
  for (std::size_t i = 0; i < 3000; i += 22) {  // revived with their old vectors
    gone.erase(i);
    items.push_back({keys[i], data.points[i]});
  }
  ASSERT_TRUE(index.insert_batch(items, 4, /*relink_live=*/true).has_value());
  index.repair_connectivity();

  EXPECT_EQ(index.live_count(), 4000 - gone.size());
  EXPECT_TRUE(all_live_reachable(index));
  expect_entry_point_consistent(index);
  // Every key holds its vector of now and is found by it; removed keys never come back.
  for (std::size_t i = 0; i < 4000; i += 7) {
    SCOPED_TRACE(i);
    const auto hits = index.search(data.points[i], 3);
    ASSERT_FALSE(hits.empty());
    if (gone.contains(i)) {
      for (const auto& [key, d] : hits) EXPECT_NE(key, keys[i]);
    } else {
      EXPECT_NEAR(hits[0].second, 0.0, 1e-9);
    }
  }
  // Recall against brute force over what is live now.
  testdata::Clustered live;
  live.dim = dim;
  live.queries = data.queries;
  std::vector<std::string> live_keys;
  for (std::size_t i = 0; i < 4000; ++i) {
    if (gone.contains(i)) continue;
    live.points.push_back(data.points[i]);
  }
  EXPECT_GE(recall_at(index, live, 10), 0.97);
}

TEST(HnswBatch, AWrongLengthAnywhereChangesNothing) {
  const auto data = testdata::clustered(8, 2600, 0, 5);
  HnswIndex index = build(data.points);
  const std::vector<std::uint8_t> before = index.encode_links();
  std::vector<std::string> keys = {"x1", "x2", "x3"};
  const std::vector<float> good(8, 0.5f);
  const std::vector<float> bad(7, 0.5f);
  const std::vector<HnswIndex::BatchItem> items = {{keys[0], good}, {keys[1], bad}, {keys[2], good}};
  const Status st = index.insert_batch(items, 4);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(st.error().message, "invalid input: hnsw insert: embedding dimension mismatch: expected 8, got 7");
  EXPECT_EQ(index.encode_links(), before);
  EXPECT_FALSE(index.contains("x1"));
}

// Without relink_live a live key only has its vector replaced, as insert() does.
TEST(HnswBatch, ALiveKeyKeepsItsLinksUnlessRelinked) {
  const auto data = testdata::clustered(8, 2500, 0, 6);
  HnswIndex index = build(data.points);
  const std::uint32_t node = index.node_of(key_of(10));
  const auto links = index.neighbours(node, 0);
  const std::vector<std::uint32_t> kept(links.begin(), links.end());
  const std::string key = key_of(10);
  const std::vector<HnswIndex::BatchItem> same = {{key, data.points[2000]}};
  ASSERT_TRUE(index.insert_batch(same, 2).has_value());
  const auto after = index.neighbours(node, 0);
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), after.begin(), after.end()));
  EXPECT_EQ(index.search(data.points[2000], 2).size(), 2u);
  ASSERT_TRUE(index.insert_batch(same, 2, /*relink_live=*/true).has_value());
  EXPECT_EQ(index.node_of(key), node);
  EXPECT_EQ(index.live_count(), 2500u);
  const auto relinked = index.neighbours(node, 0);
  EXPECT_FALSE(std::equal(kept.begin(), kept.end(), relinked.begin(), relinked.end()));
}

}  // namespace
}  // namespace velmoradb
