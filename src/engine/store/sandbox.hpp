// Caller SQL: statements a user of the store runs on the engine's writer connection, under the
// writer lock, so that they are serialised with the engine's own writes and the background
// threads.
//
// What must stay true while a CallerSqlGuard lives: SQLite's defensive switch is on (no
// writable schema, no writes to the shadow tables of the full-text index), extension loading
// is off, and an authorizer refuses ATTACH and DETACH, so that caller SQL can neither reach
// another file through this connection nor corrupt the schema the engine relies on. The same
// authorizer refuses changes to the schema of the store's own objects (every table, index,
// trigger and view the base schema creates): dropping or altering them, adding an index or a
// trigger to one of its tables, or creating an object (a temporary one too, which would shadow
// it) under one of their names. It refuses, too, every pragma given a value (query_only,
// locking_mode, journal_mode, synchronous, foreign_keys, writable_schema, ...): each would leave
// the engine's own later writes failing, or weaker than a commit promises, with nothing to show
// for it; pragmas that only read stay open. Caller SQL still reads and writes the store's rows,
// and creates, changes and drops objects of its own. Values are
// always bound, never spliced into text. When the guard goes, the engine's own state of these
// switches comes back before the writer lock is released, so no statement of the engine ever
// runs under the caller's rules.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/store/store_file_check.hpp"
#include "engine/store/writer_guard.hpp"

namespace velmoradb {

// SQL NULL.
struct SqlNull {
  bool operator==(const SqlNull&) const = default;
};

// A value bound to a parameter or read from a result column, in SQLite's five storage classes.
// TEXT holds the bytes as stored; they need not be valid UTF-8.
using SqlValue = std::variant<SqlNull, std::int64_t, double, std::string, std::vector<std::uint8_t>>;

// Why caller SQL did not run, or stopped part-way: SQLite's own message (what sqlite3_errmsg
// says, "not authorized" for a refused ATTACH) with its primary result code, or the sandbox's
// refusal of the call itself with code 0. The message is shown to the caller as it stands.
struct CallerSqlError {
  int sqlite_code;
  std::string message;
  bool operator==(const CallerSqlError&) const = default;
};
template <class T>
using CallerSqlResult = std::expected<T, CallerSqlError>;

class CallerStatement;

// The authorizer's state for one guard: the store's objects (null when their list could not be
// built: then every schema change is refused) and the text of the last refusal of the schema
// rule, which replaces SQLite's bare "not authorized".
struct CallerSchemaRule {
  const StoreSchemaObjects* objects = nullptr;
  std::string refused;
};

// Lets caller SQL change the store's own schema and set pragmas, process-wide, while set: for
// tests that plant a failing trigger on a store table or cap the file's size. Never reachable
// through a user setting.
void set_caller_schema_changes_for_test(bool allowed);

// Test seam: while set, the guard's setup fails at its defensive switch (SQLite refuses the
// call), so that the refusal of a sandbox not fully set up can be shown. Never reachable
// through a user setting.
void fail_caller_sql_setup_for_test(bool fail);

// Asked, every few thousand steps of SQLite's virtual machine while a caller statement runs,
// whether the caller wants it stopped (an interrupt signal arrived, say); true stops it, and the
// statement fails with SQLITE_INTERRUPT ("interrupted"), rolled back as SQLite rolls back an
// interrupted statement. Runs on the thread that runs the statement, inside the step, with the
// writer lock held: it must not use the store.
struct CallerInterrupt {
  bool (*stop_requested)(void* user) = nullptr;
  void* user = nullptr;
};

// The writer lock and the caller-SQL switches for one call. Lives on the thread that took the
// writer; not movable, so the switches are put back by the scope that set them. When a setup
// call fails (SQLite refuses a switch or the authorizer), the guard hands the connection to no
// caller SQL: every call below returns that failure ("the SQL sandbox could not be set up
// (...); nothing was run", with SQLite's code) and runs nothing, and what the setup changed is
// put back all the same.
class CallerSqlGuard {
 public:
  // `interrupt`, when it has a check, is asked while the call's statements run (see
  // CallerInterrupt); without one a statement runs to its end.
  explicit CallerSqlGuard(WriterGuard writer, CallerInterrupt interrupt = {});
  ~CallerSqlGuard();
  CallerSqlGuard(const CallerSqlGuard&) = delete;
  CallerSqlGuard& operator=(const CallerSqlGuard&) = delete;

