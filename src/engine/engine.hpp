// The engine value: one open store. Every engine operation works on a shared reference to it.
//
// Invariants:
// - A VelmoraDB exists only after open_inner succeeded; finish_open runs exactly once on it
//   before it is shared. There is no half-open value.
// - The writer connection is reachable only through a WriterGuard (lock_writer); every write,
//   transaction and savepoint lives inside one holding of it. The lock is not re-entrant: a
//   thread that holds it and asks for it again gets WriterReentry, not a hang.
// - `read_pool` is fixed at open; with an empty pool read_conn hands out the writer, so a
//   thread that holds the writer lock must never call read_conn: it gets WriterReentry.
// - The lock order, stated here once (src/README.md and the modules point here), outermost
//   first:
//   1. the reembed gate's admission;
//   2. embedder_swap_lock;
//   3. the graph lock (SharedGraphIndex), where recall holds it shared: the claims and graph
//      lanes take a read connection inside it (their claim reads, the candidates' vectors and
//      the reembed check of candidate_vectors.cpp). On a store without a read pool read_conn()
//      hands out the writer, so there the writer lock is taken inside the graph lock;
//   4. the writer lock (lock_writer, not re-entrant), and only briefly inside it: the clock
//      mutex, the closing writes' queue lock (and only briefly inside that the metadata
//      cache's lock), the mounted-pack list's read lock, the active-session map's lock.
//   Hence a thread that holds the writer lock never waits for the graph lock: graph-index
//   updates take it (exclusive) once the writer is released (the after-commit effects), and
//   the effects run with the writer held take no graph lock. Recall takes the graph lock before the
//   metadata cache's read lock, never the other way round, and holds no cache lock while SQL
//   runs. The active-session map's lock is taken after the writer lock or without it, never
//   before it: the write routes copy from the map before they lock the writer.
// - `pending_ops` equals the number of oplog rows with applied = 0 whenever the writer lock is
//   free: every raise and lower happens under the writer lock with the row change it counts.
//
// The read rule: which connection a read uses.
// - A read on a caller's path that decides no write goes to read_conn(): recall and its lanes,
//   hydration and notes, `get`, the learned weights, label lookups. A read connection sees every
//   committed write and never waits for a writer in the middle of a batch or a maintenance pass;
//   on a store without a pool (in memory) read_conn() hands out the writer, so the same code
//   serves both.
// - A read goes to the writer, inside the holding that uses it, when:
//   1. it decides a write made in the same holding (check, then insert or update: idempotency
//      claims, conflict scans, link and supersede checks, maintenance passes): nothing may commit
//      between the read and the write;
//   2. it must see this holding's own uncommitted rows (inside a transaction or savepoint);
//   3. several statements must describe one state of the store (stats' counts, a listing's count
//      and page): one holding gives one state, where separate reads could straddle a commit;
//   4. it runs where no pool exists yet (the open) or on the writer's own thread of work (the
//      closing-writes pass, the drain).
// - New code follows the rule; a read that takes the writer for none of these reasons makes
//   callers queue behind every write for nothing.
// - Never call read_conn() while holding the writer lock (WriterReentry): read before locking,
//   or read on the guard you hold.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/blake3.hpp"
#include "base/error.hpp"
#include "base/shared_cell.hpp"
#include "base/sqlite.hpp"
#include "engine/background/state/reembed_gate.hpp"
#include "engine/degraded.hpp"
#include "engine/graph/state/mention_names.hpp"
#include "engine/index/state/cache.hpp"
#include "engine/index/state/search_snapshot.hpp"
#include "engine/full_text/text_index.hpp"
#include "engine/packs/state/mounted_packs.hpp"
#include "engine/recall/state/closing_writes_queue.hpp"
#include "engine/recall/state/diagnostics.hpp"
#include "engine/recall/state/lane_workers.hpp"
#include "engine/sessions/state/active_sessions.hpp"
#include "engine/store/hlc.hpp"
#include "engine/store/sealing.hpp"
#include "engine/store/store_lock.hpp"
#include "engine/store/wal_checkpoint.hpp"
#include "engine/store/writer_guard.hpp"
#include "knowledge/shared_graph_index.hpp"

namespace velmoradb {

class HnswIndex;

enum class ProvenanceGateMode : std::uint8_t { Off = 0, Warn = 1, Enforce = 2 };
[[nodiscard]] std::string_view provenance_gate_text(ProvenanceGateMode m);
// Trims, lower-cases ASCII and accepts exactly off|warn|enforce; anything else is
// ProvenanceInconsistent, so a typo can never silently switch the gate off.
[[nodiscard]] Result<ProvenanceGateMode> parse_provenance_gate_mode(std::string_view text);

// A map from key to the highest delta sequence published under it, split into shards so that
// writers of different namespaces rarely meet on one lock.
class ShardedSeqMap {
 public:
  static constexpr std::size_t kShards = 16;
  // Raises the key's entry to at least `seq` (fetch-max); an absent key is inserted.
  void note(const std::string& key, std::uint64_t seq);
  [[nodiscard]] std::optional<std::uint64_t> get(const std::string& key) const;

