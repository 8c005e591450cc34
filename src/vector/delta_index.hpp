// DeltaIndex: the vector index the engine sees. An immutable cold HnswIndex, published through
// a shared pointer that is swapped whole, under a short list of newer entries (writes, revivals,
// deletions since the graph was made). Writes touch only the list; searches merge the list
// with the graph; compaction folds the list into a new graph and swaps it in.
//
// Entry states (several entries may share a key; a key resolves to its published entry with
// the largest seq, the earlier one in the list on equal seq):
//   reserved  (published = false)            upsert(.., false)     invisible to search/compact
//   live      (published, not tombstone)     upsert(.., true), publish_pending
//   tombstone (published, tombstone)         tombstone()
// A write reserves before its transaction, publishes after the commit and withdraws on
// failure (PendingVectorGuard), so searches only ever see committed vectors.
//
// Locks and order:
//  - entries_mutex_ (reader-writer) guards entries_. Searches hold the read lock for their
//    whole run and load the cold graph after taking it; compaction installs its graph before
//    it takes the write lock to drop the folded entries, so a search sees each folded entry
//    either in the list or in the graph it loaded.
//  - dirty_mutex_ guards dirty_since_; taken after entries_mutex_ when both are held.
//  - cold_ is a SharedCell: its own lock is held only to copy or replace the pointer,
//    innermost of all.
//  - install_mutex_ serialises every replacement of the cold graph: a compaction holds it from
//    its snapshot to the removal of the folded entries, a rebuild from before it reads the
//    database to its install. Neither can then discard the other's work. Taken before
//    entries_mutex_ and before the writer lock (a rebuild takes it first).
//  - signal_mutex_ guards the compactor wake-up flag.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/shared_cell.hpp"
#include "vector/chunk.hpp"
#include "vector/hnsw.hpp"

namespace velmoradb {

struct DeltaEntry {
  std::string rid;             // record id or chunk key
  std::vector<float> vector;   // empty in an entry created as a tombstone
  double norm = 0.0;
  std::uint64_t seq = 0;
  bool tombstone = false;
  bool published = false;
};

inline constexpr std::size_t kDefaultDeltaMax = 256;
inline constexpr std::uint64_t kDefaultMaxDirtyAgeSecs = 60;
inline constexpr std::uint64_t kBackpressureRetryMs = 50;

// A delta limit setting as the open reads it from the environment: an unsigned decimal integer
// with an optional leading "+"; null, empty or anything else gives `fallback`.
[[nodiscard]] std::uint64_t parse_unsigned_setting(const char* value, std::uint64_t fallback);

class DeltaIndex;

// A fold of a delta running on a thread of its own (DeltaIndex::make_room starts it, so that a
// write goes in beside it). join() waits for it and returns its result (0 when none was
// started, or when DeltaIndex::carry_on took it over); the destructor joins too, dropping the
// result. Join with no engine lock held. One owner: neither copied nor moved.
class BackgroundFold {
 public:
  BackgroundFold() = default;
  BackgroundFold(const BackgroundFold&) = delete;
  BackgroundFold& operator=(const BackgroundFold&) = delete;
  ~BackgroundFold() { (void)join(); }  // waits for the thread; an owner that needs the count joins first
  [[nodiscard]] bool started() const { return state_ != nullptr; }
  [[nodiscard]] Result<std::uint64_t> join();

 private:
  friend class DeltaIndex;
  // Shared by the owner and the fold's thread; guarded by `mutex`.
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;  // the fold's snapshot is taken (or it had nothing to fold)
    bool done = false;
    Result<std::uint64_t> result = std::uint64_t{0};
  };
  // Starts compact() of `index` on a new thread; the index is kept alive until it ends.
  void start(std::shared_ptr<DeltaIndex> index);
  // Returns once the fold holds its snapshot or has ended.
  void wait_until_holding();
  std::shared_ptr<State> state_;
  std::thread thread_;
};

class DeltaIndex : public std::enable_shared_from_this<DeltaIndex> {
 public:
  using Clock = std::chrono::steady_clock;

  // Wraps `graph` as the cold index: empty list, dirty clock unset, nothing in flight. The
  // dimension is the graph's.
  [[nodiscard]] static std::shared_ptr<DeltaIndex> create(HnswIndex graph, std::size_t max_entries,
                                                          std::uint64_t max_dirty_age_secs);

