// The consolidation module functions (consolidate, find_consolidation_candidates,
// consolidate_cluster, summarize_cluster, _cosine_similarity, _extractive_summary,
// _find_clusters) and the VelmoraDB method get_patterns. Each checks and copies its arguments,
// calls one engine operation and converts the result. Unlike the methods, the module functions
// raise every engine error as RuntimeError with its display text, whatever its kind.
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/scoring.hpp"
#include "cognition/consolidation.hpp"
#include "cognition/patterns.hpp"
#include "py_engine/engine_object.hpp"
#include "py_engine/py_errors.hpp"
#include "py_engine/py_types.hpp"

namespace velmoradb::py {
namespace {

// Lets Python find, merge and summarize groups of similar memories and read stored patterns.
// Functions that work on a store convert their other arguments first and then create a DbArg,
// whose shared borrow lasts until the function returns, so the engine call and the conversion of
// its result both run under it. The functions with a leading underscore work on the caller's
// vectors or memory dicts and touch no store. Memory dicts come in through memory_from_dict, and
// candidate memories go out through consolidation_memory_to_dict.
PyObject* raise_as_runtime(const EngineError& e) { return raise(PyExc_RuntimeError, e.message); }

// The `db` argument of a module function: a VelmoraDB, borrowed shared for the call, open.
class DbArg {
 public:
  // A constructor cannot return a failure, so each early return leaves engine_ null with an
  // exception set. Callers must test engine() before anything else.
  explicit DbArg(const Args& a) {
    PyObject* db = a[0];
    PyTypeObject* type = velmoradb_type();
    if (type == nullptr) return;
    // Has to precede the reinterpret_cast below, which trusts the object's layout. Instances of
    // subclasses pass too.
    if (!PyObject_TypeCheck(db, type)) {
      raise(PyExc_TypeError, fmt::format("{}() argument 'db' must be VelmoraDB, not {}", a.spec().qualname,
                                         type_name(db)));
      return;
    }
    // Tested before the borrow, so an object inherited from a parent process is refused without
    // its borrow state being touched.
    if (inherited_from_parent(db)) {
      raise_inherited();
      return;
    }
    // Both pointers stay null if the borrow is refused, so engine() reports that failure as well.
    borrow_.emplace(reinterpret_cast<ObjBase*>(db)->borrow, BorrowMode::Shared, "VelmoraDB");
    if (!borrow_->ok()) return;
    // This can still yield nullptr. native_ is set regardless, which is why engine(), not
    // native(), is the test for success.
    engine_ = open_engine_of(db);
    native_ = &native_of(db);
  }
  [[nodiscard]] VelmoraDB* engine() const { return engine_; }
  // Valid only once engine() has returned non-null; after an early return in the constructor
  // native_ is null.
  [[nodiscard]] PyVelmoraDB& native() const { return *native_; }

