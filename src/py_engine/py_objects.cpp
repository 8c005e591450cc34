#include "py_engine/py_objects.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

namespace velmoradb::py {
namespace {

std::atomic<int> g_process_id{0};

void note_process_id() { g_process_id.store(static_cast<int>(::getpid()), std::memory_order_relaxed); }

}  // namespace

int this_process_id() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    note_process_id();
    ::pthread_atfork(nullptr, nullptr, note_process_id);
  });
  return g_process_id.load(std::memory_order_relaxed);
}

void mark_store_holder(PyObject* self) { reinterpret_cast<ObjBase*>(self)->owner_pid = this_process_id(); }

bool inherited_from_parent(PyObject* self) {
  const int owner = reinterpret_cast<ObjBase*>(self)->owner_pid;
  return owner != 0 && owner != this_process_id();
}

PyObject* raise_inherited() {
  return raise(PyExc_RuntimeError, "store was opened in the parent process; open it again in the child");
}

PyObject* alloc_object(PyTypeObject* type) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  if (alloc == nullptr) alloc = PyType_GenericAlloc;
  return alloc(type, 0);
}

void free_object(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  if (free_fn == nullptr) free_fn = PyObject_Free;
  free_fn(self);
  Py_DECREF(type);  // instances of heap types hold a reference to their type
}

PyTypeObject* make_type(const char* name, int basicsize, unsigned flags, PyType_Slot* slots) {
  // A dotted name: the interpreter takes "velmoradb" for the class's __module__ and the part
  // after the dot for __name__ and __qualname__, so help() and repr() name the package a user
  // imports the class from ("<class 'velmoradb.VelmoraDB'>").
  auto* full = new std::string(std::string(kModuleName) + "." + name);  // the type keeps pointing at it
  auto* spec = new PyType_Spec{full->c_str(), basicsize, 0, flags, slots};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(spec));
}

}  // namespace velmoradb::py
