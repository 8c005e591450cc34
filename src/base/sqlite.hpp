// Thin RAII layer over SQLite: an owned connection with a small prepared-statement cache,
// and a statement handle whose use resets it on scope exit (a statement never reset keeps
// its read transaction open). Every failure converts into EngineError kind Database.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace velmoradb {

class Connection;

// Where a storage failure happened: a statement of a watched connection, or a checkpoint of
// its write-ahead log run on a connection of its own.
enum class WriteSite : std::uint8_t { Statement, Checkpoint };

// Hears how the writes of one connection end, so that a write the storage failed leaves a
// state its owner can report, and so that a file found corrupt takes no further writes. The
// engine's writer connection has one.
//
// Every member is called on the thread that uses the connection, inside whatever lock its
// holder keeps (so a watch's own lock must be a leaf), and possibly from inside a SQLite
// callback: the void members must not throw, and none may use the connection.
class StorageWatch {
 public:
  virtual ~StorageWatch() = default;
  // True when writes are refused: a statement that writes then fails before it reaches SQLite,
  // with refusal() as its error.
  [[nodiscard]] virtual bool refuses_writes() const noexcept = 0;
  [[nodiscard]] virtual EngineError refusal() const = 0;
  // A write failed: a statement that writes, or any statement run inside a write transaction
  // (its COMMIT or RELEASE included), or a checkpoint. Reads outside a write transaction are
  // never reported.
  virtual void write_failed(WriteSite site, const EngineError& e) noexcept = 0;
  // A transaction that wrote has committed, or a checkpoint pass has succeeded.
  virtual void write_succeeded(WriteSite site) noexcept = 0;
  // Asked inside SQLite's commit of a transaction that wrote, before the commit is final:
  // false turns the commit into a rollback, and the step that ran it fails with refusal()
  // (refuses_writes() must say true from then on). Runs inside the commit hook: must not
  // throw nor use the connection.
  [[nodiscard]] virtual bool commit_allowed() noexcept { return true; }
  // After a commit that commit_allowed() refused, once SQLite has rolled it back: on the
  // connection's thread, outside every SQLite callback, so the watch may run work of its own
  // on `db` (no statement of the caller is stepping). Must not throw.
  virtual void commit_refused(sqlite3* db) noexcept { (void)db; }
};

// A prepared statement in use. Binds are 1-based like SQLite's numbered parameters.
// Destruction resets the statement and clears its bindings; a cached statement goes back
// to its connection's cache, an uncached one is finalized.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept { *this = std::move(o); }
  Stmt& operator=(Stmt&& o) noexcept;
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& bind(int idx, std::nullptr_t);
  Stmt& bind(int idx, std::int64_t v);
  Stmt& bind(int idx, int v) { return bind(idx, static_cast<std::int64_t>(v)); }
  Stmt& bind(int idx, std::uint32_t v) { return bind(idx, static_cast<std::int64_t>(v)); }
  Stmt& bind(int idx, std::uint64_t v) { return bind(idx, static_cast<std::int64_t>(v)); }
  Stmt& bind(int idx, double v);
  Stmt& bind(int idx, bool v) { return bind(idx, static_cast<std::int64_t>(v ? 1 : 0)); }
  Stmt& bind(int idx, std::string_view v);
  Stmt& bind(int idx, const std::string& v) { return bind(idx, std::string_view(v)); }
  Stmt& bind(int idx, const char* v) { return bind(idx, std::string_view(v)); }
  Stmt& bind_blob(int idx, std::span<const std::uint8_t> v);
  // bind() of a text without copying it: the bytes must stay alive and unchanged until the
  // statement is reset, rebound or destroyed.
  Stmt& bind_view(int idx, std::string_view v);
  template <class T>
  Stmt& bind(int idx, const std::optional<T>& v) {
    if (v) return bind(idx, *v);
    return bind(idx, nullptr);
  }
  // The first failed bind is reported by the next step().
  // Runs one step: true when a row is ready, false when done.
  [[nodiscard]] Result<bool> step();
  // Steps to completion, ignoring rows.
  [[nodiscard]] Status exec();
  // Rewinds the statement and clears its bindings, for another run with new values.
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    bind_rc_ = SQLITE_OK;
  }

  [[nodiscard]] int column_count() const { return sqlite3_column_count(stmt_); }
  [[nodiscard]] int column_type(int col) const { return sqlite3_column_type(stmt_, col); }
  [[nodiscard]] bool is_null(int col) const { return column_type(col) == SQLITE_NULL; }
  [[nodiscard]] std::int64_t int64(int col) const { return sqlite3_column_int64(stmt_, col); }
  [[nodiscard]] double real(int col) const { return sqlite3_column_double(stmt_, col); }
  [[nodiscard]] std::string text(int col) const;
  // The column's text without a copy: valid until the next step, reset or column read of
  // another type on this statement.
  [[nodiscard]] std::string_view text_view(int col) const;
  [[nodiscard]] std::optional<std::string> opt_text(int col) const;
  [[nodiscard]] std::optional<double> opt_real(int col) const;
  [[nodiscard]] std::optional<std::int64_t> opt_int64(int col) const;
  [[nodiscard]] std::vector<std::uint8_t> blob(int col) const;
  [[nodiscard]] std::span<const std::uint8_t> blob_view(int col) const;

  [[nodiscard]] sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Connection;
  // A cached statement carries its cache entry (SQL text and handle) while it is lent out, so
  // that taking it from the cache and giving it back move the one list node and allocate nothing.
  using CacheEntry = std::list<std::pair<std::string, sqlite3_stmt*>>;
  Stmt(Connection* owner, sqlite3_stmt* s, CacheEntry entry) : owner_(owner), stmt_(s), entry_(std::move(entry)) {}
  void release();
  Connection* owner_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  CacheEntry entry_;  // empty for an uncached statement
  int bind_rc_ = SQLITE_OK;
};