 private:
  // Optional because the guard can be built only after the type checks have passed. It is held as
  // a member so that the borrow ends with the DbArg.
  std::optional<BorrowGuard> borrow_;
  VelmoraDB* engine_ = nullptr;
  PyVelmoraDB* native_ = nullptr;
};

// A sequence that is not a str (nor bytes), as a new list of its items; nullptr with the error set.
PyObject* sequence_arg(const Args& a, std::size_t idx, const char* expected) {
  // The str and bytes tests are needed because both are sequences: the rid "abc" given in place of
  // ["abc"] would otherwise become the three rids "a", "b" and "c".
  PyObject* v = a[idx];
  if (PyUnicode_Check(v) || PyBytes_Check(v) || !PySequence_Check(v)) {
    raise(PyExc_TypeError, fmt::format("{}() argument '{}' must be {}, not {}", a.spec().qualname, a.name(idx),
                                       expected, type_name(v)));
    return nullptr;
  }
  // The new list is a snapshot: its length cannot change if the caller's sequence does, so callers
  // can index it up to the size they read. The items themselves are shared, not copied.
  return PySequence_List(v);
}

// Appends to `out` in order. After a failure `out` holds the items before the bad one, and the
// caller is expected to drop it.
bool to_str_list(const Args& a, std::size_t idx, std::vector<std::string>& out) {
  Ref seq(sequence_arg(a, idx, "a sequence of str"));
  if (!seq) return false;
  const Py_ssize_t n = PyList_Size(seq.get());
  for (Py_ssize_t pos = 0; pos < n; ++pos) {
    std::string s;
    // PyList_GetItem gives a borrowed reference, kept alive by `seq`, so nothing is released here.
    if (!value_to_string(PyList_GetItem(seq.get(), pos),
                         fmt::format("item {} of '{}'", pos, a.name(idx)), s))
      return false;
    out.push_back(std::move(s));
  }
  return true;
}

// One memory dict: every key optional, a present key of the wrong type is a TypeError (None
// too), except `namespace`, which falls back to "default" whatever it holds.
bool memory_from_dict(PyObject* dict, std::size_t pos, ConsolidationMemory& m) {
  const auto what = [pos](const char* key) { return fmt::format("key '{}' of memory {}", key, pos); };
  // Gives nullptr for a missing key without setting an exception, which lets the tests below treat
  // absence as "keep the default of the field".
  const auto item = [dict](const char* key) { return PyDict_GetItemString(dict, key); };  // borrowed
  // Pairs each key with the address of its field, so one loop converts and reports them alike. The
  // pointers refer into `m`, and a failure can leave `m` partly filled.
  const std::pair<const char*, std::string*> texts[] = {{"rid", &m.rid}, {"text", &m.text}, {"type", &m.type}};
  for (const auto& [key, field] : texts)
    if (PyObject* v = item(key); v != nullptr && !value_to_string(v, what(key), *field)) return false;
  if (PyObject* v = item("embedding"); v != nullptr && !value_to_f32_vec(v, what("embedding"), m.embedding))
    return false;
  const std::pair<const char*, double*> numbers[] = {{"created_at", &m.created_at}, {"importance", &m.importance},
                                                     {"valence", &m.valence},       {"half_life", &m.half_life},
                                                     {"last_access", &m.last_access}};
  for (const auto& [key, field] : numbers)
    if (PyObject* v = item(key); v != nullptr && !value_to_f64(v, what(key), *field)) return false;
  if (PyObject* v = item("metadata"); v != nullptr && !py_to_json(v, m.metadata)) return false;
  // A value that is not a str is passed over and leaves namespace_ as constructed. A str whose
  // text utf8_of cannot deliver still fails the whole dict.
  if (PyObject* v = item("namespace"); v != nullptr && PyUnicode_Check(v)) {
    auto text = utf8_of(v);
    if (!text) return false;
    m.namespace_ = std::string(*text);
  }
  return true;
}

// The memory dicts of argument `idx`: the converted memories and the caller's own objects.
bool memories_arg(const Args& a, std::size_t idx, std::vector<ConsolidationMemory>& out, Ref& items) {
  // Handed back through the reference so that the dicts outlive this call; find_clusters_body
  // returns them to the caller.
  items = Ref(sequence_arg(a, idx, "a sequence of dict"));
  if (!items) return false;
  const Py_ssize_t n = PyList_Size(items.get());
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t pos = 0; pos < n; ++pos) {
    PyObject* d = PyList_GetItem(items.get(), pos);
    if (!PyDict_Check(d)) {
      raise(PyExc_TypeError, fmt::format("{}() item {} of '{}' must be dict, not {}", a.spec().qualname, pos,
                                         a.name(idx), type_name(d)));
      return false;
    }
    ConsolidationMemory m;
    if (!memory_from_dict(d, static_cast<std::size_t>(pos), m)) return false;
    // Exactly one memory is added per dict, so out[i] always belongs to item i of `items`.
    // find_clusters_body depends on this match; skipping an item here would make it return the
    // wrong dicts.
    out.push_back(std::move(m));
  }
  return true;
}

// Writes the keys that memory_from_dict reads, apart from `namespace`. The embedding becomes a
// list of Python floats.
PyObject* consolidation_memory_to_dict(const ConsolidationMemory& m) {
  Ref d(PyDict_New());
  if (!d) return nullptr;
  PyObject* o = d.get();
  const bool ok = dict_put(o, "rid", py_str(m.rid)) && dict_put(o, "type", py_str(m.type)) &&
                  dict_put(o, "text", py_str(m.text)) && dict_put(o, "embedding", py_float_list(m.embedding)) &&
                  dict_put(o, "created_at", PyFloat_FromDouble(m.created_at)) &&
                  dict_put(o, "importance", PyFloat_FromDouble(m.importance)) &&
                  dict_put(o, "valence", PyFloat_FromDouble(m.valence)) &&
                  dict_put(o, "half_life", PyFloat_FromDouble(m.half_life)) &&
                  dict_put(o, "last_access", PyFloat_FromDouble(m.last_access)) &&
                  dict_put(o, "metadata", json_to_py(m.metadata));
  return ok ? d.release() : nullptr;
}

// The shared leading arguments of consolidate and find_consolidation_candidates.
struct PassArgs {
  // These values apply to whatever the caller omits: consolidate(db, 0.8) runs with threshold 0.8,
  // a window of 7.0 days, clusters of at least 2 and a limit of 100.
  double sim_threshold = 0.6;
  double time_window_days = 7.0;
  std::uint64_t min_cluster_size = 2;
  std::uint64_t limit = 100;
};

// The settings as given.
bool pass_args(const Args& a, PassArgs& p) {
  // Index 0 is the database, so the settings start at 1. A null entry counts as success and leaves
  // the default; the first failed conversion stops the chain with its exception set.
  return (a[1] == nullptr || to_f64(a, 1, p.sim_threshold)) && (a[2] == nullptr || to_f64(a, 2, p.time_window_days)) &&
         (a[3] == nullptr || to_u64(a, 3, p.min_cluster_size)) && (a[4] == nullptr || to_u64(a, 4, p.limit));
}

// pass_args, then their range for a pass that writes: a setting that would fold unrelated
// memories is a ValueError naming the argument, raised before the store is touched.
bool destructive_pass_args(const Args& a, const char* op, PassArgs& p) {
  if (!pass_args(a, p)) return false;
  // The check sees the effective values, defaults included. `limit` is not among them, so it goes
  // on to the engine unchecked here.
  if (auto s = check_consolidation_options(op, p.sim_threshold, p.time_window_days, p.min_cluster_size); !s) {
    // ValueError is raised directly because the setting is at fault; raise_as_runtime would turn
    // it into a RuntimeError.
    raise(PyExc_ValueError, s.error().message);
    return false;
  }
  return true;
}

// consolidate(db, sim_threshold, time_window_days, min_cluster_size, limit, dry_run)
PyObject* consolidate_body(PyObject*, Args& a) {
  PassArgs p;
  bool dry_run = false;
  // The settings are checked before dry_run is even read, so a dry run rejects the same values as
  // a real one.
  if (!destructive_pass_args(a, "consolidate", p) || (a[5] != nullptr && !to_bool(a, 5, dry_run))) return nullptr;
  DbArg db(a);
  if (db.engine() == nullptr) return nullptr;
  // Without an engine-side embedder the summaries are encoded by the Python embedder; its own
  // exception is kept and raised as it is.
  TextEncoder fallback;
  // Left empty when there is no Python embedder. The lambda refers to `db`, which is declared
  // earlier and therefore outlives it.
  if (db.native().embedder)
    fallback = [&db](std::string_view text) -> Result<std::vector<float>> {
      std::vector<float> v;
      // Only signals the failure to the engine; a Python exception raised by the embedder stays
      // pending for the check after the call.
      if (!embed_text(db.native(), text, v)) return fail(err::inference("the Python embedder failed"));
      return v;
    };
  auto results = consolidate(*db.engine(), p.sim_threshold, p.time_window_days, p.min_cluster_size, p.limit, true,
                             dry_run, fallback);
  // A pending exception is passed through untouched; only when there is none does the engine's
  // message become a RuntimeError.
  if (!results) return PyErr_Occurred() ? nullptr : raise_as_runtime(results.error());
  return py_list_of(*results, [](const nlohmann::json& j) { return json_to_py(j); });
}

// find_consolidation_candidates(db, sim_threshold, time_window_days, min_cluster_size, limit)
PyObject* find_candidates_body(PyObject*, Args& a) {
  PassArgs p;
  // Only a look: the settings are passed on as given.
  if (!pass_args(a, p)) return nullptr;
  DbArg db(a);
  if (db.engine() == nullptr) return nullptr;
  auto clusters =
      find_consolidation_candidates(*db.engine(), p.sim_threshold, p.time_window_days, p.min_cluster_size, p.limit, true);
  if (!clusters) return raise_as_runtime(clusters.error());
  // The result is a list of lists: the outer call walks the clusters, the inner one the memories
  // of a cluster, so two clusters of three memories give two lists of three dicts.
  return py_list_of(*clusters,
                    [](const ConsolidationCluster& c) { return py_list_of(c, consolidation_memory_to_dict); });
}

// summarize_cluster / consolidate_cluster(db, source_rids, text, embedding)
template <bool kKeepSources>
PyObject* cluster_body(PyObject*, Args& a) {
  // One body serves two functions: kKeepSources = true calls summarize_cluster, false calls
  // consolidate_cluster. Swapping the flag in the bindings would swap the operations without a
  // compile error.
  std::vector<std::string> rids;
  std::string text;
  // Stays an optional up to the engine call, so the engine can tell an omitted embedding from one
  // that was given.
  std::optional<std::vector<float>> embedding;
  if (!to_str_list(a, 1, rids) || !to_string(a, 2, text) || !to_opt_f32_vec(a, 3, embedding)) return nullptr;
  DbArg db(a);
  if (db.engine() == nullptr) return nullptr;
  auto result = kKeepSources ? summarize_cluster(*db.engine(), rids, text, embedding)
                             : consolidate_cluster(*db.engine(), rids, text, embedding);
  if (!result) return raise_as_runtime(result.error());
  return json_to_py(*result);
}

// _cosine_similarity(a, b)
PyObject* cosine_body(PyObject*, Args& a) {
  std::vector<float> x, y;
  if (!to_f32_vec(a, 0, x) || !to_f32_vec(a, 1, y)) return nullptr;
  // Both lengths are passed, since the two vectors come from separate arguments and are not
  // compared here.
  return PyFloat_FromDouble(cosine_similarity(x.data(), x.size(), y.data(), y.size()));
}

// _extractive_summary(memories)
PyObject* extractive_summary_body(PyObject*, Args& a) {
  std::vector<ConsolidationMemory> memories;
  // Required by memories_arg; this function does not read it again, because the summary is made
  // from the converted copies.
  Ref items;
  if (!memories_arg(a, 0, memories, items)) return nullptr;
  return py_str(extractive_summary(memories));
}

// _find_clusters(memories, sim_threshold, time_window_days, min_cluster_size, max_cluster_size)
PyObject* find_clusters_body(PyObject*, Args& a) {
  std::vector<ConsolidationMemory> memories;
  Ref items;
  // The first three defaults match PassArgs, but the last argument here is the largest cluster
  // size, not a limit on memories, so that struct does not fit.
  double sim = 0.6, window = 7.0;
  std::uint64_t min_size = 2, max_size = 10;
  if (!memories_arg(a, 0, memories, items)) return nullptr;
  if ((a[1] != nullptr && !to_f64(a, 1, sim)) || (a[2] != nullptr && !to_f64(a, 2, window)) ||
      (a[3] != nullptr && !to_u64(a, 3, min_size)) || (a[4] != nullptr && !to_u64(a, 4, max_size)))
    return nullptr;
  // Each cluster is a set of positions in `memories`, not the memories themselves. For dicts A, B
  // and C, a cluster of positions 0 and 2 becomes the list [A, C].
  const auto clusters = find_clusters(memories, nullptr, sim, window, min_size, max_size);
  Ref out(PyList_New(0));
  if (!out) return nullptr;
  for (const auto& cluster : clusters) {
    Ref list(PyList_New(0));
    if (!list) return nullptr;
    // The caller's own dicts, not copies.
    for (std::size_t pos : cluster)
      if (PyList_Append(list.get(), PyList_GetItem(items.get(), static_cast<Py_ssize_t>(pos))) < 0)
        return nullptr;
    // PyList_Append adds its own reference, unlike PyList_SetItem, so `list` keeps its Ref and is
    // not released into the call.
    if (PyList_Append(out.get(), list.get()) < 0) return nullptr;
  }
  return out.release();
}

// `context` is free-form JSON and becomes the matching Python value, while the two name lists
// become lists of str.
PyObject* pattern_to_dict(const Pattern& p) {
  Ref d(PyDict_New());
  if (!d) return nullptr;
  PyObject* o = d.get();
  const bool ok = dict_put(o, "pattern_id", py_str(p.pattern_id)) && dict_put(o, "pattern_type", py_str(p.pattern_type)) &&
                  dict_put(o, "status", py_str(p.status)) && dict_put(o, "confidence", PyFloat_FromDouble(p.confidence)) &&
                  dict_put(o, "description", py_str(p.description)) &&
                  dict_put(o, "evidence_rids", py_str_list(p.evidence_rids)) &&
                  dict_put(o, "entity_names", py_str_list(p.entity_names)) && dict_put(o, "context", json_to_py(p.context)) &&
                  dict_put(o, "first_seen", PyFloat_FromDouble(p.first_seen)) &&
                  dict_put(o, "last_confirmed", PyFloat_FromDouble(p.last_confirmed)) &&
                  dict_put(o, "occurrence_count", PyLong_FromLongLong(p.occurrence_count));
  return ok ? d.release() : nullptr;
}

// get_patterns($self, pattern_type, status, limit)
PyObject* get_patterns_body(PyObject* self, Args& a) {
  std::optional<std::string> type, status;
  // Used when the third argument is omitted; type and status are then whatever was given, an empty
  // optional if nothing was.
  std::uint64_t limit = 50;
  if (!to_opt_string(a, 0, type) || !to_opt_string(a, 1, status) || (a[2] != nullptr && !to_u64(a, 2, limit)))
    return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  auto patterns = get_patterns(*e, type, status, limit);
  // As a method of the class this goes through raise_engine_error and not raise_as_runtime, unlike
  // the module functions above.
  if (!patterns) return raise_engine_error(patterns.error());
  return py_list_of(*patterns, pattern_to_dict);
}

// The first field is the owner: "module" for free functions, the class name for the one method.
// The names have to agree with the rows of the tables below.
constexpr Binding kConsolidate{"module", "consolidate", consolidate_body};
constexpr Binding kFindCandidates{"module", "find_consolidation_candidates", find_candidates_body};
constexpr Binding kConsolidateCluster{"module", "consolidate_cluster", cluster_body<false>};
constexpr Binding kSummarizeCluster{"module", "summarize_cluster", cluster_body<true>};
constexpr Binding kCosine{"module", "_cosine_similarity", cosine_body};
constexpr Binding kExtractiveSummary{"module", "_extractive_summary", extractive_summary_body};
constexpr Binding kFindClusters{"module", "_find_clusters", find_clusters_body};
constexpr Binding kGetPatterns{"VelmoraDB", "get_patterns", get_patterns_body};

// Free functions need function_entry, the method table below method_entry. The void* casts hide a
// mix-up from the compiler, so keep the two tables apart.
const MethodEntry kFunctions[] = {
    {"consolidate", reinterpret_cast<void*>(&function_entry<kConsolidate>)},
    {"find_consolidation_candidates", reinterpret_cast<void*>(&function_entry<kFindCandidates>)},
    {"consolidate_cluster", reinterpret_cast<void*>(&function_entry<kConsolidateCluster>)},
    {"summarize_cluster", reinterpret_cast<void*>(&function_entry<kSummarizeCluster>)},
    {"_cosine_similarity", reinterpret_cast<void*>(&function_entry<kCosine>)},
    {"_extractive_summary", reinterpret_cast<void*>(&function_entry<kExtractiveSummary>)},
    {"_find_clusters", reinterpret_cast<void*>(&function_entry<kFindClusters>)},
};

const MethodEntry kEntries[] = {
    {"get_patterns", reinterpret_cast<void*>(&method_entry<kGetPatterns>)},
};

}  // namespace

// Two separate spans, since one set belongs on the module and the other on the class. Both refer
// to static arrays and stay valid.
std::span<const MethodEntry> consolidation_functions() { return kFunctions; }
std::span<const MethodEntry> pattern_entries() { return kEntries; }

}  // namespace velmoradb::py
