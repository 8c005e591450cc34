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

#include "base/sqlite.hpp"

namespace velmoradb {

// The current schema version; meta `schema_version` is max(stored, this) after every open.
inline constexpr int kSchemaVersion = 45;

// The base schema as one batch of statements for Connection::exec. Built once, never changes;
// thread-safe.
[[nodiscard]] const std::string& base_schema();

// Whether every trigger of the vector rows' watch (meta vec_rows_changes, see schema.cpp) is in
// the store, read before the base schema runs: where one was missing, changes made meanwhile
// went uncounted. False on any read error.
[[nodiscard]] bool vec_rows_watch_in_place(Connection& conn);

}  // namespace velmoradb
