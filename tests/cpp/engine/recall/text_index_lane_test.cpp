// The full-text mirror checked against FTS5 on the match expressions the full-text lane itself
// makes (its term groups) and through the lane's reinforcement writes. Both are private to
// recall, which is why these tests of the index live with recall's.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/background/drain.hpp"
#include "engine/background/materializer.hpp"
#include "engine/engine.hpp"
#include "engine/index/indices.hpp"
#include "engine/full_text/text_index.hpp"
#include "engine/lifecycle/forget.hpp"
#include "engine/open/open.hpp"
#include "engine/recall/impressions.hpp"
#include "engine/recall/keywords.hpp"
#include "engine/write/record.hpp"
#include "support/engine_support.hpp"
#include "support/test_support.hpp"
#include "vector/delta_index.hpp"

namespace velmoradb {
namespace {

using testing_support::open_memory_engine;

// Words with case, diacritics, apostrophes, digits and shared stems, so that folding, prefix
// terms, repeats and multi-token quoted terms all occur.
const char* const kVocabulary[] = {
    "meeting", "meetings", "Meeting", "running", "runner", "RUN",   "went",     "gone",  "going", "plan",
    "plans",   "planning", "café",    "Cafe",    "CAFÉ",   "naïve", "Straße",   "über",  "Über",  "nation",
    "national", "nations", "2024",    "zebra",   "river",  "O'Connell's", "co-op", "x",    "budget", "quick"};

std::string random_text(std::mt19937& rng, int lo, int hi) {
  std::string s;
  const int count = std::uniform_int_distribution<int>(lo, hi)(rng);
  for (int idx = 0; idx < count; ++idx) {
    if (idx) s += std::uniform_int_distribution<int>(0, 5)(rng) == 0 ? ", " : " ";
    s += kVocabulary[std::uniform_int_distribution<std::size_t>(0, std::size(kVocabulary) - 1)(rng)];
  }
  return s;
}

// Match expressions of the lane's own making (its term groups, AND and OR forms) over random
// keywords, and a few fixed ones: single terms, prefixes, repeats, empty results.
std::vector<std::string> lane_expressions(std::mt19937& rng, int count) {
  std::vector<std::string> out = {"\"meeting\"",          "\"plan\"*",         "\"zzz\"",
                                  "\"zzz\"*",             "\"CAFE\"",          "\"cafe\" OR \"uber\"",
                                  "\"plan\" AND \"plan\"", "\"nation\"* AND \"zebra\"", "(\"run\" OR \"runn\"*)",
                                  "\"x\" OR \"2024\" OR \"zzz\""};
  for (int idx = 0; idx < count; ++idx) {
    const int n = std::uniform_int_distribution<int>(1, 4)(rng);
    std::vector<std::string> groups;
    for (int k = 0; k < n; ++k) {
      std::string word = kVocabulary[std::uniform_int_distribution<std::size_t>(0, std::size(kVocabulary) - 1)(rng)];
      if (word.find('\'') != std::string::npos || word.find('-') != std::string::npos) word = "river";
      groups.push_back(term_group(word));
    }
    std::string joined;
    const char* sep = idx % 2 == 0 ? " AND " : " OR ";
    for (std::size_t g = 0; g < groups.size(); ++g) joined += (g ? sep : "") + groups[g];
    out.push_back(joined);
  }
  return out;
}

std::vector<RankedRow> fts5_rows(Connection& conn, const std::string& table, const std::string& expr) {
  std::vector<RankedRow> out;
  auto st = conn.prepare(fmt::format("SELECT rowid, rank FROM {0} WHERE {0} MATCH ?1", table));
  EXPECT_TRUE(st) << st.error().message;
  if (!st) return out;
  st->bind(1, expr);
  for (;;) {
    auto row = st->step();
    EXPECT_TRUE(row) << expr << ": " << row.error().message;
    if (!row || !*row) break;
    out.push_back(RankedRow{st->int64(0), st->real(1)});
  }
  return out;
}

// Equal rowids in order and ranks equal bit for bit.
// The expression of `shape`'s groups joined by AND (`all`) or OR, every group parenthesised.
std::string expression_of(const MatchShape& shape, bool all) {
  std::string out;
  for (const auto& group : shape.groups) {
    if (!out.empty()) out += all ? " AND " : " OR ";
    out += "(";
    for (std::size_t idx = 0; idx < group.size(); ++idx) {
      if (idx > 0) out += " OR ";
      out += "\"";
      for (char c : group[idx].text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
      out += group[idx].prefix ? "\"*" : "\"";
    }
    out += ")";
  }
  return out;
}

void expect_same_rows(const std::vector<RankedRow>& got, const std::vector<RankedRow>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t pos = 0; pos < got.size(); ++pos) {
    ASSERT_EQ(got[pos].rowid, want[pos].rowid) << "row " << pos;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(got[pos].rank), std::bit_cast<std::uint64_t>(want[pos].rank))
        << "row " << pos << " rowid " << got[pos].rowid << ": " << got[pos].rank << " vs " << want[pos].rank;
  }
}

// While it lives, the dense scoring walks its lists `rows` rowids at a time (0: the default),
// so that the small tables here span many blocks, with empty ones between.
struct BlockScoring {
  explicit BlockScoring(std::size_t rows) { block_text_scoring_for_test(rows); }
  ~BlockScoring() { block_text_scoring_for_test(0); }
  BlockScoring(const BlockScoring&) = delete;
  BlockScoring& operator=(const BlockScoring&) = delete;
};
// The default block, one row short of a word and a couple of words.
constexpr std::size_t kBlockRowsForTest[] = {0, 64, 192};

// An in-memory database with the FTS5 table "t" the comparisons read, and that table's
// tokenizer (closed before the database, being declared after it).
struct Fts5Table {
  Connection conn;
  std::unique_ptr<UnicodeTokenizer> tok;
};

Fts5Table fts5_table() {
  auto conn = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!conn) throw std::runtime_error("open: " + conn.error().message);
  if (auto made = conn->exec("CREATE VIRTUAL TABLE t USING fts5(text)"); !made)
    throw std::runtime_error("create t: " + made.error().message);
  auto tok = UnicodeTokenizer::open(*conn);
  if (!tok) throw std::runtime_error("tokenizer: " + tok.error().message);
  return Fts5Table{std::move(*conn), std::move(*tok)};
}

