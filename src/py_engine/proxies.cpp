// ConnectionProxy and CursorProxy: caller SQL on the engine's writer connection, under the
// engine's writer lock, so that it is serialised with the engine's own writes and the
// background threads.
//
// Caller SQL runs with SQLite's defensive switch on (no writable schema, no writes to the
// shadow tables of the full-text index), extension loading off, and an authorizer that refuses
// ATTACH and DETACH, so that it can neither reach another file through this connection nor
// corrupt the schema the engine relies on. Values are always bound, never spliced into text.
// The engine's own state of these switches is restored when the call ends.
#include <sqlite3.h>

#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "py_engine/engine_object.hpp"

namespace velmoradb::py {
namespace {

struct ConnObject : ObjBase {
  ShareRef* share;
};

struct CursorObject : ObjBase {
  std::vector<Ref>* rows;
  std::uint64_t rowcount;
};

constexpr const char* kConnCls = "ConnectionProxy";
constexpr const char* kCursorCls = "CursorProxy";

int refuse_attach(void*, int action, const char*, const char*, const char*, const char*) {
  if (action == SQLITE_ATTACH || action == SQLITE_DETACH) return SQLITE_DENY;
  return SQLITE_OK;
}

// Holds the writer lock and the caller-SQL switches for one proxy call.
class CallerSql {
 public:
  explicit CallerSql(VelmoraDB& e) : guard_(e.lock_writer()), db_(guard_->raw()) {
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive_was_);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_set_authorizer(db_, &refuse_attach, nullptr);
  }
  ~CallerSql() {
    sqlite3_set_authorizer(db_, nullptr, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, defensive_was_, nullptr);
  }
  CallerSql(const CallerSql&) = delete;
  CallerSql& operator=(const CallerSql&) = delete;
  [[nodiscard]] sqlite3* db() const { return db_; }

