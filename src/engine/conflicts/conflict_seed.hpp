// The built-in substitution categories: named sets of mutually exclusive terms (PostgreSQL vs
// MySQL) that conflict detection reads. Every open writes back whatever built-in row is
// missing; rows that exist are never touched, so promotions and learned members survive.
#pragma once

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace velmoradb {

// Inserts, with INSERT OR IGNORE, the eight built-in categories (ids "seed_{name}", status
// 'active', conflict_mode 'exclusive', origin 'seed', sixteen zero bytes of hlc) and their 80
// members (ids "seed_{category}_{token}", confidence 0.95, source 'seed'), created and updated
// at one wall-clock reading. Database on the first failing statement; rows already inserted
// stay. Needs the writer connection; the open calls it right after the base schema.
[[nodiscard]] Status seed_substitution_categories(Connection& conn);

}  // namespace velmoradb