// IN-lists of bound values in a few fixed widths, so that a statement over a list of any length
// up to kInListMaxWidth is prepared once per connection and then served from its cache: the
// list is bound into the first slots, and the slots left unbound are NULL, which no IN test
// matches. in_list_width(n) is the width that holds n values (n <= kInListMaxWidth);
// in_list_placeholders(w) is "?1,?2,...,?w".
inline constexpr std::size_t kInListMaxWidth = 1000;
[[nodiscard]] std::size_t in_list_width(std::size_t n);
[[nodiscard]] std::string in_list_placeholders(std::size_t width);
// The same slots as the rows of a VALUES list: "(?1),(?2),...,(?w)".
[[nodiscard]] std::string values_row_placeholders(std::size_t width);

// An owned SQLite connection. Not thread-safe: the engine keeps each one behind a mutex.
class Connection {
 public:
  static constexpr std::size_t kStmtCacheSize = 32;

  Connection() = default;
  explicit Connection(sqlite3* db) : db_(db) {}
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens `path` (":memory:" and "file:" URIs accepted) with `flags` (SQLITE_OPEN_*).
  [[nodiscard]] static Result<Connection> open(const std::string& path, int flags);
  // Read-write, create, URI names, no SQLite-internal mutex: the engine's own mutex guards it.
  [[nodiscard]] static Result<Connection> open_rw(const std::string& path);

  // Runs one or more statements with no parameters.
  [[nodiscard]] Status exec(std::string_view sql);
  // A statement from the cache (prepared once, reused); at most kStmtCacheSize are kept,
  // least recently used dropped first. `sql` is one statement: text after it other than
  // white space, semicolons and comments is refused with Database "more than one statement
  // in one prepare: ..." (use exec for several).
  [[nodiscard]] Result<Stmt> prepare(std::string_view sql);
  // A statement that is finalized after use (one-off SQL); one statement, as for prepare.
  [[nodiscard]] Result<Stmt> prepare_uncached(std::string_view sql);

