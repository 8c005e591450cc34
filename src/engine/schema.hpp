// The shape of a store: the base schema that every open runs, and the versioned migrations
// that bring a store written by an older version up to that shape before the base schema runs.
//
// What must stay true:
// - The base schema is idempotent: every table, index, view, virtual table and trigger is
//   created with IF NOT EXISTS and every seed row with INSERT OR IGNORE, so running it on a
//   current store changes nothing.
// - A migration has no state of its own. A store is upgraded by replaying every migration from
//   its recorded version onward; a statement that is already in effect fails with one of the
//   "already applied" errors and is skipped, so a crash half-way through an upgrade is mended by
//   the next open replaying from the same version.
// - The recorded version is raised only by the caller, after the base schema ran.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace velmoradb {

// The current schema version; meta `schema_version` is max(stored, this) after every open.
inline constexpr int kSchemaVersion = 41;

// The base schema as one batch of statements for Connection::exec. Built once, never changes.
[[nodiscard]] const std::string& base_schema();

struct Migration {
  int number;            // the store version this migration upgrades
  std::string_view sql;  // statements separated by ';', "--" starts a comment to line end
};

// Every migration in ascending order of number: 1 to 37 and 40.
[[nodiscard]] std::span<const Migration> migrations();

// Applies every migration numbered >= from_version, in ascending order, one statement at a
// time in autocommit mode. A statement failing with an "already applied" error (duplicate
// column, existing object, column added to a view, missing column or table) is skipped with a
// DEBUG event; any other failure stops the run with Database, the statements already executed
// staying in effect. The caller decides from_version: a store whose version text does not parse
// must be refused (or mapped) by the caller, never guessed here. Needs the writer connection.
[[nodiscard]] Status run_migrations(Connection& conn, int from_version);

// Statement splitting as run_migrations applies it, exposed for tests: each line is cut at its
// first "--", lines are joined with "\n", and the text is split at every ';' that ends a
// statement. A ';' inside a quoted literal or identifier, or inside the BEGIN ... END body of a
// CREATE TRIGGER, does not. Statements are trimmed; empty ones are dropped.
[[nodiscard]] std::vector<std::string> split_migration_statements(std::string_view sql);

// True when a SQLite error text says the statement is already in effect on this store.
[[nodiscard]] bool is_already_applied_error(std::string_view sqlite_message);

}  // namespace velmoradb