  DeltaIndex(const DeltaIndex&) = delete;
  DeltaIndex& operator=(const DeltaIndex&) = delete;
  // Joins a fold still held by carry_on (it holds the index alive until its work is done, so
  // by the time the last other owner drops the index it has only its thread to end), and logs
  // a failed one.
  ~DeltaIndex();
  // Waits for the fold carry_on holds, if any, and logs a failed one: for a close or a stop,
  // which must not leave a fold running or its failure unsaid.
  void finish_carried();

  // The writes admitted beside a running fold, in multiples of the larger of the limit and one
  // write (has_room).
  static constexpr std::size_t kWritesBesideFold = 4;

  // Appends an entry: true when added, false when this (key, seq) already exists (nothing
  // changes). InvalidInput on a wrong length; Backpressure when the entries not held by a
  // running compaction have reached the limit. A refusal wakes the compactor, and the wake
  // holds until its next wait_for_work (it may be busy compacting now): the refused writer
  // is waiting for exactly that compaction. Thread-safe.
  [[nodiscard]] Result<bool> upsert(std::string_view key, std::span<const float> vector, std::uint64_t seq,
                                    bool published);
  // One entry of reserve_all.
  struct Reservation {
    std::string_view key;
    std::span<const float> vector;
    std::uint64_t seq;
  };
  // Whether a write of `count` new entries would be admitted now: the entries not held by a
  // running compaction leave room for all of them, or there are none and the limit is above 0
  // (a write larger than the limit goes in alone), or a compaction is folding and the entries
  // not held by it, this write's included, stay within kWritesBesideFold times the larger of
  // the limit and this write (the next fold takes them together). So the list holds at most
  // the entries in flight plus kWritesBesideFold times the larger of the limit and one write.
  [[nodiscard]] bool has_room(std::size_t count) const;
  // Appends every item as a reserved entry, all at once under one admission (has_room), or
  // none. Returns nullopt when all were added, or the position of the first item whose (key,
  // seq) exists already (nothing added). InvalidInput on a wrong length; Backpressure when there
  // is no room (the compactor is woken, as a refused upsert wakes it). Thread-safe.
  [[nodiscard]] Result<std::optional<std::size_t>> reserve_all(std::span<const Reservation> items);
  // Makes room for a write of `count` entries by folding the delta, without making the write
  // wait for the fold: when there is no room, a fold starts on a thread of its own (in
  // `fold`) and the call returns as soon as that fold holds what stood in the way (its
  // snapshot is taken: entries in flight do not count against the limit), so the caller's
  // write runs beside it. A fold that holds too little (entries published meanwhile, another
  // compaction in the way) is waited for and followed by another, until the write has room or
  // nothing published is left to fold. So the list holds at most one fold's entries in flight
  // plus the admission of has_room. Errors: those of compact() (a failed fold leaves the list
  // as it was). The caller holds neither the install lock nor the writer lock, and joins
  // `fold` (or hands it to carry_on) with neither held either (the fold takes the install
  // lock, which a rebuild holds while it waits for the writer lock). `fold` must not be
  // running. A fold handed to carry_on earlier that has ended is joined here.
  [[nodiscard]] Status make_room(std::size_t count, BackgroundFold& fold);
  // Leaves the fold that make_room started in `fold` running after the write beside it has
  // ended, held by this index, so that the writer returns without waiting for it: the next
  // writes go in beside it (has_room), and the fold after it takes them together. A fold that
  // has ended by now is joined here; a failed one (the list stays as it was, for the next fold)
  // is logged, WARN "compaction beside a write failed; the next one retries", when it is joined.
  // An earlier fold still held is joined first. `fold` is left empty. Same locking as
  // make_room.
  void carry_on(BackgroundFold& fold);

