/*
 * Checks how a database file is recognised as one of the store's own by the tables in it, and how
 * errors are given the file's path. A table of SQL snippets builds one file per case and compares
 * the verdict; two more tests cover the base schema without its main table and the wording of path
 * errors.
 */
#include "engine/store/store_file_check.hpp"

#include <gtest/gtest.h>

#include <string>

#include "engine/store/schema.hpp"
#include "support/test_support.hpp"

namespace velmoradb {
namespace {

using testing_support::TempDir;

struct Case {
  const char* name;
  const char* sql;  // what another program (or an earlier open) left in the file
  // The expected verdict: true when check_store_file must accept the file.
  bool ours;
};

// Parts of the base schema as an open that stopped early would leave them.
constexpr const char* kPartialSchema =
    "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL); CREATE TABLE reembed_events (generation INTEGER);";

// A memories table counts only with the expected columns, while edges or reembed_events is
// accepted without it. A meta table proves nothing, since other programs use that name too: beside
// notes it is refused.
const Case kCases[] = {
    {"empty", "", true},
    {"our_memories_shape", "CREATE TABLE memories (rid TEXT PRIMARY KEY, text TEXT NOT NULL, embedding BLOB);", true},
    {"our_memories_beside_a_user_table",
     "CREATE TABLE memories (rid TEXT, text TEXT, embedding BLOB); CREATE TABLE user_notes (x);", true},
    {"partial_base_schema", kPartialSchema, true},
    {"relation_table_of_an_old_shape", "CREATE TABLE edges (a, b); CREATE TABLE meta (key, value);", true},
    {"their_memories_table", "CREATE TABLE memories (id INTEGER PRIMARY KEY, content TEXT);", false},
    {"their_tables", "CREATE TABLE notes (body TEXT); CREATE TABLE meta (key TEXT, value TEXT);", false},
    {"their_table_with_an_index", "CREATE TABLE t (x); CREATE INDEX t_x ON t (x);", false},
};

TEST(StoreFileCheck, Table) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("f.db");
    auto conn = Connection::open_rw(path);
    ASSERT_TRUE(conn);
    // Empty SQL is skipped, leaving the file as the open made it; such a file must be accepted so
    // that a new store can be created.
    if (*c.sql != '\0') {
      ASSERT_TRUE(conn->exec(c.sql));
    }
    Status checked = check_store_file(*conn, path);
    EXPECT_EQ(checked.has_value(), c.ours) << (checked ? std::string() : checked.error().message);
    if (!checked) {
      EXPECT_EQ(checked.error().kind, ErrorKind::Database);
      // A find result of 0 means the message starts with this text, so more detail may follow it.
      EXPECT_EQ(checked.error().message.find("database error: " + path + " is not a VelmoraDB store"), 0u)
          << checked.error().message;
    }
  }
}

TEST(StoreFileCheck, EveryTableOfTheBaseSchemaCounts) {
  TempDir dir;
  const std::string path = dir.file("f.db");
  auto conn = Connection::open_rw(path);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec(base_schema()));
  ASSERT_TRUE(conn->exec("DROP TABLE memories;"));  // full-text shadow tables and all the rest stay
  // Acceptance here has to rest on the remaining tables, so a check that looked only for memories
  // would fail.
  EXPECT_TRUE(check_store_file(*conn, path));
}

TEST(StoreFileCheck, ErrorAtPathKeepsKindAndDetail) {
  const EngineError e = error_at_path(err::database("file is not a database"), "/x/y.db");
  EXPECT_EQ(e.kind, ErrorKind::Database);
  EXPECT_EQ(e.message, "database error: /x/y.db: file is not a database");
  // The path's place depends on the kind: a database error has it after its prefix, this one has
  // it in front of the whole message.
  EXPECT_EQ(error_at_path(err::invalid_input("bad"), "p").message, "p: invalid input: bad");
}

}  // namespace
}  // namespace velmoradb
