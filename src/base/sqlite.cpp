#include "base/sqlite.hpp"

#include <fmt/format.h>

namespace velmoradb {

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = std::exchange(o.owner_, nullptr);
    stmt_ = std::exchange(o.stmt_, nullptr);
    entry_ = std::move(o.entry_);
    bind_rc_ = o.bind_rc_;
  }
  return *this;
}

Stmt::~Stmt() { release(); }

void Stmt::release() {
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  if (!entry_.empty() && owner_ != nullptr) owner_->give_back(entry_);
  else sqlite3_finalize(stmt_);
  entry_.clear();
  stmt_ = nullptr;
  owner_ = nullptr;
}

namespace {
inline void note(int& slot, int rc) {
  if (slot == SQLITE_OK && rc != SQLITE_OK) slot = rc;
}

// True when the text after the first statement holds no other statement: only white space,
// semicolons and comments. SQLite prepares the first statement alone and ignores the rest, so
// a second statement would otherwise never run, silently.
bool tail_is_empty(std::string_view tail) {
  std::size_t pos = 0;
  while (pos < tail.size()) {
    const char c = tail[pos];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == ';') {
      ++pos;
    } else if (tail.substr(pos, 2) == "--") {
      const std::size_t eol = tail.find('\n', pos);
      pos = eol == std::string_view::npos ? tail.size() : eol + 1;
    } else if (tail.substr(pos, 2) == "/*") {
      const std::size_t close = tail.find("*/", pos + 2);
      pos = close == std::string_view::npos ? tail.size() : close + 2;  // SQLite accepts an unclosed one
    } else {
      return false;
    }
  }
  return true;
}

// Finalizes `s` and refuses it when `sql` holds more than one statement.
Status check_single_statement(std::string_view sql, const char* tail, sqlite3_stmt* s) {
  const auto consumed = static_cast<std::size_t>(tail - sql.data());
  if (tail_is_empty(sql.substr(consumed))) return {};
  sqlite3_finalize(s);
  return fail(err::database(fmt::format("more than one statement in one prepare: {}", sql.substr(consumed))));
}
}  // namespace

Stmt& Stmt::bind(int idx, std::nullptr_t) {
  note(bind_rc_, sqlite3_bind_null(stmt_, idx));
  return *this;
}
Stmt& Stmt::bind(int idx, std::int64_t v) {
  note(bind_rc_, sqlite3_bind_int64(stmt_, idx, v));
  return *this;
}
Stmt& Stmt::bind(int idx, double v) {
  note(bind_rc_, sqlite3_bind_double(stmt_, idx, v));
  return *this;
}
Stmt& Stmt::bind(int idx, std::string_view v) {
  note(bind_rc_, sqlite3_bind_text64(stmt_, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}
Stmt& Stmt::bind_view(int idx, std::string_view v) {
  note(bind_rc_, sqlite3_bind_text64(stmt_, idx, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8));
  return *this;
}
Stmt& Stmt::bind_blob(int idx, std::span<const std::uint8_t> v) {
  // A zero-length blob must still be a blob, not NULL.
  static const std::uint8_t kEmpty = 0;
  note(bind_rc_, sqlite3_bind_blob64(stmt_, idx, v.empty() ? &kEmpty : v.data(), v.size(), SQLITE_TRANSIENT));
  return *this;
}

Result<bool> Stmt::step() {
  if (bind_rc_ != SQLITE_OK) return fail(err::database(sqlite3_db_handle(stmt_)));
  auto stepped = owner_ != nullptr ? owner_->step(stmt_) : Result<int>(sqlite3_step(stmt_));
  if (!stepped) return fail(std::move(stepped.error()));
  const int rc = *stepped;
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(err::database(sqlite3_db_handle(stmt_)));
}

Status Stmt::exec() {
  for (;;) {
    auto r = step();
    if (!r) return fail(r.error());
    if (!*r) return {};
  }
}

std::string_view Stmt::text_view(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}
std::string Stmt::text(int col) const { return std::string(text_view(col)); }
std::optional<std::string> Stmt::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}
std::optional<double> Stmt::opt_real(int col) const {
  if (is_null(col)) return std::nullopt;
  return real(col);
}
std::optional<std::int64_t> Stmt::opt_int64(int col) const {
  if (is_null(col)) return std::nullopt;
  return int64(col);
}
std::span<const std::uint8_t> Stmt::blob_view(int col) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr || n <= 0) return {};
  return {p, static_cast<std::size_t>(n)};
}
std::vector<std::uint8_t> Stmt::blob(int col) const {
  auto v = blob_view(col);
  return {v.begin(), v.end()};
}