// One row written to both sides of a comparison: FTS5's table "t" and the postings, with the
// table's own tokens.
void put_row(Connection& conn, UnicodeTokenizer& tok, TextPostings& postings, std::int64_t rowid,
             const std::string& text) {
  auto ins = conn.prepare("INSERT OR REPLACE INTO t(rowid, text) VALUES (?1, ?2)");
  ASSERT_TRUE(ins);
  ins->bind(1, rowid).bind(2, text);
  ASSERT_TRUE(ins->exec());
  auto toks = tok.tokens(text);
  ASSERT_TRUE(toks);
  postings.put(rowid, *toks);
}

// What FTS5 answers for one expression's groups: joined by OR, joined by AND, each alone.
struct GroupAnswers {
  std::vector<RankedRow> any, all;
  std::vector<std::vector<RankedRow>> alone;
};

GroupAnswers fts5_group_answers(Connection& conn, const MatchShape& shape) {
  GroupAnswers out{fts5_rows(conn, "t", expression_of(shape, false)), fts5_rows(conn, "t", expression_of(shape, true)), {}};
  for (const auto& group : shape.groups)
    out.alone.push_back(fts5_rows(conn, "t", expression_of(MatchShape{false, {group}}, false)));
  return out;
}

// One evaluation of the OR answers all three: its rows are the OR's, those flagged as in every
// group are the AND's with their ranks, and each group's own rows are those of the group alone.
void expect_one_evaluation_answers(const std::vector<RankedRow>& any, const std::vector<std::uint8_t>& in_every_group,
                                   const std::vector<std::vector<RankedRow>>& alone, const GroupAnswers& want) {
  ASSERT_EQ(in_every_group.size(), any.size());
  expect_same_rows(any, want.any);
  ASSERT_EQ(alone.size(), want.alone.size());
  for (std::size_t g = 0; g < alone.size(); ++g) {
    SCOPED_TRACE(g);
    expect_same_rows(alone[g], want.alone[g]);
  }
  std::vector<RankedRow> all;
  for (std::size_t pos = 0; pos < any.size(); ++pos)
    if (in_every_group[pos]) all.push_back(any[pos]);
  expect_same_rows(all, want.all);
}

// `expr` (of the lane's shape) read by the postings equals FTS5's table "t": the expression
// itself, and one evaluation of its OR into the given outputs for its groups under either
// operator and alone.
void expect_answers_of_fts5(Fts5Table& table, const TextPostings& postings, const std::string& expr,
                            std::vector<RankedRow>& rows, std::vector<std::uint8_t>& in_every_group,
                            std::vector<std::vector<RankedRow>>& alone) {
  SCOPED_TRACE(expr);
  auto shape = parse_match_shape(expr);
  ASSERT_TRUE(shape);
  const GroupAnswers want_groups = fts5_group_answers(table.conn, *shape);
  ASSERT_TRUE(tokenize_terms(*table.tok, *shape));
  expect_same_rows(postings.match(*shape), fts5_rows(table.conn, "t", expr));
  postings.match_any(*shape, rows, in_every_group, &alone);
  expect_one_evaluation_answers(rows, in_every_group, alone, want_groups);
}

TEST(MatchShape, ParsesTheLaneShapesAndRefusesTheRest) {
  struct Case {
    const char* name;
    std::string_view in;
    std::optional<MatchShape> want;
  };
  using G = std::vector<MatchTerm>;
  const Case kCases[] = {
      {"one term", "\"cats\"", MatchShape{false, {G{{"cats", false}}}}},
      {"prefix", "\"meet\"*", MatchShape{false, {G{{"meet", true}}}}},
      {"doubled quote", "\"O\"\"Neil\"", MatchShape{false, {G{{"O\"Neil", false}}}}},
      {"group", "(\"went\" OR \"go\")", MatchShape{false, {G{{"went", false}, {"go", false}}}}},
      {"and of groups", "(\"a\" OR \"b\"*) AND \"c\"",
       MatchShape{true, {G{{"a", false}, {"b", true}}, G{{"c", false}}}}},
      {"or of groups", "\"a\" OR (\"b\" OR \"c\")", MatchShape{false, {G{{"a", false}}, G{{"b", false}, {"c", false}}}}},
      {"bare word", "cats", std::nullopt},
      {"empty", "", std::nullopt},
      {"unclosed quote", "\"cats", std::nullopt},
      {"mixed operators", "\"a\" AND \"b\" OR \"c\"", std::nullopt},
      {"not", "\"a\" NOT \"b\"", std::nullopt},
      {"implicit and", "\"a\" \"b\"", std::nullopt},
      {"lower-case or", "\"a\" or \"b\"", std::nullopt},
      {"and inside a group", "(\"a\" AND \"b\")", std::nullopt},
      {"nested group", "((\"a\"))", std::nullopt},
      {"trailing operator", "\"a\" OR", std::nullopt},
      {"column filter", "text:\"a\"", std::nullopt},
      {"unclosed group", "(\"a\" OR \"b\"", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_match_shape(c.in), c.want);
  }
}

