// Data upkeep that every open runs after the base schema: the built-in vocabularies of
// cognitive move types and inference bases, and the possessive-alias backfill that lets
// extraction and lookup find "Anna" when a text stored the entity "Anna's".
//
// Both only add rows (INSERT OR IGNORE / ON CONFLICT DO NOTHING): an existing row keeps
// everything it holds, so a registry entry set to 'deprecated' stays so, and a second run
// inserts nothing.
#pragma once

#include <cstdint>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace velmoradb {

// Inserts the 13 built-in move types and 5 inference bases that are missing, status 'active',
// all with one introduced time. Database on the first failing statement; rows already inserted
// stay. Needs the writer connection (under the writer lock once the engine is shared).
[[nodiscard]] Status seed_move_registries(Connection& conn);

struct PossessiveAliasReport {
  std::uint64_t inserted = 0;    // aliases this run added
  std::uint64_t considered = 0;  // entity names holding an apostrophe (U+0027)
  bool operator==(const PossessiveAliasReport&) const = default;
};

// For every entity whose name is a possessive ("Anna's", "James'") of another entity's name
// (matched by Unicode lower case, the first name in byte order winning among case variants),
// inserts the alias possessive -> base in namespace 'default' with source
// 'possessive_migration_v1'. Database on the first failing statement. Needs the writer
// connection; the caller holds the writer lock when the engine is shared.
[[nodiscard]] Result<PossessiveAliasReport> migrate_possessive_aliases(Connection& conn);

}  // namespace velmoradb
