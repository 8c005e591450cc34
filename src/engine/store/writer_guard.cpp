#include "engine/store/writer_guard.hpp"

namespace velmoradb {

WriterGuard::WriterGuard(std::unique_lock<std::mutex> lock, Connection& conn, std::atomic<std::thread::id>& holder,
                         AfterWriteHook& after_write)
    : lock_(std::move(lock)), conn_(&conn), holder_(&holder), after_write_(&after_write) {
  holder_->store(std::this_thread::get_id(), std::memory_order_relaxed);
}

WriterGuard::WriterGuard(WriterGuard&& other) noexcept
    : lock_(std::move(other.lock_)),
      conn_(other.conn_),
      holder_(std::exchange(other.holder_, nullptr)),
      after_write_(other.after_write_) {}

WriterGuard& WriterGuard::operator=(WriterGuard&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::move(other.lock_);
    conn_ = other.conn_;
    holder_ = std::exchange(other.holder_, nullptr);
    after_write_ = other.after_write_;
  }
  return *this;
}

WriterGuard::~WriterGuard() { release(); }

void WriterGuard::release() noexcept {
  // The writes of this holding reach the hook (the full-text mirror) while the lock still keeps
  // the next writer out, so it takes commits in their order.
  if (lock_.owns_lock() && after_write_ != nullptr) after_write_->after_write(*conn_);
  // The holder is cleared before the unlock: once another thread has the lock, no stale id
  // of ours may remain.
  if (holder_ && lock_.owns_lock()) holder_->store(std::thread::id{}, std::memory_order_relaxed);
  holder_ = nullptr;
  if (lock_.owns_lock()) lock_.unlock();
}

}  // namespace velmoradb
