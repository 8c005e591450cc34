// The task, procedural-memory and skill-outcome methods of VelmoraDB: task_add, task_update,
// task_list, task_get, task_delete, record_procedural, surface_procedural, reinforce_procedural,
// procedural_stats and skill_outcome_count. Each checks and copies its arguments, calls one
// engine operation and converts the result; no text is checked against a vocabulary here, and a
// number only for being finite.
#include <string>
#include <vector>

#include "engine/sessions/procedural.hpp"
#include "engine/sessions/skills.hpp"
#include "engine/sessions/tasks.hpp"
#include "py_engine/engine_object.hpp"
#include "py_engine/py_errors.hpp"
#include "py_engine/py_types.hpp"

namespace velmoradb::py {
namespace {

// Exposes an engine's tasks, procedural memories and skill outcomes to Python. A call enters
// through a row of kEntries, whose template argument picks the body to run, and the body receives
// self and the matched arguments. Bodies convert their arguments before they fetch the engine
// pointer, so a bad argument is reported ahead of an engine that cannot be used. Engine failures
// arrive as a Result and become Python exceptions through raise_engine_error; a null return tells
// CPython that an exception is pending. The code keeps no state of its own between calls.
constexpr const char* kCls = "VelmoraDB";

PyObject* task_to_dict(const Task& t) {
  // Ref owns the dict until release() passes it to the caller, so a failure halfway through drops
  // the partly filled dict and needs no cleanup code.
  Ref d(PyDict_New());
  if (!d) return nullptr;
  PyObject* o = d.get();
  // The && chain stops at the first put that fails, so no further Python object is created while
  // an exception is pending. The converters can return null and nothing here tests for it: the
  // chain relies on dict_put to report a null value as a failure.
  const bool ok = dict_put(o, "id", py_str(t.id)) && dict_put(o, "namespace", py_str(t.namespace_)) &&
                  dict_put(o, "title", py_str(t.title)) && dict_put(o, "status", py_str(t.status)) &&
                  dict_put(o, "priority", py_str(t.priority)) && dict_put(o, "parent_id", py_str_or_none(t.parent_id)) &&
                  dict_put(o, "created_at", PyFloat_FromDouble(t.created_at)) &&
                  dict_put(o, "updated_at", PyFloat_FromDouble(t.updated_at));
  return ok ? d.release() : nullptr;
}

// Row converter that procedural_stats_body hands to py_list_of, one dict per domain. The count is
// signed here, unlike the unsigned total that skill_outcome_count_body returns.
PyObject* procedural_stats_to_dict(const ProceduralDomainStat& s) {
  Ref d(PyDict_New());
  if (!d) return nullptr;
  PyObject* o = d.get();
  const bool ok = dict_put(o, "domain", py_str(s.domain)) && dict_put(o, "count", PyLong_FromLongLong(s.count)) &&
                  dict_put(o, "avg_effectiveness", PyFloat_FromDouble(s.avg_effectiveness));
  return ok ? d.release() : nullptr;
}

// Shared ending of task_update, task_delete and reinforce_procedural. A Result holding false is a
// normal answer and becomes Python's False; only a Result holding an error raises.
PyObject* bool_or_raise(const Result<bool>& r) {
  if (!r) return raise_engine_error(r.error());
  return PyBool_FromLong(*r ? 1 : 0);
}

// task_add($self, namespace, title, priority, parent_id)
PyObject* task_add_body(PyObject* self, Args& a) {
  // The initial "medium" is the default priority: a null slot in the arguments means the caller
  // left the parameter out, so the conversion is skipped and the value stays. The parent id has no
  // such default and stays an empty optional.
  std::string ns, title, priority = "medium";
  std::optional<std::string> parent_id;
  if (!to_string(a, 0, ns) || !to_string(a, 1, title)) return nullptr;
  if (a[2] != nullptr && !to_string(a, 2, priority)) return nullptr;
  if (!to_opt_string(a, 3, parent_id)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  Result<std::string> id = task_add(*e, ns, title, priority, parent_id);
  if (!id) return raise_engine_error(id.error());
  return py_str(*id);
}

// task_update($self, id, status, priority)
PyObject* task_update_body(PyObject* self, Args& a) {
  std::string id;
  // Optionals keep "not given" apart from an empty string. Both are passed on even when neither
  // was given, so what an update without changes means is left to the engine operation.
  std::optional<std::string> status, priority;
  if (!to_string(a, 0, id) || !to_opt_string(a, 1, status) || !to_opt_string(a, 2, priority)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  return bool_or_raise(task_update(*e, id, status, priority));
}

// task_list($self, namespace, status)
PyObject* task_list_body(PyObject* self, Args& a) {
  std::string ns;
  std::optional<std::string> status;
  if (!to_string(a, 0, ns) || !to_opt_string(a, 1, status)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  Result<std::vector<Task>> tasks = task_list(*e, ns, status);
  if (!tasks) return raise_engine_error(tasks.error());
  return py_list_of(*tasks, task_to_dict);
}

// task_get($self, id)
PyObject* task_get_body(PyObject* self, Args& a) {
  std::string id;
  if (!to_string(a, 0, id)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  Result<std::optional<Task>> t = task_get(*e, id);
  if (!t) return raise_engine_error(t.error());
  // Two layers are unwrapped in turn: the Result says whether the lookup worked, the optional
  // inside it whether a task was found. An unknown id therefore gives None, not an exception, and
  // **t is reached only when both hold a value.
  if (!*t) Py_RETURN_NONE;
  return task_to_dict(**t);
}

// task_delete($self, id)
PyObject* task_delete_body(PyObject* self, Args& a) {
  std::string id;
  if (!to_string(a, 0, id)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  return bool_or_raise(task_delete(*e, id));
}

// record_procedural($self, text, embedding, domain, task_context, effectiveness, namespace)
PyObject* record_procedural_body(PyObject* self, Args& a) {
  // These values, together with the 0.5 for effectiveness, apply when the argument is left out.
  // They are filled in here, so the engine receives concrete strings and cannot tell a default
  // from the same text given by the caller.
  std::string text, domain = "general", task_context, ns = "default";
  std::optional<std::vector<float>> embedding;
  double effectiveness = 0.5;
  if (!to_string(a, 0, text) || !to_opt_f32_vec(a, 1, embedding)) return nullptr;
  if (a[2] != nullptr && !to_string(a, 2, domain)) return nullptr;
  if (a[3] != nullptr && !to_string(a, 3, task_context)) return nullptr;
  // The write path refuses a NaN (InvalidScalar); an infinity clamps into [0, 1].
  if (a[4] != nullptr && !to_f64(a, 4, effectiveness)) return nullptr;
  if (a[5] != nullptr && !to_string(a, 5, ns)) return nullptr;
  PyVelmoraDB& db = native_of(self);
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  std::vector<float> vector;
  // A supplied embedding wins and the embedder is not called. The test is whether the optional
  // holds a value, not how long the vector is. Otherwise the vector is computed from the same text
  // that gets stored, and a failed embed_text ends the call before anything is recorded.
  if (embedding) {
    vector = std::move(*embedding);
  } else if (!embed_text(db, text, vector)) {
    return nullptr;
  }
  Result<std::string> rid = record_procedural(*e, text, std::move(vector), domain, task_context, effectiveness, ns);
  if (!rid) return raise_engine_error(rid.error());
  return py_str(*rid);
}

// surface_procedural($self, query_embedding, query_text, domain, top_k, namespace)
PyObject* surface_procedural_body(PyObject* self, Args& a) {
  std::vector<float> embedding;
  // Unlike in record_procedural_body, a missing domain or namespace is not replaced with "general"
  // or "default": it reaches the engine as an empty optional. The query embedding is required, and
  // query_text is not used here to compute one.
  std::optional<std::string> query_text, domain, ns;
  std::uint64_t top_k = 5;
  if (!to_f32_vec(a, 0, embedding) || !to_opt_string(a, 1, query_text) || !to_opt_string(a, 2, domain)) return nullptr;
  if (a[3] != nullptr && !to_u64(a, 3, top_k)) return nullptr;
  if (!to_opt_string(a, 4, ns)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  Result<std::vector<RecallResult>> found = surface_procedural(*e, std::move(embedding), query_text, domain, top_k, ns);
  if (!found) return raise_engine_error(found.error());
  return recall_results_to_list(*found);
}

// reinforce_procedural($self, rid, outcome)
PyObject* reinforce_procedural_body(PyObject* self, Args& a) {
  std::string rid;
  double outcome = 0.0;
  // The outcome must be finite to get past this line, whereas record_procedural_body leaves the
  // judgement of its effectiveness value to the write path.
  if (!to_string(a, 0, rid) || !to_finite_f64(a, 1, outcome)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  return bool_or_raise(reinforce_procedural(*e, rid, outcome));
}

// procedural_stats($self, namespace)
PyObject* procedural_stats_body(PyObject* self, Args& a) {
  std::optional<std::string> ns;
  if (!to_opt_string(a, 0, ns)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  Result<std::vector<ProceduralDomainStat>> stats = procedural_stats(*e, ns);
  if (!stats) return raise_engine_error(stats.error());
  return py_list_of(*stats, procedural_stats_to_dict);
}

// skill_outcome_count($self)
PyObject* skill_outcome_count_body(PyObject* self, Args& /*unused*/) {
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  Result<std::uint64_t> n = skill_outcome_count(*e);
  if (!n) return raise_engine_error(n.error());
  return PyLong_FromUnsignedLongLong(*n);
}

// Each Binding serves as a template argument in kEntries, so it has to stay a compile-time
// constant. The method name is written both here and in the table; change the two together.
constexpr Binding kTaskAdd{kCls, "task_add", task_add_body};
constexpr Binding kTaskUpdate{kCls, "task_update", task_update_body};
constexpr Binding kTaskList{kCls, "task_list", task_list_body};
constexpr Binding kTaskGet{kCls, "task_get", task_get_body};
constexpr Binding kTaskDelete{kCls, "task_delete", task_delete_body};
constexpr Binding kRecordProcedural{kCls, "record_procedural", record_procedural_body};
constexpr Binding kSurfaceProcedural{kCls, "surface_procedural", surface_procedural_body};
constexpr Binding kReinforceProcedural{kCls, "reinforce_procedural", reinforce_procedural_body};
constexpr Binding kProceduralStats{kCls, "procedural_stats", procedural_stats_body};
constexpr Binding kSkillOutcomeCount{kCls, "skill_outcome_count", skill_outcome_count_body};

// The cast to void* erases the function's type, so the compiler cannot notice a wrong entry
// template. A method with parameters goes through method_entry; skill_outcome_count, which has
// none, goes through noargs_entry.
const MethodEntry kEntries[] = {
    {"task_add", reinterpret_cast<void*>(&method_entry<kTaskAdd>)},
    {"task_update", reinterpret_cast<void*>(&method_entry<kTaskUpdate>)},
    {"task_list", reinterpret_cast<void*>(&method_entry<kTaskList>)},
    {"task_get", reinterpret_cast<void*>(&method_entry<kTaskGet>)},
    {"task_delete", reinterpret_cast<void*>(&method_entry<kTaskDelete>)},
    {"record_procedural", reinterpret_cast<void*>(&method_entry<kRecordProcedural>)},
    {"surface_procedural", reinterpret_cast<void*>(&method_entry<kSurfaceProcedural>)},
    {"reinforce_procedural", reinterpret_cast<void*>(&method_entry<kReinforceProcedural>)},
    {"procedural_stats", reinterpret_cast<void*>(&method_entry<kProceduralStats>)},
    {"skill_outcome_count", reinterpret_cast<void*>(&noargs_entry<kSkillOutcomeCount>)},
};

}  // namespace

// The table has static storage, so the returned span stays valid for the life of the program.
std::span<const MethodEntry> task_entries() { return kEntries; }

}  // namespace velmoradb::py
