// HnswIndex: the cold vector index, an in-memory hierarchical navigable small-world graph over
// f32 vectors stored under text keys (a rid, or a chunk key "rid#cN"). Cosine distance in
// [0, 2], smaller is nearer.
//
// Invariants:
//  - node ids are positions; every per-node array has node_count() entries, and the graph
//    never shrinks: a removed node keeps its key, vector, links and mapping and keeps routing
//    searches until a new key reuses its slot;
//  - a node drawn at level L has L + 1 neighbour lists; neighbour lists hold no duplicate check;
//  - when an entry point exists, it is a node whose level is entry_level();
//  - level draws come from xoshiro256++ seeded identically for every fresh index, so identical
//    inserts in identical order give identical graphs; a copy continues the copied sequence.
//    insert_batch keeps this whatever the number of threads: its parallel part only reads the
//    graph and its changes are made on one thread in item order, so the same items in the same
//    calls give the same graph (not the graph of one insert() per item).
//
// No lock of its own. An index others can see is never changed: it is shared read-only and
// every change is made on an instance one thread owns (a new build, a compaction's copy).
//
// Memory per node: one slot in a vector page ([8-bit code][code bounds][f64 norm][f32 vector],
// padded to 16 bytes), one layer-0 block of 1 + 32 words, a 32-bit in-degree, level and
// deleted bytes, an 8-byte key reference plus the key's bytes, one or two words of the key
// table, and for the few nodes above layer 0 one pool block of kM + 2 words per layer.
//
// Copies are cheap where it matters: vector storage is kept in reference-counted pages that a
// copy shares and a write clones first (copy-on-write), so copying a large graph to fold a
// small delta into it does not copy every vector. Links, keys and counters are flat arrays,
// copied with a few block copies.
//
// Degree bound: layer-0 lists hold at most kM0 links and upper lists at most kM. Pruning keeps
// a link that is its target's only in-link in preference to a diverse one whose target has
// others; the connectivity repair links what traversal cannot reach without breaking the
// bound (only a graph it cannot mend within the bound in a few passes gets longer lists).
//
// Every distance that decides anything is the exact f64 one. Each vector also has an 8-bit
// code (kernels::encode_codes); a search or a link choice first estimates a batch of distances
// from the codes and computes the exact distance only where the estimate, with its proven
// error margin, cannot settle the comparison. Graphs and results are the same as with exact
// distances everywhere.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/rng.hpp"
#include "vector/kernels.hpp"

namespace velmoradb {

// The fixed start state of the level generator (xoshiro256++) of every fresh index: eight
// PCG32 (XSH-RR) words drawn from the seed 0x11DB5EED (the state advanced before each
// output), laid little-endian into s0..s3.
[[nodiscard]] std::array<std::uint64_t, 4> hnsw_seed_state();

namespace hnsw_detail {

// Storage of the index's large arrays: cache-line aligned; blocks of 2 MiB and more are aligned
// to huge pages, and those of 4 MiB and more offered to the kernel as huge-page candidates, so
// random reads over them need few TLB entries.
void* allocate_block(std::size_t bytes);
void advise_huge(void* p, std::size_t bytes);
void free_block(void* p, std::size_t bytes) noexcept;

template <class T>
struct BlockAllocator {
  using value_type = T;
  BlockAllocator() = default;
  template <class U>
  BlockAllocator(const BlockAllocator<U>&) noexcept {}
  T* allocate(std::size_t count) { return static_cast<T*>(allocate_block(count * sizeof(T))); }
  void deallocate(T* p, std::size_t count) noexcept { free_block(p, count * sizeof(T)); }
  bool operator==(const BlockAllocator&) const noexcept { return true; }
};

}  // namespace hnsw_detail

class HnswIndex {
 public:
  static constexpr std::size_t kM = 16;
  static constexpr std::size_t kM0 = 32;
  static constexpr std::size_t kEfConstruction = 200;
  static constexpr std::size_t kEfSearch = 200;
  static constexpr double kLevelFactor = 0.36067376022224085;  // 1 / ln 16
  static constexpr std::uint32_t kMaxLevel = 32;
  static constexpr std::uint32_t kNoNode = 0xFFFFFFFFu;

  // An empty index of the given dimension ("new").
  [[nodiscard]] static HnswIndex create(std::size_t dim);

  HnswIndex(const HnswIndex&);
  // Copies over this instance's own storage where it has the room, so a graph that is copied
  // into again and again (a compaction's spare) reuses its blocks.
  HnswIndex& operator=(const HnswIndex&);
  HnswIndex(HnswIndex&&) noexcept;
  HnswIndex& operator=(HnswIndex&&) noexcept;
  ~HnswIndex();