  // Publishes the first reserved entry of (key, seq); false when there is none.
  bool publish_pending(std::string_view key, std::uint64_t seq);
  // publish_pending for each pair, in one pass over the list under one lock (a batch's pairs
  // one by one cost a walk of the list each, and the list holds several writes beside a
  // running fold); true when every pair had a reserved entry.
  bool publish_pending_all(std::span<const std::pair<std::string, std::uint64_t>> pairs);
  // Removes the first entry of (key, seq) in any state; false when there is none.
  bool withdraw_pending(std::string_view key, std::uint64_t seq);
  // Turns the first live entry of the key with a seq not above `seq` into a tombstone at seq
  // (true), or appends a tombstone entry (false). Never refused.
  bool tombstone(std::string_view key, std::uint64_t seq);

  // At most k records, nearest first, chunk keys folded into their record. InvalidInput
  // "query dimension mismatch: expected {}, got {}" on a wrong length. Thread-safe.
  [[nodiscard]] Result<std::vector<VectorHit>> search(std::span<const float> query, std::size_t k) const;

  // The vector each key resolves to now, exactly as search() sees it: the key's published
  // entry with the largest seq (none when that entry is a tombstone), else the cold graph's
  // live node. For each key in order, appends its dim() values to `values` and pushes their
  // offset into `offsets`, or pushes kNoVector for a key without a live vector (reserved
  // entries are invisible). Returns how many keys were found. Thread-safe.
  static constexpr std::size_t kNoVector = static_cast<std::size_t>(-1);
  std::size_t copy_live_vectors(std::span<const std::string> keys, std::vector<float>& values,
                                std::vector<std::size_t>& offsets) const;
  std::size_t copy_live_vectors(std::span<const std::string_view> keys, std::vector<float>& values,
                                std::vector<std::size_t>& offsets) const;
  // The same resolution without the copy: calls `fn` once with one span per key, in key order,
  // pointing into the index's own storage (an empty span for a key without a live vector; a
  // live vector always has dim() values). The index's read lock is held while `fn` runs, so the
  // spans are valid until it returns; `fn` must not call back into the index, nor take a lock
  // a writer of the index may hold. Thread-safe.
  void visit_live_vectors(std::span<const std::string_view> keys,
                          const std::function<void(std::span<const std::span<const float>>)>& fn) const;

  [[nodiscard]] std::size_t len() const;
  // Live nodes of the cold graph plus every list entry.
  [[nodiscard]] std::uint64_t index_size() const;
  [[nodiscard]] std::size_t dim() const { return dim_; }
  [[nodiscard]] std::size_t delta_max() const { return delta_max_; }
  [[nodiscard]] std::uint64_t in_flight() const { return in_flight_.load(std::memory_order_acquire); }
  [[nodiscard]] std::shared_ptr<const HnswIndex> cold() const;

  // Half the limit reached, or published work older than the dirty-age limit.
  [[nodiscard]] bool compaction_due() const;
  // Folds every published entry into a copy of the cold graph, installs it and drops the
  // folded entries; returns the number of keys applied. An insert error leaves the list and
  // the graph as they were. Takes the install lock: the caller must not hold it.
  [[nodiscard]] Result<std::uint64_t> compact();
  // compact(), calling `on_snapshot` once its entries are in flight (or once it finds nothing
  // to fold), before the fold's expensive part.
  [[nodiscard]] Result<std::uint64_t> compact(const std::function<void()>& on_snapshot);
  // Blocks until the compactor is signalled (true) or the timeout passes (false). A refusal
  // since the last wait counts as a signal, so the wait then returns true at once.
  bool wait_for_work(std::chrono::milliseconds timeout);
  // Ends a wait_for_work that is in progress now (a compactor asked to stop need not sit out
  // its time-out). A call with no waiter does nothing.
  void wake_waiters() { signal_if_waiting(); }

  // Lets go of the graph the last compaction replaced, kept so that the next one can copy into
  // its storage instead of new memory. The compactor calls it when it finds nothing due, so a
  // quiet index does not hold a second graph. Does nothing while a compaction or a rebuild holds
  // the install lock.
  void release_spare();

  // Installs a new cold graph; the list and the dirty clock stay. Takes the install lock.
  void swap_cold(HnswIndex graph);
  // The install lock, for a rebuild that must keep compactions out from before its database
  // read until its install. Take it before the writer lock.
  [[nodiscard]] std::unique_lock<std::mutex> lock_install() { return std::unique_lock<std::mutex>(install_mutex_); }
  // swap_cold for a caller that holds lock_install().
  void swap_cold_holding_install(HnswIndex graph, const std::unique_lock<std::mutex>& install_lock);
  // Test hook: whether another thread holds the install lock now, so that a test can wait for a
  // rebuild to be past its first step. The caller must not hold it.
  [[nodiscard]] bool install_locked_for_test() {
    std::unique_lock<std::mutex> probe(install_mutex_, std::try_to_lock);
    return !probe.owns_lock();
  }

