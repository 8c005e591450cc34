#include "engine/recall/state/lane_workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <stdexcept>
#include <thread>

namespace velmoradb {
namespace {

using namespace std::chrono_literals;

// A task that holds its worker until released.
struct Gate {
  std::promise<void> entered_p;
  std::shared_future<void> entered = entered_p.get_future().share();
  std::promise<void> release_p;
  std::shared_future<void> release = release_p.get_future().share();
  std::function<void()> work() {
    return [this] {
      entered_p.set_value();
      release.wait();
    };
  }
};

TEST(LaneWorkers, RunsWorkOnAWorkerAndReusesIt) {
  LaneWorkers workers(2);
  for (int round = 0; round < 3; ++round) {
    std::thread::id ran_on;
    LaneTask task = workers.start([&] { ran_on = std::this_thread::get_id(); });
    ASSERT_TRUE(task.wait());
    EXPECT_FALSE(task.ran_inline());
    EXPECT_NE(ran_on, std::this_thread::get_id());
  }
  EXPECT_EQ(workers.threads(), 1U);  // an idle worker is handed the next task
}

TEST(LaneWorkers, RunsInlineWhenNoWorkerIsIdle) {
  LaneWorkers workers(1);
  Gate gate;
  LaneTask held = workers.start(gate.work());
  gate.entered.wait();
  std::thread::id ran_on;
  LaneTask second = workers.start([&] { ran_on = std::this_thread::get_id(); });
  // Inline means done on return, on the caller's own thread: nothing queued behind the busy one.
  EXPECT_TRUE(second.ran_inline());
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(workers.threads(), 1U);
  gate.release_p.set_value();
  ASSERT_TRUE(held.wait());
  EXPECT_FALSE(held.ran_inline());

  LaneWorkers none(0);
  bool ran = false;
  LaneTask task = none.start([&] { ran = true; });
  EXPECT_TRUE(task.ran_inline());
  EXPECT_TRUE(ran);
  EXPECT_EQ(none.threads(), 0U);
}

// An exception of the work never leaves wait(): it comes back once as an error, which the
// recall stage that waits reports as it reports a failed read.
TEST(LaneWorkers, AnExceptionReachesTheFirstWaitOnlyAsAnError) {
  for (const std::size_t cap : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(cap == 0 ? "inline" : "on a worker");
    LaneWorkers workers(cap);
    LaneTask task = workers.start([] { throw std::runtime_error("lane failed"); });
    EXPECT_EQ(task.ran_inline(), cap == 0);
    Status first = task.wait();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind, ErrorKind::Database);
    EXPECT_EQ(first.error().message, "database error: recall lane work failed: lane failed");
    EXPECT_TRUE(task.wait()) << "a second wait succeeds";
    LaneTask odd = workers.start([] { throw 7; });
    Status unknown = odd.wait();
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "database error: recall lane work failed: an exception of unknown type");
    // The worker survived its task's exception.
    bool ran = false;
    LaneTask next = workers.start([&] { ran = true; });
    ASSERT_TRUE(next.wait());
    EXPECT_TRUE(ran);
  }
}

TEST(LaneWorkers, DroppingAHandleWaitsForItsWork) {
  LaneWorkers workers(1);
  std::atomic<bool> done{false};
  {
    LaneTask task = workers.start([&] {
      std::this_thread::sleep_for(30ms);
      done = true;
    });
  }
  EXPECT_TRUE(done.load());
  // A handle assigned over waits for the work it held too.
  std::atomic<int> finished{0};
  LaneTask task = workers.start([&] {
    std::this_thread::sleep_for(30ms);
    ++finished;
  });
  task = workers.start([&] { ++finished; });
  EXPECT_GE(finished.load(), 1);
  ASSERT_TRUE(task.wait());
  EXPECT_EQ(finished.load(), 2);
}

// Stopping (close) or dropping the facility while a task runs lets the task finish and its
// wait return; afterwards every task runs inline.
TEST(LaneWorkers, StopAndDropWhileWorkRuns) {
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "drop" : "stop");
    auto workers = std::make_unique<LaneWorkers>(2);
    Gate gate;
    LaneTask task = workers->start(gate.work());
    gate.entered.wait();
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
      if (drop)
        workers.reset();
      else
        workers->stop();
      stopped = true;
    });
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(stopped.load()) << "stop returned while a task still ran";
    gate.release_p.set_value();
    stopper.join();
    ASSERT_TRUE(task.wait());
    EXPECT_TRUE(stopped.load());
    if (!drop) {
      bool ran = false;
      LaneTask after = workers->start([&] { ran = true; });
      EXPECT_TRUE(after.ran_inline());
      EXPECT_TRUE(ran);
      workers->stop();  // idempotent
    }
  }
}

