#include "engine/store/store_file_check.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/store/schema.hpp"

namespace velmoradb {
namespace {

constexpr std::string_view kTables =
    "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name";

Result<std::vector<std::string>> table_names(Connection& conn) {
  auto st = conn.prepare_uncached(kTables);
  if (!st) return fail(st.error());
  std::vector<std::string> out;
  Status walked = for_each_row(*st, [&](const Stmt& row) {
    out.push_back(row.text(0));
  });
  if (!walked) return fail(walked.error());
  return out;
}

// The tables the base schema creates, plus the older shapes' tables that later migrations
// renamed away, added by hand.
Result<std::set<std::string>> our_tables() {
  static const Result<std::set<std::string>> kTables = []() -> Result<std::set<std::string>> {
    auto objects = store_schema_objects();
    if (!objects) return fail(objects.error());
    std::set<std::string> out = (*objects)->tables;
    out.insert("edges");  // the relation table before it became claims
    return out;
  }();
  return kTables;
}

Result<bool> memories_has_our_shape(Connection& conn) {
  auto st = conn.prepare_uncached("SELECT name FROM pragma_table_info('memories')");
  if (!st) return fail(st.error());
  bool rid = false, text = false, embedding = false;
  Status walked = for_each_row(*st, [&](const Stmt& row) {
    const std::string name = row.text(0);
    rid = rid || name == "rid";
    text = text || name == "text";
    embedding = embedding || name == "embedding";
  });
  if (!walked) return fail(walked.error());
  return rid && text && embedding;
}

}  // namespace

Result<const StoreSchemaObjects*> store_schema_objects() {
  static const Result<StoreSchemaObjects> kObjects = []() -> Result<StoreSchemaObjects> {
    auto mem = Connection::open_rw(":memory:");
    if (!mem) return fail(mem.error());
    if (auto s = mem->exec(base_schema()); !s) return fail(s.error());
    auto st = mem->prepare_uncached("SELECT type, name FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%'");
    if (!st) return fail(st.error());
    StoreSchemaObjects out;
    Status walked = for_each_row(*st, [&](const Stmt& row) {
      const std::string name = row.text(1);
      if (row.text(0) == "table") out.tables.insert(name);
      out.all.insert(name);
    });
    if (!walked) return fail(walked.error());
    return out;
  }();
  if (!kObjects) return fail(kObjects.error());
  return &*kObjects;
}

EngineError error_at_path(EngineError e, std::string_view path) {
  // A Database error's display text starts with the kind's own words; the path goes after them.
  constexpr std::string_view kPrefix = "database error: ";
  std::string_view detail = e.message;
  std::string_view prefix;
  if (e.kind == ErrorKind::Database && detail.starts_with(kPrefix)) {
    prefix = kPrefix;
    detail.remove_prefix(kPrefix.size());
  }
  e.message = fmt::format("{}{}: {}", prefix, path, detail);
  return e;
}

Status check_store_file(Connection& conn, std::string_view path) {
  auto names = table_names(conn);
  if (!names) return fail(error_at_path(names.error(), path));
  if (names->empty()) return {};
  if (std::find(names->begin(), names->end(), "memories") != names->end()) {
    auto ours = memories_has_our_shape(conn);
    if (!ours) return fail(error_at_path(ours.error(), path));
    if (*ours) return {};
  } else {
    auto known = our_tables();
    if (!known) return fail(known.error());
    const bool all_ours =
        std::all_of(names->begin(), names->end(), [&](const std::string& n) { return known->contains(n); });
    if (all_ours) return {};
  }
  std::string shown;
  for (std::size_t idx = 0; idx < names->size() && idx < 5; ++idx) {
    if (idx > 0) shown += ", ";
    shown += (*names)[idx];
  }
  if (names->size() > 5) shown += ", ...";
  return fail(err::database(
      fmt::format("{} is not a VelmoraDB store: it is a SQLite database of another program (tables: {}); it was "
                  "left untouched. Open a new path, or a file this library created",
                  path, shown)));
}

}  // namespace velmoradb