Connection::Connection(Connection&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), watched_(std::move(o.watched_)), cache_(std::move(o.cache_)) {}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    clear_cache();
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
    watched_ = std::move(o.watched_);
    cache_ = std::move(o.cache_);
  }
  return *this;
}

void Connection::set_storage_watch(StorageWatch* watch) {
  if (db_ == nullptr) return;
  if (watch == nullptr) {
    sqlite3_commit_hook(db_, nullptr, nullptr);
    watched_.reset();
    return;
  }
  if (!watched_) watched_ = std::make_unique<Watched>();
  watched_->watch = watch;
  sqlite3_commit_hook(db_, &Connection::on_commit, watched_.get());
}

// Runs inside SQLite's commit, before the commit is final: it asks the watch whether the commit
// may go on (non-zero makes SQLite roll it back) and notes that one began; step() tells the
// watch once the step that ran it has succeeded.
int Connection::on_commit(void* watched) noexcept {
  auto* w = static_cast<Watched*>(watched);
  if (!w->watch->commit_allowed()) {
    w->vetoed = true;
    return 1;
  }
  w->committed = true;
  return 0;
}

Result<int> Connection::step(sqlite3_stmt* s) {
  if (!watched_) return sqlite3_step(s);
  StorageWatch& watch = *watched_->watch;
  // BEGIN IMMEDIATE counts as a write here (SQLite reports it as one), plain BEGIN, SAVEPOINT,
  // RELEASE and ROLLBACK do not: a transaction can still be ended on a store that refuses writes.
  const bool writes = sqlite3_stmt_readonly(s) == 0;
  if (writes && watch.refuses_writes()) return fail(watch.refusal());
  const bool in_write_txn = sqlite3_txn_state(db_, nullptr) == SQLITE_TXN_WRITE;
  watched_->committed = false;
  watched_->vetoed = false;
  const int rc = sqlite3_step(s);
  const bool committed = std::exchange(watched_->committed, false);
  const bool vetoed = std::exchange(watched_->vetoed, false);
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) {
    if (committed) watch.write_succeeded(WriteSite::Statement);
    return rc;
  }
  // The watch's own refusal of the commit, which SQLite reports as a constraint failure.
  if (vetoed) {
    watch.commit_refused(db_);
    return fail(watch.refusal());
  }
  if (writes || in_write_txn) watch.write_failed(WriteSite::Statement, err::database(db_));
  return rc;
}

Connection::~Connection() {
  clear_cache();
  if (db_) sqlite3_close_v2(db_);
}

void Connection::clear_cache() {
  for (auto& [sql, s] : cache_) sqlite3_finalize(s);
  cache_.clear();
}

Status Connection::close() {
  clear_cache();
  if (!db_) return {};
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    EngineError e = err::database(db_);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return fail(e);
  }
  db_ = nullptr;
  return {};
}

Result<Connection> Connection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    EngineError e = db ? err::database(db) : err::database_code(rc);
    sqlite3_close_v2(db);
    return fail(e);
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Result<Connection> Connection::open_rw(const std::string& path) {
  return open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

// What sqlite3_exec does, with every step through step() so that the watch hears of them.
Status Connection::exec(std::string_view sql) {
  const std::string owned(sql);
  const char* cursor = owned.c_str();
  while (*cursor != '\0') {
    sqlite3_stmt* s = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, cursor, -1, &s, &tail) != SQLITE_OK) return fail(err::database(db_));
    const Stmt owned_stmt(nullptr, s, Stmt::CacheEntry{});  // finalizes `s` on every path out
    if (s != nullptr) {
      for (;;) {
        auto rc = step(s);
        if (!rc) return fail(std::move(rc.error()));
        if (*rc == SQLITE_DONE) break;
        if (*rc != SQLITE_ROW) return fail(err::database(db_));
      }
    }
    if (tail == nullptr || tail == cursor) break;
    cursor = tail;
  }
  return {};
}

