/*
 * Looks through memories, conflicts and edges for conditions worth raising and turns them into
 * candidate triggers with an urgency, a readable reason and a JSON context; nothing is stored
 * here. The detectors can be called one by one, and each takes the writer lock for its own reads.
 * run_trigger_detectors calls them in a fixed order, together with the redundancy check, and stops
 * at the first error. check_all_triggers then ranks the combined list by urgency and cuts it to
 * the requested size.
 */
#include "cognition/triggers.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/time.hpp"
#include "cognition/redundancy.hpp"
#include "cognition/triggers_internal.hpp"
#include "engine/engine.hpp"
#include "engine/open/stats.hpp"
#include "engine/store/sealing.hpp"

namespace velmoradb::cognition {
namespace {

using detail::need_column;
using detail::Want;

// The single-valued relations whose many values the anomaly detector reports (exact text).
constexpr std::array<std::string_view, 13> kWatchedRelations = {
    "age",      "email",   "phone",    "likes",    "spouse",   "prefers",   "birthday",
    "lives_in", "works_at", "hometown", "favorite", "dislikes", "full_name"};

// Appends what `detector` proposes; its error ends the combined check.
template <class Detector>
Status append_from(std::vector<Trigger>& out, Detector&& detector) {
  auto found = detector();
  if (!found) return fail(std::move(found.error()));
  for (Trigger& t : *found) out.push_back(std::move(t));
  return {};
}

}  // namespace

Result<std::vector<Trigger>> check_decay_triggers(VelmoraDB& e, double importance_threshold, double decay_threshold,
                                                  std::uint64_t max_triggers) {
  const double now = now_secs();
  std::vector<Trigger> out;
  {
    auto w = e.lock_writer();
    auto st = w->prepare(
        "SELECT rid, text, type, importance, half_life, last_access, valence FROM memories WHERE "
        "consolidation_status = 'active' AND importance >= ?1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, importance_threshold);
    auto walked = for_each_row(*st, [&](const Stmt& row) -> Status {
      // Only the three columns of the formula are checked for every row. The others are checked,
      // and the text decrypted, just for rows below the threshold, so an unreadable text in a
      // memory that has not decayed does not fail the call.
      for (int col : {3, 4, 5})
        if (auto s = need_column(row, col, Want::Number, col == 3 ? "importance" : col == 4 ? "half_life" : "last_access");
            !s)
          return s;
      const double importance = row.real(3);
      const double half_life = row.real(4);
      const double age = now - row.real(5);
      // Importance halves with every half_life seconds since the last access: 0.8 with a half-life
      // of 10 days is 0.8 * 2^-3 = 0.1 after 30 days. A last access in the future counts as age 0,
      // so the score does not grow past the importance, and a half-life of zero or less counts as
      // fully decayed.
      const double decayed = half_life > 0.0 ? importance * std::exp2(-std::max(age, 0.0) / half_life) : 0.0;
      // Written as a negated < so that a NaN score is skipped as well.
      if (!(decayed < decay_threshold)) return {};
      for (auto [col, name] : {std::pair{0, "rid"}, std::pair{1, "text"}, std::pair{2, "type"}})
        if (auto s = need_column(row, col, Want::Text, name); !s) return s;
      if (auto s = need_column(row, 6, Want::Number, "valence"); !s) return s;
      auto text = decrypt_text_field(e.cipher_ptr(), row.text_view(1));
      if (!text) return fail(std::move(text.error()));
      const double days = age / 86400.0;
      Trigger t;
      t.trigger_type = "decay_review";
      t.suggested_action = "ask_user_to_confirm_or_forget";
      // The importance times the share of it that was lost: 0.8 * (1 - 0.1 / 0.8) = 0.7 for the
      // memory above. The test for zero avoids a 0 / 0.
      t.urgency = importance > 0.0 ? importance * (1.0 - decayed / importance) : importance;
      t.reason = fmt::format("Important memory (importance={}) has decayed to {} after {} days",
                             fixed_decimal(importance, 1), fixed_decimal(decayed, 3), fixed_decimal(days, 0));
      // The rid becomes part of the cooldown key, so a pause on this memory does not hold back the
      // same type for another one.
      t.source_rids = {row.text(0)};
      t.context["text"] = std::move(*text);
      t.context["type"] = row.text(2);
      t.context["original_importance"] = json_number(importance);
      t.context["current_score"] = json_number(decayed);
      t.context["days_since_access"] = json_number(days);
      t.context["valence"] = json_number(row.real(6));
      out.push_back(std::move(t));
      return {};
    });
    if (!walked) return fail(std::move(walked.error()));
  }
  sort_by_urgency(out, max_triggers);
  return out;
}

Result<std::vector<Trigger>> check_consolidation_triggers(VelmoraDB& e, std::int64_t min_active_memories) {
  auto counts = stats(e);
  if (!counts) return fail(std::move(counts.error()));
  // A successful stats() result can still carry a read error, which has to be checked before its
  // counts are used.
  if (counts->read_error) return fail(std::move(*counts->read_error));
  const std::int64_t active = counts->active_memories;
  if (active < min_active_memories) return std::vector<Trigger>{};
  std::int64_t episodic = 0;
  {
    auto w = e.lock_writer();
    auto st = w->prepare("SELECT COUNT(*) FROM memories WHERE consolidation_status = 'active' AND type = 'episodic'");
    if (!st) return fail(std::move(st.error()));
    auto n = detail::single_int(*st);
    if (!n) return fail(std::move(n.error()));
    episodic = *n;
  }
  std::vector<Trigger> out;
  // Both totals must reach the minimum: with a minimum of 10, 12 active memories of which 8 are
  // episodic raise nothing.
  if (episodic < min_active_memories) return out;
  Trigger t;
  t.trigger_type = "consolidation_ready";
  t.suggested_action = "run_consolidation";
  // 20 episodic memories give 0.4; from 50 on the urgency stays at 1.
  t.urgency = std::min(static_cast<double>(episodic) / 50.0, 1.0);
  t.reason = fmt::format("{} episodic memories could be consolidated", episodic);
  t.context["episodic_count"] = episodic;
  t.context["total_active"] = active;
  out.push_back(std::move(t));
  return out;
}

Result<std::vector<Trigger>> check_conflict_escalation_triggers(VelmoraDB& e) {
  const double now = now_secs();
  std::int64_t open = 0;
  bool critical_aging = false;
  {
    auto w = e.lock_writer();
    auto count = w->prepare("SELECT COUNT(*) FROM conflicts WHERE status = 'open'");
    if (!count) return fail(std::move(count.error()));
    auto n = detail::single_int(*count);
    if (!n) return fail(std::move(n.error()));
    open = *n;
    // One critical conflict detected more than 259200 / 86400 = 3 days ago and still open is
    // enough to raise the trigger, however few conflicts are open.
    auto aging = w->prepare(
        "SELECT COUNT(*) > 0 FROM conflicts WHERE status = 'open' AND priority = 'critical' AND detected_at < ?1");
    if (!aging) return fail(std::move(aging.error()));
    aging->bind(1, now - 259200.0);
    auto any = detail::single_int(*aging);
    if (!any) return fail(std::move(any.error()));
    critical_aging = *any != 0;
  }
  std::vector<Trigger> out;
  if (open <= 5 && !critical_aging) return out;
  Trigger t;
  t.trigger_type = "conflict_escalation";
  t.suggested_action = "review_conflicts";
  t.urgency = std::min(static_cast<double>(open) / 10.0, 1.0);
  // With 4 open conflicts and an aging critical one the urgency is 0.4 + 0.3 = 0.7; with 8 it
  // would be 1.1 and is capped at 1. Without an aging one it takes at least 6 open conflicts to
  // get here.
  if (critical_aging) t.urgency = std::min(t.urgency + 0.3, 1.0);
  t.reason = fmt::format("{} open conflicts need attention", open);
  t.context["open_count"] = open;
  t.context["critical_aging"] = critical_aging;
  out.push_back(std::move(t));
  return out;
}

Result<std::vector<Trigger>> check_temporal_drift_triggers(VelmoraDB& e) {
  const double now = now_secs();
  std::vector<Trigger> out;
  auto w = e.lock_writer();
  // A memory qualifies when it was created more than 7776000 / 86400 = 90 days ago and last
  // accessed more than 30 days ago, so an old fact still in use is left alone. One call proposes
  // at most ten.
  auto st = w->prepare(
      "SELECT rid, text, created_at, last_access FROM memories WHERE type = 'semantic' AND consolidation_status = "
      "'active' AND created_at < ?1 AND last_access < ?2 LIMIT 10");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, now - 7776000.0).bind(2, now - 2592000.0);
  auto walked = for_each_row(*st, [&](const Stmt& row) -> Status {
    if (auto s = need_column(row, 0, Want::Text, "rid"); !s) return s;
    if (auto s = need_column(row, 1, Want::Text, "text"); !s) return s;
    if (auto s = need_column(row, 2, Want::Number, "created_at"); !s) return s;
    auto text = decrypt_text_field(e.cipher_ptr(), row.text_view(1));
    if (!text) return fail(std::move(text.error()));
    const double age_days = (now - row.real(2)) / 86400.0;
    Trigger t;
    t.trigger_type = "temporal_drift";
    t.suggested_action = "verify_or_update";
    // A fact 146 days old gets 0.4, and one of a year or more gets 1. The 90-day filter puts the
    // lowest value near 0.25.
    t.urgency = std::min(age_days / 365.0, 1.0);
    t.reason = fmt::format("Semantic memory is {} days old and may be outdated", fixed_decimal(age_days, 0));
    t.source_rids = {row.text(0)};
    t.context["text"] = std::move(*text);
    t.context["age_days"] = json_number(age_days);
    out.push_back(std::move(t));
    return {};
  });
  if (!walked) return fail(std::move(walked.error()));
  return out;
}

Result<std::vector<Trigger>> check_relationship_insight_triggers(VelmoraDB& e) {
  std::vector<Trigger> out;
  auto w = e.lock_writer();
  // The degree is the number of live edges that start at the entity; edges pointing to it are not
  // counted.
  auto st = w->prepare(
      "SELECT src, COUNT(*) as degree FROM edges WHERE tombstoned = 0 GROUP BY src HAVING degree >= 5 ORDER BY degree "
      "DESC LIMIT 10");
  if (!st) return fail(std::move(st.error()));
  auto walked = for_each_row(*st, [&](const Stmt& row) -> Status {
    if (auto s = need_column(row, 0, Want::Text, "src"); !s) return s;
    const std::int64_t degree = row.int64(1);
    Trigger t;
    t.trigger_type = "relationship_insight";
    t.suggested_action = "explore_entity";
    // 5 edges, the least that qualifies, give 0.25, and 20 or more give 1.
    t.urgency = std::min(static_cast<double>(degree) / 20.0, 1.0);
    t.reason = fmt::format("Entity '{}' is a hub with {} connections", row.text_view(0), degree);
    t.context["entity"] = row.text(0);
    t.context["degree"] = degree;
    out.push_back(std::move(t));
    return {};
  });
  if (!walked) return fail(std::move(walked.error()));
  return out;
}

Result<std::vector<Trigger>> check_valence_trend_triggers(VelmoraDB& e) {
  struct Reading {
    double average;
    std::int64_t count;
  };
  const double now = now_secs();
  std::optional<Reading> recent;
  std::optional<Reading> baseline;
  {
    auto w = e.lock_writer();
    // A reading that fails or matches no row is absent: the detector then has nothing to say.
    auto read = [&](std::string_view sql, std::initializer_list<double> params) -> std::optional<Reading> {
      auto st = w->prepare(sql);
      if (!st) return std::nullopt;
      int idx = 1;
      for (double p : params) st->bind(idx++, p);
      auto row = st->step();
      // AVG over no rows still yields one row, holding NULL, so an empty window is caught by the
      // null test and not by step().
      if (!row || !*row || st->is_null(0)) return std::nullopt;
      return Reading{st->real(0), st->int64(1)};
    };
    // The recent window is the last 7 days and the baseline the 30 days before it, as (3196800 -
    // 604800) / 86400 = 30. A memory created exactly 7 days ago falls only into the baseline,
    // because the bound here is strict.
    recent = read("SELECT AVG(valence), COUNT(*) FROM memories WHERE consolidation_status = 'active' AND created_at > ?1",
                  {now - 604800.0});
    baseline = read(
        "SELECT AVG(valence), COUNT(*) FROM memories WHERE consolidation_status = 'active' AND created_at BETWEEN ?1 "
        "AND ?2",
        {now - 3196800.0, now - 604800.0});
  }
  std::vector<Trigger> out;
  // Each window needs at least three memories, so that one or two strong entries cannot pass for a
  // trend.
  if (!recent || !baseline || recent->count < 3 || baseline->count < 3) return out;
  const double delta = recent->average - baseline->average;
  // A NaN delta fails the comparison and raises nothing. A shift of the average from 0.1 to 0.5
  // gives a delta of 0.4, direction "positive" and urgency 0.4.
  if (!(std::abs(delta) > 0.3)) return out;
  const std::string direction = delta > 0.0 ? "positive" : "negative";
  Trigger t;
  t.trigger_type = "valence_trend";
  t.suggested_action = "acknowledge_trend";
  t.urgency = std::min(std::abs(delta), 1.0);
  t.reason = fmt::format("Emotional tone has shifted {} by {} over the past week", direction,
                         fixed_decimal(std::abs(delta), 2));
  t.context["recent_avg"] = json_number(recent->average);
  t.context["baseline_avg"] = json_number(baseline->average);
  t.context["delta"] = json_number(delta);
  t.context["direction"] = direction;
  out.push_back(std::move(t));
  return out;
}

Result<std::vector<Trigger>> check_entity_anomaly_triggers(VelmoraDB& e) {
  std::vector<Trigger> out;
  auto w = e.lock_writer();
  // Different targets are counted, not edges: three live edges to the same dst are one value and
  // stay below the threshold of 3.
  auto st = w->prepare(
      "SELECT src, rel_type, COUNT(DISTINCT dst) as dst_count FROM edges WHERE tombstoned = 0 GROUP BY src, rel_type "
      "HAVING dst_count >= 3 ORDER BY dst_count DESC LIMIT 10");
  if (!st) return fail(std::move(st.error()));
  auto walked = for_each_row(*st, [&](const Stmt& row) -> Status {
    if (auto s = need_column(row, 0, Want::Text, "src"); !s) return s;
    if (auto s = need_column(row, 1, Want::Text, "rel_type"); !s) return s;
    const std::string rel = row.text(1);
    if (std::find(kWatchedRelations.begin(), kWatchedRelations.end(), rel) == kWatchedRelations.end()) return {};
    const std::int64_t values = row.int64(2);
    Trigger t;
    t.trigger_type = "entity_anomaly";
    t.suggested_action = "review_entity";
    // The minimum of 3 values gives 0.6, and 5 or more give 1.
    t.urgency = std::min(static_cast<double>(values) / 5.0, 1.0);
    t.reason = fmt::format("Entity '{}' has {} different values for '{}'", row.text_view(0), values, rel);
    t.context["entity"] = row.text(0);
    t.context["rel_type"] = rel;
    t.context["distinct_values"] = values;
    out.push_back(std::move(t));
    return {};
  });
  if (!walked) return fail(std::move(walked.error()));
  return out;
}

// The order of these calls decides ties: the stable sort in check_all_triggers keeps equal
// urgencies as they were appended, so decay candidates come before others of the same urgency. On
// an error, out keeps what the earlier detectors added.
Status run_trigger_detectors(VelmoraDB& e, double importance_threshold, double decay_threshold,
                             std::uint64_t max_triggers, std::int64_t min_active_memories, std::vector<Trigger>& out) {
  if (auto s = append_from(out, [&] { return check_decay_triggers(e, importance_threshold, decay_threshold, max_triggers); });
      !s)
    return s;
  if (auto s = append_from(out, [&] { return check_consolidation_triggers(e, min_active_memories); }); !s) return s;
  if (auto s = append_from(out, [&] { return check_conflict_escalation_triggers(e); }); !s) return s;
  if (auto s = append_from(out, [&] { return check_temporal_drift_triggers(e); }); !s) return s;
  if (auto s = append_from(out, [&] { return check_redundancy_triggers(e); }); !s) return s;
  if (auto s = append_from(out, [&] { return check_relationship_insight_triggers(e); }); !s) return s;
  if (auto s = append_from(out, [&] { return check_valence_trend_triggers(e); }); !s) return s;
  return append_from(out, [&] { return check_entity_anomaly_triggers(e); });
}

Result<std::vector<Trigger>> check_all_triggers(VelmoraDB& e, double importance_threshold, double decay_threshold,
                                                std::uint64_t max_triggers) {
  std::vector<Trigger> out;
  // The decay detector has already cut its own list to max_triggers, which loses nothing: a
  // candidate dropped there has max_triggers others ahead of it and could not survive the cut
  // below. The literal 10 is the consolidation detector's minimum number of memories.
  if (auto s = run_trigger_detectors(e, importance_threshold, decay_threshold, max_triggers, 10, out); !s)
    return fail(std::move(s.error()));
  sort_by_urgency(out, max_triggers);
  return out;
}

}  // namespace velmoradb::cognition
