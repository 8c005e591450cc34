/*
 * Annotates recall results with the open conflicts of their memories, running one prepared query
 * again for each result under a single lock. A failure part way leaves the notes already added in
 * place.
 */
#include "distributed/conflict.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "engine/engine.hpp"
#include "engine/recall.hpp"

namespace velmoradb {

Status open_conflict_notes(VelmoraDB& e, std::vector<RecallResult>& results) {
  if (results.empty()) return {};
  auto w = e.lock_writer();
  auto stmt = w->prepare(
      "SELECT conflict_type, priority, memory_a, memory_b FROM conflicts WHERE status = 'open' AND (memory_a = ?1 OR "
      "memory_b = ?1) ORDER BY CASE priority WHEN 'critical' THEN 0 WHEN 'high' THEN 1 WHEN 'medium' THEN 2 ELSE 3 END "
      "LIMIT 3");
  if (!stmt) return std::unexpected(stmt.error());
  for (RecallResult& r : results) {
    stmt->bind(1, r.rid);
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      const std::string type = stmt->text(0);
      const std::string priority = stmt->text(1);
      const std::string a = stmt->text(2);
      const std::string b = stmt->text(3);
      const std::string other = a == r.rid ? b : a;
      // Two conflicts with the same memory give one entry here but two notes below.
      if (std::find(r.disputed_with.begin(), r.disputed_with.end(), other) == r.disputed_with.end())
        r.disputed_with.push_back(other);
      r.why_retrieved.push_back(
          fmt::format("\u26a0 unresolved {} conflict ({}) with {} \u2014 verify before relying", priority, type, other));
    }
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the next
    // rid depends on this.
    stmt->reset();
  }
  return {};
}

}  // namespace velmoradb