// The postings against FTS5 itself on a table of the same tokenizer: same rows, same order,
// ranks bit for bit, through both evaluation paths, as rows are added, replaced and removed.
TEST(TextPostings, EqualFts5OnSeededTables) {
  for (const bool sparse_rowids : {false, true}) {
    SCOPED_TRACE(sparse_rowids ? "sparse rowids" : "dense rowids");
    Fts5Table table = fts5_table();
    TextPostings postings;
    std::mt19937 rng(sparse_rowids ? 7 : 11);
    std::vector<std::int64_t> rowids;
    auto put = [&](std::int64_t rowid, const std::string& text) {
      put_row(table.conn, *table.tok, postings, rowid, text);
    };
    auto remove = [&](std::int64_t rowid) {
      auto del = table.conn.prepare("DELETE FROM t WHERE rowid = ?1");
      ASSERT_TRUE(del);
      del->bind(1, rowid);
      ASSERT_TRUE(del->exec());
      postings.erase(rowid);
    };
    for (int idx = 0; idx < 400; ++idx) {
      // Dense rowids with a stretch of empty blocks after the first half.
      const std::int64_t rowid =
          sparse_rowids ? (std::int64_t{1} << 40) + idx * 7919 - 200 * 7919 : idx + 1 + (idx >= 200 ? 3000 : 0);
      rowids.push_back(rowid);
      put(rowid, idx % 37 == 0 ? std::string() : random_text(rng, 1, 12));
    }
    for (int round = 0; round < 3; ++round) {
      const auto exprs = lane_expressions(rng, 60);
      std::size_t with_rows = 0;
      for (const std::string& expr : exprs) {
        SCOPED_TRACE(expr);
        auto shape = parse_match_shape(expr);
        ASSERT_TRUE(shape);
        // The same groups under both operators and alone, as FTS5 answers them.
        const GroupAnswers want_groups = fts5_group_answers(table.conn, *shape);
        ASSERT_TRUE(tokenize_terms(*table.tok, *shape));
        const auto want = fts5_rows(table.conn, "t", expr);
        with_rows += want.empty() ? 0 : 1;
        for (const bool force_sparse : {false, true}) {
          postings.force_sparse_for_test(force_sparse);
          for (const std::size_t block : kBlockRowsForTest) {
            SCOPED_TRACE(block);
            const BlockScoring blocks(block);
            expect_same_rows(postings.match(*shape), want);
            // One evaluation of the OR answers the AND of the same groups too: the rows that
            // matched every group, with their ranks.
            std::vector<std::uint8_t> in_every_group{7};
            std::vector<std::vector<RankedRow>> alone{{RankedRow{}}};
            const auto any = postings.match_any(*shape, in_every_group, &alone);
            expect_one_evaluation_answers(any, in_every_group, alone, want_groups);
          }
        }
      }
      EXPECT_GT(with_rows, exprs.size() / 2) << "the comparison is of real hit lists";
      // Replace some rows, remove others, add new ones.
      for (int idx = 0; idx < 40; ++idx) {
        const std::int64_t rowid = rowids[std::uniform_int_distribution<std::size_t>(0, rowids.size() - 1)(rng)];
        if (idx % 3 == 0) {
          remove(rowid);
        } else {
          put(rowid, random_text(rng, 1, 9));
        }
      }
    }
  }
}

// Postings laid out at once by the builder (in one part or split over several rowid ranges)
// answer as the same rows put one by one, and as FTS5; so they do after rows are replaced,
// removed and added, and after enough removals to pack the rows' token lists again.
TEST(TextPostings, BulkBuildEqualsIncrementalPutsAndFts5) {
  struct Case {
    const char* name;
    std::size_t parts;
    bool sparse_rowids;
  };
  for (const Case& c : {Case{"one part", 1, false}, Case{"three parts", 3, false}, Case{"sparse, four parts", 4, true},
                        Case{"more parts than rows need", 7, false}}) {
    SCOPED_TRACE(c.name);
    Fts5Table table = fts5_table();
    TextPostings incremental;
    std::mt19937 rng(static_cast<unsigned>(c.parts * 31 + (c.sparse_rowids ? 1 : 0)));
    std::vector<std::int64_t> rowids;
    std::vector<std::string> texts;
    for (int idx = 0; idx < 1200; ++idx) {
      std::int64_t rowid = c.sparse_rowids ? (std::int64_t{1} << 40) + idx * 7919 - 600 * 7919 : idx + 1;
      if (c.sparse_rowids && idx == 0) rowid = std::numeric_limits<std::int64_t>::min() + 1;
      if (c.sparse_rowids && idx == 1199) rowid = std::numeric_limits<std::int64_t>::max();
      rowids.push_back(rowid);
      texts.push_back(idx % 41 == 0 ? std::string() : random_text(rng, 1, 14));
      put_row(table.conn, *table.tok, incremental, rowid, texts.back());
    }
    TextPostings::Builder builder(c.parts);
    for (std::size_t idx = 0; idx < rowids.size(); ++idx) {
      auto toks = table.tok->tokens(texts[idx]);
      ASSERT_TRUE(toks);
      builder.part(idx * c.parts / rowids.size()).add(rowids[idx], *toks);
    }
    TextPostings bulk = builder.finish();

    std::vector<RankedRow> rows;
    std::vector<std::uint8_t> in_every_group;
    std::vector<std::vector<RankedRow>> alone;
    auto expect_both_equal_fts5 = [&](std::mt19937& erng) {
      ASSERT_EQ(bulk.rows(), incremental.rows());
      ASSERT_EQ(bulk.total_tokens(), incremental.total_tokens());
      for (const std::string& expr : lane_expressions(erng, 40)) {
        for (const bool force_sparse : {false, true}) {
          SCOPED_TRACE(force_sparse ? "sorted path" : "dense path");
          bulk.force_sparse_for_test(force_sparse);
          incremental.force_sparse_for_test(force_sparse);
          // Blocks are a dense-path matter; the postings put one by one are read at the
          // default block only (the block walk is the same code over both layouts).
          for (const std::size_t block : kBlockRowsForTest) {
            if (force_sparse && block != 0) continue;
            SCOPED_TRACE(block);
            const BlockScoring blocks(block);
            expect_answers_of_fts5(table, bulk, expr, rows, in_every_group, alone);
            if (block == 0) expect_answers_of_fts5(table, incremental, expr, rows, in_every_group, alone);
          }
        }
      }
    };
    expect_both_equal_fts5(rng);
    for (std::size_t idx = 0; idx < rowids.size(); idx += 13) {
      auto toks = table.tok->tokens(texts[idx]);
      ASSERT_TRUE(toks);
      EXPECT_TRUE(bulk.holds(rowids[idx], *toks)) << rowids[idx];
      auto other = table.tok->tokens(texts[idx] + " zebra");
      ASSERT_TRUE(other);
      EXPECT_FALSE(bulk.holds(rowids[idx], *other)) << rowids[idx];
    }

    // Three rounds of replacing, removing and adding rows; the second removes most rows, so
    // the rows' token lists are packed again and tokens whose every row went are dropped.
    std::int64_t next_rowid = c.sparse_rowids ? (std::int64_t{1} << 41) : 100000;
    for (int round = 0; round < 3; ++round) {
      const int changes = round == 1 ? 900 : 150;
      for (int k = 0; k < changes; ++k) {
        const std::size_t at = std::uniform_int_distribution<std::size_t>(0, rowids.size() - 1)(rng);
        const std::int64_t rowid = rowids[at];
        const int what = round == 1 ? 0 : k % 3;
        if (what == 0) {
          auto del = table.conn.prepare("DELETE FROM t WHERE rowid = ?1");
          ASSERT_TRUE(del);
          del->bind(1, rowid);
          ASSERT_TRUE(del->exec());
          incremental.erase(rowid);
          bulk.erase(rowid);
        } else {
          const std::int64_t target = what == 1 ? rowid : next_rowid++;
          const std::string text = random_text(rng, 1, 10);
          put_row(table.conn, *table.tok, incremental, target, text);
          auto toks = table.tok->tokens(text);
          ASSERT_TRUE(toks);
          bulk.put(target, *toks);
          if (what == 2) rowids.push_back(target);
        }
      }
      SCOPED_TRACE(round);
      expect_both_equal_fts5(rng);
    }
  }
}

