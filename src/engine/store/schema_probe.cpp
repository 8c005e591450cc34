#include "engine/store/schema_probe.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/store/schema_internal.hpp"

namespace velmoradb {
namespace {

using namespace schema_text;

// One token of a migration statement as the schema checks read it. String literals are kept
// apart so that a word inside one is never taken for a keyword or a table name.
struct Token {
  enum class Kind : std::uint8_t { Word, Literal, Punct };
  Kind kind;
  std::string text;  // a quoted identifier without its quotes
};

std::vector<Token> tokenize(std::string_view sql) {
  std::vector<Token> out;
  std::size_t pos = 0;
  while (pos < sql.size()) {
    const char c = sql[pos];
    if (is_space(c)) {
      ++pos;
    } else if (c == '\'' || c == '"' || c == '`') {
      std::string body;
      std::size_t end = pos + 1;
      while (end < sql.size()) {
        if (sql[end] == c) {
          if (end + 1 < sql.size() && sql[end + 1] == c) {
            body.push_back(c);
            end += 2;
            continue;
          }
          break;
        }
        body.push_back(sql[end++]);
      }
      out.push_back({c == '\'' ? Token::Kind::Literal : Token::Kind::Word, std::move(body)});
      pos = end + 1;
    } else if (c == '[') {
      std::size_t close = sql.find(']', pos);
      if (close == std::string_view::npos) close = sql.size();
      out.push_back({Token::Kind::Word, std::string(sql.substr(pos + 1, close - pos - 1))});
      pos = close + 1;
    } else if (is_word_char(c)) {
      std::size_t end = pos;
      while (end < sql.size() && is_word_char(sql[end])) ++end;
      out.push_back({Token::Kind::Word, std::string(sql.substr(pos, end - pos))});
      pos = end;
    } else {
      out.push_back({Token::Kind::Punct, std::string(1, c)});
      ++pos;
    }
  }
  return out;
}

// Reads tokens front to back; every accessor is safe past the end.
class TokenCursor {
 public:
  explicit TokenCursor(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}
  [[nodiscard]] bool at_end() const { return pos_ >= tokens_.size(); }
  [[nodiscard]] bool is_word(std::string_view keyword, std::size_t ahead = 0) const {
    const std::size_t idx = pos_ + ahead;
    return idx < tokens_.size() && tokens_[idx].kind == Token::Kind::Word && iequals(tokens_[idx].text, keyword);
  }
  [[nodiscard]] bool is_punct(char p, std::size_t ahead = 0) const {
    const std::size_t idx = pos_ + ahead;
    return idx < tokens_.size() && tokens_[idx].kind == Token::Kind::Punct && tokens_[idx].text[0] == p;
  }
  bool accept(std::string_view keyword) {
    if (!is_word(keyword)) return false;
    ++pos_;
    return true;
  }
  void skip() { ++pos_; }
  // An object name, optionally qualified by its schema ("temp.name").
  std::optional<std::string> name() {
    if (at_end() || tokens_[pos_].kind != Token::Kind::Word) return std::nullopt;
    std::string out = tokens_[pos_++].text;
    if (is_punct('.') && pos_ + 1 < tokens_.size() && tokens_[pos_ + 1].kind == Token::Kind::Word) {
      out += "." + tokens_[pos_ + 1].text;
      pos_ += 2;
    }
    return out;
  }
  // Moves past the next occurrence of `keyword`; false when there is none.
  bool seek(std::string_view keyword) {
    while (!at_end()) {
      if (accept(keyword)) return true;
      ++pos_;
    }
    return false;
  }

