#include "vector/hnsw.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <thread>

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif


#include "base/fnv.hpp"
#include "base/threads.hpp"
#include "base/machine_load.hpp"
#include "vector/heap_internal.hpp"
#include "vector/kernels.hpp"

// Per-thread state: scratch_for_thread's Scratch (visited bits, candidate and result heaps, the
// buffers of batched distances, of link planning and of pruning), on each thread that searches
// or links: recalling threads, the thread that builds or folds the graph, and run_parallel's
// helpers, whose scratch goes when they end after their round. Kept from one call to the next so
// that a search allocates almost nothing and concurrent searches share nothing. Never trimmed:
// the visited bits keep the largest graph the thread has met (a bit per node), the heaps the
// largest ef (kEfSearch, or twice k when larger), the rest what the largest call needed.
namespace velmoradb {
namespace {

// Node pages hold at least this many bytes (one huge page), so the slots a search jumps between
// sit on few TLB entries; copy-on-write works a page at a time.
constexpr std::size_t kPageBytes = std::size_t{1} << 21;

// The nodes of one page: the least power of two, at least 64, whose slots fill kPageBytes.
std::uint32_t page_shift_for(std::size_t slot_bytes) {
  std::uint32_t shift = 6;
  while ((std::size_t{1} << shift) * slot_bytes < kPageBytes) ++shift;
  return shift;
}

inline std::int64_t order_key(double d) { return kernels::distance_order_key(d); }
inline bool dist_less(double a, double b) { return order_key(a) < order_key(b); }
// order_key is its own inverse.
inline double from_order_key(std::int64_t key) { return std::bit_cast<double>(order_key(std::bit_cast<double>(key))); }

using hnsw_heap::FarthestOnTop;
using hnsw_heap::heap_pop;
using hnsw_heap::heap_push;
using hnsw_heap::HeapItem;
using hnsw_heap::NearestOnTop;

// Sorts (distance key, payload) entries by ascending distance, equal distances in their
// current order: the stable sort, without the buffer std::stable_sort allocates.
struct Ranked {
  std::int64_t key;
  std::uint32_t pos;
  std::uint32_t id;
};
// A function object, not a function pointer, so the sorts inline every comparison.
struct RankedBefore {
  bool operator()(const Ranked& a, const Ranked& b) const { return a.key != b.key ? a.key < b.key : a.pos < b.pos; }
};
constexpr RankedBefore ranked_before{};
inline void sort_ranked(std::vector<Ranked>& items) { std::sort(items.begin(), items.end(), ranked_before); }

// A stored vector widened to f64 into a scratch buffer (exact), as a query for dot_many.
inline void widen_into(std::vector<double>& out, const float* v, std::size_t n) {
  if (out.size() != n) out.resize(n);
  double* const dst = out.data();
  for (std::size_t idx = 0; idx < n; ++idx) dst[idx] = static_cast<double>(v[idx]);
}

inline void saturating_dec(std::uint32_t& v) {
  if (v > 0) --v;
}

}  // namespace

std::array<std::uint64_t, 4> hnsw_seed_state() {
  std::uint64_t state = 0x11DB5EEDull;
  std::uint32_t words[8];
  for (std::uint32_t& word : words) {
    state = state * 6364136223846793005ull + 11634580027462260723ull;
    const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
    const auto rot = static_cast<std::uint32_t>(state >> 59);
    word = std::rotr(xorshifted, static_cast<int>(rot));
  }
  std::array<std::uint64_t, 4> state_words{};
  for (std::size_t idx = 0; idx < 4; ++idx) {
    state_words[idx] =
        static_cast<std::uint64_t>(words[2 * idx]) | (static_cast<std::uint64_t>(words[2 * idx + 1]) << 32);
  }
  return state_words;
}

namespace hnsw_detail {

void advise_huge(void* p, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  // Advice only: where huge pages are off or unavailable this changes nothing.
  (void)::madvise(p, bytes, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

void* allocate_block(std::size_t bytes) {
  if (bytes < kPageBytes) return ::operator new(bytes, std::align_val_t{64});
  void* p = ::operator new(bytes, std::align_val_t{kPageBytes});
  // Huge pages commit memory 2 MiB at a time; only a block that large twice over is advised,
  // so a half-used one commits little beyond its use. Vector pages are advised by the index
  // once it holds more than one of them.
  if (bytes >= 2 * kPageBytes) advise_huge(p, bytes);
  return p;
}

void free_block(void* p, std::size_t bytes) noexcept {
  if (bytes < kPageBytes) {
    ::operator delete(p, std::align_val_t{64});
  } else {
    ::operator delete(p, std::align_val_t{kPageBytes});
  }
}

}  // namespace hnsw_detail

// One page of node slots. Its storage is reserved whole when the page is made, so slot
// addresses never move, but only the slots in use are written (and so committed): a small
// index holds what it stores, not a whole page. A copy reserves the same room.
struct HnswIndex::VectorPage {
  std::vector<std::uint8_t, hnsw_detail::BlockAllocator<std::uint8_t>> bytes;
  VectorPage() = default;
  VectorPage(const VectorPage& o) {
    bytes.reserve(o.bytes.capacity());
    bytes.assign(o.bytes.begin(), o.bytes.end());
  }
  VectorPage& operator=(const VectorPage&) = delete;
};

// A query prepared once: the vector widened to f64 (length dim, zero-padded, so a shorter
// query behaves as a dot product over the common length), its norm, and its 16-bit code for
// the estimates.
struct HnswIndex::Query {
  const double* q64;
  double norm;
  const std::int16_t* codes = nullptr;  // the query's code; nullptr: estimate nothing
  kernels::CodeInfo info{};
};

// Per-thread scratch, reused across calls so a search allocates almost nothing. Visited marks
// are one bit per node: a search meets a few thousand nodes, and the bits of a large graph
// stay in the first-level cache where a word per node would not. A mark set in a word that
// was clear notes the word, so the next search clears only the words this one used.
struct HnswIndex::Scratch {
  std::vector<std::uint64_t> visited;
  // The words of `visited` with a bit set, the first visited_used entries; one longer than
  // `visited`, since a search notes each word at most once and the branch-free marking in
  // search_layer writes one entry past the last, so a mark never grows it.
  std::vector<std::uint32_t> visited_words;
  std::size_t visited_used = 0;
  std::vector<HeapItem> cand;
  std::vector<HeapItem> res;
  std::vector<std::uint32_t> batch_ids;
  std::vector<const float*> batch_ptrs;
  std::vector<double> batch_dots;
  std::vector<double> batch_dist;
  std::vector<double> batch_est;
  std::vector<const std::int8_t*> code_ptrs;
  std::vector<double> q_main;
  std::vector<float> q_main32;
  std::vector<double> q_aux;
  std::vector<double> q_node;
  std::vector<std::uint32_t> entries;
  std::vector<std::uint32_t> selection;
  std::vector<std::pair<std::uint32_t, double>> found;
  std::vector<std::uint32_t> div_open;
  std::vector<double> q_div;
  std::vector<std::int16_t> q_codes;
  std::vector<std::int16_t> node_codes;
  std::vector<Ranked> ranked;
  std::vector<std::pair<std::uint32_t, double>> layer_out;
  std::vector<std::uint32_t> greedy_ids;
  std::vector<std::uint32_t> prune_ids;
  std::vector<double> prune_dist;
  std::vector<std::pair<std::uint32_t, double>> prune_pairs;
  std::vector<std::uint32_t> prune_diverse;
  std::vector<std::uint32_t> prune_out;
  std::vector<std::uint32_t> prune_lowered;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> prune_counts;
  std::vector<std::uint32_t> round_kept;
  std::vector<std::uint32_t> round_dropped;
  std::vector<std::uint32_t> round_deleted;
  std::vector<double> greedy_dist;

  void begin_visit(std::size_t n) {
    for (std::size_t idx = 0; idx < visited_used; ++idx) visited[visited_words[idx]] = 0;
    visited_used = 0;
    const std::size_t words = (n + 63) / 64;
    if (visited.size() < words) {
      visited.resize(words, 0);
      visited_words.resize(words + 1);
    }
  }
  bool visit(std::uint32_t id) {  // true when newly marked; id below the n of begin_visit
    std::uint64_t& word = visited[id >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (id & 63);
    if ((word & bit) != 0) return false;
    if (word == 0) visited_words[visited_used++] = id >> 6;
    word |= bit;
    return true;
  }
};

HnswIndex::HnswIndex(std::size_t dim)
    : dim_(dim),
      rng_(hnsw_seed_state()),
      code_stride_(kernels::code_stride(dim)),
      slot_bytes_((code_stride_ + sizeof(kernels::CodeInfo) + sizeof(double) + dim * sizeof(float) + 15) &
                  ~std::size_t{15}),
      page_shift_(page_shift_for(slot_bytes_)),
      page_mask_((std::uint32_t{1} << page_shift_) - 1),
      stored_code_queries_(kernels::query_code_max(code_stride_) >= 127) {}
HnswIndex HnswIndex::create(std::size_t dim) { return HnswIndex(dim); }
HnswIndex::HnswIndex(const HnswIndex&) = default;
HnswIndex& HnswIndex::operator=(const HnswIndex&) = default;
HnswIndex::HnswIndex(HnswIndex&&) noexcept = default;
HnswIndex& HnswIndex::operator=(HnswIndex&&) noexcept = default;
HnswIndex::~HnswIndex() = default;

const std::uint8_t* HnswIndex::slot(std::uint32_t node) const {
  return page_base_[node >> page_shift_] + (node & page_mask_) * slot_bytes_;
}

const float* HnswIndex::vec(std::uint32_t node) const {
  return reinterpret_cast<const float*>(slot(node) + code_stride_ + sizeof(kernels::CodeInfo) + sizeof(double));
}

const std::int8_t* HnswIndex::codes_of(std::uint32_t node) const { return reinterpret_cast<const std::int8_t*>(slot(node)); }

const kernels::CodeInfo& HnswIndex::code_info(std::uint32_t node) const {
  return *reinterpret_cast<const kernels::CodeInfo*>(slot(node) + code_stride_);
}

void HnswIndex::prefetch_vector(std::uint32_t node) const {
  // The norm sits just before the vector; its line is the vector's first or the one before.
  // Past the first eight lines the processor's own stream prefetch follows the dot product.
  constexpr std::size_t kLines = 8;
  const std::uint8_t* const first = slot(node) + code_stride_ + sizeof(kernels::CodeInfo);
  const std::size_t bytes = std::min(sizeof(double) + dim_ * sizeof(float), kLines * 64);
  for (std::size_t off = 0; off < bytes; off += 64) __builtin_prefetch(first + off);
  __builtin_prefetch(first + bytes - 1);
}

void HnswIndex::prefetch_code(std::uint32_t node) const {
  const std::uint8_t* const at = slot(node);
  __builtin_prefetch(at);
  __builtin_prefetch(at + code_stride_ + sizeof(kernels::CodeInfo) + sizeof(double) - 1);
}

double HnswIndex::norm_of(std::uint32_t node) const {
  double norm;
  std::memcpy(&norm, slot(node) + code_stride_ + sizeof(kernels::CodeInfo), sizeof norm);
  return norm;
}

std::uint8_t* HnswIndex::mutable_slot(std::uint32_t node) {
  const std::size_t page_idx = node >> page_shift_;
  std::shared_ptr<VectorPage>& page = pages_[page_idx];
  if (page.use_count() > 1) {
    page = std::make_shared<VectorPage>(*page);
    page_base_[page_idx] = page->bytes.data();
  } else {
    // Sole owner: any reader that shared this page has released it; order its reads before
    // our writes.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return page->bytes.data() + (node & page_mask_) * slot_bytes_;
}

void HnswIndex::append_vector_slot() {
  if ((keys_.size() & page_mask_) == 0) {
    auto page = std::make_shared<VectorPage>();
    const std::size_t page_bytes = (std::size_t{page_mask_} + 1) * slot_bytes_;
    page->bytes.reserve(page_bytes);
    if (!pages_.empty()) hnsw_detail::advise_huge(page->bytes.data(), page_bytes);
    page_base_.push_back(page->bytes.data());
    pages_.push_back(std::move(page));
  }
  std::shared_ptr<VectorPage>& last = pages_.back();
  if (last.use_count() > 1) {
    // Shared with a copy: this index appends to a page of its own.
    last = std::make_shared<VectorPage>(*last);
    page_base_.back() = last->bytes.data();
  }
  last->bytes.resize(last->bytes.size() + slot_bytes_, 0);
  assert(last->bytes.data() == page_base_.back() && "hnsw: a vector page moved");
}

// Every search expands lists through this: the blocks inline, the rare overflow list (a map
// lookup that may throw) out of line.
inline std::span<const std::uint32_t> HnswIndex::list(std::uint32_t node, std::uint32_t layer) const {
  if (layer != 0) {
    const std::uint32_t* block = upper_pool_.data() + upper_at_[node] + (layer - 1) * kUpperStride;
    return {block + 1, block[0]};
  }
  const std::uint32_t* block = l0_.blocks.data() + static_cast<std::size_t>(node) * kL0Stride;
  if (block[0] <= kL0Inline) [[likely]] return {block + 1, block[0]};
  return overflow_list(node);
}

std::span<const std::uint32_t> HnswIndex::overflow_list(std::uint32_t node) const { return l0_overflow_.at(node); }

void HnswIndex::set_list(std::uint32_t node, std::uint32_t layer, std::span<const std::uint32_t> ids) {
  if (layer != 0) {
    assert(ids.size() < kUpperStride && "hnsw: upper-layer list over its block");
    std::uint32_t* block = upper_pool_.data() + upper_at_[node] + (layer - 1) * kUpperStride;
    std::uint32_t tmp[kUpperStride];
    std::copy(ids.begin(), ids.end(), tmp);
    std::copy(tmp, tmp + ids.size(), block + 1);
    block[0] = static_cast<std::uint32_t>(ids.size());
    return;
  }
  std::uint32_t* block = l0_.blocks.data() + static_cast<std::size_t>(node) * kL0Stride;
  if (ids.size() <= kL0Inline) {
    // ids may view this very block (or the overflow list being erased): copy first.
    std::uint32_t tmp[kL0Inline];
    std::copy(ids.begin(), ids.end(), tmp);
    std::copy(tmp, tmp + ids.size(), block + 1);
    block[0] = static_cast<std::uint32_t>(ids.size());
    l0_overflow_.erase(node);
  } else {
    Neighbours copy(ids.begin(), ids.end());
    block[0] = static_cast<std::uint32_t>(copy.size());
    l0_overflow_[node] = std::move(copy);
  }
}

void HnswIndex::push_link(std::uint32_t node, std::uint32_t layer, std::uint32_t id) {
  if (layer != 0) {
    std::uint32_t* block = upper_pool_.data() + upper_at_[node] + (layer - 1) * kUpperStride;
    assert(block[0] + 1 < kUpperStride && "hnsw: upper-layer list over its block");
    block[1 + block[0]] = id;
    ++block[0];
    return;
  }
  std::uint32_t* block = l0_.blocks.data() + static_cast<std::size_t>(node) * kL0Stride;
  const std::uint32_t count = block[0];
  if (count < kL0Inline) {
    block[1 + count] = id;
  } else if (count == kL0Inline) {
    Neighbours spilled(block + 1, block + 1 + count);
    spilled.push_back(id);
    l0_overflow_[node] = std::move(spilled);
  } else {
    l0_overflow_.at(node).push_back(id);
  }
  block[0] = count + 1;
}

std::span<const std::uint32_t> HnswIndex::neighbours(std::uint32_t node, std::uint32_t layer) const {
  if (node >= node_count() || layer > levels_[node]) return {};
  return list(node, layer);
}

std::span<const float> HnswIndex::vector_of(std::uint32_t node) const { return {vec(node), dim_}; }

std::size_t HnswIndex::key_slot(std::string_view key) const {
  const std::size_t mask = key_table_.size() - 1;
  for (std::size_t slot = std::hash<std::string_view>{}(key) & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t node = key_table_[slot];
    if (node == kNoNode || key_of(node) == key) return slot;
  }
}

std::uint32_t HnswIndex::node_of(std::string_view key) const {
  if (key_table_.empty()) return kNoNode;
  return key_table_[key_slot(key)];
}

bool HnswIndex::contains(std::string_view key) const {
  const std::uint32_t node = node_of(key);
  return node != kNoNode && deleted_[node] == 0;
}

void HnswIndex::set_key(std::uint32_t node, std::string_view key) {
  if (node < keys_.size()) key_garbage_ += keys_[node].length;
  else keys_.push_back({0, 0});
  // Pack the bytes again once the garbage outweighs the live keys (amortised: the live keys
  // have been appended at least as many bytes ago).
  if (key_garbage_ > 4096 && key_garbage_ > key_bytes_.size() - key_garbage_) {
    std::vector<char> packed;
    packed.reserve(key_bytes_.size() - key_garbage_ + key.size());
    for (std::uint32_t other = 0; other < keys_.size(); ++other) {
      if (other == node) continue;
      const std::uint64_t at = packed.size();
      packed.insert(packed.end(), key_bytes_.begin() + static_cast<std::ptrdiff_t>(keys_[other].offset),
                    key_bytes_.begin() + static_cast<std::ptrdiff_t>(keys_[other].offset + keys_[other].length));
      keys_[other].offset = at;
    }
    key_bytes_ = std::move(packed);
    key_garbage_ = 0;
  }
  keys_[node].offset = key_bytes_.size();
  keys_[node].length = key.size();
  key_bytes_.insert(key_bytes_.end(), key.begin(), key.end());
}

void HnswIndex::map_key(std::uint32_t node) {
  if ((key_table_used_ + 1) * 2 > key_table_.size()) {
    std::vector<std::uint32_t> old = std::move(key_table_);
    key_table_.assign(std::max<std::size_t>(16, old.size() * 2), kNoNode);
    for (const std::uint32_t other : old) {
      if (other != kNoNode) key_table_[key_slot(key_of(other))] = other;
    }
  }
  const std::size_t slot = key_slot(key_of(node));
  assert(key_table_[slot] == kNoNode && "hnsw: key mapped twice");
  key_table_[slot] = node;
  ++key_table_used_;
}

void HnswIndex::unmap_key(std::uint32_t node) {
  if (key_table_.empty()) return;
  std::size_t hole = key_slot(key_of(node));
  if (key_table_[hole] != node) return;
  // Backward-shift deletion: later members of the probe run move into the hole when their
  // home slot does not lie strictly between the hole and them.
  const std::size_t mask = key_table_.size() - 1;
  for (std::size_t next = (hole + 1) & mask; key_table_[next] != kNoNode; next = (next + 1) & mask) {
    const std::size_t home = std::hash<std::string_view>{}(key_of(key_table_[next])) & mask;
    const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (!stays) {
      key_table_[hole] = key_table_[next];
      hole = next;
    }
  }
  key_table_[hole] = kNoNode;
  --key_table_used_;
}

std::uint32_t HnswIndex::draw_level() {
  const std::uint64_t x = rng_.next_u64();
  const double u = static_cast<double>(x >> 11) * 0x1.0p-53;
  if (u == 0.0) return kMaxLevel;
  const double level = std::floor(-std::log(u) * kLevelFactor);
  if (!(level < static_cast<double>(kMaxLevel))) return kMaxLevel;
  return static_cast<std::uint32_t>(level);
}

void HnswIndex::set_node_vector(std::uint32_t node, std::span<const float> vector) {
  std::uint8_t* base = mutable_slot(node);
  const double norm = kernels::norm_f32(vector);
  const kernels::CodeInfo info = kernels::encode_codes(vector.data(), dim_, norm, reinterpret_cast<std::int8_t*>(base));
  std::memcpy(base + code_stride_, &info, sizeof info);
  std::memcpy(base + code_stride_ + sizeof info, &norm, sizeof norm);
  std::memcpy(base + code_stride_ + sizeof info + sizeof norm, vector.data(), vector.size() * sizeof(float));
}

double HnswIndex::distance(const Query& q, std::uint32_t node) const {
  const double node_norm = norm_of(node);
  if (!(q.norm > 0.0) || !(node_norm > 0.0)) return 1.0;
  const kernels::DotKernel& kernel = kernels::active();
  double dot = 0.0;
  const float* v = vec(node);
  kernel.dot_many(q.q64, &v, 1, dim_, &dot);
  return kernels::cosine_distance_from_dot(dot, node_norm, q.norm);
}

void HnswIndex::distances(const Query& q, std::span<const std::uint32_t> nodes, double* out, Scratch& s) const {
  if (nodes.empty()) return;
  if (!(q.norm > 0.0)) {
    std::fill(out, out + nodes.size(), 1.0);
    return;
  }
  s.batch_ptrs.resize(nodes.size());
  s.batch_dots.resize(nodes.size());
  for (std::size_t idx = 0; idx < nodes.size(); ++idx) s.batch_ptrs[idx] = vec(nodes[idx]);
  kernels::active().dot_many(q.q64, s.batch_ptrs.data(), nodes.size(), dim_, s.batch_dots.data());
  for (std::size_t idx = 0; idx < nodes.size(); ++idx) {
    out[idx] = kernels::cosine_distance_from_dot(s.batch_dots[idx], norm_of(nodes[idx]), q.norm);
  }
}

std::uint32_t HnswIndex::greedy_descend(const Query& q, std::uint32_t start, std::uint32_t layer,
                                        Scratch& scratch) const {
  std::uint32_t cur = start;
  double best = distance(q, cur);
  const auto n = static_cast<std::uint32_t>(node_count());
  std::vector<std::uint32_t>& ids = scratch.greedy_ids;
  std::vector<double>& ds = scratch.greedy_dist;
  for (;;) {
    if (levels_[cur] < layer) break;
    const std::span<const std::uint32_t> lst = list(cur, layer);
    if (lst.empty()) break;
    ids.clear();
    // A link to a node that has no list on this layer is stale (its slot was reused by a
    // node of a lower level); following it would end the descent at a dead end.
    for (const std::uint32_t x : lst) {
      if (x < n && deleted_[x] == 0 && levels_[x] >= layer) ids.push_back(x);
    }
    ds.resize(ids.size());
    distances(q, ids, ds.data(), scratch);
    bool moved = false;
    for (std::size_t idx = 0; idx < ids.size(); ++idx) {
      if (dist_less(ds[idx], best)) {
        cur = ids[idx];
        best = ds[idx];
        moved = true;
      }
    }
    if (!moved) break;
  }
  return cur;
}

void HnswIndex::search_layer(const Query& q, std::span<const std::uint32_t> entries, std::size_t ef,
                             std::uint32_t layer, std::uint32_t excluded, Scratch& s,
                             std::vector<std::pair<std::uint32_t, double>>& out, std::size_t limit) const {
  const auto n = static_cast<std::uint32_t>(node_count());
  s.begin_visit(n);
  auto& cand = s.cand;
  auto& res = s.res;
  cand.clear();
  res.clear();
  const std::int64_t empty_worst = order_key(DBL_MAX);
  const auto worst_key = [&res, empty_worst]() { return res.empty() ? empty_worst : res.front().key; };
  const kernels::CodeKernel* approx = q.codes != nullptr ? kernels::approx() : nullptr;

  for (const std::uint32_t id : entries) {
    if (id >= n || !s.visit(id)) continue;
    const std::int64_t key = order_key(distance(q, id));
    heap_push(cand, {key, id}, NearestOnTop{});
    if (id != excluded && deleted_[id] == 0) heap_push(res, {key, id}, FarthestOnTop{});
  }

  while (!cand.empty()) {
    const HeapItem c = cand.front();
    heap_pop(cand, NearestOnTop{});
    if (res.size() >= ef && worst_key() < c.key) break;
    // The next candidate's layer-0 block is a likely cache miss; start loading it now.
    if (layer == 0 && !cand.empty()) __builtin_prefetch(l0_.blocks.data() + static_cast<std::size_t>(cand.front().id) * kL0Stride);
    if (levels_[c.id] < layer) continue;
    const std::span<const std::uint32_t> lst = list(c.id, layer);
    // Marks and distances of the whole list first (a pure function of the ids), then the
    // heap decisions in list order, so the outcome equals the one-at-a-time walk.
    // Once the result heap is full the worst distance can only fall while this list is
    // handled: a node that is surely no nearer than the worst now is never taken, and its exact
    // distance is not needed.
    const bool filtering = approx != nullptr && res.size() >= ef;
    // The list's new nodes go to the first `count` entries of the buffers, sized once for the
    // longest list met (no growth check per node).
    if (s.batch_ids.size() < lst.size()) {
      s.batch_ids.resize(lst.size());
      s.code_ptrs.resize(lst.size());
      s.batch_est.resize(lst.size());
      s.batch_dist.resize(lst.size());
    }
    std::uint32_t* const ids = s.batch_ids.data();
    std::size_t count = 0;
    if (layer == 0) {
      // Whether a link was met before is a coin toss the branch predictor loses: the marks are
      // set and the new ids gathered without a branch.
      std::uint64_t* const visited = s.visited.data();
      std::uint32_t* const words = s.visited_words.data();
      std::size_t used = s.visited_used;
      for (const std::uint32_t x : lst) {
        if (x >= n) [[unlikely]] continue;
        std::uint64_t& word = visited[x >> 6];
        const std::uint64_t bit = std::uint64_t{1} << (x & 63);
        words[used] = x >> 6;
        used += word == 0 ? 1 : 0;
        ids[count] = x;
        count += (word & bit) == 0 ? 1 : 0;
        word |= bit;
      }
      s.visited_used = used;
    } else {
      for (const std::uint32_t x : lst) {
        // Stale upper-layer links (see greedy_descend) are not followed: a node that is not on
        // this layer must not be chosen as a neighbour on it.
        if (x < n && levels_[x] >= layer && s.visit(x)) ids[count++] = x;
      }
    }
    if (count == 0) continue;
    for (std::size_t idx = 0; idx < count; ++idx) {
      if (filtering) {
        prefetch_code(ids[idx]);
      } else {
        prefetch_vector(ids[idx]);
      }
    }
    if (filtering) {
      const double worst = from_order_key(res.front().key);
      for (std::size_t idx = 0; idx < count; ++idx) s.code_ptrs[idx] = codes_of(ids[idx]);
      approx->dot_many(q.codes, s.code_ptrs.data(), count, code_stride_, s.batch_est.data());
      std::size_t kept = 0;
      for (std::size_t idx = 0; idx < count; ++idx) {
        const std::uint32_t x = ids[idx];
        const kernels::CodeInfo& info = *reinterpret_cast<const kernels::CodeInfo*>(s.code_ptrs[idx] + code_stride_);
        // NaN (no code on either side) compares false: computed exactly.
        const double est = 1.0 - kernels::code_cosine(s.batch_est[idx], q.info, info);
        const bool surely_far = est - kernels::code_margin(q.info, info) >= worst;
        ids[kept] = x;
        kept += surely_far ? 0 : 1;
      }
      count = kept;
      if (count == 0) continue;
      // The exact distances of the survivors read their vectors: every load is started before
      // the first is needed.
      for (std::size_t idx = 0; idx < count; ++idx) prefetch_vector(ids[idx]);
    }
    distances(q, std::span<const std::uint32_t>(ids, count), s.batch_dist.data(), s);
    for (std::size_t idx = 0; idx < count; ++idx) {
      const std::uint32_t x = ids[idx];
      const std::int64_t key = order_key(s.batch_dist[idx]);
      if (key < worst_key() || res.size() < ef) {
        // A candidate is likely to be expanded later: start loading its layer-0 list now, so
        // that it is close at hand when it is popped.
        if (layer == 0) {
          const std::uint32_t* block = l0_.blocks.data() + static_cast<std::size_t>(x) * kL0Stride;
          __builtin_prefetch(block);
          __builtin_prefetch(block + 16);
        }
        heap_push(cand, {key, x}, NearestOnTop{});
        if (x != excluded && deleted_[x] == 0) {
          heap_push(res, {key, x}, FarthestOnTop{});
          if (res.size() > ef) heap_pop(res, FarthestOnTop{});
        }
      }
    }
  }

  // Ascending distance; equal distances keep their order in the heap's storage.
  s.ranked.clear();
  for (std::size_t pos = 0; pos < res.size(); ++pos) {
    s.ranked.push_back({res[pos].key, static_cast<std::uint32_t>(pos), res[pos].id});
  }
  // (distance, position) orders every entry strictly, so selecting the first `limit` and
  // sorting only those gives what the full sort would.
  const std::size_t wanted = std::min(limit, s.ranked.size());
  if (wanted < s.ranked.size()) {
    const auto cut = s.ranked.begin() + static_cast<std::ptrdiff_t>(wanted);
    std::nth_element(s.ranked.begin(), cut, s.ranked.end(), ranked_before);
    std::sort(s.ranked.begin(), cut, ranked_before);
  } else {
    sort_ranked(s.ranked);
  }
  out.clear();
  out.reserve(wanted);
  for (std::size_t pos = 0; pos < wanted; ++pos) out.emplace_back(s.ranked[pos].id, from_order_key(s.ranked[pos].key));
}

void HnswIndex::prune(std::uint32_t node, std::uint32_t layer, std::size_t max_links, Scratch& s,
                      std::uint32_t keep) {
  std::vector<std::uint32_t>& kept = s.prune_out;
  std::vector<std::uint32_t>& lowered = s.prune_lowered;
  choose_kept(node, layer, list(node, layer), max_links, keep, in_degree_.data(), s, kept, lowered, lowered);
  for (const std::uint32_t id : lowered) saturating_dec(in_degree_[id]);
  set_list(node, layer, kept);
}

void HnswIndex::choose_kept(std::uint32_t node, std::uint32_t layer, std::span<const std::uint32_t> nl,
                            std::size_t max_links, std::uint32_t keep, const std::uint32_t* degree, Scratch& s,
                            std::vector<std::uint32_t>& kept, std::vector<std::uint32_t>& dropped,
                            std::vector<std::uint32_t>& to_deleted) const {
  kept.clear();
  dropped.clear();
  to_deleted.clear();
  widen_into(s.q_aux, vec(node), dim_);
  const Query qn{s.q_aux.data(), norm_of(node)};
  std::vector<std::uint32_t>& live = s.prune_ids;
  live.clear();
  for (const std::uint32_t id : nl) {
    if (deleted_[id] == 0) live.push_back(id);
  }
  // The exact distances below read every link's vector and the diversity test after them its
  // code row: a list's worth of random slots, all loads started before the first is needed.
  for (const std::uint32_t id : live) {
    prefetch_code(id);
    prefetch_vector(id);
  }
  std::vector<double>& ds = s.prune_dist;
  ds.resize(live.size());
  distances(qn, live, ds.data(), s);
  s.ranked.clear();
  for (std::size_t idx = 0; idx < live.size(); ++idx) {
    s.ranked.push_back({order_key(ds[idx]), static_cast<std::uint32_t>(idx), live[idx]});
  }
  sort_ranked(s.ranked);
  std::vector<std::pair<std::uint32_t, double>>& pairs = s.prune_pairs;
  pairs.clear();
  for (const Ranked& item : s.ranked) pairs.emplace_back(item.id, from_order_key(item.key));

  std::vector<std::uint32_t>& chosen = s.prune_diverse;
  chosen.clear();
  if (layer > 0) {
    for (const auto& [id, d] : pairs) {
      if (chosen.size() >= max_links) break;
      if (diverse(id, d, chosen, s)) chosen.push_back(id);
    }
    kept = chosen;
    return;
  }
  // The in-degrees as this prune lowers them, over `degree`: a list may hold an id twice, and
  // the second sighting must see the first one's drop.
  std::vector<std::pair<std::uint32_t, std::uint32_t>>& counts = s.prune_counts;
  counts.clear();
  const auto count_of = [&](std::uint32_t id) -> std::uint32_t& {
    for (auto& [at, value] : counts) {
      if (at == id) return value;
    }
    return counts.emplace_back(id, degree[id]).second;
  };
  const auto lower = [&](std::uint32_t id, std::vector<std::uint32_t>& into) {
    saturating_dec(count_of(id));
    into.push_back(id);
  };
  for (const std::uint32_t id : nl) {
    if (deleted_[id] != 0) lower(id, to_deleted);
  }
  // Only the diversely chosen links shadow later candidates; a link kept because it is its
  // target's only way in does not, or one orphan would push out the next.
  for (const auto& [id, d] : pairs) {
    if (id == keep || (chosen.size() < max_links && diverse(id, d, chosen, s))) {
      chosen.push_back(id);
      kept.push_back(id);
    } else if (count_of(id) <= 1) {
      kept.push_back(id);
    } else {
      lower(id, dropped);
    }
  }
  // The list stays within max_links. Links kept for their targets' sake go first: from the far
  // end, a chosen link whose target has another way in makes room; only when the sole in-links
  // alone overflow the list are the farthest of them dropped too (the connectivity repair
  // relinks such a node to its nearest reachable one).
  for (int round = 0; round < 2 && kept.size() > max_links; ++round) {
    std::size_t excess = kept.size() - max_links;
    for (std::size_t pos = kept.size(); pos-- > 0 && excess > 0;) {
      const std::uint32_t id = kept[pos];
      if (id == keep || (round == 0 && count_of(id) <= 1)) continue;
      lower(id, dropped);
      kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(pos));
      --excess;
    }
  }
}

bool HnswIndex::diverse(std::uint32_t cand, double d_base, std::span<const std::uint32_t> chosen, Scratch& s) const {
  // Distances are never below +0, so nothing is nearer than a duplicate of the base.
  if (chosen.empty() || d_base == 0.0) return true;
  const double cn = norm_of(cand);
  std::span<const std::uint32_t> open = chosen;
  const kernels::CodeInfo& cinfo = code_info(cand);
  // The candidate's own 8-bit code is the query; it must fit the kernel's range.
  const kernels::CodeKernel* approx =
      !std::isnan(cinfo.factor) && stored_code_queries_ ? kernels::approx() : nullptr;
  if (approx != nullptr) {
    // Estimates settle most pairs; only those within the margin of d_base are computed
    // exactly. The answer does not depend on the order the links are tested in, so groups of
    // four are estimated in turn, nearest links first (the likeliest to rule the candidate
    // out), and the first link surely nearer than the base ends the test.
    const std::size_t count = chosen.size();
    const std::int8_t* const cand_codes = codes_of(cand);
    if (s.div_open.size() < count) s.div_open.resize(count);
    std::size_t undecided = 0;
    for (std::size_t first = 0; first < count; first += 4) {
      const std::size_t group = std::min<std::size_t>(4, count - first);
      const std::int8_t* rows[4];
      double dots[4];
      for (std::size_t idx = 0; idx < group; ++idx) rows[idx] = codes_of(chosen[first + idx]);
      approx->dot_many_i8(cand_codes, rows, group, code_stride_, dots);
      for (std::size_t idx = 0; idx < group; ++idx) {
        const std::uint32_t r = chosen[first + idx];
        const kernels::CodeInfo& info = code_info(r);
        const double est = 1.0 - kernels::code_cosine(dots[idx], cinfo, info);
        const double margin = kernels::code_margin(cinfo, info);
        // A NaN code leaves both tests false. Clamping into [0, 2] keeps "surely below d_base"
        // true only while d_base is above 0.
        if (d_base > 0.0 && est + margin < d_base) return false;
        if (est - margin >= d_base) continue;
        s.div_open[undecided++] = r;
      }
    }
    if (undecided == 0) return true;
    open = std::span<const std::uint32_t>(s.div_open.data(), undecided);
  }
  // The exact test: is a chosen link nearer to the candidate than the base is? A tie keeps the
  // candidate: with exact duplicates every distance is 0, and dropping on ties would leave a
  // group of duplicates linked by one edge each.
  // Groups of four, so the first nearer link still ends the test early.
  widen_into(s.q_div, vec(cand), dim_);
  const kernels::DotKernel& kern = kernels::active();
  for (std::size_t first = 0; first < open.size(); first += 4) {
    const std::size_t group = std::min<std::size_t>(4, open.size() - first);
    const float* rows[4];
    double dots[4];
    for (std::size_t idx = 0; idx < group; ++idx) rows[idx] = vec(open[first + idx]);
    kern.dot_many(s.q_div.data(), rows, group, dim_, dots);
    for (std::size_t idx = 0; idx < group; ++idx) {
      const double d = kernels::cosine_distance_from_dot(dots[idx], norm_of(open[first + idx]), cn);
      if (dist_less(d, d_base)) return false;
    }
  }
  return true;
}

void HnswIndex::connect(std::uint32_t a, std::uint32_t level) {
  Scratch& s = scratch_for_thread();
  // Planning every layer before linking any gives the graph of linking layer by layer: a
  // layer's search reads only that layer's lists, and linking changes only the layer linked
  // (and the layer-0 in-degrees, which no search reads).
  std::vector<std::vector<std::uint32_t>> chosen;
  plan_links(a, level, entry_point_, entry_level_, {}, s, chosen);
  apply_links(a, chosen, s);
}

namespace {

// The most round members offered to one node of a round (its nearest).
constexpr std::size_t kMaxOffers = 2 * HnswIndex::kM0;

}  // namespace

void HnswIndex::plan_links(std::uint32_t a, std::uint32_t level, std::uint32_t ep, std::uint32_t ep_level,
                           std::span<const std::uint32_t> offered, Scratch& s,
                           std::vector<std::vector<std::uint32_t>>& chosen) const {
  widen_into(s.q_node, vec(a), dim_);
  s.node_codes.resize(code_stride_);
  const kernels::CodeInfo info = kernels::encode_query_codes(vec(a), dim_, norm_of(a), s.node_codes.data());
  const Query q{s.q_node.data(), norm_of(a), s.node_codes.data(), info};

  for (std::uint32_t layer = ep_level; layer > level; --layer) ep = greedy_descend(q, ep, layer, s);

  // The offered nodes, nearest first (ties by id), with their levels checked per layer below.
  std::vector<std::pair<std::uint32_t, double>> offers;
  if (!offered.empty()) {
    std::vector<std::uint32_t>& ids = s.greedy_ids;
    ids.clear();
    for (const std::uint32_t id : offered) {
      if (id != a) ids.push_back(id);
    }
    std::vector<double>& ds = s.greedy_dist;
    ds.resize(ids.size());
    distances(q, ids, ds.data(), s);
    offers.reserve(ids.size());
    for (std::size_t idx = 0; idx < ids.size(); ++idx) offers.emplace_back(ids[idx], ds[idx]);
    const auto nearer = [](const auto& x, const auto& y) {
      const std::int64_t kx = order_key(x.second);
      const std::int64_t ky = order_key(y.second);
      return kx != ky ? kx < ky : x.first < y.first;
    };
    // Only the nearest offers can be chosen: a node takes at most kM0 links, and the search's
    // own candidates compete with the offers for them.
    if (offers.size() > kMaxOffers) {
      std::nth_element(offers.begin(), offers.begin() + kMaxOffers, offers.end(), nearer);
      offers.resize(kMaxOffers);
    }
    std::sort(offers.begin(), offers.end(), nearer);
  }

  // Without offers the layers above the graph's top have no candidates and keep their lists,
  // as a one-at-a-time insert leaves them.
  const std::uint32_t top = offered.empty() ? std::min(ep_level, level) : level;
  chosen.assign(top + 1, {});
  std::vector<std::uint32_t>& entries = s.entries;
  std::vector<std::uint32_t>& selection = s.selection;
  std::vector<std::pair<std::uint32_t, double>>& found = s.found;
  std::vector<std::pair<std::uint32_t, double>> merged;
  std::vector<std::uint32_t> found_ids;
  entries.assign(1, ep);
  for (std::uint32_t layer = top;; --layer) {
    const std::size_t max_links = layer == 0 ? kM0 : kM;
    found.clear();
    if (layer <= ep_level) search_layer(q, entries, kEfConstruction, layer, a, s, found);
    const std::vector<std::pair<std::uint32_t, double>>* ranked = &found;
    if (!offers.empty()) {
      // The graph's candidates and the offers merged by distance (the graph's first on a tie),
      // an offered node the search found as well taken once.
      found_ids.clear();
      for (const auto& [id, d] : found) found_ids.push_back(id);
      std::sort(found_ids.begin(), found_ids.end());
      merged.clear();
      std::size_t next = 0;
      for (const auto& [id, d] : offers) {
        if (levels_[id] < layer || std::binary_search(found_ids.begin(), found_ids.end(), id)) continue;
        const std::int64_t key = order_key(d);
        while (next < found.size() && order_key(found[next].second) <= key) merged.push_back(found[next++]);
        merged.emplace_back(id, d);
      }
      merged.insert(merged.end(), found.begin() + static_cast<std::ptrdiff_t>(next), found.end());
      ranked = &merged;
    }
    selection.clear();
    // The diversity test reads each candidate's slot first thing; the search met these nodes
    // a while ago, so their lines have often left the first-level cache: load them a few
    // candidates ahead.
    constexpr std::size_t kAhead = 4;
    const std::size_t candidates = ranked->size();
    for (std::size_t pos = 0; pos < std::min(kAhead, candidates); ++pos) prefetch_code((*ranked)[pos].first);
    for (std::size_t pos = 0; pos < candidates; ++pos) {
      if (selection.size() >= max_links) break;
      if (pos + kAhead < candidates) prefetch_code((*ranked)[pos + kAhead].first);
      const auto& [id, d] = (*ranked)[pos];
      if (diverse(id, d, selection, s)) selection.push_back(id);
    }
    chosen[layer] = selection;
    if (layer == 0) break;
    // The next layer's search starts from the links chosen here; with offers also from the
    // graph's own nearest and its entry, since an offered node has no links of its own yet and
    // a search started from offered nodes alone would not reach the graph.
    if (selection.empty()) {
      entries.assign(1, ep);
    } else {
      entries = selection;
    }
    if (!offers.empty()) {
      for (std::size_t idx = 0; idx < found.size() && idx < max_links; ++idx) entries.push_back(found[idx].first);
      entries.push_back(ep);
    }
  }
}

void HnswIndex::apply_links(std::uint32_t a, const std::vector<std::vector<std::uint32_t>>& chosen, Scratch& s) {
  for (std::uint32_t layer = static_cast<std::uint32_t>(chosen.size());; ) {
    if (layer-- == 0) break;
    const std::vector<std::uint32_t>& selection = chosen[layer];
    const std::size_t max_links = layer == 0 ? kM0 : kM;
    if (layer == 0) {
      for (const std::uint32_t id : list(a, 0)) saturating_dec(in_degree_[id]);
    }
    set_list(a, layer, selection);
    if (layer == 0) {
      for (const std::uint32_t id : selection) ++in_degree_[id];
    }
    for (const std::uint32_t nb : selection) {
      if (levels_[nb] < layer) continue;
      push_link(nb, layer, a);
      if (layer == 0) ++in_degree_[a];
      if (list(nb, layer).size() > max_links) prune(nb, layer, max_links, s);
    }
  }
}

std::uint32_t HnswIndex::highest_live_node(std::uint32_t excluding) const {
  std::uint32_t best = kNoNode;
  for (std::uint32_t node = 0; node < node_count(); ++node) {
    if (node == excluding || deleted_[node] != 0) continue;
    if (best == kNoNode || levels_[node] > levels_[best]) best = node;
  }
  return best;
}

Status HnswIndex::insert(std::string_view key, std::span<const float> vector) {
  if (vector.size() != dim_) {
    return fail(err::invalid_input(
        fmt::format("hnsw insert: embedding dimension mismatch: expected {}, got {}", dim_, vector.size())));
  }
  if (key.size() > kMaxKeyBytes) {
    return fail(err::invalid_input(fmt::format("hnsw insert: key of {} bytes is longer than {}", key.size(), kMaxKeyBytes)));
  }
  // A key that views this index's own key bytes (key_of) would move under us as they grow.
  std::string own_copy;
  if (!key_bytes_.empty() && key.data() >= key_bytes_.data() && key.data() < key_bytes_.data() + key_bytes_.size()) {
    own_copy.assign(key);
    key = own_copy;
  }
  link_placed(place(key, vector, false));
  return {};
}

void HnswIndex::link_placed(const Placed& placed) {
  switch (placed.how) {
    case Placement::Replaced:
    case Placement::First: break;
    case Placement::Revived: connect(placed.node, placed.level); break;
    case Placement::Added:
      connect(placed.node, placed.level);
      if (placed.level > entry_level_) {
        entry_point_ = placed.node;
        entry_level_ = placed.level;
      }
      break;
  }
}

HnswIndex::Placed HnswIndex::place(std::string_view key, std::span<const float> vector, bool relink_live) {
  if (const std::uint32_t existing = node_of(key); existing != kNoNode) {
    const std::uint32_t level = levels_[existing];
    set_node_vector(existing, vector);
    if (deleted_[existing] == 0) return {existing, level, relink_live ? Placement::Revived : Placement::Replaced};
    deleted_[existing] = 0;
    ++live_count_;
    std::erase(free_slots_, existing);
    return {existing, level, Placement::Revived};
  }

  const std::uint32_t level = draw_level();
  std::uint32_t node;
  if (!free_slots_.empty()) {
    node = free_slots_.back();
    free_slots_.pop_back();
    // The reused slot loses its old lists. Were it still the entry point, every descent would
    // start at a node with none of the upper layers and the new node would be linked from
    // nowhere, so the entry point moves to the highest live node first.
    if (node == entry_point_) {
      const std::uint32_t next = highest_live_node(node);
      entry_point_ = next;
      entry_level_ = next == kNoNode ? 0 : levels_[next];
    }
    unmap_key(node);
    set_node_vector(node, vector);
    deleted_[node] = 0;
    levels_[node] = static_cast<std::uint8_t>(level);
    set_list(node, 0, {});
    if (level > upper_cap_[node]) {
      upper_at_[node] = static_cast<std::uint32_t>(upper_pool_.size());
      upper_cap_[node] = static_cast<std::uint8_t>(level);
      upper_pool_.resize(upper_pool_.size() + level * kUpperStride, 0);
    }
    for (std::uint32_t layer = 1; layer <= level; ++layer) set_list(node, layer, {});
    set_key(node, key);
  } else {
    assert(node_count() < kNoNode && "hnsw: node id space exhausted");
    node = static_cast<std::uint32_t>(node_count());
    append_vector_slot();
    deleted_.push_back(0);
    levels_.push_back(static_cast<std::uint8_t>(level));
    l0_.blocks.resize(l0_.blocks.size() + kL0Stride, 0);
    upper_at_.push_back(level == 0 ? 0 : static_cast<std::uint32_t>(upper_pool_.size()));
    upper_cap_.push_back(static_cast<std::uint8_t>(level));
    upper_pool_.resize(upper_pool_.size() + level * kUpperStride, 0);
    in_degree_.push_back(0);
    set_key(node, key);
    set_node_vector(node, vector);
  }
  map_key(node);
  ++live_count_;
  if (entry_point_ == kNoNode) {
    entry_point_ = node;
    entry_level_ = level;
    return {node, level, Placement::First};
  }
  return {node, level, Placement::Added};
}

namespace {

// Runs fn(0) .. fn(count - 1) on up to `threads` threads, the caller's among them; returns once
// every call has returned. Threads are started per call: a call's work (a round of neighbour
// searches) dwarfs their start, and no thread outlives the call.
template <class Fn>
void run_parallel(std::size_t count, std::size_t threads, const Fn& fn) {
  const std::size_t helpers = std::min(threads == 0 ? 1 : threads, count) - (count > 0 ? 1 : 0);
  std::atomic<std::size_t> next{0};
  auto body = [&] {
    for (std::size_t idx = next.fetch_add(1, std::memory_order_relaxed); idx < count;
         idx = next.fetch_add(1, std::memory_order_relaxed))
      fn(idx);
  };
  std::vector<std::thread> workers;
  workers.reserve(helpers);
  for (std::size_t idx = 0; idx < helpers; ++idx) workers.push_back(start_named_thread("velmoradb-hnsw", body));
  body();
  for (std::thread& t : workers) t.join();
}

// Rounds start once the graph has this many nodes, and take at most kRoundMax nodes, at most an
// eighth of the graph.
constexpr std::size_t kRoundFrom = 2048;
constexpr std::size_t kRoundMax = 1024;

}  // namespace

std::size_t HnswIndex::batch_round(std::size_t nodes) {
  if (nodes < kRoundFrom) return 1;
  return std::min(kRoundMax, nodes / 8);
}

std::size_t HnswIndex::insert_threads() {
  return std::clamp<std::size_t>(hardware_threads() / 2, 1, kMaxInsertThreads);
}

Status HnswIndex::insert_batch(std::span<const BatchItem> items, std::size_t threads, bool relink_live) {
  for (const BatchItem& item : items) {
    if (item.vector.size() != dim_) {
      return fail(err::invalid_input(
          fmt::format("hnsw insert: embedding dimension mismatch: expected {}, got {}", dim_, item.vector.size())));
    }
    if (item.key.size() > kMaxKeyBytes) {
      return fail(err::invalid_input(
          fmt::format("hnsw insert: key of {} bytes is longer than {}", item.key.size(), kMaxKeyBytes)));
    }
    assert((key_bytes_.empty() || item.key.data() < key_bytes_.data() ||
            item.key.data() >= key_bytes_.data() + key_bytes_.size()) &&
           "hnsw insert_batch: a key views the index's own key bytes");
  }
  Scratch& s = scratch_for_thread();
  std::vector<std::uint32_t> linked;  // nodes of the round to link, in item order
  std::vector<std::uint32_t> levels;
  std::vector<std::uint8_t> added;
  std::vector<std::vector<std::vector<std::uint32_t>>> plans;
  for (std::size_t at = 0; at < items.size();) {
    const std::size_t round = batch_round(node_count());
    if (round <= 1) {
      link_placed(place(items[at].key, items[at].vector, relink_live));
      ++at;
      continue;
    }
    const std::size_t end = std::min(items.size(), at + round);
    linked.clear();
    levels.clear();
    added.clear();
    for (std::size_t idx = at; idx < end; ++idx) {
      const Placed p = place(items[idx].key, items[idx].vector, relink_live);
      if (p.how != Placement::Revived && p.how != Placement::Added) continue;
      linked.push_back(p.node);
      levels.push_back(p.level);
      added.push_back(p.how == Placement::Added);
    }
    // Placement is done: from here to the links every thread only reads the graph.
    const std::uint32_t ep = entry_point_;
    const std::uint32_t ep_level = entry_level_;
    plans.resize(linked.size());
    run_parallel(linked.size(), threads, [&](std::size_t idx) {
      plan_links(linked[idx], levels[idx], ep, ep_level, std::span<const std::uint32_t>(linked).first(idx),
                 scratch_for_thread(), plans[idx]);
    });
    if (linked.size() == 1) {
      // A round of one offers nothing and groups nothing: the one-at-a-time insert, link for link.
      apply_links(linked[0], plans[0], s);
      if (added[0] != 0 && levels[0] > entry_level_) {
        entry_point_ = linked[0];
        entry_level_ = levels[0];
      }
    } else if (!linked.empty()) {
      link_round(linked, levels, added, plans, threads);
    }
    at = end;
  }
  return {};
}

namespace {

// The back links one node receives on one layer in a round. Its list as the round's own links
// left it, with the new links appended, is `merged` (at `at` in the round's flat buffers, room
// for `room` ids); what the prune chose from it lies at the same place in the other buffers.
struct Receiver {
  std::uint32_t node = 0;
  std::uint32_t layer = 0;
  std::size_t at = 0;
  std::uint32_t room = 0;
  std::uint32_t merged = 0;
  std::uint32_t kept = 0;
  std::uint32_t dropped = 0;
  std::uint32_t to_deleted = 0;
  bool pruned = false;
};

}  // namespace

void HnswIndex::link_round(std::span<const std::uint32_t> nodes, std::span<const std::uint32_t> levels,
                           std::span<const std::uint8_t> added,
                           const std::vector<std::vector<std::vector<std::uint32_t>>>& plans, std::size_t threads) {
  // 1. Each node's own lists, in item order (a revived node gives up its old layer-0 links).
  for (std::size_t idx = 0; idx < nodes.size(); ++idx) {
    const std::uint32_t a = nodes[idx];
    const std::vector<std::vector<std::uint32_t>>& chosen = plans[idx];
    for (std::uint32_t layer = 0; layer < chosen.size(); ++layer) {
      if (layer == 0) {
        for (const std::uint32_t id : list(a, 0)) saturating_dec(in_degree_[id]);
      }
      set_list(a, layer, chosen[layer]);
      if (layer == 0) {
        for (const std::uint32_t id : chosen[layer]) ++in_degree_[id];
      }
    }
    if (added[idx] != 0 && levels[idx] > entry_level_) {
      entry_point_ = a;
      entry_level_ = levels[idx];
    }
  }

  // 2. The back links, grouped by receiving node and layer in the order they are first met
  // (item order, then each plan's order): first who receives how many, then the lists, in
  // flat buffers (a round makes tens of thousands of them). A link the receiver holds
  // already is not doubled.
  std::vector<Receiver> receivers;
  std::vector<std::uint32_t> layer0_at(node_count(), kNoNode);  // receiver of a node's layer-0 list
  std::unordered_map<std::uint64_t, std::uint32_t> upper_at;
  const auto receiver_of = [&](std::uint32_t nb, std::uint32_t layer) -> std::uint32_t& {
    if (layer == 0) return layer0_at[nb];
    return upper_at.try_emplace((std::uint64_t{nb} << 8) | layer, kNoNode).first->second;
  };
  const auto for_each_back_link = [&](const auto& fn) {
    for (std::size_t idx = 0; idx < nodes.size(); ++idx) {
      const std::vector<std::vector<std::uint32_t>>& chosen = plans[idx];
      for (std::uint32_t layer = 0; layer < chosen.size(); ++layer) {
        for (const std::uint32_t nb : chosen[layer]) {
          if (levels_[nb] >= layer) fn(nodes[idx], nb, layer);
        }
      }
    }
  };
  for_each_back_link([&](std::uint32_t, std::uint32_t nb, std::uint32_t layer) {
    std::uint32_t& at = receiver_of(nb, layer);
    if (at == kNoNode) {
      at = static_cast<std::uint32_t>(receivers.size());
      receivers.push_back({nb, layer, 0, static_cast<std::uint32_t>(list(nb, layer).size()), 0, 0, 0, 0, false});
    }
    ++receivers[at].room;
  });
  std::size_t total = 0;
  for (Receiver& r : receivers) {
    r.at = total;
    total += r.room;
  }
  std::vector<std::uint32_t> merged(total), kept(total), dropped(total), to_deleted(total);
  for (Receiver& r : receivers) {
    const std::span<const std::uint32_t> current = list(r.node, r.layer);
    std::copy(current.begin(), current.end(), merged.begin() + static_cast<std::ptrdiff_t>(r.at));
    r.merged = static_cast<std::uint32_t>(current.size());
  }
  for_each_back_link([&](std::uint32_t a, std::uint32_t nb, std::uint32_t layer) {
    Receiver& r = receivers[receiver_of(nb, layer)];
    const auto first = merged.begin() + static_cast<std::ptrdiff_t>(r.at);
    if (std::find(first, first + r.merged, a) != first + r.merged) return;
    merged[r.at + r.merged++] = a;
    if (layer == 0) ++in_degree_[a];
  });

  // 3. Every over-full list pruned once, in parallel, each against the in-degrees as they
  // stand now: nothing writes them until step 4.
  std::vector<std::uint32_t> over;
  for (std::uint32_t idx = 0; idx < receivers.size(); ++idx) {
    const Receiver& r = receivers[idx];
    if (r.merged > (r.layer == 0 ? kM0 : kM)) over.push_back(idx);
  }
  run_parallel(over.size(), threads, [&](std::size_t idx) {
    Receiver& r = receivers[over[idx]];
    Scratch& ts = scratch_for_thread();
    choose_kept(r.node, r.layer, std::span<const std::uint32_t>(merged).subspan(r.at, r.merged),
                r.layer == 0 ? kM0 : kM, kNoNode, in_degree_.data(), ts, ts.round_kept, ts.round_dropped,
                ts.round_deleted);
    // Each output is at most as long as the merged list.
    std::copy(ts.round_kept.begin(), ts.round_kept.end(), kept.begin() + static_cast<std::ptrdiff_t>(r.at));
    std::copy(ts.round_dropped.begin(), ts.round_dropped.end(), dropped.begin() + static_cast<std::ptrdiff_t>(r.at));
    std::copy(ts.round_deleted.begin(), ts.round_deleted.end(), to_deleted.begin() + static_cast<std::ptrdiff_t>(r.at));
    r.kept = static_cast<std::uint32_t>(ts.round_kept.size());
    r.dropped = static_cast<std::uint32_t>(ts.round_dropped.size());
    r.to_deleted = static_cast<std::uint32_t>(ts.round_deleted.size());
    r.pruned = true;
  });

  // 4. The lists and the in-degree changes, in receiver order. Several prunes of one round
  // may each have given up a link to one node on the strength of the same other in-links;
  // the real count decides here, so a link that has become its target's last way in stays
  // where the list has room (the repair relinks a node left with none).
  for (Receiver& r : receivers) {
    if (!r.pruned) {
      set_list(r.node, r.layer, std::span<const std::uint32_t>(merged).subspan(r.at, r.merged));
      continue;
    }
    for (std::uint32_t pos = 0; pos < r.to_deleted; ++pos) saturating_dec(in_degree_[to_deleted[r.at + pos]]);
    const auto first = kept.begin() + static_cast<std::ptrdiff_t>(r.at);
    for (std::uint32_t pos = 0; pos < r.dropped; ++pos) {
      const std::uint32_t id = dropped[r.at + pos];
      if (in_degree_[id] <= 1 && r.kept < kM0 && r.kept < r.room && std::find(first, first + r.kept, id) == first + r.kept) {
        kept[r.at + r.kept++] = id;
      } else {
        saturating_dec(in_degree_[id]);
      }
    }
    set_list(r.node, r.layer, std::span<const std::uint32_t>(kept).subspan(r.at, r.kept));
  }
}

bool HnswIndex::remove(std::string_view key) {
  const std::uint32_t node = node_of(key);
  if (node == kNoNode || deleted_[node] != 0) return false;
  deleted_[node] = 1;
  --live_count_;
  free_slots_.push_back(node);
  return true;
}

std::vector<std::pair<std::string, double>> HnswIndex::search(std::span<const float> query, std::size_t k) const {
  return search_with_ef(query, k, kEfSearch);
}

void HnswIndex::search_layer0(std::span<const float> query, std::size_t k, std::size_t ef_search, Scratch& s) const {
  s.layer_out.clear();
  if (live_count_ == 0 || entry_point_ == kNoNode) return;
  s.q_main.assign(dim_, 0.0);
  s.q_main32.assign(dim_, 0.0f);
  for (std::size_t idx = 0; idx < dim_ && idx < query.size(); ++idx) {
    s.q_main[idx] = static_cast<double>(query[idx]);
    s.q_main32[idx] = query[idx];
  }
  const double norm = kernels::norm_f32(query);
  s.q_codes.resize(code_stride_);
  const kernels::CodeInfo info = kernels::encode_query_codes(s.q_main32.data(), dim_, norm, s.q_codes.data());
  const Query q{s.q_main.data(), norm, s.q_codes.data(), info};

  std::uint32_t cur = entry_point_;
  for (std::uint32_t layer = entry_level_; layer >= 1; --layer) cur = greedy_descend(q, cur, layer, s);
  const std::size_t twice_k = k > std::numeric_limits<std::size_t>::max() / 2 ? std::numeric_limits<std::size_t>::max() : 2 * k;
  const std::size_t ef = std::max(ef_search, twice_k);
  const std::uint32_t start[1] = {cur};
  search_layer(q, start, ef, 0, kNoNode, s, s.layer_out, k);
}

std::vector<std::pair<std::string, double>> HnswIndex::search_with_ef(std::span<const float> query, std::size_t k,
                                                                      std::size_t ef_search) const {
  Scratch& s = scratch_for_thread();
  search_layer0(query, k, ef_search, s);
  std::vector<std::pair<std::string, double>> out;
  out.reserve(std::min(k, s.layer_out.size()));
  for (const auto& [node, d] : s.layer_out) {
    if (out.size() >= k) break;
    out.emplace_back(std::string(key_of(node)), d);
  }
  return out;
}

void HnswIndex::search_nodes(std::span<const float> query, std::size_t k,
                             std::vector<std::pair<std::uint32_t, double>>& out) const {
  Scratch& s = scratch_for_thread();
  search_layer0(query, k, kEfSearch, s);
  out.assign(s.layer_out.begin(), s.layer_out.begin() + static_cast<std::ptrdiff_t>(std::min(k, s.layer_out.size())));
}

std::uint64_t HnswIndex::repair_connectivity() {
  if (entry_point_ == kNoNode) return 0;
  const auto n = static_cast<std::uint32_t>(node_count());
  Scratch& s = scratch_for_thread();

  // Only nodes that layer-0 traversal from the entry point cannot reach are relinked. Links
  // between reachable nodes are left as the build chose them: making every link mutual would
  // hand each hub as many links as it has in-links and leave the degree bound behind.
  // Breadth-first, so the lists of the nodes a few places down the queue can be loaded ahead
  // of use: the walk touches every list once and is bound by those loads.
  // A bit per node: the walk tests a mark for every link it meets, and the bits of a large
  // graph stay in the second-level cache where a byte per node would not.
  std::vector<std::uint64_t> marks((n + 63) / 64, 0);
  const auto is_marked = [&marks](std::uint32_t id) { return ((marks[id >> 6] >> (id & 63)) & 1) != 0; };
  const auto mark = [&marks](std::uint32_t id) { marks[id >> 6] |= std::uint64_t{1} << (id & 63); };
  std::vector<std::uint32_t> queue;
  queue.reserve(n);
  const auto mark_from = [&](std::uint32_t root) {
    if (is_marked(root)) return;
    mark(root);
    queue.clear();
    queue.push_back(root);
    for (std::size_t head = 0; head < queue.size(); ++head) {
      // A block spans up to three lines.
      constexpr std::size_t kAhead = 16;
      if (head + kAhead < queue.size()) {
        const std::uint32_t* const block = l0_.blocks.data() + static_cast<std::size_t>(queue[head + kAhead]) * kL0Stride;
        __builtin_prefetch(block);
        __builtin_prefetch(block + 16);
        __builtin_prefetch(block + kL0Stride - 1);
      }
      for (const std::uint32_t x : list(queue[head], 0)) {
        if (x < n && !is_marked(x)) {
          mark(x);
          queue.push_back(x);
        }
      }
    }
  };

  // A rescue link can push its anchor's list over the bound; the anchor is then pruned by the
  // diversity rule with the rescue link held, and a link that prune drops may have been the
  // only way to some other node. Each pass re-marks from the entry point and rescues what is
  // still unreached; the last pass links without pruning, so the repair always ends with every
  // live node reachable.
  constexpr int kPrunedPasses = 4;
  std::uint64_t rescued = 0;
  std::vector<std::uint32_t> anchors;
  std::vector<double> ds;
  std::vector<double> qn;
  for (int pass = 0;; ++pass) {
    const bool prune_anchors = pass < kPrunedPasses;
    std::fill(marks.begin(), marks.end(), std::uint64_t{0});
    mark_from(entry_point_);
    bool any = false;
    for (std::uint32_t node = 0; node < n; ++node) {
      if (is_marked(node) || deleted_[node] != 0) continue;
      anchors.clear();
      for (std::uint32_t m = 0; m < n; ++m) {
        if (is_marked(m)) anchors.push_back(m);
      }
      widen_into(qn, vec(node), dim_);
      const Query q{qn.data(), norm_of(node)};
      ds.resize(anchors.size());
      distances(q, anchors, ds.data(), s);
      // The nearest reachable node with room in its list (the lowest id among equals), so the
      // rescue prunes nothing; only when every reachable list is full, the nearest of all.
      std::size_t best = anchors.size();
      std::size_t best_full = 0;
      for (std::size_t idx = 0; idx < anchors.size(); ++idx) {
        if (dist_less(ds[idx], ds[best_full])) best_full = idx;
        if (list(anchors[idx], 0).size() < kM0 && (best == anchors.size() || dist_less(ds[idx], ds[best]))) best = idx;
      }
      const std::uint32_t anchor = anchors[best == anchors.size() ? best_full : best];
      push_link(anchor, 0, node);
      ++in_degree_[node];
      push_link(node, 0, anchor);
      ++in_degree_[anchor];
      if (prune_anchors) {
        if (list(anchor, 0).size() > kM0) prune(anchor, 0, kM0, s, node);
        if (list(node, 0).size() > kM0) prune(node, 0, kM0, s, anchor);
      }
      mark_from(node);
      ++rescued;
      any = true;
    }
    if (!any || !prune_anchors) break;
  }
  return rescued;
}

// --- the links image ---
//
// Layout (little-endian): "VLG1", u32 dim, u32 node count, u32 entry point, u32 entry level,
// u64 live count, 4 x u64 generator state, u32 free-slot count and the ids; then per node:
// u8 deleted, u8 level, u8 upper blocks, u32 in-degree, u64 vector fingerprint, u32 key
// length, the key bytes, and for each layer 0..level a u32 count and the ids.
namespace {

constexpr std::uint32_t kLinksMagic = 0x31474C56u;  // "VLG1"

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Reads the image front to back; every read checks the bytes left first, so a short or
// damaged image ends in a fault, never in a read past its end.
class LinksReader {
 public:
  explicit LinksReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  [[nodiscard]] std::size_t left() const { return bytes_.size() - pos_; }
  bool u8(std::uint8_t& v) {
    if (left() < 1) return false;
    v = bytes_[pos_++];
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (left() < 4) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) v |= static_cast<std::uint32_t>(bytes_[pos_ + k]) << (8 * k);
    pos_ += 4;
    return true;
  }
  bool u64(std::uint64_t& v) {
    if (left() < 8) return false;
    v = 0;
    for (int k = 0; k < 8; ++k) v |= static_cast<std::uint64_t>(bytes_[pos_ + k]) << (8 * k);
    pos_ += 8;
    return true;
  }
  bool bytes(std::size_t n, std::string_view& out) {
    if (left() < n) return false;
    out = {reinterpret_cast<const char*>(bytes_.data() + pos_), n};
    pos_ += n;
    return true;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// The least bytes one node takes in an image (flags, in-degree, fingerprint, key length and
// an empty layer-0 list): bounds the node count an image can claim.
constexpr std::size_t kMinNodeBytes = 3 + 4 + 8 + 4 + 4;

}  // namespace

std::uint64_t HnswIndex::vector_fingerprint(std::span<const float> vector) {
  return fnv1a64(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(vector.data()),
                                               vector.size() * sizeof(float)));
}

std::vector<std::uint8_t> HnswIndex::encode_links() const {
  std::vector<std::uint8_t> out;
  std::size_t links = 0;
  for (std::uint32_t node = 0; node < node_count(); ++node) links += list(node, 0).size();
  out.reserve(64 + free_slots_.size() * 4 + key_bytes_.size() + node_count() * (kMinNodeBytes + 4) + links * 4 +
              upper_pool_.size() * 4);
  put_u32(out, kLinksMagic);
  put_u32(out, static_cast<std::uint32_t>(dim_));
  put_u32(out, static_cast<std::uint32_t>(node_count()));
  put_u32(out, entry_point_);
  put_u32(out, entry_level_);
  put_u64(out, live_count_);
  for (const std::uint64_t word : rng_.state()) put_u64(out, word);
  put_u32(out, static_cast<std::uint32_t>(free_slots_.size()));
  for (const std::uint32_t id : free_slots_) put_u32(out, id);
  for (std::uint32_t node = 0; node < node_count(); ++node) {
    out.push_back(deleted_[node]);
    out.push_back(levels_[node]);
    out.push_back(upper_cap_[node]);
    put_u32(out, in_degree_[node]);
    // A deleted node's vector is not the caller's to supply at load: no fingerprint to check.
    put_u64(out, deleted_[node] != 0 ? 0 : vector_fingerprint(vector_of(node)));
    const std::string_view key = key_of(node);
    put_u32(out, static_cast<std::uint32_t>(key.size()));
    out.insert(out.end(), key.begin(), key.end());
    for (std::uint32_t layer = 0; layer <= levels_[node]; ++layer) {
      const std::span<const std::uint32_t> ids = list(node, layer);
      put_u32(out, static_cast<std::uint32_t>(ids.size()));
      for (const std::uint32_t id : ids) put_u32(out, id);
    }
  }
  return out;
}

Result<HnswIndex> HnswIndex::decode_links(std::span<const std::uint8_t> image, std::size_t dim,
                                          std::vector<std::uint64_t>& fingerprints) {
  auto bad = [](std::string_view what) -> Result<HnswIndex> {
    return fail(err::invalid_input(fmt::format("hnsw links image: {}", what)));
  };
  LinksReader in(image);
  std::uint32_t magic = 0, image_dim = 0, nodes = 0, entry = 0, entry_level = 0, free_count = 0;
  std::uint64_t live = 0;
  std::array<std::uint64_t, 4> state{};
  if (!in.u32(magic) || !in.u32(image_dim) || !in.u32(nodes) || !in.u32(entry) || !in.u32(entry_level) ||
      !in.u64(live) || !in.u64(state[0]) || !in.u64(state[1]) || !in.u64(state[2]) || !in.u64(state[3]))
    return bad("truncated header");
  if (magic != kLinksMagic) return bad("unknown format");
  if (image_dim != dim) return bad(fmt::format("dimension {} where {} was expected", image_dim, dim));
  if (state == std::array<std::uint64_t, 4>{}) return bad("generator state is zero");
  if (nodes >= kNoNode || in.left() / kMinNodeBytes < nodes) return bad("node count beyond the image");
  if (nodes == 0 ? entry != kNoNode : entry >= nodes) return bad("entry point out of range");
  if (entry_level > kMaxLevel) return bad("entry level out of range");
  if (!in.u32(free_count) || in.left() / 4 < free_count || free_count > nodes) return bad("free slots beyond the image");
  std::vector<std::uint32_t> free_ids(free_count);
  for (std::uint32_t& id : free_ids) {
    if (!in.u32(id) || id >= nodes) return bad("free slot out of range");
  }

  HnswIndex g(dim);
  g.rng_ = Xoshiro256pp(state);
  fingerprints.assign(nodes, 0);
  g.deleted_.reserve(nodes);
  g.levels_.reserve(nodes);
  g.upper_cap_.reserve(nodes);
  g.upper_at_.reserve(nodes);
  g.in_degree_.reserve(nodes);
  g.keys_.reserve(nodes);
  g.l0_.blocks.reserve(static_cast<std::size_t>(nodes) * kL0Stride);
  std::vector<std::uint32_t> ids;
  std::uint64_t live_seen = 0;
  for (std::uint32_t node = 0; node < nodes; ++node) {
    std::uint8_t deleted = 0, level = 0, cap = 0;
    std::uint32_t in_degree = 0, key_len = 0;
    std::string_view key;
    if (!in.u8(deleted) || !in.u8(level) || !in.u8(cap) || !in.u32(in_degree) || !in.u64(fingerprints[node]) ||
        !in.u32(key_len))
      return bad("truncated node");
    if (deleted > 1 || level > kMaxLevel || cap < level || cap > kMaxLevel) return bad("node header out of range");
    if (key_len > kMaxKeyBytes || !in.bytes(key_len, key)) return bad("key beyond the image");
    if (g.node_of(key) != kNoNode) return bad("key held by two nodes");
    g.append_vector_slot();
    g.deleted_.push_back(deleted);
    g.levels_.push_back(level);
    g.upper_cap_.push_back(cap);
    g.upper_at_.push_back(cap == 0 ? 0 : static_cast<std::uint32_t>(g.upper_pool_.size()));
    g.upper_pool_.resize(g.upper_pool_.size() + cap * kUpperStride, 0);
    g.in_degree_.push_back(in_degree);
    g.l0_.blocks.resize(g.l0_.blocks.size() + kL0Stride, 0);
    g.set_key(node, key);
    g.map_key(node);
    for (std::uint32_t layer = 0; layer <= level; ++layer) {
      std::uint32_t count = 0;
      if (!in.u32(count) || in.left() / 4 < count) return bad("list beyond the image");
      if (layer > 0 && count >= kUpperStride) return bad("upper-layer list over its bound");
      if (count > nodes) return bad("list longer than the graph");
      ids.resize(count);
      for (std::uint32_t& id : ids) {
        if (!in.u32(id) || id >= nodes) return bad("link out of range");
      }
      g.set_list(node, layer, ids);
    }
    if (deleted == 0) ++live_seen;
  }
  if (in.left() != 0) return bad("bytes after the last node");
  if (live_seen != live) return bad("live count does not match the nodes");
  for (const std::uint32_t id : free_ids) {
    if (g.deleted_[id] == 0) return bad("a free slot is live");
  }
  if (nodes > 0 && g.levels_[entry] != entry_level) return bad("entry level is not the entry point's level");
  g.free_slots_ = std::move(free_ids);
  g.entry_point_ = entry;
  g.entry_level_ = entry_level;
  g.live_count_ = live;
  const std::vector<float> zero(dim, 0.0f);
  for (std::uint32_t node = 0; node < nodes; ++node) g.set_node_vector(node, zero);
  return g;
}

void HnswIndex::set_vector_for_load(std::uint32_t node, std::span<const float> vector) { set_node_vector(node, vector); }

std::size_t HnswIndex::memory_bytes() const {
  std::size_t bytes = sizeof(*this);
  // Committed slots only: the rest of a page's reserved room is never written.
  for (const auto& page : pages_) bytes += sizeof(VectorPage) + page->bytes.size() + 16;
  bytes += pages_.capacity() * sizeof(pages_[0]);
  bytes += page_base_.capacity() * sizeof(void*);
  bytes += deleted_.capacity() + levels_.capacity() + upper_cap_.capacity();
  bytes += in_degree_.capacity() * sizeof(in_degree_[0]) + free_slots_.capacity() * sizeof(std::uint32_t);
  bytes += l0_.blocks.capacity() * sizeof(std::uint32_t);
  for (const auto& [node, l] : l0_overflow_) bytes += 48 + l.capacity() * sizeof(std::uint32_t);
  bytes += (upper_pool_.capacity() + upper_at_.capacity()) * sizeof(std::uint32_t);
  bytes += key_bytes_.capacity() + keys_.capacity() * sizeof(KeyRef);
  bytes += key_table_.capacity() * sizeof(std::uint32_t);
  return bytes;
}

std::size_t HnswIndex::shared_vector_bytes() const {
  std::size_t bytes = 0;
  for (const auto& page : pages_) {
    if (page.use_count() > 1) bytes += page->bytes.size();
  }
  return bytes;
}

HnswIndex::Scratch& HnswIndex::scratch_for_thread() {
  thread_local Scratch scratch;
  return scratch;
}

}  // namespace velmoradb