TEST(TextPostings, QuotedTermsThatAreNotOneTokenAreLeftToFts5) {
  auto conn = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(conn);
  auto tok = UnicodeTokenizer::open(*conn);
  ASSERT_TRUE(tok);
  for (const char* expr : {"\"O'Connell's\"", "\"co-op\"*", "\"...\"", "\"\"", "\"two words\" OR \"a\""}) {
    SCOPED_TRACE(expr);
    auto shape = parse_match_shape(expr);
    ASSERT_TRUE(shape);
    EXPECT_FALSE(tokenize_terms(**tok, *shape));
  }
  auto folded = (*tok)->tokens("CAFÉ Straße Über", true);
  ASSERT_TRUE(folded);
  EXPECT_EQ(*folded, (std::vector<std::string>{"cafe", "stra\u00dfe", "uber"}))
      << "case folded and diacritics removed, as the table's tokenizer does";
}

// Rows far longer than any the scoring precomputes a length term for, beside short ones, and
// one set of output vectors reused from a broad expression to narrow ones (as the lane's
// per-thread storage is): each answer equals FTS5's and carries nothing of the one before.
TEST(TextPostings, LongRowsAndReusedOutputsEqualFts5) {
  Fts5Table table = fts5_table();
  TextPostings postings;
  std::mt19937 rng(4099);
  for (std::int64_t rowid = 1; rowid <= 60; ++rowid) {
    // Every fifth row runs to 4,000-9,000 tokens, across the length table's end.
    put_row(table.conn, *table.tok, postings, rowid,
            rowid % 5 == 0 ? random_text(rng, 4000, 9000) : random_text(rng, 1, 12));
  }
  std::vector<RankedRow> rows;
  std::vector<std::uint8_t> in_every_group;
  std::vector<std::vector<RankedRow>> alone;
  const std::vector<std::string> exprs = {
      "(\"meeting\" OR \"meet\"*) OR \"plan\"* OR \"nation\"* OR \"river\" OR \"budget\"",
      "\"zebra\" AND \"quick\"", "\"zzz\"", "\"went\"", "\"plan\"* AND \"river\" AND \"2024\""};
  for (const bool force_sparse : {false, true}) {
    postings.force_sparse_for_test(force_sparse);
    for (const std::string& expr : exprs) expect_answers_of_fts5(table, postings, expr, rows, in_every_group, alone);
  }
}

// Prefix terms at the token table's first and last tokens, above and below every token, over
// an empty stretch in the middle, and over hundreds of tokens (each in one row, several in
// many, so rows meet the prefix through several tokens): each answer equals FTS5's, through
// both evaluation paths, for the expression and for its groups under either operator.
TEST(TextPostings, PrefixTermsAcrossTheTokenTableEqualFts5) {
  Fts5Table table = fts5_table();
  TextPostings postings;
  // U+10FFFD (private use, a token character) is the largest token unicode61 gives.
  const std::string last = "\xf4\x8f\xbf\xbd";
  std::mt19937 rng(131);
  std::int64_t rowid = 0;
  auto add = [&](const std::string& text) { put_row(table.conn, *table.tok, postings, ++rowid, text); };
  add("0 00 alpha");
  add("000 zebra " + last);
  add(last + last + " alpha zebra");
  for (int idx = 0; idx < 600; ++idx) {
    std::string text = fmt::format("pre{} word{}", idx, idx % 7);
    if (idx % 3 == 0) text += fmt::format(" pre{} pre{}", (idx * 7) % 600, (idx * 13) % 600);
    if (idx % 50 == 0) text += " " + random_text(rng, 1, 6);
    add(text);
  }
  const std::vector<std::string> exprs = {
      "\"0\"*",                          // the table's first token
      "\"00\"* OR \"alpha\"",            // a prefix that is also a token
      "\"" + last + "\"*",               // the last tokens
      "\"" + last + last + "\"*",        // the very last token alone
      "\"" + last + last + last + "\"*", // above every token
      "\"prf\"* OR \"prd\"*",            // empty stretches between tokens
      "\"pre\"*",                        // every one of the 600
      "\"pre1\"* AND \"word3\"",         // a sub-range of them
      "(\"pre5\"* OR \"pre\"*) AND (\"word\"* OR \"0\"*)",
      "\"zebra\"* AND \"" + last + "\"*",
      // a prefix met again, in another group and in the same one (its rows counted each time)
      "(\"pre5\"* OR \"pre\"*) OR \"word3\" OR (\"pre1\"* OR \"pre5\"*) OR \"pre\"*",
      "(\"pre1\"* OR \"pre1\"*) AND \"word\"* AND (\"word3\" OR \"pre1\"*)",
  };
  for (const bool force_sparse : {false, true}) {
    SCOPED_TRACE(force_sparse ? "sorted path" : "dense path");
    postings.force_sparse_for_test(force_sparse);
    for (const std::size_t block : kBlockRowsForTest) {
      SCOPED_TRACE(block);
      const BlockScoring blocks(block);
      for (const std::string& expr : exprs) {
        std::vector<RankedRow> rows;
        std::vector<std::uint8_t> in_every_group;
        std::vector<std::vector<RankedRow>> alone;
        expect_answers_of_fts5(table, postings, expr, rows, in_every_group, alone);
      }
    }
  }
  const auto every = parse_match_shape("\"pre\"*");
  ASSERT_TRUE(every);
  EXPECT_EQ(postings.match(*every).size(), 600U);
}

