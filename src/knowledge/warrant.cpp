#include "knowledge/warrant.hpp"

namespace velmoradb::knowledge {

Result<MobilityState> recompute_mobility_state(Connection& /*writer*/, std::string_view /*proposition_id*/,
                                               std::string_view /*regime*/) {
  // seam: filled by the knowledge-graph work (see the header).
  return MobilityState{};
}

Result<ContestState> recompute_contest_state(Connection& /*writer*/, std::string_view /*proposition_id*/,
                                             std::string_view /*regime*/) {
  // seam: filled by the knowledge-graph work (see the header).
  return ContestState{};
}

}  // namespace velmoradb::knowledge