  // Copy of the entries in list order, for checks.
  [[nodiscard]] std::vector<DeltaEntry> entries_snapshot() const;
  [[nodiscard]] std::optional<Clock::time_point> dirty_since() const;
  // Test hook: the monotonic clock of the dirty-age rule. Install before the index is shared.
  void set_clock_for_test(std::function<Clock::time_point()> clock) { clock_ = std::move(clock); }
  // Test hook: runs inside compact() after the snapshot is taken (install lock held, entries
  // lock free), so a test can act while a compaction is in flight.
  void set_compaction_hook_for_test(std::function<void()> hook) { compaction_hook_ = std::move(hook); }
  // Test hook: asked by publish_pending for each key; true loses the reserved entry there (it is
  // removed and the publish reports false), as an entry dropped under the writer would be.
  // Install before the index is shared.
  void set_publish_fault_for_test(std::function<bool(std::string_view key)> hook) { publish_fault_ = std::move(hook); }

 private:
  DeltaIndex(HnswIndex graph, std::size_t max_entries, std::uint64_t max_dirty_age_secs);
  [[nodiscard]] Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }
  void signal_if_waiting();
  // Unlike signal_if_waiting, the flag is set with no waiter too.
  void signal_refusal();
  void note_append(bool was_empty, std::size_t count_after);
  // Joins the fold carry_on holds when it has ended, or also while it runs when `wait`; logs a
  // failed one. The caller holds carried_mutex_.
  void join_carried(bool wait);

  std::size_t dim_;
  std::size_t delta_max_;
  std::chrono::seconds max_dirty_age_;
  std::function<Clock::time_point()> clock_;
  std::function<void()> compaction_hook_;
  std::function<bool(std::string_view)> publish_fault_;

  // The current cold graph. Readers copy the pointer (never holding a lock during a search),
  // so they do not wait for a compaction or a rebuild. Replacements happen under
  // install_mutex_ as well.
  SharedCell<const HnswIndex> cold_;

  mutable std::shared_mutex entries_mutex_;  // guards entries_
  std::vector<DeltaEntry> entries_;

  mutable std::mutex dirty_mutex_;  // guards dirty_since_
  std::optional<Clock::time_point> dirty_since_;

  // Written by compact (snapshot size, then 0), read by upsert's limit check.
  std::atomic<std::uint64_t> in_flight_{0};

  std::mutex install_mutex_;  // serialises cold-graph replacement (see the header comment)
  // The cold graph the last compaction replaced (guarded by install_mutex_). Searches that
  // loaded it may still hold it; once none does, the next compaction copies the current graph
  // over it.
  std::shared_ptr<const HnswIndex> spare_;

  // The fold carry_on holds: its state and thread, empty when none. Guarded by carried_mutex_,
  // which the fold's own thread never takes.
  std::mutex carried_mutex_;
  std::shared_ptr<BackgroundFold::State> carried_state_;
  std::thread carried_thread_;

  // guards waiters_ and signalled_; signalled_ is set with no waiter only by a refusal.
  std::mutex signal_mutex_;
  std::condition_variable signal_cv_;
  int waiters_ = 0;
  bool signalled_ = false;
};

// DeltaIndex::search with the chunk indexes dropped: (record id, distance) pairs.
[[nodiscard]] Result<std::vector<std::pair<std::string, double>>> search_vectors(const DeltaIndex& index,
                                                                                 std::span<const float> query,
                                                                                 std::size_t k);

// Carries the reserve / publish / withdraw protocol of one write. Single-record form: the
// record key (already reserved by the caller), the chunk keys reserved after it, one seq, and
// an optional counter raised once on publication. Batch form: (key, seq) pairs reserved
// through reserve(). On destruction: Reserved withdraws every key (record key first), Committed
// publishes as publish() would, Published does nothing. Every call goes to the DeltaIndex the
// guard was made on, even when a newer search state has been installed since.
class PendingVectorGuard {
 public:
  enum class GuardState : std::uint8_t { Reserved = 0, Committed = 1, Published = 2 };