// A prefix ends where its last bytes are 0xff: the range runs past every token that extends
// it and stops before the next byte value, and a prefix of 0xff bytes alone runs to the end.
// Tokens of raw bytes (no tokenizer gives these), so the rows are counted here directly.
TEST(TextPostings, PrefixOfHighBytesStopsAtItsSuccessor) {
  TextPostings postings;
  const std::vector<std::pair<std::int64_t, std::string>> tokens = {
      {1, "a\xfe"}, {2, "a\xff"}, {3, "a\xff\xff"}, {4, "a\xff\x01"}, {5, "b"}, {6, "\xff"}, {7, "\xff\xff\x10"}};
  for (const auto& [rowid, token] : tokens) postings.put(rowid, {token});
  struct Case {
    std::string prefix;
    std::vector<std::int64_t> rows;
  };
  const Case cases[] = {
      {"a", {1, 2, 3, 4}}, {"a\xff", {2, 3, 4}}, {"a\xff\xff", {3}}, {"a\xfe", {1}},
      {"\xff", {6, 7}},    {"\xff\xff", {7}},    {"\xff\xff\xff", {}}, {"", {1, 2, 3, 4, 5, 6, 7}},
  };
  for (const bool force_sparse : {false, true}) {
    postings.force_sparse_for_test(force_sparse);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::PrintToString(c.prefix));
      const MatchShape shape{false, {{MatchTerm{c.prefix, true}}}};
      std::vector<std::int64_t> got;
      for (const RankedRow& r : postings.match(shape)) got.push_back(r.rowid);
      EXPECT_EQ(got, c.rows);
    }
  }
}

// An expression of more groups than a row's group count can hold in the compact scratch is
// still counted exactly: every row holding the term matched each of the 70,000 groups.
TEST(TextPostings, MoreGroupsThanTheCompactCountHolds) {
  TextPostings postings;
  postings.put(1, {"alpha", "beta"});
  postings.put(2, {"beta"});
  postings.put(3, {"alpha"});
  MatchShape shape;
  shape.all_groups = true;
  shape.groups.assign(70000, {MatchTerm{"alpha", false}});
  std::vector<std::uint8_t> in_every_group;
  const auto any = postings.match_any(shape, in_every_group);
  ASSERT_EQ(any.size(), 2U);
  EXPECT_EQ(any[0].rowid, 1);
  EXPECT_EQ(any[1].rowid, 3);
  EXPECT_EQ(in_every_group, (std::vector<std::uint8_t>{1, 1}));
  const auto all = postings.match(shape);
  ASSERT_EQ(all.size(), 2U);
  EXPECT_EQ(all[0].rank, any[0].rank);
  EXPECT_LT(all[0].rank, 0.0);
}

// ---------------------------------------------------------------------------------------------
// The engine's mirror of memories_fts.

RecordInput memory(const std::string& text, const std::string& type = "episodic") {
  RecordInput in;
  in.text = text;
  in.embedding = std::vector<float>(8, 0.25f);
  in.memory_type = type;
  return in;
}

// No background workers here: every hundred writes the delta is drained and folded as they
// would do it.
std::string add_memory(VelmoraDB& e, const RecordInput& in) {
  thread_local int written = 0;
  if (++written % 100 == 0) {
    EXPECT_TRUE(drain_pending_ops(e, 1000));
    EXPECT_TRUE(e.current_search_state()->index->compact());
  }
  auto rid = record_with_idempotency(e, in);
  EXPECT_TRUE(rid) << rid.error().message;
  return rid ? *rid : std::string();
}

// While it lives, the mirror's build gives each of its threads this many rows, so that a small
// store is built on several threads.
struct SplitTextBuild {
  explicit SplitTextBuild(std::size_t rows_per_thread) { split_text_build_for_test(rows_per_thread); }
  ~SplitTextBuild() { split_text_build_for_test(0); }
  SplitTextBuild(const SplitTextBuild&) = delete;
  SplitTextBuild& operator=(const SplitTextBuild&) = delete;
};

// Every expression answered by the mirror equals FTS5's answer on the same store.
void expect_mirror_equals_fts5(VelmoraDB& e, const std::vector<std::string>& exprs) {
  ASSERT_EQ(e.text_index.state(), TextIndex::State::Ready);
  std::size_t with_rows = 0;
  for (const std::string& expr : exprs) {
    SCOPED_TRACE(expr);
    auto got = e.text_index.match(expr);
    ASSERT_TRUE(got.has_value()) << "an expression of the lane's shape is answered";
    std::vector<RankedRow> want;
    {
      auto conn = e.read_conn();
      want = fts5_rows(*conn, "memories_fts", expr);
    }
    with_rows += want.empty() ? 0 : 1;
    expect_same_rows(*got, want);
  }
  EXPECT_GT(with_rows, 0U);
  auto conn = e.read_conn();
  auto docs = query_int(*conn, "SELECT count(*) FROM memories_fts_docsize");
  ASSERT_TRUE(docs && *docs);
  EXPECT_EQ(e.text_index.totals().rows, static_cast<std::uint64_t>(**docs));
}

