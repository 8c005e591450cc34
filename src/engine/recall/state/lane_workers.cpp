#include "engine/recall/state/lane_workers.hpp"

#include "base/threads.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>
#include <utility>

namespace velmoradb {

namespace lane_detail {

struct TaskState {
  std::function<void()> work;  // run once, by a worker or inline; emptied afterwards
  bool ran_inline = false;     // fixed before the state is shared with a worker
  // Set by whichever thread begins the work (its worker, or a waiter that takes it back): that
  // thread alone runs and finishes it.
  std::atomic<bool> begun{false};

  // Whether this thread is the one to run the work.
  bool begin() noexcept { return !begun.exchange(true, std::memory_order_acq_rel); }

  std::mutex mu;  // guards done and error
  std::condition_variable done_cv;
  bool done = false;
  std::exception_ptr error;  // what the work threw; handed to the first wait

  // Runs the work; what it captured goes before the waiter is let go (finish).
  void execute() noexcept {
    try {
      work();
    } catch (...) {
      thrown = std::current_exception();
    }
    work = nullptr;
  }
  void finish() noexcept {
    std::lock_guard lock(mu);
    error = std::move(thrown);
    done = true;
    done_cv.notify_all();
  }
  void run() noexcept {
    execute();
    finish();
  }

 private:
  std::exception_ptr thrown;  // between execute and finish
};

}  // namespace lane_detail

namespace {

constexpr const char* kThreadName = "velmoradb-lane";  // within Linux's 15 bytes

std::atomic<bool> g_hold_tasks_for_test{false};

}  // namespace

struct LaneWorkers::Worker {
  std::thread thread;
  std::condition_variable wake_cv;                 // a task arrived, or stop
  std::shared_ptr<lane_detail::TaskState> task;   // guarded by LaneWorkers::mu_
};

LaneTask& LaneTask::operator=(LaneTask&& other) noexcept {
  if (this != &other) {
    wait_quietly();
    state_ = std::move(other.state_);
  }
  return *this;
}

LaneTask::~LaneTask() { wait_quietly(); }

void LaneTask::wait_quietly() noexcept {
  if (!state_) return;
  std::unique_lock lock(state_->mu);
  state_->done_cv.wait(lock, [&] { return state_->done; });
}

Status LaneTask::wait() noexcept {
  if (!state_) return {};
  std::exception_ptr thrown;
  {
    std::unique_lock lock(state_->mu);
    state_->done_cv.wait(lock, [&] { return state_->done; });
    thrown = std::exchange(state_->error, nullptr);
  }
  return converted(std::move(thrown));
}

Status LaneTask::run_here_or_wait() noexcept {
  if (state_ && state_->begin()) state_->run();
  return wait();
}

Status LaneTask::converted(std::exception_ptr thrown) noexcept {
  if (!thrown) return {};
  try {
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception& ex) {
      return fail(err::database(std::string("recall lane work failed: ") + ex.what()));
    } catch (...) {
      return fail(err::database("recall lane work failed: an exception of unknown type"));
    }
  } catch (...) {
    // Out of memory while building the message: an error without one still fails the stage.
    return fail(EngineError{ErrorKind::Database, {}});
  }
}

bool LaneTask::ran_inline() const { return state_ && state_->ran_inline; }

bool spare_core_for_lanes(std::optional<double> load_average, unsigned hardware_threads) {
  if (!load_average) return true;
  return *load_average + 1.0 <= static_cast<double>(hardware_threads);
}

LaneWorkers::LaneWorkers(std::size_t max_workers) : max_workers_(max_workers) { workers_.reserve(max_workers_); }

LaneWorkers::~LaneWorkers() { stop(); }

std::size_t LaneWorkers::default_worker_cap() {
  const std::size_t hw = std::thread::hardware_concurrency();
  return std::min(kMaxWorkers, hw / 2);
}

bool LaneWorkers::hand_over(const std::shared_ptr<lane_detail::TaskState>& state) {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  if (!idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    w->task = state;
    w->wake_cv.notify_one();
    return true;
  }
  if (workers_.size() >= max_workers_) return false;
  auto w = std::make_unique<Worker>();
  w->task = state;
  Worker& ref = *w;
  try {
    ref.thread = start_named_thread(kThreadName, [this, &ref] { run(ref); });
  } catch (const std::system_error&) {
    return false;  // no thread to be had now; a later task tries again
  }
  workers_.push_back(std::move(w));  // reserved up to the cap: cannot throw
  return true;
}

LaneTask LaneWorkers::start(std::function<void()> work) {
  auto state = std::make_shared<lane_detail::TaskState>();
  state->work = std::move(work);
  if (hand_over(state)) return LaneTask(std::move(state));
  state->ran_inline = true;
  (void)state->begin();  // not shared: this thread is the one
  state->run();
  return LaneTask(std::move(state));
}

std::optional<LaneTask> LaneWorkers::try_start(std::function<void()> work) {
  auto state = std::make_shared<lane_detail::TaskState>();
  state->work = std::move(work);
  if (!hand_over(state)) return std::nullopt;
  return LaneTask(std::move(state));
}

void LaneWorkers::run(Worker& w) {
  std::unique_lock lock(mu_);
  for (;;) {
    w.wake_cv.wait(lock, [&] { return w.task != nullptr || stopped_; });
    if (w.task) {
      std::shared_ptr<lane_detail::TaskState> task = std::move(w.task);
      w.task = nullptr;
      lock.unlock();
      while (g_hold_tasks_for_test.load(std::memory_order_acquire) && !task->begun.load(std::memory_order_acquire))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // A waiter that took the task back runs and finishes it itself.
      const bool runs = task->begin();
      if (runs) task->execute();
      // Idle again before the waiter hears of the end, so that its next task finds this
      // worker rather than starting another.
      lock.lock();
      if (!stopped_) idle_.push_back(&w);
      lock.unlock();
      if (runs) task->finish();
      task.reset();
      lock.lock();
      continue;
    }
    return;  // stopped, and no task held
  }
}

void LaneWorkers::stop() {
  std::lock_guard joining(join_mu_);
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    idle_.clear();
    for (const auto& w : workers_) w->wake_cv.notify_one();
  }
  // No worker is added once stopped_ is set, so workers_ can be walked without the lock.
  for (const auto& w : workers_)
    if (w->thread.joinable()) w->thread.join();
}

void LaneWorkers::hold_tasks_for_test(bool on) { g_hold_tasks_for_test.store(on, std::memory_order_release); }

std::size_t LaneWorkers::threads() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

}  // namespace velmoradb
