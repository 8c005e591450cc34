#include "engine/store/store_lock.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace velmoradb {
namespace {

using FileKey = std::pair<dev_t, ino_t>;

// The locks this process holds, by the database file's identity.
std::mutex g_locks_mu;  // guards g_locks
std::map<FileKey, std::weak_ptr<StoreLock>> g_locks;

std::string os_error(int code) { return std::strerror(code); }

// fork(): the child gets a copy of every descriptor, and a flock lock lasts while any
// descriptor of its open file description does, so a long-lived child would keep the parent's
// stores locked after the parent closed them (the parent could not even reopen its own). The
// child closes its copies at once; the parent keeps the lock. The registry's mutex is held
// across the fork so that the child never inherits it locked.
void before_fork() { g_locks_mu.lock(); }
void after_fork_in_parent() { g_locks_mu.unlock(); }
void after_fork_in_child() {
  for (auto& [key, weak] : g_locks) {
    if (std::shared_ptr<StoreLock> lock = weak.lock()) lock->forget_descriptor_in_child();
  }
  g_locks_mu.unlock();
}

}  // namespace

void StoreLock::forget_descriptor_in_child() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

StoreLock::~StoreLock() {
  if (fd_ >= 0) ::close(fd_);
}

void StoreLock::set_engine(const std::shared_ptr<VelmoraDB>& engine) {
  std::lock_guard guard(engine_mu_);
  engine_ = engine;
}

std::shared_ptr<VelmoraDB> StoreLock::engine() const {
  std::lock_guard guard(engine_mu_);
  return engine_.lock();
}

Result<std::shared_ptr<StoreLock>> acquire_store_lock(const std::string& db_file) {
  static std::once_flag fork_handlers;
  std::call_once(fork_handlers, [] { ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
  // The file is known by its device and inode before any descriptor of it is opened: when this
  // process already holds the lock, no second descriptor may be opened and closed again (the
  // close would drop every SQLite lock this process holds on the file).
  struct stat named{};
  if (::stat(db_file.c_str(), &named) != 0) {
    const int code = errno;
    return fail(err::database(fmt::format("cannot read the store file {}: {}", db_file, os_error(code))));
  }
  if (!S_ISREG(named.st_mode))
    return fail(err::database(fmt::format("store {} is not a regular file", db_file)));
  const FileKey key{named.st_dev, named.st_ino};

  std::lock_guard guard(g_locks_mu);
  // Entries of stores closed since are dropped here, so that a process opening many stores in
  // turn (one per tenant, say) keeps no entry per file it ever opened.
  std::erase_if(g_locks, [](const auto& entry) { return entry.second.expired(); });
  if (auto it = g_locks.find(key); it != g_locks.end()) {
    if (std::shared_ptr<StoreLock> held = it->second.lock(); held && held->owner_pid() == ::getpid()) return held;
  }
  // Read-only is enough for flock, and lets a store on a read-only file still be locked.
  const int fd = ::open(db_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    return fail(err::database(fmt::format("cannot open store {} to lock it: {}", db_file, os_error(code))));
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || st.st_dev != named.st_dev || st.st_ino != named.st_ino) {
    ::close(fd);
    return fail(err::database(fmt::format("store {} was replaced while it was being opened", db_file)));
  }
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int code = errno;
    ::close(fd);
    if (code == EWOULDBLOCK)
      return fail(err::database(fmt::format(
          "store {} is open in another process (which holds its lock, perhaps through another name of the same "
          "file); a store serves one process at a time, since each would miss the memories the other writes: "
          "close it there, or reach it through that process",
          db_file)));
    return fail(err::database(fmt::format("cannot lock store {}: {}", db_file, os_error(code))));
  }
  auto lock = std::make_shared<StoreLock>(fd, db_file, static_cast<int>(::getpid()),
                                          static_cast<std::uint64_t>(named.st_dev),
                                          static_cast<std::uint64_t>(named.st_ino));
  g_locks[key] = lock;
  return lock;
}

bool name_held_by_moved_store(const std::string& db_file) {
  struct stat named{};
  const bool exists = ::stat(db_file.c_str(), &named) == 0;
  std::lock_guard guard(g_locks_mu);
  for (const auto& [key, weak] : g_locks) {
    const std::shared_ptr<StoreLock> lock = weak.lock();
    if (!lock || lock->owner_pid() != ::getpid() || lock->locked_file() != db_file) continue;
    if (exists && key == FileKey{named.st_dev, named.st_ino}) continue;
    return true;
  }
  return false;
}

}  // namespace velmoradb
