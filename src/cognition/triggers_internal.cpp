/*
 * Checks SQLite rows and JSON text before their values are used, so that missing or ill-typed data
 * becomes an error or an empty list instead of a plausible zero. The single-value readers share
 * one stepping helper and differ only in how they read column 0.
 */
#include "cognition/triggers_internal.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velmoradb::cognition::detail {
namespace {

// Leaves the statement on its row, so the caller reads column 0 straight after. The NULL test
// matters because SQLite reads NULL as 0, and an aggregate such as AVG over no rows still yields
// one row holding NULL.
Result<bool> step_one(Stmt& st) {
  auto row = st.step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return fail(err::database("Query returned no rows"));
  if (st.is_null(0)) return fail(err::database("Invalid column type Null at index: 0"));
  return true;
}

}  // namespace

Status need_column(const Stmt& row, int col, Want want, std::string_view what) {
  const int type = row.column_type(col);
  bool fits = false;
  switch (want) {
    case Want::Text: fits = type == SQLITE_TEXT; break;
    case Want::Number: fits = type == SQLITE_FLOAT || type == SQLITE_INTEGER; break;
    case Want::Integer: fits = type == SQLITE_INTEGER; break;
  }
  if (fits) return {};
  return fail(err::database(fmt::format("Invalid column type {} at index: {}, name: {}",
                                        type == SQLITE_NULL ? "Null" : "mismatch", col, what)));
}

Result<std::int64_t> single_int(Stmt& st) {
  auto ok = step_one(st);
  if (!ok) return fail(std::move(ok.error()));
  return st.int64(0);
}

Result<double> single_real(Stmt& st) {
  auto ok = step_one(st);
  if (!ok) return fail(std::move(ok.error()));
  return st.real(0);
}

Result<std::uint64_t> single_count(Stmt& st) {
  auto n = single_int(st);
  if (!n) return fail(std::move(n.error()));
  return *n < 0 ? 0 : static_cast<std::uint64_t>(*n);
}

std::vector<std::string> json_string_array(std::string_view text) {
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  std::vector<std::string> out;
  if (parsed.is_discarded() || !parsed.is_array()) return out;
  for (const auto& item : parsed) {
    // One wrong item discards the texts already gathered: ["a", 1] gives an empty list, not "a".
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace velmoradb::cognition::detail
