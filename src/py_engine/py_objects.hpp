// The object layout shared by the module's five classes and the entries the interpreter calls.
//
// Every object is the interpreter's header, one borrow flag word, then a pointer to its native
// contents. An entry runs the call boundary, matches the arguments to its method-table row,
// borrows the receiver (shared, or exclusive where the row says so) for the whole call, and
// runs the body; the borrow is released on every path.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>

#include "py_engine/py_frame.hpp"
#include "py_engine/py_table.hpp"

namespace velmoradb::py {

struct ObjBase {
  PyObject_HEAD
  std::atomic<std::uintptr_t> borrow;  // see BorrowGuard; zero from the type's allocation
  // The process that made the object, for an object that holds a store (0: holds none). A child
  // made by fork() has a copy of every object, but the engine behind it (its connections,
  // threads and locks) belongs to the parent: the child's copy refuses every call and is never
  // released (see inherited_from_parent).
  int owner_pid;
};

// This process's id, kept current across fork() (the value is read on every call).
[[nodiscard]] int this_process_id();
// Marks `self` as holding a store made by this process.
void mark_store_holder(PyObject* self);
// True for a store-holding object that a parent process made before it forked this one. Such
// an object must not be used nor released here: releasing it would join threads that do not
// exist in this process and close (and checkpoint) SQLite connections of the parent's store.
[[nodiscard]] bool inherited_from_parent(PyObject* self);
// RuntimeError "store was opened in the parent process; open it again in the child".
PyObject* raise_inherited();

// A method body: the receiver (nullptr for static methods and module functions) and the
// matched arguments. Returns a new reference, or nullptr with the error set.
using Body = PyObject* (*)(PyObject* self, Args& args);

struct Binding {
  const char* cls;
  const char* name;
  Body body;
};

namespace detail {

inline PyObject* run_bound(const Binding& b, PyObject* self, Args& args, BorrowMode mode) {
  if (self == nullptr) return b.body(nullptr, args);
  // Before the borrow: a borrow the parent held at the fork is copied held.
  if (inherited_from_parent(self)) return raise_inherited();
  BorrowGuard guard(reinterpret_cast<ObjBase*>(self)->borrow, mode, b.cls);
  if (!guard.ok()) return nullptr;
  return b.body(self, args);
}

}  // namespace detail

// Methods with parameters (fast call with keywords).
template <const Binding& B>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> PyObject* {
    static const ParamSpec& spec = params_of(B.cls, B.name);
    static const BorrowMode mode = borrow_mode_of(B.cls, B.name);
    Args matched(spec);
    if (!match_fastcall(matched, args, nargs, kwnames)) return nullptr;
    return detail::run_bound(B, self, matched, mode);
  });
}

// Static methods with parameters: the interpreter passes no receiver.
template <const Binding& B>
PyObject* static_entry(PyObject* /*unused*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> PyObject* {
    static const ParamSpec& spec = params_of(B.cls, B.name);
    Args matched(spec);
    if (!match_fastcall(matched, args, nargs, kwnames)) return nullptr;
    return detail::run_bound(B, nullptr, matched, BorrowMode::Shared);
  });
}

// Methods without parameters.
template <const Binding& B>
PyObject* noargs_entry(PyObject* self, PyObject* /*unused*/) {
  return boundary([&]() -> PyObject* {
    static const ParamSpec& spec = params_of(B.cls, B.name);
    static const BorrowMode mode = borrow_mode_of(B.cls, B.name);
    Args matched(spec);
    return detail::run_bound(B, self, matched, mode);
  });
}

// Read-only attributes: called as the methods without parameters are.
template <const Binding& B>
PyObject* getter_entry(PyObject* self, void* /*closure*/) {
  return noargs_entry<B>(self, nullptr);
}

// Module functions: the interpreter passes the module object, which is no receiver of ours.
template <const Binding& B>
PyObject* function_entry(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return static_entry<B>(nullptr, args, nargs, kwnames);
}
template <const Binding& B>
PyObject* function_noargs_entry(PyObject* /*module*/, PyObject* /*unused*/) {
  return boundary([&]() -> PyObject* {
    static const ParamSpec& spec = params_of(B.cls, B.name);
    Args matched(spec);
    return detail::run_bound(B, nullptr, matched, BorrowMode::Shared);
  });
}

// Allocates an object of `type` through the type's own allocator (zeroed, borrow flag free).
[[nodiscard]] PyObject* alloc_object(PyTypeObject* type);
// Returns an object's memory and drops the reference its heap type holds.
void free_object(PyObject* self);

// The package the classes and exception types report as their __module__.
inline constexpr const char* kModuleName = "velmoradb";

// Creates a heap type named `name` in the module kModuleName ("velmoradb.<name>"), from the
// given slots; the type is never freed. nullptr with the error set on failure.
[[nodiscard]] PyTypeObject* make_type(const char* name, int basicsize, unsigned flags, PyType_Slot* slots);

}  // namespace velmoradb::py