 private:
  friend CallerSqlResult<CallerStatement> prepare_caller_statement(CallerSqlGuard& sandbox, std::string_view sql);
  friend CallerSqlResult<void> run_caller_script(CallerSqlGuard& sandbox, std::string_view sql);
  friend CallerSqlResult<void> commit_caller_transaction(CallerSqlGuard& sandbox);
  [[nodiscard]] sqlite3* db() const { return writer_->raw(); }

  WriterGuard writer_;
  CallerSchemaRule rule_;  // the authorizer's user data: lives as long as the guard, never moves
  int defensive_was_ = 0;
  int load_extension_was_ = 0;
  bool switched_ = false;        // the switches were read, so the destructor puts them back
  bool authorizer_set_ = false;  // the authorizer is installed
  CallerInterrupt interrupt_;    // the progress handler's user data: lives as long as the guard
  bool progress_set_ = false;    // the progress handler is installed
  std::optional<CallerSqlError> setup_error_;  // a setup call failed: nothing runs
};

// The rows of one caller statement. A statement with result columns gives its column names
// (a later column of a repeated name is a column of its own here) and every row, `changes` 0;
// one without result columns gives no columns and the count of rows it changed (SQLite's
// sqlite3_changes64, so a DDL statement reports the last count a write left).
struct CallerRows {
  std::vector<std::string> columns;
  std::vector<std::vector<SqlValue>> rows;
  std::uint64_t changes = 0;
};

// One caller statement, prepared under a CallerSqlGuard; finalized when it goes. It must not
// outlive the guard it was prepared under.
class CallerStatement {
 public:
  CallerStatement(CallerStatement&& o) noexcept : conn_(o.conn_), stmt_(std::exchange(o.stmt_, nullptr)) {}
  CallerStatement& operator=(CallerStatement&&) = delete;
  CallerStatement(const CallerStatement&) = delete;
  ~CallerStatement() { sqlite3_finalize(stmt_); }

  // How many values the statement takes (its highest parameter number).
  [[nodiscard]] int parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

  // Binds `value` to parameter `idx` (1-based). SQLite's error when it refuses the value (a
  // number out of range, a value too big).
  [[nodiscard]] CallerSqlResult<void> bind(int idx, const SqlValue& value);

  // Runs the statement to its end, after the caller bound the first min(given,
  // parameter_count()) of the `given` values it was handed. Refuses (code 0, nothing run)
  // when `given` differs from parameter_count(): "execute(): N parameter(s) given, the
  // statement needs M". SQLite's error when a step fails (the rows read before it are
  // dropped; what the statement wrote before the failure stands as SQLite leaves it), and
  // "execute(): a statement without result columns returned a row" (code 0) for a statement
  // that says it has no result columns and then gives one.
  [[nodiscard]] CallerSqlResult<CallerRows> run(std::size_t given);

 private:
  friend CallerSqlResult<CallerStatement> prepare_caller_statement(CallerSqlGuard& sandbox, std::string_view sql);
  CallerStatement(Connection& conn, sqlite3_stmt* stmt) : conn_(&conn), stmt_(stmt) {}
  Connection* conn_;  // the writer it was prepared on: its steps go through the storage watch
  sqlite3_stmt* stmt_;
};

// Prepares exactly one statement: SQLite's error when it does not compile (or the
// authorizer refuses it: code SQLITE_AUTH, "not authorized" for ATTACH/DETACH, the schema
// rule's own text starting "not authorized: " for a change to the store's schema), "execute(): no SQL statement given" (code 0) when the text holds
// only blanks and comments, and "execute() runs exactly one SQL statement; use
// executescript() for several" (code 0) when anything but blanks, comments and semicolons
// follows the first statement. Nothing runs in any of these cases.
[[nodiscard]] CallerSqlResult<CallerStatement> prepare_caller_statement(CallerSqlGuard& sandbox, std::string_view sql);

// Runs every statement of `sql` in order, reading and dropping their rows; stops at the first
// that fails with SQLite's error, the statements before it having run. A text without any
// statement runs nothing and succeeds.
[[nodiscard]] CallerSqlResult<void> run_caller_script(CallerSqlGuard& sandbox, std::string_view sql);

// Commits the transaction caller SQL opened with BEGIN, so that its writes are not left in a
// transaction the engine's close would discard; nothing when none is open. SQLite's error
// when the commit fails.
[[nodiscard]] CallerSqlResult<void> commit_caller_transaction(CallerSqlGuard& sandbox);

}  // namespace velmoradb
