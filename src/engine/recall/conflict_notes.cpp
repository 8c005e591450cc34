#include "engine/recall/conflict_notes.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "base/sqlite.hpp"
#include "engine/engine.hpp"
#include "engine/recall/recall.hpp"

namespace velmoradb {

Status open_conflict_notes(VelmoraDB& e, std::vector<RecallResult>& results) {
  if (results.empty()) return {};
  // Committed rows only, like every other read of the recall: a read connection, so that the
  // note never waits for a writer (the closing writes of earlier recalls among them).
  auto conn = e.read_conn();
  // Most stores have no open conflict: one probe of the status index then stands for the
  // per-result reads below.
  {
    auto any_open = conn->prepare("SELECT 1 FROM conflicts WHERE status = 'open' LIMIT 1");
    if (!any_open) return std::unexpected(any_open.error());
    auto row = any_open->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
  auto stmt = conn->prepare(
      "SELECT conflict_type, priority, memory_a, memory_b FROM conflicts WHERE status = 'open' AND (memory_a = ?1 OR "
      "memory_b = ?1) ORDER BY CASE priority WHEN 'critical' THEN 0 WHEN 'high' THEN 1 WHEN 'medium' THEN 2 ELSE 3 END "
      "LIMIT 3");
  if (!stmt) return std::unexpected(stmt.error());
  for (RecallResult& r : results) {
    stmt->bind(1, r.rid);
    Status walked = for_each_row(*stmt, [&](const Stmt& row) {
      const std::string type = row.text(0);
      const std::string priority = row.text(1);
      const std::string a = row.text(2);
      const std::string b = row.text(3);
      const std::string other = a == r.rid ? b : a;
      if (std::find(r.disputed_with.begin(), r.disputed_with.end(), other) == r.disputed_with.end())
        r.disputed_with.push_back(other);
      r.why_retrieved.push_back(
          fmt::format("\u26a0 unresolved {} conflict ({}) with {} \u2014 verify before relying", priority, type, other));
    });
    if (!walked) return fail(walked.error());
    stmt->reset();
  }
  return {};
}

}  // namespace velmoradb