TEST(TextIndex, FollowsEveryWriteOfTheStoreAndNoRolledBackOne) {
  EngineRef e = open_memory_engine(8);
  std::mt19937 rng(20261215);
  std::vector<std::string> rids;
  for (int idx = 0; idx < 150; ++idx) rids.push_back(add_memory(*e, memory(random_text(rng, 1, 10))));
  EXPECT_EQ(e->text_index.state(), TextIndex::State::Unbuilt);
  EXPECT_FALSE(e->text_index.match("\"plan\"").has_value()) << "until it is built the lane reads FTS5";
  build_text_index(*e);
  const auto exprs = lane_expressions(rng, 40);
  expect_mirror_equals_fts5(*e, exprs);

  // New records, a batch of them in one transaction, forgotten ones, non-active ones and
  // changed texts.
  for (int idx = 0; idx < 30; ++idx) rids.push_back(add_memory(*e, memory(random_text(rng, 1, 10), "semantic")));
  {
    auto w = e->lock_writer();
    ASSERT_TRUE(w->exec("BEGIN"));
    for (int idx = 0; idx < 20; ++idx) {
      auto st = w->prepare("UPDATE memories SET text = ?1 WHERE rowid = ?2");
      ASSERT_TRUE(st);
      st->bind(1, random_text(rng, 2, 8)).bind(2, std::int64_t{idx * 5 + 1});
      ASSERT_TRUE(st->exec());
    }
    ASSERT_TRUE(w->exec("COMMIT"));
  }
  for (int idx = 0; idx < 10; ++idx) ASSERT_TRUE(forget(*e, rids[static_cast<std::size_t>(idx * 7)]));
  {
    auto w = e->lock_writer();
    ASSERT_TRUE(w->exec("UPDATE memories SET consolidation_status = 'consolidated' WHERE rowid % 11 = 0"));
    ASSERT_TRUE(w->exec("UPDATE memories SET text = '' WHERE rowid = 3"));  // a row of no tokens
  }
  expect_mirror_equals_fts5(*e, exprs);

  // A rolled-back write changes nothing, a savepoint rolled back inside a committed one
  // neither.
  const auto before = e->text_index.match("\"rollbackword\"");
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->empty());
  {
    auto w = e->lock_writer();
    ASSERT_TRUE(w->exec("BEGIN; UPDATE memories SET text = 'rollbackword' WHERE rowid = 5; ROLLBACK;"));
    ASSERT_TRUE(w->exec("BEGIN; SAVEPOINT s; UPDATE memories SET text = 'rollbackword' WHERE rowid = 6; "
                        "ROLLBACK TO s; RELEASE s; UPDATE memories SET text = 'committedword' WHERE rowid = 7; "
                        "COMMIT;"));
  }
  auto after = e->text_index.match("\"rollbackword\"");
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
  auto committed = e->text_index.match("\"committedword\"");
  ASSERT_TRUE(committed);
  ASSERT_EQ(committed->size(), 1U);
  EXPECT_EQ(committed->front().rowid, 7);
  expect_mirror_equals_fts5(*e, exprs);

  // A direct FTS5 command the mirror cannot follow from memories turns it off; the lane then
  // reads FTS5 again.
  {
    auto w = e->lock_writer();
    ASSERT_TRUE(w->exec("INSERT INTO memories_fts(memories_fts, rowid, text) SELECT 'delete', rowid, text FROM "
                        "memories WHERE rowid = 8"));
  }
  EXPECT_EQ(e->text_index.state(), TextIndex::State::Ready) << "row 8 dropped by FTS5 and by the mirror alike";
  expect_mirror_equals_fts5(*e, exprs);
  {
    auto w = e->lock_writer();
    std::string wrong;  // more tokens than any seeded text has, so the totals cannot agree
    for (int idx = 0; idx < 60; ++idx) wrong += "wrong ";
    auto st = w->prepare("INSERT INTO memories_fts(memories_fts, rowid, text) VALUES ('delete', 9, ?1)");
    ASSERT_TRUE(st);
    st->bind(1, wrong);
    ASSERT_TRUE(st->exec());
  }
  EXPECT_EQ(e->text_index.state(), TextIndex::State::Off);
  EXPECT_FALSE(e->text_index.match("\"plan\"").has_value());
}

// Reinforcement changes three columns of the served rows and never their text, so it leaves
// the mirror nothing to read again; a write of a text in the same store still is read again,
// and the mirror stays equal to FTS5 throughout.
TEST(TextIndex, ReinforcementLeavesNothingToReadAgain) {
  EngineRef e = open_memory_engine(8);
  std::mt19937 rng(20261216);
  std::vector<std::string> rids;
  for (int idx = 0; idx < 60; ++idx) rids.push_back(add_memory(*e, memory(random_text(rng, 1, 10))));
  build_text_index(*e);
  const auto exprs = lane_expressions(rng, 20);
  expect_mirror_equals_fts5(*e, exprs);

  const std::uint64_t before = e->text_index.rows_reread_for_test();
  const std::vector<std::string> served(rids.begin(), rids.begin() + 10);
  for (const Status& st : reinforce_recalled_all(*e, served)) ASSERT_TRUE(st) << st.error().message;
  ASSERT_TRUE(reinforce_recalled(*e, rids[20]));
  EXPECT_EQ(e->text_index.rows_reread_for_test(), before);
  {
    auto w = e->lock_writer();
    auto reinforced = query_int(*w, "SELECT COUNT(*) FROM memories WHERE access_count = 1");
    ASSERT_TRUE(reinforced && *reinforced);
    EXPECT_EQ(**reinforced, 11);
    // Any other write of a memories row is still followed, whether or not its text changed.
    ASSERT_TRUE(w->exec("UPDATE memories SET importance = 0.9 WHERE rowid = 2"));
  }
  EXPECT_EQ(e->text_index.rows_reread_for_test(), before + 1);
  {
    auto w = e->lock_writer();
    ASSERT_TRUE(w->exec("UPDATE memories SET text = 'reinforcedword' WHERE rowid = 3"));
  }
  EXPECT_EQ(e->text_index.rows_reread_for_test(), before + 2);
  auto changed = e->text_index.match("\"reinforcedword\"");
  ASSERT_TRUE(changed);
  ASSERT_EQ(changed->size(), 1U);
  expect_mirror_equals_fts5(*e, exprs);
}

