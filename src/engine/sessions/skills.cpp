/*
 * Counts the rows of `skill_outcomes` on the writer connection; a query that yields no value reads
 * as zero.
 */
#include "engine/sessions/skills.hpp"

#include "engine/engine.hpp"

namespace velmoradb {

Result<std::uint64_t> skill_outcome_count(VelmoraDB& e) {
  auto w = e.lock_writer();
  auto n = query_int(*w, "SELECT COUNT(*) FROM skill_outcomes");
  if (!n) return fail(std::move(n.error()));
  return static_cast<std::uint64_t>(n->value_or(0));
}

}  // namespace velmoradb
