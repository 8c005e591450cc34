// Background threads of an open engine: materializer workers that drain pending op-log rows,
// and one compactor that folds the vector delta into the HNSW graph. Before its first turn the
// compactor builds the full-text mirror (build_text_index), holding the engine for the build
// only; its stop flag cuts the build short.
//
// Ownership: the threads never own the engine. Each holds a weak reference and upgrades it for
// one turn of its loop at a time (a materializer for one drain, the compactor for its check,
// compaction and wait of at most 250 ms), so the engine ends when its last other holder lets go
// and every thread then exits by itself at its next turn.
//
// Stopping: dropping a WorkerHandle sets its stop flag and joins its thread; dropping
// BackgroundWorkers stops the materializers one after another in index order, then the
// compactor. Flags are read only between turns: a running drain or compaction finishes first,
// a materializer's 100 ms sleep is not cut short, and the compactor's wait ends by the delta's
// signal (the 80 % mark, or a write the full delta refused) or its 250 ms time-out.
//
// Thread names: Linux keeps at most 15 bytes of a thread name, so the names given to the
// platform are short forms of the logical names (platform_thread_name): "velmoradb-mat{i}"
// for materializer i and "velmoradb-cmpct" for the compactor.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velmoradb {

struct VelmoraDB;

// One background thread.
class WorkerHandle {
 public:
  WorkerHandle() = default;
  WorkerHandle(std::shared_ptr<std::atomic<bool>> stop, std::thread thread)
      : stop_(std::move(stop)), thread_(std::move(thread)) {}
  WorkerHandle(WorkerHandle&&) noexcept = default;
  WorkerHandle& operator=(WorkerHandle&& o) noexcept;
  WorkerHandle(const WorkerHandle&) = delete;
  WorkerHandle& operator=(const WorkerHandle&) = delete;
  // Sets the stop flag, then joins.
  ~WorkerHandle() { stop_and_join(); }

  void stop_and_join();
  // Sets the stop flag only; the thread ends at its next turn and still has to be joined.
  void request_stop();
  [[nodiscard]] bool running() const { return thread_.joinable(); }
  [[nodiscard]] std::thread::native_handle_type native_handle() { return thread_.native_handle(); }

 private:
  std::shared_ptr<std::atomic<bool>> stop_;  // also held by the thread, which reads it each turn
  std::thread thread_;
};

struct BackgroundWorkers {
  std::vector<WorkerHandle> materializers;  // in worker index order
  WorkerHandle compactor;
  std::weak_ptr<VelmoraDB> engine;  // only to wake the compactor's wait when stopping

  BackgroundWorkers() = default;
  BackgroundWorkers(BackgroundWorkers&&) noexcept = default;
  BackgroundWorkers& operator=(BackgroundWorkers&&) noexcept;
  BackgroundWorkers(const BackgroundWorkers&) = delete;
  BackgroundWorkers& operator=(const BackgroundWorkers&) = delete;
  ~BackgroundWorkers() { stop(); }
  // Stops and joins every thread: the materializers in index order, then the compactor. Every
  // stop flag is set before the first join, so the threads wind down side by side and one
  // stop costs at most one turn, not one turn per thread.
  void stop();
};

// The count rule for `parallelism` processors (absent: could not be read): 2 up to 5, half
// from 6 on, at most 16.
[[nodiscard]] unsigned materializer_worker_count_for(std::optional<unsigned> parallelism);
// The rule applied to what the platform reports.
[[nodiscard]] unsigned materializer_worker_count();

// Logical names ("velmoradb-materializer-{i}", "velmoradb-compactor") and the form the
// platform is given: the name itself when it fits 15 bytes, else the short form above.
[[nodiscard]] std::string materializer_thread_name(unsigned worker_id);
inline constexpr std::string_view kCompactorThreadName = "velmoradb-compactor";
[[nodiscard]] std::string platform_thread_name(std::string_view logical_name);

// Starts `count` materializers (0 starts none) and the compactor, each with its own weak
// reference (the strong count does not change); returns at once. A thread the platform
// refuses to create is fatal ("spawn materializer thread" / "spawn compactor thread").
// A thread that ends on an exception emits the ERROR event "background worker ended on an
// exception" (fields thread, error) and marks the engine degraded (DegradedCause::
// BackgroundWorker); starting a new set clears that cause.
[[nodiscard]] BackgroundWorkers start_background_workers(const std::shared_ptr<VelmoraDB>& engine, unsigned count);
[[nodiscard]] std::vector<WorkerHandle> spawn_materializer_workers(const std::shared_ptr<VelmoraDB>& engine,
                                                                   unsigned count);
[[nodiscard]] WorkerHandle spawn_compactor_thread(const std::shared_ptr<VelmoraDB>& engine);

// Test seam: `hook` runs at the top of every turn of every background thread with the
// thread's logical name; what it throws ends that thread as a fault in the turn would. An
// empty function removes it.
void set_worker_turn_hook_for_test(std::function<void(std::string_view logical_name)> hook);

}  // namespace velmoradb
