#include "base/sqlite.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace velmoradb {
namespace {

// SQLite prepares the first statement of a text and ignores the rest, so "a; b" used to run
// only a: a second statement was dropped without a word.
TEST(ConnectionPrepare, RefusesASecondStatementAndAllowsBlankOrCommentTails) {
  struct Case {
    const char* name;
    const char* sql;
    bool accepted;
  };
  const Case kCases[] = {
      {"bare", "SELECT 1", true},
      {"semicolon", "SELECT 1;", true},
      {"semicolons_and_blanks", "SELECT 1 ;; \n\t ;", true},
      {"line_comment", "SELECT 1; -- the only statement", true},
      {"block_comment", "SELECT 1 /* inside */; /* after */\n", true},
      {"comment_then_blank_lines", "SELECT 1;\n-- one\n-- two\n\n", true},
      {"two_selects", "SELECT 1; SELECT 2", false},
      {"after_a_comment", "SELECT 1; -- note\nSELECT 2", false},
      {"after_a_block_comment", "SELECT 1; /* note */ DELETE FROM t", false},
      {"two_inserts", "INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)", false},
  };
  for (const bool cached : {true, false}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(::testing::Message() << c.name << (cached ? " cached" : " uncached"));
      auto conn = Connection::open_rw(":memory:");
      ASSERT_TRUE(conn.has_value());
      ASSERT_TRUE(conn->exec("CREATE TABLE t (v INTEGER)").has_value());
      auto stmt = cached ? conn->prepare(c.sql) : conn->prepare_uncached(c.sql);
      if (c.accepted) {
        ASSERT_TRUE(stmt.has_value()) << stmt.error().message;
        auto row = stmt->step();
        ASSERT_TRUE(row.has_value());
        EXPECT_TRUE(*row);
        EXPECT_EQ(stmt->int64(0), 1);
        continue;
      }
      ASSERT_FALSE(stmt.has_value());
      EXPECT_EQ(stmt.error().kind, ErrorKind::Database);
      EXPECT_NE(stmt.error().message.find("more than one statement in one prepare"), std::string::npos)
          << stmt.error().message;
      auto rows = query_int(*conn, "SELECT COUNT(*) FROM t");
      ASSERT_TRUE(rows.has_value());
      EXPECT_EQ(rows->value_or(-1), 0);
    }
  }
}

// A refused text is not cached: the same text is refused again, and the connection stays usable.
TEST(ConnectionPrepare, ARefusedTextIsRefusedEveryTime) {
  auto conn = Connection::open_rw(":memory:");
  ASSERT_TRUE(conn.has_value());
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_FALSE(conn->prepare("SELECT 1; SELECT 2").has_value());
  }
  auto one = query_int(*conn, "SELECT 1");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->value_or(0), 1);
}

// The cache lends a statement out and takes it back: the same text is served by the same handle
// once given back, two of the same text open at once are two handles (both kept afterwards), a
// moved statement goes back once, and the least recently used text is dropped past the bound.
TEST(ConnectionPrepare, TheCacheLendsStatementsAndTakesThemBack) {
  auto conn = Connection::open_rw(":memory:");
  ASSERT_TRUE(conn.has_value());
  sqlite3_stmt* first = nullptr;
  {
    auto a = conn->prepare("SELECT 1");
    ASSERT_TRUE(a.has_value());
    first = a->raw();
  }
  sqlite3_stmt* second = nullptr;
  {
    auto a = conn->prepare("SELECT 1");
    auto b = conn->prepare("SELECT 1");
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(a->raw(), first);
    EXPECT_NE(b->raw(), first);
    second = b->raw();
    Stmt moved = std::move(*b);  // given back once, by `moved`
    auto row = moved.step();
    ASSERT_TRUE(row.has_value() && *row);
    EXPECT_EQ(moved.int64(0), 1);
  }
  {
    // Both are idle now, the one given back last at the front.
    auto a = conn->prepare("SELECT 1");
    auto b = conn->prepare("SELECT 1");
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_TRUE((a->raw() == first && b->raw() == second) || (a->raw() == second && b->raw() == first));
    auto row = b->step();
    ASSERT_TRUE(row.has_value() && *row);
  }
  // Past the bound the oldest text goes: "SELECT 1" is prepared anew, and still runs.
  for (std::size_t k = 0; k < Connection::kStmtCacheSize + 2; ++k) {
    auto st = conn->prepare("SELECT " + std::to_string(k + 2));
    ASSERT_TRUE(st.has_value());
  }
  auto again = query_int(*conn, "SELECT 1");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->value_or(0), 1);
  auto uncached = conn->prepare_uncached("SELECT 7");
  ASSERT_TRUE(uncached.has_value());
  auto row = uncached->step();
  ASSERT_TRUE(row.has_value() && *row);
  EXPECT_EQ(uncached->int64(0), 7);
}

