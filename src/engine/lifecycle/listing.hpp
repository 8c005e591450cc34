// Listings of live memories: the keyset listing by rid with its chain head, the offset-paged
// listing with a total, and the decay report.
//
// "Live" means consolidation_status 'active', of either storage tier. Everything here only
// reads: no access statistics change and no op-log row is appended. Each statement runs on the
// writer connection under the writer lock (so a page reflects every committed write and none
// made while it is built) and is prepared anew, since its text varies with the filters. Caller
// values never enter a statement's text; they are bound to numbered placeholders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "engine/memory_rows/memory.hpp"

namespace velmoradb {

struct VelmoraDB;

struct RecordListQuery {
  std::optional<std::string> namespace_;
  std::optional<std::string> kind;      // metadata member "kind" (generated column)
  std::optional<std::string> drive_id;  // metadata member "drive_id" (generated column)
  std::optional<std::string> memory_type;
  std::optional<std::string> domain;
  std::optional<std::string> since_rid;  // cursor: only rids strictly after it in listing order
  std::uint64_t limit = 0;
  std::string order;  // "desc" in any ASCII case lists newest first; any other text ascending
};

struct RecordPage {
  std::vector<Memory> records;
  std::optional<std::string> next_cursor;  // rid of the last record when the page is full
};

// One keyset page in rid order. An unknown order is ascending, not an error; a limit of 2^63 or
// more is bound as a negative number, which SQLite reads as no limit (and such a page carries
// no cursor). Database (a column that breaks the MemoryRow rules too), Encryption for a record
// that cannot be unsealed; no partial page. Caller holds no engine lock.
[[nodiscard]] Result<RecordPage> list_records(VelmoraDB& e, const RecordListQuery& q);

// The live record with the greatest rid in `namespace_` (rids are UUIDv7, so the newest), or
// nothing. Errors as list_records. Caller holds no engine lock.
[[nodiscard]] Result<std::optional<Memory>> chain_head(VelmoraDB& e, std::string_view namespace_);

struct MemoryListQuery {
  std::uint64_t limit = 0;
  std::uint64_t offset = 0;
  std::optional<std::string> domain;
  std::optional<std::string> memory_type;
  std::optional<std::string> namespace_;
  std::string sort_by;  // "last_access", "importance"; anything else newest first
};

struct MemoryPage {
  std::vector<Memory> memories;
  std::uint64_t total = 0;  // records matching the filter, whatever the limit and offset
};

// One offset page with the filter's total; both statements run in one hold of the writer lock,
// so they describe the same state. Database, Encryption. Caller holds no engine lock.
[[nodiscard]] Result<MemoryPage> list_memories(VelmoraDB& e, const MemoryListQuery& q);

struct DecayedMemory {
  std::string rid;
  std::string text;
  std::string type;
  double original_importance = 0.0;
  double current_score = 0.0;
  double days_since_access = 0.0;  // not clamped: negative for a last access in the future
};

// The live records whose decayed importance, importance x 2^(-max(elapsed, 0) / half_life)
// (0 for a half-life that is not positive), lies strictly below `threshold`, in scan order. Only
// reported records are unsealed. Database, Encryption. Caller holds no engine lock.
[[nodiscard]] Result<std::vector<DecayedMemory>> decay(VelmoraDB& e, double threshold);

}  // namespace velmoradb
