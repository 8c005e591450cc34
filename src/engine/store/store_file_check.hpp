// Telling a store of ours from another program's SQLite file before anything is written to it.
//
// The open switches the file to WAL (which rewrites its header), adds the base schema and fills
// meta; done to someone else's database, that leaves it altered even though the open then
// fails. So the open first reads the file's schema, and only a file that is empty or a store of
// ours goes on.
#pragma once

#include <optional>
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

// Success unless the database file `db_file` (its full name, as SQLite names it) is empty while
// the write-ahead log or shared-memory index beside it belongs to another store: one that was
// renamed, moved or deleted while open, or whose file was replaced. SQLite takes an empty file
// as a new database: it deletes the log beside it, and with it every commit not yet copied
// back, and it resets the index, which the store still open under its new name has mapped (its
// next read of the index can kill the process with SIGBUS). So the open stops first, with
// Database naming the files, when the log holds frames, when a store of this process was
// opened under this name and moved since, or when another process holds the index. A store
// this library created never leaves its file empty beside a log: switching to WAL writes the
// file's header first.
[[nodiscard]] Status check_no_orphaned_log(const std::string& db_file, std::string_view path);

// Why a store file at `file` cannot be written by this process, or nothing when nothing says
// so: it lies on a read-only file system, or the file (its folder, when it does not exist) is
// not writable. Looks only at the file system; `file` is a plain path.
[[nodiscard]] std::optional<std::string> unwritable_reason(const std::string& file);

// The open's refusal of a store it cannot write: Database naming the path and `reason`.
[[nodiscard]] EngineError unwritable_store(std::string_view path, std::string_view reason);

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
