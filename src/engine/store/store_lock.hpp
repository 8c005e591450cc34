// The advisory lock that keeps a store file to one process at a time.
//
// Each engine builds its caches and indexes (record metadata, vectors, full-text mirror, entity
// graph) once at open and keeps them in step with its own writes only, so a second process on
// the same file would never see the first one's memories (nor the first the second's). The
// open therefore takes an exclusive lock, and a second process is refused at its open.
//
// What must stay true:
// - The lock is flock() on a file of its own beside the database ("<database file>.lock"),
//   never on the database file: SQLite's own locks on that file are POSIX record locks, and
//   closing any descriptor of the database file would drop every one of them that this process
//   holds (on another connection too). The lock file is never removed: another process may be
//   waiting to lock that very inode, and a fresh file would let two holders in.
// - Within one process the lock is shared: every open of the same file (found by the lock
//   file's device and inode, so other spellings of the path meet too) holds one reference to
//   one lock, and the last reference releases it. A second flock() in the same process would
//   be refused, since flock locks belong to the open file description. The engines of one
//   process on one file are one engine as well (see StoreLock::engine).
// - The kernel releases the lock when the process ends, however it ends (SIGKILL included);
//   the descriptor is close-on-exec, and a child made by fork() closes its copy at once, so no
//   other process keeps a lock that this one released.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/error.hpp"

namespace velmoradb {

struct VelmoraDB;

class StoreLock {
 public:
  StoreLock(int fd, std::string lock_path, int owner_pid)
      : fd_(fd), owner_pid_(owner_pid), lock_path_(std::move(lock_path)) {}
  ~StoreLock();  // closes the descriptor, which releases the lock
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  [[nodiscard]] const std::string& lock_path() const { return lock_path_; }
  // The process that took the lock. A child made by fork() inherits the registry and the
  // descriptor, but the engines and their SQLite connections belong to the parent: the child
  // never reuses them, and its own open is refused while the parent holds the file.
  [[nodiscard]] int owner_pid() const { return owner_pid_; }
  // In a child just made by fork(), under the registry's mutex: closes the child's copy of the
  // descriptor, which leaves the parent's lock in place.
  void forget_descriptor_in_child();

  // The engine serving this file in this process, so that a second open of the file hands out
  // that engine instead of building a second one that would miss the first one's writes.
  // Set once the engine is shared; empty when none is, or when it is gone. Thread-safe.
  void set_engine(const std::shared_ptr<VelmoraDB>& engine);
  [[nodiscard]] std::shared_ptr<VelmoraDB> engine() const;

 private:
  int fd_;
  int owner_pid_;
  std::string lock_path_;
  mutable std::mutex engine_mu_;  // guards engine_
  std::weak_ptr<VelmoraDB> engine_;
};

// The lock of the database file `db_file` (the file SQLite opened, as sqlite3_db_filename
// names it): this process's existing lock when it holds one, else a new one. Database when
// another process holds it ("... is open in another process ...") or when the lock file cannot
// be created or locked; nothing is held then. Thread-safe.
[[nodiscard]] Result<std::shared_ptr<StoreLock>> acquire_store_lock(const std::string& db_file);

}  // namespace velmoradb
