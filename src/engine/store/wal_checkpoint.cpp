#include "engine/store/wal_checkpoint.hpp"

#include <pthread.h>

#include <cstring>
#include <system_error>

#include "base/diag.hpp"
#include "base/threads.hpp"

namespace velmoradb {
namespace {

constexpr std::string_view kTarget = "velmoradb::engine";
constexpr const char* kThreadName = "velmoradb-ckpt";  // within Linux's 15 bytes

std::atomic<bool> g_background{true};  // set_background_checkpoints_for_test; read by attach

// Closes the thread's connection however its body ends.
struct OwnedDb {
  sqlite3* db = nullptr;
  ~OwnedDb() {
    if (db != nullptr) sqlite3_close_v2(db);
  }
};

}  // namespace

void set_background_checkpoints_for_test(bool enabled) { g_background.store(enabled); }

void WalCheckpointer::attach(sqlite3* writer, std::mutex& writer_mu, int threshold, StorageWatch* watch) {
  if (writer == nullptr || threshold <= 0 || !g_background.load()) return;
  writer_mu_ = &writer_mu;
  watch_ = watch;
  const char* file = sqlite3_db_filename(writer, "main");
  if (file == nullptr || *file == '\0') return;  // a temporary or memory database: no log of its own
  db_file_ = file;
  threshold_ = threshold;
  sqlite3_wal_hook(writer, &WalCheckpointer::on_commit_hook, this);
}

void WalCheckpointer::detach(sqlite3* writer) {
  if (writer != nullptr && attached()) sqlite3_wal_hook(writer, nullptr, nullptr);
}

void WalCheckpointer::stop() {
  std::thread thread;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    // The connection stays open while conn_ is set (the thread clears it under this lock
    // before closing), so the interrupt never reaches a closed connection.
    if (in_pass_ && conn_ != nullptr) sqlite3_interrupt(conn_);
    thread = std::move(thread_);
  }
  wake_cv_.notify_all();
  if (thread.joinable()) {
    if (thread.get_id() == std::this_thread::get_id()) thread.detach();  // never join oneself
    else thread.join();
  }
}

bool WalCheckpointer::thread_running() const {
  std::lock_guard lock(mu_);
  return thread_.joinable() && !unavailable_ && !stop_;
}

void WalCheckpointer::pause_passes() {
  std::unique_lock lock(mu_);
  ++paused_;
  pass_done_cv_.wait(lock, [&] { return !in_pass_; });
}

void WalCheckpointer::resume_passes() {
  {
    std::lock_guard lock(mu_);
    if (paused_ > 0) --paused_;
  }
  wake_cv_.notify_all();
}

void WalCheckpointer::hold_passes_for_test(bool hold) {
  {
    std::lock_guard lock(mu_);
    held_ = hold;
  }
  wake_cv_.notify_all();
}

// Runs inside SQLite's commit, which has already taken place: whatever goes wrong here must
// neither leave through SQLite's C frames nor fail the commit (an error returned would report
// a committed write as failed), so it ends here and the hook returns SQLITE_OK.
int WalCheckpointer::on_commit_hook(void* self, sqlite3* db, const char* db_name, int frames) {
  try {
    (void)static_cast<WalCheckpointer*>(self)->on_commit(db, db_name, frames);
  } catch (...) {
    // Out of memory, or a lock that failed: this commit's checkpoint is left to a later one.
  }
  return SQLITE_OK;
}

bool WalCheckpointer::report(sqlite3* db, int rc) {
  if (watch_ == nullptr) return rc == SQLITE_OK;
  if (rc == SQLITE_OK) {
    watch_->write_succeeded(WriteSite::Checkpoint);
    return true;
  }
  // BUSY (another checkpoint) and INTERRUPT (stop) say nothing of the storage; the watch
  // ignores them.
  watch_->write_failed(WriteSite::Checkpoint, err::database(db));
  return false;
}

