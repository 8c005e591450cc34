// The conflict and substitution-category methods of VelmoraDB: reading, listing, scanning,
// resolving, dismissing, reclassifying and burning down conflicts, and reading and teaching the
// categories of mutually exclusive terms. Each checks and copies its arguments, calls one engine
// operation and converts the result.
#include <string>
#include <vector>

#include "engine/conflicts/conflict.hpp"
#include "engine/conflicts/conflict_reclassify.hpp"
#include "engine/conflicts/conflict_resolve.hpp"
#include "engine/conflicts/conflict_scan.hpp"
#include "engine/conflicts/substitution.hpp"
#include "py_engine/engine_object.hpp"
#include "py_engine/py_errors.hpp"
#include "py_engine/py_types.hpp"

namespace velmoradb::py {
namespace {

// Turns the engine's conflict and term-category operations into methods callable from Python. A
// body converts its arguments by position first, then obtains the engine from open_engine_of, runs
// the operation, and either raises the error in its Result or builds new Python objects from the
// value. Following the CPython convention, nullptr from a body means an exception is already set.
// The bodies share no state of their own; a Binding names each one, and kEntries, handed out by
// conflict_entries, makes them reachable.
constexpr const char* kCls = "VelmoraDB";


// Builds a new dict that the caller owns. The && chain stops at the first entry that fails, Ref
// then drops the half-filled dict, and nullptr reports the exception.
PyObject* conflict_to_dict(const Conflict& c) {
  Ref d(PyDict_New());
  if (!d) return nullptr;
  PyObject* o = d.get();
  // Fields a conflict may lack go through the _or_none converters, so their keys are still present
  // with the value None. Python code can therefore index the same keys whether or not a conflict
  // has been resolved.
  const bool ok = dict_put(o, "conflict_id", py_str(c.conflict_id)) && dict_put(o, "conflict_type", py_str(c.conflict_type)) &&
                  dict_put(o, "priority", py_str(c.priority)) && dict_put(o, "status", py_str(c.status)) &&
                  dict_put(o, "memory_a", py_str(c.memory_a)) && dict_put(o, "memory_b", py_str(c.memory_b)) &&
                  dict_put(o, "entity", py_str_or_none(c.entity)) && dict_put(o, "rel_type", py_str_or_none(c.rel_type)) &&
                  dict_put(o, "detected_at", PyFloat_FromDouble(c.detected_at)) &&
                  dict_put(o, "detected_by", py_str(c.detected_by)) &&
                  dict_put(o, "detection_reason", py_str(c.detection_reason)) &&
                  dict_put(o, "resolved_at", py_float_or_none(c.resolved_at)) && dict_put(o, "resolved_by", py_str_or_none(c.resolved_by)) &&
                  dict_put(o, "strategy", py_str_or_none(c.strategy)) && dict_put(o, "winner_rid", py_str_or_none(c.winner_rid)) &&
                  dict_put(o, "resolution_note", py_str_or_none(c.resolution_note));
  // release() hands Ref's reference to the caller. Returning d.get() instead would free the dict
  // on the way out.
  return ok ? d.release() : nullptr;
}

// Converts a vector to a Python list in the same order. `convert` has to return a new reference,
// or nullptr with an exception set. An empty vector gives an empty list, not None.
template <class T, class Fn>
PyObject* list_of(const std::vector<T>& items, Fn&& convert) {
  // The list starts at its final length with empty slots, so each slot must be filled before the
  // list is released: three items fill indexes 0, 1 and 2.
  Ref list(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (std::size_t idx = 0; idx < items.size(); ++idx) {
    PyObject* item = convert(items[idx]);
    // Leaving early frees the list together with the items already placed; CPython accepts slots
    // that are still empty when a list is destroyed.
    if (item == nullptr) return nullptr;
    // PyList_SetItem takes over the reference to `item`, so there is no matching decref here;
    // adding one would leave the list pointing at a freed object.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(idx), item);
  }
  return list.release();
}

// Common ending of get_conflicts and scan_conflicts. The error test has to come first, since *r is
// only valid for a successful result.
PyObject* conflicts_or_raise(const Result<std::vector<Conflict>>& r) {
  if (!r) return raise_engine_error(r.error());
  return list_of(*r, conflict_to_dict);
}

PyObject* get_conflict_body(PyObject* self, Args& a) {
  std::string id;
  if (!to_string(a, 0, id)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  auto c = get_conflict(*e, id);
  // The result has two layers: the outer one says whether the lookup worked, the inner one whether
  // it found a conflict. An empty inner value becomes None, not an exception.
  if (!c) return raise_engine_error(c.error());
  if (!*c) Py_RETURN_NONE;
  return conflict_to_dict(**c);
}

// get_conflicts($self, status, conflict_type, entity, priority, namespace, limit)
PyObject* get_conflicts_body(PyObject* self, Args& a) {
  // The indexes follow the Python signature, so entity is read from 2 and priority from 3. A
  // change to the parameter order must be made here too.
  ConflictFilter f;
  if (!to_opt_string(a, 0, f.status) || !to_opt_string(a, 1, f.conflict_type) || !to_opt_string(a, 2, f.entity) ||
      !to_opt_string(a, 3, f.priority) || !to_opt_string(a, 4, f.namespace_))
    return nullptr;
  // An omitted argument is a null entry in `a`. Skipping the conversion then leaves the limit that
  // ConflictFilter was constructed with.
  if (a[5] != nullptr && !to_u64(a, 5, f.limit)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  return conflicts_or_raise(get_conflicts(*e, f));
}

// Has no arguments to convert, which is why kEntries registers it through noargs_entry and not
// method_entry.
PyObject* scan_conflicts_body(PyObject* self, Args& /*a*/) {
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  return conflicts_or_raise(scan_conflicts(*e));
}

PyObject* dismiss_conflict_body(PyObject* self, Args& a) {
  std::string id;
  std::optional<std::string> note;
  // Conversion precedes the engine lookup, so a wrong argument is reported even when
  // open_engine_of would fail as well.
  if (!to_string(a, 0, id) || !to_opt_string(a, 1, note)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  // A successful dismissal carries no value back to Python, hence None below.
  if (auto s = dismiss_conflict(*e, id, note); !s) return raise_engine_error(s.error());
  Py_RETURN_NONE;
}

// resolve_conflict($self, conflict_id, strategy, winner_rid, new_text, resolution_note)
PyObject* resolve_conflict_body(PyObject* self, Args& a) {
  std::string id, strategy;
  std::optional<std::string> winner, new_text, note;
  if (!to_string(a, 0, id) || !to_string(a, 1, strategy) || !to_opt_string(a, 2, winner) ||
      !to_opt_string(a, 3, new_text) || !to_opt_string(a, 4, note))
    return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  // Needed besides the engine pointer because the embedder belongs to the Python-side object.
  PyVelmoraDB& db = native_of(self);
  // A merged memory is embedded like any record: with the engine's embedder, or else with the
  // caller's Python embedder, whose own exception is what the caller then sees.
  MergeEncoder encoder;
  // Without a Python embedder `encoder` stays empty and is passed on that way.
  if (db.embedder) {
    // Holds `db` by reference, so the encoder must not be kept beyond this call.
    encoder = [&db](std::string_view text) -> Result<std::vector<float>> {
      std::vector<float> v;
      // embed_text reports failure through its return value and may leave a Python exception
      // pending. The error made here carries the failure back through the engine as an ordinary
      // Result.
      if (!embed_text(db, text, v)) return fail(err::inference("the embedder failed on the merged text"));
      return v;
    };
  }
  auto out = resolve_conflict(*e, id, strategy, winner, new_text, note, encoder);
  if (!out) {
    // A pending exception comes from the embedder and is more precise than the engine error
    // wrapped around it. Raising the engine error without this test would replace it.
    if (PyErr_Occurred() != nullptr) return nullptr;
    return raise_engine_error(out.error());
  }
  Ref d(PyDict_New());
  if (!d) return nullptr;
  PyObject* o = d.get();
  // winner_rid and new_memory_rid are optional in the outcome; the keys are present either way,
  // with None for a missing value.
  const bool ok = dict_put(o, "conflict_id", py_str(out->conflict_id)) && dict_put(o, "strategy", py_str(out->strategy)) &&
                  dict_put(o, "winner_rid", py_str_or_none(out->winner_rid)) &&
                  dict_put(o, "loser_tombstoned", PyBool_FromLong(out->loser_tombstoned ? 1 : 0)) &&
                  dict_put(o, "new_memory_rid", py_str_or_none(out->new_memory_rid));
  return ok ? d.release() : nullptr;
}

PyObject* reclassify_conflict_body(PyObject* self, Args& a) {
  std::string id, new_type;
  if (!to_string(a, 0, id) || !to_string(a, 1, new_type)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  auto out = reclassify_conflict(*e, id, new_type);
  if (!out) return raise_engine_error(out.error());
  // The learned terms are converted before the result dict exists and are held by their own Ref,
  // so a failure at any later step still frees them.
  Ref learned(list_of(out->learned_members, [](const LearnedMember& m) -> PyObject* {
    Ref d(PyDict_New());
    if (!d) return nullptr;
    const bool ok = dict_put(d.get(), "token", py_str(m.token)) && dict_put(d.get(), "category_name", py_str(m.category_name)) &&
                    dict_put(d.get(), "is_new", PyBool_FromLong(m.is_new ? 1 : 0));
    return ok ? d.release() : nullptr;
  }));
  if (!learned) return nullptr;
  Ref d(PyDict_New());
  if (!d) return nullptr;
  PyObject* o = d.get();
  // learned.release() moves the list into the dict. It is evaluated only if the entries before it
  // succeeded; otherwise the chain stops and Ref still owns and frees the list.
  const bool ok = dict_put(o, "conflict_id", py_str(out->conflict_id)) && dict_put(o, "old_type", py_str(out->old_type)) &&
                  dict_put(o, "new_type", py_str(out->new_type)) && dict_put(o, "learned_members", learned.release()) &&
                  dict_put(o, "category_created", py_str_or_none(out->category_created));
  return ok ? d.release() : nullptr;
}

PyObject* auto_resolve_conflicts_body(PyObject* self, Args& a) {
  // An omitted dry_run is passed on as true, so a caller has to give False explicitly to ask for a
  // real run. consolidate in the module functions has the opposite default.
  bool dry_run = true;
  if (a[0] != nullptr && !to_bool(a, 0, dry_run)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  auto r = auto_resolve_conflicts(*e, dry_run);
  if (!r) return raise_engine_error(r.error());
  Ref d(PyDict_New());
  if (!d) return nullptr;
  PyObject* o = d.get();
  // The flag in the report is the one the engine returns, not the local argument. The counters are
  // unsigned, so they use the unsigned conversion.
  const bool ok = dict_put(o, "dry_run", PyBool_FromLong(r->dry_run ? 1 : 0)) &&
                  dict_put(o, "open_before", PyLong_FromUnsignedLongLong(r->open_before)) &&
                  dict_put(o, "auto_resolved", PyLong_FromUnsignedLongLong(r->auto_resolved)) &&
                  dict_put(o, "routed_to_operator", PyLong_FromUnsignedLongLong(r->routed_to_operator)) &&
                  dict_put(o, "sample_resolved", py_str_list(r->sample_resolved)) &&
                  dict_put(o, "errors", py_str_list(r->errors));
  return ok ? d.release() : nullptr;
}

PyObject* substitution_categories_body(PyObject* self, Args& /*a*/) {
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  auto cats = substitution_categories(*e);
  if (!cats) return raise_engine_error(cats.error());
  // The lambda follows the same contract as conflict_to_dict: a new dict, or nullptr, at which
  // list_of gives up the whole list.
  return list_of(*cats, [](const SubstitutionCategory& c) -> PyObject* {
    Ref d(PyDict_New());
    if (!d) return nullptr;
    PyObject* o = d.get();
    const bool ok = dict_put(o, "id", py_str(c.id)) && dict_put(o, "name", py_str(c.name)) &&
                    dict_put(o, "conflict_mode", py_str(c.conflict_mode)) && dict_put(o, "status", py_str(c.status)) &&
                    dict_put(o, "member_count", PyLong_FromLongLong(c.member_count));
    return ok ? d.release() : nullptr;
  });
}

PyObject* substitution_members_body(PyObject* self, Args& a) {
  std::string name;
  if (!to_string(a, 0, name)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  // The category is looked up by name, not by the id that substitution_categories also returns.
  auto members = substitution_members(*e, name);
  if (!members) return raise_engine_error(members.error());
  return list_of(*members, [](const SubstitutionMember& m) -> PyObject* {
    Ref d(PyDict_New());
    if (!d) return nullptr;
    PyObject* o = d.get();
    const bool ok = dict_put(o, "id", py_str(m.id)) && dict_put(o, "category_name", py_str(m.category_name)) &&
                    dict_put(o, "token_normalized", py_str(m.token_normalized)) &&
                    dict_put(o, "token_display", py_str(m.token_display)) &&
                    dict_put(o, "confidence", PyFloat_FromDouble(m.confidence)) && dict_put(o, "source", py_str(m.source)) &&
                    dict_put(o, "status", py_str(m.status));
    return ok ? d.release() : nullptr;
  });
}

// `members`: a sequence (not a str) of (token, confidence) tuples.
bool to_learned_terms(const Args& a, std::size_t idx, std::vector<LearnedTerm>& out) {
  // Borrowed from the argument list, and read without a null test, so this may be used only for a
  // required argument.
  PyObject* v = a[idx];
  const std::string what = std::string("argument '") + a.name(idx) + "'";
  // A str counts as a sequence in Python, so it has to be excluded by name. Otherwise "ab" would
  // be walked as the items "a" and "b", and the error would speak of an item instead of the
  // argument.
  if (PyUnicode_Check(v) || !PySequence_Check(v)) {
    raise(PyExc_TypeError, what + ": expected a sequence of (token, confidence) tuples, got " + type_name(v));
    return false;
  }
  const Py_ssize_t n = PySequence_Size(v);
  // A custom sequence can raise from its length method; -1 means that exception is set. The test
  // also keeps a negative number out of the reserve below.
  if (n < 0) return false;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t item_idx = 0; item_idx < n; ++item_idx) {
    // PySequence_GetItem returns a new reference, unlike PyTuple_GetItem below. Ref keeps the
    // tuple alive while its two borrowed items are read, and drops it at the end of each round.
    Ref item(PySequence_GetItem(v, item_idx));
    if (!item) return false;
    const std::string item_what = what + " item " + std::to_string(item_idx);
    // The size is checked along with the type because positions 0 and 1 are read without a null
    // test afterwards. A list of two items is refused as well.
    if (!PyTuple_Check(item.get()) || PyTuple_Size(item.get()) != 2) {
      raise(PyExc_TypeError, item_what + ": expected a (token, confidence) tuple of two items, got " +
                                 type_name(item.get()));
      return false;
    }
    LearnedTerm t;
    // On failure `out` keeps the terms converted so far; the caller must discard it, as
    // learn_category_members_body does by returning.
    if (!value_to_string(PyTuple_GetItem(item.get(), 0), item_what + " token", t.term) ||
        !value_to_f64(PyTuple_GetItem(item.get(), 1), item_what + " confidence", t.confidence))
      return false;
    out.push_back(std::move(t));
  }
  return true;
}

// learn_category_members($self, category_name, members, source)
PyObject* learn_category_members_body(PyObject* self, Args& a) {
  std::string name;
  std::vector<LearnedTerm> members;
  // Stays in force when the third argument is omitted, so terms are then recorded under this
  // source.
  std::string source = "llm_suggested";
  if (!to_string(a, 0, name) || !to_learned_terms(a, 1, members)) return nullptr;
  if (a[2] != nullptr && !to_string(a, 2, source)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  auto added = learn_category_members(*e, name, members, source);
  if (!added) return raise_engine_error(added.error());
  // Python receives the count the engine reports, which need not equal the number of members
  // passed in.
  return PyLong_FromUnsignedLongLong(*added);
}

PyObject* reset_category_to_seed_body(PyObject* self, Args& a) {
  std::string name;
  if (!to_string(a, 0, name)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  // The value is the engine's count of what it removed, returned to Python as an int.
  auto removed = reset_category_to_seed(*e, name);
  if (!removed) return raise_engine_error(removed.error());
  return PyLong_FromUnsignedLongLong(*removed);
}

// The bindings are template arguments of the entry wrappers, so they have to be objects with
// static storage and cannot be moved into a function.
constexpr Binding kGetConflict{kCls, "get_conflict", get_conflict_body};
constexpr Binding kGetConflicts{kCls, "get_conflicts", get_conflicts_body};
constexpr Binding kScanConflicts{kCls, "scan_conflicts", scan_conflicts_body};
constexpr Binding kDismissConflict{kCls, "dismiss_conflict", dismiss_conflict_body};
constexpr Binding kResolveConflict{kCls, "resolve_conflict", resolve_conflict_body};
constexpr Binding kReclassifyConflict{kCls, "reclassify_conflict", reclassify_conflict_body};
constexpr Binding kAutoResolveConflicts{kCls, "auto_resolve_conflicts", auto_resolve_conflicts_body};
constexpr Binding kSubstitutionCategories{kCls, "substitution_categories", substitution_categories_body};
constexpr Binding kSubstitutionMembers{kCls, "substitution_members", substitution_members_body};
constexpr Binding kLearnCategoryMembers{kCls, "learn_category_members", learn_category_members_body};
constexpr Binding kResetCategoryToSeed{kCls, "reset_category_to_seed", reset_category_to_seed_body};

// The casts to void* erase the function types, so the compiler cannot notice a wrong wrapper:
// bodies without arguments need noargs_entry, the others method_entry. A new method needs both a
// Binding and a row here, under the same name.
const MethodEntry kEntries[] = {
    {"get_conflict", reinterpret_cast<void*>(&method_entry<kGetConflict>)},
    {"get_conflicts", reinterpret_cast<void*>(&method_entry<kGetConflicts>)},
    {"scan_conflicts", reinterpret_cast<void*>(&noargs_entry<kScanConflicts>)},
    {"dismiss_conflict", reinterpret_cast<void*>(&method_entry<kDismissConflict>)},
    {"resolve_conflict", reinterpret_cast<void*>(&method_entry<kResolveConflict>)},
    {"reclassify_conflict", reinterpret_cast<void*>(&method_entry<kReclassifyConflict>)},
    {"auto_resolve_conflicts", reinterpret_cast<void*>(&method_entry<kAutoResolveConflicts>)},
    {"substitution_categories", reinterpret_cast<void*>(&noargs_entry<kSubstitutionCategories>)},
    {"substitution_members", reinterpret_cast<void*>(&method_entry<kSubstitutionMembers>)},
    {"learn_category_members", reinterpret_cast<void*>(&method_entry<kLearnCategoryMembers>)},
    {"reset_category_to_seed", reinterpret_cast<void*>(&method_entry<kResetCategoryToSeed>)},
};

}  // namespace

// The span points at a static array, so it stays valid for the life of the module and the caller
// owns nothing.
std::span<const MethodEntry> conflict_entries() { return kEntries; }

}  // namespace velmoradb::py