  // Adds a key, or replaces the vector of an existing one: a live key keeps its links; a
  // removed key is revived at its node id and level and relinked. InvalidInput "hnsw insert:
  // embedding dimension mismatch: expected {}, got {}" on a wrong length (index unchanged).
  [[nodiscard]] Status insert(std::string_view key, std::span<const float> vector);

  // One key of insert_batch. The key must not view this index's own key bytes (key_of).
  struct BatchItem {
    std::string_view key;
    std::span<const float> vector;
  };
  // Inserts the items in order, as insert() would, but a round of them at a time: every new or
  // revived node of a round is placed first, then the neighbour searches of the round run on up
  // to `threads` threads (0: one) over the graph as it stood before the round, each node also
  // offered the round's earlier nodes by brute force, and finally the links are made on the
  // calling thread in item order. With `relink_live` a key that is live here is relinked for its
  // new vector (remove, then insert); without it, it only has its vector replaced, as insert()
  // does. Every length and key size is checked before anything changes: InvalidInput as
  // insert() gives it, and the index is unchanged.
  [[nodiscard]] Status insert_batch(std::span<const BatchItem> items, std::size_t threads, bool relink_live = false);
  // How many nodes one round of insert_batch takes into a graph of `nodes` nodes: none (one at
  // a time) while the graph is small, then a share of it up to a fixed bound, so the round's
  // own nodes, which do not see each other through the graph, stay a small part of it and the
  // brute-force offers among them stay cheap.
  [[nodiscard]] static std::size_t batch_round(std::size_t nodes);
  // Threads worth giving the neighbour searches of a bulk insert on this machine: half the
  // hardware threads, at least one, at most kMaxInsertThreads.
  [[nodiscard]] static std::size_t insert_threads();
  static constexpr std::size_t kMaxInsertThreads = 8;
  // Marks a key's node deleted; true when a live node was marked.
  bool remove(std::string_view key);
  // At most k nearest live keys, nearest first. Layer-0 beam max(ef_search, 2k). The query's
  // length is the caller's to check. Thread-safe on a shared index.
  [[nodiscard]] std::vector<std::pair<std::string, double>> search(std::span<const float> query,
                                                                   std::size_t k) const;
  // search() with another least layer-0 beam in place of kEfSearch: for the benchmarks' recall
  // and speed curve only; the engine always searches through search().
  [[nodiscard]] std::vector<std::pair<std::string, double>> search_with_ef(std::span<const float> query,
                                                                           std::size_t k, std::size_t ef_search) const;
  // search() without the keys: the hits as (node id, distance) pairs, nearest first, into
  // `out` (cleared first). key_of(node) gives each key as a view into this index, so a caller
  // that holds the index builds strings only for the hits it keeps. Thread-safe on a shared
  // index.
  void search_nodes(std::span<const float> query, std::size_t k,
                    std::vector<std::pair<std::uint32_t, double>>& out) const;
  // Links every live node that layer-0 traversal from the entry point cannot reach to its
  // nearest reachable node (both ways), pruning an anchor that then holds more than kM0 links
  // by the diversity rule; reachable nodes are left as they are. Returns how many rescues it
  // made (0 when every live node was reachable).
  std::uint64_t repair_connectivity();

  // --- the links image: everything of the graph but its vectors ---
  // encode_links() writes the node count, entry point, level generator state, free slots and,
  // per node, its key, level, deleted mark, in-degree, lists and the fingerprint of its
  // vector (vector_fingerprint), so that a loader can prove each stored vector is the one the
  // links were chosen for. No vector value is in it.
  [[nodiscard]] std::vector<std::uint8_t> encode_links() const;
  // The graph of an image, every node holding the zero vector until set_vector_for_load gives
  // it its own, and each node's fingerprint in `fingerprints` (node order). Every size, id and
  // count is checked against the image before anything is allocated from it; any fault gives
  // InvalidInput "hnsw links image: {}" and nothing else. A node left at the zero vector (a
  // deleted one: its vector is not kept anywhere) stays a router at distance 1 from every
  // query, and is never returned.
  [[nodiscard]] static Result<HnswIndex> decode_links(std::span<const std::uint8_t> image, std::size_t dim,
                                                      std::vector<std::uint64_t>& fingerprints);
  // Gives a node of a decoded image its vector without touching any link. The length is the
  // caller's to check (dim()).
  void set_vector_for_load(std::uint32_t node, std::span<const float> vector);
  // 64-bit FNV-1a of the vector's f32 bytes as they lie in memory.
  [[nodiscard]] static std::uint64_t vector_fingerprint(std::span<const float> vector);

