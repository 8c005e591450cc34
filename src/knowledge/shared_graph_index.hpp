// The graph index together with the lock that guards it, as the engine holds it. Nothing reaches
// the index except through a handle that holds the lock while it lives: `read()` gives a shared
// holding for the lookups, `write()` an exclusive one for the single updates, `replace` swaps in
// a rebuilt index. So no caller can touch the index without its lock, or take the lock and forget
// which index it guards.
//
// Lock order (the engine's): the graph lock is never held together with the writer lock, and
// recall takes it (shared) before the metadata cache's read lock, never the other way round.
// A handle lives for one short block: never across SQL that may wait for the writer.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "knowledge/graph_index.hpp"

namespace velmoradb {

class SharedGraphIndex {
 public:
  // A holding of the lock with the index it guards: `Index` is `const GraphIndex` for a shared
  // holding, `GraphIndex` for an exclusive one. Movable, so it can be returned; not copyable.
  template <class Lock, class Index>
  class Held {
   public:
    Held(Lock lock, Index& index) : lock_(std::move(lock)), index_(&index) {}
    [[nodiscard]] Index& operator*() const { return *index_; }
    Index* operator->() const { return index_; }

   private:
    Lock lock_;
    Index* index_;
  };
  using Reader = Held<std::shared_lock<std::shared_mutex>, const GraphIndex>;
  using Writer = Held<std::unique_lock<std::shared_mutex>, GraphIndex>;

  // Blocks until no writer holds the lock.
  [[nodiscard]] Reader read() const { return Reader(std::shared_lock(mu_), index_); }
  // Blocks until no reader or writer holds the lock.
  [[nodiscard]] Writer write() { return Writer(std::unique_lock(mu_), index_); }
  // Swaps in an index built outside the lock (by a rebuild or the open).
  void replace(GraphIndex built) {
    std::unique_lock lock(mu_);
    index_ = std::move(built);
  }

 private:
  mutable std::shared_mutex mu_;  // guards index_
  GraphIndex index_;
};

}  // namespace velmoradb