  [[nodiscard]] std::int64_t changes() const { return sqlite3_changes64(db_); }
  [[nodiscard]] std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
  [[nodiscard]] bool in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }
  [[nodiscard]] sqlite3* raw() const { return db_; }
  [[nodiscard]] EngineError error() const { return err::database(db_); }

  // Closes now and reports a close error (busy statements are finalized first).
  [[nodiscard]] Status close();

  // Reports the outcome of this connection's writes to `watch` from now on (null: to nobody),
  // and refuses them while it says so. `watch` must outlive the connection or be replaced
  // first. Installs SQLite's commit hook on the connection, which nothing else may take.
  void set_storage_watch(StorageWatch* watch);
  // One sqlite3_step of `s`, a statement prepared on this connection, with the watch told of
  // the outcome: the refusal, without stepping, when the watch refuses writes and `s` writes;
  // otherwise SQLite's result code (SQLITE_ROW, SQLITE_DONE or the failure, whose message is
  // the connection's). Every step on a watched connection goes through here.
  [[nodiscard]] Result<int> step(sqlite3_stmt* s);

 private:
  friend class Stmt;
  // The watch and what its commit hook saw; on the heap, so that the hook's pointer to it
  // stays valid when the connection moves.
  struct Watched {
    StorageWatch* watch = nullptr;
    bool committed = false;  // the commit hook ran during the current step
    bool vetoed = false;     // the watch refused a commit during the current step
  };
  static int on_commit(void* watched) noexcept;
  void give_back(Stmt::CacheEntry& entry);
  void clear_cache();
  sqlite3* db_ = nullptr;
  std::unique_ptr<Watched> watched_;
  // Idle cached statements, most recently used at the front.
  Stmt::CacheEntry cache_;
};

// Scalar helpers for one-row queries.
[[nodiscard]] Result<std::optional<std::int64_t>> query_int(Connection& c, std::string_view sql);
[[nodiscard]] Result<std::optional<std::string>> query_text(Connection& c, std::string_view sql);

// A named savepoint that rolls back and releases itself unless release() succeeded. A
// failed release rolls back too, so the connection is never left inside an open
// transaction. `name` must be a constant identifier of the calling code.
class SavepointGuard {
 public:
  [[nodiscard]] static Result<SavepointGuard> begin(Connection& c, std::string_view name);
  SavepointGuard(SavepointGuard&& o) noexcept
      : conn_(std::exchange(o.conn_, nullptr)),
        name_(std::move(o.name_)),
        started_txn_(o.started_txn_),
        released_(o.released_) {}
  SavepointGuard& operator=(SavepointGuard&&) = delete;
  SavepointGuard(const SavepointGuard&) = delete;
  ~SavepointGuard() { rollback(); }
  [[nodiscard]] Status release();
  [[nodiscard]] bool released() const { return released_; }

 private:
  SavepointGuard(Connection* c, std::string name, bool started_txn)
      : conn_(c), name_(std::move(name)), started_txn_(started_txn) {}
  void rollback();
  Connection* conn_;
  std::string name_;
  bool started_txn_;  // the savepoint opened the transaction (none was open before it)
  bool released_ = false;
};

// A plain transaction (BEGIN IMMEDIATE ... COMMIT) that rolls back unless committed. A failed
// commit rolls back as well.
class Transaction {
 public:
  [[nodiscard]] static Result<Transaction> begin(Connection& c);
  Transaction(Transaction&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  [[nodiscard]] Status commit();

 private:
  explicit Transaction(Connection* c) : conn_(c) {}
  Connection* conn_;
};

// Steps `st` through the rows of its result, calling `on_row` with the statement on each row.
// `on_row` returns void (every row is visited), bool (false stops after that row, which is not
// an error) or Status (an error stops the walk and is returned as it is). A failed step
// (a failed bind included) is the error step() reports, never the end of the rows. The
// statement is not reset here: a walk that stopped early leaves it on its last row until the
// Stmt is reset or goes out of scope.
template <class OnRow>
[[nodiscard]] Status for_each_row(Stmt& st, OnRow&& on_row) {
  using Returned = std::invoke_result_t<OnRow&, const Stmt&>;
  static_assert(std::is_void_v<Returned> || std::is_same_v<Returned, bool> || std::is_same_v<Returned, Status>,
                "for_each_row: the row callback returns void, bool or Status");
  const Stmt& row = st;
  for (;;) {
    auto more = st.step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return {};
    if constexpr (std::is_void_v<Returned>) {
      on_row(row);
    } else if constexpr (std::is_same_v<Returned, bool>) {
      if (!on_row(row)) return {};
    } else {
      if (Status s = on_row(row); !s) return s;
    }
  }
}

}  // namespace velmoradb