  [[nodiscard]] std::size_t dim() const { return dim_; }
  [[nodiscard]] std::uint64_t live_count() const { return live_count_; }
  [[nodiscard]] std::size_t node_count() const { return keys_.size(); }
  [[nodiscard]] bool contains(std::string_view key) const;  // mapped and live
  // Approximate heap bytes held by this instance (pages shared with a copy counted fully).
  [[nodiscard]] std::size_t memory_bytes() const;

  // Inspection for tests and checks.
  [[nodiscard]] std::uint32_t entry_point() const { return entry_point_; }
  [[nodiscard]] std::uint32_t entry_level() const { return entry_level_; }
  [[nodiscard]] std::uint32_t level_of(std::uint32_t node) const { return levels_[node]; }
  [[nodiscard]] bool is_deleted(std::uint32_t node) const { return deleted_[node] != 0; }
  // The view stays valid until the next insert into this index.
  [[nodiscard]] std::string_view key_of(std::uint32_t node) const {
    return {key_bytes_.data() + keys_[node].offset, keys_[node].length};
  }
  [[nodiscard]] std::uint32_t node_of(std::string_view key) const;  // kNoNode when unmapped
  [[nodiscard]] std::span<const std::uint32_t> neighbours(std::uint32_t node, std::uint32_t layer) const;
  [[nodiscard]] std::uint64_t in_degree(std::uint32_t node) const { return in_degree_[node]; }
  [[nodiscard]] std::span<const std::uint32_t> free_slots() const { return free_slots_; }
  [[nodiscard]] std::span<const float> vector_of(std::uint32_t node) const;
  // Nodes per vector page (the copy-on-write unit).
  [[nodiscard]] std::size_t nodes_per_page() const { return std::size_t{page_mask_} + 1; }
  // Bytes of vector pages this index shares with any other instance (copy-on-write check).
  [[nodiscard]] std::size_t shared_vector_bytes() const;

 private:
  struct VectorPage;
  struct Query;
  struct Scratch;
  using Neighbours = std::vector<std::uint32_t>;
  // Where a node's key sits in key_bytes_.
  struct KeyRef {
    std::uint64_t offset : 40;
    std::uint64_t length : 24;
  };
  static constexpr std::size_t kMaxKeyBytes = (std::size_t{1} << 24) - 1;

  explicit HnswIndex(std::size_t dim);
  static Scratch& scratch_for_thread();