 private:
  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
};

// "temp.x" as {"temp", "x"}; a name without a schema as {"", name}.
std::pair<std::string_view, std::string_view> split_qualified(std::string_view qualified) {
  const std::size_t dot = qualified.find('.');
  if (dot == std::string_view::npos) return {{}, qualified};
  return {qualified.substr(0, dot), qualified.substr(dot + 1)};
}

Result<bool> alter_in_effect(SchemaProbe& probe, TokenCursor& cur) {
  auto table = cur.name();
  if (!table) return false;
  auto is_table = probe.is_table(*table);
  if (!is_table) return fail(is_table.error());
  // No table of that name (absent, or a view since a later migration replaced it): the change
  // belongs to a shape this store has already left, and the base schema builds the current one.
  if (!*is_table) return true;
  if (cur.accept("ADD")) {
    cur.accept("COLUMN");
    auto column = cur.name();
    if (!column) return false;
    return probe.has_column(*table, *column);
  }
  if (!cur.accept("RENAME")) return false;
  if (cur.accept("TO")) {
    auto target = cur.name();
    if (!target) return false;
    auto type = probe.object_type(*target);
    if (!type) return fail(type.error());
    return type->has_value();
  }
  cur.accept("COLUMN");
  auto from = cur.name();
  if (!from || !cur.accept("TO")) return false;
  auto to = cur.name();
  if (!to) return false;
  auto has_from = probe.has_column(*table, *from);
  if (!has_from) return fail(has_from.error());
  auto has_to = probe.has_column(*table, *to);
  if (!has_to) return fail(has_to.error());
  return !*has_from && *has_to;
}

Result<bool> create_in_effect(SchemaProbe& probe, TokenCursor& cur) {
  while (cur.accept("UNIQUE") || cur.accept("TEMP") || cur.accept("TEMPORARY") || cur.accept("VIRTUAL")) {
  }
  const bool on_trigger = cur.is_word("TRIGGER");
  const bool on_table = cur.is_word("INDEX") || on_trigger;
  if (!(cur.accept("TABLE") || cur.accept("INDEX") || cur.accept("VIEW") || cur.accept("TRIGGER"))) return false;
  if (cur.accept("IF")) {
    cur.accept("NOT");
    cur.accept("EXISTS");
  }
  auto name = cur.name();
  if (!name) return false;
  auto type = probe.object_type(*name);
  if (!type) return fail(type.error());
  if (type->has_value()) return true;
  // An index or trigger on a table this store does not have: the base schema creates the
  // table with it.
  if (!on_table || !cur.seek("ON")) return false;
  auto table = cur.name();
  if (!table) return false;
  auto table_type = probe.object_type(*table);
  if (!table_type) return fail(table_type.error());
  // An index on what is now a view: a later migration replaced the table it was made for, and
  // the view's own rows are indexed where they are stored.
  if (!on_trigger && *table_type == "view") return true;
  return !table_type->has_value();
}

// A data statement that reads or writes a table this store does not have has nothing to carry:
// the base schema creates that table empty. Its tables are the names after INTO, UPDATE, FROM
// and JOIN (a name followed by "(" after FROM or JOIN is a table-valued function).
Result<bool> data_statement_in_effect(SchemaProbe& probe, TokenCursor& cur) {
  while (!cur.at_end()) {
    const bool after_into = cur.is_word("INTO");
    const bool after_update = cur.is_word("UPDATE");
    if (!(after_into || after_update || cur.is_word("FROM") || cur.is_word("JOIN"))) {
      cur.skip();
      continue;
    }
    cur.skip();
    if (after_update && cur.is_word("OR")) {
      cur.skip();
      cur.skip();
    }
    std::optional<std::string> table = cur.name();
    if (!table) continue;
    if (!after_into && cur.is_punct('(')) continue;
    auto type = probe.object_type(*table);
    if (!type) return fail(type.error());
    if (!type->has_value()) return true;
  }
  return false;
}

}  // namespace

Result<std::optional<std::string>> SchemaProbe::object_type(std::string_view qualified) {
  auto [schema, name] = split_qualified(qualified);
  const char* sql =
      iequals(schema, "temp")   ? "SELECT type FROM sqlite_temp_master WHERE name = ?1 COLLATE NOCASE"
      : iequals(schema, "main") ? "SELECT type FROM sqlite_master WHERE name = ?1 COLLATE NOCASE"
                                : "SELECT type FROM sqlite_master WHERE name = ?1 COLLATE NOCASE UNION ALL "
                                  "SELECT type FROM sqlite_temp_master WHERE name = ?1 COLLATE NOCASE";
  auto st = conn_.prepare_uncached(sql);
  if (!st) return fail(st.error());
  st->bind(1, name);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>{};
  return std::optional<std::string>{st->text(0)};
}

Result<bool> SchemaProbe::is_table(std::string_view qualified) {
  auto type = object_type(qualified);
  if (!type) return fail(type.error());
  return *type == "table";
}

Result<bool> SchemaProbe::has_column(std::string_view qualified_table, std::string_view column) {
  auto [schema, table] = split_qualified(qualified_table);
  auto st = conn_.prepare_uncached("SELECT COUNT(*) FROM pragma_table_xinfo(?1, ?2) WHERE name = ?3 COLLATE NOCASE");
  if (!st) return fail(st.error());
  st->bind(1, table);
  st->bind(2, schema.empty() ? std::string_view("main") : schema);
  st->bind(3, column);
  auto row = st->step();
  if (!row) return fail(row.error());
  return *row && st->int64(0) > 0;
}

Result<bool> migration_statement_in_effect(Connection& conn, std::string_view statement) {
  SchemaProbe probe(conn);
  TokenCursor cur(tokenize(statement));
  if (cur.accept("ALTER")) {
    if (!cur.accept("TABLE")) return false;
    return alter_in_effect(probe, cur);
  }
  if (cur.accept("CREATE")) return create_in_effect(probe, cur);
  if (cur.accept("DROP")) {
    const bool drops_table = cur.is_word("TABLE");
    if (!(cur.accept("TABLE") || cur.accept("INDEX") || cur.accept("VIEW") || cur.accept("TRIGGER"))) return false;
    if (cur.accept("IF")) cur.accept("EXISTS");
    auto name = cur.name();
    if (!name) return false;
    // Any other object of that name counts: DROP VIEW on a table of the same name is a real
    // fault. A table that is now a view was replaced by a later migration, which dropped it.
    auto type = probe.object_type(*name);
    if (!type) return fail(type.error());
    if (drops_table && *type == "view") return true;
    return !type->has_value();
  }
  if (cur.is_word("INSERT") || cur.is_word("UPDATE") || cur.is_word("DELETE") || cur.is_word("REPLACE"))
    return data_statement_in_effect(probe, cur);
  return false;
}

}  // namespace velmoradb
