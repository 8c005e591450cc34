#include "engine/background/materializer.hpp"

#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/diag.hpp"
#include "base/threads.hpp"
#include "engine/background/drain.hpp"
#include "engine/engine.hpp"
#include "engine/index/indices.hpp"
#include "vector/delta_index.hpp"

namespace velmoradb {

namespace {

constexpr std::string_view kTarget = "velmoradb::engine::materializer";
constexpr std::uint64_t kDrainBatch = 64;
constexpr auto kIdleSleep = std::chrono::milliseconds(100);
constexpr auto kCompactorWait = std::chrono::milliseconds(250);
constexpr std::size_t kPlatformNameMax = 15;

// The process cannot go on without its workers. The event reaches an installed sink; the line
// on standard error is the last word when none is.
[[noreturn]] void fatal(const char* what, const std::system_error& ex) {
  diag::emit(diag::Level::Error, kTarget, what, {diag::f("error", ex.what())});
  diag::stderr_line(fmt::format("velmoradb: {}: {}", what, ex.what()));
  std::abort();
}

// Never destroyed: every turn of every worker reads them, at process exit too.
std::mutex& turn_hook_mutex() {
  static std::mutex* const m = new std::mutex;
  return *m;
}
std::function<void(std::string_view)>& turn_hook() {  // guarded by turn_hook_mutex()
  static auto* const hook = new std::function<void(std::string_view)>;
  return *hook;
}
std::atomic<bool> turn_hook_set{false};  // written by the setter, read by every turn

void run_turn_hook(std::string_view logical_name) {
  if (!turn_hook_set.load(std::memory_order_acquire)) return;
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(turn_hook_mutex());
    hook = turn_hook();
  }
  if (hook) hook(logical_name);
}

void materializer_worker_loop(std::weak_ptr<VelmoraDB> weak, std::shared_ptr<std::atomic<bool>> stop,
                              unsigned worker_id) {
  diag::emit(diag::Level::Debug, kTarget, "materializer worker started", {diag::f("worker_id", worker_id)});
  const std::string logical_name = materializer_thread_name(worker_id);
  while (!stop->load(std::memory_order_relaxed)) {
    run_turn_hook(logical_name);
    Result<std::uint64_t> drained = std::uint64_t{0};
    {
      std::shared_ptr<VelmoraDB> engine = weak.lock();
      if (!engine) {
        diag::emit(diag::Level::Debug, kTarget, "engine dropped — materializer exiting",
                   {diag::f("worker_id", worker_id)});
        break;
      }
      // A store found corrupt refuses every write until reopen: a drain would only fail again.
      if (!engine->degraded.refuses_writes()) drained = drain_pending_ops(*engine, kDrainBatch);
    }  // the strong reference is gone before any sleep, so a sleeping worker keeps no engine alive
    if (drained && *drained > 0) {
      diag::emit(diag::Level::Trace, kTarget, "drained batch",
                 {diag::f("worker_id", worker_id), diag::f("applied", *drained)});
      continue;
    }
    if (!drained)
      diag::emit(diag::Level::Warn, kTarget, "drain failed; backing off",
                 {diag::f("worker_id", worker_id), diag::f("error", drained.error().message)});
    std::this_thread::sleep_for(kIdleSleep);
  }
  diag::emit(diag::Level::Debug, kTarget, "materializer worker exited", {diag::f("worker_id", worker_id)});
}

void compactor_loop(std::weak_ptr<VelmoraDB> weak, std::shared_ptr<std::atomic<bool>> stop) {
  diag::emit(diag::Level::Debug, kTarget, "compactor started");
  // The full-text mirror first: built once per engine (a later set of workers finds it built),
  // holding the engine only for the build, which the stop flag cuts short.
  if (std::shared_ptr<VelmoraDB> engine = weak.lock()) build_text_index(*engine, stop.get());
  while (!stop->load(std::memory_order_relaxed)) {
    run_turn_hook(kCompactorThreadName);
    std::shared_ptr<VelmoraDB> engine = weak.lock();
    if (!engine) {
      diag::emit(diag::Level::Debug, kTarget, "engine dropped — compactor exiting");
      break;
    }
    std::shared_ptr<DeltaIndex> index;
    if (auto snap = engine->current_search_state()) index = snap->index;  // the snapshot itself is released here
    // The turn needs only the index: holding the engine through a wait of up to 250 ms would
    // make every sole-ownership test (close, embedder swap) see a second strong reference.
    engine.reset();
    if (index) {
      compactor_turn(*index, kCompactorWait);
    } else {
      std::this_thread::sleep_for(kCompactorWait);
    }
    index.reset();
    engine.reset();
  }
  diag::emit(diag::Level::Debug, kTarget, "compactor exited");
}

// A thread body never lets an exception escape: it would end the process. Whatever a turn
// throws ends only that thread, and never silently: the ERROR event names the thread and the
// engine, while it still exists, is marked degraded until a new set of workers starts.
template <class Fn>
std::thread start_thread(std::string logical_name, std::weak_ptr<VelmoraDB> weak, Fn body) {
  const std::string platform_name = platform_thread_name(logical_name);
  return start_named_thread(platform_name, [name = std::move(logical_name), weak = std::move(weak),
                                             body = std::move(body)]() mutable {
    std::string what;
    try {
      body();
      return;
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
      what = "an exception of unknown type";
    }
    try {
      diag::emit(diag::Level::Error, kTarget, "background worker ended on an exception",
                 {diag::f("thread", name), diag::f("error", what)});
      if (std::shared_ptr<VelmoraDB> engine = weak.lock())
        engine->degraded.mark(DegradedCause::BackgroundWorker, fmt::format("{} ended: {}", name, what));
    } catch (...) {
      // Out of memory while reporting: the thread still ends without taking the process along.
    }
  });
}

}  // namespace

