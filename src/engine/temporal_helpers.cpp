/*
 * Lists active memories by time: those not accessed for a given number of days, and those falling
 * due within one. Each listing builds its SQL text and a lambda that binds the matching
 * parameters, and hands both to a shared collector. The collector steps the statement to its end,
 * then decodes the rows in the order SQL gave them. An error at any step fails the whole listing,
 * so a caller gets no partial list.
 */
#include "engine/temporal_helpers.hpp"

#include "base/time.hpp"
#include "engine/engine.hpp"

namespace velmoradb {
namespace {

// Runs `sql` (select list kMemoryColumns) with `bind` applied, collecting raw rows under the
// writer lock; decoding happens after the lock is released.
template <class Bind>
Result<std::vector<Memory>> collect_then_decode(VelmoraDB& e, const std::string& sql, Bind&& bind) {
  std::vector<MemoryRow> rows;
  {
    // The statement is declared after the guard and so is destroyed before it, while the lock is
    // still held.
    auto w = e.lock_writer();
    auto st = w->prepare_uncached(sql);
    if (!st) return fail(st.error());
    bind(*st);
    while (true) {
      auto has = st->step();
      if (!has) return fail(has.error());
      if (!*has) break;
      auto row = memory_from_row(*st);
      if (!row) return fail(row.error());
      rows.push_back(std::move(*row));
    }
  }
  std::vector<Memory> out;
  out.reserve(rows.size());
  for (MemoryRow& row : rows) {
    auto mem = decode_memory_row(e.cipher_ptr(), std::move(row));
    if (!mem) return fail(mem.error());
    out.push_back(std::move(*mem));
  }
  return out;
}

}  // namespace

Result<MemoryRow> memory_from_row(const Stmt& row) { return read_memory_row_by_position(row, /*metadata_first=*/true); }

Result<std::vector<Memory>> stale(VelmoraDB& e, double days, std::uint64_t limit,
                                  const std::optional<std::string>& namespace_) {
  const double now = now_secs();
  // With days = 2 the cutoff is now - 172800; a negative days moves it into the future.
  const double cutoff = now + days * -86400.0;
  std::string sql = std::string("SELECT ") + kMemoryColumns +
                    " FROM memories WHERE consolidation_status = 'active' AND last_access < ?1 AND importance >= 0.3";
  // The limit is ?3 with a namespace and ?2 without, so the lambda below must branch on the same
  // condition.
  sql += namespace_ ? " AND namespace = ?2 ORDER BY importance DESC LIMIT ?3" : " ORDER BY importance DESC LIMIT ?2";
  return collect_then_decode(e, sql, [&](Stmt& st) {
    st.bind(1, cutoff);
    if (namespace_) st.bind(2, *namespace_).bind(3, limit);
    else st.bind(2, limit);
  });
}

Result<std::vector<Memory>> upcoming(VelmoraDB& e, double days, std::uint64_t limit,
                                     const std::optional<std::string>& namespace_) {
  const double now = now_secs();
  // A negative days puts end before now, and BETWEEN then matches no row.
  const double end = now + days * 86400.0;
  std::string sql = std::string("SELECT ") + kMemoryColumns +
                    " FROM memories WHERE consolidation_status = 'active' AND due_at IS NOT NULL AND due_at BETWEEN ?1 "
                    "AND ?2";
  sql += namespace_ ? " AND namespace = ?3 ORDER BY due_at ASC LIMIT ?4" : " ORDER BY due_at ASC LIMIT ?3";
  return collect_then_decode(e, sql, [&](Stmt& st) {
    st.bind(1, now).bind(2, end);
    if (namespace_) st.bind(3, *namespace_).bind(4, limit);
    else st.bind(3, limit);
  });
}

}  // namespace velmoradb
