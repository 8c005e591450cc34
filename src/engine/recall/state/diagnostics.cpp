/*
 * Reads the per-engine switch through the given lookup and touches the process-wide ones,
 * discarding their values.
 */
#include "engine/recall/state/diagnostics.hpp"

#include "engine/recall/state/capture.hpp"
#include "knowledge/claims.hpp"

namespace velmoradb {

DiagnosticSwitches read_diagnostic_switches(const std::function<const char*(const char*)>& getenv_fn) {
  DiagnosticSwitches out;
  // An empty value also turns it on.
  out.debug_novelty = getenv_fn("VELMORADB_DEBUG_NOVELTY") != nullptr;
  return out;
}

void read_process_diagnostic_switches() {
  (void)capture_target();
  (void)knowledge::entity_names_in_trace();
}

}  // namespace velmoradb
