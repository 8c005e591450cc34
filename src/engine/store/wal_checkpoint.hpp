// Checkpoints of the writer's write-ahead log, taken off the writer's commits.
//
// SQLite's automatic checkpoint runs inside whichever commit leaves the log at its threshold,
// so one write in every few dozen pays for copying a thousand pages back into the database
// file (and for the syncs around it). The engine keeps the threshold the open sets, but hands
// the work to a thread of its own: a WAL hook on the writer, which replaces SQLite's default
// one, wakes the thread when a commit leaves the log at or past the threshold, and the thread
// runs a PASSIVE checkpoint on a connection of its own. The log goes back to its start at the
// first write that finds it fully copied and no reader on it, as before.
//
// Lock order: the writer mutex before mu_ (the hook runs inside a commit, under the writer
// mutex); the thread never holds mu_ while it takes the writer mutex, and a pass outside the
// writer mutex ends without either, so a commit may wait for it.
//
// States: Detached (no hook; memory stores, or a store not in WAL mode) -> Attached (hook on
// the writer, no thread yet) -> Running (the thread, started by the first commit past the
// threshold) -> Stopped (final). A store that never writes a threshold's worth of log never
// starts the thread.
//
// What must stay true:
// - The log stays bounded. A passive checkpoint cannot restart the log by itself; that needs a
//   write that begins once every frame is copied, and commits during a pass leave frames
//   behind it. So the thread copies the bulk beside the writer, and once at most
//   kWriterHeldTail frames are left it runs the round's last pass holding the writer mutex:
//   the next write then finds the log copied and starts it over. A writer waits for that short
//   pass at most, never for the bulk. When the writer commits without pause and the thread
//   falls behind all the same, a commit that leaves the log at kInlineFactor x the threshold
//   checkpoints inline (PASSIVE, as SQLite's default hook does) once a pass in flight has
//   ended, the thread sits out until the log has started again (its passes would keep the
//   checkpoint lock busy), and the next write restarts the log. The same inline checkpoint stands in for the thread whenever it
//   is not there: it could not be started or open its connection, or it has been stopped.
// - Nothing is checkpointed at close: stop() interrupts a pass in progress (an interrupted pass
//   leaves the log as it was; what it copied is copied again by the next one) and joins the
//   thread, which closes its connection before it ends. stop() must run before the writer
//   connection closes, and the hook must be taken off the writer (detach) before this object
//   goes; the engine does both.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "base/sqlite.hpp"

namespace velmoradb {

class WalCheckpointer {
 public:
  // A commit that leaves this many thresholds of log checkpoints inline.
  static constexpr int kInlineFactor = 2;
  // A round's last pass, run with the writer lock held once at most this many frames are left.
  static constexpr int kWriterHeldTail = 128;
  static constexpr int kMaxPasses = 8;  // passes of one round

  WalCheckpointer() = default;
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;
  ~WalCheckpointer() { stop(); }

  // Puts the hook on `writer`, which must be a file store in WAL mode, with `threshold` frames
  // (the writer's automatic checkpoint setting, read before the hook replaces it; a value of
  // 0 or less attaches nothing, as SQLite would checkpoint nothing). `writer_mu` is the mutex
  // that guards the writer: the thread holds it for the last, short pass of a round. The
  // thread's connection opens the writer's own database file by its full name. `watch`
  // (which must outlive this object's thread and hook) hears how each checkpoint ends, the
  // thread's and the commits' own, and while it refuses writes no checkpoint runs. The caller
  // holds the writer lock.
  void attach(sqlite3* writer, std::mutex& writer_mu, int threshold, StorageWatch* watch);
  // Takes the hook off `writer` again; the caller holds the writer lock or owns the engine alone.
  void detach(sqlite3* writer);
  // Interrupts a pass in progress and joins the thread. Idempotent; after it, commits past the
  // threshold checkpoint inline. The caller must not hold the writer mutex (the thread may be
  // waiting for it).
  void stop();

  // Waits for a pass in flight to end and runs none until the matching resume_passes(): for a
  // checkpoint of the writer's own that must not meet one (a truncating checkpoint is refused,
  // not waited for, while another checkpoint runs). Nests; the caller may hold the writer lock.
  void pause_passes();
  void resume_passes();

  [[nodiscard]] bool attached() const { return threshold_ > 0; }
  [[nodiscard]] int threshold() const { return threshold_; }
  // Counters for tests and benchmarks: passes the thread ran, inline checkpoints of commits.
  [[nodiscard]] std::uint64_t passes() const { return passes_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t inline_checkpoints() const { return inline_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t writer_held_passes() const { return tail_passes_.load(std::memory_order_relaxed); }
  // Frames in the log after the latest commit that reached the hook.
  [[nodiscard]] int log_frames() const { return log_frames_.load(std::memory_order_relaxed); }
  [[nodiscard]] bool thread_running() const;
  // Test seam: while held, the thread runs no pass (a wake-up waits until the hold ends).
  void hold_passes_for_test(bool hold);

 private:
  static int on_commit_hook(void* self, sqlite3* db, const char* db_name, int frames);
  int on_commit(sqlite3* db, const char* db_name, int frames);
  void run();
  void run_passes(sqlite3* db);
  bool pass(sqlite3* db, int& log_frames, int& done_frames);

  // Tells the watch how a checkpoint on `db` ended; false when it failed or was refused.
  bool report(sqlite3* db, int rc);
  // Whether the watch refuses writes (then no checkpoint copies the log into the file).
  [[nodiscard]] bool writes_refused() const { return watch_ != nullptr && watch_->refuses_writes(); }

  int threshold_ = 0;    // fixed by attach, before any commit can call the hook
  StorageWatch* watch_ = nullptr;  // fixed by attach
  std::string db_file_;  // the writer's database file, full name; fixed by attach
  std::mutex* writer_mu_ = nullptr;  // the engine's writer mutex; fixed by attach

  mutable std::mutex mu_;  // guards everything below except the atomics
  std::condition_variable wake_cv_;       // the thread waits for wake_ or stop_
  std::condition_variable pass_done_cv_;  // a commit far behind waits for in_pass_ to clear
  bool wake_ = false;         // a commit left the log past the threshold since the last pass began
  bool stop_ = false;         // stop() was called; final
  bool unavailable_ = false;  // the thread could not start or open its connection; final
  bool held_ = false;         // hold_passes_for_test
  int paused_ = 0;            // pause_passes() calls not yet resumed
  bool in_pass_ = false;      // the thread is inside sqlite3_wal_checkpoint_v2 on conn_
  sqlite3* conn_ = nullptr;   // the thread's connection while it is open (interrupted by stop)
  std::thread thread_;

  std::atomic<std::uint64_t> passes_{0};  // written by the thread, read by tests
  std::atomic<std::uint64_t> inline_{0};  // written by the committing writer, read by tests
  std::atomic<std::uint64_t> tail_passes_{0};  // written by the thread, read by tests
  std::atomic<int> log_frames_{0};        // written by the committing writer, read by tests
  // The log is at kInlineFactor x the threshold: the commits checkpoint it and the thread runs
  // no pass until a commit finds it started again. Written by the committing writer, read by
  // the thread.
  std::atomic<bool> commits_own_log_{false};
};

// Test and benchmark seam: false makes later opens keep SQLite's own automatic checkpoint (run
// inside the commit that reaches the threshold), true (the default) hands it to the thread.
void set_background_checkpoints_for_test(bool enabled);

}  // namespace velmoradb
