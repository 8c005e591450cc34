#include "engine/store/sandbox.hpp"

#include <atomic>
#include <cctype>

#include <fmt/format.h>

#include "base/diag.hpp"

namespace velmoradb {
namespace {

std::atomic<bool> g_schema_changes_allowed{false};

std::string lower_ascii(const char* name) {
  std::string out = name != nullptr ? name : "";
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The pragmas that take an argument only to say what to read (a table, an index, how many
// errors to list) or which way to run a task that leaves every setting as it was (a
// checkpoint, an optimize pass): they stay open to caller SQL with it.
bool reads_with_argument(std::string_view pragma) {
  static constexpr std::string_view kReaders[] = {
      "foreign_key_check", "foreign_key_list", "incremental_vacuum", "index_info",  "index_list",
      "index_xinfo",       "integrity_check",  "optimize",           "quick_check", "table_info",
      "table_list",        "table_xinfo",      "wal_checkpoint",
  };
  for (std::string_view name : kReaders)
    if (pragma == name) return true;
  return false;
}

// A pragma given a value sets it (SQLite hands the authorizer the value as a2; a read has
// none): query_only or locking_mode would make every later write of the engine fail,
// journal_mode or synchronous would weaken what a commit promises, foreign_keys or
// writable_schema would change the rules the engine's statements run under. Reads stay open.
int authorize_pragma(CallerSchemaRule& rule, const char* a1, const char* a2) {
  if (a2 == nullptr) return SQLITE_OK;
  const std::string name = lower_ascii(a1);
  if (reads_with_argument(name)) return SQLITE_OK;
  rule.refused = fmt::format(
      "not authorized: PRAGMA {} = {} would change the store's connection or durability; SQL through _conn may "
      "read pragmas (PRAGMA {}) but not set them",
      name, a2, name);
  return SQLITE_DENY;
}

// ATTACH and DETACH always; a pragma that sets a value and a change to the schema of the
// store's own objects unless the test switch allows them. For each action SQLite names the object (a1)
// and, for indexes and triggers, the table they belong to (a2; for ALTER TABLE a2 is the
// table).
int authorize_or_throw(void* user, int action, const char* a1, const char* a2) {
  if (action == SQLITE_ATTACH || action == SQLITE_DETACH) return SQLITE_DENY;
  auto* rule = static_cast<CallerSchemaRule*>(user);
  if (g_schema_changes_allowed.load(std::memory_order_relaxed)) return SQLITE_OK;
  if (action == SQLITE_PRAGMA) return authorize_pragma(*rule, a1, a2);
  // Without the list every schema change counts as one of the store's: refuse all, not none.
  auto is_object = [rule](const std::string& n) { return rule->objects == nullptr || rule->objects->all.contains(n); };
  auto is_table = [rule](const std::string& n) { return rule->objects == nullptr || rule->objects->tables.contains(n); };
  std::string_view verb;
  std::string name;
  switch (action) {
    // Dropping, or creating anew under its name (a temporary one would shadow it), one of the
    // store's objects.
    case SQLITE_DROP_TABLE: case SQLITE_DROP_VTABLE: verb = "DROP TABLE"; name = lower_ascii(a1); break;
    case SQLITE_DROP_INDEX: verb = "DROP INDEX"; name = lower_ascii(a1); break;
    case SQLITE_DROP_TRIGGER: verb = "DROP TRIGGER"; name = lower_ascii(a1); break;
    case SQLITE_DROP_VIEW: verb = "DROP VIEW"; name = lower_ascii(a1); break;
    case SQLITE_CREATE_TABLE: case SQLITE_CREATE_TEMP_TABLE: case SQLITE_CREATE_VTABLE:
      verb = "CREATE TABLE"; name = lower_ascii(a1); break;
    case SQLITE_CREATE_VIEW: case SQLITE_CREATE_TEMP_VIEW: verb = "CREATE VIEW"; name = lower_ascii(a1); break;
    // Adding to one of the store's tables: an index (a unique one can refuse the engine's own
    // writes) or a trigger (it can change or undo them).
    case SQLITE_CREATE_INDEX: case SQLITE_CREATE_TEMP_INDEX:
      if (!is_table(lower_ascii(a2))) return SQLITE_OK;
      verb = "CREATE INDEX ON"; name = lower_ascii(a2); break;
    case SQLITE_CREATE_TRIGGER: case SQLITE_CREATE_TEMP_TRIGGER:
      if (!is_table(lower_ascii(a2))) return SQLITE_OK;
      verb = "CREATE TRIGGER ON"; name = lower_ascii(a2); break;
    case SQLITE_ALTER_TABLE: verb = "ALTER TABLE"; name = lower_ascii(a2); break;
    default: return SQLITE_OK;
  }
  if (!is_object(name)) return SQLITE_OK;
  rule->refused = fmt::format(
      "not authorized: {} {} would change the store's own schema; SQL through _conn may read and write the "
      "store's rows and keep tables of its own, but not drop, alter, index, add triggers to or shadow the store's",
      verb, name);
  return SQLITE_DENY;
}

// SQLite calls the authorizer from inside its prepare: nothing may leave it as an exception.
// An action it cannot judge (out of memory) is refused, never let through.
int authorize(void* user, int action, const char* a1, const char* a2, const char*, const char*) noexcept {
  try {
    return authorize_or_throw(user, action, a1, a2);
  } catch (...) {
    return SQLITE_DENY;
  }
}

// SQLite's progress handler for a caller statement: non-zero stops the statement. Nothing may
// leave it as an exception.
int caller_progress(void* user) noexcept {
  const auto* interrupt = static_cast<const CallerInterrupt*>(user);
  try {
    return interrupt->stop_requested(interrupt->user) ? 1 : 0;
  } catch (...) {
    return 1;
  }
}

// Virtual-machine steps between two interrupt checks: well under a millisecond of work.
constexpr int kInterruptCheckSteps = 10000;

std::atomic<bool> g_fail_setup_for_test{false};

// The setup's refusal of every call: names the step and SQLite's code, runs nothing.
CallerSqlError setup_failure(std::string_view step, int rc) {
  return {rc & 0xff, fmt::format("the SQL sandbox could not be set up ({}: {}); nothing was run", step, sqlite3_errstr(rc))};
}

// One step of a caller statement through the writer's storage watch: SQLite's result code, or
// the watch's refusal (a store found corrupt takes no writes) as the error.
CallerSqlResult<int> caller_step(Connection& conn, sqlite3_stmt* s) {
  auto rc = conn.step(s);
  if (!rc) return std::unexpected(CallerSqlError{rc.error().sqlite_code.value_or(0), rc.error().message});
  return *rc;
}

CallerSqlError sqlite_error(sqlite3* db) { return {sqlite3_errcode(db) & 0xff, sqlite3_errmsg(db)}; }

// SQLite's error, with the schema rule's own text in place of the bare "not authorized" when
// the rule refused the statement.
CallerSqlError refused_or_sqlite_error(sqlite3* db, CallerSchemaRule& rule) {
  CallerSqlError out = sqlite_error(db);
  if (out.sqlite_code == SQLITE_AUTH && !rule.refused.empty()) out.message = rule.refused;
  rule.refused.clear();
  return out;
}

CallerSqlError refusal(std::string message) { return {0, std::move(message)}; }

// Only blanks and comments left after the first statement. `tail` is NUL-terminated.
bool only_trivia(sqlite3* db, const char* tail) {
  while (tail != nullptr && *tail != '\0') {
    sqlite3_stmt* next = nullptr;
    const char* rest = nullptr;
    if (sqlite3_prepare_v2(db, tail, -1, &next, &rest) != SQLITE_OK) return false;
    if (next != nullptr) {
      sqlite3_finalize(next);
      return false;
    }
    if (rest == tail) break;
    tail = rest;
  }
  return true;
}

SqlValue column_value(sqlite3_stmt* s, int col) {
  switch (sqlite3_column_type(s, col)) {
    case SQLITE_INTEGER:
      return std::int64_t{sqlite3_column_int64(s, col)};
    case SQLITE_FLOAT:
      return sqlite3_column_double(s, col);
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
      const int n = sqlite3_column_bytes(s, col);
      return text != nullptr ? std::string(text, static_cast<std::size_t>(n)) : std::string();
    }
    case SQLITE_BLOB: {
      // An empty blob reads as a null pointer.
      const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, col));
      const int n = sqlite3_column_bytes(s, col);
      return bytes != nullptr ? std::vector<std::uint8_t>(bytes, bytes + n) : std::vector<std::uint8_t>();
    }
    default:
      return SqlNull{};
  }
}

// A statement finalized on every path out of a script step.
struct ScriptStmt {
  sqlite3_stmt* s = nullptr;
  ~ScriptStmt() { sqlite3_finalize(s); }
};

}  // namespace

