/*
 * Runs the maintenance pass of a store and builds the triggers for learning outcomes, patterns and
 * session gaps. think gathers these and the triggers of the detectors and the gossip check in one
 * candidate list, hands the list to fire_triggers once, and returns what was fired, sorted and
 * cut. The backlog is drained first because later steps read what it produces. The completion
 * stamp and the op come last, so they mark a pass whose required steps succeeded.
 */
#include "cognition/think.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/diag.hpp"
#include "base/time.hpp"
#include "cognition/attribute_claim_pass.hpp"
#include "cognition/gossip.hpp"
#include "cognition/personality.hpp"
#include "cognition/triggers.hpp"
#include "cognition/triggers_internal.hpp"
#include "engine/background/drain.hpp"
#include "engine/conflicts/conflict_scan.hpp"
#include "engine/engine.hpp"
#include "engine/learning/learning.hpp"
#include "engine/open/stats.hpp"
#include "engine/write_rows/oplog.hpp"
#include "engine/store/sealing.hpp"
#include "engine/write_rows/importance.hpp"

namespace velmoradb::cognition {
namespace {

constexpr const char* kTarget = "velmoradb::engine::cognition";

// Ends on the cap, on a failure or on a call that applied nothing; a short batch alone does not
// end it. With 150 rows pending the calls apply 64, 64 and 22, and a fourth returns 0. The last
// call is clipped to what the cap leaves.
void drain_backlog(VelmoraDB& e) {
  std::uint64_t total = 0;
  while (total < kThinkDrainMax) {
    // A row a materializer is extracting is waited for: the scans and the consolidation below
    // read the claims it writes.
    auto applied = drain_pending_ops_settled(e, std::min(kThinkDrainBatch, kThinkDrainMax - total));
    if (!applied) {
      diag::emit(diag::Level::Warn, kTarget, "think: materializer drain failed; scanning possibly-stale derived state",
                 {diag::f("error", applied.error().message)});
      return;
    }
    if (*applied == 0) break;
    total += *applied;
  }
  if (total > 0)
    diag::emit(diag::Level::Debug, kTarget, "think: drained materializer backlog", {diag::f("applied", total)});
}

// A failed count reads as nothing: the pass then reports no growth.
std::optional<std::int64_t> count_conflicts(VelmoraDB& e) {
  auto w = e.lock_writer();
  auto st = w->prepare("SELECT COUNT(*) FROM conflicts");
  if (!st) return std::nullopt;
  auto n = detail::single_int(*st);
  if (!n) return std::nullopt;
  return *n;
}

// Step 5: attribute claims, both scans and the growth of the conflicts table.
Result<std::uint64_t> scan_for_conflicts(VelmoraDB& e, const ThinkConfig& c, std::optional<std::int64_t> before) {
  // The pass reads texts as stored, so an encrypted store has nothing it could harvest.
  if (c.extract_attribute_claims && e.cipher_ptr() == nullptr) {
    // Harvested before the scans, so claims found in this pass are there for scan_claim_conflicts.
    // After a failure the scans still run.
    if (auto n = ingest_attribute_claims(e); !n)
      diag::emit(diag::Level::Warn, kTarget, "attribute-claim extraction pass failed",
                 {diag::f("error", n.error().message)});
  }
  if (auto s = scan_conflicts_bounded(e, c.consolidation_limit); !s) return fail(std::move(s.error()));
  if (auto s = scan_claim_conflicts(e, c.consolidation_limit); !s) return fail(std::move(s.error()));
  // The result is net growth: 12 rows before and 15 now give 3. Conflicts written by other threads
  // between the two counts are included.
  const std::optional<std::int64_t> after = count_conflicts(e);
  if (!after) return std::uint64_t{0};
  const std::int64_t base = before.value_or(0);
  // Conflicts settled meanwhile can shrink the table: no growth, never a wrapped count.
  return *after > base ? static_cast<std::uint64_t>(*after - base) : std::uint64_t{0};
}

Trigger weights_trigger(const LearningReport& r) {
  Trigger t;
  t.trigger_type = "weights_updated";
  t.suggested_action = "acknowledge";
  t.urgency = 0.3;
  t.reason = fmt::format("Ranking weights {} (generation {}): {}", r.outcome, r.generation, r.detail);
  return t;
}

// Step 11. Only a failure to prepare the query ends the pass; no row, an unreadable one or a
// summary that does not open gives no candidate.
Result<std::optional<Trigger>> session_step(VelmoraDB& e, double now) {
  // Filled inside the block and used after it, so the statement and the writer lock are released
  // before the trigger is built.
  std::optional<EndedSession> ended;
  {
    auto w = e.lock_writer();
    auto st = w->prepare(
        "SELECT session_id, client_id, ended_at, summary, avg_valence, memory_count, topics FROM sessions WHERE "
        "status = 'ended' ORDER BY ended_at DESC LIMIT 1");
    if (!st) return fail(std::move(st.error()));
    auto row = st->step();
    if (row && *row) {
      using detail::need_column;
      using detail::Want;
      const bool readable = need_column(*st, 0, Want::Text, "session_id") &&
                            need_column(*st, 1, Want::Text, "client_id") &&
                            need_column(*st, 2, Want::Number, "ended_at") &&
                            (st->is_null(3) || need_column(*st, 3, Want::Text, "summary")) &&
                            (st->is_null(4) || need_column(*st, 4, Want::Number, "avg_valence")) &&
                            need_column(*st, 5, Want::Integer, "memory_count") &&
                            need_column(*st, 6, Want::Text, "topics");
      if (readable) {
        EndedSession s;
        s.session_id = st->text(0);
        s.client_id = st->text(1);
        s.ended_at = st->real(2);
        s.avg_valence = st->opt_real(4);
        s.memory_count = st->int64(5);
        s.topics = detail::json_string_array(st->text_view(6));
        bool ok = true;
        if (auto stored = st->opt_text(3)) {
          // Summaries are sealed like memory text on an encrypted store.
          auto summary = decrypt_text_field(e.cipher_ptr(), *stored);
          if (summary) s.summary = std::move(*summary);
          else ok = false;
        }
        if (ok) ended = std::move(s);
      }
    }
  }
  if (!ended) return std::optional<Trigger>();
  return session_awareness_trigger(*ended, now);
}

}  // namespace

// Times are in seconds. A session that ended 108000 s before now gives a gap of 30 hours, urgency
// 0.5 and the longer text.
std::optional<Trigger> session_awareness_trigger(const EndedSession& s, double now) {
  const double gap_hours = (now - s.ended_at) / 3600.0;
  // The negated test also rejects a NaN gap, and a session end later than now gives a negative gap
  // and no trigger.
  if (!(gap_hours > 4.0)) return std::nullopt;
  Trigger t;
  t.trigger_type = "session_awareness";
  t.suggested_action = "acknowledge";
  // The bounds are exclusive: exactly 72 hours still gives 0.5 and exactly 24 gives 0.3.
  t.urgency = gap_hours > 72.0 ? 0.7 : gap_hours > 24.0 ? 0.5 : 0.3;
  t.context["last_session_id"] = s.session_id;
  t.context["client_id"] = s.client_id;
  t.context["gap_hours"] = json_number(gap_hours);
  t.context["last_session_memory_count"] = s.memory_count;
  t.context["last_session_topics"] = s.topics;
  if (s.summary) t.context["last_session_summary"] = *s.summary;
  if (s.avg_valence) t.context["last_session_valence"] = json_number(*s.avg_valence);
  // Splits at the same 24 hours as the urgency. The long form quotes the summary if there is one,
  // the short form names up to three topics; the context above carries all topics in either case.
  if (gap_hours > 24.0) {
    t.reason = fmt::format("It's been {} hours since your last session. Last time: {} memories stored{}.",
                           fixed_decimal(gap_hours, 0), s.memory_count,
                           s.summary ? fmt::format(" \u2014 {}", *s.summary) : std::string());
  } else {
    const std::size_t shown = std::min<std::size_t>(3, s.topics.size());
    const std::vector<std::string> first(s.topics.begin(), s.topics.begin() + static_cast<std::ptrdiff_t>(shown));
    t.reason = fmt::format("Welcome back ({}h gap). Last session: {} memories{}.", fixed_decimal(gap_hours, 0),
                           s.memory_count, first.empty() ? std::string() : fmt::format(" about {}", fmt::join(first, ", ")));
  }
  return t;
}

Trigger pattern_trigger(const ThinkPattern& p, const std::vector<std::string>& active_sessions) {
  Trigger t;
  const double c = p.confidence;
  if (p.pattern_type == "entity_bridge") {
    t.trigger_type = "entity_bridge_discovered";
    t.suggested_action = "explore_entity_bridge";
    // The floor decides below a confidence of about 0.57: 0.3 would give 0.21 and is raised to
    // 0.4, while 0.9 gives 0.63. The cross-domain floor below works the same way up to 0.625.
    t.urgency = std::max(0.7 * c, 0.4);
  } else if (p.pattern_type == "cross_domain") {
    t.trigger_type = "surprise_connection";
    t.suggested_action = "explore_cross_domain";
    t.urgency = std::max(0.8 * c, 0.5);
  } else {
    t.trigger_type = "pattern_discovered";
    t.suggested_action = "explore_pattern";
    // No floor here: a confidence of 0.3 gives 0.15, so weak general patterns sort behind the two
    // special kinds.
    t.urgency = 0.5 * c;
  }
  t.reason = fmt::format("New pattern discovered: {}", p.description);
  t.source_rids = p.evidence_rids;
  t.context["pattern_type"] = p.pattern_type;
  t.context["confidence"] = json_number(c);
  t.context["description"] = p.description;
  if (p.pattern_type == "cross_domain" && p.context.is_object()) {
    auto a = p.context.find("domain_a");
    auto b = p.context.find("domain_b");
    // Both domains are copied or neither, so a reader of the trigger never meets half a pair.
    if (a != p.context.end() && b != p.context.end() && a->is_string() && b->is_string()) {
      t.context["domain_a"] = *a;
      t.context["domain_b"] = *b;
    }
  }
  if (!active_sessions.empty()) t.context["active_sessions"] = active_sessions;
  return t;
}

Result<ThinkResult> think(VelmoraDB& e, const ThinkConfig& c) {
  diag::Span span(kTarget, "think");
  // One reading serves the expiry, the session gap, the firing and the stamp, so these steps agree
  // on the time.
  const double now = now_secs();
  const auto started = std::chrono::steady_clock::now();
  ThinkResult result;
  std::vector<Trigger> candidates;

  drain_backlog(e);
  // Taken ahead of the detectors, so conflicts recorded from here to the end of the scans enter
  // the difference.
  const std::optional<std::int64_t> before = c.run_conflict_scan ? count_conflicts(e) : std::nullopt;

  auto expired = expire_overdue_triggers(e, now);
  if (!expired) return fail(std::move(expired.error()));
  result.expired_triggers = *expired;

  // Candidates gathered from here on live in memory until fire_triggers, so an error in a later
  // step loses them.
  if (auto s = run_trigger_detectors(e, c.importance_threshold, c.decay_threshold, c.max_triggers,
                                     c.min_active_memories, candidates);
      !s)
    return fail(std::move(s.error()));

  if (c.run_conflict_scan) {
    auto found = scan_for_conflicts(e, c, before);
    if (!found) return fail(std::move(found.error()));
    result.conflicts_found = *found;
  }

  auto gossip = check_gossip_triggers(e);
  if (!gossip) return fail(std::move(gossip.error()));
  for (Trigger& t : *gossip) candidates.push_back(std::move(t));

  if (c.run_consolidation) {
    auto counts = stats(e);
    if (!counts) return fail(std::move(counts.error()));
    // stats can succeed and still carry a read error, which has to be checked before the counts
    // are used.
    if (counts->read_error) return fail(std::move(*counts->read_error));
    if (counts->active_memories >= c.min_active_memories) {
      // Passed by position: the threshold and the window are both doubles, so exchanging them
      // would compile and change the clustering.
      const ConsolidateStepArgs args{c.consolidation_sim_threshold,
                                     c.consolidation_time_window_days,
                                     c.consolidation_min_cluster,
                                     c.consolidation_limit,
                                     c.consolidation_require_entity_overlap,
                                     false,
                                     c.consolidation_fallback};
      auto written = think_consolidate(e, args);
      if (!written) return fail(std::move(written.error()));
      result.consolidation_count = *written;
    }
  }

  if (c.run_pattern_mining) {
    auto mined = think_mine_patterns(e);
    if (!mined) return fail(std::move(mined.error()));
    result.patterns_new = mined->patterns_new;
    result.patterns_updated = mined->patterns_updated;
  }

  // Runs in every pass that gets this far, without a switch in the config. Outcomes other than a
  // swap or a rollback add no trigger.
  if (auto report = run_learning(e); !report) {
    diag::emit(diag::Level::Warn, kTarget, "learning loop failed", {diag::f("error", report.error().message)});
  } else if (report->outcome == "swapped" || report->outcome == "rolled_back") {
    candidates.push_back(weights_trigger(*report));
  }

  // The count stays 0 when mining was off or found nothing new, so the pattern query is skipped in
  // both cases.
  if (result.patterns_new > 0) {
    auto patterns = think_active_patterns(e, 10);
    if (!patterns) return fail(std::move(patterns.error()));
    for (const ThinkPattern& p : *patterns) candidates.push_back(pattern_trigger(p, e.active_sessions.session_ids()));
  }

  auto session = session_step(e, now);
  if (!session) return fail(std::move(session.error()));
  if (*session) candidates.push_back(std::move(**session));

  auto fired = fire_triggers(e, std::move(candidates), now);
  if (!fired) return fail(std::move(fired.error()));
  result.triggers = std::move(*fired);
  // Sorting and cutting come after firing: a trigger beyond max_triggers is already stored and is
  // only left out of the result.
  sort_by_urgency(result.triggers, c.max_triggers);

  // The flag is tested first, so derive_personality does not run when it is off. False therefore
  // means either switched off or failed.
  result.personality_updated = c.run_personality && derive_personality(e).has_value();

  {
    auto w = e.lock_writer();
    // Only a pass that scanned for conflicts resets writes_since_think; otherwise just the time is
    // stamped and the writes not yet scanned stay counted.
    if (c.run_conflict_scan) {
      if (auto s = record_think_completed(w, now); !s) return fail(std::move(s.error()));
    } else {
      if (auto s = meta_put(w, "last_think_at", format_f64(now)); !s) return fail(std::move(s.error()));
    }
  }

  nlohmann::json payload = nlohmann::json::object();
  payload["conflicts_found"] = result.conflicts_found;
  payload["consolidation_count"] = result.consolidation_count;
  payload["new_patterns"] = result.patterns_new;
  payload["triggers_count"] = static_cast<std::uint64_t>(result.triggers.size());
  // Written after the guard's block has ended. If it fails, think returns an error although the
  // meta stamp is already stored.
  if (auto op = log_op(e, "think", std::nullopt, payload); !op) return fail(std::move(op.error()));

  const auto elapsed = std::chrono::steady_clock::now() - started;
  result.duration_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  return result;
}

}  // namespace velmoradb::cognition
