// Module start-up: multi-phase initialisation with one execution slot that adds the
// module's public names, each also appended to __all__ in the order of addition.
#include <Python.h>

#include <cstdlib>
#include <stdexcept>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/version.hpp"
#include "engine/background/materializer.hpp"
#include "engine/store/sandbox.hpp"
#include "py_engine/engine_object.hpp"
#include "py_engine/py_errors.hpp"
#include "engine/recall/recall.hpp"
#include "py_engine/py_frame.hpp"
#include "py_engine/py_objects.hpp"
#include "py_engine/py_table.hpp"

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

PyObject* tuning_fingerprint_body(PyObject*, Args&) { return py_str(velmoradb::tuning_fingerprint()); }
constexpr Binding kTuningFingerprint{"module", "tuning_fingerprint", tuning_fingerprint_body};

// The module functions registered so far, in any order: the table decides the order of addition.
const MethodEntry kFunctions[] = {
    {"tuning_fingerprint", reinterpret_cast<void*>(&function_noargs_entry<kTuningFingerprint>)},
};

int add_functions(PyObject* module) {
  static PyMethodDef* defs = [] {
    std::vector<MethodEntry> entries(std::begin(kFunctions), std::end(kFunctions));
    entries.insert(entries.end(), consolidation_functions().begin(), consolidation_functions().end());
    entries.insert(entries.end(), trigger_function_entries().begin(), trigger_function_entries().end());
    return build_methods("module", entries);
  }();
  Ref modname(PyModule_GetNameObject(module));
  if (!modname) return -1;
  for (PyMethodDef* def = defs; def->ml_name != nullptr; ++def) {
    Ref fn(PyCFunction_NewEx(def, module, modname.get()));
    if (!fn) return -1;
    Ref name(PyObject_GetAttrString(fn.get(), "__name__"));
    if (!name || !PyUnicode_Check(name.get())) {
      PyErr_SetString(PyExc_TypeError, "module function __name__ is not a str");
      return -1;
    }
    auto text = utf8_of(name.get());
    if (!text) return -1;
    if (add_name(module, std::string(*text).c_str(), fn.get()) < 0) return -1;
  }
  return 0;
}

// Test seam, never part of __all__: from now on every turn of the background thread with the
// given logical name (such as "velmoradb-materializer-0") throws, ending that thread as a
// fault in its work would; None removes the fault.
PyObject* set_worker_fault_for_test(PyObject*, PyObject* arg) {
  return boundary([&]() -> PyObject* {
    if (arg == Py_None) {
      set_worker_turn_hook_for_test({});
      Py_RETURN_NONE;
    }
    if (!PyUnicode_Check(arg)) {
      PyErr_SetString(PyExc_TypeError, "_set_worker_fault_for_test expects a thread name or None");
      return nullptr;
    }
    auto name = utf8_of(arg);
    if (!name) return nullptr;
    set_worker_turn_hook_for_test([victim = std::string(*name)](std::string_view thread) {
      if (thread == victim) throw std::runtime_error("injected worker fault");
    });
    Py_RETURN_NONE;
  });
}

PyMethodDef g_worker_fault_def = {"_set_worker_fault_for_test", &set_worker_fault_for_test, METH_O, nullptr};

// Test seam, never part of __all__: True lets SQL through `_conn` change the store's own schema
// (a test plants a failing trigger on a store table), False puts the rule back.
PyObject* allow_store_schema_changes_for_test(PyObject*, PyObject* arg) {
  if (!PyBool_Check(arg)) {
    PyErr_SetString(PyExc_TypeError, "_allow_store_schema_changes_for_test expects a bool");
    return nullptr;
  }
  set_caller_schema_changes_for_test(arg == Py_True);
  Py_RETURN_NONE;
}

PyMethodDef g_schema_changes_def = {"_allow_store_schema_changes_for_test", &allow_store_schema_changes_for_test,
                                    METH_O, nullptr};

// Set (to anything but "" or "0") in the environment of the import, it adds the test seams to
// the module. The test suite sets it; a user's import never sees the seams, one of which lifts
// the `_conn` schema protection for the whole process.
constexpr const char* kTestSeamsVariable = "VELMORADB_TEST_SEAMS";

bool test_seams_wanted() {
  const char* value = std::getenv(kTestSeamsVariable);
  return value != nullptr && std::string_view(value) != "" && std::string_view(value) != "0";
}

// The attributes outside __all__: the version, and the test seams when asked for.
int add_private_names(PyObject* module) {
  const std::string version(kVersion);
  if (PyModule_AddStringConstant(module, "__version__", version.c_str()) < 0) return -1;
  if (!test_seams_wanted()) return 0;
  Ref modname(PyModule_GetNameObject(module));
  if (!modname) return -1;
  for (PyMethodDef* def : {&g_worker_fault_def, &g_schema_changes_def}) {
    Ref fn(PyCFunction_NewEx(def, module, modname.get()));
    if (!fn) return -1;
    if (PyObject_SetAttrString(module, def->ml_name, fn.get()) < 0) return -1;
  }
  return 0;
}

// Adds, in order: VelmoraDB, TenantManager, the ten exception types, Trigger. The module
// functions join as the engine operations behind them arrive.
int populate_module(PyObject* module) {
  PyTypeObject* vdb = velmoradb_type();
  if (vdb == nullptr || add_name(module, "VelmoraDB", reinterpret_cast<PyObject*>(vdb)) < 0) return -1;
  PyTypeObject* tm = tenant_manager_type();
  if (tm == nullptr || add_name(module, "TenantManager", reinterpret_cast<PyObject*>(tm)) < 0) return -1;
  for (int idx = 0; idx < kModuleExceptionCount; ++idx) {
    PyObject* t = module_exception(idx);
    if (t == nullptr) return -1;
    if (add_name(module, kModuleExceptions[idx].name, t) < 0) return -1;
  }
  PyTypeObject* trig = trigger_type();
  if (trig == nullptr || add_name(module, "Trigger", reinterpret_cast<PyObject*>(trig)) < 0) return -1;
  if (add_functions(module) < 0) return -1;
  if (add_private_names(module) < 0) return -1;
  // The proxy types are never module attributes; create them now so that a failure shows at
  // import rather than at the first `_conn`.
  if (connection_proxy_type() == nullptr || cursor_proxy_type() == nullptr) return -1;
  return 0;
}

int module_exec(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "module_exec expects a module object");
    return -1;
  }
  return boundary([&] {
    // Once per process, however often the module is executed (sub-interpreters).
    static const int registered = Py_AtExit(stop_every_engine_at_exit);
    if (registered != 0) {
      PyErr_SetString(PyExc_RuntimeError, "velmoradb: cannot register the exit hook that stops engine threads");
      return -1;
    }
    return populate_module(module);
  });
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