 private:
  struct Shard {
    mutable std::shared_mutex mu;  // guards map (insertions take it exclusively)
    std::unordered_map<std::string, std::unique_ptr<std::atomic<std::uint64_t>>> map;
  };
  std::array<Shard, kShards> shards_;
};

// The widest embedding a store takes. The widest embedding models in use are a few thousand
// wide; a width far past that is a mistake (a count of texts, a byte size), and every vector of
// it would cost 4 bytes per element in memory, on disk and in each distance.
inline constexpr std::size_t kMaxEmbeddingDim = 65536;

struct VelmoraDB {
  // Keeps other processes off the store file; shared with this process's other engines on the
  // same file. First member, so it is released only after every connection has closed.
  std::shared_ptr<StoreLock> store_lock;

  // --- connections (the writer is private: see lock_writer) ---
  std::vector<std::unique_ptr<ReadSlot>> read_pool;  // fixed after open
  std::atomic<std::uint64_t> read_cursor{0};         // round-robin hint, not a reservation
  std::atomic<std::uint32_t> read_waiters_for_test{0};  // readers past the scan, blocked on their start slot

  // --- fixed at open ---
  std::string path;
  std::size_t dim = 0;
  std::string actor_id;
  std::optional<FieldCipher> cipher;  // present exactly when the store is encrypted
  // BLAKE3 of the master key the engine was opened with (never the key), so that a second open
  // of the file in this process is handed this engine only when it brings the same key.
  std::optional<Blake3Digest> master_key_digest;
  HlcClock hlc;
  std::uint64_t capture_inst = 0;  // identifies this engine's lines in the debug capture file
  DiagnosticSwitches diagnostics;   // read from the environment at open, never changed after

  // --- shared state, each with its own guard ---
  SharedCell<const SearchState> search_state;  // swapped whole; readers copy the pointer
  std::shared_ptr<ReembedGate> reembed_gate;
  std::mutex embedder_swap_lock;  // serialises embedder attachments; never inside the writer lock
  RecordMetaCache meta_cache;
  TextIndex text_index;  // mirror of memories_fts for the full-text lane; see full_text/text_index.hpp
  // Runs the writer's automatic checkpoints on a thread of its own; see wal_checkpoint.hpp.
  // Stopped, and its hook taken off the writer, before the writer closes.
  WalCheckpointer wal_checkpointer;
  // Runs a recall's pool-free lane work beside the caller's own lanes; see lane_workers.hpp.
  // Stopped before the writer closes (its work reads through the engine's connections).
  LaneWorkers lane_workers;
  // A recall's impressions, reinforcement and demand rows, applied off the caller's path; see
  // recall/state/closing_writes_queue.hpp. Stopped, and what it holds applied, before the writer closes.
  ClosingWrites closing_writes;
  SharedGraphIndex graph_index;  // the entity graph with its lock; see shared_graph_index.hpp
  // The names the incremental mention pass matches against, under the writer lock; see
  // graph/state/mention_names.hpp.
  MentionNames mention_names;
  MountedPackList mounted_packs;  // the packs mounted now, with their lock; see mounted_packs.hpp
  ActiveSessionMap active_sessions;  // which session stamps a namespace's records; own lock
  ShardedSeqMap delta_seq_by_rid;
  // The cold graph whose links image the store holds now (set by the open and by each save), so
  // that a close with nothing folded since writes no image again. Touched only by the open and
  // the close.
  std::weak_ptr<const HnswIndex> vec_image_graph;
  // What the value's own code and the lower modules call in the modules above them, which
  // they may not include: one plain function each, installed by the open before the engine is
  // shared (install_calls, open/open.cpp). None is ever null: a value made without the open
  // (only tests make one) holds the defaults, which apply nothing, save nothing and refuse a
  // conversion with an error.
  struct InstalledCalls {
    // Applies the queued closing writes with the writer held (apply_closing_writes,
    // recall/closing_writes.hpp): every writer holding outside a DeferClosingWrites scope runs it.
    void (*apply_closing_writes)(VelmoraDB&, WriterGuard&);
    // Saves the vector index image when the value is dropped without close_engine, which saves
    // it before it closes the writer (save_vec_index_at_close, index/vec_image.hpp).
    void (*save_image_at_drop)(VelmoraDB&);
    // Converts the pack file `src` into `dest`, embedded again by the catalog model
    // `embedder_name`, through a private engine on `dest`: what a pack install runs when the
    // pack was published in another embedding space (convert_pack, open/convert_pack.hpp, since
    // only the open may open an engine).
    Status (*convert_pack_file)(const std::string& src, const std::string& dest, const std::string& embedder_name);
  };
  InstalledCalls installed;

