// SharedCell: one shared pointer that readers copy and writers replace whole. A mutex guards
// the pointer only for the copy or the swap, never while a value is being built or used, so a
// reader waits at most for another thread's pointer copy. A replaced value is released outside
// the lock (its destructor may be long: a whole graph or snapshot), after its last reader.
//
// Why not std::atomic<std::shared_ptr<T>>: libstdc++ 12 implements it with a lock bit hidden in
// the control-block pointer, which ThreadSanitizer cannot see, so every racing reader and
// writer shows up as a data race and real races in code around it would be lost in the noise.
// A plain mutex costs about the same uncontended and is understood by every tool.
//
// Thread safety: every member may be called from any thread at any time.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace velmoradb {

template <class T>
class SharedCell {
 public:
  SharedCell() = default;
  explicit SharedCell(std::shared_ptr<T> value) : value_(std::move(value)) {}
  SharedCell(const SharedCell&) = delete;
  SharedCell& operator=(const SharedCell&) = delete;

  // The current value (possibly null); the caller's copy keeps it alive after a replacement.
  [[nodiscard]] std::shared_ptr<T> load() const {
    std::lock_guard<std::mutex> lock(mu_);
    return value_;
  }

  // Installs `next` and hands back the value it replaced, for the caller to release.
  std::shared_ptr<T> exchange(std::shared_ptr<T> next) {
    std::lock_guard<std::mutex> lock(mu_);
    value_.swap(next);
    return next;
  }

  // Installs `next`; the replaced value is released after the lock is given up.
  void store(std::shared_ptr<T> next) { (void)exchange(std::move(next)); }

  // Installs `desired` when the cell still holds the very object `expected` points at, and
  // returns true. Otherwise leaves the cell alone, loads its current value into `expected`
  // and returns false, so the caller can check its rule against the winner and try again.
  bool compare_exchange(std::shared_ptr<T>& expected, std::shared_ptr<T> desired) {
    std::shared_ptr<T> released;  // declared before the lock: destroyed after it is given up
    std::lock_guard<std::mutex> lock(mu_);
    if (value_ == expected) {
      released = std::exchange(value_, std::move(desired));
      return true;
    }
    released = std::exchange(expected, value_);
    return false;
  }

 private:
  mutable std::mutex mu_;  // guards value_
  std::shared_ptr<T> value_;
};

}  // namespace velmoradb
