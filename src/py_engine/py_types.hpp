// Values across the boundary: Python objects to the engine's JSON values and back, and the
// result dictionaries of engine records.
//
// JSON objects are sorted maps (ascending byte order of the keys), so every dict that comes out
// of one lists its keys sorted, whatever order the caller once wrote them in. Integers keep
// their exact value in both directions across the whole signed and unsigned 64-bit range.
#pragma once

#include <Python.h>

#include <vector>

#include <nlohmann/json.hpp>

#include "engine/lifecycle/correction.hpp"
#include "engine/memory_rows/memory.hpp"
#include "engine/lifecycle/listing.hpp"
#include "engine/recall/recall.hpp"
#include "engine/recall/response.hpp"
#include "engine/open/stats.hpp"

namespace velmoradb::py {

// Deeper values are refused (RecursionError) so that a self-made deep structure cannot
// exhaust the calling thread's stack.
inline constexpr int kMaxJsonDepth = 200;

// What a NaN or an infinity becomes: null, or a JSON number that no JSON text can hold (kept
// so that a check downstream can refuse it rather than take it as absent).
enum class NonFinite { Null, Keep };
// A Python value as a JSON value: None, bool (numpy's too), integers (signed 64-bit, then
// unsigned 64-bit), floats (non-finite as `non_finite` says), str, list, dict with str keys;
// anything else becomes the text of its str(). false with the Python error set on failure (a
// non-str dict key is TypeError).
[[nodiscard]] bool py_to_json(PyObject* obj, nlohmann::json& out, NonFinite non_finite = NonFinite::Null);
// A JSON value as a new Python object.
[[nodiscard]] PyObject* json_to_py(const nlohmann::json& value);

// The memory dict: the first 18 fields of a memory, in field order.
[[nodiscard]] PyObject* memory_to_dict(const Memory& m);
// A list of memory dicts, in order.
[[nodiscard]] PyObject* memories_to_list(const std::vector<Memory>& ms);
// The decayed memory dict: rid, text, type, original_importance, current_score, days_since_access.
[[nodiscard]] PyObject* decayed_memory_to_dict(const DecayedMemory& d);
// The revision dict: the 12 fields of a revision, in field order.
[[nodiscard]] PyObject* revision_to_dict(const RecordRevision& r);
// The recall result dict: 20 keys, `scores` nested with its `contributions`.
[[nodiscard]] PyObject* recall_result_to_dict(const RecallResult& r);
[[nodiscard]] PyObject* recall_results_to_list(const std::vector<RecallResult>& results);
// The six keys of a recall response, with the summary, hint and coverage dicts in field order.
[[nodiscard]] PyObject* recall_response_to_dict(const RecallResponse& r);

// The statistics dict: the 26 keys in record order.
[[nodiscard]] PyObject* stats_to_dict(const EngineStats& s);

// A new list of convert(item) for each item, in order; nullptr with the error set (and the
// partial list dropped) when one conversion fails.
template <class T, class Fn>
[[nodiscard]] PyObject* py_list_of(const std::vector<T>& items, Fn&& convert) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t idx = 0; idx < items.size(); ++idx) {
    PyObject* item = convert(items[idx]);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(idx), item);
  }
  return list;
}

}  // namespace velmoradb::py