int WalCheckpointer::on_commit(sqlite3* db, const char* db_name, int frames) {
  log_frames_.store(frames, std::memory_order_relaxed);
  if (frames < threshold_) {
    if (commits_own_log_.load(std::memory_order_relaxed)) commits_own_log_.store(false, std::memory_order_relaxed);
    return SQLITE_OK;
  }
  // Far behind: the writer never pauses long enough for the thread's passes, so the commits
  // take the log over until a write has started it again. The thread starts no pass
  // meanwhile, and a pass in flight is waited for (it needs neither the writer nor mu_ to end),
  // so the inline checkpoint below is not refused and the log's size stays bounded.
  const bool behind = frames >= kInlineFactor * threshold_;
  bool checkpoint_here = behind || std::strcmp(db_name, "main") != 0;
  {
    std::unique_lock lock(mu_);
    commits_own_log_.store(behind, std::memory_order_relaxed);
    if (stop_ || unavailable_) {
      checkpoint_here = true;
    } else if (behind) {
      pass_done_cv_.wait(lock, [&] { return !in_pass_; });
    } else {
      if (!thread_.joinable()) {
        try {
          thread_ = start_named_thread(kThreadName, [this] { run(); });
        } catch (const std::system_error& ex) {
          unavailable_ = true;
          checkpoint_here = true;
          diag::emit(diag::Level::Warn, kTarget,
                     "WAL checkpoint thread could not start; the writer checkpoints in its commits",
                     {diag::f("error", ex.what())});
        }
      }
      if (!unavailable_) {
        wake_ = true;
        wake_cv_.notify_one();
      }
    }
  }
  if (checkpoint_here && !writes_refused()) {
    // What SQLite's own hook would have done in this commit. BUSY (a pass of the thread is
    // still running) leaves it to the next commit.
    (void)report(db, sqlite3_wal_checkpoint_v2(db, db_name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr));
    inline_.fetch_add(1, std::memory_order_relaxed);
  }
  return SQLITE_OK;
}

// One PASSIVE pass; false when it failed or was refused (BUSY: another checkpoint is running;
// INTERRUPT: stop()).
bool WalCheckpointer::pass(sqlite3* db, int& log_frames, int& done_frames) {
  {
    std::lock_guard lock(mu_);
    if (stop_ || held_ || paused_ > 0 || commits_own_log_.load(std::memory_order_relaxed) || writes_refused())
      return false;
    in_pass_ = true;
  }
  log_frames = -1;
  done_frames = -1;
  const int rc = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, &log_frames, &done_frames);
  passes_.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(mu_);
    in_pass_ = false;
  }
  pass_done_cv_.notify_all();
  if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_INTERRUPT)
    diag::emit(diag::Level::Warn, kTarget, "WAL checkpoint failed", {diag::f("error", sqlite3_errmsg(db))});
  return report(db, rc);
}

// The bulk of the log is copied beside the writer. Commits during a pass leave frames behind
// it, and the log can only start over at a write that begins once every frame is copied; so
// when what is left is small, the last pass holds the writer lock, and the next write
// restarts the log. A pass that moves nothing (a reader still needs the older frames) ends
// the round: the next commit past the threshold wakes the thread again, so it never spins.
void WalCheckpointer::run_passes(sqlite3* db) {
  int last_done = -1;
  for (int round = 0; round < kMaxPasses; ++round) {
    if (commits_own_log_.load(std::memory_order_relaxed)) return;
    int log_frames = 0;
    int done_frames = 0;
    if (!pass(db, log_frames, done_frames)) return;
    // A pass copies the log as it stood when the pass began; the commits since are in the
    // writer's latest count.
    const int now_frames = log_frames_.load(std::memory_order_relaxed);
    if (done_frames == last_done) return;
    last_done = done_frames;
    if (done_frames >= now_frames) return;
    if (now_frames - done_frames <= kWriterHeldTail) {
      std::lock_guard writer(*writer_mu_);
      if (!commits_own_log_.load(std::memory_order_relaxed)) (void)pass(db, log_frames, done_frames);
      tail_passes_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
}

void WalCheckpointer::run() {
  OwnedDb own;
  try {
    // Read-write (a checkpoint writes the database file) without create: a file that went away
    // is not made again empty. A first read makes the connection find the log.
    int rc = sqlite3_open_v2(db_file_.c_str(), &own.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(own.db, 5000);
    if (rc == SQLITE_OK) rc = sqlite3_exec(own.db, "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      diag::emit(diag::Level::Warn, kTarget,
                 "WAL checkpoint thread could not open its connection; the writer checkpoints in its commits",
                 {diag::f("error", own.db != nullptr ? sqlite3_errmsg(own.db) : sqlite3_errstr(rc))});
      std::lock_guard lock(mu_);
      unavailable_ = true;
      return;
    }
    {
      std::lock_guard lock(mu_);
      conn_ = own.db;
    }
    for (;;) {
      {
        std::unique_lock lock(mu_);
        wake_cv_.wait(lock, [&] { return stop_ || (wake_ && !held_ && paused_ == 0); });
        if (stop_) break;
        wake_ = false;
      }
      run_passes(own.db);
    }
  } catch (...) {
    // Out of memory while reporting: the commits take the checkpoints over.
    std::lock_guard lock(mu_);
    unavailable_ = true;
  }
  {
    std::lock_guard lock(mu_);
    in_pass_ = false;
    conn_ = nullptr;  // before the close: stop() interrupts only a connection still set here
  }
  pass_done_cv_.notify_all();
}

}  // namespace velmoradb