// The full-text readers name their matches by rowid: the rows stored before an open are known
// by rowid from the open on, and the rows a commit adds from that commit on, so that no early
// recall reads rids for the matches it meets.
TEST(TextIndex, RowidsOfStoredAndNewRowsAreKnownWithoutARead) {
  testing_support::TempDir dir;
  const std::string path = dir.file("store.db");
  std::mt19937 rng(7);
  using Pairs = std::vector<std::pair<std::int64_t, std::string>>;
  auto stored_rows = [](VelmoraDB& e) {
    Pairs out;
    auto conn = e.read_conn();
    auto st = conn->prepare("SELECT rowid, rid FROM memories ORDER BY rowid");
    EXPECT_TRUE(st);
    if (!st) return out;
    for (;;) {
      auto row = st->step();
      EXPECT_TRUE(row) << row.error().message;
      if (!row || !*row) break;
      out.emplace_back(st->int64(0), st->text(1));
    }
    return out;
  };
  auto known = [](VelmoraDB& e, const Pairs& rows) {
    std::vector<std::int64_t> rowids;
    std::vector<std::string> want;
    for (const auto& [rowid, rid] : rows) {
      rowids.push_back(rowid);
      want.push_back(rid);
    }
    return e.meta_cache.rids_of_rowids(rowids) == want;
  };
  {
    EngineRef e = testing_support::open_engine_for_test(path, 8);
    for (int idx = 0; idx < 40; ++idx) add_memory(*e, memory(random_text(rng, 1, 10)));
    ASSERT_TRUE(close_engine(e));
  }
  EngineRef e = testing_support::open_engine_for_test(path, 8);
  const Pairs before = stored_rows(*e);
  ASSERT_EQ(before.size(), 40U);
  EXPECT_TRUE(known(*e, before)) << "noted at the open";
  build_text_index(*e);
  ASSERT_EQ(e->text_index.state(), TextIndex::State::Ready);
  for (int idx = 0; idx < 5; ++idx) add_memory(*e, memory(random_text(rng, 1, 10)));
  const Pairs after = stored_rows(*e);
  ASSERT_EQ(after.size(), 45U);
  EXPECT_TRUE(known(*e, Pairs(after.begin() + 40, after.end()))) << "noted by the commit that added them";
}

TEST(TextIndex, WritesDuringTheBuildAreCaughtUp) {
  const SplitTextBuild split(300);  // the build on several threads, beside the writer
  testing_support::TempDir dir;
  EngineRef e = testing_support::open_engine_for_test(dir.file("store.db"), 8);
  std::mt19937 rng(5);
  for (int idx = 0; idx < 2000; ++idx) add_memory(*e, memory(random_text(rng, 3, 12)));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::mt19937 wrng(6);
    while (!done.load()) add_memory(*e, memory(random_text(wrng, 1, 6)));
  });
  build_text_index(*e);
  done.store(true);
  writer.join();
  expect_mirror_equals_fts5(*e, lane_expressions(rng, 30));
}

// A build split over several threads (each with a tokenizer of its own) answers as FTS5,
// also after the writes that follow it: updates of texts, forgets and new records.
TEST(TextIndex, BuiltOnSeveralThreadsFollowsLaterWrites) {
  const SplitTextBuild split(150);
  testing_support::TempDir dir;
  EngineRef e = testing_support::open_engine_for_test(dir.file("store.db"), 8);
  std::mt19937 rng(17);
  std::vector<std::string> rids;
  for (int idx = 0; idx < 700; ++idx) rids.push_back(add_memory(*e, memory(random_text(rng, 1, 12))));
  build_text_index(*e);
  expect_mirror_equals_fts5(*e, lane_expressions(rng, 30));
  for (int idx = 0; idx < 120; ++idx) {
    const std::string& rid = rids[std::uniform_int_distribution<std::size_t>(0, rids.size() - 1)(rng)];
    if (idx % 2 == 0) {
      auto w = e->lock_writer();
      auto st = w.conn().prepare("UPDATE memories SET text = ?1 WHERE rid = ?2");
      ASSERT_TRUE(st);
      st->bind(1, random_text(rng, 1, 9)).bind(2, rid);
      ASSERT_TRUE(st->exec());
    } else {
      (void)forget(*e, rid);
    }
    add_memory(*e, memory(random_text(rng, 2, 8)));
  }
  expect_mirror_equals_fts5(*e, lane_expressions(rng, 30));
}

