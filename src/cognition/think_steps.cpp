#include "cognition/think_steps.hpp"

#include <utility>

namespace velmoradb::cognition {
namespace {

ThinkStepHooks& hooks() {
  static ThinkStepHooks h;
  return h;
}

}  // namespace

void set_think_step_hooks_for_test(ThinkStepHooks h) { hooks() = std::move(h); }

Result<std::uint64_t> think_consolidate(VelmoraDB& /*e*/, const ConsolidateStepArgs& args) {
  if (hooks().consolidate) return hooks().consolidate(args);
  // Temporary seam: consolidation is wired in here (see the header); until then no cluster is
  // written.
  return std::uint64_t{0};
}

Result<MiningCounts> think_mine_patterns(VelmoraDB& /*e*/, const ThinkMiningOptions& /*options*/) {
  if (hooks().mine_patterns) return hooks().mine_patterns();
  // Temporary seam: pattern mining is wired in here (see the header).
  return MiningCounts{};
}

Result<std::vector<ThinkPattern>> think_active_patterns(VelmoraDB& /*e*/, std::uint64_t limit) {
  if (hooks().active_patterns) return hooks().active_patterns(limit);
  // Temporary seam: the pattern query is wired in here (see the header).
  return std::vector<ThinkPattern>{};
}

}  // namespace velmoradb::cognition
