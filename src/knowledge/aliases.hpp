// Entity alias resolution: the canonical name an alias stands for in a namespace.
#pragma once

#include <string>
#include <string_view>

#include "base/sqlite.hpp"

namespace velmoradb::knowledge {

// The canonical_name of the `entity_aliases` row for `name` in `namespace_`, else of its row in
// namespace 'default', else `name` itself. One step: the canonical name is not looked up again.
// A failing lookup counts as no row, so this never fails. Caller holds the writer lock.
[[nodiscard]] std::string resolve_entity_alias(Connection& writer, std::string_view name, std::string_view namespace_);

}  // namespace velmoradb::knowledge