CallerSqlGuard::CallerSqlGuard(WriterGuard writer, CallerInterrupt interrupt)
    : writer_(std::move(writer)), interrupt_(interrupt) {
  sqlite3* const conn = db();
  int rc = sqlite3_db_config(conn, SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive_was_);
  if (rc == SQLITE_OK) rc = sqlite3_db_config(conn, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, -1, &load_extension_was_);
  if (rc != SQLITE_OK) {
    setup_error_ = setup_failure("reading the connection's switches", rc);
    return;
  }
  // From here on the destructor puts back whatever was changed.
  switched_ = true;
  int applied = -1;
  const int defensive_op = g_fail_setup_for_test.load() ? -1 : SQLITE_DBCONFIG_DEFENSIVE;
  rc = sqlite3_db_config(conn, defensive_op, 1, &applied);
  if (rc != SQLITE_OK || applied != 1) {
    setup_error_ = setup_failure("turning the defensive switch on", rc != SQLITE_OK ? rc : SQLITE_ERROR);
    return;
  }
  applied = -1;
  rc = sqlite3_db_config(conn, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, &applied);
  if (rc != SQLITE_OK || applied != 0) {
    setup_error_ = setup_failure("turning extension loading off", rc != SQLITE_OK ? rc : SQLITE_ERROR);
    return;
  }
  // Without the list (the schema failed to build in memory, which the open would have hit
  // first) the rule refuses every schema change.
  auto objects = store_schema_objects();
  rule_.objects = objects ? *objects : nullptr;
  rc = sqlite3_set_authorizer(conn, &authorize, &rule_);
  if (rc != SQLITE_OK) {
    setup_error_ = setup_failure("installing the authorizer", rc);
    return;
  }
  authorizer_set_ = true;
  // The engine sets no progress handler of its own on the writer, so none is displaced here.
  if (interrupt_.stop_requested != nullptr) {
    sqlite3_progress_handler(conn, kInterruptCheckSteps, &caller_progress, &interrupt_);
    progress_set_ = true;
  }
}

