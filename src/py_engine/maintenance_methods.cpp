// The maintenance and digest methods of VelmoraDB: run_maintenance_cycle, maintenance_debt,
// last_maintenance_cycle, recalibrate_unused_importance, prune_triggers, rebuild_vec_index,
// reify_supersedes_links, repair_tool_call_artifacts, refresh_embeddings,
// split_oversized_episodes, session_digest, what_changed_since and draft_memories_from_summary.
// Each checks and copies its arguments, calls one engine operation and converts the result; the
// single passes default to a dry run here, the whole cycle to a real one.
#include <string>
#include <vector>

#include "cognition/maintenance_cycle.hpp"
#include "cognition/maintenance_think.hpp"
#include "engine/background/maintenance_importance.hpp"
#include "engine/background/maintenance_ledger.hpp"
#include "engine/background/maintenance_refresh.hpp"
#include "engine/background/maintenance_repair.hpp"
#include "engine/background/maintenance_split.hpp"
#include "engine/index/indices.hpp"
#include "engine/lifecycle/links.hpp"
#include "engine/sessions/digest.hpp"
#include "engine/sessions/drafts.hpp"
#include "py_engine/engine_object.hpp"
#include "py_engine/py_errors.hpp"
#include "py_engine/py_types.hpp"

namespace velmoradb::py {
namespace {

// Goes into each Binding near the end of the file, so the class name is spelled in one place.
constexpr const char* kCls = "VelmoraDB";

// This and py_u64 return a new reference. The bodies below pass it straight to dict_put or back to
// Python without looking at it first.
PyObject* py_bool(bool v) { return PyBool_FromLong(v ? 1 : 0); }
PyObject* py_u64(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }

// Argument `idx` as a flag, `fallback` when left out.
bool flag_arg(const Args& a, std::size_t idx, bool& out) { return a[idx] == nullptr || to_bool(a, idx, out); }
// An omitted argument counts as success and leaves `out` untouched, so the caller must set `out`
// to the default beforehand. With max_pending at 64, prune_triggers() keeps 64, while a passed
// value goes through to_u64 and can fail.
bool count_arg(const Args& a, std::size_t idx, std::uint64_t& out) { return a[idx] == nullptr || to_u64(a, idx, out); }

// Shared by the artifact repair and the embedding refresh, whose results carry a rid with each
// message. The split pass has plain strings as errors and uses py_str_list instead.
PyObject* repair_errors_list(const std::vector<RepairError>& errors) {
  // The lambda spells out its return type because one return gives a bare nullptr and the other a
  // PyObject*, from which the compiler could not deduce a single type.
  return py_list_of(errors, [](const RepairError& r) -> PyObject* {
    Ref d(PyDict_New());
    if (!d) return nullptr;
    // The && chain stops at the first entry that fails, so no further Python objects are built
    // once something has gone wrong. The dict builders below rely on the same pattern.
    const bool ok = dict_put(d.get(), "rid", py_str(r.rid)) && dict_put(d.get(), "message", py_str(r.message));
    // release() hands the dict to the caller. On failure the Ref keeps ownership and drops the
    // half-filled dict when it goes out of scope.
    return ok ? d.release() : nullptr;
  });
}

// run_maintenance_cycle($self, run_think, burn_down_conflicts, prune_triggers, max_pending_triggers,
//   recalibrate_importance, backfill_entities, auto_relate, max_auto_relate_edges, split_oversized,
//   split_min_chars, repair_artifacts, dry_run)
PyObject* run_maintenance_cycle_body(PyObject* self, Args& a) {
  // Defaults come from MaintenanceOptions itself: an option the caller leaves out keeps the value
  // the struct was built with, so no default is repeated here.
  MaintenanceOptions o;
  // The indexes 0 to 11 follow the parameter order of the signature above. Neighbouring options
  // often share a type, so a swapped index would compile and quietly set the wrong option; change
  // the signature and this list together.
  const bool ok = flag_arg(a, 0, o.run_think) && flag_arg(a, 1, o.burn_down_conflicts) &&
                  flag_arg(a, 2, o.prune_triggers) && count_arg(a, 3, o.max_pending_triggers) &&
                  flag_arg(a, 4, o.recalibrate_importance) && flag_arg(a, 5, o.backfill_entities) &&
                  flag_arg(a, 6, o.auto_relate) && count_arg(a, 7, o.max_auto_relate_edges) &&
                  flag_arg(a, 8, o.split_oversized) && count_arg(a, 9, o.split_min_chars) &&
                  flag_arg(a, 10, o.repair_artifacts) && flag_arg(a, 11, o.dry_run);
  // A null return tells Python that an exception is pending, so this relies on the converter that
  // failed having set one.
  if (!ok) return nullptr;
  // The engine is looked up after the arguments are converted, here and in the other methods that
  // take arguments. If both would fail, the caller sees the argument error, and no engine work
  // starts on half-read options.
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  // The report comes back as a plain value with no error branch, unlike the single passes below,
  // which return a result that must be tested before use.
  const MaintenanceReport report = run_maintenance_cycle(*e, o);
  auto json = maintenance_report_json(report);
  // The message says that the cycle ran because its work is already done at this point. A caller
  // who gets this exception must not take it to mean that nothing happened, and a retry would run
  // a second cycle.
  if (!json) return raise(PyExc_RuntimeError, "report serialization failed after the cycle ran: " + json.error().message);
  // The report reaches Python as JSON text in a str, not as a dict like the results of the single
  // passes.
  return py_str(*json);
}

// maintenance_debt($self)
PyObject* maintenance_debt_body(PyObject* self, Args&) {
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  const MaintenanceDebt d = maintenance_debt(*e);
  Ref out(PyDict_New());
  if (!out) return nullptr;
  PyObject* o = out.get();
  // last_think_at is the one field here that can be None, so callers must allow for that before
  // doing arithmetic with it. The three counts are always ints.
  const bool ok = dict_put(o, "writes_since_think", py_u64(d.writes_since_think)) &&
                  dict_put(o, "last_think_at", py_float_or_none(d.last_think_at)) &&
                  dict_put(o, "open_conflicts", py_u64(d.open_conflicts)) &&
                  dict_put(o, "pending_triggers", py_u64(d.pending_triggers));
  return ok ? out.release() : nullptr;
}

// last_maintenance_cycle($self)
PyObject* last_maintenance_cycle_body(PyObject* self, Args&) {
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  auto text = last_maintenance_cycle(*e);
  // This tests whether the call failed, not whether it found anything. A successful call without a
  // stored text passes on and becomes None in the return below.
  if (!text) return raise_engine_error(text.error());
  return py_str_or_none(*text);
}

// recalibrate_unused_importance($self, dry_run)
PyObject* recalibrate_unused_importance_body(PyObject* self, Args& a) {
  bool dry_run = true;
  if (!flag_arg(a, 0, dry_run)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  auto r = recalibrate_unused_importance(*e, dry_run);
  if (!r) return raise_engine_error(r.error());
  Ref out(PyDict_New());
  if (!out) return nullptr;
  PyObject* o = out.get();
  // The dry_run entry is taken from the engine's result rather than from the local flag, so it
  // shows what the pass reports about itself. total_drift is a float, while the other figures are
  // integer counts.
  const bool ok = dict_put(o, "dry_run", py_bool(r->dry_run)) && dict_put(o, "scanned", py_u64(r->scanned)) &&
                  dict_put(o, "adjusted", py_u64(r->adjusted)) &&
                  dict_put(o, "total_drift", PyFloat_FromDouble(r->total_drift)) &&
                  dict_put(o, "sample_rids", py_str_list(r->sample_rids));
  return ok ? out.release() : nullptr;
}

// prune_triggers($self, dry_run, max_pending)
PyObject* prune_triggers_body(PyObject* self, Args& a) {
  bool dry_run = true;
  // This default is separate from max_pending_triggers in the whole cycle, which comes from
  // MaintenanceOptions. Changing one does not change the other.
  std::uint64_t max_pending = 64;
  if (!flag_arg(a, 0, dry_run) || !count_arg(a, 1, max_pending)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  auto r = maintenance_prune_triggers(*e, dry_run, max_pending);
  if (!r) return raise_engine_error(r.error());
  Ref out(PyDict_New());
  if (!out) return nullptr;
  PyObject* o = out.get();
  const bool ok = dict_put(o, "dry_run", py_bool(r->dry_run)) && dict_put(o, "pending_before", py_u64(r->pending_before)) &&
                  dict_put(o, "expired_overdue", py_u64(r->expired_overdue)) &&
                  dict_put(o, "expired_over_cap", py_u64(r->expired_over_cap)) &&
                  dict_put(o, "pending_after", py_u64(r->pending_after));
  return ok ? out.release() : nullptr;
}

// rebuild_vec_index($self)
PyObject* rebuild_vec_index_body(PyObject* self, Args&) {
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  auto n = rebuild_vec_index(*e);
  // `!n` is true for a failed call, not for a count of zero: a successful result of 0 is returned
  // to Python as the int 0.
  if (!n) return raise_engine_error(n.error());
  return py_u64(*n);
}

// reify_supersedes_links($self)
PyObject* reify_supersedes_links_body(PyObject* self, Args&) {
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  auto n = reify_supersedes_links(*e);
  // As in rebuild_vec_index, a count of zero is a normal result and does not raise.
  if (!n) return raise_engine_error(n.error());
  return py_u64(*n);
}

// repair_tool_call_artifacts($self, dry_run)
PyObject* repair_tool_call_artifacts_body(PyObject* self, Args& a) {
  bool dry_run = true;
  if (!flag_arg(a, 0, dry_run)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  auto r = repair_tool_call_artifacts(*e, dry_run);
  if (!r) return raise_engine_error(r.error());
  Ref out(PyDict_New());
  if (!out) return nullptr;
  PyObject* o = out.get();
  // Two kinds of failure are kept apart. An error of the whole call has raised above, while
  // problems with single records arrive in "errors" as dicts with rid and message. A normal return
  // can therefore still carry failures, and callers should look at that list.
  const bool ok = dict_put(o, "dry_run", py_bool(r->dry_run)) && dict_put(o, "scanned", py_u64(r->scanned)) &&
                  dict_put(o, "artifacts_found", py_u64(r->artifacts_found)) &&
                  dict_put(o, "repaired", py_u64(r->repaired)) &&
                  dict_put(o, "skipped_concurrent_modification", py_u64(r->skipped_concurrent_modification)) &&
                  dict_put(o, "stripped_bytes", py_u64(r->stripped_bytes)) &&
                  dict_put(o, "sample_rids", py_str_list(r->sample_rids)) &&
                  dict_put(o, "errors", repair_errors_list(r->errors));
  return ok ? out.release() : nullptr;
}

// refresh_embeddings($self, namespace, dry_run)
PyObject* refresh_embeddings_body(PyObject* self, Args& a) {
  // An omitted namespace stays empty and is passed on as such. It is not replaced by "default" as
  // in draft_memories_from_summary.
  std::optional<std::string> ns;
  bool dry_run = true;
  if (!to_opt_string(a, 0, ns) || !flag_arg(a, 1, dry_run)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  // Unlike the other passes, this one needs an encoder, which is taken from the native object
  // behind `self`. It is fetched and passed for a dry run too, and only once the engine lookup has
  // succeeded.
  auto r = refresh_embeddings(*e, ns, dry_run, python_encoder_of(native_of(self)));
  if (!r) return raise_engine_error(r.error());
  Ref out(PyDict_New());
  if (!out) return nullptr;
  PyObject* o = out.get();
  // "namespace" is None when the result holds no namespace. "errors" has the same rid and message
  // dicts as the artifact repair.
  const bool ok = dict_put(o, "dry_run", py_bool(r->dry_run)) && dict_put(o, "namespace", py_str_or_none(r->namespace_)) &&
                  dict_put(o, "scanned", py_u64(r->scanned)) && dict_put(o, "unusable_found", py_u64(r->unusable_found)) &&
                  dict_put(o, "refreshed", py_u64(r->refreshed)) &&
                  dict_put(o, "skipped_concurrent_modification", py_u64(r->skipped_concurrent_modification)) &&
                  dict_put(o, "sample_rids", py_str_list(r->sample_rids)) &&
                  dict_put(o, "errors", repair_errors_list(r->errors));
  return ok ? out.release() : nullptr;
}

// split_oversized_episodes($self, dry_run, min_chars)
PyObject* split_oversized_episodes_body(PyObject* self, Args& a) {
  bool dry_run = true;
  // Like the cap in prune_triggers, this default is independent of the cycle's own
  // split_min_chars, which MaintenanceOptions supplies.
  std::uint64_t min_chars = 1500;
  if (!flag_arg(a, 0, dry_run) || !count_arg(a, 1, min_chars)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  auto r = split_oversized_episodes(*e, dry_run, min_chars);
  if (!r) return raise_engine_error(r.error());
  Ref out(PyDict_New());
  if (!out) return nullptr;
  PyObject* o = out.get();
  // Here "errors" is a list of plain strings, not of dicts as in the two repair passes, so code
  // that reads those lists cannot treat them alike.
  const bool ok = dict_put(o, "dry_run", py_bool(r->dry_run)) &&
                  dict_put(o, "episodes_scanned", py_u64(r->episodes_scanned)) &&
                  dict_put(o, "episodes_split", py_u64(r->episodes_split)) &&
                  dict_put(o, "atomic_facts_created", py_u64(r->atomic_facts_created)) &&
                  dict_put(o, "sample_parent_rids", py_str_list(r->sample_parent_rids)) &&
                  dict_put(o, "errors", py_str_list(r->errors));
  return ok ? out.release() : nullptr;
}

// session_digest($self, narrative_namespace, max_decisions, max_conflicts, max_triggers,
//   snippet_chars, namespace, include_superseded)
PyObject* session_digest_body(PyObject* self, Args& a) {
  // Limits and flags left out by the caller keep the values DigestOptions starts with.
  DigestOptions o;
  // Arguments 0 and 5 are both optional namespaces but fill different fields, narrative_namespace
  // and namespace_. Swapping them would compile without complaint.
  const bool ok = to_opt_string(a, 0, o.narrative_namespace) && count_arg(a, 1, o.max_decisions) &&
                  count_arg(a, 2, o.max_conflicts) && count_arg(a, 3, o.max_triggers) &&
                  count_arg(a, 4, o.snippet_chars) && to_opt_string(a, 5, o.namespace_) &&
                  flag_arg(a, 6, o.include_superseded);
  if (!ok) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  auto d = session_digest(*e, o);
  // Failures have two stages: an error from the engine is translated by raise_engine_error, while
  // a digest that was built but cannot be turned into JSON raises RuntimeError below.
  if (!d) return raise_engine_error(d.error());
  auto json = session_digest_json(*d);
  if (!json) return raise(PyExc_RuntimeError, "result serialization failed: " + json.error().message);
  return py_str(*json);
}

// what_changed_since($self, since, namespace, snippet_chars, *, cursor)
PyObject* what_changed_since_body(PyObject* self, Args& a) {
  // The 0.0 is just a starting value. Unlike snippet_chars, `since` is converted without the test
  // for an omitted argument, so there is no fallback for it.
  double since = 0.0;
  std::optional<std::string> ns;
  std::uint64_t snippet_chars = 240;
  std::optional<std::string> cursor_text;
  // Any float is a `since`: a NaN matches nothing and is reported as null, as the engine does.
  if (!to_f64(a, 0, since) || !to_opt_string(a, 1, ns) || !count_arg(a, 2, snippet_chars) ||
      !to_opt_string(a, 3, cursor_text))
    return nullptr;
  // Without a cursor argument this default-constructed value goes to the engine, so the call below
  // has the same form for a first request and for a continued one.
  WhatChangedCursor cursor;
  // The test is for presence, not content: an empty string is still handed to the parser.
  if (cursor_text) {
    auto parsed = parse_what_changed_cursor(*cursor_text);
    // Parsing comes before the engine lookup, so malformed cursor text raises ValueError whatever
    // state the engine is in.
    if (!parsed) return raise(PyExc_ValueError, parsed.error().message);
    cursor = std::move(*parsed);
  }
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  auto w = what_changed_since(*e, since, ns, snippet_chars, cursor);
  // A cursor of another call is a bad argument, like one no call returned.
  if (!w && cursor_text && w.error().kind == ErrorKind::InvalidInput) return raise(PyExc_ValueError, w.error().message);
  // Takes the remaining failures, including InvalidInput when no cursor was passed: the cursor
  // cannot be at fault then, so the general translation applies.
  if (!w) return raise_engine_error(w.error());
  auto json = what_changed_json(*w);
  if (!json) return raise(PyExc_RuntimeError, "result serialization failed: " + json.error().message);
  return py_str(*json);
}

// draft_memories_from_summary($self, summary, namespace, domain)
PyObject* draft_memories_from_summary_body(PyObject* self, Args& a) {
  // `ns` and `domain` start with their defaults, while `summary` is empty merely until the
  // conversion below fills it.
  std::string summary, ns = "default", domain = "general";
  if (!to_string(a, 0, summary)) return nullptr;
  // to_string is called only for an argument that was passed, so an omitted one keeps the default
  // set above. This is the same rule that flag_arg and count_arg apply to flags and numbers.
  if (a[1] != nullptr && !to_string(a, 1, ns)) return nullptr;
  if (a[2] != nullptr && !to_string(a, 2, domain)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  // There is no dry_run argument here, so unlike the maintenance passes this call offers no
  // preview. The rids it yields are returned as a list of strings.
  auto rids = draft_memories_from_summary(*e, summary, ns, domain);
  if (!rids) return raise_engine_error(rids.error());
  return py_str_list(*rids);
}

// These must be constexpr because each one is a template argument in the table below. Every
// Binding thus gets an entry function of its own, which knows its class, name and body at compile
// time.
constexpr Binding kRunMaintenanceCycle{kCls, "run_maintenance_cycle", run_maintenance_cycle_body};
constexpr Binding kMaintenanceDebt{kCls, "maintenance_debt", maintenance_debt_body};
constexpr Binding kLastMaintenanceCycle{kCls, "last_maintenance_cycle", last_maintenance_cycle_body};
constexpr Binding kRecalibrateUnusedImportance{kCls, "recalibrate_unused_importance", recalibrate_unused_importance_body};
constexpr Binding kPruneTriggers{kCls, "prune_triggers", prune_triggers_body};
constexpr Binding kRebuildVecIndex{kCls, "rebuild_vec_index", rebuild_vec_index_body};
constexpr Binding kReifySupersedesLinks{kCls, "reify_supersedes_links", reify_supersedes_links_body};
constexpr Binding kRepairToolCallArtifacts{kCls, "repair_tool_call_artifacts", repair_tool_call_artifacts_body};
constexpr Binding kRefreshEmbeddings{kCls, "refresh_embeddings", refresh_embeddings_body};
constexpr Binding kSplitOversizedEpisodes{kCls, "split_oversized_episodes", split_oversized_episodes_body};
constexpr Binding kSessionDigest{kCls, "session_digest", session_digest_body};
constexpr Binding kWhatChangedSince{kCls, "what_changed_since", what_changed_since_body};
constexpr Binding kDraftMemoriesFromSummary{kCls, "draft_memories_from_summary", draft_memories_from_summary_body};

// A new method needs a body, a Binding and a row here. Bodies that read arguments use
// method_entry, and those that ignore `Args&` use noargs_entry; if one of the latter gains a
// parameter, its row must change too. The casts to void* let both kinds share a table, but they
// also keep the compiler from noticing a wrong choice.
const MethodEntry kEntries[] = {
    {"run_maintenance_cycle", reinterpret_cast<void*>(&method_entry<kRunMaintenanceCycle>)},
    {"maintenance_debt", reinterpret_cast<void*>(&noargs_entry<kMaintenanceDebt>)},
    {"last_maintenance_cycle", reinterpret_cast<void*>(&noargs_entry<kLastMaintenanceCycle>)},
    {"recalibrate_unused_importance", reinterpret_cast<void*>(&method_entry<kRecalibrateUnusedImportance>)},
    {"prune_triggers", reinterpret_cast<void*>(&method_entry<kPruneTriggers>)},
    {"rebuild_vec_index", reinterpret_cast<void*>(&noargs_entry<kRebuildVecIndex>)},
    {"reify_supersedes_links", reinterpret_cast<void*>(&noargs_entry<kReifySupersedesLinks>)},
    {"repair_tool_call_artifacts", reinterpret_cast<void*>(&method_entry<kRepairToolCallArtifacts>)},
    {"refresh_embeddings", reinterpret_cast<void*>(&method_entry<kRefreshEmbeddings>)},
    {"split_oversized_episodes", reinterpret_cast<void*>(&method_entry<kSplitOversizedEpisodes>)},
    {"session_digest", reinterpret_cast<void*>(&method_entry<kSessionDigest>)},
    {"what_changed_since", reinterpret_cast<void*>(&method_entry<kWhatChangedSince>)},
    {"draft_memories_from_summary", reinterpret_cast<void*>(&method_entry<kDraftMemoriesFromSummary>)},
};

}  // namespace

// The span points at a namespace-scope array, so it stays valid after the return, and it takes its
// length from the array, so added rows need no count to be updated.
std::span<const MethodEntry> maintenance_entries() { return kEntries; }

}  // namespace velmoradb::py