  [[nodiscard]] const float* vec(std::uint32_t node) const;
  [[nodiscard]] const std::uint8_t* slot(std::uint32_t node) const;
  // The node's slot, its page made this index's own first (copy-on-write).
  std::uint8_t* mutable_slot(std::uint32_t node);
  void append_vector_slot();
  // Neighbour lists. A view stays valid until that node's list on that layer is changed.
  [[nodiscard]] std::span<const std::uint32_t> list(std::uint32_t node, std::uint32_t layer) const;
  [[nodiscard]] std::span<const std::uint32_t> overflow_list(std::uint32_t node) const;
  void set_list(std::uint32_t node, std::uint32_t layer, std::span<const std::uint32_t> ids);
  void push_link(std::uint32_t node, std::uint32_t layer, std::uint32_t id);
  [[nodiscard]] std::uint32_t draw_level();
  void set_node_vector(std::uint32_t node, std::span<const float> vector);
  void connect(std::uint32_t node, std::uint32_t level);
  // What insert() did with a key before any linking.
  enum class Placement : std::uint8_t {
    Replaced,  // a live key's vector replaced; nothing to link
    Revived,   // a removed key back at its node: link at its old level, the entry point stays
    Added,     // a new node: link, then take the entry point when its level is higher
    First,     // the first node of an empty graph: the entry point, unlinked
  };
  struct Placed {
    std::uint32_t node;
    std::uint32_t level;
    Placement how;
  };
  // insert() up to the linking: the node's slot, key, level and vector. With relink_live a live
  // key is removed first, so that it is revived.
  Placed place(std::string_view key, std::span<const float> vector, bool relink_live);
  // Links a placed node one at a time, as insert() does.
  void link_placed(const Placed& placed);
  // The neighbour choice of linking node a at `level`, from the entry point `ep` (top layer
  // `ep_level`): per layer, level down to 0, the chosen links, each offered also the nodes of
  // `offered` (by brute force, those on that layer). Reads the graph only: safe on many
  // threads at once while nothing changes it.
  void plan_links(std::uint32_t a, std::uint32_t level, std::uint32_t ep, std::uint32_t ep_level,
                  std::span<const std::uint32_t> offered, Scratch& scratch,
                  std::vector<std::vector<std::uint32_t>>& chosen) const;
  // Makes the links plan_links chose: a's lists, the back links with their prunes and the
  // in-degree counts.
  void apply_links(std::uint32_t a, const std::vector<std::vector<std::uint32_t>>& chosen, Scratch& scratch);
  // Rebuilds an over-full list from the nearest links that are diverse (see diverse()), at
  // most max_links of them; on layer 0 a dropped link that is its target's only in-link stays,
  // and so does a link to `keep` (a rescue link the repair must not lose).
  void prune(std::uint32_t node, std::uint32_t layer, std::size_t max_links, Scratch& scratch,
             std::uint32_t keep = kNoNode);
  // The choice prune() makes for `node` on `layer` if its list were `ids`, without making it:
  // the kept links in `kept`, and on layer 0 every in-degree it would lower, a live link given
  // up in `dropped`, a link to a deleted node in `to_deleted` (one entry per lowering; the two
  // may be one vector). The keep-the-only-in-link rule reads the in-degrees from `degree`.
  // Reads the graph only: safe on many threads at once while nothing changes it.
  void choose_kept(std::uint32_t node, std::uint32_t layer, std::span<const std::uint32_t> ids, std::size_t max_links,
                   std::uint32_t keep, const std::uint32_t* degree, Scratch& scratch, std::vector<std::uint32_t>& kept,
                   std::vector<std::uint32_t>& dropped, std::vector<std::uint32_t>& to_deleted) const;
  // Makes the links of a round of insert_batch, the plans of `nodes` (item order) chosen
  // against the graph as it stood: every node's own lists first, then the back links grouped
  // by the node that receives them, each over-full list pruned once on up to `threads`
  // threads against the in-degrees as they stand after the round's own links, the results
  // applied in a fixed order on this thread. The same plans give the same graph whatever the
  // thread count.
  void link_round(std::span<const std::uint32_t> nodes, std::span<const std::uint32_t> levels,
                  std::span<const std::uint8_t> added,
                  const std::vector<std::vector<std::vector<std::uint32_t>>>& plans, std::size_t threads);
  // The neighbour-diversity rule: a candidate at distance d_base from the base node joins the
  // base's chosen links only when no chosen link is nearer to it than the base is. Candidates
  // are offered nearest first, so each kept link covers a direction the others do not, and a
  // dense cluster no longer takes every slot (hubs, unreachable branches).
  [[nodiscard]] bool diverse(std::uint32_t cand, double d_base, std::span<const std::uint32_t> chosen,
                             Scratch& scratch) const;
  // The search for k hits up to layer 0: leaves the first k of its result in scratch.layer_out
  // (every node in it is live), nearest first.
  void search_layer0(std::span<const float> query, std::size_t k, std::size_t ef_search, Scratch& scratch) const;
  [[nodiscard]] std::uint32_t greedy_descend(const Query& q, std::uint32_t start, std::uint32_t layer,
                                             Scratch& scratch) const;
  // `out` gets the first `limit` of the ranked result (every one by default).
  void search_layer(const Query& q, std::span<const std::uint32_t> entries, std::size_t ef, std::uint32_t layer,
                    std::uint32_t excluded, Scratch& scratch, std::vector<std::pair<std::uint32_t, double>>& out,
                    std::size_t limit = static_cast<std::size_t>(-1)) const;
  [[nodiscard]] double distance(const Query& q, std::uint32_t node) const;
  void distances(const Query& q, std::span<const std::uint32_t> nodes, double* out, Scratch& scratch) const;
  // The node's norm, kept in its vector slot right after the vector (one cache line fewer per
  // distance than a separate array).
  [[nodiscard]] double norm_of(std::uint32_t node) const;
  // Starts loading the lines of a node's norm and vector.
  void prefetch_vector(std::uint32_t node) const;
  // Starts loading the lines of a node's code row, its scale factors and its norm: what an
  // estimate against it reads first.
  void prefetch_code(std::uint32_t node) const;
  [[nodiscard]] const std::int8_t* codes_of(std::uint32_t node) const;
  [[nodiscard]] const kernels::CodeInfo& code_info(std::uint32_t node) const;
  [[nodiscard]] std::uint32_t highest_live_node(std::uint32_t excluding) const;
  // Keys: stored in key_bytes_, found through key_table_.
  void set_key(std::uint32_t node, std::string_view key);
  void map_key(std::uint32_t node);
  void unmap_key(std::uint32_t node);
  [[nodiscard]] std::size_t key_slot(std::string_view key) const;