// Handed over just before the stop: the task still runs before its worker ends.
TEST(LaneWorkers, WorkHandedOverBeforeAStopStillRuns) {
  for (int round = 0; round < 50; ++round) {
    LaneWorkers workers(1);
    LaneTask warm = workers.start([] {});
    ASSERT_TRUE(warm.wait());
    std::atomic<bool> ran{false};
    LaneTask task = workers.start([&] { ran = true; });
    workers.stop();
    ASSERT_TRUE(task.wait());
    EXPECT_TRUE(ran.load());
  }
}

TEST(LaneWorkers, ManyCallersAtOnce) {
  LaneWorkers workers(2);
  std::atomic<int> total{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      for (int idx = 0; idx < 200; ++idx) {
        int mine = 0;
        LaneTask task = workers.start([&] { mine = idx + 1; });
        ASSERT_TRUE(task.wait());
        EXPECT_EQ(mine, idx + 1);
        total.fetch_add(1);
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(total.load(), 1600);
  EXPECT_LE(workers.threads(), 2U);
}

// Workers hold the tasks handed to them unbegun for the value's lifetime, and go back to
// beginning them however the test ends.
class HeldTasks {
 public:
  HeldTasks() { LaneWorkers::hold_tasks_for_test(true); }
  ~HeldTasks() { LaneWorkers::hold_tasks_for_test(false); }
  HeldTasks(const HeldTasks&) = delete;
  HeldTasks& operator=(const HeldTasks&) = delete;
};

// Work handed to the one worker, retried until the worker is idle again (it goes back to idle
// a moment after the task it held ends).
LaneTask hand_to_worker(LaneWorkers& workers, std::function<void()> work) {
  for (;;) {
    if (std::optional<LaneTask> task = workers.try_start(work)) return std::move(*task);
    std::this_thread::sleep_for(1ms);
  }
}

// A waiter that finds its work unbegun (the worker not yet on a core) runs it itself, once,
// with its error as wait() gives it; work its worker has begun is waited for, never run twice.
// The worker stays and takes the next task.
TEST(LaneWorkers, AWaiterRunsWorkItsWorkerHasNotBegun) {
  LaneWorkers workers(1);
  std::atomic<int> runs{0};
  {
    const HeldTasks held;
    std::thread::id ran_on;
    LaneTask task = hand_to_worker(workers, [&] {
      ran_on = std::this_thread::get_id();
      ++runs;
    });
    ASSERT_TRUE(task.run_here_or_wait());
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_EQ(runs.load(), 1);
    ASSERT_TRUE(task.wait());  // waiting again runs nothing
    EXPECT_EQ(runs.load(), 1);

    LaneTask failing = hand_to_worker(workers, [] { throw std::runtime_error("boom"); });
    EXPECT_EQ(runs.load(), 1);  // the worker, idle again to take this task, did not run the first too
    const Status st = failing.run_here_or_wait();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message.find("recall lane work failed: boom"), std::string::npos) << st.error().message;
  }
  Gate gate;
  LaneTask begun = hand_to_worker(workers, gate.work());
  gate.entered.wait();
  std::thread releaser([&] {
    std::this_thread::sleep_for(10ms);
    gate.release_p.set_value();
  });
  ASSERT_TRUE(begun.run_here_or_wait());
  releaser.join();
  EXPECT_EQ(workers.threads(), 1U);
  std::thread::id ran_on;
  LaneTask after = hand_to_worker(workers, [&] { ran_on = std::this_thread::get_id(); });
  ASSERT_TRUE(after.wait());
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

// Work goes beside the caller only when a whole hardware thread is left over by the load (the
// recall's own thread among it); without a figure, as on a platform that gives none, it always
// may.
TEST(LaneWorkers, SpareCoreRule) {
  struct Case {
    std::optional<double> load;
    unsigned threads;
    bool spare;
  };
  const Case kCases[] = {
      {std::nullopt, 8, true},  {std::nullopt, 1, true}, {0.0, 8, true},   {3.5, 8, true},
      {7.0, 8, true},           {7.01, 8, false},        {8.0, 8, false},  {14.0, 8, false},
      {0.0, 1, true},           {0.5, 1, false},         {1.0, 2, true},   {1.5, 2, false},
      {63.0, 64, true},         {100.0, 64, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "load " << (c.load ? std::to_string(*c.load) : "none") << " on "
                                      << c.threads << " threads");
    EXPECT_EQ(spare_core_for_lanes(c.load, c.threads), c.spare);
  }
}

}  // namespace
}  // namespace velmoradb
