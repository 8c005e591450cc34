// A few threads that a recall hands pool-free lane work to, so that it runs beside the lanes
// the caller runs itself (the full-text lane's collection and the claims lane's reads, each
// with the admission of what it found, and the mounted packs' searches, beside the vector
// search and the vector and fallback lanes).
//
// States: Idle (no thread yet) -> Running (threads started one at a time, each the first time
// a task finds no idle one, up to the cap) -> Stopped (final; every later task runs inline).
//
// What must stay true:
// - A task runs once, on the thread that begins it: its worker, or a caller that reaches
//   LaneTask::run_here_or_wait before the worker has begun it.
// - A task handed to a worker always runs to its end, also when stop() comes first: a worker
//   ends only once it holds no task, and stop() joins every worker. So LaneTask::wait always
//   returns, and a task never outlives the LaneTask that waits for it.
// - Work goes only to an idle worker. With none idle (all busy, the cap reached, a thread that
//   could not start, or stopped), start() runs the work inline on the caller's thread before it
//   returns: many recalling threads never queue behind one worker.
// - The caller waits (LaneTask::wait, or its destructor) holding nothing the work may take:
//   not the writer lock (which also stands in for the read pool when the pool is empty), a read
//   connection, or the metadata cache's, the mirror's or the graph's locks. Callers that hold
//   the writer lock must not hand work over at all (see VelmoraDB::holds_writer).
// - Thread-local state stays on its thread: work that runs on a worker sees the worker's own
//   thread-locals (per-thread scratch is per worker), never the caller's.
//
// Lock order: join_mu_ before mu_; mu_ is a leaf and no work runs under either.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.hpp"

namespace velmoradb {

namespace lane_detail {
struct TaskState;
}

// The handle of one task. Waiting is idempotent; the destructor waits too (without rethrowing),
// so every early return of the caller leaves no work running on a worker.
class LaneTask {
 public:
  LaneTask() = default;
  explicit LaneTask(std::shared_ptr<lane_detail::TaskState> state) : state_(std::move(state)) {}
  LaneTask(LaneTask&&) noexcept = default;
  LaneTask& operator=(LaneTask&& other) noexcept;
  LaneTask(const LaneTask&) = delete;
  LaneTask& operator=(const LaneTask&) = delete;
  ~LaneTask();

  // Blocks until the work has run. An exception the work threw comes back once, converted:
  // Database "database error: recall lane work failed: {what}" (a second wait succeeds). Never
  // throws, so a recall stage that waits gets an error it reports like any other.
  [[nodiscard]] Status wait() noexcept;
  // As wait(), but work its worker has not begun yet (the worker still waiting for a core, on a
  // machine busier than its load figure said) is taken back and run here, on the caller's
  // thread, with the caller's thread-locals: the caller never sleeps on a worker that has not
  // started. For work that may run on either thread; the worker then finds nothing to do.
  [[nodiscard]] Status run_here_or_wait() noexcept;
  // Whether the work ran on the caller's thread inside LaneWorkers::start.
  [[nodiscard]] bool ran_inline() const;

 private:
  void wait_quietly() noexcept;
  // The work's exception as wait() gives it (success for none).
  [[nodiscard]] static Status converted(std::exception_ptr thrown) noexcept;
  std::shared_ptr<lane_detail::TaskState> state_;
};

// Whether work handed beside the caller would find a core of its own: true where the platform
// gives no load figure (`load_average` nullopt), else only when the figure (the recall gives
// current_load(): the busier of the one-minute load and the threads runnable now) leaves a
// whole hardware thread spare. On a machine with none, a worker only queues for the cores the
// caller and everyone else are already waiting for: the caller's wait grows by the queueing and
// the handover costs CPU on top, so there the work runs inline. Pure.
[[nodiscard]] bool spare_core_for_lanes(std::optional<double> load_average, unsigned hardware_threads);

class LaneWorkers {
 public:
  // At most this many threads, and no more than half the machine's hardware threads (none on a
  // machine of one: there, work beside the caller only takes turns with it).
  static constexpr std::size_t kMaxWorkers = 4;
  [[nodiscard]] static std::size_t default_worker_cap();

  explicit LaneWorkers(std::size_t max_workers = default_worker_cap());
  LaneWorkers(const LaneWorkers&) = delete;
  LaneWorkers& operator=(const LaneWorkers&) = delete;
  ~LaneWorkers();

  // Hands `work` to an idle worker, starting one when none is idle and the cap allows; else
  // runs it inline before returning. An exception of the work is kept for LaneTask::wait.
  [[nodiscard]] LaneTask start(std::function<void()> work);
  // The same, but nothing runs when no worker can take the work: for work that is worth doing
  // only beside the caller (the caller then does its own cheaper form of it).
  [[nodiscard]] std::optional<LaneTask> try_start(std::function<void()> work);
  // Lets every worker finish the task it holds, then joins them all. Idempotent; callable while
  // tasks run (their waits return once they end). Not from a worker's own task.
  void stop();

  // Threads started so far (for tests).
  [[nodiscard]] std::size_t threads() const;
  // Test seam: while set, a worker handed a task holds it unbegun until cleared.
  static void hold_tasks_for_test(bool on);

 private:
  struct Worker;
  // Gives the task to an idle or a new worker; false when none can take it.
  bool hand_over(const std::shared_ptr<lane_detail::TaskState>& state);
  void run(Worker& w);

  const std::size_t max_workers_;
  std::mutex join_mu_;  // held by stop() for its joins, so that two stops never join one thread
  mutable std::mutex mu_;  // guards workers_ (appended to only before stopped_), idle_, stopped_, each Worker's task
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<Worker*> idle_;  // workers waiting for a task
  bool stopped_ = false;
};

}  // namespace velmoradb
