// The closing writes of a recall (its impressions, the reinforcement of what it served and its
// query demand), taken off the caller's path: the recall updates the metadata cache at once,
// builds the rows it would write and queues them; one background thread applies the queue, in
// order, several recalls per transaction when they queue up.
//
// What must stay true:
// - Nobody observes the queue through the engine: every writer-lock holding and every read
//   connection handed out applies what is queued first (VelmoraDB::lock_writer and read_conn),
//   except the holdings of a recall itself (inside a DeferClosingWrites scope), whose reads do
//   not depend on these rows. The one column a recall reads back, access_count for the age
//   note, it reads as the stored value plus pending_increments.
// - Batches apply in queue order, and a recall queues its reinforcement in the same critical
//   section that reads and updates the cached half-lives: the database receives the values the
//   cache went through, in that order.
// - `outstanding` counts batches queued and not yet applied; it drops only after the batch's
//   transaction ended, under the writer lock, so a thread that sees 0 sees the rows.
// - `commit_seq` is odd while a pass's rows may be in the database and still counted as
//   pending: a recall reading access counts through a read connection checks it around its
//   reads, and reads under the writer lock when it changed.
// - At most kMaxQueuedBatches are queued: a recall that finds the queue full applies it itself
//   before queuing more.
// - The thread stops only after its last pass; the close and the destructor apply whatever is
//   still queued before the writer closes.
//
// States of the thread: Idle (not started) -> Running (started by the first queued batch; it
// applies the queue when woken, or kLinger after the queue became non-empty) -> Stopped
// (final; later batches are applied by the barriers and the close).
//
// Lock order: the writer lock, then mu_; mu_, then the metadata cache's lock (queuing a
// reinforcement). mu_ is never held while applying, and no work runs under it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"

namespace velmoradb {

struct VelmoraDB;
class WriterGuard;
class RecordMetaCache;

// One row of recall_impressions, its values taken at serving time.
struct ImpressionRow {
  std::string rid;
  std::int64_t rank = 0;
  double f_similarity = 0.0;
  double f_decay = 0.0;
  double f_recency = 0.0;
  double f_importance = 0.0;
  double f_valence = 0.0;
  bool keyword_boosted = false;
  double score = 0.0;
};

// The impressions of one recall: one episode, its rows in result order.
struct ImpressionBatch {
  std::string episode_id;
  std::int64_t weight_generation = 0;
  std::optional<std::string> ns;
  std::string query_hash;
  double created_at = 0.0;
  std::vector<ImpressionRow> rows;
};

// The reinforcement of one recall's served records: the new values, already in the cache.
struct ReinforceBatch {
  double now = 0.0;
  std::int64_t generation = 0;  // the search state's, for the op-log rows
  std::vector<std::string> rids;
  std::vector<double> half_lives;  // one per rid
};

// The demand upsert of one recall.
struct DemandRow {
  std::string bucket;
  std::string query_norm;
  std::string query_text;
  double top_score = 0.0;
  std::int64_t results = 0;
  double now = 0.0;
};

struct ClosingBatch {
  std::optional<ImpressionBatch> impressions;
  std::optional<ReinforceBatch> reinforce;
  std::optional<DemandRow> demand;
};

// While one lives on a thread, that thread's writer holdings and read connections leave the
// queue as it is. For a recall's own work (also on the lane workers it hands work to).
class DeferClosingWrites {
 public:
  DeferClosingWrites();
  ~DeferClosingWrites();
  DeferClosingWrites(const DeferClosingWrites&) = delete;
  DeferClosingWrites& operator=(const DeferClosingWrites&) = delete;
  [[nodiscard]] static bool active();
};

class ClosingWrites {
 public:
  // Enough for a few recalls to overlap the writer's pass; small enough that a barrier that
  // finds the queue full applies only a few milliseconds of rows, at a few kilobytes held.
  static constexpr std::size_t kMaxQueuedBatches = 32;
  // wake() lets the thread run only once this many batches (eight recalls) are queued: each
  // commit makes every read connection drop its page cache, and writes the pages the rows
  // share (the op-log's and the impressions' last leaves and their indexes) again, for the
  // checkpoint to copy once more; fewer, larger transactions write fewer pages per recall and
  // leave the recalls' reads warm more often.
  static constexpr std::size_t kWakeBatches = 16;
  // How long queued rows wait for a wake before the thread applies them anyway: about eight
  // settled recalls of a large store, so that the wake, not the clock, starts most passes.
  static constexpr std::chrono::milliseconds kLinger{40};

