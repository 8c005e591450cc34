// The diagnostics switches: environment variables that make the engine report more, never
// change what it does. Each is read once, when an engine opens, so that no hot path reads the
// environment and a switch set later has no effect on an open engine:
// - VELMORADB_DEBUG_NOVELTY (set, any value): diversification writes its gate and novelty
//   re-rank lines to standard error. Per engine: `VelmoraDB::diagnostics`.
// - VELMORADB_CAPTURE and VELMORADB_TRACE_ENTITY_NAMES are process-wide by nature (one capture
//   file per process, with each engine's lines marked by its instance; entity names in every
//   engine's trace events), so they keep their one process-wide reading (engine/capture.hpp,
//   knowledge/claims.hpp); the first open makes it, before any recall or write can.
#pragma once

#include <functional>

namespace velmoradb {

struct DiagnosticSwitches {
  bool debug_novelty = false;  // VELMORADB_DEBUG_NOVELTY is set
};

// The switches as `getenv_fn` (the environment lookup; tests pass their own) reports them.
[[nodiscard]] DiagnosticSwitches read_diagnostic_switches(const std::function<const char*(const char*)>& getenv_fn);

// The process-wide switches read now, if no earlier call read them (capture, entity names in
// traces). Called by every open; thread-safe.
void read_process_diagnostic_switches();

}  // namespace velmoradb
