#include "engine/recall/state/closing_writes_queue.hpp"

#include <exception>
#include <utility>

#include "base/threads.hpp"
#include "engine/index/state/cache.hpp"

// Per-thread state: t_defer_depth, how many DeferClosingWrites scopes are alive on this thread
// (while one is, this thread's writer holdings and read connections leave the queue as it is).
// A recall opens one on its own thread and one in each task it hands a lane worker; the count
// goes back to 0 as the scopes end, so nothing is kept. Per thread because the exemption is for
// the recall's own work: another thread that takes the writer meanwhile still applies the queue.
namespace velmoradb {
namespace {

constexpr const char* kThreadName = "velmoradb-close";  // within Linux's 15 bytes

thread_local int t_defer_depth = 0;  // DeferClosingWrites scopes alive on this thread

}  // namespace

DeferClosingWrites::DeferClosingWrites() { ++t_defer_depth; }
DeferClosingWrites::~DeferClosingWrites() { --t_defer_depth; }
bool DeferClosingWrites::active() { return t_defer_depth > 0; }

ClosingWrites::~ClosingWrites() { stop(); }

void ClosingWrites::set_pass(std::function<void()> pass) {
  std::lock_guard lock(mu_);
  pass_ = std::move(pass);
}

void ClosingWrites::push(ClosingBatch batch) {
  std::lock_guard lock(mu_);
  enqueue_locked(std::move(batch));
}

void ClosingWrites::push_reinforced(ClosingBatch batch, RecordMetaCache& cache, std::span<const std::string> rids,
                                    double now, std::int64_t generation) {
  std::lock_guard lock(mu_);
  if (!rids.empty()) {
    ReinforceBatch r;
    r.now = now;
    r.generation = generation;
    r.rids.assign(rids.begin(), rids.end());
    r.half_lives = reinforced_half_lives(cache, rids);
    // The cache takes the new values now, so the next recall scores and reinforces from them
    // while the rows are still queued. Should the batch fail, the cache stays ahead of the
    // database for these records until reopen: the pass reports each record and marks the
    // engine degraded.
    for (std::size_t idx = 0; idx < r.rids.size(); ++idx) {
      cache.reinforce(r.rids[idx], now, r.half_lives[idx]);
      ++pending_[r.rids[idx]];
    }
    batch.reinforce = std::move(r);
  }
  if (!batch.impressions && !batch.reinforce && !batch.demand) return;
  enqueue_locked(std::move(batch));
}

void ClosingWrites::enqueue_locked(ClosingBatch batch) {
  const bool was_empty = queue_.empty();
  queue_.push_back(std::move(batch));
  outstanding_.fetch_add(1, std::memory_order_release);
  if (was_empty) first_queued_at_ = std::chrono::steady_clock::now();
  if (!thread_.joinable() && !stopped_ && pass_) {
    try {
      thread_ = start_named_thread(kThreadName, [this] { run(); });
    } catch (const std::exception&) {
      // No thread: the barriers and the close apply the queue instead.
      return;
    }
  }
  if (was_empty) cv_.notify_one();  // the thread starts its kLinger wait
}

void ClosingWrites::wake() {
  std::lock_guard lock(mu_);
  if (queue_.size() < kWakeBatches) return;
  wake_ = true;
  cv_.notify_one();
}

bool ClosingWrites::full() const {
  std::lock_guard lock(mu_);
  return queue_.size() >= kMaxQueuedBatches;
}

std::deque<ClosingBatch> ClosingWrites::take_all() {
  std::lock_guard lock(mu_);
  return std::exchange(queue_, {});
}

void ClosingWrites::finished(const std::deque<ClosingBatch>& applied) {
  if (applied.empty()) return;
  std::lock_guard lock(mu_);
  for (const ClosingBatch& b : applied) {
    if (!b.reinforce) continue;
    for (const std::string& rid : b.reinforce->rids)
      if (auto it = pending_.find(rid); it != pending_.end() && --it->second <= 0) pending_.erase(it);
  }
  // The pending counts now agree with the database again.
  if (commit_seq_.load(std::memory_order_relaxed) % 2 == 1) commit_seq_.fetch_add(1, std::memory_order_release);
  outstanding_.fetch_sub(applied.size(), std::memory_order_release);
}

std::vector<std::int64_t> ClosingWrites::pending_increments(std::span<const std::string> rids) const {
  std::vector<std::int64_t> out(rids.size(), 0);
  std::lock_guard lock(mu_);
  if (pending_.empty()) return out;
  for (std::size_t idx = 0; idx < rids.size(); ++idx)
    if (auto it = pending_.find(rids[idx]); it != pending_.end()) out[idx] = it->second;
  return out;
}

void ClosingWrites::stop() {
  std::thread thread;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    thread = std::move(thread_);
  }
  cv_.notify_all();
  if (thread.joinable()) thread.join();
}

void ClosingWrites::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
    if (stopped_) return;  // what is left is applied by the close or the next barrier
    if (!wake_) {
      cv_.wait_until(lock, first_queued_at_ + kLinger, [this] { return stopped_ || wake_ || queue_.empty(); });
      if (stopped_) return;
      if (queue_.empty()) continue;  // a barrier applied it meanwhile
    }
    wake_ = false;
    lock.unlock();
    try {
      pass_();
    } catch (const std::exception&) {
      // Out of memory while applying: the pass marked what it lost, the thread goes on.
    }
    lock.lock();
  }
}

}  // namespace velmoradb
