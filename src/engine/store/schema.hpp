// The shape of a store: the base schema that every open runs, and the versioned migrations
// that bring a store written by an older version up to that shape before the base schema runs.
//
// What must stay true:
// - The base schema is idempotent: every table, index, view, virtual table and trigger is
//   created with IF NOT EXISTS and every seed row with INSERT OR IGNORE, so running it on a
//   current store changes nothing.
// - Each migration runs in one savepoint together with the schema_version it leaves the store at
//   (its number + 1): it lands whole or not at all, so a failure or a crash leaves the store at
//   the version and shape it had before that migration, and the next open replays from there.
// - A migration may find its work done (a store that recorded an older version than its shape,
//   or a replay from 0). A failed statement is skipped only when the schema shows its effect is
//   already there or has nothing to act on; the decision reads sqlite_master and the table's
//   columns, never SQLite's message text.
// - The caller raises the version to the current one after the base schema ran.
#pragma once

#include <cstddef>
#include <optional>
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

// Applies every migration numbered >= from_version, in ascending order, each in its own
// savepoint with the bump of meta schema_version to its number + 1 (when the store has a meta
// table). A statement that fails is skipped with a DEBUG event when
// migration_statement_in_effect says so; any other failure rolls that migration back and
// stops the run with Database "migration N failed (rolled back): <SQLite's message>", the
// migrations before it staying applied. The caller decides from_version: a store whose
// version text does not parse must be refused (or mapped) by the caller, never guessed here.
// Needs the writer connection, outside any transaction of its own.
[[nodiscard]] Status run_migrations(Connection& conn, int from_version);

// Statement splitting as run_migrations applies it, exposed for tests: each line is cut at its
// first "--", lines are joined with "\n", and the text is split at every ';' that ends a
// statement. A ';' inside a quoted literal or identifier, or inside the BEGIN ... END body of a
// CREATE TRIGGER, does not. Statements are trimmed; empty ones are dropped.
[[nodiscard]] std::vector<std::string> split_migration_statements(std::string_view sql);

// Whether a migration statement that failed leaves the store as the migration wants it, read
// from the schema: an added column that the table already has, a table rename whose target
// exists, a column rename whose new name is there and old name gone, an object that already
// exists (or is already dropped), an index, trigger or ALTER on a table the store does not have
// (the base schema creates it), a data statement over a table the store does not have.
// Database when the schema cannot be read.
[[nodiscard]] Result<bool> migration_statement_in_effect(Connection& conn, std::string_view statement);

// Test seam: from now on every run of migration `migration` fails after its first
// `after_statements` statements ran (0: before the first; the statement count: after the last,
// before the version bump), as an I/O error would. nullopt removes the fault.
struct MigrationFault {
  int migration;
  std::size_t after_statements;
};
void set_migration_fault_for_test(std::optional<MigrationFault> fault);

}  // namespace velmoradb
