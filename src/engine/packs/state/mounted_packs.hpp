// The mounted-pack list the engine value holds: the handles of the packs mounted now, in mount
// order, with the lock that guards them inside.
//
// What must stay true: the lock is held only while the handles are copied, read or edited, with
// no SQL and no other lock taken inside it (the callbacks below must keep to that). A handle
// removed from the list is best moved out by the callback and released after it returns, so
// that a pack's connection never closes under the lock. Readers that need more than a glance
// take a snapshot and work on it unlocked; a pack never changes once it is in the list.
//
// Thread safety: every member takes the list's own lock; safe from any thread, with or without
// the writer lock (this lock is taken inside the writer lock, never the other way round).
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace velmoradb {

struct MountedPack;  // engine/packs/mount.hpp

class MountedPackList {
 public:
  using Handles = std::vector<std::shared_ptr<MountedPack>>;

  // A copy of the handles, in mount order.
  [[nodiscard]] Handles snapshot() const {
    std::shared_lock lock(mu_);
    return list_;
  }
  [[nodiscard]] bool empty() const {
    std::shared_lock lock(mu_);
    return list_.empty();
  }
  // Runs `fn(const Handles&)` under the shared lock and returns its result.
  template <class Fn>
  decltype(auto) read(Fn&& fn) const {
    std::shared_lock lock(mu_);
    return std::forward<Fn>(fn)(std::as_const(list_));
  }
  // Runs `fn(Handles&)` under the exclusive lock and returns its result: the check and the
  // change of a mount, an unmount or an install in one section.
  template <class Fn>
  decltype(auto) edit(Fn&& fn) {
    std::unique_lock lock(mu_);
    return std::forward<Fn>(fn)(list_);
  }

 private:
  mutable std::shared_mutex mu_;  // guards list_
  Handles list_;
};

}  // namespace velmoradb
