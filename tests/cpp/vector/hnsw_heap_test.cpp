#include "vector/heap_internal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace velmoradb::hnsw_heap {
namespace {

bool same_places(const std::vector<HeapItem>& a, const std::vector<HeapItem>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const HeapItem& x, const HeapItem& y) { return x.key == y.key && x.id == y.id; });
}

// Every entry must sit where std::push_heap / std::pop_heap put it, ties included: a search ranks
// equal distances by their place in the heap, so a heap that only kept the heap property would
// link another graph. Keys from a handful of values make ties the rule; the heaps start without
// reserved room, so pushes move their storage; sizes run through odd and even (the pop's
// one-child step) and back down to one and empty.
template <class Before>
void expect_standard_steps(std::uint64_t seed, std::int64_t distinct_keys) {
  std::mt19937_64 rng(seed);
  std::vector<HeapItem> ours;
  std::vector<HeapItem> standard;
  std::uint32_t next_id = 0;
  for (int step = 0; step < 20000; ++step) {
    // Grow for a while, then drain, then grow again: both ends of the size range are met.
    const bool grow_phase = (step / 2500) % 2 == 0;
    const bool push = standard.empty() || rng() % 100 < (grow_phase ? 70u : 30u);
    if (push) {
      const HeapItem item{static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(distinct_keys)), next_id++};
      heap_push(ours, item, Before{});
      standard.push_back(item);
      std::push_heap(standard.begin(), standard.end(), Before{});
    } else {
      ASSERT_EQ(ours.front().id, standard.front().id) << "step " << step;
      heap_pop(ours, Before{});
      std::pop_heap(standard.begin(), standard.end(), Before{});
      standard.pop_back();
    }
    ASSERT_TRUE(same_places(ours, standard)) << "step " << step << ", size " << standard.size();
  }
}

TEST(HnswHeap, PushAndPopPlaceEveryEntryAsTheStandardHeapDoes) {
#if !defined(__GLIBCXX__)
  GTEST_SKIP() << "the heaps follow libstdc++'s steps";
#endif
  struct Case {
    const char* name;
    std::uint64_t seed;
    std::int64_t distinct_keys;
  };
  const Case cases[] = {
      {"many ties", 1, 4},
      {"some ties", 2, 64},
      {"few ties", 3, std::int64_t{1} << 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_standard_steps<NearestOnTop>(c.seed, c.distinct_keys);
    expect_standard_steps<FarthestOnTop>(c.seed + 100, c.distinct_keys);
  }
}

// A search's full result heap takes each nearer entry with a push and gives up its farthest with
// a pop: the same places as the standard pair of steps, at every bound.
TEST(HnswHeap, BoundedResultHeapMatchesTheStandardOne) {
#if !defined(__GLIBCXX__)
  GTEST_SKIP() << "the heaps follow libstdc++'s steps";
#endif
  for (const std::size_t bound : {1u, 2u, 3u, 200u}) {
    SCOPED_TRACE(bound);
    std::mt19937_64 rng(bound);
    std::vector<HeapItem> ours;
    std::vector<HeapItem> standard;
    for (std::uint32_t id = 0; id < 5000; ++id) {
      const HeapItem item{static_cast<std::int64_t>(rng() % 50), id};
      if (standard.size() >= bound && !(item.key < standard.front().key)) continue;
      heap_push(ours, item, FarthestOnTop{});
      standard.push_back(item);
      std::push_heap(standard.begin(), standard.end(), FarthestOnTop{});
      if (standard.size() > bound) {
        heap_pop(ours, FarthestOnTop{});
        std::pop_heap(standard.begin(), standard.end(), FarthestOnTop{});
        standard.pop_back();
      }
      ASSERT_TRUE(same_places(ours, standard)) << "id " << id;
    }
  }
}

}  // namespace
}  // namespace velmoradb::hnsw_heap