 private:
  WriterGuard guard_;
  sqlite3* db_;
  int defensive_was_ = 0;
};

struct StmtHandle {
  sqlite3_stmt* s = nullptr;
  ~StmtHandle() { sqlite3_finalize(s); }
};

PyObject* sql_error(sqlite3* db) { return raise(PyExc_RuntimeError, sqlite3_errmsg(db)); }

// Only blanks and comments left after the first statement.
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

// One parameter: None, integer protocol, float protocol, str, numpy bool; nothing else.
bool bind_param(sqlite3_stmt* s, int idx, PyObject* v) {
  if (v == Py_None) return sqlite3_bind_null(s, idx) == SQLITE_OK;
  if (PyLong_Check(v) || PyIndex_Check(v)) {
    Ref as_int(PyNumber_Index(v));
    if (as_int) {
      int overflow = 0;
      const long long n = PyLong_AsLongLongAndOverflow(as_int.get(), &overflow);
      if (overflow == 0 && !(n == -1 && PyErr_Occurred())) return sqlite3_bind_int64(s, idx, n) == SQLITE_OK;
    }
    PyErr_Clear();
  }
  if (!PyUnicode_Check(v)) {
    const double d = PyFloat_AsDouble(v);
    if (!(d == -1.0 && PyErr_Occurred())) return sqlite3_bind_double(s, idx, d) == SQLITE_OK;
    PyErr_Clear();
  } else {
    auto text = utf8_of(v);
    if (!text) return false;
    return sqlite3_bind_text(s, idx, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT) == SQLITE_OK;
  }
  bool truth = false;
  if (is_bool_like(v, truth)) return sqlite3_bind_int64(s, idx, truth ? 1 : 0) == SQLITE_OK;
  raise(PyExc_RuntimeError, fmt::format("Unsupported SQL parameter type: {}", type_name(v)));
  return false;
}

PyObject* column_value(sqlite3_stmt* s, int col) {
  switch (sqlite3_column_type(s, col)) {
    case SQLITE_INTEGER:
      return PyLong_FromLongLong(sqlite3_column_int64(s, col));
    case SQLITE_FLOAT:
      return PyFloat_FromDouble(sqlite3_column_double(s, col));
    case SQLITE_TEXT: {
      const char* t = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
      const int n = sqlite3_column_bytes(s, col);
      return PyUnicode_DecodeUTF8(t, n, "replace");  // invalid UTF-8 comes back with U+FFFD
    }
    case SQLITE_BLOB: {
      const void* b = sqlite3_column_blob(s, col);
      const int n = sqlite3_column_bytes(s, col);
      return PyBytes_FromStringAndSize(static_cast<const char*>(b), n);
    }
    default:
      Py_RETURN_NONE;
  }
}

PyTypeObject* g_conn_type = nullptr;
PyTypeObject* g_cursor_type = nullptr;

PyObject* new_cursor(std::vector<Ref> rows, std::uint64_t rowcount) {
  PyTypeObject* type = cursor_proxy_type();
  if (type == nullptr) return nullptr;
  PyObject* self = alloc_object(type);
  if (self == nullptr) return nullptr;
  auto* obj = reinterpret_cast<CursorObject*>(self);
  obj->rows = new std::vector<Ref>(std::move(rows));
  obj->rowcount = rowcount;
  return self;
}

VelmoraDB& engine_of_proxy(PyObject* self) { return *(*reinterpret_cast<ConnObject*>(self)->share)->engine; }

PyObject* execute_body(PyObject* self, Args& a) {
  std::string sql;
  if (!to_string(a, 0, sql)) return nullptr;
  PyObject* params = a.opt(1);
  if (params != nullptr && !PyTuple_Check(params))
    return raise(PyExc_TypeError,
                 fmt::format("ConnectionProxy.execute() argument 'params' must be tuple, not {}", type_name(params)));
  CallerSql caller(engine_of_proxy(self));
  sqlite3* db = caller.db();
  StmtHandle st;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st.s, &tail) != SQLITE_OK)
    return sql_error(db);
  if (st.s == nullptr) return raise(PyExc_RuntimeError, "execute(): no SQL statement given");
  if (!only_trivia(db, tail))
    return raise(PyExc_RuntimeError, "execute() runs exactly one SQL statement; use executescript() for several");
  const Py_ssize_t given = params != nullptr ? PyTuple_Size(params) : 0;
  const int needed = sqlite3_bind_parameter_count(st.s);
  for (Py_ssize_t idx = 0; idx < given; ++idx) {
    if (idx >= needed) break;
    if (!bind_param(st.s, static_cast<int>(idx) + 1, PyTuple_GetItem(params, idx))) {
      if (PyErr_Occurred()) return nullptr;
      return sql_error(db);
    }
  }
  if (given != needed)
    return raise(PyExc_RuntimeError,
                 fmt::format("execute(): {} parameter{} given, the statement needs {}", given, given == 1 ? "" : "s",
                             needed));
  const int ncols = sqlite3_column_count(st.s);
  std::vector<Ref> rows;
  if (ncols > 0) {
    std::vector<Ref> names;
    for (int col = 0; col < ncols; ++col) {
      const char* name = sqlite3_column_name(st.s, col);
      names.emplace_back(py_str(name != nullptr ? name : ""));
      if (!names.back()) return nullptr;
    }
    for (;;) {
      const int rc = sqlite3_step(st.s);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return sql_error(db);
      Ref row(PyDict_New());
      if (!row) return nullptr;
      for (int col = 0; col < ncols; ++col) {
        Ref v(column_value(st.s, col));
        if (!v || PyDict_SetItem(row.get(), names[static_cast<std::size_t>(col)].get(), v.get()) < 0) return nullptr;
      }
      rows.push_back(std::move(row));
    }
    return new_cursor(std::move(rows), 0);
  }
  const int rc = sqlite3_step(st.s);
  if (rc == SQLITE_ROW) return raise(PyExc_RuntimeError, "execute(): a statement without result columns returned a row");
  if (rc != SQLITE_DONE) return sql_error(db);
  return new_cursor({}, static_cast<std::uint64_t>(sqlite3_changes64(db)));
}

PyObject* executescript_body(PyObject* self, Args& a) {
  std::string sql;
  if (!to_string(a, 0, sql)) return nullptr;
  CallerSql caller(engine_of_proxy(self));
  sqlite3* db = caller.db();
  const char* cursor = sql.c_str();
  while (cursor != nullptr && *cursor != '\0') {
    StmtHandle st;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, cursor, -1, &st.s, &tail) != SQLITE_OK) return sql_error(db);
    if (st.s != nullptr) {
      int rc = SQLITE_ROW;
      while (rc == SQLITE_ROW) rc = sqlite3_step(st.s);
      if (rc != SQLITE_DONE) return sql_error(db);
    }
    if (tail == cursor) break;
    cursor = tail;
  }
  Py_RETURN_NONE;
}