  std::size_t dim_ = 0;
  std::uint32_t entry_point_ = kNoNode;
  std::uint32_t entry_level_ = 0;
  std::uint64_t live_count_ = 0;
  Xoshiro256pp rng_;

  // Node slots, 2^page_shift_ per page, slot_bytes_ each (a multiple of 16 bytes; no padding to
  // cache lines, which would cost up to 48 bytes a node for no fewer lines read):
  //   [code row: code_stride_ bytes][CodeInfo][f64 norm][f32 vector][padding]
  // A search reads the code of every node it meets and the vector of the few it keeps; with
  // both in one block the vector follows the code in memory instead of costing a second
  // random access. page_base_ caches each page's storage so a read is one load.
  std::vector<std::shared_ptr<VectorPage>> pages_;
  std::vector<std::uint8_t*> page_base_;
  std::size_t code_stride_ = 0;
  std::size_t slot_bytes_ = 0;
  std::uint32_t page_shift_ = 0;
  std::uint32_t page_mask_ = 0;
  // Whether a stored 8-bit code fits the estimate's query range (the link choice's estimates).
  bool stored_code_queries_ = false;
  std::vector<std::uint8_t> deleted_;
  std::vector<std::uint8_t> levels_;
  // Layer-0 lists, the ones every search walks, sit in one flat array of fixed blocks
  // ([count, ids...], kL0Stride words per node, the bound kM0 plus the count) so that
  // expanding a candidate costs one cache miss, not two. A list longer than the block (only
  // the repair's last resort makes one) lives in l0_overflow_ and its block keeps the count.
  static constexpr std::size_t kL0Inline = kM0;
  static constexpr std::size_t kL0Stride = kL0Inline + 1;
  // A copy keeps room for a delta's worth of new nodes, so the compaction that copies an index
  // to insert into it does not copy these blocks a second time on its first new node.
  struct Layer0Blocks {
    std::vector<std::uint32_t, hnsw_detail::BlockAllocator<std::uint32_t>> blocks;
    Layer0Blocks() = default;
    static std::size_t room_for(std::size_t words) { return words + (words / 16 / kL0Stride + 4096) * kL0Stride; }
    Layer0Blocks(const Layer0Blocks& o) {
      blocks.reserve(room_for(o.blocks.size()));
      blocks.assign(o.blocks.begin(), o.blocks.end());
    }
    // Into storage that has the room already (a graph a compaction copies into again), the
    // words are copied over it: no new block, and no fresh pages for the kernel to clear.
    Layer0Blocks& operator=(const Layer0Blocks& o) {
      if (this == &o) return *this;
      if (blocks.capacity() < room_for(o.blocks.size())) {
        Layer0Blocks fresh(o);
        blocks.swap(fresh.blocks);
      } else {
        blocks.assign(o.blocks.begin(), o.blocks.end());
      }
      return *this;
    }
    Layer0Blocks(Layer0Blocks&&) noexcept = default;
    Layer0Blocks& operator=(Layer0Blocks&&) noexcept = default;
  };
  Layer0Blocks l0_;
  std::unordered_map<std::uint32_t, Neighbours> l0_overflow_;
  // Upper-layer lists: blocks of kUpperStride words ([count, ids...]; one id more than kM
  // for the link a prune is about to trim) in one pool. upper_at_[node] is the pool offset of
  // the node's layer-1 block, its layer-l block following at (l - 1) * kUpperStride;
  // upper_cap_[node] is the number of blocks there (a reused slot keeps them when its new
  // level fits).
  static constexpr std::size_t kUpperStride = kM + 2;
  std::vector<std::uint32_t> upper_pool_;
  std::vector<std::uint32_t> upper_at_;
  std::vector<std::uint8_t> upper_cap_;
  std::vector<std::uint32_t> in_degree_;
  // Keys, back to back; a reused slot's old key stays behind as garbage until key_garbage_
  // outgrows the live keys and the bytes are packed again.
  std::vector<char> key_bytes_;
  std::vector<KeyRef> keys_;
  std::size_t key_garbage_ = 0;
  // Open addressing with linear probing: each slot holds a node id (kNoNode: empty) and is
  // found through the hash of that node's key, so the table and keys_ cannot disagree. At
  // most half full; a power of two in size.
  std::vector<std::uint32_t> key_table_;
  std::size_t key_table_used_ = 0;
  std::vector<std::uint32_t> free_slots_;
};

}  // namespace velmoradb