// Every failure SQLite reports keeps its primary result code beside the unchanged message, so
// that a caller can tell a busy store from a refused row or a file that is not a database; the
// engine's own Database errors carry none.
TEST(SqliteErrors, KeepThePrimaryCodeBesideTheMessage) {
  testing_support::TempDir dir;
  const std::string path = dir.file("store.db");
  {
    std::ofstream junk(dir.file("junk.db"), std::ios::binary);
    junk << std::string(4096, 'x');
  }
  auto conn = Connection::open_rw(path);
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->exec("CREATE TABLE t (v INTEGER PRIMARY KEY); INSERT INTO t VALUES (1)").has_value());
  struct Case {
    const char* name;
    std::function<EngineError()> fail;
    std::optional<int> code;
    std::string message;
  };
  const Case kCases[] = {
      {"constraint from a step",
       [&] {
         auto st = conn->prepare("INSERT INTO t VALUES (?1)");
         EXPECT_TRUE(st.has_value());
         st->bind(1, std::int64_t{1});
         return st->exec().error();
       },
       SQLITE_CONSTRAINT, "database error: UNIQUE constraint failed: t.v"},
      {"constraint from exec", [&] { return conn->exec("INSERT INTO t VALUES (1)").error(); }, SQLITE_CONSTRAINT,
       "database error: UNIQUE constraint failed: t.v"},
      {"syntax from a prepare", [&] { return conn->prepare_uncached("SELEC 1").error(); }, SQLITE_ERROR,
       "database error: near \"SELEC\": syntax error"},
      {"busy: another connection holds the write lock",
       [&] {
         auto other = Connection::open_rw(path);
         EXPECT_TRUE(other.has_value());
         EXPECT_TRUE(other->exec("BEGIN IMMEDIATE").has_value());
         EngineError e = conn->exec("BEGIN IMMEDIATE").error();
         EXPECT_TRUE(other->exec("ROLLBACK").has_value());
         return e;
       },
       SQLITE_BUSY, "database error: database is locked"},
      {"not a database",
       [&] {
         auto junk = Connection::open_rw(dir.file("junk.db"));
         EXPECT_TRUE(junk.has_value());
         return junk->exec("SELECT count(*) FROM sqlite_schema").error();
       },
       SQLITE_NOTADB, "database error: file is not a database"},
      {"by code alone", [] { return err::database_code(SQLITE_FULL); }, SQLITE_FULL,
       "database error: database or disk is full"},
      {"an extended code keeps its primary", [] { return err::database_code(SQLITE_IOERR_READ); }, SQLITE_IOERR,
       "database error: disk I/O error"},
      {"refused by the engine, not SQLite", [&] { return conn->prepare("SELECT 1; SELECT 2").error(); }, std::nullopt,
       "database error: more than one statement in one prepare:  SELECT 2"},
      {"raised by the engine", [] { return err::database("Query returned no rows"); }, std::nullopt,
       "database error: Query returned no rows"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const EngineError e = c.fail();
    EXPECT_EQ(e.kind, ErrorKind::Database);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.sqlite_code, c.code);
  }
}

