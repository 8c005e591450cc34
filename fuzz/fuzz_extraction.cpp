// Knowledge extraction on arbitrary text: entity names, graph matches, relation claims, the
// audit, entity typing and attribute claims. Input: a node count byte, then per node a length
// byte and that many bytes of its name (the graph index the text is matched against), then the
// text. Invariants: names are distinct and shaped as names (single blanks, two alphanumerics, a
// noise name only when it has no letter); graph matches are nodes whose tokens occur in the text
// and are not among the names; claims join two names, once per triple, with the fixed polarity,
// modality and band values; the audit counts what it was given; attribute claims are 1 to 6
// words on each side of "is".
#include <set>
#include <string>
#include <tuple>

#include "base/unicode.hpp"
#include "cognition/attribute_claims.hpp"
#include "fuzz_support.hpp"
#include "knowledge/extraction.hpp"
#include "knowledge/graph_index.hpp"
#include "knowledge/words.hpp"

using namespace velmoradb;

namespace {

std::size_t alnum_chars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    const text::CodePoint cp = text::decode_at(s, pos);
    if (cp.valid && text::is_alnum(cp.c)) ++n;
    pos = cp.end;
  }
  return n;
}

bool one_of(std::string_view v, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed)
    if (v == a) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  GraphIndex graph;
  const std::size_t node_count = in.byte() % 8;
  std::string rest(in.rest());
  std::size_t pos = 0;
  for (std::size_t node_idx = 0; node_idx < node_count && pos < rest.size(); ++node_idx) {
    const std::size_t len = static_cast<unsigned char>(rest[pos++]) % 24;
    const std::string name = rest.substr(pos, len);
    pos += name.size();
    graph_index_node(graph, name, "unknown", 0);
  }
  const std::string_view text = std::string_view(rest).substr(std::min(pos, rest.size()));

  const knowledge::RecordKnowledge k = knowledge::extract_record_knowledge(graph, text);
  std::set<std::string> names(k.names.begin(), k.names.end());
  FUZZ_CHECK(names.size() == k.names.size());
  for (const std::string& n : k.names) {
    FUZZ_CHECK(!n.empty() && n.front() != ' ' && n.back() != ' ');
    FUZZ_CHECK(n.find("  ") == std::string::npos);
    FUZZ_CHECK(alnum_chars(n) >= 2);
    FUZZ_CHECK(knowledge::is_noise_entity_name(n) == !text::has_alpha(n));
    FUZZ_CHECK(one_of(knowledge::classify_entity_type(n), {"tech", "person", "unknown"}));
  }
  const std::vector<std::string> tokens = tokenize_words(text);
  std::set<std::string> matched;
  for (const std::string& m : k.graph_matches) {
    FUZZ_CHECK(graph.name_to_node.contains(m));
    FUZZ_CHECK(!names.contains(m));
    FUZZ_CHECK(contains_token_phrase(m, tokens));
    FUZZ_CHECK(matched.insert(m).second);
  }
  for (const std::string& node : graph.names) {
    if (!names.contains(node) && contains_token_phrase(node, tokens)) FUZZ_CHECK(matched.contains(node));
  }
  std::set<std::tuple<std::string, std::string, std::string>> triples;
  for (const knowledge::ExtractedClaim& c : k.claims) {
    FUZZ_CHECK(names.contains(c.src) && names.contains(c.dst));
    FUZZ_CHECK(c.polarity == 1 || c.polarity == -1);
    FUZZ_CHECK(c.modality == "asserted" || c.modality == "reported");
    FUZZ_CHECK(c.confidence_band == "medium");
    FUZZ_CHECK(triples.insert({c.src, c.rel_type, c.dst}).second);
    const auto [src_type, dst_type] = knowledge::infer_endpoint_types(c.src, c.dst, c.rel_type);
    FUZZ_CHECK(!src_type.empty() && !dst_type.empty());
  }
  FUZZ_CHECK(k.audit.has_value());
  FUZZ_CHECK(k.audit->entity_count == k.names.size());
  FUZZ_CHECK(k.audit->sentence_count >= 1);
  FUZZ_CHECK(k.audit->char_length <= text.size());

  for (const cognition::AttributeClaim& a : cognition::extract_attribute_claims(text)) {
    FUZZ_CHECK(a.predicate == "is");
    const std::size_t subject_words = text::space_pieces(a.subject).size();
    const std::size_t value_words = text::space_pieces(a.value).size();
    FUZZ_CHECK(subject_words >= 1 && subject_words <= 6 && text::has_alpha(a.subject));
    FUZZ_CHECK(value_words >= 1 && value_words <= 6);
  }
  return 0;
}
