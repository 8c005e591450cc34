// The full-text mirror's reading of match expressions, on arbitrary bytes. Invariants: an
// expression it accepts, written out again in the lane's own form, reads back as the same
// shape; evaluating any accepted shape over a small table gives rows in ascending rowid order,
// an AND of groups never more rows than its first group alone, and finite ranks.
#include <cmath>
#include <string>

#include "engine/text_index.hpp"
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

const TextPostings& table() {
  static const TextPostings postings = [] {
    TextPostings p;
    p.put(1, {"a", "b", "a"});
    p.put(2, {"b", "c"});
    p.put(7, {"ab", "abc", "\"", "a"});
    p.put(40, {});
    return p;
  }();
  return postings;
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
  if (shape->all_groups) {
    MatchShape first{false, {shape->groups.front()}};
    FUZZ_CHECK(rows.size() <= table().match(first).size());
  }
  return 0;
}