TEST(SqliteErrors, CodeNames) {
  struct Case {
    int rc;
    const char* name;
  };
  const Case kCases[] = {{SQLITE_BUSY, "SQLITE_BUSY"},          {SQLITE_BUSY_SNAPSHOT, "SQLITE_BUSY"},
                         {SQLITE_FULL, "SQLITE_FULL"},          {SQLITE_IOERR_FSYNC, "SQLITE_IOERR"},
                         {SQLITE_CORRUPT, "SQLITE_CORRUPT"},    {SQLITE_CONSTRAINT_UNIQUE, "SQLITE_CONSTRAINT"},
                         {SQLITE_NOTADB, "SQLITE_NOTADB"},      {SQLITE_DONE, "SQLITE_DONE"},
                         {99, "SQLITE_UNKNOWN"}};
  for (const Case& c : kCases) EXPECT_EQ(sqlite_code_name(c.rc), c.name) << c.rc;
}

// A table of 1..5 and a statement over it, for the walks below.
struct RowsFixture {
  Connection conn;
  RowsFixture() {
    auto c = Connection::open_rw(":memory:");
    EXPECT_TRUE(c.has_value());
    if (c) conn = std::move(*c);
    EXPECT_TRUE(conn.exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2), (3), (4), (5)").has_value());
  }
};

TEST(ForEachRow, VisitsEveryRowInOrderAndThenEnds) {
  RowsFixture f;
  auto st = f.conn.prepare("SELECT v FROM t WHERE v >= ?1 ORDER BY v");
  ASSERT_TRUE(st.has_value());
  st->bind(1, 2);
  std::vector<std::int64_t> seen;
  Status done = for_each_row(*st, [&](const Stmt& row) { seen.push_back(row.int64(0)); });
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ(seen, (std::vector<std::int64_t>{2, 3, 4, 5}));

  auto none = f.conn.prepare("SELECT v FROM t WHERE v > 9");
  ASSERT_TRUE(none.has_value());
  int calls = 0;
  ASSERT_TRUE(for_each_row(*none, [&](const Stmt&) { ++calls; }).has_value());
  EXPECT_EQ(calls, 0);
}

TEST(ForEachRow, FalseStopsAfterThatRowWithoutAnError) {
  RowsFixture f;
  auto st = f.conn.prepare("SELECT v FROM t ORDER BY v");
  ASSERT_TRUE(st.has_value());
  std::vector<std::int64_t> seen;
  Status done = for_each_row(*st, [&](const Stmt& row) {
    seen.push_back(row.int64(0));
    return row.int64(0) < 2;
  });
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2}));
}

TEST(ForEachRow, TheCallbacksErrorStopsTheWalkAndIsReturnedAsItIs) {
  RowsFixture f;
  auto st = f.conn.prepare("SELECT v FROM t ORDER BY v");
  ASSERT_TRUE(st.has_value());
  std::vector<std::int64_t> seen;
  Status done = for_each_row(*st, [&](const Stmt& row) -> Status {
    seen.push_back(row.int64(0));
    if (row.int64(0) == 3) return fail(err::not_found("row 3"));
    return {};
  });
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), err::not_found("row 3"));
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3}));
}

// A step that fails part way (here the fourth row's expression overflows) is a Database error
// with SQLite's message, not the end of the rows: the rows before it were visited, no later one.
TEST(ForEachRow, AFailingStepIsADatabaseErrorNotTheEnd) {
  RowsFixture f;
  // No ORDER BY: a sort would compute every row before the first one is handed out.
  auto st = f.conn.prepare("SELECT CASE WHEN v = 4 THEN abs(v - 9223372036854775807 - 5) ELSE v END FROM t");
  ASSERT_TRUE(st.has_value());
  std::vector<std::int64_t> seen;
  Status done = for_each_row(*st, [&](const Stmt& row) { seen.push_back(row.int64(0)); });
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().kind, ErrorKind::Database);
  EXPECT_NE(done.error().message.find("integer overflow"), std::string::npos) << done.error().message;
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3}));
}

// A bind that failed (an index past the statement's parameters) is reported by the first step,
// before any row is visited.
TEST(ForEachRow, AFailedBindIsReportedBeforeAnyRow) {
  RowsFixture f;
  auto st = f.conn.prepare("SELECT v FROM t WHERE v >= ?1");
  ASSERT_TRUE(st.has_value());
  st->bind(1, 1).bind(7, 1);
  int calls = 0;
  Status done = for_each_row(*st, [&](const Stmt&) { ++calls; });
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().kind, ErrorKind::Database);
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace velmoradb
