// Module start-up: multi-phase initialisation with one execution slot that adds the
// module's public names, each also appended to __all__ in the order of addition.
#include <Python.h>

#include "py_engine/py_errors.hpp"

namespace velmoradb::py {
namespace {

// Appends `name` to the module's __all__ (creating it when absent), then binds the attribute.
// Steals nothing: `value` stays owned by the caller.
int add_name(PyObject* module, const char* name, PyObject* value) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr) return -1;
    if (PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_DECREF(all);
      return -1;
    }
  }
  PyObject* s = PyUnicode_FromString(name);
  if (s == nullptr) {
    Py_DECREF(all);
    return -1;
  }
  int rc = PyList_Append(all, s);
  Py_DECREF(s);
  Py_DECREF(all);
  if (rc < 0) return -1;
  return PyObject_SetAttrString(module, name, value);
}

// The classes (VelmoraDB, TenantManager, Trigger) and the module functions join here as the
// Python frame grows; until then the module carries its exception types.
int populate_module(PyObject* module) {
  for (int idx = 0; idx < kModuleExceptionCount; ++idx) {
    PyObject* t = module_exception(idx);
    if (t == nullptr) return -1;
    if (add_name(module, kModuleExceptions[idx].name, t) < 0) return -1;
  }
  return 0;
}

int module_exec(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "module_exec expects a module object");
    return -1;
  }
  try {
    return populate_module(module);
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "internal error during module initialisation");
    return -1;
  }
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {0, nullptr},
};

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_velmoradb_native",
    "",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace velmoradb::py

extern "C" PyMODINIT_FUNC PyInit__velmoradb_native(void) { return PyModuleDef_Init(&velmoradb::py::g_module_def); }
