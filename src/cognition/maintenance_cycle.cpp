/*
 * Runs the enabled passes one after another and gathers their outcomes in one report. A pass that
 * succeeds fills its optional field, and one that fails leaves the field empty and adds a labelled
 * line to the errors. A real run then stamps the debt ledger, turns the report into JSON and
 * stores that text. The order matters, since the ledger's own failure has to be in the report
 * before it is serialised.
 */
#include "cognition/maintenance_cycle.hpp"

#include <cmath>

#include "base/diag.hpp"
#include "base/time.hpp"
#include "engine/background/maintenance_ledger.hpp"
#include "engine/engine.hpp"
#include "engine/graph/graph_ops.hpp"
#include "engine/index/indices.hpp"
#include "engine/write_rows/importance.hpp"

namespace velmoradb {
namespace {

void note_failure(MaintenanceReport& r, const char* label, const EngineError& err) {
  r.errors.push_back(std::string(label) + ": " + err.message);
}

// A count of 0 stays 0 while an empty field becomes null, so a reader of the JSON can tell a pass
// that found nothing from one that gave no result.
template <class T>
nlohmann::ordered_json opt_json(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
}

// The converter is called only when a report is present, so it needs no empty case of its own.
template <class T, class F>
nlohmann::ordered_json opt_report_json(const std::optional<T>& v, F to_json) {
  return v ? to_json(*v) : nlohmann::ordered_json();
}

}  // namespace

MaintenanceReport run_maintenance_cycle(VelmoraDB& e, const MaintenanceOptions& o) {
  MaintenanceReport r;
  r.ran_at = now_secs();

  if (o.run_think && !o.dry_run) {
    auto think = maintenance_run_think(e);
    if (!think) note_failure(r, "think", think.error());
    else if (*think) {
      r.think_consolidations = (*think)->consolidation_count;
      r.think_conflicts_found = (*think)->conflicts_found;
      r.think_triggers_expired = (*think)->expired_triggers;
    }
  }
  if (o.backfill_entities && !o.dry_run) {
    auto linked = backfill_memory_entities(e);
    if (!linked) {
      note_failure(r, "entities", linked.error());
    } else {
      r.entities_linked = *linked;
      // The index is rebuilt only when new links were made. The link count is already recorded, so
      // a failed rebuild leaves entities_linked set and adds a graph_index error beside it.
      if (*linked > 0) {
        if (auto g = rebuild_graph_index(e); !g) note_failure(r, "graph_index", g.error());
      }
    }
  }
  if (o.auto_relate) {
    auto rel = auto_relate(e, o.dry_run, o.max_auto_relate_edges);
    if (!rel) note_failure(r, "auto_relate", rel.error());
    else r.relations_upserted = rel->edges_upserted;
  }
  if (o.burn_down_conflicts) {
    auto c = auto_resolve_conflicts(e, o.dry_run);
    if (!c) note_failure(r, "conflicts", c.error());
    else r.conflicts = std::move(*c);
  }
  if (o.prune_triggers) {
    auto t = maintenance_prune_triggers(e, o.dry_run, o.max_pending_triggers);
    if (!t) note_failure(r, "triggers", t.error());
    else r.triggers = *t;
  }
  if (o.recalibrate_importance) {
    auto i = recalibrate_unused_importance(e, o.dry_run);
    if (!i) note_failure(r, "importance", i.error());
    else r.importance = std::move(*i);
  }
  if (o.split_oversized) {
    auto s = split_oversized_episodes(e, o.dry_run, o.split_min_chars);
    if (!s) note_failure(r, "split", s.error());
    else r.split = std::move(*s);
  }
  if (o.repair_artifacts) {
    auto rep = repair_tool_call_artifacts(e, o.dry_run);
    if (!rep) note_failure(r, "repair", rep.error());
    else r.repair = std::move(*rep);
  }
  if (!o.dry_run) {
    {
      // The clock is read again, so the ledger gets the time the passes ended, not ran_at. The
      // inner block releases the lock before the second lock_writer below.
      auto w = e.lock_writer();
      if (auto s = record_think_completed(w, now_secs()); !s) note_failure(r, "debt_ledger", s.error());
    }
    // Serialised outside the lock; a summary that cannot be stored leaves the previous one.
    if (auto json = maintenance_report_json(r)) {
      auto w = e.lock_writer();
      (void)store_maintenance_cycle(w, *json);  // the cycle's own report is returned whether or not it is kept
    }
  }
  // The event carries the number of errors, not their texts.
  diag::emit(diag::Level::Info, "velmoradb::audit::maintenance", "maintenance cycle complete",
             {diag::f("ran_at", r.ran_at), diag::f("errors", r.errors.size())});
  return r;
}

Result<std::string> maintenance_report_json(const MaintenanceReport& r) {
  try {
    nlohmann::ordered_json j;
    j["ran_at"] = std::isfinite(r.ran_at) ? nlohmann::ordered_json(r.ran_at) : nlohmann::ordered_json();
    j["think_consolidations"] = opt_json(r.think_consolidations);
    j["think_conflicts_found"] = opt_json(r.think_conflicts_found);
    j["think_triggers_expired"] = opt_json(r.think_triggers_expired);
    j["entities_linked"] = opt_json(r.entities_linked);
    j["relations_upserted"] = opt_json(r.relations_upserted);
    j["conflicts"] = opt_report_json(r.conflicts, auto_resolve_report_json);
    j["triggers"] = opt_report_json(r.triggers, trigger_prune_json);
    j["importance"] = opt_report_json(r.importance, importance_recal_report_json);
    j["split"] = opt_report_json(r.split, split_report_json);
    j["repair"] = opt_report_json(r.repair, artifact_repair_report_json);
    j["errors"] = r.errors;
    // dump() throws on a string that is not valid UTF-8, which an error text in the report could
    // contain; the handler below turns that into a Serialization error.
    return j.dump();
  } catch (const std::exception& ex) {
    return fail(err::serialization(ex.what()));
  }
}

}  // namespace velmoradb