// The build reads the texts in chunks and frees each once its rows are tokenized; its parts
// begin and end anywhere in a chunk. However chunks and parts fall (parts inside one chunk,
// parts across several, chunks of one row, a chunk longer than the store), the mirror answers
// as FTS5 does, rows with an empty text and rows FTS5 does not hold included.
TEST(TextIndex, BuiltFromChunkedTextsWhereverThePartsFall) {
  struct ChunkRows {
    explicit ChunkRows(std::size_t rows) { chunk_text_rows_for_test(rows); }
    ~ChunkRows() { chunk_text_rows_for_test(0); }
    ChunkRows(const ChunkRows&) = delete;
    ChunkRows& operator=(const ChunkRows&) = delete;
  };
  struct Case {
    std::size_t chunk_rows, rows_per_thread;
  };
  testing_support::TempDir dir;
  std::mt19937 rng(55);
  {
    EngineRef e = testing_support::open_engine_for_test(dir.file("store.db"), 8);
    for (int idx = 0; idx < 601; ++idx) add_memory(*e, memory(random_text(rng, 1, 12)));
    auto w = e->lock_writer();
    // A row whose text is empty, and one that FTS5 does not hold (its docsize row gone as if
    // written with the full-text triggers dropped): the totals check still agrees with FTS5.
    ASSERT_TRUE(w.conn().exec("UPDATE memories SET text = '' WHERE rowid = 7"));
    ASSERT_TRUE(w.conn().exec(
        "INSERT INTO memories_fts(memories_fts, rowid, text) SELECT 'delete', rowid, text FROM memories WHERE rowid = 300"));
  }
  for (const Case c : {Case{64, 150}, Case{100, 150}, Case{1, 150}, Case{7, 599}, Case{5000, 150}, Case{64, 0}}) {
    SCOPED_TRACE(testing::Message() << "chunks of " << c.chunk_rows << ", parts of " << c.rows_per_thread);
    const ChunkRows chunks(c.chunk_rows);
    const SplitTextBuild split(c.rows_per_thread);
    EngineRef e = testing_support::open_engine_for_test(dir.file("store.db"), 8);
    build_text_index(*e);
    expect_mirror_equals_fts5(*e, lane_expressions(rng, 25));
  }
}

// The background workers build the mirror (the compactor, before its first turn), and a set
// of workers started again finds it built and keeps it.
TEST(TextIndex, BuiltByTheBackgroundWorkers) {
  testing_support::TempDir dir;
  EngineRef e = testing_support::open_engine_for_test(dir.file("store.db"), 8);
  std::mt19937 rng(3);
  for (int idx = 0; idx < 50; ++idx) add_memory(*e, memory(random_text(rng, 1, 6)));
  auto ready_within_10s = [&] {
    for (int tick = 0; tick < 2000 && e->text_index.state() != TextIndex::State::Ready; ++tick)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return e->text_index.state() == TextIndex::State::Ready;
  };
  {
    BackgroundWorkers w = start_background_workers(e, 1);
    ASSERT_TRUE(ready_within_10s());
  }
  BackgroundWorkers again = start_background_workers(e, 1);
  add_memory(*e, memory("zebra crossing"));
  EXPECT_EQ(e->text_index.state(), TextIndex::State::Ready);
  expect_mirror_equals_fts5(*e, {"\"zebra\"", "\"cross\"*"});
}

// A change the update hook cannot note (out of memory inside SQLite's step) never leaves the
// hook as an exception: the write stands, and the mirror, which no longer knows every changed
// row, turns Off, so the lane reads FTS5 and still finds the new record.
TEST(TextIndex, AChangeTheHookCannotNoteTurnsTheMirrorOff) {
  EngineRef e = open_memory_engine(8);
  add_memory(*e, memory("budget meeting"));
  build_text_index(*e);
  ASSERT_EQ(e->text_index.state(), TextIndex::State::Ready);
  struct FailNotes {
    FailNotes() { fail_text_notes_for_test(true); }
    ~FailNotes() { fail_text_notes_for_test(false); }
  };
  std::string rid;
  {
    FailNotes failing;
    rid = add_memory(*e, memory("zebra crossing"));
  }
  EXPECT_FALSE(rid.empty());
  EXPECT_EQ(e->text_index.state(), TextIndex::State::Off);
  auto w = e->lock_writer();
  EXPECT_EQ(fts5_rows(*w, "memories_fts", "\"zebra\"").size(), 1U) << "FTS5 has the write";
}

TEST(TextIndex, NotBuiltOnAnEncryptedStore) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t idx = 0; idx < key.size(); ++idx) key[idx] = static_cast<std::uint8_t>(idx + 1);
  EngineRef e = open_memory_engine(8, testing_support::MasterKey(key));
  add_memory(*e, memory("budget meeting"));
  build_text_index(*e);
  EXPECT_EQ(e->text_index.state(), TextIndex::State::Off);
}

// Readers match while a writer records, changes and forgets; afterwards the mirror equals
// FTS5. Run under the thread sanitizer too.
TEST(TextIndexStress, ReadersWhileAWriterRecordsAndForgets) {
  testing_support::TempDir dir;
  EngineRef e = testing_support::open_engine_for_test(dir.file("store.db"), 8);
  std::mt19937 rng(9);
  std::vector<std::string> rids;
  for (int idx = 0; idx < 300; ++idx) rids.push_back(add_memory(*e, memory(random_text(rng, 2, 10))));
  build_text_index(*e);
  ASSERT_EQ(e->text_index.state(), TextIndex::State::Ready);
  const auto exprs = lane_expressions(rng, 20);
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> answered{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      std::size_t idx = static_cast<std::size_t>(r);
      while (!done.load()) {
        auto rows = e->text_index.match(exprs[idx++ % exprs.size()]);
        if (rows) answered.fetch_add(1);
        for (std::size_t pos = 1; rows && pos < rows->size(); ++pos)
          ASSERT_LT((*rows)[pos - 1].rowid, (*rows)[pos].rowid);
      }
    });
  }
  std::mt19937 wrng(10);
  for (int idx = 0; idx < 200; ++idx) {
    rids.push_back(add_memory(*e, memory(random_text(wrng, 1, 8))));
    if (idx % 4 == 0) {
      ASSERT_TRUE(forget(*e, rids[static_cast<std::size_t>(idx)]));
    }
    if (idx % 9 == 0) {
      auto w = e->lock_writer();
      auto st = w->prepare("UPDATE memories SET text = ?1 WHERE rid = ?2");
      ASSERT_TRUE(st);
      st->bind(1, random_text(wrng, 1, 5)).bind(2, rids[static_cast<std::size_t>(idx + 1)]);
      ASSERT_TRUE(st->exec());
    }
  }
  done.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_GT(answered.load(), 0U);
  expect_mirror_equals_fts5(*e, exprs);
}

}  // namespace
}  // namespace velmoradb
