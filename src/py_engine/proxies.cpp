// ConnectionProxy and CursorProxy: caller SQL on the engine's writer connection, run by the
// engine's sandbox (engine/store/sandbox.hpp) under the writer lock. This file only converts
// the Python values of a call into SQL values and the rows back.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "engine/store/sandbox.hpp"
#include "py_engine/engine_object.hpp"
#include "py_engine/py_errors.hpp"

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

// A statement stopped by an interrupt signal raises what the signal's handler raised
// (KeyboardInterrupt for Ctrl-C), as a pure-Python loop would. SQLite's own failures carry its
// code as the exception's attributes, as the engine's errors do; the sandbox's refusals (code
// 0) have none.
PyObject* sql_error(const CallerSqlError& e) {
  if (e.sqlite_code == SQLITE_INTERRUPT && PyErr_Occurred() != nullptr) return nullptr;
  if (e.sqlite_code != 0) return raise_sqlite_error(PyExc_RuntimeError, e.message, e.sqlite_code);
  return raise(PyExc_RuntimeError, e.message);
}

// One parameter: None, integer protocol, float protocol, str, numpy bool; nothing else.
// nullopt with the error set otherwise.
std::optional<SqlValue> sql_value_of(PyObject* v) {
  if (v == Py_None) return SqlValue{SqlNull{}};
  if (PyLong_Check(v) || PyIndex_Check(v)) {
    Ref as_int(PyNumber_Index(v));
    if (as_int) {
      int overflow = 0;
      const long long n = PyLong_AsLongLongAndOverflow(as_int.get(), &overflow);
      if (overflow == 0 && !(n == -1 && PyErr_Occurred())) return SqlValue{std::int64_t{n}};
    }
    PyErr_Clear();
  }
  if (!PyUnicode_Check(v)) {
    const double d = PyFloat_AsDouble(v);
    if (!(d == -1.0 && PyErr_Occurred())) return SqlValue{d};
    PyErr_Clear();
  } else {
    auto text = utf8_of(v);
    if (!text) return std::nullopt;
    return SqlValue{std::string(*text)};
  }
  bool truth = false;
  if (is_bool_like(v, truth)) return SqlValue{std::int64_t{truth ? 1 : 0}};
  raise(PyExc_RuntimeError, fmt::format("Unsupported SQL parameter type: {}", type_name(v)));
  return std::nullopt;
}

PyObject* py_value(const SqlValue& v) {
  struct ToPy {
    PyObject* operator()(SqlNull) const { Py_RETURN_NONE; }
    PyObject* operator()(std::int64_t n) const { return PyLong_FromLongLong(n); }
    PyObject* operator()(double d) const { return PyFloat_FromDouble(d); }
    // Invalid UTF-8 comes back with U+FFFD.
    PyObject* operator()(const std::string& t) const {
      return PyUnicode_DecodeUTF8(t.data(), static_cast<Py_ssize_t>(t.size()), "replace");
    }
    PyObject* operator()(const std::vector<std::uint8_t>& b) const {
      return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size()));
    }
  };
  return std::visit(ToPy{}, v);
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

// Runs the interpreter's pending signal handlers from inside a caller statement: the calling
// thread holds the interpreter lock for the whole call (the binding never gives it up), so they
// may run here. A handler that raised (the default one for SIGINT raises KeyboardInterrupt)
// stops the statement, its exception left set for the call to return. On any thread but the
// main one no handler runs and this costs a load.
bool python_signal_raised(void*) { return PyErr_CheckSignals() < 0; }

// The writer lock and the sandbox for one proxy call, the statement stoppable by a signal.
CallerSqlGuard proxy_sandbox(PyObject* self) {
  return CallerSqlGuard(engine_of_proxy(self).lock_writer(), CallerInterrupt{&python_signal_raised, nullptr});
}

PyObject* execute_body(PyObject* self, Args& a) {
  std::string sql;
  if (!to_string(a, 0, sql)) return nullptr;
  PyObject* params = a.opt(1);
  if (params != nullptr && !PyTuple_Check(params))
    return raise(PyExc_TypeError,
                 fmt::format("ConnectionProxy.execute() argument 'params' must be tuple, not {}", type_name(params)));
  CallerSqlGuard sandbox = proxy_sandbox(self);
  auto st = prepare_caller_statement(sandbox, sql);
  if (!st) return sql_error(st.error());
  const Py_ssize_t given = params != nullptr ? PyTuple_Size(params) : 0;
  // Each value is converted only when the statement has a slot for it, right before it is
  // bound: a value beyond the statement's parameters is never looked at.
  const Py_ssize_t needed = st->parameter_count();
  for (Py_ssize_t idx = 0; idx < given && idx < needed; ++idx) {
    auto value = sql_value_of(PyTuple_GetItem(params, idx));
    if (!value) return nullptr;
    if (auto bound = st->bind(static_cast<int>(idx) + 1, *value); !bound) return sql_error(bound.error());
  }
  auto ran = st->run(static_cast<std::size_t>(given));
  if (!ran) return sql_error(ran.error());
  if (ran->columns.empty()) return new_cursor({}, ran->changes);
  std::vector<Ref> names;
  for (const std::string& name : ran->columns) {
    names.emplace_back(py_str(name));
    if (!names.back()) return nullptr;
  }
  std::vector<Ref> rows;
  rows.reserve(ran->rows.size());
  for (const std::vector<SqlValue>& values : ran->rows) {
    Ref row(PyDict_New());
    if (!row) return nullptr;
    for (std::size_t col = 0; col < values.size(); ++col) {
      Ref v(py_value(values[col]));
      if (!v || PyDict_SetItem(row.get(), names[col].get(), v.get()) < 0) return nullptr;
    }
    rows.push_back(std::move(row));
  }
  return new_cursor(std::move(rows), 0);
}

PyObject* executescript_body(PyObject* self, Args& a) {
  std::string sql;
  if (!to_string(a, 0, sql)) return nullptr;
  CallerSqlGuard sandbox = proxy_sandbox(self);
  if (auto ran = run_caller_script(sandbox, sql); !ran) return sql_error(ran.error());
  Py_RETURN_NONE;
}

PyObject* commit_body(PyObject* self, Args&) {
  CallerSqlGuard sandbox = proxy_sandbox(self);
  if (auto committed = commit_caller_transaction(sandbox); !committed) return sql_error(committed.error());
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
  // A copy made by fork() keeps the parent's engine untouched (see inherited_from_parent).
  if (!inherited_from_parent(self)) delete obj->share;  // the engine goes with it when this was its last holder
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
      {Py_tp_doc, const_cast<char*>(class_doc(kConnCls))},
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
      {Py_tp_doc, const_cast<char*>(class_doc(kCursorCls))},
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
  mark_store_holder(self);
  return self;
}

}  // namespace velmoradb::py
