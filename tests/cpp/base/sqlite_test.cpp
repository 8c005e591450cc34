#include "base/sqlite.hpp"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace velmoradb
