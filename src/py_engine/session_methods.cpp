// The session and conversation-turn methods of VelmoraDB: session_start, session_end,
// active_session, session_history, session_abandon_stale, record_turn, recent_turns and
// clear_turns. Each checks and copies its arguments, calls one engine operation and converts the
// result; the defaults "default" of namespace and client_id live here, not in the engine.
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/sessions/conversation.hpp"
#include "engine/sessions/session.hpp"
#include "py_engine/engine_object.hpp"
#include "py_engine/py_errors.hpp"
#include "py_engine/py_types.hpp"

namespace velmoradb::py {
namespace {

// Turns eight Python calls into engine calls on sessions and conversation turns, and engine
// results back into dicts, lists, numbers, strings or None. Each body runs in the same order:
// arguments are read into C++ locals, the open engine is fetched from self, one operation runs,
// and an error Result becomes a Python exception. A nullptr return means failure with the Python
// error set, so None has to be returned explicitly. No writer lock is taken here; each operation
// receives the engine itself. The bodies share no mutable state of their own and are reached
// through the table at the end.
constexpr const char* kCls = "VelmoraDB";

// Every key is present even for a session without an end, summary or valence: those three values
// go through the _or_none helpers, so callers can index the dict without testing for the key.
PyObject* session_to_dict(const Session& s) {
  Ref d(PyDict_New());
  if (!d) return nullptr;
  PyObject* o = d.get();
  // The && chain stops at the first put that fails, so no later value is built while a Python
  // error is pending.
  const bool ok =
      dict_put(o, "session_id", py_str(s.session_id)) && dict_put(o, "namespace", py_str(s.namespace_)) &&
      dict_put(o, "client_id", py_str(s.client_id)) && dict_put(o, "status", py_str(s.status)) &&
      dict_put(o, "started_at", PyFloat_FromDouble(s.started_at)) && dict_put(o, "ended_at", py_float_or_none(s.ended_at)) &&
      dict_put(o, "summary", py_str_or_none(s.summary)) && dict_put(o, "avg_valence", py_float_or_none(s.avg_valence)) &&
      dict_put(o, "memory_count", PyLong_FromLongLong(s.memory_count)) && dict_put(o, "topics", py_str_list(s.topics)) &&
      dict_put(o, "metadata", json_to_py(s.metadata));
  // release() hands the one owned reference to the caller; on failure d keeps it and drops the
  // half-filled dict.
  return ok ? d.release() : nullptr;
}

// Here avg_valence is a plain double and so is always a float, whereas session_to_dict may give
// None under the same key.
PyObject* session_summary_to_dict(const SessionSummary& s) {
  Ref d(PyDict_New());
  if (!d) return nullptr;
  PyObject* o = d.get();
  const bool ok = dict_put(o, "session_id", py_str(s.session_id)) &&
                  dict_put(o, "duration_secs", PyFloat_FromDouble(s.duration_secs)) &&
                  dict_put(o, "memory_count", PyLong_FromLongLong(s.memory_count)) &&
                  dict_put(o, "avg_valence", PyFloat_FromDouble(s.avg_valence)) &&
                  dict_put(o, "topics", py_str_list(s.topics));
  return ok ? d.release() : nullptr;
}

PyObject* turn_to_dict(const ConversationTurn& t) {
  Ref d(PyDict_New());
  if (!d) return nullptr;
  PyObject* o = d.get();
  const bool ok = dict_put(o, "role", py_str(t.role)) && dict_put(o, "content", py_str(t.content)) &&
                  dict_put(o, "created_at", PyFloat_FromDouble(t.created_at));
  return ok ? d.release() : nullptr;
}

// The namespace and client_id of the session methods: "default" when left out, a str otherwise.
bool namespace_and_client(const Args& a, std::string& ns, std::string& client) {
  // The defaults are written first and stay in place when a slot is nullptr, meaning the argument
  // was left out.
  ns = "default";
  client = "default";
  if (a[0] != nullptr && !to_string(a, 0, ns)) return false;
  return a[1] == nullptr || to_string(a, 1, client);
}

// session_start($self, namespace, client_id, metadata)
PyObject* session_start_body(PyObject* self, Args& a) {
  std::string ns, client;
  if (!namespace_and_client(a, ns, client)) return nullptr;
  // opt() yields nullptr for an explicit None as well as for a missing argument, so both skip the
  // dict check.
  PyObject* meta = a.opt(2);
  if (meta != nullptr && !PyDict_Check(meta))
    return raise(PyExc_TypeError,
                 fmt::format("{}() argument '{}' must be dict, not {}", a.spec().qualname, a.name(2), type_name(meta)));
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  // A default-constructed nlohmann::json is null, so object() is needed for a call without
  // metadata to store {} rather than null.
  nlohmann::json metadata = nlohmann::json::object();
  // Only the dict type is checked before the engine is fetched; the contents are converted after
  // it, so an engine that can't be opened is reported ahead of a bad value inside metadata.
  if (meta != nullptr && !py_to_json(meta, metadata)) return nullptr;
  Result<std::string> id = session_start(*e, ns, client, metadata);
  if (!id) return raise_engine_error(id.error());
  return py_str(*id);
}

// session_end($self, session_id, summary)
PyObject* session_end_body(PyObject* self, Args& a) {
  std::string id;
  std::optional<std::string> summary;
  if (!to_string(a, 0, id) || !to_opt_string(a, 1, summary)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  Result<SessionSummary> s = session_end(*e, id, summary);
  if (!s) return raise_engine_error(s.error());
  return session_summary_to_dict(*s);
}

// active_session($self, namespace, client_id)
PyObject* active_session_body(PyObject* self, Args& a) {
  std::string ns, client;
  if (!namespace_and_client(a, ns, client)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  Result<std::optional<Session>> s = active_session(*e, ns, client);
  if (!s) return raise_engine_error(s.error());
  // There are three outcomes: an error raises, success without a session gives None, and success
  // with one gives a dict. In **s the first star opens the Result and the second the optional, so
  // both tests must come first.
  if (!*s) Py_RETURN_NONE;
  return session_to_dict(**s);
}

// session_history($self, namespace, client_id, limit)
PyObject* session_history_body(PyObject* self, Args& a) {
  std::string ns, client;
  std::uint64_t limit = 10;
  if (!namespace_and_client(a, ns, client)) return nullptr;
  if (a[2] != nullptr && !to_u64(a, 2, limit)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  Result<std::vector<Session>> s = session_history(*e, ns, client, limit);
  if (!s) return raise_engine_error(s.error());
  return py_list_of(*s, session_to_dict);
}

// session_abandon_stale($self, max_age_hours)
PyObject* session_abandon_stale_body(PyObject* self, Args& a) {
  double hours = 24.0;
  // The age is a double, so 0.5 means thirty minutes; a negative value such as -1.0 is refused
  // before the engine is touched.
  if (a[0] != nullptr && !to_f64_in(a, 0, 0.0, std::numeric_limits<double>::infinity(), hours)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  Result<std::uint64_t> n = session_abandon_stale(*e, hours);
  if (!n) return raise_engine_error(n.error());
  return PyLong_FromUnsignedLongLong(*n);
}

// record_turn($self, namespace, role, content, max_turns)
PyObject* record_turn_body(PyObject* self, Args& a) {
  std::string ns, role, content;
  // The same number as the default limit of recent_turns, so callers who leave both out record and
  // read with a matching figure of 10.
  std::uint64_t max_turns = 10;
  // Unlike in the session methods, namespace has no default here: slot 0 is converted without a
  // nullptr test.
  if (!to_string(a, 0, ns) || !to_string(a, 1, role) || !to_string(a, 2, content)) return nullptr;
  if (a[3] != nullptr && !to_u64(a, 3, max_turns)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  Result<std::int64_t> id = record_turn(*e, ns, role, content, max_turns);
  if (!id) return raise_engine_error(id.error());
  // The turn id is signed 64-bit, hence the signed conversion; the counts returned elsewhere are
  // unsigned.
  return PyLong_FromLongLong(*id);
}

// recent_turns($self, namespace, limit)
PyObject* recent_turns_body(PyObject* self, Args& a) {
  std::string ns;
  std::uint64_t limit = 10;
  if (!to_string(a, 0, ns)) return nullptr;
  if (a[1] != nullptr && !to_u64(a, 1, limit)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  Result<std::vector<ConversationTurn>> turns = recent_turns(*e, ns, limit);
  if (!turns) return raise_engine_error(turns.error());
  return py_list_of(*turns, turn_to_dict);
}

// clear_turns($self, namespace)
PyObject* clear_turns_body(PyObject* self, Args& a) {
  std::string ns;
  if (!to_string(a, 0, ns)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  Result<std::uint64_t> n = clear_turns(*e, ns);
  if (!n) return raise_engine_error(n.error());
  return PyLong_FromUnsignedLongLong(*n);
}

// These must stay constexpr objects at namespace scope, because method_entry takes them as
// template arguments below.
constexpr Binding kSessionStart{kCls, "session_start", session_start_body};
constexpr Binding kSessionEnd{kCls, "session_end", session_end_body};
constexpr Binding kActiveSession{kCls, "active_session", active_session_body};
constexpr Binding kSessionHistory{kCls, "session_history", session_history_body};
constexpr Binding kSessionAbandonStale{kCls, "session_abandon_stale", session_abandon_stale_body};
constexpr Binding kRecordTurn{kCls, "record_turn", record_turn_body};
constexpr Binding kRecentTurns{kCls, "recent_turns", recent_turns_body};
constexpr Binding kClearTurns{kCls, "clear_turns", clear_turns_body};

// Each method name is written both here and in its Binding, and nothing in this table checks that
// the two agree, so rename them together.
const MethodEntry kEntries[] = {
    {"session_start", reinterpret_cast<void*>(&method_entry<kSessionStart>)},
    {"session_end", reinterpret_cast<void*>(&method_entry<kSessionEnd>)},
    {"active_session", reinterpret_cast<void*>(&method_entry<kActiveSession>)},
    {"session_history", reinterpret_cast<void*>(&method_entry<kSessionHistory>)},
    {"session_abandon_stale", reinterpret_cast<void*>(&method_entry<kSessionAbandonStale>)},
    {"record_turn", reinterpret_cast<void*>(&method_entry<kRecordTurn>)},
    {"recent_turns", reinterpret_cast<void*>(&method_entry<kRecentTurns>)},
    {"clear_turns", reinterpret_cast<void*>(&method_entry<kClearTurns>)},
};

}  // namespace

// The span points into a static array and stays valid for the whole run. This accessor sits
// outside the unnamed namespace so that other sources can link to it, while kEntries stays local.
std::span<const MethodEntry> session_entries() { return kEntries; }

}  // namespace velmoradb::py
