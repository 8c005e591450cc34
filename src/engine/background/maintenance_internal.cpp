/*
 * Copies the hot rows into memory in one walk under the writer lock, so callers can work on them
 * after it is released.
 */
#include "engine/background/maintenance_internal.hpp"

#include "engine/engine.hpp"

namespace velmoradb {

Result<std::vector<HotTextRow>> read_hot_text_rows(VelmoraDB& e, const std::optional<std::string>& namespace_) {
  auto w = e.lock_writer();
  auto st = w->prepare(namespace_
                           ? "SELECT rid, text, length(embedding) FROM memories WHERE consolidation_status IN "
                             "('active', 'consolidated') AND storage_tier = 'hot' AND namespace = ?1 ORDER BY rid"
                           : "SELECT rid, text, length(embedding) FROM memories WHERE consolidation_status IN "
                             "('active', 'consolidated') AND storage_tier = 'hot' ORDER BY rid");
  if (!st) return fail(st.error());
  // Only the namespace form of the query has a ?1 to bind.
  if (namespace_) st->bind(1, *namespace_);
  std::vector<HotTextRow> out;
  Status walked = for_each_row(*st, [&](const Stmt& row) {
    // SQL length() of NULL is NULL, so a missing embedding stays distinct from an empty one.
    out.push_back(HotTextRow{row.text(0), row.text(1), row.opt_int64(2)});
  });
  if (!walked) return fail(walked.error());
  return out;
}

}  // namespace velmoradb