  ClosingWrites() = default;
  ClosingWrites(const ClosingWrites&) = delete;
  ClosingWrites& operator=(const ClosingWrites&) = delete;
  ~ClosingWrites();

  // The background pass: takes the writer lock (which applies the queue). Set once, before
  // the first push.
  void set_pass(std::function<void()> pass);
  // What applies the queue with the writer held is the engine's installed call
  // (VelmoraDB::InstalledCalls::apply_closing_writes), which every writer holding outside a
  // DeferClosingWrites scope runs when something is outstanding (VelmoraDB::lock_writer).

  // Queues a batch; the thread applies it on wake() or kLinger after the queue filled.
  void push(ClosingBatch batch);
  // The same, after computing the reinforcement of `rids` from their cached half-lives and
  // updating the cache with it, inside the same critical section.
  void push_reinforced(ClosingBatch batch, RecordMetaCache& cache, std::span<const std::string> rids, double now,
                       std::int64_t generation);
  // Lets the thread apply what is queued now, when at least kWakeBatches are. A recall calls it
  // once its setup is done, so that the pass overlaps the recall's searches and is over before
  // its hydration: a pass that commits between hydration and the age notes makes the notes read
  // again under the writer lock instead of on a read connection.
  void wake();

  [[nodiscard]] bool full() const;
  [[nodiscard]] std::uint64_t outstanding() const { return outstanding_.load(std::memory_order_acquire); }
  // Everything queued, in order; the caller holds the writer lock and calls finished() after.
  [[nodiscard]] std::deque<ClosingBatch> take_all();
  void finished(const std::deque<ClosingBatch>& applied);
  // Reinforcements queued or being applied for each rid (0 when none), under mu_.
  [[nodiscard]] std::vector<std::int64_t> pending_increments(std::span<const std::string> rids) const;
  // Odd from just before a pass commits until finished() has dropped its pending counts, even
  // otherwise. A reader that reads the stored access counts and pending_increments between two
  // loads that give the same even value has a pair that agrees: no pass committed in between.
  [[nodiscard]] std::uint64_t commit_seq() const { return commit_seq_.load(std::memory_order_acquire); }
  // The pass, with the writer held (its guard), just before its commit.
  void committing(WriterGuard& /*writer*/) { commit_seq_.fetch_add(1, std::memory_order_acq_rel); }

  // Lets the thread end its pass, then joins it; later pushes start no thread. Idempotent. The
  // caller holds no engine lock.
  void stop();

 private:
  void enqueue_locked(ClosingBatch batch);  // starts the thread the first time
  void run();

  std::function<void()> pass_;
  mutable std::mutex mu_;  // guards queue_, pending_, wake_, stopped_, thread_
  std::condition_variable cv_;
  std::deque<ClosingBatch> queue_;
  std::unordered_map<std::string, std::int64_t> pending_;  // rid -> reinforcements not yet applied
  bool wake_ = false;
  std::chrono::steady_clock::time_point first_queued_at_{};  // when the queue last became non-empty
  bool stopped_ = false;
  std::thread thread_;
  // Written under mu_ by push (up) and finished (down); read by the barriers without a lock.
  std::atomic<std::uint64_t> outstanding_{0};
  // Written by the writer's holder only (committing, finished); read without a lock.
  std::atomic<std::uint64_t> commit_seq_{0};
};

}  // namespace velmoradb
