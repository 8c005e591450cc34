// The full-text mirror's reading of match expressions, on arbitrary bytes. Invariants: an
// expression it accepts, written out again in the lane's own form, reads back as the same
// shape; evaluating any accepted shape over a small table gives rows in ascending rowid order,
// an AND of groups never more rows than its first group alone, finite ranks, and under OR
// exactly the rows that hold one of its terms (a prefix term: a token starting with it).
#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/full_text/text_index.hpp"
#include "fuzz_support.hpp"

using namespace velmoradb;

namespace {

std::string quoted(const MatchTerm& t) {
  std::string out = "\"";
  for (char c : t.text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  if (t.prefix) out.push_back('*');
  return out;
}

std::string written(const MatchShape& shape) {
  std::string out;
  for (std::size_t g = 0; g < shape.groups.size(); ++g) {
    if (g) out += shape.all_groups ? " AND " : " OR ";
    const auto& terms = shape.groups[g];
    if (terms.size() == 1) {
      out += quoted(terms[0]);
      continue;
    }
    out += "(";
    for (std::size_t t = 0; t < terms.size(); ++t) out += (t ? " OR " : "") + quoted(terms[t]);
    out += ")";
  }
  return out;
}

// The rows of the small table, each row's tokens. Bytes 0xff end some tokens so that prefix
// ranges meet the end of a byte's values.
const std::vector<std::pair<std::int64_t, std::vector<std::string>>>& table_rows() {
  static const std::vector<std::pair<std::int64_t, std::vector<std::string>>> r = {
      {1, {"a", "b", "a"}},       {2, {"b", "c"}},       {7, {"ab", "abc", "\"", "a"}},
      {9, {"a\xff", "\xff\xff"}}, {12, {"\xff", "b\xff\x01"}}, {40, {}}};
  return r;
}

const TextPostings& table() {
  static const TextPostings postings = [] {
    TextPostings p;
    for (const auto& [rowid, tokens] : table_rows()) p.put(rowid, tokens);
    return p;
  }();
  return postings;
}

// Whether the row holds the term: its token, or for a prefix term a token starting with it.
bool holds(const std::vector<std::string>& tokens, const MatchTerm& t) {
  for (const std::string& tok : tokens)
    if (t.prefix ? std::string_view(tok).starts_with(t.text) : tok == t.text) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::string_view text = in.rest();
  const std::optional<MatchShape> shape = parse_match_shape(text);
  if (!shape) return 0;
  FUZZ_CHECK(!shape->groups.empty());
  for (const auto& g : shape->groups) FUZZ_CHECK(!g.empty());
  FUZZ_CHECK(parse_match_shape(written(*shape)) == shape);

  const std::vector<RankedRow> rows = table().match(*shape);
  for (std::size_t pos = 0; pos < rows.size(); ++pos) {
    FUZZ_CHECK(std::isfinite(rows[pos].rank) && rows[pos].rank <= 0.0);
    if (pos > 0) FUZZ_CHECK(rows[pos - 1].rowid < rows[pos].rowid);
  }
  // The rows of the OR of every group are those holding any term, counted row by row.
  MatchShape any{false, shape->groups};
  std::vector<std::int64_t> want;
  for (const auto& [rowid, tokens] : table_rows()) {
    bool hit = false;
    for (const auto& g : shape->groups)
      for (const MatchTerm& t : g) hit = hit || holds(tokens, t);
    if (hit) want.push_back(rowid);
  }
  std::vector<std::int64_t> got;
  for (const RankedRow& r : table().match(any)) got.push_back(r.rowid);
  FUZZ_CHECK(got == want);
  if (shape->all_groups) {
    MatchShape first{false, {shape->groups.front()}};
    FUZZ_CHECK(rows.size() <= table().match(first).size());
  }
  return 0;
}
