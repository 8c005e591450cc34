// The versioned migrations that bring a store written by an older version up to the shape the
// base schema (schema.hpp) then completes, with the statements of each as it was released.
//
// What must stay true:
// - A migration creates a table in the form the table had when the migration was released.
//   Where that is still the base schema's form, the text is shared with the base schema
//   (schema_internal.hpp); a table that a later migration widens is created by its first
//   migration in the narrower form of its time, written here.
// - Each migration runs in one savepoint together with the schema_version it leaves the store at
//   (its number + 1): it lands whole or not at all, so a failure or a crash leaves the store at
//   the version and shape it had before that migration, and the next open replays from there.
// - A migration may find its work done (a store that recorded an older version than its shape,
//   or a replay from 0). A failed statement is skipped only when the schema shows its effect is
//   already there or has nothing to act on (schema_probe.hpp); the decision reads the schema,
//   never SQLite's message text.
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

struct Migration {
  int number;            // the store version this migration upgrades
  std::string_view sql;  // statements separated by ';', "--" starts a comment to line end
};

// Every migration in ascending order of number: 1 to 37, 40 to 42. Built once; thread-safe.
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

// Test seam: from now on every run of migration `migration` fails after its first
// `after_statements` statements ran (0: before the first; the statement count: after the last,
// before the version bump), as an I/O error would. nullopt removes the fault.
struct MigrationFault {
  int migration;
  std::size_t after_statements;
};
void set_migration_fault_for_test(std::optional<MigrationFault> fault);

}  // namespace velmoradb
