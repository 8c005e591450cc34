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

void set_think_step_hooks_for_test(ThinkStepHooks h) { hooks() = std::move(h); }

Result<std::uint64_t> think_consolidate(VelmoraDB& e, const ConsolidateStepArgs& args) {
  if (hooks().consolidate) return hooks().consolidate(args);
  auto written = consolidate(e, args.sim_threshold, args.time_window_days, args.min_cluster_size, args.limit,
                             args.require_entity_overlap, args.dry_run, args.fallback);
  if (!written) return fail(std::move(written.error()));
  return static_cast<std::uint64_t>(written->size());
}

Result<MiningCounts> think_mine_patterns(VelmoraDB& e, const ThinkMiningOptions& o) {
  if (hooks().mine_patterns) return hooks().mine_patterns();
  PatternMiningConfig config;
  config.min_shared_connections = o.co_occurrence_min_shared_targets;
  config.min_temporal_events = o.temporal_min_events;
  config.temporal_valence_threshold = o.valence_min_shift;
  config.topic_sim_threshold = o.topic_sim_threshold;
  config.topic_time_window_days = o.topic_window_days;
  config.min_hub_degree = o.hub_min_degree;
  config.max_findings = o.max_patterns_per_pass;
  config.cross_domain_samples = o.cross_domain_sample_per_domain;
  config.cross_domain_min_similarity = o.cross_domain_min_similarity;
  config.cross_domain_max_per_pair = o.cross_domain_cap_per_pair;
  config.bridge_min_domains = o.bridge_min_domains;
  config.bridge_min_mentions = o.bridge_min_mentions_per_domain;
  config.run_cross_domain = o.run_cross_domain;
  auto mined = mine_patterns(e, config);
  if (!mined) return fail(std::move(mined.error()));
  return MiningCounts{mined->patterns_new, mined->patterns_updated};
}

Result<std::vector<ThinkPattern>> think_active_patterns(VelmoraDB& e, std::uint64_t limit) {
  if (hooks().active_patterns) return hooks().active_patterns(limit);
  auto rows = get_patterns(e, std::nullopt, std::string("active"), limit);
  if (!rows) return fail(std::move(rows.error()));
  std::vector<ThinkPattern> out;
  out.reserve(rows->size());
  for (Pattern& p : *rows)
    out.push_back(ThinkPattern{std::move(p.pattern_type), p.confidence, std::move(p.description),
                               std::move(p.evidence_rids), std::move(p.context)});
  return out;
}

}  // namespace velmoradb::cognition