// Statements commit as they run; a transaction the caller opened with BEGIN is committed here,
// so that its writes are not left in a transaction the engine's close would discard.
PyObject* commit_body(PyObject* self, Args&) {
  CallerSql caller(engine_of_proxy(self));
  if (sqlite3_get_autocommit(caller.db()) == 0) {
    if (sqlite3_exec(caller.db(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return sql_error(caller.db());
  }
  Py_RETURN_NONE;
}

PyObject* fetchall_body(PyObject* self, Args&) {
  const std::vector<Ref>& rows = *reinterpret_cast<CursorObject*>(self)->rows;
  Ref list(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  if (!list) return nullptr;
  for (std::size_t idx = 0; idx < rows.size(); ++idx) {
    Py_INCREF(rows[idx].get());
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(idx), rows[idx].get());
  }
  return list.release();
}

PyObject* fetchone_body(PyObject* self, Args&) {
  const std::vector<Ref>& rows = *reinterpret_cast<CursorObject*>(self)->rows;
  if (rows.empty()) Py_RETURN_NONE;
  Py_INCREF(rows.front().get());
  return rows.front().get();
}

PyObject* rowcount_body(PyObject* self, Args&) {
  return PyLong_FromUnsignedLongLong(reinterpret_cast<CursorObject*>(self)->rowcount);
}

void conn_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<ConnObject*>(self);
  delete obj->share;  // the engine goes with it when this was its last holder
  obj->share = nullptr;
  free_object(self);
}

void cursor_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<CursorObject*>(self);
  delete obj->rows;
  obj->rows = nullptr;
  free_object(self);
}

constexpr Binding kExecute{kConnCls, "execute", execute_body};
constexpr Binding kExecuteScript{kConnCls, "executescript", executescript_body};
constexpr Binding kCommit{kConnCls, "commit", commit_body};
constexpr Binding kFetchAll{kCursorCls, "fetchall", fetchall_body};
constexpr Binding kFetchOne{kCursorCls, "fetchone", fetchone_body};
constexpr Binding kRowCount{kCursorCls, "rowcount", rowcount_body};

const MethodEntry kConnMethods[] = {
    {"execute", reinterpret_cast<void*>(&method_entry<kExecute>)},
    {"executescript", reinterpret_cast<void*>(&method_entry<kExecuteScript>)},
    {"commit", reinterpret_cast<void*>(&noargs_entry<kCommit>)},
};
const MethodEntry kCursorMethods[] = {
    {"fetchall", reinterpret_cast<void*>(&noargs_entry<kFetchAll>)},
    {"fetchone", reinterpret_cast<void*>(&noargs_entry<kFetchOne>)},
};
const MethodEntry kCursorGetters[] = {
    {"rowcount", reinterpret_cast<void*>(&getter_entry<kRowCount>)},
};

}  // namespace

PyTypeObject* connection_proxy_type() {
  if (g_conn_type != nullptr) return g_conn_type;
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(&conn_dealloc)},
      {Py_tp_doc, const_cast<char*>(
                      "Thin proxy exposing execute() and commit() on the underlying connection.\n"
                      "Exists for callers that use `db._conn.execute(...)` directly.\n"
                      "Holds a shared engine reference and takes the connection lock on each call.")},
      {Py_tp_methods, build_methods(kConnCls, kConnMethods)},
      {0, nullptr},
  };
  g_conn_type = make_type(kConnCls, sizeof(ConnObject), Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots);
  return g_conn_type;
}

PyTypeObject* cursor_proxy_type() {
  if (g_cursor_type != nullptr) return g_cursor_type;
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(&cursor_dealloc)},
      {Py_tp_doc, const_cast<char*>("A cursor-like object returned by ConnectionProxy.execute().\n"
                                    "Holds the result rows so fetchall()/fetchone() can return them.")},
      {Py_tp_methods, build_methods(kCursorCls, kCursorMethods)},
      {Py_tp_getset, build_getsets(kCursorCls, kCursorGetters)},
      {0, nullptr},
  };
  g_cursor_type =
      make_type(kCursorCls, sizeof(CursorObject), Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots);
  return g_cursor_type;
}

PyObject* new_connection_proxy(ShareRef share) {
  PyTypeObject* type = connection_proxy_type();
  if (type == nullptr) return nullptr;
  PyObject* self = alloc_object(type);
  if (self == nullptr) return nullptr;
  reinterpret_cast<ConnObject*>(self)->share = new ShareRef(std::move(share));
  return self;
}

}  // namespace velmoradb::py
