#include "engine/recall/closing_writes.hpp"

#include <exception>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/diag.hpp"
#include "base/threads.hpp"
#include "engine/index/cache.hpp"
#include "engine/recall/demand.hpp"
#include "engine/engine.hpp"
#include "engine/recall/recall_internal.hpp"

// Per-thread state: t_defer_depth, how many DeferClosingWrites scopes are alive on this thread
// (while one is, taking the writer lock does not apply the queue); it goes back to 0 as the
// scopes end, so nothing is kept.
namespace velmoradb {
namespace {

constexpr const char* kTarget = "velmoradb::engine::recall";
constexpr const char* kThreadName = "velmoradb-close";  // within Linux's 15 bytes

thread_local int t_defer_depth = 0;  // DeferClosingWrites scopes alive on this thread

void warn_reinforce_failed(const std::string& rid, const EngineError& error) {
  diag::emit(diag::Level::Warn, kTarget, "reinforce failed; recall unaffected",
             {diag::f("rid", rid), diag::f("error", error.message)});
}

void fail_every_reinforcement(const std::deque<ClosingBatch>& batches, const EngineError& error) {
  for (const ClosingBatch& b : batches)
    if (b.reinforce)
      for (const std::string& rid : b.reinforce->rids) warn_reinforce_failed(rid, error);
}

std::size_t reinforcement_count(const std::deque<ClosingBatch>& batches) {
  std::size_t n = 0;
  for (const ClosingBatch& b : batches)
    if (b.reinforce) n += b.reinforce->rids.size();
  return n;
}

// The cache took these reinforcements when they were queued and cannot give them back (later
// recalls went on from the new values), so it stays ahead of the file: the engine says so until
// reopen. `reinforcements` counts the records whose UPDATE is not in the database.
void report_cache_ahead(VelmoraDB& e, std::size_t batches, std::size_t reinforcements, std::string_view why,
                        std::optional<int> sqlite_code) {
  diag::Fields fields{diag::f("batches", batches), diag::f("reinforcements", reinforcements)};
  if (sqlite_code) fields.push_back(diag::f("sqlite_code", sqlite_code_name(*sqlite_code)));
  diag::emit(diag::Level::Error, kTarget, "closing writes lost; cache ahead of the database until reopen",
             std::move(fields));
  e.degraded.mark(DegradedCause::ClosingWrites,
                  fmt::format("recall closing writes lost ({}): cached access counts and half-lives are ahead of "
                              "the database until reopen",
                              why));
}

struct FailedReinforcement {
  const std::string* rid;
  EngineError error;
  bool stored;  // the UPDATE ran (only its op-log row failed): the row agrees with the cache
};

// The batches in one transaction, each step keeping the failure rules it has on its own.
// `ended_by` is the failure after which SQLite had given the transaction up, when one did.
Status write_batches(VelmoraDB& e, WriterGuard& w, const std::deque<ClosingBatch>& batches,
                     std::vector<FailedReinforcement>& failed, std::optional<EngineError>& ended_by) {
  auto txn = Transaction::begin(*w);
  if (!txn) return std::unexpected(txn.error());
  auto note = [&](const Status& st) {
    if (!st && !ended_by && !w->in_transaction()) ended_by = st.error();
  };
  // Each statement that fails undoes only itself, so each step keeps the failure rules it has
  // on its own: impressions stop at their first failing row and demand errors are dropped,
  // while a failed reinforcement is reported and the next one runs.
  for (const ClosingBatch& b : batches) {
    if (!w->in_transaction()) break;  // SQLite gave the transaction up; the commit fails below
    if (b.impressions) note(insert_impressions(w, *b.impressions));
    if (b.reinforce) {
      const ReinforceBatch& r = *b.reinforce;
      for (std::size_t idx = 0; idx < r.rids.size() && w->in_transaction(); ++idx) {
        bool updated = false;
        Status st = reinforce_row(e, w, r.rids[idx], r.half_lives[idx], r.now, r.generation, updated);
        note(st);
        if (!st) failed.push_back({&r.rids[idx], st.error(), updated});
      }
    }
    if (b.demand && w->in_transaction()) note(insert_demand(w, *b.demand));
  }
  e.closing_writes.committing(w);
  return txn->commit();
}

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

void apply_closing_writes(VelmoraDB& e, WriterGuard& w) {
  if (e.closing_writes.outstanding() == 0) return;
  const std::deque<ClosingBatch> batches = e.closing_writes.take_all();
  if (batches.empty()) return;
  // However this ends, the batches are off the queue and their pending counts go: what did not
  // reach the database is reported below, and the stored values stand.
  struct Finish {
    ClosingWrites& cw;
    const std::deque<ClosingBatch>& batches;
    ~Finish() { cw.finished(batches); }
  } finish{e.closing_writes, batches};

  std::vector<FailedReinforcement> failed;
  std::optional<EngineError> ended_by;
  Status written;
  try {
    written = write_batches(e, w, batches, failed, ended_by);
  } catch (const std::exception& ex) {
    // The transaction rolled back on the way out: none of the batches' rows are stored.
    try {
      report_cache_ahead(e, batches.size(), reinforcement_count(batches), ex.what(), std::nullopt);
    } catch (...) {
      // Out of memory while reporting too: the exception below still tells the caller.
    }
    throw;
  }
  if (!written) {
    fail_every_reinforcement(batches, written.error());
    const EngineError& cause = ended_by ? *ended_by : written.error();
    if (const std::size_t lost = reinforcement_count(batches); lost > 0)
      report_cache_ahead(e, batches.size(), lost, cause.message, cause.sqlite_code);
    return;
  }
  std::size_t unstored = 0;
  const EngineError* first_unstored = nullptr;
  for (const FailedReinforcement& f : failed) {
    warn_reinforce_failed(*f.rid, f.error);
    if (f.stored) continue;
    if (unstored++ == 0) first_unstored = &f.error;
  }
  if (first_unstored != nullptr)
    report_cache_ahead(e, batches.size(), unstored, first_unstored->message, first_unstored->sqlite_code);
}

}  // namespace velmoradb