// The engine sets no authorizer of its own, so none is the state to go back to. The writer
// guard member goes after this body: the switches are back before the lock is free. A switch
// that does not come back is reported; the engine's own statements would then run under it.
CallerSqlGuard::~CallerSqlGuard() {
  sqlite3* const conn = db();
  int rc = SQLITE_OK;
  if (progress_set_) sqlite3_progress_handler(conn, 0, nullptr, nullptr);
  if (authorizer_set_) rc = sqlite3_set_authorizer(conn, nullptr, nullptr);
  if (switched_) {
    if (rc == SQLITE_OK)
      rc = sqlite3_db_config(conn, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, load_extension_was_, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_db_config(conn, SQLITE_DBCONFIG_DEFENSIVE, defensive_was_, nullptr);
  }
  if (rc != SQLITE_OK) {
    try {
      diag::emit(diag::Level::Error, "velmoradb::engine", "SQL sandbox switches not restored",
                 {diag::f("error", sqlite3_errstr(rc))});
    } catch (...) {
      // Out of memory while reporting: nothing more to do in a destructor.
    }
  }
}

void set_caller_schema_changes_for_test(bool allowed) { g_schema_changes_allowed.store(allowed); }

void fail_caller_sql_setup_for_test(bool fail) { g_fail_setup_for_test.store(fail); }

CallerSqlResult<CallerStatement> prepare_caller_statement(CallerSqlGuard& sandbox, std::string_view sql) {
  if (sandbox.setup_error_) return std::unexpected(*sandbox.setup_error_);
  sqlite3* const db = sandbox.db();
  sandbox.rule_.refused.clear();
  // The trivia check reads the tail up to its NUL, so the text is held NUL-terminated here.
  const std::string text(sql);
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db, text.c_str(), static_cast<int>(text.size()), &raw, &tail);
  CallerStatement st(sandbox.writer_.conn(), raw);
  if (rc != SQLITE_OK) return std::unexpected(refused_or_sqlite_error(db, sandbox.rule_));
  if (raw == nullptr) return std::unexpected(refusal("execute(): no SQL statement given"));
  if (!only_trivia(db, tail))
    return std::unexpected(refusal("execute() runs exactly one SQL statement; use executescript() for several"));
  return st;
}

