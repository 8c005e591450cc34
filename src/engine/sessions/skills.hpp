// The read side of the skill-outcome timeline `skill_outcomes`: one row per skill-outcome event,
// written from outside the engine's operations (the host's SQL through the connection proxy).
#pragma once

#include <cstdint>

#include "base/error.hpp"

namespace velmoradb {

struct VelmoraDB;

// The number of rows of `skill_outcomes`, under the writer lock. Database. Caller holds no
// engine lock.
[[nodiscard]] Result<std::uint64_t> skill_outcome_count(VelmoraDB& e);

}  // namespace velmoradb
