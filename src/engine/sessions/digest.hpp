// What a host reads when an agent session starts (session_digest) or resumes after a pause
// (what_changed_since). Both only read: no row, meta key, op-log entry or cache changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velmoradb {

struct VelmoraDB;

inline constexpr double kDecisionImportance = 0.7;  // an active record at least this important is a decision
// Each list of what_changed_since holds at most this many entries, oldest first; a host that
// gets a full list calls again with the same `since` and the result's `next_cursor`.
inline constexpr std::uint64_t kWhatChangedCap = 1000;

struct DigestOptions {
  std::optional<std::string> narrative_namespace;  // none: no narrative head
  std::uint64_t max_decisions = 8;
  std::uint64_t max_conflicts = 5;
  std::uint64_t max_triggers = 5;
  std::uint64_t snippet_chars = 240;
  std::optional<std::string> namespace_;  // scopes decisions and open conflicts; none: all
  bool include_superseded = false;
};

struct DigestRecord {
  std::string rid;
  std::string snippet;  // the first snippet_chars characters of the text, nothing appended
  double importance = 0.0;
  double created_at = 0.0;
  std::string namespace_;
  std::optional<std::string> superseded_by;  // current_status is "superseded" exactly when present
  bool disputed = false;
};

struct DigestConflict {
  std::string conflict_id;
  std::string conflict_type;
  std::string priority;
  std::string memory_a;
  std::string memory_b;
};

struct DigestTrigger {
  std::string trigger_id;
  std::string trigger_type;
  double urgency = 0.0;
  std::string reason;
};

struct SessionDigest {
  std::optional<DigestRecord> narrative_head;
  std::vector<DigestRecord> top_decisions;
  std::vector<DigestConflict> open_conflicts;
  std::uint64_t open_conflict_count = 0;  // in scope, whatever max_conflicts says
  std::vector<DigestTrigger> pending_triggers;
  std::uint64_t pending_trigger_count = 0;  // of the whole store: triggers carry no namespace
  std::optional<std::string> last_maintenance;  // the stored JSON text, not parsed
};

// The snippet rule: the first `chars` characters (not bytes) of `text`, the whole text when shorter.
[[nodiscard]] std::string snippet_of(std::string_view text, std::uint64_t chars);

// The session-start digest. Each step takes the writer lock for its own reads (they are separate
// critical sections, not one snapshot). A text that cannot be unsealed gives its snippet from the
// stored form. Database, and the errors of chain_head and get_conflicts. Caller holds no engine lock.
[[nodiscard]] Result<SessionDigest> session_digest(VelmoraDB& e, const DigestOptions& options);

struct StatusTransition {
  std::string rid;     // the superseded record (the link's target)
  std::string by_rid;  // the record that supersedes it (the link's source)
  double at = 0.0;     // the link's created_at
};

struct WhatChanged {
  double since = 0.0;
  std::vector<DigestRecord> new_records;  // active records created strictly after since, oldest first
  std::vector<StatusTransition> status_transitions;  // selected supersessions made strictly after since
  std::optional<std::string> next_cursor;  // set when a list came back full: pass it to read on
};

// Where a page of one list ended: the created_at and unique key (rid, link_id) of its last entry.
struct ChangePosition {
  double at = 0.0;
  std::string key;
};

// The call a cursor was made for: its `since` (compared bit for bit) and namespace scope. A page
// read with another `since` or scope would start from a position the call never reached.
struct CursorScope {
  double since = 0.0;
  std::optional<std::string> namespace_;
};

// Where the next page of each list starts; a list without a position starts after `since`.
// `made_for` is absent only on the first page (no cursor).
struct WhatChangedCursor {
  std::optional<CursorScope> made_for;
  std::optional<ChangePosition> records;
  std::optional<ChangePosition> links;
};

// The opaque text of a cursor, and back. InvalidInput for a text that no call returned.
[[nodiscard]] std::string what_changed_cursor_text(const WhatChangedCursor& c);
[[nodiscard]] Result<WhatChangedCursor> parse_what_changed_cursor(std::string_view text);

// Records created and supersessions committed after `since` (of records in `namespace_`, when
// given: a supersession belongs to its target's namespace), each list capped at kWhatChangedCap,
// ordered by (created_at, rid) and (created_at, link_id) and starting after the cursor's
// position of that list. `next_cursor` is set when either list is full. Both reads under one
// holding of the writer lock. InvalidInput for a cursor made for another `since` or namespace;
// Database. Caller holds no engine lock. A NaN `since` matches nothing (it binds as NULL).
[[nodiscard]] Result<WhatChanged> what_changed_since(VelmoraDB& e, double since,
                                                     const std::optional<std::string>& namespace_,
                                                     std::uint64_t snippet_chars,
                                                     const WhatChangedCursor& cursor = {});

// Compact JSON texts, keys in declaration order, a non-finite number and an absent value as null.
// Serialization when the text cannot be built.
[[nodiscard]] Result<std::string> session_digest_json(const SessionDigest& d);
[[nodiscard]] Result<std::string> what_changed_json(const WhatChanged& w);

}  // namespace velmoradb
