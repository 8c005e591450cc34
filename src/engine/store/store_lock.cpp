#include "engine/store/store_lock.hpp"

#include <fcntl.h>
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

// The locks this process holds, by the lock file's identity. Entries whose lock is gone are
// replaced on the next acquire of that file.
std::mutex g_locks_mu;  // guards g_locks
std::map<FileKey, std::weak_ptr<StoreLock>> g_locks;

std::string os_error(int code) { return std::strerror(code); }

}  // namespace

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
  std::string lock_path = db_file + ".lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int code = errno;
    return fail(err::database(
        fmt::format("cannot open the lock file {} of store {}: {}", lock_path, db_file, os_error(code))));
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    return fail(err::database(fmt::format("cannot read the lock file {}: {}", lock_path, os_error(code))));
  }
  const FileKey key{st.st_dev, st.st_ino};

  std::lock_guard guard(g_locks_mu);
  if (auto it = g_locks.find(key); it != g_locks.end()) {
    if (std::shared_ptr<StoreLock> held = it->second.lock()) {
      ::close(fd);  // a flock lives on its own descriptor; closing this second one leaves it held
      return held;
    }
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
          "store {} is open in another process (it holds {}); a store serves one process at a time, since each "
          "would miss the other's memories: close it there, or reach it through that process",
          db_file, lock_path)));
    return fail(err::database(fmt::format("cannot lock {} for store {}: {}", lock_path, db_file, os_error(code))));
  }
  auto lock = std::make_shared<StoreLock>(fd, std::move(lock_path));
  g_locks[key] = lock;
  return lock;
}

}  // namespace velmoradb
