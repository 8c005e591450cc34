// Trigger: a read-only Python view of one trigger a detector suggested. Instances are made
// only by the module (wrap_trigger, for the trigger functions); Python code cannot construct
// one. Every getter builds a new object from the stored value, so changing a returned list or
// dict leaves the trigger as it was.
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cognition/trigger_log.hpp"
#include "py_engine/engine_object.hpp"
#include "py_engine/py_types.hpp"

namespace velmoradb::py {
namespace {

struct TriggerValue {
  std::string trigger_type;
  std::string reason;
  double urgency = 0.0;
  std::vector<std::string> source_rids;
  std::string suggested_action;
  nlohmann::json context = nlohmann::json::object();
};

// Owns native: wrap_trigger hands the value over right after allocation and trigger_dealloc
// deletes it, so the getters dereference it without a null check.
struct TriggerObject : ObjBase {
  TriggerValue* native;
};

constexpr const char* kCls = "Trigger";

// The reference is good only while self is alive, and self must be an object that wrap_trigger
// finished.
const TriggerValue& value_of(PyObject* self) { return *reinterpret_cast<TriggerObject*>(self)->native; }

PyObject* type_body(PyObject* self, Args&) { return py_str(value_of(self).trigger_type); }
PyObject* reason_body(PyObject* self, Args&) { return py_str(value_of(self).reason); }
PyObject* urgency_body(PyObject* self, Args&) { return PyFloat_FromDouble(value_of(self).urgency); }
PyObject* rids_body(PyObject* self, Args&) { return py_str_list(value_of(self).source_rids); }
PyObject* action_body(PyObject* self, Args&) { return py_str(value_of(self).suggested_action); }
PyObject* context_body(PyObject* self, Args&) { return json_to_py(value_of(self).context); }

// The value goes first, because the pointer to it lives in the memory that free_object gives back.
void trigger_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<TriggerObject*>(self);
  delete obj->native;
  obj->native = nullptr;
  free_object(self);
}

// These are constants at namespace scope so that each can be a template argument of getter_entry,
// which gives every attribute an entry point of its own.
constexpr Binding kType{kCls, "trigger_type", type_body};
constexpr Binding kReason{kCls, "reason", reason_body};
constexpr Binding kUrgency{kCls, "urgency", urgency_body};
constexpr Binding kRids{kCls, "source_rids", rids_body};
constexpr Binding kAction{kCls, "suggested_action", action_body};
constexpr Binding kContext{kCls, "context", context_body};

// A new attribute needs a body, a Binding and a row here.
const MethodEntry kGetters[] = {
    {"trigger_type", reinterpret_cast<void*>(&getter_entry<kType>)},
    {"reason", reinterpret_cast<void*>(&getter_entry<kReason>)},
    {"urgency", reinterpret_cast<void*>(&getter_entry<kUrgency>)},
    {"source_rids", reinterpret_cast<void*>(&getter_entry<kRids>)},
    {"suggested_action", reinterpret_cast<void*>(&getter_entry<kAction>)},
    {"context", reinterpret_cast<void*>(&getter_entry<kContext>)},
};

// Stays null when make_type yields null, so the next trigger_type call tries again.
PyTypeObject* g_type = nullptr;

}  // namespace

PyObject* wrap_trigger(const cognition::Trigger& t) {
  PyTypeObject* type = trigger_type();
  if (type == nullptr) return nullptr;
  // Copying the fields before allocating means that a throwing copy leaves no Python object with
  // native unset, and a failed allocation lets the unique_ptr free the copy.
  auto native = std::make_unique<TriggerValue>(
      TriggerValue{t.trigger_type, t.reason, t.urgency, t.source_rids, t.suggested_action, t.context});
  PyObject* obj = alloc_object(type);
  if (obj == nullptr) return nullptr;
  reinterpret_cast<TriggerObject*>(obj)->native = native.release();
  return obj;
}

PyTypeObject* trigger_type() {
  if (g_type != nullptr) return g_type;
  // Initialised on the first call only, so a later retry reuses the same getset table.
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(&trigger_dealloc)},
      {Py_tp_doc, const_cast<char*>(class_doc(kCls))},
      {Py_tp_getset, build_getsets(kCls, kGetters)},
      {0, nullptr},
  };
  // Disallowing instantiation matters for memory safety too: an object made by calling the type
  // would have no native value for the getters to read.
  g_type = make_type(kCls, sizeof(TriggerObject), Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots);
  return g_type;
}

}  // namespace velmoradb::py
