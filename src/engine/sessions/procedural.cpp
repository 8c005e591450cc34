/*
 * Stores how-to records with a score, finds them again by similarity, adjusts the score from
 * reported outcomes and averages it per domain. Recording and surfacing only fill in a request for
 * the general record and recall calls. Reinforcement and statistics run their own SQL on
 * `memories` under the writer lock. The importance column is the shared state: recording sets it,
 * reinforcement blends it, statistics average it.
 */
#include "engine/sessions/procedural.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "engine/engine.hpp"
#include "engine/write_rows/oplog.hpp"
#include "engine/write/record.hpp"

namespace velmoradb {
namespace {

// A number as a JSON value: null when it is not finite (JSON has no NaN or infinity).
nlohmann::json json_number(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(); }

// Into [0, 1], NaN kept: std::max and std::min would turn a NaN into a bound.
double clamp_unit(double v) { return std::isnan(v) ? v : std::min(1.0, std::max(0.0, v)); }

}  // namespace

double clamp_effectiveness(double effectiveness) { return clamp_unit(effectiveness); }

double reinforced_importance(double old_importance, double outcome) {
  // Moves three tenths of the way towards the outcome: old 0.5 with outcome 1.0 gives 0.3 + 0.35 =
  // 0.65, and a second 1.0 gives 0.3 + 0.455 = 0.755. The outcome itself is not clamped first, so
  // 5.0 on 0.5 makes 1.85, which ends as 1.0.
  return clamp_unit(0.3 * outcome + 0.7 * old_importance);
}

Result<std::string> record_procedural(VelmoraDB& e, std::string_view text, std::vector<float> embedding,
                                      std::string_view domain, std::string_view task_context, double effectiveness,
                                      std::string_view namespace_) {
  // The clamped value drives importance and certainty while metadata keeps the number as given:
  // 1.4 is stored as importance 1.0 beside an effectiveness of 1.4.
  const double clamped = clamp_effectiveness(effectiveness);
  RecordInput in;
  in.text = std::string(text);
  in.memory_type = "procedural";
  in.importance = clamped;
  in.valence = 0.0;
  in.half_life = kProceduralHalfLife;
  in.metadata = nlohmann::json::object();
  in.metadata["effectiveness"] = json_number(effectiveness);
  in.metadata["source_type"] = "procedural";
  in.metadata["task_context"] = task_context;
  in.embedding = std::move(embedding);
  in.namespace_ = std::string(namespace_);
  in.certainty = clamped;
  in.domain = std::string(domain);
  in.source = "inference";
  return record(e, in);
}

Result<std::vector<RecallResult>> surface_procedural(VelmoraDB& e, std::vector<float> query_embedding,
                                                     const std::optional<std::string>& query_text,
                                                     const std::optional<std::string>& domain, std::uint64_t top_k,
                                                     const std::optional<std::string>& namespace_) {
  RecallQuery q;
  q.query_embedding = std::move(query_embedding);
  q.top_k = top_k;
  q.memory_type = "procedural";
  q.include_consolidated = false;
  q.expand_entities = query_text.has_value();
  q.query_text = query_text;
  q.skip_reinforce = true;
  q.namespace_ = namespace_;
  q.domain = domain;
  q.include_superseded = false;
  return recall(e, q);
}

Result<bool> reinforce_procedural(VelmoraDB& e, std::string_view rid, double outcome) {
  // A NaN outcome would make the record's importance and certainty NaN for good.
  if (!std::isfinite(outcome)) return fail(err::invalid_scalar("reinforce_procedural", "outcome", outcome));
  const double now = now_secs();
  double old_importance = 0.0;
  double new_importance = 0.0;
  {
    // The read and the update share one lock, so two reinforcements of a record cannot both start
    // from the same old importance. The block ends before log_op, which takes this lock itself.
    auto w = e.lock_writer();
    auto st = w->prepare(
        "SELECT importance FROM memories WHERE rid = ?1 AND type = 'procedural' AND consolidation_status = 'active'");
    if (!st) return fail(st.error());
    st->bind(1, rid);
    auto row = st->step();
    if (!row) return fail(row.error());
    // The type and status filter sits in the query, so an unknown rid and an ineligible record
    // look alike here.
    if (!*row) return false;
    old_importance = st->real(0);
    new_importance = reinforced_importance(old_importance, outcome);
    auto up = w->prepare("UPDATE memories SET importance = ?1, certainty = ?2, last_access = ?3 WHERE rid = ?4");
    if (!up) return fail(up.error());
    up->bind(1, new_importance).bind(2, new_importance).bind(3, now).bind(4, rid);
    if (auto s = up->exec(); !s) return fail(s.error());
  }
  const std::string target(rid);
  // The cache receives the same importance and timestamp that were just committed, so both hold
  // equal values.
  e.meta_cache.apply_procedural_reinforcement(target, new_importance, now);
  nlohmann::json payload = nlohmann::json::object();
  payload["new_importance"] = new_importance;
  payload["old_importance"] = old_importance;
  // Logs the outcome as passed in, which can lie outside [0, 1] even though new_importance cannot.
  payload["outcome"] = json_number(outcome);
  payload["rid"] = target;
  if (auto op = log_op(e, "reinforce_procedural", target, payload); !op) return fail(std::move(op.error()));
  return true;
}

Result<std::vector<ProceduralDomainStat>> procedural_stats(VelmoraDB& e, const std::optional<std::string>& namespace_) {
  auto w = e.lock_writer();
  // Only the first variant has a ?1, which is why the bind below depends on the same condition.
  // Domains with equal counts come in no fixed order.
  auto st = w->prepare(namespace_ ? "SELECT domain, COUNT(*), AVG(importance) FROM memories WHERE type = 'procedural' "
                                    "AND consolidation_status = 'active' AND namespace = ?1 GROUP BY domain ORDER BY "
                                    "COUNT(*) DESC"
                                  : "SELECT domain, COUNT(*), AVG(importance) FROM memories WHERE type = 'procedural' "
                                    "AND consolidation_status = 'active' GROUP BY domain ORDER BY COUNT(*) DESC");
  if (!st) return fail(st.error());
  if (namespace_) st->bind(1, *namespace_);
  std::vector<ProceduralDomainStat> out;
  // GROUP BY yields no row when nothing matches, so the result is then an empty list and not an
  // error.
  Status walked = for_each_row(*st, [&](const Stmt& row) {
    out.push_back(ProceduralDomainStat{row.text(0), row.int64(1), row.real(2)});
  });
  if (!walked) return fail(walked.error());
  return out;
}

}  // namespace velmoradb