Result<Stmt> Connection::prepare(std::string_view sql) {
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->first == sql) {
      Stmt::CacheEntry entry;
      entry.splice(entry.begin(), cache_, it);
      sqlite3_stmt* s = entry.front().second;
      return Stmt(this, s, std::move(entry));
    }
  }
  sqlite3_stmt* s = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, &tail);
  if (rc != SQLITE_OK) return fail(err::database(db_));
  if (s == nullptr) return fail(err::database("empty statement"));
  if (auto st = check_single_statement(sql, tail, s); !st) return fail(st.error());
  Stmt::CacheEntry entry;
  entry.emplace_back(std::string(sql), s);
  return Stmt(this, s, std::move(entry));
}

Result<Stmt> Connection::prepare_uncached(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, &tail);
  if (rc != SQLITE_OK) return fail(err::database(db_));
  if (s == nullptr) return fail(err::database("empty statement"));
  if (auto st = check_single_statement(sql, tail, s); !st) return fail(st.error());
  return Stmt(this, s, Stmt::CacheEntry{});
}

void Connection::give_back(Stmt::CacheEntry& entry) {
  cache_.splice(cache_.begin(), entry);
  while (cache_.size() > kStmtCacheSize) {
    sqlite3_finalize(cache_.back().second);
    cache_.pop_back();
  }
}

Result<std::optional<std::int64_t>> query_int(Connection& c, std::string_view sql) {
  auto st = c.prepare(sql);
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::int64_t>{};
  return st->opt_int64(0);
}

Result<std::optional<std::string>> query_text(Connection& c, std::string_view sql) {
  auto st = c.prepare(sql);
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>{};
  return st->opt_text(0);
}

Result<SavepointGuard> SavepointGuard::begin(Connection& c, std::string_view name) {
  bool outer_open = c.in_transaction();
  auto s = c.exec(std::string("SAVEPOINT ") + std::string(name));
  if (!s) return fail(s.error());
  return SavepointGuard(&c, std::string(name), !outer_open);
}

Status SavepointGuard::release() {
  if (conn_ == nullptr || released_) return {};
  auto s = conn_->exec("RELEASE " + name_);
  if (!s) {
    // The release failed, so the savepoint (and the transaction it opened) is still live:
    // roll it back now so the writer never stays inside an open transaction.
    rollback();
    return s;
  }
  released_ = true;
  return {};
}

void SavepointGuard::rollback() {
  if (conn_ == nullptr || released_) return;
  // A destructor or a failure already on its way out has no caller to tell; whether the
  // rollback left a transaction open is asked just below.
  (void)conn_->exec("ROLLBACK TO " + name_ + "; RELEASE " + name_);
  // A RELEASE that failed because of a deferred constraint leaves the outer transaction
  // open; when this savepoint started it, end it as well.
  if (started_txn_ && conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
  released_ = true;
  conn_ = nullptr;
}

Result<Transaction> Transaction::begin(Connection& c) {
  auto s = c.exec("BEGIN IMMEDIATE");
  if (!s) return fail(s.error());
  return Transaction(&c);
}

Transaction::~Transaction() {
  // A destructor has no caller to tell; SQLite ends the transaction itself when ROLLBACK fails.
  if (conn_ != nullptr && conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
}

Status Transaction::commit() {
  if (conn_ == nullptr) return {};
  auto s = conn_->exec("COMMIT");
  if (!s) {
    if (conn_->in_transaction()) (void)conn_->exec("ROLLBACK");  // the commit's own failure is returned
    conn_ = nullptr;
    return s;
  }
  conn_ = nullptr;
  return {};
}

std::size_t in_list_width(std::size_t n) {
  if (n <= 16) return 16;
  if (n <= 128) return 128;
  return kInListMaxWidth;
}

namespace {
// "?1,?2,..." or, with `rows`, "(?1),(?2),..." for `width` slots.
std::string numbered_placeholders(std::size_t width, bool rows) {
  std::string out;
  out.reserve(width * (rows ? 8 : 6));
  for (std::size_t slot = 1; slot <= width; ++slot) {
    if (slot > 1) out.push_back(',');
    if (rows) out.push_back('(');
    out += '?';
    out += std::to_string(slot);
    if (rows) out.push_back(')');
  }
  return out;
}
}  // namespace

std::string values_row_placeholders(std::size_t width) { return numbered_placeholders(width, true); }

std::string in_list_placeholders(std::size_t width) { return numbered_placeholders(width, false); }

}  // namespace velmoradb
