// The shape of a store: the base schema that every open runs, after the versioned migrations
// (migrations.hpp) have brought a store written by an older version up to it.
//
// What must stay true:
// - The base schema is idempotent: every table, index, view, virtual table and trigger is
//   created with IF NOT EXISTS and every seed row with INSERT OR IGNORE, so running it on a
//   current store changes nothing.
// - A table that a migration also creates is written once, here, and that migration uses the
//   same text, so that a migrated store and a fresh one get the same shape. Such a table is
//   never widened in place: a new migration widens it, and the first one is given the
//   narrower form of its time.
// - The caller raises the version to the current one after the base schema ran.
#pragma once

#include <string>
#include <string_view>

#include "base/sqlite.hpp"

namespace velmoradb {

// The current schema version; meta `schema_version` is max(stored, this) after every open.
inline constexpr int kSchemaVersion = 46;

// The base schema as one batch of statements for Connection::exec. Built once, never changes;
// thread-safe.
[[nodiscard]] const std::string& base_schema();

// Gives a store made before the full-text hold (store/full_text_hold.hpp) the insert trigger
// that heeds it, after the base schema has made the hold's table; writes nothing on a store
// that has it. Database.
[[nodiscard]] Status put_full_text_hold_in_place(Connection& conn);

// Whether every trigger of the vector rows' watch (meta vec_rows_changes, see schema.cpp) is in
// the store, read before the base schema runs: where one was missing, changes made meanwhile
// went uncounted. False on any read error.
[[nodiscard]] bool vec_rows_watch_in_place(Connection& conn);

// The op-log's rows are stored in oplog_rows and read through the view `oplog`, which gives every
// payload in full. A `record` payload may be stored compact (payload_form 1): without its rid,
// which the row's target_rid holds, and without each key whose value is the one here, rebuilt by
// merging the stored object into these values. The text is the canonical form (keys in byte
// order) of the record payload's 16 keys; created_at, text and updated_at only hold places.
[[nodiscard]] std::string_view record_payload_defaults();
// The SQL expression over an oplog_rows row that gives its payload in full, as the view does.
[[nodiscard]] const std::string& oplog_payload_sql();

}  // namespace velmoradb
