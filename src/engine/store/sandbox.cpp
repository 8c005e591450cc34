#include "engine/store/sandbox.hpp"

#include <fmt/format.h>

namespace velmoradb {
namespace {

int refuse_attach(void*, int action, const char*, const char*, const char*, const char*) {
  if (action == SQLITE_ATTACH || action == SQLITE_DETACH) return SQLITE_DENY;
  return SQLITE_OK;
}

CallerSqlError sqlite_error(sqlite3* db) { return {sqlite3_errcode(db) & 0xff, sqlite3_errmsg(db)}; }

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

CallerSqlGuard::CallerSqlGuard(WriterGuard writer) : writer_(std::move(writer)) {
  sqlite3* const conn = db();
  sqlite3_db_config(conn, SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive_was_);
  sqlite3_db_config(conn, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, -1, &load_extension_was_);
  sqlite3_db_config(conn, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(conn, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_set_authorizer(conn, &refuse_attach, nullptr);
}

// The engine sets no authorizer of its own, so none is the state to go back to. The writer
// guard member goes after this body: the switches are back before the lock is free.
CallerSqlGuard::~CallerSqlGuard() {
  sqlite3* const conn = db();
  sqlite3_set_authorizer(conn, nullptr, nullptr);
  sqlite3_db_config(conn, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, load_extension_was_, nullptr);
  sqlite3_db_config(conn, SQLITE_DBCONFIG_DEFENSIVE, defensive_was_, nullptr);
}

CallerSqlResult<CallerStatement> prepare_caller_statement(CallerSqlGuard& sandbox, std::string_view sql) {
  sqlite3* const db = sandbox.db();
  // The trivia check reads the tail up to its NUL, so the text is held NUL-terminated here.
  const std::string text(sql);
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db, text.c_str(), static_cast<int>(text.size()), &raw, &tail);
  CallerStatement st(raw);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db));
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
      const int rc = sqlite3_step(stmt_);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return std::unexpected(sqlite_error(db));
      std::vector<SqlValue>& row = out.rows.emplace_back();
      row.reserve(static_cast<std::size_t>(ncols));
      for (int col = 0; col < ncols; ++col) row.push_back(column_value(stmt_, col));
    }
    return out;
  }
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return std::unexpected(refusal("execute(): a statement without result columns returned a row"));
  if (rc != SQLITE_DONE) return std::unexpected(sqlite_error(db));
  out.changes = static_cast<std::uint64_t>(sqlite3_changes64(db));
  return out;
}

CallerSqlResult<void> run_caller_script(CallerSqlGuard& sandbox, std::string_view sql) {
  sqlite3* const db = sandbox.db();
  const std::string text(sql);
  const char* cursor = text.c_str();
  while (cursor != nullptr && *cursor != '\0') {
    ScriptStmt st;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, cursor, -1, &st.s, &tail) != SQLITE_OK) return std::unexpected(sqlite_error(db));
    if (st.s != nullptr) {
      int rc = SQLITE_ROW;
      while (rc == SQLITE_ROW) rc = sqlite3_step(st.s);
      if (rc != SQLITE_DONE) return std::unexpected(sqlite_error(db));
    }
    if (tail == cursor) break;
    cursor = tail;
  }
  return {};
}

CallerSqlResult<void> commit_caller_transaction(CallerSqlGuard& sandbox) {
  sqlite3* const db = sandbox.db();
  if (sqlite3_get_autocommit(db) == 0 && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(sqlite_error(db));
  return {};
}

}  // namespace velmoradb
