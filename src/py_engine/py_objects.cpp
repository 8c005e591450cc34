#include "py_engine/py_objects.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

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

namespace {

// The interpreter warns (DeprecationWarning) when a type is created from a bare name, before
// its __module__ can be set; with warnings turned into errors the creation would even fail.
// The warning does not apply here (__module__ is set right after), so it is silenced around the
// one call with the standard warnings machinery.
class QuietBareNameWarning {
 public:
  QuietBareNameWarning() {
    Ref warnings(PyImport_ImportModule("warnings"));
    if (!warnings) return;
    Ref cm(PyObject_CallMethod(warnings.get(), "catch_warnings", nullptr));
    if (!cm) return;
    Ref entered(PyObject_CallMethod(cm.get(), "__enter__", nullptr));
    if (!entered) return;
    cm_ = std::move(cm);
    Ref ignored(PyObject_CallMethod(warnings.get(), "simplefilter", "sO", "ignore", PyExc_DeprecationWarning));
  }
  ~QuietBareNameWarning() {
    if (!cm_) return;
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);  // a failed creation's error survives the __exit__ call
    Ref done(PyObject_CallMethod(cm_.get(), "__exit__", "OOO", Py_None, Py_None, Py_None));
    if (!done) PyErr_Clear();
    PyErr_Restore(type, value, tb);
  }
  QuietBareNameWarning(const QuietBareNameWarning&) = delete;
  QuietBareNameWarning& operator=(const QuietBareNameWarning&) = delete;

 private:
  Ref cm_;
};

}  // namespace

PyTypeObject* make_type(const char* name, int basicsize, unsigned flags, PyType_Slot* slots) {
  // A bare name (no dotted module prefix) plus an explicit __module__ of "builtins": the
  // interpreter then shows the class as it shows built-in types, "<class 'VelmoraDB'>".
  auto* spec = new PyType_Spec{name, basicsize, 0, flags, slots};  // the type keeps pointing at it
  PyObject* type = nullptr;
  {
    QuietBareNameWarning quiet;
    if (PyErr_Occurred()) PyErr_Clear();
    type = PyType_FromSpec(spec);
  }
  if (type == nullptr) return nullptr;
  PyObject* module = PyUnicode_FromString("builtins");
  if (module == nullptr || PyObject_SetAttrString(type, "__module__", module) < 0) {
    Py_XDECREF(module);
    Py_DECREF(type);
    return nullptr;
  }
  Py_DECREF(module);
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace velmoradb::py
