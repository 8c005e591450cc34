/*
 * Tries one lookup per namespace and folds every way it can come back empty into nullopt, so the
 * fallbacks chain as plain if statements.
 */
#include "knowledge/aliases.hpp"

#include <optional>

namespace velmoradb::knowledge {

namespace {

std::optional<std::string> canonical_in(Connection& writer, std::string_view name, std::string_view namespace_) {
  auto st = writer.prepare("SELECT canonical_name FROM entity_aliases WHERE alias = ?1 AND namespace = ?2");
  if (!st) return std::nullopt;
  st->bind(1, name).bind(2, namespace_);
  auto row = st->step();
  // A step error, a missing row and a NULL canonical_name all count as no alias.
  if (!row || !*row || st->is_null(0)) return std::nullopt;
  return st->text(0);
}

}  // namespace

std::string resolve_entity_alias(Connection& writer, std::string_view name, std::string_view namespace_) {
  if (auto c = canonical_in(writer, name, namespace_)) return *c;
  if (auto c = canonical_in(writer, name, "default")) return *c;
  return std::string(name);
}

}  // namespace velmoradb::knowledge
