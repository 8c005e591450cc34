/*
 * Pins how text turns into graph knowledge: entity names, their types, the relation claims between
 * them and an audit of the text. Names come from runs of capitalised words, which flush_name_run
 * trims and judges. Claims are read from the text between two names already found, so names have
 * to come first. Token lists from tokenize_words serve the phrase matching that finds known graph
 * nodes the capital-letter rules miss. The RecordKnowledge tests run these steps together through
 * extract_record_knowledge, on a graph index and on engines with and without a master key.
 */
#include "knowledge/entity_rules.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "base/unicode.hpp"
#include "engine/graph/extraction.hpp"
#include "knowledge/extraction.hpp"
#include "knowledge/graph_index.hpp"
#include "knowledge/words.hpp"
#include "support/engine_support.hpp"

namespace velmoradb::knowledge {
namespace {

using Names = std::vector<std::string>;

// Trace of the first row: "In" is a leading stop word and goes, 2024 counts as capitalised, "met"
// ends the run and leaves "2024 Alice", and Bob makes the second name.
TEST(EntityNames, Table) {
  struct Case {
    const char* label;
    std::string text;
    Names want;
  };
  const std::string fence = "```";
  // An ordinary word that opens a sentence is dropped when it stands alone but kept at the head of
  // a longer name: "Given the load" gives nothing, "Given Alice left" gives "Given Alice". Each
  // occurrence is judged by itself, so in "Summary first. We read Summary daily." the second one
  // supplies the name. Six capitalised words pass and seven fail; two all-capital words pass and
  // three fail. An unclosed fence drops the rest of the text, while an unclosed single backtick
  // drops nothing.
  const Case cases[] = {
      {"leading stop word dropped, year capitalised, lower word ends run", "In 2024 Alice met Bob.",
       {"2024 Alice", "Bob"}},
      {"punctuation does not end a run", "Alice. Bob", {"Alice Bob"}},
      {"lower-case stop word splits", "the Bank of America", {"Bank", "America"}},
      {"capitalised stop word inside a run stays", "Bank Of America", {"Bank Of America"}},
      {"one-character stop word at the end stays", "Plan A", {"Plan A"}},
      {"one-character stop word at the start goes", "A Plan", {"Plan"}},
      {"ASCII apostrophe is part of a word", "Acme's", {"Acme's"}},
      {"typographic apostrophe separates", "Acme\u2019s", {"Acme"}},
      {"closed fence removed", "Deploy " + fence + "Foo Bar" + fence + " on Kubernetes", {"Deploy", "Kubernetes"}},
      {"unclosed fence drops the rest", "Deploy " + fence + "Foo Bar on Kubernetes", {"Deploy"}},
      {"inline code removed (Ask opens the sentence)", "Ask `Foo` then Bar", {"Bar"}},
      {"unclosed inline backtick keeps the rest", "ask `Foo Bar", {"Foo Bar"}},
      {"seven capitalised words are no name", "Alpha Beta Gamma Delta Epsilon Zeta Eta", {}},
      {"six capitalised words are one", "Alpha Beta Gamma Delta Epsilon Zeta", {"Alpha Beta Gamma Delta Epsilon Zeta"}},
      {"three all-capital words are no name", "NASA IBM AWS", {}},
      {"two all-capital words are", "NASA IBM", {"NASA IBM"}},
      {"repeats kept once, case counts", "Alice met bob and Alice met ALICE", {"Alice", "ALICE"}},
      {"calendar words trimmed at both ends", "Monday Alice Smith Friday", {"Alice Smith"}},
      {"only stop words", "The And Or", {}},
      {"camel case is not capitalised", "my iPhone broke", {}},
      {"acronym with digit", "the I2C bus", {"I2C"}},
      {"one alphanumeric character is no name", "X marks", {}},
      {"non-Latin uppercase", "\u00c9mile met Zo\u00eb", {"\u00c9mile", "Zo\u00eb"}},
      {"empty text", "", {}},
      // Every sentence starts with a capital: an ordinary word there is no name, but names that
      // open sentences, acronyms and longer names that begin with a common word still are.
      {"imperative opener", "Please send the report to Alice.", {"Alice"}},
      {"adverb opener", "Given the load, the deploy waited.", {}},
      {"noun opener", "Number of retries was three.", {}},
      {"opener after a sentence end", "I met Alice. Please call her back.", {"Alice"}},
      {"opener after a colon", "Reminder: Today is free", {}},
      {"opener after a line break", "Call Bob\nThanks", {"Call Bob"}},
      {"contraction opener", "Don't forget the keys", {}},
      {"name opening a sentence stays", "Alice works at Acme.", {"Alice", "Acme"}},
      {"common word heading a longer name stays", "New York is big. Given Alice left.", {"New York", "Given Alice"}},
      {"acronym opener stays", "US markets fell.", {"US"}},
      {"common word capitalised mid-sentence is a name", "Summary first. We read Summary daily.", {"Summary"}},
      {"mid-sentence capital is untouched", "we met Given", {"Given"}},
      {"words that are also names are no openers", "Grace agreed. Mark left.", {"Grace", "Mark"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(extract_entity_names(c.text), c.want) << c.text;
  }
}

TEST(EntityNames, RunHelpers) {
  using Words = std::vector<std::string_view>;
  // The views point at string literals, so they stay valid after the run that held them is
  // emptied.
  struct RunCase {
    Words run;
    Names want;
  } runs[] = {
      {{"The", "Type", "I"}, {"Type I"}},         // one-character stop word stays at the end
      {{"May", "June"}, {}},                     // calendar words only
      {{"X"}, {}},                               // one alphanumeric character
      {{"Acme", "Of", "The"}, {"Acme"}},          // trailing stop words of two characters or more go
      {{"NASA", "IBM", "AWS"}, {}},
      {{}, {}},
  };
  // Taken by non-const reference because flush_name_run empties the run and the expected list gets
  // a prefix below.
  for (RunCase& c : runs) {
    // A name already in the list shows that flushing appends: a rejected run such as May June must
    // leave just "kept".
    Names names = {"kept"};
    flush_name_run(c.run, names);
    EXPECT_TRUE(c.run.empty()) << "the run is emptied in every case";
    c.want.insert(c.want.begin(), "kept");
    EXPECT_EQ(names, c.want);
  }
  EXPECT_TRUE(is_stop_or_calendar_word("THE"));
  EXPECT_TRUE(is_stop_or_calendar_word("wednesday"));
  // Whole words are compared, so a plural of a listed day is not a calendar word.
  EXPECT_FALSE(is_stop_or_calendar_word("Mondays"));
  EXPECT_FALSE(is_stop_or_calendar_word("Th\u00e9"));
  // One known word anywhere in the run is enough, but it has to match whole: "Pythonic" does not
  // count as Python.
  EXPECT_TRUE(has_known_tech_word(Words{"Team", "PyTorch"}));
  EXPECT_FALSE(has_known_tech_word(Words{"Pythonic", "Team"}));
  // Without the two years, two all-capital words are left, one short of the three refused on the
  // next line, where accented capitals count as capitals too.
  EXPECT_FALSE(exceeds_name_shape(Words{"2024", "1999", "ABC", "DEF"}));  // words without letters do not count
  EXPECT_TRUE(exceeds_name_shape(Words{"ABC", "DEF", "\u00c9T\u00c9"}));
  EXPECT_FALSE(exceeds_name_shape(Words{"Ab", "Cd", "Ef", "Gh", "Ij", "Kl"}));
  // Seven words are too many whatever their case; the line above holds the largest count that
  // passes, six.
  EXPECT_TRUE(exceeds_name_shape(Words{"a", "b", "c", "d", "e", "f", "g"}));
}

// Noise is a string that the name rules would leave nothing of: blanks, no letters, only stop or
// calendar words, or a shape past the limits that RunHelpers checks. A stop word in front is not
// enough to make a name noise, as "The Who Band" shows.
TEST(EntityNames, NoiseTable) {
  struct Case {
    const char* name;
    bool noise;
  } cases[] = {
      {"", true},           {"   ", true},        {"2024", true},         {"42 - 7", true},
      {"The And", true},    {"may JUNE", true},   {"NASA IBM AWS", true}, {"A B C D E F G", true},
      {"Alice", false},     {"Zo\u00eb", false},  {"NASA IBM", false},    {"The Who Band", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_noise_entity_name(c.name), c.noise) << '"' << c.name << '"';
}

// A known tech word outranks the person shape: "Alice Docker" has two capitalised words, like
// "Alice Smith", but is tech. Person rests on the shape of the name, which is why "Phoenix
// Project" is one, while "Project Phoenix" and "Team Alice" stay unknown. A lower-case word, as in
// "Alice van Dyke", also rules person out. Outer blanks are ignored.
TEST(EntityTypes, ClassifyTable) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"Redis", "tech"},           {"NASA", "tech"},           {"Alice Smith", "person"},
      {"Project Phoenix", "unknown"}, {"Phoenix Project", "person"}, {"Python Team", "tech"},
      {"Alice", "unknown"},        {"A", "unknown"},           {"2024", "tech"},
      {"  Kubernetes  ", "tech"},  {"", "unknown"},            {"Alice van Dyke", "unknown"},
      {"alice smith", "unknown"},  {"Team Alice", "unknown"},  {"Alice Docker", "tech"},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_entity_type(c.name), c.type) << '"' << c.name << '"';
}

// The relation, matched in any case, fills in types that the names alone do not give:
// ClassifyTable has Alice as unknown, but Works_At makes her a person and Acme an organization.
// The same name can therefore get different types, as Widget does under uses and spoke_at.
TEST(EntityTypes, EndpointTypesFollowTheRelation) {
  struct Case {
    const char* src;
    const char* dst;
    const char* rel;
    const char* src_type;
    const char* dst_type;
  } cases[] = {
      {"Alice", "Acme", "Works_At", "person", "organization"},
      {"Widget", "Redis", "uses", "project", "tech"},              // unknown source becomes a project
      {"Widget", "Main Hall", "spoke_at", "unknown", "event"},      // but not for events
      {"Alice Smith", "Kafka", "runs_on", "person", "tech"},       // a known source type stays
      {"Widget", "Box", "hosted_on", "project", "infrastructure"},
      {"Alice", "Bob", "met", "person", "person"},
      {"Widget", "Gadget", "forks", "project", "project"},
      {"Alice Smith", "Redis", "related_to", "person", "tech"},    // unlisted: both classified
      {"Alice", "Paris", "BORN_IN", "person", "place"},
      {"Alice", "Physics", "studies", "person", "concept"},
  };
  for (const Case& c : cases) {
    const auto [s, d] = infer_endpoint_types(c.src, c.dst, c.rel);
    EXPECT_EQ(s, c.src_type) << c.rel;
    EXPECT_EQ(d, c.dst_type) << c.rel;
  }
}

// Builds an expected claim with its arguments in reading order: source, relation, target. Polarity
// is 1 for a stated relation and -1 for a negated one.
ExtractedClaim claim(const char* src, const char* rel, const char* dst, const char* modality = "asserted",
                     int polarity = 1) {
  // "medium" is fixed because no row expects another value in that field.
  return {src, rel, dst, modality, "medium", polarity};
}

// Names are first located in the text, and for a pair the words between them are matched against
// the relation rows. A negation cue is taken out before matching, so "never joined" still gives
// works_at, with polarity -1. Two rows that yield the same claim add it once.
TEST(RelationClaims, Table) {
  struct Case {
    const char* label;
    std::string text;
    Names names;
    std::vector<ExtractedClaim> want;
  };
  // With 160 filler characters between them, the two names are too far apart to be read as a pair,
  // although "joined" is there.
  const std::string far(160, 'x');
  // Trace of the last row: between Alice and Paris stand both "joined" and "born in", so that pair
  // gives two claims, while between Acme and Paris only "born in" stands. In the possessive rows
  // the role belongs to the first name, so "Acme's CEO Alice" runs from Alice to Acme.
  const Case cases[] = {
      {"row 1 with article", "Alice is the CEO of Acme", {"Alice", "Acme"}, {claim("Alice", "ceo_of", "Acme")}},
      // The copula's trailing "s" is no possessive: the role noun must not add Acme ceo_of Alice.
      {"copula before role noun does not reverse", "Alice is CEO of Acme", {"Alice", "Acme"},
       {claim("Alice", "ceo_of", "Acme")}},
      {"past copula before role noun does not reverse", "Alice was president of Acme", {"Alice", "Acme"}, {}},
      {"possessive role noun runs later to earlier", "Acme's CEO Alice", {"Acme", "Alice"},
       {claim("Alice", "ceo_of", "Acme")}},
      {"typographic possessive", "Acme\u2019s director Alice", {"Acme", "Alice"}, {claim("Alice", "leads", "Acme")}},
      {"only the first role noun", "Acme's founder and head Alice", {"Acme", "Alice"},
       {claim("Alice", "founded", "Acme")}},
      {"negation left out of cleaned", "Bob never joined Acme", {"Bob", "Acme"},
       {claim("Bob", "works_at", "Acme", "asserted", -1)}},
      {"rows 4 and 5 deduplicated", "Alice co-founded Acme", {"Alice", "Acme"}, {claim("Alice", "founded", "Acme")}},
      {"hedge gives reported", "Alice reportedly acquired Beta", {"Alice", "Beta"},
       {claim("Alice", "acquired", "Beta", "reported")}},
      {"hedge matches inside a word", "Alice the mayor bought Beta", {"Alice", "Beta"},
       {claim("Alice", "acquired", "Beta", "reported")}},
      {"several rows fire in row order", "Alice leads and manages Acme", {"Alice", "Acme"},
       {claim("Alice", "leads", "Acme")}},
      {"two rows", "Alice joined and bought Acme", {"Alice", "Acme"},
       {claim("Alice", "works_at", "Acme"), claim("Alice", "acquired", "Acme")}},
      {"names too far apart", "Alice " + far + " joined Acme", {"Alice", "Acme"}, {}},
      {"only blanks between", "Alice   Acme", {"Alice", "Acme"}, {}},
      {"single name", "Alice joined Acme", {"Alice"}, {}},
      {"name not in text is skipped", "Alice joined Acme", {"Zed", "Alice", "Acme"}, {claim("Alice", "works_at", "Acme")}},
      {"case-insensitive find, names as given", "ALICE JOINED ACME", {"Alice", "Acme"},
       {claim("Alice", "works_at", "Acme")}},
      {"order follows the text, not the names", "Acme was bought by Alice", {"Alice", "Acme"},
       {claim("Acme", "acquired", "Alice")}},
      {"three names pairwise", "Alice joined Acme, born in Paris", {"Alice", "Acme", "Paris"},
       {claim("Alice", "works_at", "Acme"), claim("Alice", "works_at", "Paris"), claim("Alice", "born_in", "Paris"),
        claim("Acme", "born_in", "Paris")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The names are supplied by the row, so a failure here points to claim matching and not to
    // name extraction.
    EXPECT_EQ(extract_relation_claims(c.text, c.names), c.want) << c.text;
  }
}

// The sense is inverted: true means the word is no cue. The match is exact, in lower case, without
// punctuation and with an ASCII apostrophe, so a caller that wants "Not" recognised has to
// lower-case it first.
TEST(RelationClaims, NegationCueTest) {
  for (const char* w : {"not", "no", "never", "didn't", "denies", "weren't"}) EXPECT_FALSE(not_negation_cue(w)) << w;
  for (const char* w : {"Not", "not,", "nothing", "didn\u2019t", ""}) EXPECT_TRUE(not_negation_cue(w)) << w;
}

TEST(ExtractionAudit, Table) {
  struct Case {
    const char* text;
    std::size_t names;
    ExtractionAudit want;
  };
  // The length counts characters, not bytes: the Zoë row has 23 characters in 24 bytes, trailing
  // blanks included. Cue words are matched in any case, so "NOT" counts, but in "not," the comma
  // stays attached and that row counts no negation. An empty text still has one sentence. The rows
  // marked as assertions end in a full stop or an exclamation mark.
  const Case cases[] = {
      {"", 0, {0, 1, 0, 0, 0, 0, false, false}},
      {"Is Bob here?", 1, {12, 1, 1, 0, 0, 0, false, false}},
      {"Bob may come", 1, {12, 1, 1, 0, 0, 1, false, false}},
      {"Bob did not, come.", 1, {18, 1, 1, 0, 0, 0, false, true}},
      {"Bob was NOT here. Then he left; later he came back!", 2, {51, 2, 2, 1, 3, 0, true, true}},
      {"Zo\u00eb said it but left   ", 1, {23, 1, 1, 0, 0, 1, true, false}},
      {"Hello", 0, {5, 1, 0, 0, 0, 0, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The audit takes over the number of names, so the list is that many copies of one string; two
    // equal names still count as two.
    const Names names(c.names, "N");
    const ExtractionAudit a = audit_extraction(c.text, names);
    // Compared field by field, so a failure shows which value is off.
    EXPECT_EQ(a.char_length, c.want.char_length);
    EXPECT_EQ(a.sentence_count, c.want.sentence_count);
    EXPECT_EQ(a.entity_count, c.want.entity_count);
    EXPECT_EQ(a.negation_cue_count, c.want.negation_cue_count);
    EXPECT_EQ(a.temporal_cue_count, c.want.temporal_cue_count);
    EXPECT_EQ(a.modality_cue_count, c.want.modality_cue_count);
    EXPECT_EQ(a.has_compound_markers, c.want.has_compound_markers);
    EXPECT_EQ(a.likely_assertion, c.want.likely_assertion);
  }
}

TEST(Words, TokensAndPhrases) {
  EXPECT_EQ(tokenize_words("Bob's GPT-4 plan"), (Names{"bob", "s", "gpt", "4", "plan"}));
  // Text and phrase are both split at punctuation and lower-cased, so "Acme Corp" finds
  // "acme-corp". The words must follow each other in the same order, and each must match a whole
  // token.
  EXPECT_TRUE(contains_token_phrase("Acme Corp", tokenize_words("I joined acme-corp today")));
  EXPECT_FALSE(contains_token_phrase("Acme Corp", tokenize_words("corp acme")));
  EXPECT_FALSE(contains_token_phrase("art", tokenize_words("an artist")));
  // A phrase without tokens must match nothing; otherwise a node named with punctuation alone
  // would be linked to unrelated texts.
  EXPECT_FALSE(contains_token_phrase("--", tokenize_words("-- x")));
}

TEST(Words, FirstTokenAgreesWithTokenize) {
  const char* const kTexts[] = {"Acme Corp", "  --Bob's plan", "Zo\u00eb Smith", "\u00abBob\u00bb", "Bob\u2019s",
                                "\u00c9mile", "--", "", "\xff\xfeAda", "x", "GPT-4o", "\u0130stanbul"};
  // One output string serves all texts, so what an earlier text left in it must not show up in a
  // later result.
  std::string first = "stale";
  for (const char* t : kTexts) {
    SCOPED_TRACE(t);
    const std::vector<std::string> tokens = tokenize_words(t);
    ASSERT_EQ(first_word_token(t, first), !tokens.empty());
    if (!tokens.empty()) EXPECT_EQ(first, tokens.front());
  }
}

// The ASCII path and a reused list give what the Unicode rules give: the pieces lower-cased.
TEST(Words, TokenizeIntoReusedListAgreesWithUnicodeRules) {
  const char* const kTexts[] = {"Bob's GPT-4 plan",
                                "ACME_corp:lab\t42x  ",
                                "an extraordinarily-long-token-beyond-sso INTERNATIONALIZATION",
                                "",
                                "--!!",
                                "x",
                                "Zo\u00eb MEETS \u00c9mile",
                                "\u0130stanbul and \xff\xfe bytes",
                                "tail9"};
  // Starts with seven entries while the first text yields five tokens, so surplus entries have to
  // be removed; a text without tokens must leave the list empty.
  std::vector<std::string> reused = {"stale", "a stale token longer than the small buffer", "z", "y", "w", "v", "u"};
  for (const char* t : kTexts) {
    SCOPED_TRACE(t);
    std::vector<std::string> want;
    // The expected tokens come from the Unicode helpers directly, and both forms of tokenize_words
    // are compared with them.
    for (std::string_view piece : text::alnum_pieces(t)) want.push_back(text::to_lower(piece));
    EXPECT_EQ(tokenize_words(t), want);
    tokenize_words(t, reused);
    EXPECT_EQ(reused, want);
  }
}

TEST(RecordKnowledge, NamesGraphMatchesClaimsAndAudit) {
  GraphIndex g;
  // The nodes cover different outcomes: "acme corp" and "Bob Jones" occur in the text as phrases,
  // "Acme" occurs but is already an extracted name, "Alice" and "Zed" do not occur, and "--" has
  // no tokens to look for.
  for (const char* n : {"Alice", "acme corp", "Acme", "Zed", "Bob Jones", "--"}) graph_index_node(g, n, "unknown", 0);
  const RecordKnowledge k =
      extract_record_knowledge(g, "Carol is the CEO of Acme. She met bob jones at the acme-corp office.");
  // "She" is dropped as an ordinary sentence opener, and "bob jones" is lower case, so only the
  // graph can supply that name.
  EXPECT_EQ(k.names, (Names{"Carol", "CEO", "Acme"}));
  // Node names found as token phrases, in node order, without the ones already extracted.
  EXPECT_EQ(k.graph_matches, (Names{"acme corp", "Bob Jones"}));
  // Extracted names come first and graph matches after them, each group in its own order.
  EXPECT_EQ(linked_names(k), (Names{"Carol", "CEO", "Acme", "acme corp", "Bob Jones"}));
  // CEO is itself a name, but the words on either side of it, "is the" and "of", match no
  // relation. The claim comes from the pair Carol and Acme, with the role noun between them.
  EXPECT_EQ(k.claims, (std::vector<ExtractedClaim>{claim("Carol", "ceo_of", "Acme")}));
  ASSERT_TRUE(k.audit.has_value());
  // Counts the three extracted names; the two graph matches are not included.
  EXPECT_EQ(k.audit->entity_count, 3u);
  EXPECT_EQ(k.audit->sentence_count, 2u);
  EXPECT_TRUE(k.audit->likely_assertion);
}

TEST(RecordKnowledge, EmptyGraphAndEmptyText) {
  GraphIndex g;
  const RecordKnowledge k = extract_record_knowledge(g, "");
  EXPECT_TRUE(k.names.empty());
  EXPECT_TRUE(k.graph_matches.empty());
  EXPECT_TRUE(k.claims.empty());
  // Even an empty text gets an audit, unlike text in the encrypted store below, so an absent audit
  // is distinct from an audit with nothing found.
  ASSERT_TRUE(k.audit.has_value());
  EXPECT_EQ(k.audit->sentence_count, 1u);
}

// Names read from sealed text would be written in the clear, so an encrypted store gets none.
TEST(RecordKnowledge, EncryptedStoreExtractsNothing) {
  static constexpr std::array<std::uint8_t, 32> kKey = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3,
                                                        2, 3, 8, 4, 6, 2, 6, 4, 3, 3, 8, 3, 2, 7, 9, 5};
  const char* const kText = "Alice is the CEO of Acme.";
  // Control run: the same text in an engine without a key gives names and a claim, so the empty
  // results below come from the encryption and not from the text.
  auto plain = testing_support::open_memory_engine(4);
  // The qualified name selects the function that takes an engine; the tests above call the one
  // that takes a graph index.
  const RecordKnowledge open_text = velmoradb::extract_record_knowledge(*plain, kText);
  EXPECT_EQ(open_text.names, (Names{"Alice", "CEO", "Acme"}));
  EXPECT_EQ(open_text.claims, (std::vector<ExtractedClaim>{claim("Alice", "ceo_of", "Acme")}));
  auto sealed = testing_support::open_memory_engine(4, testing_support::MasterKey(kKey));
  const RecordKnowledge k = velmoradb::extract_record_knowledge(*sealed, kText);
  EXPECT_TRUE(k.names.empty());
  EXPECT_TRUE(k.graph_matches.empty());
  EXPECT_TRUE(k.claims.empty());
  EXPECT_FALSE(k.audit.has_value());
}

}  // namespace
}  // namespace velmoradb::knowledge
