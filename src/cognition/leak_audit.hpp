// The leak audit: memories that left no provenance, neither an op-log row that created or
// changed them nor a replicated apply. Only memories inside the window the op-log still covers
// (from its oldest timestamp on) are judged, so compacted history never raises a false alarm.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace velmoradb {

struct VelmoraDB;

struct LeakAudit {
  std::optional<double> window_floor;  // oldest op-log timestamp; absent for an empty op-log
  std::uint64_t candidate_count = 0;   // every candidate, not capped
  std::vector<std::string> candidate_rids;  // at most max_rids, newest created_at first
};

// Read-only; holds the writer lock for its three statements so count and sample agree. A
// failure of the floor query reads as an empty op-log; the count and sample fail with
// Database. Caller holds no engine lock.
[[nodiscard]] Result<LeakAudit> audit_leak_candidates(VelmoraDB& e, std::uint64_t max_rids);

}  // namespace velmoradb