  // --- counters (atomics: written by the paths named, read by stats and recall) ---
  std::atomic<std::uint64_t> delta_seq{0};          // advanced by vector writers
  std::atomic<std::uint64_t> pending_ops{0};        // pending oplog rows; see the invariant above
  std::atomic<std::uint64_t> correction_seq{0};     // odd while a correction is being applied
  std::atomic<std::size_t> embedder_window_chars{0};  // measured window, 0 when unknown
  std::atomic<std::uint64_t> over_window_writes{0};
  std::atomic<std::uint64_t> embedder_chunked_writes{0};
  std::atomic<std::uint64_t> superseded_served_since_boot{0};
  std::atomic<std::uint64_t> provenance_flagged_since_boot{0};
  DegradedState degraded;  // failures that left the engine short of its promises; see degraded.hpp

  // --- policies: written only by their setters, read without the writer lock ---
  std::atomic<bool> exclude_superseded{false};
  std::atomic<std::uint8_t> provenance_gate{static_cast<std::uint8_t>(ProvenanceGateMode::Warn)};
  std::atomic<bool> identity_recorded{false};

  VelmoraDB();
  ~VelmoraDB();
  VelmoraDB(const VelmoraDB&) = delete;
  VelmoraDB& operator=(const VelmoraDB&) = delete;

  // Blocks until the writer is free. WriterReentry when the calling thread holds it already.
  // Applies the queued closing writes of earlier recalls before it returns, unless the thread
  // is inside a DeferClosingWrites scope.
  [[nodiscard]] WriterGuard lock_writer();
  // A read connection: the first free slot from the round-robin start, else waits on the start
  // slot; the writer when the pool is empty. WriterReentry when the calling thread holds the
  // writer, whether or not the store has a pool, so the rule holds the same on every store.
  // While closing writes are queued or being applied, and outside a DeferClosingWrites scope,
  // first takes the writer lock (which applies them), so every read sees them.
  [[nodiscard]] ConnGuard read_conn();
  // Applies the queued closing writes now, also inside a DeferClosingWrites scope. Takes the
  // writer lock: the caller holds no engine lock.
  void apply_closing_writes_now();
  // Whether the calling thread holds the writer lock: such a thread hands no work to another
  // thread that may need a connection, since that thread would wait for the writer.
  [[nodiscard]] bool holds_writer() const {
    return writer_holder_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }
  [[nodiscard]] std::shared_ptr<const SearchState> current_search_state() const { return search_state.load(); }
  [[nodiscard]] const FieldCipher* cipher_ptr() const { return cipher ? &*cipher : nullptr; }
  // Ends the background checkpoints (a pass in progress is interrupted) and takes their hook
  // off the writer; later commits checkpoint as SQLite's own hook would. For the close and the
  // destructor; the caller holds no engine lock.
  void stop_wal_checkpointer();
  // Hands the writer's automatic checkpoints (`threshold` frames) to wal_checkpointer. Once, at
  // open, on a file store in WAL mode.
  void attach_wal_checkpointer(WriterGuard& writer, int threshold);

 private:
  std::mutex writer_mu_;  // guards writer_
  Connection writer_;
  // The thread inside a WriterGuard, or no thread. Written only by the guard's owner while it
  // holds writer_mu_; read by lock_writer and read_conn, which compare it with their own
  // thread: only that thread can have stored its own id, so a relaxed load suffices.
  std::atomic<std::thread::id> writer_holder_{};
};

using EngineRef = std::shared_ptr<VelmoraDB>;

// True for ":memory:" and "file::memory:..." paths and for URIs that ask for mode=memory:
// such stores have no read pool, since every read connection would see its own empty database.
[[nodiscard]] bool is_memory_path(std::string_view path);

// Policies and small engine queries.
[[nodiscard]] bool status_read_policy(const VelmoraDB& e);
[[nodiscard]] Status set_status_read_policy(VelmoraDB& e, bool exclude_superseded);
[[nodiscard]] ProvenanceGateMode provenance_gate_mode(const VelmoraDB& e);
[[nodiscard]] Status set_provenance_gate_mode(VelmoraDB& e, ProvenanceGateMode mode);
[[nodiscard]] Result<std::uint64_t> oplog_plaintext_rows(VelmoraDB& e);
[[nodiscard]] Result<std::optional<std::string>> last_learning_report(VelmoraDB& e);
[[nodiscard]] Result<std::uint64_t> count_pending_ops(Connection& conn);
[[nodiscard]] Result<std::uint64_t> count_indexed_memories(VelmoraDB& e);

// One meta value: nothing when no row exists, Database for any other failure (a NULL value too).
[[nodiscard]] Result<std::optional<std::string>> meta_get(Connection& conn, std::string_view key);
// Writes one meta value on the writer, under the caller's guard.
[[nodiscard]] Status meta_put(WriterGuard& w, std::string_view key, std::string_view value);

// Environment settings, read at each open: an unsigned decimal integer, the default when unset
// or unparsable.
[[nodiscard]] std::size_t read_pool_size_setting(std::string_view path);
[[nodiscard]] std::uint64_t env_u64(const char* name, std::uint64_t fallback);

}  // namespace velmoradb