  [[nodiscard]] static PendingVectorGuard create(std::shared_ptr<DeltaIndex> index, std::string rid,
                                                 std::uint64_t seq, std::atomic<std::uint64_t>* counter = nullptr);
  [[nodiscard]] static PendingVectorGuard create_batch(std::shared_ptr<DeltaIndex> index, std::size_t capacity);

  PendingVectorGuard(PendingVectorGuard&& o) noexcept;
  PendingVectorGuard& operator=(PendingVectorGuard&&) = delete;
  PendingVectorGuard(const PendingVectorGuard&) = delete;
  PendingVectorGuard& operator=(const PendingVectorGuard&) = delete;
  ~PendingVectorGuard();

  // Single form: a chunk key the caller reserved at the guard's seq.
  void add_chunk_key(std::string key);
  // Batch form: reserves every (key, vector, seq) unpublished at once (DeltaIndex::reserve_all)
  // and remembers the pairs; on a refusal nothing is reserved. InvalidInput as reserve() gives
  // it for a pair that exists; Backpressure and InvalidInput of reserve_all pass through.
  [[nodiscard]] Status reserve_all(std::span<const DeltaIndex::Reservation> items);
  // Batch form: reserves (key, vector, seq) unpublished and remembers the pair. InvalidInput
  // "freshly minted rid {} already present in the delta at seq {} — engine invariant violation"
  // when the pair exists; upsert errors pass through.
  [[nodiscard]] Status reserve(std::string key, std::span<const float> vector, std::uint64_t seq);
  // The write's transaction committed: from now on dropping the guard publishes.
  void mark_committed() {
    if (state_ == GuardState::Reserved) state_ = GuardState::Committed;
  }
  // Publishes every remembered key: true only when every one was published (the record key
  // and its chunk keys; every pair of a batch). A second call does nothing and returns true.
  bool publish();
  [[nodiscard]] GuardState state() const { return state_; }

 private:
  PendingVectorGuard(std::shared_ptr<DeltaIndex> index, bool batch) : index_(std::move(index)), batch_(batch) {}
  void withdraw_all();

  std::shared_ptr<DeltaIndex> index_;
  bool batch_;
  GuardState state_ = GuardState::Reserved;
  std::string rid_;
  std::vector<std::string> chunk_keys_;
  std::uint64_t seq_ = 0;
  std::atomic<std::uint64_t>* counter_ = nullptr;
  std::vector<std::pair<std::string, std::uint64_t>> pairs_;
};

// The compactor thread: on each turn it asks `source` for the current DeltaIndex (null means
// the engine is gone and the thread ends), compacts when compaction is due, then waits at
// most `wait` for the delta's signal. The stop flag is read between turns, so stop() returns
// after the running turn (at most one wait) ends.
// One turn of a compactor thread (this class's and the engine workers' alike): folds the delta
// when a compaction is due, logging a failure or what was folded, then waits up to `wait` for
// more work.
void compactor_turn(DeltaIndex& index, std::chrono::milliseconds wait);

class Compactor {
 public:
  using IndexSource = std::function<std::shared_ptr<DeltaIndex>()>;

  explicit Compactor(IndexSource source, std::chrono::milliseconds wait = std::chrono::milliseconds(250));
  Compactor(const Compactor&) = delete;
  Compactor& operator=(const Compactor&) = delete;
  ~Compactor() { stop(); }

  // Starts the thread (named "velmoradb-compactor", cut to the platform's name limit). A
  // second start while running does nothing.
  void start();
  // Sets the stop flag and joins the thread. Idempotent.
  void stop();
  [[nodiscard]] bool running() const { return thread_.joinable(); }

 private:
  static void run(IndexSource source, std::shared_ptr<std::atomic<bool>> stop, std::chrono::milliseconds wait);

  IndexSource source_;
  std::chrono::milliseconds wait_;
  std::shared_ptr<std::atomic<bool>> stop_;  // written by stop(), read by the thread each turn
  std::thread thread_;
};

}  // namespace velmoradb
