// The think, trigger and personality methods of VelmoraDB (think, the four trigger moves, the
// pending and history reads, get_personality, derive_personality, set_personality_trait) and
// the module functions check_all_triggers, check_decay_triggers and check_consolidation_triggers.
// Each converts its arguments, calls one engine operation and converts the result. The one
// decision of weight here is think's configuration: which keys it knows, the order it reads
// them in, and how it refuses an unknown one.
#include <array>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cognition/personality.hpp"
#include "cognition/think.hpp"
#include "cognition/trigger_log.hpp"
#include "cognition/triggers.hpp"
#include "py_engine/engine_object.hpp"
#include "py_engine/py_errors.hpp"
#include "py_engine/py_types.hpp"

namespace velmoradb::py {
namespace {

// Lets Python run the engine's think pass, move and read its triggers, and read or set personality
// traits, and offers three trigger checks as free functions. Methods enter through kEntries and
// receive the database as self; the free functions enter through kFunctions and receive it as
// their first argument, which with_db checks and borrows. A think call reads its dict into a
// ThinkConfig, checks the ranges, lends the Python embedder to the engine if there is one, and
// turns the result into nested dicts. Engine errors from methods go through raise_engine_error,
// those from the free functions become RuntimeError.
constexpr const char* kCls = "VelmoraDB";

// --- result dicts ---

PyObject* fired_trigger_to_dict(const cognition::Trigger& t) {
  // Form of a trigger inside think's result. It has no trigger_id or status; those keys appear
  // only in the rows that trigger_record_to_dict builds for the pending and history reads.
  Ref d(PyDict_New());
  if (!d) return nullptr;
  PyObject* o = d.get();
  const bool ok = dict_put(o, "trigger_type", py_str(t.trigger_type)) && dict_put(o, "reason", py_str(t.reason)) &&
                  dict_put(o, "urgency", PyFloat_FromDouble(t.urgency)) &&
                  dict_put(o, "source_rids", py_str_list(t.source_rids)) &&
                  dict_put(o, "suggested_action", py_str(t.suggested_action)) &&
                  dict_put(o, "context", json_to_py(t.context));
  return ok ? d.release() : nullptr;
}

PyObject* think_result_to_dict(const cognition::ThinkResult& r) {
  // The list is built before the dict, so one trigger that cannot be converted fails the whole
  // result instead of leaving a gap in it.
  Ref triggers(py_list_of(r.triggers, fired_trigger_to_dict));
  if (!triggers) return nullptr;
  Ref d(PyDict_New());
  if (!d) return nullptr;
  PyObject* o = d.get();
  // release() gives up the list's reference at the moment it is passed on, so from here dict_put
  // is responsible for it and the local Ref no longer frees it.
  const bool ok = dict_put(o, "triggers", triggers.release()) &&
                  dict_put(o, "consolidation_count", PyLong_FromUnsignedLongLong(r.consolidation_count)) &&
                  dict_put(o, "conflicts_found", PyLong_FromUnsignedLongLong(r.conflicts_found)) &&
                  dict_put(o, "patterns_new", PyLong_FromUnsignedLongLong(r.patterns_new)) &&
                  dict_put(o, "patterns_updated", PyLong_FromUnsignedLongLong(r.patterns_updated)) &&
                  dict_put(o, "expired_triggers", PyLong_FromUnsignedLongLong(r.expired_triggers)) &&
                  dict_put(o, "personality_updated", PyBool_FromLong(r.personality_updated ? 1 : 0)) &&
                  dict_put(o, "duration_ms", PyLong_FromUnsignedLongLong(r.duration_ms));
  return ok ? d.release() : nullptr;
}

PyObject* trigger_record_to_dict(const cognition::TriggerRecord& r) {
  Ref d(PyDict_New());
  if (!d) return nullptr;
  PyObject* o = d.get();
  // The delivered, acknowledged, acted and expiry times are optional and show as None while unset;
  // created_at is always a float. All the keys are present in every row, so Python code can index
  // them without testing for them first.
  const bool ok =
      dict_put(o, "trigger_id", py_str(r.trigger_id)) && dict_put(o, "trigger_type", py_str(r.trigger_type)) &&
      dict_put(o, "urgency", PyFloat_FromDouble(r.urgency)) && dict_put(o, "status", py_str(r.status)) &&
      dict_put(o, "reason", py_str(r.reason)) && dict_put(o, "suggested_action", py_str(r.suggested_action)) &&
      dict_put(o, "source_rids", py_str_list(r.source_rids)) && dict_put(o, "context", json_to_py(r.context)) &&
      dict_put(o, "created_at", PyFloat_FromDouble(r.created_at)) &&
      dict_put(o, "delivered_at", py_float_or_none(r.delivered_at)) &&
      dict_put(o, "acknowledged_at", py_float_or_none(r.acknowledged_at)) &&
      dict_put(o, "acted_at", py_float_or_none(r.acted_at)) && dict_put(o, "expires_at", py_float_or_none(r.expires_at));
  return ok ? d.release() : nullptr;
}

// Row converter for profile_to_dict. The trait's own updated_at is separate from the profile's key
// of the same name one level up.
PyObject* trait_to_dict(const cognition::PersonalityTrait& t) {
  Ref d(PyDict_New());
  if (!d) return nullptr;
  PyObject* o = d.get();
  const bool ok = dict_put(o, "trait_name", py_str(t.trait_name)) && dict_put(o, "score", PyFloat_FromDouble(t.score)) &&
                  dict_put(o, "confidence", PyFloat_FromDouble(t.confidence)) &&
                  dict_put(o, "sample_count", PyLong_FromLongLong(t.sample_count)) &&
                  dict_put(o, "updated_at", PyFloat_FromDouble(t.updated_at));
  return ok ? d.release() : nullptr;
}

// Shared by get_personality and derive_personality, so both return the same shape: a list of trait
// dicts and one updated_at for the whole profile.
PyObject* profile_to_dict(const cognition::PersonalityProfile& p) {
  Ref traits(py_list_of(p.traits, trait_to_dict));
  if (!traits) return nullptr;
  Ref d(PyDict_New());
  if (!d) return nullptr;
  const bool ok = dict_put(d.get(), "traits", traits.release()) &&
                  dict_put(d.get(), "updated_at", PyFloat_FromDouble(p.updated_at));
  return ok ? d.release() : nullptr;
}

// --- think's configuration ---

// The fourteen keys in the order they are read, which is also the order the unknown-key
// message lists them in.
constexpr std::array<const char*, 14> kConfigKeys = {
    "importance_threshold",           "decay_threshold",
    "max_triggers",                   "run_consolidation",
    "run_conflict_scan",              "run_pattern_mining",
    "min_active_memories",            "run_personality",
    "consolidation_limit",            "consolidation_time_window_days",
    "consolidation_sim_threshold",    "extract_attribute_claims",
    "consolidation_min_cluster",      "consolidation_require_entity_overlap",
};

// What messages call the value of one key.
std::string config_what(const char* key) { return fmt::format("think(): config key '{}'", key); }

// Checks the type only. The allowed range is tested later by check_config, once all the keys have
// been read.
bool config_f64(PyObject* v, const char* key, double& out) { return value_to_f64(v, config_what(key), out); }

bool config_bool(PyObject* v, const char* key, bool& out) {
  // Only a bool: 0 and 1 are refused, so a typo like {"run_personality": 0} cannot pass for a flag.
  if (is_bool_like(v, out)) return true;
  // is_bool_like returning false can mean "not a bool" or "the check itself raised". In the second
  // case the pending exception is kept instead of being overwritten by the TypeError below.
  if (PyErr_Occurred()) return false;
  // For {"run_personality": 0} the text reads: think(): config key 'run_personality' must be bool,
  // not int.
  raise(PyExc_TypeError, fmt::format("{} must be bool, not {}", config_what(key), type_name(v)));
  return false;
}

// An int of the key's range; CPython's own OverflowError names neither, so it is replaced.
bool config_int(PyObject* v, const char* key, bool is_signed, std::uint64_t& u, std::int64_t& n) {
  // Floats and strings stop here, so 10.0 is refused even though it is a whole number. Objects
  // with __index__ are let through, and so are True and False, which count as 1 and 0 because bool
  // is a subclass of int.
  if (!PyLong_Check(v) && !PyIndex_Check(v)) {
    raise(PyExc_TypeError, fmt::format("{} must be int, not {}", config_what(key), type_name(v)));
    return false;
  }
  // Turns an object with __index__ into a real int, which the conversions below need. If its
  // __index__ raises, that exception is passed on unchanged.
  Ref as_int(PyNumber_Index(v));
  if (!as_int) return false;
  bool overflow = false;
  if (is_signed) {
    n = PyLong_AsLongLong(as_int.get());
    // -1 is both the error marker and a legal value, so the pending exception has to decide. An
    // input of -1 gives n == -1 with no exception and is accepted; 2**63 gives -1 with an
    // OverflowError and is refused.
    overflow = n == -1 && PyErr_Occurred();
  } else {
    u = PyLong_AsUnsignedLongLong(as_int.get());
    // The same test for the unsigned case, where the marker equals 2**64-1. That number itself is
    // accepted, while -1 and 2**64 raise an OverflowError and are refused.
    overflow = u == static_cast<unsigned long long>(-1) && PyErr_Occurred();
  }
  return !overflow || replace_overflow(config_what(key), v, is_signed ? "-2**63..2**63-1" : "0..2**64-1");
}

// With is_signed false, config_int writes only its unsigned output, so the signed one is a dummy.
// After a failure the output may hold the error marker and must not be used; read_config gives up
// at once in that case.
bool config_u64(PyObject* v, const char* key, std::uint64_t& out) {
  std::int64_t unused = 0;
  return config_int(v, key, false, out, unused);
}

// The mirror of config_u64 for a key that may be negative as far as its type goes; check_config
// then decides whether a negative value makes sense.
bool config_i64(PyObject* v, const char* key, std::int64_t& out) {
  std::uint64_t unused = 0;
  return config_int(v, key, true, unused, out);
}

// The ranges of the values read: a threshold outside [0, 1] or a NaN window would act on every
// memory (decay triggers for all, consolidation of unrelated notes), so it is refused before
// think touches the store.
bool check_config(const cognition::ThinkConfig& c) {
  // The || chain reports the first range that fails and skips the rest. The time window has no
  // finite upper limit, only the lower bound of 0.
  if (!check_f64_in(config_what("importance_threshold"), c.importance_threshold, 0.0, 1.0) ||
      !check_f64_in(config_what("decay_threshold"), c.decay_threshold, 0.0, 1.0) ||
      !check_f64_in(config_what("consolidation_sim_threshold"), c.consolidation_sim_threshold, 0.0, 1.0) ||
      !check_f64_in(config_what("consolidation_time_window_days"), c.consolidation_time_window_days, 0.0,
                    std::numeric_limits<double>::infinity()))
    return false;
  // The range above has to admit 0.0 as its lower end, so zero needs a refusal of its own with its
  // own explanation. A tiny positive threshold still passes.
  if (!(c.consolidation_sim_threshold > 0.0)) {
    raise(PyExc_ValueError, fmt::format("{} must be above 0 (0 admits unrelated memories into one consolidation)",
                                        config_what("consolidation_sim_threshold")));
    return false;
  }
  // This field is signed, so -1 gets through config_i64 and is stopped only here; 0 is accepted.
  if (c.min_active_memories < 0) {
    raise(PyExc_ValueError, fmt::format("{} must be >= 0, not {}", config_what("min_active_memories"),
                                        c.min_active_memories));
    return false;
  }
  // The field is unsigned, so -1 has already failed in config_u64; what remains to refuse here is
  // 0 and 1. The smallest cluster accepted is 2.
  if (c.consolidation_min_cluster < 2) {
    raise(PyExc_ValueError, fmt::format("{} must be at least 2, not {}", config_what("consolidation_min_cluster"),
                                        c.consolidation_min_cluster));
    return false;
  }
  return true;
}

// Fills c in place and returns false with an exception set on the first problem. By then c may be
// partly overwritten, so the caller has to discard it, as think_body does.
bool read_config(PyObject* dict, cognition::ThinkConfig& c) {
  // Every known key first, in table order: a badly typed value is reported before an unknown key.
  for (std::size_t idx = 0; idx < kConfigKeys.size(); ++idx) {
    // The position in kConfigKeys selects the case below: position 6 is min_active_memories and
    // case 6 fills that field. Moving a name means renumbering the cases. A new name without a
    // case would land in default, pass as known and set nothing.
    const char* key = kConfigKeys[idx];
    PyObject* v = PyDict_GetItemString(dict, key);  // borrowed; a failed lookup is absent
    // An absent key leaves the field at the default that ThinkConfig gave it.
    if (v == nullptr) continue;
    bool ok = true;
    switch (idx) {
      case 0: ok = config_f64(v, key, c.importance_threshold); break;
      case 1: ok = config_f64(v, key, c.decay_threshold); break;
      case 2: ok = config_u64(v, key, c.max_triggers); break;
      case 3: ok = config_bool(v, key, c.run_consolidation); break;
      case 4: ok = config_bool(v, key, c.run_conflict_scan); break;
      case 5: ok = config_bool(v, key, c.run_pattern_mining); break;
      case 6: ok = config_i64(v, key, c.min_active_memories); break;
      case 7: ok = config_bool(v, key, c.run_personality); break;
      case 8: ok = config_u64(v, key, c.consolidation_limit); break;
      case 9: ok = config_f64(v, key, c.consolidation_time_window_days); break;
      case 10: ok = config_f64(v, key, c.consolidation_sim_threshold); break;
      case 11: ok = config_bool(v, key, c.extract_attribute_claims); break;
      case 12: ok = config_u64(v, key, c.consolidation_min_cluster); break;
      case 13: ok = config_bool(v, key, c.consolidation_require_entity_overlap); break;
      default: break;
    }
    if (!ok) return false;
  }
  // The second pass looks for keys outside the table. Given {"foo": 1, "run_personality": 0}, the
  // first loop has already raised the TypeError for run_personality, so foo is never reported.
  // PyDict_Next needs pos to start at 0 and the dict to stay unchanged during the walk.
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    // Checked before utf8_of, since a dict may have keys of any hashable type and only str can
    // match a name in the table.
    if (!PyUnicode_Check(key)) {
      raise(PyExc_TypeError, fmt::format("config key must be str, not {}", type_name(key)));
      return false;
    }
    auto text = utf8_of(key);
    if (!text) return false;
    bool known = false;
    for (const char* k : kConfigKeys) known = known || *text == k;
    if (known) continue;
    // The list of names is built only on the way to an error, so a valid config does not pay for
    // it.
    std::vector<std::string> names;
    for (const char* k : kConfigKeys) names.push_back(quote_for_message(k));
    raise(PyExc_ValueError, fmt::format("think(): unknown config key {}; known keys: [{}]", quote_for_message(*text),
                                        fmt::join(names, ", ")));
    return false;
  }
  // Ranges come last, so the order of reports is wrong type, unknown key, value out of range:
  // {"decay_threshold": 2.0, "foo": 1} complains about foo. The whole struct is tested, including
  // fields the dict did not mention.
  return check_config(c);
}

// think($self, config)
PyObject* think_body(PyObject* self, Args& a) {
  PyObject* config = a.opt(0);
  if (config != nullptr && !PyDict_Check(config))
    return raise(PyExc_TypeError,
                 fmt::format("{}() argument '{}' must be dict, not {}", a.spec().qualname, a.name(0), type_name(config)));
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  cognition::ThinkConfig c;
  // Without a config both read_config and check_config are skipped, and think runs on the defaults
  // of ThinkConfig as they stand.
  if (config != nullptr && !read_config(config, c)) return nullptr;
  // Without an engine-side embedder, consolidation encodes its summaries with the Python
  // embedder; its own exception is kept and raised as it is.
  PyVelmoraDB& native = native_of(self);
  // The fallback is set only when this object has an embedder; otherwise the field keeps its
  // default. The lambda holds a reference to native, which is sound because c is local and gone
  // before this call returns, while the caller keeps self alive.
  if (native.embedder)
    c.consolidation_fallback = [&native](std::string_view text) -> Result<std::vector<float>> {
      std::vector<float> v;
      // The engine understands only its own errors, so the failure is wrapped in one to make think
      // stop. The Python exception stays pending underneath it.
      if (!embed_text(native, text, v)) return fail(err::inference("the Python embedder failed"));
      return v;
    };
  auto r = cognition::think(*e, c);
  // If the fallback left a Python exception pending, returning null lets that one surface with its
  // own type and traceback. Calling raise_engine_error here would replace it with the generic text
  // from the lambda.
  if (!r) return PyErr_Occurred() ? nullptr : raise_engine_error(r.error());
  return think_result_to_dict(*r);
}

// --- trigger moves and reads ---

template <Result<bool> (*Move)(VelmoraDB&, std::string_view)>
PyObject* move_body(PyObject* self, Args& a) {
  // One body serves the deliver, acknowledge, act and dismiss methods. Move is a template
  // argument, so each binding below gets its own instance and there is no choice at run time.
  std::string id;
  if (!to_string(a, 0, id)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  auto moved = Move(*e, id);
  if (!moved) return raise_engine_error(moved.error());
  // False is a normal answer, separate from the error raised just above, so Python callers need to
  // look at the return value.
  return PyBool_FromLong(*moved ? 1 : 0);
}

// get_pending_triggers($self, limit)
PyObject* pending_body(PyObject* self, Args& a) {
  // Stays at 10 when the argument is left out; history_body starts from 50 instead.
  std::uint64_t limit = 10;
  if (a[0] != nullptr && !to_u64(a, 0, limit)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  auto rows = cognition::get_pending_triggers(*e, limit);
  if (!rows) return raise_engine_error(rows.error());
  return py_list_of(*rows, trigger_record_to_dict);
}

// get_trigger_history($self, trigger_type, limit)
PyObject* history_body(PyObject* self, Args& a) {
  // A type that was not given reaches the engine as an empty optional. Any other text is passed on
  // without being compared to known trigger types.
  std::optional<std::string> type;
  std::uint64_t limit = 50;
  if (!to_opt_string(a, 0, type)) return nullptr;
  if (a[1] != nullptr && !to_u64(a, 1, limit)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  auto rows = cognition::get_trigger_history(*e, type, limit);
  if (!rows) return raise_engine_error(rows.error());
  return py_list_of(*rows, trigger_record_to_dict);
}

// --- personality ---

PyObject* get_personality_body(PyObject* self, Args&) {
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  auto p = cognition::get_personality(*e);
  if (!p) return raise_engine_error(p.error());
  return profile_to_dict(*p);
}

// Differs from get_personality_body only in the engine operation it calls; errors and result are
// handled the same way.
PyObject* derive_personality_body(PyObject* self, Args&) {
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  auto p = cognition::derive_personality(*e);
  if (!p) return raise_engine_error(p.error());
  return profile_to_dict(*p);
}

// set_personality_trait($self, name, score)
PyObject* set_trait_body(PyObject* self, Args& a) {
  std::string name;
  double score = 0.0;
  // Only a finite score is demanded here. Neither its range nor the trait name is tested, so
  // refusing either is up to the engine operation.
  if (!to_string(a, 0, name) || !to_finite_f64(a, 1, score)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  auto changed = cognition::set_personality_trait(*e, name, score);
  if (!changed) return raise_engine_error(changed.error());
  return PyBool_FromLong(*changed ? 1 : 0);
}

// --- module functions ---

// Runs `call` on the engine of argument `db` under a shared borrow of it. These functions
// report every engine failure as RuntimeError with its display text, whatever its kind.
template <class Call>
PyObject* with_db(Args& a, Call&& call) {
  // A free function gets the database as an ordinary argument of any type, so the type, fork and
  // borrow checks all happen here. Their order matters: the cast to ObjBase further down is valid
  // only after the type check has passed.
  PyObject* db = a[0];
  PyTypeObject* type = velmoradb_type();
  if (type == nullptr) return nullptr;
  // Subclasses of VelmoraDB are accepted too, since PyObject_TypeCheck does not ask for the exact
  // type.
  if (!PyObject_TypeCheck(db, type))
    return raise(PyExc_TypeError,
                 fmt::format("{}() argument '{}' must be VelmoraDB, not {}", a.spec().qualname, a.name(0), type_name(db)));
  // An object carried over from the parent process is turned away before its borrow state is
  // touched.
  if (inherited_from_parent(db)) return raise_inherited();
  // The guard lives until `call` has returned, so the shared borrow covers both the engine
  // operation and the conversion of its result.
  BorrowGuard guard(reinterpret_cast<ObjBase*>(db)->borrow, BorrowMode::Shared, kCls);
  if (!guard.ok()) return nullptr;
  return call(db);
}

PyObject* triggers_to_list(Result<std::vector<cognition::Trigger>>& found) {
  if (!found) return raise(PyExc_RuntimeError, found.error().message);
  // Converts with wrap_trigger, not with fired_trigger_to_dict, so these functions do not hand out
  // the plain dicts that think does.
  return py_list_of(*found, wrap_trigger);
}

// check_decay_triggers(db, importance_threshold, decay_threshold, max_triggers) and
// check_all_triggers with the same parameters.
template <bool All>
PyObject* decay_like_body(PyObject*, Args& a) {
  double importance = 0.5;
  double decay = 0.1;
  std::uint64_t max_triggers = 10;
  // These only look: any number is a threshold (one out of range or NaN selects nothing or
  // everything), passed on as it is.
  return with_db(a, [&](PyObject* db) -> PyObject* {
    // The arguments are converted inside the callback, after with_db has accepted the database.
    // With both a wrong db and a wrong threshold, the error is therefore about the db.
    if (a[1] != nullptr && !to_f64(a, 1, importance)) return nullptr;
    if (a[2] != nullptr && !to_f64(a, 2, decay)) return nullptr;
    if (a[3] != nullptr && !to_u64(a, 3, max_triggers)) return nullptr;
    VelmoraDB* e = open_engine_of(db);
    if (e == nullptr) return nullptr;
    // All is fixed at compile time, so each instance makes one of the two calls. Both must keep
    // the same parameters and result type for the expression to compile.
    auto found = All ? cognition::check_all_triggers(*e, importance, decay, max_triggers)
                     : cognition::check_decay_triggers(*e, importance, decay, max_triggers);
    return triggers_to_list(found);
  });
}

// check_consolidation_triggers(db, min_active_memories)
PyObject* consolidation_body(PyObject*, Args& a) {
  // The default of 10 applies when the argument is left out. Unlike think's min_active_memories
  // key, the value does not go through check_config.
  std::int64_t min_active = 10;
  return with_db(a, [&](PyObject* db) -> PyObject* {
    // A negative minimum is passed on: every store has at least that many active memories.
    if (a[1] != nullptr && !to_i64(a, 1, min_active)) return nullptr;
    VelmoraDB* e = open_engine_of(db);
    if (e == nullptr) return nullptr;
    auto found = cognition::check_consolidation_triggers(*e, min_active);
    return triggers_to_list(found);
  });
}

constexpr Binding kThink{kCls, "think", think_body};
constexpr Binding kDeliver{kCls, "deliver_trigger", move_body<&cognition::deliver_trigger>};
constexpr Binding kAcknowledge{kCls, "acknowledge_trigger", move_body<&cognition::acknowledge_trigger>};
constexpr Binding kAct{kCls, "act_on_trigger", move_body<&cognition::act_on_trigger>};
constexpr Binding kDismiss{kCls, "dismiss_trigger", move_body<&cognition::dismiss_trigger>};
constexpr Binding kPending{kCls, "get_pending_triggers", pending_body};
constexpr Binding kHistory{kCls, "get_trigger_history", history_body};
constexpr Binding kGetPersonality{kCls, "get_personality", get_personality_body};
constexpr Binding kDerivePersonality{kCls, "derive_personality", derive_personality_body};
constexpr Binding kSetTrait{kCls, "set_personality_trait", set_trait_body};

// The free functions carry "module" where the methods carry the class name, because they belong to
// no type.
constexpr Binding kCheckDecay{"module", "check_decay_triggers", decay_like_body<false>};
constexpr Binding kCheckConsolidation{"module", "check_consolidation_triggers", consolidation_body};
constexpr Binding kCheckAll{"module", "check_all_triggers", decay_like_body<true>};

// get_personality and derive_personality take no arguments and so use noargs_entry. think uses
// method_entry even though its config may be left out. The void* cast hides a wrong choice from
// the compiler.
const MethodEntry kEntries[] = {
    {"think", reinterpret_cast<void*>(&method_entry<kThink>)},
    {"deliver_trigger", reinterpret_cast<void*>(&method_entry<kDeliver>)},
    {"acknowledge_trigger", reinterpret_cast<void*>(&method_entry<kAcknowledge>)},
    {"act_on_trigger", reinterpret_cast<void*>(&method_entry<kAct>)},
    {"dismiss_trigger", reinterpret_cast<void*>(&method_entry<kDismiss>)},
    {"get_pending_triggers", reinterpret_cast<void*>(&method_entry<kPending>)},
    {"get_trigger_history", reinterpret_cast<void*>(&method_entry<kHistory>)},
    {"get_personality", reinterpret_cast<void*>(&noargs_entry<kGetPersonality>)},
    {"derive_personality", reinterpret_cast<void*>(&noargs_entry<kDerivePersonality>)},
    {"set_personality_trait", reinterpret_cast<void*>(&method_entry<kSetTrait>)},
};

// Kept apart from kEntries because these rows are wrapped in function_entry and belong to the
// module, not to the VelmoraDB type.
const MethodEntry kFunctions[] = {
    {"check_decay_triggers", reinterpret_cast<void*>(&function_entry<kCheckDecay>)},
    {"check_consolidation_triggers", reinterpret_cast<void*>(&function_entry<kCheckConsolidation>)},
    {"check_all_triggers", reinterpret_cast<void*>(&function_entry<kCheckAll>)},
};

}  // namespace

std::span<const MethodEntry> think_entries() { return kEntries; }
std::span<const MethodEntry> trigger_function_entries() { return kFunctions; }

}  // namespace velmoradb::py
