// Telling a store of ours from another program's SQLite file before anything is written to it.
//
// The open switches the file to WAL (which rewrites its header), adds the base schema and fills
// meta; done to someone else's database, that leaves it altered even though the open then
// fails. So the open first reads the file's schema, and only a file that is empty or a store of
// ours goes on.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace velmoradb {

// Success when the database behind `conn` may be opened as a store: it holds no table (a new
// file, or an empty one), its `memories` table has the columns every version of the store has
// had (rid, text, embedding), or each table it holds is one the base schema creates (an open
// that stopped part-way through creating it). Anything else is Database "{path} is not a
// VelmoraDB store ...". A file that is not a database at all fails with SQLite's own message,
// the path in front. Reads sqlite_schema and table_info only: nothing is written, and no pragma
// that writes runs. Needs a connection outside any transaction.
[[nodiscard]] Status check_store_file(Connection& conn, std::string_view path);

// The names of what the base schema creates, read once per process from a private in-memory
// database, so they never fall out of step with the schema: `tables` (full-text shadow tables
// and the virtual table included) and `all` (those and every index, trigger and view). Names
// as the schema writes them, all lower case. Database when the schema cannot be built.
struct StoreSchemaObjects {
  std::set<std::string> tables;
  std::set<std::string> all;
};
[[nodiscard]] Result<const StoreSchemaObjects*> store_schema_objects();

// `e` with the store's path put in front of its detail ("database error: {path}: {detail}"),
// everything else it carries kept. For failures of the open, whose SQLite text ("unable to open
// database file", "file is not a database") does not say which file.
[[nodiscard]] EngineError error_at_path(EngineError e, std::string_view path);

}  // namespace velmoradb
