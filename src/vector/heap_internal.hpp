// Included by: hnsw.
//
// The search heaps of the HNSW graph: entries of (distance order key, node id), with the steps of
// libstdc++'s std::push_heap and std::pop_heap made move for move, so a heap holds its entries in
// the same places as that library's would (another library may break ties between children the
// other way). That matters: a search ranks equal distances by where they
// lie in its result heap and expands equal candidates in the order its candidate heap gives
// them up, so a heap that placed them otherwise would link another graph. The larger child of a
// step is chosen without a branch: which child wins is a coin toss the predictor loses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmoradb::hnsw_heap {

// Heap entries carry the order key of their distance, so every heap comparison is one integer
// comparison.
struct HeapItem {
  std::int64_t key;
  std::uint32_t id;
};
// Result heap: farthest on top.
struct FarthestOnTop {
  bool operator()(const HeapItem& a, const HeapItem& b) const { return a.key < b.key; }
};
// Candidate heap: nearest on top.
struct NearestOnTop {
  bool operator()(const HeapItem& a, const HeapItem& b) const { return b.key < a.key; }
};

// Moves `value` from the hole at `hole` up to its place (the standard heap's sift-up).
template <class Before>
inline void rise(HeapItem* first, std::size_t hole, HeapItem value, Before before) {
  while (hole > 0) {
    const std::size_t parent = (hole - 1) / 2;
    if (!before(first[parent], value)) break;
    first[hole] = first[parent];
    hole = parent;
  }
  first[hole] = value;
}

// std::push_heap(heap, value).
template <class Before>
inline void heap_push(std::vector<HeapItem>& heap, HeapItem value, Before before) {
  heap.push_back(value);
  // After the push: it may have moved the storage.
  rise(heap.data(), heap.size() - 1, value, before);
}

// std::pop_heap, then the top entry (read by the caller beforehand) dropped from the end.
// The heap must not be empty.
template <class Before>
inline void heap_pop(std::vector<HeapItem>& heap, Before before) {
  const std::size_t len = heap.size() - 1;  // the entries left
  HeapItem* const first = heap.data();
  const HeapItem value = first[len];
  if (len > 0) {
    // The hole left at the top sinks to a leaf along the larger children, then the last
    // entry rises from there to its place.
    std::size_t hole = 0;
    std::size_t child = 0;
    while (child < (len - 1) / 2) {
      child = 2 * (child + 1);
      child -= before(first[child], first[child - 1]) ? 1 : 0;
      first[hole] = first[child];
      hole = child;
    }
    if ((len & 1) == 0 && child == (len - 2) / 2) {
      child = 2 * (child + 1);
      first[hole] = first[child - 1];
      hole = child - 1;
    }
    rise(first, hole, value, before);
  }
  heap.pop_back();
}

}  // namespace velmoradb::hnsw_heap
