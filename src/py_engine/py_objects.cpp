#include "py_engine/py_objects.hpp"

#include <string>

namespace velmoradb::py {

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
  auto* full = new std::string(std::string("builtins.") + name);  // the spec keeps the pointer
  auto* spec = new PyType_Spec{full->c_str(), basicsize, 0, flags, slots};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(spec));
}

}  // namespace velmoradb::py