WorkerHandle& WorkerHandle::operator=(WorkerHandle&& o) noexcept {
  if (this != &o) {
    stop_and_join();
    stop_ = std::move(o.stop_);
    thread_ = std::move(o.thread_);
  }
  return *this;
}

void WorkerHandle::stop_and_join() {
  if (stop_) stop_->store(true, std::memory_order_relaxed);
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();  // never join oneself
    else thread_.join();
  }
}

BackgroundWorkers& BackgroundWorkers::operator=(BackgroundWorkers&& o) noexcept {
  if (this != &o) {
    stop();
    materializers = std::move(o.materializers);
    compactor = std::move(o.compactor);
    engine = std::move(o.engine);
  }
  return *this;
}

void WorkerHandle::request_stop() {
  if (stop_) stop_->store(true, std::memory_order_relaxed);
}

void BackgroundWorkers::stop() {
  for (WorkerHandle& h : materializers) h.request_stop();
  compactor.request_stop();
  if (std::shared_ptr<VelmoraDB> e = engine.lock()) {
    if (auto snap = e->current_search_state(); snap && snap->index) snap->index->wake_waiters();
  }
  for (WorkerHandle& h : materializers) h.stop_and_join();
  materializers.clear();
  compactor.stop_and_join();
}

unsigned materializer_worker_count_for(std::optional<unsigned> parallelism) {
  if (!parallelism || *parallelism == 0) return 2;
  const unsigned n = *parallelism;
  const unsigned count = n > 5 ? n / 2 : 2;
  return count > 16 ? 16 : count;
}

unsigned materializer_worker_count() {
  const unsigned n = std::thread::hardware_concurrency();  // 0 when it cannot be read
  return materializer_worker_count_for(n == 0 ? std::nullopt : std::optional<unsigned>(n));
}

std::string materializer_thread_name(unsigned worker_id) { return fmt::format("velmoradb-materializer-{}", worker_id); }

std::string platform_thread_name(std::string_view logical_name) {
  if (logical_name.size() <= kPlatformNameMax) return std::string(logical_name);
  constexpr std::string_view kMat = "velmoradb-materializer-";
  if (logical_name.starts_with(kMat)) {
    std::string short_name = fmt::format("velmoradb-mat{}", logical_name.substr(kMat.size()));
    if (short_name.size() <= kPlatformNameMax) return short_name;
    return fmt::format("vdb-mat{}", logical_name.substr(kMat.size())).substr(0, kPlatformNameMax);
  }
  if (logical_name == kCompactorThreadName) return "velmoradb-cmpct";
  return std::string(logical_name.substr(0, kPlatformNameMax));
}

std::vector<WorkerHandle> spawn_materializer_workers(const std::shared_ptr<VelmoraDB>& engine, unsigned count) {
  std::vector<WorkerHandle> handles;
  handles.reserve(count);
  for (unsigned worker_id = 0; worker_id < count; ++worker_id) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<VelmoraDB> weak = engine;
    try {
      std::thread t = start_thread(materializer_thread_name(worker_id), weak, [weak, stop, worker_id] {
        materializer_worker_loop(weak, stop, worker_id);
      });
      handles.emplace_back(stop, std::move(t));
    } catch (const std::system_error& ex) {
      handles.clear();  // stops and joins the workers already started
      fatal("spawn materializer thread", ex);
    }
  }
  return handles;
}

WorkerHandle spawn_compactor_thread(const std::shared_ptr<VelmoraDB>& engine) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<VelmoraDB> weak = engine;
  try {
    std::thread t =
        start_thread(std::string(kCompactorThreadName), weak, [weak, stop] { compactor_loop(weak, stop); });
    return WorkerHandle(stop, std::move(t));
  } catch (const std::system_error& ex) {
    fatal("spawn compactor thread", ex);
  }
}

void set_worker_turn_hook_for_test(std::function<void(std::string_view logical_name)> hook) {
  std::lock_guard lock(turn_hook_mutex());
  turn_hook_set.store(static_cast<bool>(hook), std::memory_order_release);
  turn_hook() = std::move(hook);
}

BackgroundWorkers start_background_workers(const std::shared_ptr<VelmoraDB>& engine, unsigned count) {
  // The threads of an earlier set that ended are replaced now.
  engine->degraded.clear(DegradedCause::BackgroundWorker);
  BackgroundWorkers w;
  w.materializers = spawn_materializer_workers(engine, count);
  w.compactor = spawn_compactor_thread(engine);
  w.engine = engine;
  return w;
}

}  // namespace velmoradb
