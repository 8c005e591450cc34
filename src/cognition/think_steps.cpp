/*
 * Runs the consolidation and pattern steps of a think pass through three adapters of one shape: a
 * hook, when set, replaces the call; otherwise the engine function runs, its error is passed on,
 * and its result is cut down to what the pass uses. The hooks live in one process-wide set, so
 * setting them affects every engine in the process.
 */
#include "cognition/think_steps.hpp"

#include <utility>

#include "cognition/patterns.hpp"

namespace velmoradb::cognition {
namespace {

ThinkStepHooks& hooks() {
  static ThinkStepHooks h;
  return h;
}

}  // namespace

// Replaces all three hooks at once; passing a default-constructed set clears them.
void set_think_step_hooks_for_test(ThinkStepHooks h) { hooks() = std::move(h); }

Result<std::uint64_t> think_consolidate(VelmoraDB& e, const ConsolidateStepArgs& args) {
  if (hooks().consolidate) return hooks().consolidate(args);
  auto written = consolidate(e, args.sim_threshold, args.time_window_days, args.min_cluster_size, args.limit,
                             args.require_entity_overlap, args.dry_run, args.fallback);
  if (!written) return fail(std::move(written.error()));
  return static_cast<std::uint64_t>(written->size());
}

Result<MiningCounts> think_mine_patterns(VelmoraDB& e) {
  if (hooks().mine_patterns) return hooks().mine_patterns();
  auto mined = mine_patterns(e, PatternMiningConfig{});
  if (!mined) return fail(std::move(mined.error()));
  return MiningCounts{mined->patterns_new, mined->patterns_updated};
}

Result<std::vector<ThinkPattern>> think_active_patterns(VelmoraDB& e, std::uint64_t limit) {
  if (hooks().active_patterns) return hooks().active_patterns(limit);
  auto rows = get_patterns(e, std::nullopt, std::string("active"), limit);
  if (!rows) return fail(std::move(rows.error()));
  std::vector<ThinkPattern> out;
  out.reserve(rows->size());
  // The rows belong to this call alone, so their strings and JSON are moved out rather than
  // copied.
  for (Pattern& p : *rows)
    out.push_back(ThinkPattern{std::move(p.pattern_type), p.confidence, std::move(p.description),
                               std::move(p.evidence_rids), std::move(p.context)});
  return out;
}

}  // namespace velmoradb::cognition
