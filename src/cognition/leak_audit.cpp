/*
 * Looks for memories without provenance in three statements under one writer lock. The first reads
 * the oldest op-log timestamp, which becomes the floor bound to the other two; these count the
 * candidates and list their rids. Both use the same condition text, so they judge a memory by the
 * same test.
 */
#include "cognition/leak_audit.hpp"

#include "engine/engine.hpp"

namespace velmoradb {
namespace {

// NOT EXISTS, never NOT IN: one NULL rid in replication_apply_log would make every NOT IN test
// unknown and silence the whole audit.
constexpr const char* kCandidate =
    "m.created_at >= ?1 AND NOT EXISTS (SELECT 1 FROM oplog o WHERE o.target_rid = m.rid AND o.op_type IN "
    "('record','record_with_rid','consolidate','correct')) AND NOT EXISTS (SELECT 1 FROM replication_apply_log r "
    "WHERE r.rid = m.rid)";

}  // namespace

Result<LeakAudit> audit_leak_candidates(VelmoraDB& e, std::uint64_t max_rids) {
  LeakAudit out;
  auto w = e.lock_writer();
  {
    auto st = w->prepare_uncached("SELECT MIN(timestamp) FROM oplog");
    if (!st) return out;
    auto has = st->step();
    // MIN over an empty table still returns one row, holding NULL, so the null test is what
    // detects an empty op-log.
    if (!has || !*has || st->is_null(0)) return out;
    out.window_floor = st->real(0);
  }
  {
    auto st = w->prepare_uncached(std::string("SELECT COUNT(*) FROM memories m WHERE ") + kCandidate);
    if (!st) return fail(st.error());
    st->bind(1, *out.window_floor);
    auto has = st->step();
    if (!has) return fail(has.error());
    if (*has) out.candidate_count = static_cast<std::uint64_t>(st->int64(0));
  }
  // The limit cuts only this list: with 12 candidates and max_rids 5, the count stays 12 and five
  // rids return.
  auto st = w->prepare_uncached(std::string("SELECT m.rid FROM memories m WHERE ") + kCandidate +
                                " ORDER BY m.created_at DESC LIMIT ?2");
  if (!st) return fail(st.error());
  st->bind(1, *out.window_floor).bind(2, max_rids);
  Status walked = for_each_row(*st, [&](const Stmt& row) { out.candidate_rids.push_back(row.text(0)); });
  if (!walked) return fail(walked.error());
  return out;
}

}  // namespace velmoradb
