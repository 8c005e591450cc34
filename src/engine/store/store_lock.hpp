// The advisory lock that keeps a store file to one process at a time.
//
// Each engine builds its caches and indexes (record metadata, vectors, full-text mirror, entity
// graph) once at open and keeps them in step with its own writes only, so a second process on
// the same file would never see the first one's memories (nor the first the second's). The
// open therefore takes an exclusive lock, and a second process is refused at its open.
//
// What must stay true:
// - The lock is flock() on the database file itself, so it follows the file, not its name: a
//   hard link, a symbolic link or another spelling of the path meets the same lock, and no
//   side file exists whose deletion would let a second process in. flock locks and SQLite's
//   own POSIX record locks on the file never interact on a local file system. The trap is the
//   POSIX rule that closing ANY descriptor of the file drops every record lock this process
//   holds on it (another connection's too): so the lock's descriptor is opened only while this
//   process holds no lock of its own on the file (the file is looked up by device and inode
//   first, and an existing lock is shared without opening anything), and closed only after
//   every connection of the engines that use it has closed (it is the engine's first member).
//   Releasing the lock never removes anything.
// - Within one process the lock is shared: every open of the same file (found by its device
//   and inode) holds one reference to one lock, and the last reference releases it. A second
//   flock() in the same process would be refused, since flock locks belong to the open file
//   description. The engines of one process on one file are one engine as well (see
//   StoreLock::engine).
// - The kernel releases the lock when the process ends, however it ends (SIGKILL included);
//   the descriptor is close-on-exec, and a child made by fork() closes its copy at once, so no
//   other process keeps a lock that this one released.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.hpp"

namespace velmoradb {

struct VelmoraDB;

class StoreLock {
 public:
  StoreLock(int fd, std::string locked_file, int owner_pid, std::uint64_t device, std::uint64_t inode)
      : fd_(fd), owner_pid_(owner_pid), device_(device), inode_(inode), locked_file_(std::move(locked_file)) {}
  ~StoreLock();  // closes the descriptor, which releases the lock
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  // The database file as it was named when the lock was taken.
  [[nodiscard]] const std::string& locked_file() const { return locked_file_; }
  // The locked file's device and inode: the file itself, whatever names it later.
  [[nodiscard]] std::uint64_t device() const { return device_; }
  [[nodiscard]] std::uint64_t inode() const { return inode_; }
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
  std::uint64_t device_;
  std::uint64_t inode_;
  std::string locked_file_;
  mutable std::mutex engine_mu_;  // guards engine_
  std::weak_ptr<VelmoraDB> engine_;
};

// The lock of the database file `db_file` (the file SQLite opened, as sqlite3_db_filename
// names it): this process's existing lock when it holds one, else a new one. Database when
// another process holds it ("... is open in another process ..."), when `db_file` is missing or
// not a regular file, or when it cannot be opened or locked; nothing is held then. Thread-safe.
[[nodiscard]] Result<std::shared_ptr<StoreLock>> acquire_store_lock(const std::string& db_file);

// Whether a store this process has open was opened under the name `db_file` and that name now
// names another file, or none (the store was renamed or moved since): its write-ahead log and
// shared-memory index still carry this name. Thread-safe.
[[nodiscard]] bool name_held_by_moved_store(const std::string& db_file);

}  // namespace velmoradb
