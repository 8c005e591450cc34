// What a store's schema holds, read from sqlite_master and the table columns: the questions a
// migration asks before it takes a failed statement for work already done. Reads only; the
// caller holds the connection (the writer, during migrations) for the whole use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace velmoradb {

// Asked by name. A name may carry its schema ("temp.x"); without one, the main schema is asked
// first and then the temporary one. Names compare without regard to case, as SQLite's do.
// Every question fails with Database when the schema cannot be read.
class SchemaProbe {
 public:
  explicit SchemaProbe(Connection& conn) : conn_(conn) {}

  // "table", "view", "index" or "trigger"; nullopt when no object has the name.
  [[nodiscard]] Result<std::optional<std::string>> object_type(std::string_view qualified);
  [[nodiscard]] Result<bool> is_table(std::string_view qualified);
  // Hidden and generated columns count (table_xinfo, not table_info).
  [[nodiscard]] Result<bool> has_column(std::string_view qualified_table, std::string_view column);

 private:
  Connection& conn_;
};

// Whether a migration statement that failed leaves the store as the migration wants it, read
// from the schema: an added column that the table already has, a table rename whose target
// exists, a column rename whose new name is there and old name gone, an object that already
// exists (or is already dropped), an index, trigger or ALTER on a table the store does not have
// (the base schema creates it), a data statement over a table the store does not have.
// Database when the schema cannot be read.
[[nodiscard]] Result<bool> migration_statement_in_effect(Connection& conn, std::string_view statement);

}  // namespace velmoradb
