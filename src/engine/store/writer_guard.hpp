// The guards of the store's connections: the writer lock held (WriterGuard), the exclusive use of
// one read connection (ConnGuard), and the slot of the read pool a ConnGuard holds. Only the
// engine value (engine/engine.hpp: VelmoraDB::lock_writer and read_conn) makes them; a function
// that needs a connection takes the guard, not the engine.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/sqlite.hpp"

namespace velmoradb {

struct VelmoraDB;

// Thrown when a thread that holds the writer lock asks for the writer again or for a read
// connection. The lock is not re-entrant, and with an empty read pool read_conn would wait on
// the writer this very thread holds: both would hang for ever, so they fail loudly instead.
// A programming error, never an expected failure; the binding reports it as an engine fault.
class WriterReentry : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Told of the writes of each holding of the writer lock, while the lock is still held, so that
// it takes commits in their order (the full-text mirror). Never throws.
class AfterWriteHook {
 public:
  virtual void after_write(Connection& writer) noexcept = 0;

 protected:
  ~AfterWriteHook() = default;
};

// The writer lock, held, and the only way to the writer connection. Only
// VelmoraDB::lock_writer makes one. A function whose contract is "the caller holds the writer
// lock" takes `WriterGuard&`, so calling it without holding the lock does not compile.
// While it lives, the engine records the holding thread (see WriterReentry), so a guard stays
// on the thread that took it; it may move between scopes, never between threads.
class WriterGuard {
 public:
  WriterGuard(WriterGuard&& other) noexcept;
  WriterGuard& operator=(WriterGuard&& other) noexcept;
  WriterGuard(const WriterGuard&) = delete;
  WriterGuard& operator=(const WriterGuard&) = delete;
  ~WriterGuard();

  [[nodiscard]] Connection& conn() const { return *conn_; }
  Connection* operator->() const { return conn_; }
  Connection& operator*() const { return *conn_; }

 private:
  friend struct VelmoraDB;
  WriterGuard(std::unique_lock<std::mutex> lock, Connection& conn, std::atomic<std::thread::id>& holder,
              AfterWriteHook& after_write);
  void release() noexcept;

  std::unique_lock<std::mutex> lock_;
  Connection* conn_;
  std::atomic<std::thread::id>* holder_;  // cleared before the lock goes
  AfterWriteHook* after_write_;           // told of the writes of this holding before the unlock
};

// Exclusive use of one read connection until the guard goes: a slot of the read pool, or the
// writer (held through its guard) on a store without a pool.
class ConnGuard {
 public:
  ConnGuard(std::unique_lock<std::mutex> lock, Connection& conn) : lock_(std::move(lock)), conn_(&conn) {}
  explicit ConnGuard(WriterGuard writer) : writer_(std::move(writer)), conn_(&writer_->conn()) {}
  ConnGuard(ConnGuard&&) noexcept = default;
  ConnGuard& operator=(ConnGuard&&) noexcept = default;
  [[nodiscard]] Connection& conn() const { return *conn_; }
  Connection* operator->() const { return conn_; }
  Connection& operator*() const { return *conn_; }

 private:
  std::unique_lock<std::mutex> lock_;  // a read slot's
  std::optional<WriterGuard> writer_;  // the writer standing in for an empty pool
  Connection* conn_;
};

// A read-write connection of the caller's own to a pack file it is building or signing (seal,
// sign, convert): never the engine's writer or one of its read connections. The writers of
// pack files take this type rather than a bare Connection, so a host connection cannot reach
// them unnoticed and every write to the host keeps needing the writer guard.
class PackFileWriter {
 public:
  explicit PackFileWriter(Connection& conn) : conn_(&conn) {}
  [[nodiscard]] Connection& conn() const { return *conn_; }

 private:
  Connection* conn_;
};

// One connection of the read pool with the lock a ConnGuard holds.
struct ReadSlot {
  std::mutex mu;  // guards conn
  Connection conn;
};

}  // namespace velmoradb
