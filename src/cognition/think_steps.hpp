// The think pass's calls into consolidation and pattern mining, behind functions of its own
// so the pass does not depend on their signatures, plus a test seam over all three.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "cognition/consolidation.hpp"

namespace velmoradb {
struct VelmoraDB;
}

namespace velmoradb::cognition {

// The consolidation call of one pass, from its ThinkConfig (dry_run is always false).
struct ConsolidateStepArgs {
  double sim_threshold = 0.6;
  double time_window_days = 7.0;
  std::uint64_t min_cluster_size = 2;
  std::uint64_t limit = 5;
  bool require_entity_overlap = true;
  bool dry_run = false;
  // Encodes the summaries when the engine has no embedder of its own (the binding passes the
  // Python embedder through it); empty otherwise.
  TextEncoder fallback;
};
// The number of consolidations written by consolidate(), or its error (which ends the pass).
[[nodiscard]] Result<std::uint64_t> think_consolidate(VelmoraDB& e, const ConsolidateStepArgs& args);

struct MiningCounts {
  std::uint64_t patterns_new = 0;
  std::uint64_t patterns_updated = 0;
};
// mine_patterns() with its default options, which are the ones the pass runs with and has no
// way to change: its patterns_new and patterns_updated.
[[nodiscard]] Result<MiningCounts> think_mine_patterns(VelmoraDB& e);

// What a pattern trigger needs of one stored pattern.
struct ThinkPattern {
  std::string pattern_type;
  double confidence = 0.0;
  std::string description;
  std::vector<std::string> evidence_rids;
  nlohmann::json context = nlohmann::json::object();
};
// The `limit` most confident active patterns (get_patterns), each one's five fields above.
[[nodiscard]] Result<std::vector<ThinkPattern>> think_active_patterns(VelmoraDB& e, std::uint64_t limit);

// Test seam: while set, a hook runs in place of its step (an empty function leaves that step
// alone). Not thread-safe against a running pass; set it before and clear it after.
struct ThinkStepHooks {
  std::function<Result<std::uint64_t>(const ConsolidateStepArgs&)> consolidate;
  std::function<Result<MiningCounts>()> mine_patterns;
  std::function<Result<std::vector<ThinkPattern>>(std::uint64_t)> active_patterns;
};
void set_think_step_hooks_for_test(ThinkStepHooks hooks);

}  // namespace velmoradb::cognition