CallerSqlResult<void> CallerStatement::bind(int idx, const SqlValue& value) {
  struct Binder {
    sqlite3_stmt* s;
    int idx;
    int operator()(SqlNull) const { return sqlite3_bind_null(s, idx); }
    int operator()(std::int64_t v) const { return sqlite3_bind_int64(s, idx, v); }
    int operator()(double v) const { return sqlite3_bind_double(s, idx, v); }
    int operator()(const std::string& v) const {
      return sqlite3_bind_text64(s, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    // An empty vector's data() may be null, which SQLite binds as NULL, not as an empty blob.
    int operator()(const std::vector<std::uint8_t>& v) const {
      if (v.empty()) return sqlite3_bind_zeroblob(s, idx, 0);
      return sqlite3_bind_blob64(s, idx, v.data(), v.size(), SQLITE_TRANSIENT);
    }
  };
  if (std::visit(Binder{stmt_, idx}, value) != SQLITE_OK)
    return std::unexpected(sqlite_error(sqlite3_db_handle(stmt_)));
  return {};
}

CallerSqlResult<CallerRows> CallerStatement::run(std::size_t given) {
  sqlite3* const db = sqlite3_db_handle(stmt_);
  const auto needed = static_cast<std::size_t>(parameter_count());
  if (given != needed)
    return std::unexpected(refusal(fmt::format("execute(): {} parameter{} given, the statement needs {}", given,
                                               given == 1 ? "" : "s", needed)));
  CallerRows out;
  const int ncols = sqlite3_column_count(stmt_);
  if (ncols > 0) {
    for (int col = 0; col < ncols; ++col) {
      const char* name = sqlite3_column_name(stmt_, col);
      out.columns.emplace_back(name != nullptr ? name : "");
    }
    for (;;) {
      auto rc = caller_step(*conn_, stmt_);
      if (!rc) return std::unexpected(rc.error());
      if (*rc == SQLITE_DONE) break;
      if (*rc != SQLITE_ROW) return std::unexpected(sqlite_error(db));
      std::vector<SqlValue>& row = out.rows.emplace_back();
      row.reserve(static_cast<std::size_t>(ncols));
      for (int col = 0; col < ncols; ++col) row.push_back(column_value(stmt_, col));
    }
    return out;
  }
  auto rc = caller_step(*conn_, stmt_);
  if (!rc) return std::unexpected(rc.error());
  if (*rc == SQLITE_ROW) return std::unexpected(refusal("execute(): a statement without result columns returned a row"));
  if (*rc != SQLITE_DONE) return std::unexpected(sqlite_error(db));
  out.changes = static_cast<std::uint64_t>(sqlite3_changes64(db));
  return out;
}

CallerSqlResult<void> run_caller_script(CallerSqlGuard& sandbox, std::string_view sql) {
  if (sandbox.setup_error_) return std::unexpected(*sandbox.setup_error_);
  sqlite3* const db = sandbox.db();
  const std::string text(sql);
  const char* cursor = text.c_str();
  while (cursor != nullptr && *cursor != '\0') {
    ScriptStmt st;
    const char* tail = nullptr;
    sandbox.rule_.refused.clear();
    if (sqlite3_prepare_v2(db, cursor, -1, &st.s, &tail) != SQLITE_OK)
      return std::unexpected(refused_or_sqlite_error(db, sandbox.rule_));
    if (st.s != nullptr) {
      int rc = SQLITE_ROW;
      while (rc == SQLITE_ROW) {
        auto stepped = caller_step(sandbox.writer_.conn(), st.s);
        if (!stepped) return std::unexpected(stepped.error());
        rc = *stepped;
      }
      if (rc != SQLITE_DONE) return std::unexpected(sqlite_error(db));
    }
    if (tail == cursor) break;
    cursor = tail;
  }
  return {};
}

CallerSqlResult<void> commit_caller_transaction(CallerSqlGuard& sandbox) {
  if (sandbox.setup_error_) return std::unexpected(*sandbox.setup_error_);
  sqlite3* const db = sandbox.db();
  if (sqlite3_get_autocommit(db) != 0) return {};
  ScriptStmt st;
  if (sqlite3_prepare_v2(db, "COMMIT", -1, &st.s, nullptr) != SQLITE_OK) return std::unexpected(sqlite_error(db));
  auto rc = caller_step(sandbox.writer_.conn(), st.s);
  if (!rc) return std::unexpected(rc.error());
  if (*rc != SQLITE_DONE) return std::unexpected(sqlite_error(db));
  return {};
}

}  // namespace velmoradb
