// What recall knows of supersedes links and of a record's age: the superseded filter's read
// (which pooled records an active, selected supersedes link targets) and the two notes a served
// result can carry, "superseded by a newer record" and "{n}d old, rarely confirmed".
// Private to engine/recall.
//
// Reads only: read connections, or the writer where the age note must read again (see
// annotate_supersede_and_age). Nothing here writes, so a stale attempt that ran these reads
// leaves nothing behind.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "engine/recall/recall.hpp"

namespace velmoradb {

class Stmt;
struct VelmoraDB;

// What the age note reads of one result, as stored.
struct AgeRow {
  bool dated = false;  // a row with a created_at
  double created = 0.0;
  double updated = 0.0;
  std::int64_t access_count = 0;
};

// An AgeRow from columns `first` to `first + 2` (created_at, updated_at, access_count) of the
// statement's current row; undated when created_at is NULL.
[[nodiscard]] AgeRow age_row_at(const Stmt& stmt, int first);

// The age and superseded notes of the served results. `rids` holds the results' rids, in
// order; `ages` what hydration read of them, when closing_writes.commit_seq() was `ages_seq`
// just before it read. The stored access counts lag by the reinforcements still queued; when a
// closing-writes pass committed since hydration read, counts, queue and links are read again
// with the writer held, where they cannot pass each other. Database from either read; the
// results then go unserved (a superseded record is never served without its warning). The
// caller holds no engine lock.
[[nodiscard]] Status annotate_supersede_and_age(VelmoraDB& e, std::vector<RecallResult>& results,
                                                std::span<const std::string> rids, std::vector<AgeRow> ages,
                                                std::uint64_t ages_seq);

// The rids among `rids` that a supersedes link targets which is active and selected now; with
// `linked_by`, only links made at or before that instant count. Read connections, IN-lists of at
// most kInListMaxWidth rids (unused slots of a list stay NULL and match nothing). Database.
[[nodiscard]] Result<std::unordered_set<std::string>> superseded_targets(VelmoraDB& e,
                                                                       std::span<const std::string_view> rids,
                                                                       std::optional<double> linked_by);
[[nodiscard]] Result<std::unordered_set<std::string>> superseded_targets(VelmoraDB& e,
                                                                       const std::vector<std::string>& rids,
                                                                       std::optional<double> linked_by);

}  // namespace velmoradb
