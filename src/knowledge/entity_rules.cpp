/*
 * Finds entity names in free text by capitalisation, then guesses their types and the relations
 * between them from fixed word and phrase tables. Text passes through code stripping, word
 * splitting and runs of capitalised words, and each finished run is trimmed and checked before it
 * becomes a name. Relation extraction takes such names, finds them again in the lower-cased text
 * and reads the words between two of them. Words are views into the stripped text, which must
 * outlive them. The tables are constant and calls share no other state.
 */
#include "knowledge/entity_rules.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <unordered_set>

#include "base/unicode.hpp"
#include "knowledge/words.hpp"

namespace velmoradb::knowledge {
namespace {

using Words = std::span<const std::string_view>;

// Entries must be lower-case, since words are lower-cased before an exact comparison. As in the
// other tables, the array size must match the entries: one too many does not compile, but one too
// few leaves an empty entry at the end.
constexpr std::array<std::string_view, 45> kKnownTechWords = {
    "faiss", "onnx",   "scann",   "redis",  "kafka",  "docker", "kubernetes", "react",     "python",
    "rust",  "java",   "swift",   "flutter", "pytorch", "tensorflow", "numpy", "pandas",   "spark",
    "hadoop", "nginx", "postgres", "mysql", "sqlite", "graphql", "grpc",      "oauth",     "jwt",
    "html",  "css",    "api",     "sdk",    "ml",     "ai",     "gpu",        "cpu",       "ram",
    "ssd",   "aws",    "gcp",     "claude", "openai", "anthropic", "gemini",  "llama",     "ollama"};

// Compared without regard to ASCII case, so "THE" and "the" match "The". These words are trimmed
// only from the ends of a run, never from its middle.
constexpr std::array<std::string_view, 114> kStopWords = {
    "The",     "A",       "An",      "I",     "We",      "You",    "He",        "She",   "It",    "They",
    "This",    "That",    "These",   "Those", "My",      "Your",   "His",       "Her",   "Its",   "Our",
    "Their",   "But",     "And",     "Or",    "So",      "If",     "When",      "Where", "What",  "Who",
    "Why",     "How",     "Is",      "Are",   "Was",     "Were",   "Be",        "Been",  "Being", "Have",
    "Has",     "Had",     "Do",      "Does",  "Did",     "Of",     "In",        "On",    "At",    "To",
    "For",     "With",    "From",    "By",    "As",      "Than",   "Then",      "Also",  "Just",  "Only",
    "Very",    "Much",    "Not",     "No",    "Nor",     "Most",   "More",      "Less",  "Some",  "Any",
    "All",     "Each",    "Every",   "Both",  "Such",    "Same",   "Other",     "Another", "Yet", "Still",
    "Because", "While",   "After",   "Before", "During", "Since",  "Until",     "Between", "Through", "About",
    "Into",    "Over",    "Under",   "Again", "Once",    "Here",   "There",     "Now",   "Thus",  "However",
    "Therefore", "Note",  "See",     "Can",   "Could",   "Will",   "Would",     "Should", "May",  "Might",
    "Must",    "Let",     "Get",     "Got"};

constexpr std::array<std::string_view, 19> kCalendarWords = {
    "January", "February", "March",    "April",    "May",    "June",     "July",
    "August",  "September", "October", "November", "December", "Monday", "Tuesday",
    "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

// Looked up for the first of two words, and before the tech words: "API Gateway" is therefore
// unknown although "api" is also in kKnownTechWords.
constexpr std::array<std::string_view, 27> kNonPersonNouns = {
    "db",     "api",    "app",    "org",    "the",     "team",    "task",     "plan",      "tool",
    "code",   "group",  "agent",  "model",  "build",   "system",  "server",   "client",    "deploy",
    "config", "project", "company", "service", "version", "release", "database", "operation", "department"};

// Phrases are searched as substrings of lower-cased text with single blanks between words, so they
// must be written that way. Any one phrase makes the rule fire.
struct RelationRule {
  std::span<const std::string_view> phrases;
  std::string_view relation;
};

constexpr std::array<std::string_view, 3> kCeo = {"is the ceo of", "is ceo of", "serves as ceo of"};
constexpr std::array<std::string_view, 3> kCto = {"is the cto of", "is cto of", "serves as cto of"};
constexpr std::array<std::string_view, 3> kCfo = {"is the cfo of", "is cfo of", "serves as cfo of"};
// "co-founded" also contains the "founded" of the next table, so both rules fire on it. They name
// the same relation, and the duplicate is dropped at the end of extract_relation_claims.
constexpr std::array<std::string_view, 3> kFounderOf = {"is the founder of", "is founder of", "co-founded"};
constexpr std::array<std::string_view, 1> kFounded = {"founded"};
constexpr std::array<std::string_view, 5> kLeads = {"leads", "heads", "runs", "manages", "directs"};
constexpr std::array<std::string_view, 5> kWorksAt = {"works at", "works for", "employed at", "employed by",
                                                      "joined"};
constexpr std::array<std::string_view, 2> kBornIn = {"was born in", "born in"};
constexpr std::array<std::string_view, 5> kHeadquarteredIn = {"is headquartered in", "headquartered in",
                                                              "is based in", "based in", "located in"};
constexpr std::array<std::string_view, 3> kMarriedTo = {"is married to", "married to", "wed to"};
constexpr std::array<std::string_view, 4> kAcquired = {"acquired", "bought", "purchased", "took over"};
constexpr std::array<std::string_view, 4> kSubsidiaryOf = {"is a subsidiary of", "subsidiary of", "is owned by",
                                                           "owned by"};
constexpr std::array<std::string_view, 2> kSpeaks = {"speaks", "is fluent in"};
constexpr std::array<std::string_view, 4> kMemberOf = {"is a member of", "member of", "belongs to", "part of"};
constexpr std::array<std::string_view, 1> kReportsTo = {"reports to"};

// Every rule is tried, so the order does not pick a winner; it only sets the order in which one
// pair's claims come out.
const std::array<RelationRule, 15> kRelationRules = {{
    {kCeo, "ceo_of"},
    {kCto, "cto_of"},
    {kCfo, "cfo_of"},
    {kFounderOf, "founded"},
    {kFounded, "founded"},
    {kLeads, "leads"},
    {kWorksAt, "works_at"},
    {kBornIn, "born_in"},
    {kHeadquarteredIn, "headquartered_in"},
    {kMarriedTo, "married_to"},
    {kAcquired, "acquired"},
    {kSubsidiaryOf, "subsidiary_of"},
    {kSpeaks, "speaks"},
    {kMemberOf, "member_of"},
    {kReportsTo, "reports_to"},
}};

struct RoleNoun {
  std::string_view noun;
  std::string_view relation;
};
// Here order does matter: the first noun that matches ends the search, so a pair gets at most one
// claim from this table.
constexpr std::array<RoleNoun, 7> kRoleNouns = {{{"ceo", "ceo_of"},
                                                 {"cto", "cto_of"},
                                                 {"cfo", "cfo_of"},
                                                 {"founder", "founded"},
                                                 {"president", "leads"},
                                                 {"director", "leads"},
                                                 {"head", "leads"}}};

// Matched as whole lower-case words. Besides setting the polarity, they are taken out of the text
// before the phrases are searched, so the phrase tables need no negated forms.
constexpr std::array<std::string_view, 13> kNegationCues = {"not",    "no",      "never",   "denied", "refuted",
                                                            "isn't",  "wasn't",  "aren't",  "weren't", "doesn't",
                                                            "didn't", "disputes", "denies"};
// Used in two ways: relation extraction searches them as substrings, where "rumor" already covers
// "rumored", while the audit compares whole words and needs both entries.
constexpr std::array<std::string_view, 11> kHedgeCues = {"may",    "might",    "allegedly", "reportedly",
                                                         "rumor",  "rumored",  "said",      "claims",
                                                         "according", "stated", "announced"};
constexpr std::array<std::string_view, 19> kTemporalCues = {
    "was",    "now",     "ago",    "were",   "then",     "until",    "after",     "since",     "later",    "before",
    "during", "former",  "current", "earlier", "recently", "tomorrow", "currently", "yesterday", "previously"};
// The blanks are part of each marker: they keep " but " from matching inside a longer word such as
// "button".
constexpr std::array<std::string_view, 6> kCompoundMarkers = {"; ",     ", then ",   ", subsequently ",
                                                              " but ",  " however ", " although "};

// Words ending in "s" that are copulas, not possessives: before a role noun they introduce the
// earlier name's own role ("Alice is CEO of Acme"), so the role noun must not reverse the claim.
constexpr std::array<std::string_view, 2> kCopulaWordsEndingInS = {"is", "was"};

template <std::size_t N>
bool in_table(const std::array<std::string_view, N>& table, std::string_view word) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

template <std::size_t N>
bool in_table_ascii_ci(const std::array<std::string_view, N>& table, std::string_view word) {
  return std::any_of(table.begin(), table.end(), [&](std::string_view e) { return text::ascii_iequal(e, word); });
}

// Counts code points, not bytes. This loop and the similar ones below end only because decode_at
// gives an end past `pos`, which has to hold for invalid bytes too.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); pos = text::decode_at(s, pos).end) ++n;
  return n;
}

std::size_t alnum_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    const text::CodePoint cp = text::decode_at(s, pos);
    if (cp.valid && text::is_alnum(cp.c)) ++n;
    pos = cp.end;
  }
  return n;
}

// Some letter of `s` is not uppercase.
bool has_non_upper_letter(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const text::CodePoint cp = text::decode_at(s, pos);
    if (cp.valid && text::is_alpha(cp.c) && !text::is_upper(cp.c)) return true;
    pos = cp.end;
  }
  return false;
}

bool starts_upper(std::string_view s) {
  if (s.empty()) return false;
  const text::CodePoint cp = text::decode_at(s, 0);
  return cp.valid && text::is_upper(cp.c);
}

// A word starts a name when its first character is uppercase, or when it has two bytes or more
// and no letter that is not uppercase (acronyms, "I2C", years).
bool is_capitalised(std::string_view word) {
  // The length is in bytes. "2024" has no letter at all and passes by the second test, "7" is too
  // short for it, and "3d" fails because of its lower-case letter.
  return starts_upper(word) || (word.size() >= 2 && !has_non_upper_letter(word));
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

std::string join(Words words) {
  std::string out;
  for (std::size_t idx = 0; idx < words.size(); ++idx) {
    if (idx > 0) out += ' ';
    out += words[idx];
  }
  return out;
}

// The text with code spans and fenced blocks replaced by one blank each. An unclosed fence drops
// the rest of the text; an unclosed single backtick keeps the rest after it.
std::string strip_code(std::string_view text) {
  if (text.find('`') == std::string_view::npos) return std::string(text);
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t tick = text.find('`', pos);
    if (tick == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, tick - pos));
    // The blank keeps the words on either side apart: "use`x`now" becomes "use now", not "usenow".
    out += ' ';
    // The fence has to be tested first. Otherwise its first two backticks would read as an empty
    // code span and the third as the start of another.
    if (text.substr(tick, 3) == "```") {
      const std::size_t close = text.find("```", tick + 3);
      if (close == std::string_view::npos) break;
      pos = close + 3;
    } else {
      const std::size_t close = text.find('`', tick + 1);
      if (close == std::string_view::npos) {
        // Only the backtick itself is lost; the blank already added stands in its place.
        out.append(text.substr(tick + 1));
        break;
      }
      pos = close + 1;
    }
  }
  return out;
}

// Maximal runs of alphanumeric characters and ASCII apostrophes.
std::vector<std::string_view> name_words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const text::CodePoint cp = text::decode_at(s, pos);
    // Hyphens, punctuation and invalid bytes end a word, so "Jean-Luc" gives two words while
    // "O'Brien" stays one. The results are views into `s`.
    const bool in = cp.valid && (cp.c == U'\'' || text::is_alnum(cp.c));
    if (in && start == std::string_view::npos) start = cp.begin;
    if (!in && start != std::string_view::npos) {
      out.push_back(s.substr(start, cp.begin - start));
      start = std::string_view::npos;
    }
    pos = cp.end;
  }
  // A word that reaches the end of the text has no following character to close it in the loop.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// "s " + noun occurs in `cleaned` at a word that is no copula: "'s ceo", "acme’s ceo", "acmes ceo"
// match, "is ceo" and "was ceo" do not.
bool has_possessive_role(std::string_view cleaned, std::string_view noun) {
  const std::string pattern = "s " + std::string(noun);
  // The search goes on past a copula, so a possessive later in the same text is still found.
  for (std::size_t at = cleaned.find(pattern); at != std::string_view::npos; at = cleaned.find(pattern, at + 1)) {
    // A match at 0 happens when the name is followed directly by "s": for "acmes ceo" the text
    // after the name is "s ceo". It has no earlier blank to look for, and at - 1 would wrap
    // around.
    const std::size_t blank = at == 0 ? std::string_view::npos : cleaned.rfind(' ', at - 1);
    const std::size_t word_begin = blank == std::string_view::npos ? 0 : blank + 1;
    // Takes the whole word ending in the matched "s". In "is ceo of" the pattern matches at 1,
    // word_begin is 0 and the word is "is", which is skipped; in "'s ceo" it is "'s", which
    // counts.
    const std::string_view word = cleaned.substr(word_begin, at + 1 - word_begin);
    if (!in_table(kCopulaWordsEndingInS, word)) return true;
  }
  return false;
}

}  // namespace

bool is_stop_or_calendar_word(std::string_view word) {
  return in_table_ascii_ci(kStopWords, word) || in_table_ascii_ci(kCalendarWords, word);
}

// A long run or one with several acronyms is more likely a heading or shouting than a name. Two
// all-caps words pass and three do not. Words without letters, such as "2024", are not counted as
// all-caps, which is why has_alpha is asked first.
bool exceeds_name_shape(std::span<const std::string_view> words) {
  if (words.size() > 6) return true;
  std::size_t all_caps = 0;
  for (std::string_view w : words)
    if (text::has_alpha(w) && !has_non_upper_letter(w)) ++all_caps;
  return all_caps > 2;
}

bool has_known_tech_word(std::span<const std::string_view> words) {
  for (std::string_view w : words)
    if (in_table(kKnownTechWords, text::to_lower(w))) return true;
  return false;
}

// Exact comparison, so the word must already be lower-case.
bool not_negation_cue(std::string_view word) { return !in_table(kNegationCues, word); }

// Turns one run of capitalised words into at most one name and leaves the run empty for the next.
// Stop and calendar words are cut from both ends only: "The New York" gives "New York", "Bank Of
// America" stays whole, and a run of nothing but such words gives no name.
void flush_name_run(std::vector<std::string_view>& run, std::vector<std::string>& names) {
  std::size_t first = 0;
  std::size_t last = run.size();
  while (first < last && is_stop_or_calendar_word(run[first])) ++first;
  // A one-character stop word at the end stays: "Plan A", "Type I".
  while (first < last && is_stop_or_calendar_word(run[last - 1]) && char_count(run[last - 1]) >= 2) --last;
  const Words kept(run.data() + first, last - first);
  if (!kept.empty() && !exceeds_name_shape(kept)) {
    std::string name = join(kept);
    // Drops a name with a single letter or digit, such as a lone "X".
    if (alnum_count(name) >= 2) names.push_back(std::move(name));
  }
  run.clear();
}

namespace {

// Capitalisation marks a name only inside a sentence: at a sentence's start every word is
// capitalised, and an ordinary word there ("Given", "Please", "Number") taken for a name
// becomes an entity that mention linking then ties to every memory using the word. A
// word is taken for an opener when its text is Title-case (acronyms stay names), common
// English (is_common_english_word) and never capitalised inside a sentence of the same text.
struct SentenceOpeners {
  // Runs parallel to the word list, so the two must be indexed together.
  std::vector<bool> at_start;                      // per word of name_words
  std::unordered_set<std::string_view> capitalised_inside;  // capitalised words not at a sentence start

  // The lookup in capitalised_inside is exact in case and covers the whole text: one capitalised
  // use inside any sentence, even a later one, is enough to keep the word as a name at a sentence
  // start.
  bool ordinary_opener(std::string_view word, bool starts_sentence) const {
    return starts_sentence && starts_upper(word) && has_non_upper_letter(word) && is_common_english_word(word) &&
           !capitalised_inside.contains(word);
  }
};

// A word starts a sentence when it is the first word, or when the characters since the word
// before it end a sentence, a clause introducing one (":"), or a line.
SentenceOpeners find_sentence_openers(std::string_view plain, std::span<const std::string_view> words) {
  SentenceOpeners out;
  out.at_start.resize(words.size());
  std::size_t gap_from = 0;
  for (std::size_t word_idx = 0; word_idx < words.size(); ++word_idx) {
    // The subtraction gives an offset only because each word is a view into `plain`; words from
    // another string would make it meaningless.
    const std::size_t begin = static_cast<std::size_t>(words[word_idx].data() - plain.data());
    // The words are maximal runs, so the gap holds only what separates them. An empty gap cannot
    // hide a sentence end.
    const std::string_view gap = plain.substr(gap_from, begin - gap_from);
    const bool starts = word_idx == 0 || gap.find_first_of(".!?:\n\r") != std::string_view::npos;
    out.at_start[word_idx] = starts;
    // Words at a start are left out because their capital proves nothing.
    if (!starts && is_capitalised(words[word_idx])) out.capitalised_inside.insert(words[word_idx]);
    gap_from = begin + words[word_idx].size();
  }
  return out;
}

// flush_name_run, with ordinary sentence openers kept out: one that follows a name across a
// sentence end ("Alice. Please ...") is cut from the run's end, and one that would stand alone
// as the name is dropped. An opener before more capitalised words stays ("Given Alice"), so a
// name that begins with a common word ("New York") is never cut.
void flush_run_without_openers(std::vector<std::string_view>& run, std::vector<bool>& run_starts,
                               const SentenceOpeners& openers, std::vector<std::string>& names) {
  // Runs go on across sentence ends, so "Alice. Please" arrives as one run and loses "Please"
  // here. The size test leaves at least one word, whose case is settled below. Both vectors shrink
  // together to stay aligned.
  while (run.size() > 1 && openers.ordinary_opener(run.back(), run_starts.back())) {
    run.pop_back();
    run_starts.pop_back();
  }
  // Noted before the flush, which clears the run. The view stays valid because it points into the
  // text and not into the run.
  std::string_view lone_opener;
  for (std::size_t idx = 0; idx < run.size(); ++idx)
    if (openers.ordinary_opener(run[idx], run_starts[idx])) lone_opener = run[idx];
  const std::size_t before = names.size();
  flush_name_run(run, names);
  run_starts.clear();
  // Compared after the flush because trimming can leave an opener on its own: in "Number The" the
  // stop word goes and "Number" remains. The size check makes sure the name removed came from this
  // run and not from an earlier one.
  if (names.size() > before && !lone_opener.empty() && names.back() == lone_opener) names.pop_back();
}

}  // namespace

std::vector<std::string> extract_entity_names(std::string_view text) {
  // `plain` has to live to the end of the function, since words, runs and openers all point into
  // it; `found` holds its own strings.
  const std::string plain = strip_code(text);
  const std::vector<std::string_view> words = name_words(plain);
  // Needs the whole word list before any run is flushed, because a capitalised use in a later
  // sentence decides about an earlier opener.
  const SentenceOpeners openers = find_sentence_openers(plain, words);
  std::vector<std::string> found;
  std::vector<std::string_view> run;
  std::vector<bool> run_starts;
  for (std::size_t word_idx = 0; word_idx < words.size(); ++word_idx) {
    // Only a word that is not capitalised ends a run; punctuation between two capitalised words
    // does not.
    if (is_capitalised(words[word_idx])) {
      run.push_back(words[word_idx]);
      run_starts.push_back(openers.at_start[word_idx]);
    } else {
      flush_run_without_openers(run, run_starts, openers, found);
    }
  }
  // Text that ends in a capitalised word still has an open run. On an empty run this does nothing.
  flush_run_without_openers(run, run_starts, openers, found);
  std::vector<std::string> names;
  // Keeps the order of first appearance. The comparison is exact, so "NASA" and "Nasa" stay two
  // names.
  for (std::string& n : found)
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
  return names;
}

// The tests run from surest to weakest and the first that applies wins. "Redis" is tech by table,
// "GPU" by its capitals, "Alice" is unknown for want of a second word, "Team Alpha" is unknown by
// its first word, "Redis Cluster" is tech, and "Alice Smith" is what remains: a person.
std::string classify_entity_type(std::string_view name) {
  const std::string_view trimmed = text::trim_space(name);
  if (trimmed.empty()) return "unknown";
  if (in_table(kKnownTechWords, text::to_lower(trimmed))) return "tech";
  // Tests for the absence of letters that are not uppercase, so a name made only of digits, such
  // as "2024", is tech as well.
  if (trimmed.size() > 1 && !has_non_upper_letter(trimmed)) return "tech";
  if (trimmed.find(' ') == std::string_view::npos) return "unknown";
  const std::vector<std::string_view> words = text::space_pieces(trimmed);
  if (words.size() != 2 || !starts_upper(words[0]) || !starts_upper(words[1])) return "unknown";
  if (in_table(kNonPersonNouns, text::to_lower(words[0]))) return "unknown";
  if (has_known_tech_word(words)) return "tech";
  return "person";
}

// The relation decides first and the names only fill what it leaves open. A relation in kFixed
// sets both types without looking at the names, the next three groups set only the dst type, and
// any other relation leaves both ends to classify_entity_type.
std::pair<std::string, std::string> infer_endpoint_types(std::string_view src, std::string_view dst,
                                                         std::string_view rel_type) {
  // Relations that fix both ends.
  struct Fixed {
    std::string_view src_type;
    std::string_view dst_type;
    std::span<const std::string_view> relations;
  };
  static constexpr std::array<std::string_view, 26> kPersonPerson = {
      "met",       "knows",      "son_of",     "dating",      "called",     "texted",     "mentors",
      "manages",   "child_of",   "roommate",   "neighbor",    "messaged",   "mother_of",  "father_of",
      "sister_of", "parent_of",  "married_to", "brother_of",  "sibling_of", "engaged_to", "reports_to",
      "colleagues", "date_night", "daughter_of", "mentored_by", "friends_with"};
  static constexpr std::array<std::string_view, 9> kPersonProject = {
      "owns", "leads", "built", "created", "designed", "works_on", "maintains", "architected", "contributes_to"};
  static constexpr std::array<std::string_view, 9> kPersonPlace = {
      "from", "visited", "born_in", "lives_in", "based_in", "moved_to", "grew_up_in", "located_in", "traveled_to"};
  static constexpr std::array<std::string_view, 11> kPersonOrganization = {
      "founded",     "works_at",    "attended",    "member_of",   "works_for",     "studied_at",
      "belongs_to",  "employed_at", "employed_by", "enrolled_in", "graduated_from"};
  static constexpr std::array<std::string_view, 7> kPersonConcept = {
      "studies", "teaches", "learning", "expert_in", "researches", "interested_in", "specializes_in"};
  static constexpr std::array<std::string_view, 6> kProjectProject = {
      "forks", "extends", "replaces", "supersedes", "derived_from", "depends_on_project"};
  static constexpr std::array<std::string_view, 11> kToTech = {
      "uses",       "runs_on",  "requires",   "coded_in",      "written_in",      "built_with",
      "depends_on", "integrates", "powered_by", "compiled_with", "implemented_with"};
  static constexpr std::array<std::string_view, 6> kToInfrastructure = {
      "hosted_on", "hosted_at", "served_by", "deployed_on", "deployed_to", "runs_on_infra"};
  static constexpr std::array<std::string_view, 5> kToEvent = {"spoke_at", "presented_at", "scheduled_for",
                                                               "participated_in", "attended_event"};
  // The rows hold spans of the tables above. Those are static because kFixed lives on after the
  // call, and spans of local arrays would dangle at the next one.
  static const std::array<Fixed, 6> kFixed = {{{"person", "person", kPersonPerson},
                                               {"person", "project", kPersonProject},
                                               {"person", "place", kPersonPlace},
                                               {"person", "organization", kPersonOrganization},
                                               {"person", "concept", kPersonConcept},
                                               {"project", "project", kProjectProject}}};

  // The tables are lower-case and matched whole, so "Runs_On" finds "runs_on" but not
  // "runs_on_infra".
  const std::string rel = text::to_lower(rel_type);
  auto listed = [&](std::span<const std::string_view> rels) {
    return std::find(rels.begin(), rels.end(), rel) != rels.end();
  };
  for (const Fixed& row : kFixed)
    if (listed(row.relations)) return {std::string(row.src_type), std::string(row.dst_type)};
  // Something that uses or runs on technology counts as a project unless its name says more: with
  // "uses", a src "Nova" gives project and tech, while "Alice Smith" stays a person. Event
  // relations do not use this default and may leave src unknown.
  auto src_or_project = [&] {
    std::string t = classify_entity_type(src);
    return t == "unknown" ? std::string("project") : t;
  };
  if (listed(kToTech)) return {src_or_project(), "tech"};
  if (listed(kToInfrastructure)) return {src_or_project(), "infrastructure"};
  if (listed(kToEvent)) return {classify_entity_type(src), "event"};
  return {classify_entity_type(src), classify_entity_type(dst)};
}

// Pairs up the names by their place in the text and looks for relation phrases in the words
// between them. The earlier name is src unless a possessive role turns the pair round. Each pair
// within reach is tried, not only neighbours, so one text can give several claims.
std::vector<ExtractedClaim> extract_relation_claims(std::string_view text, std::span<const std::string> names) {
  std::vector<ExtractedClaim> claims;
  if (names.size() < 2) return claims;
  // All offsets below refer to this lower-cased copy. They must not be used on `text`, since
  // changing case can change the byte length of some characters.
  const std::string lower = text::to_lower(text);

  struct Mention {
    std::size_t pos;
    std::size_t end;  // pos + byte length of the lower-cased name
    const std::string* name;
  };
  std::vector<Mention> mentions;
  for (const std::string& name : names) {
    const std::string lname = text::to_lower(name);
    // Only the first occurrence of a name is used. A name that was joined across punctuation or
    // stripped code may not occur in the text as it stands and is passed over.
    const std::size_t at = lower.find(lname);
    if (at == std::string::npos) continue;
    mentions.push_back({at, at + lname.size(), &name});
  }
  // Position order lets the pair loop treat `a` as the earlier name; the stable sort keeps names
  // found at the same place in the order given.
  std::stable_sort(mentions.begin(), mentions.end(),
                   [](const Mention& x, const Mention& y) { return x.pos < y.pos; });

  // Measured in bytes from start to start, so a long first name uses up part of it. With the first
  // name at 10, a second at 160 is still in reach and one at 161 is not.
  constexpr std::size_t kMaxMentionDistance = 150;
  auto add = [&](const std::string& src, std::string_view rel, const std::string& dst, std::string_view modality,
                 std::int32_t polarity) {
    claims.push_back({src, std::string(rel), dst, std::string(modality), "medium", polarity});
  };
  for (std::size_t a_idx = 0; a_idx < mentions.size(); ++a_idx) {
    const Mention& a = mentions[a_idx];
    for (std::size_t b_idx = a_idx + 1; b_idx < mentions.size(); ++b_idx) {
      const Mention& b = mentions[b_idx];
      if (b.pos - a.pos > kMaxMentionDistance) continue;
      // Skips names that overlap or touch: "new york" covers 0 to 8, so "york" at 4 is no partner
      // for it. This also keeps b.pos - a.end below from wrapping around.
      if (b.pos <= a.end) continue;
      const std::string_view between = text::trim_space(std::string_view(lower).substr(a.end, b.pos - a.end));
      if (between.empty()) continue;

      const std::vector<std::string_view> words = text::space_pieces(between);
      // One cue is enough and cues do not cancel out: two negations still give -1.
      const bool negated = std::any_of(words.begin(), words.end(), [](std::string_view w) { return !not_negation_cue(w); });
      const std::int32_t polarity = negated ? -1 : 1;
      const bool hedged =
          std::any_of(kHedgeCues.begin(), kHedgeCues.end(), [&](std::string_view cue) { return contains(between, cue); });
      const std::string_view modality = hedged ? "reported" : "asserted";
      std::vector<std::string_view> kept;
      for (std::string_view w : words)
        if (not_negation_cue(w)) kept.push_back(w);
      // With the cues removed, "is not the ceo of" becomes "is the ceo of", which the ordinary
      // phrase matches; the claim comes out as ceo_of with polarity -1.
      const std::string cleaned = join(kept);

      for (const RelationRule& rule : kRelationRules) {
        const bool fires = std::any_of(rule.phrases.begin(), rule.phrases.end(),
                                       [&](std::string_view phrase) { return contains(cleaned, phrase); });
        if (fires) add(*a.name, rule.relation, *b.name, modality, polarity);
      }
      // A role noun after a possessive names the later name's role at the earlier one:
      // "Acme's CEO Alice" is Alice ceo_of Acme.
      for (const RoleNoun& role : kRoleNouns) {
        // For "acme's ceo alice" the text between is "'s ceo", so the claim runs from the later
        // name to the earlier one. The break keeps one role per pair.
        if (has_possessive_role(cleaned, role.noun)) {
          add(*b.name, role.relation, *a.name, modality, polarity);
          break;
        }
      }
    }
  }

  // Claims with the same src, relation and dst are folded into the first, whose modality and
  // polarity are kept.
  std::vector<ExtractedClaim> unique;
  for (ExtractedClaim& c : claims) {
    const bool seen = std::any_of(unique.begin(), unique.end(), [&](const ExtractedClaim& u) {
      return u.src == c.src && u.rel_type == c.rel_type && u.dst == c.dst;
    });
    if (!seen) unique.push_back(std::move(c));
  }
  return unique;
}

// Gathers counts about the text without changing or rejecting anything. The names are only
// counted, not looked up in the text.
ExtractionAudit audit_extraction(std::string_view text, std::span<const std::string> names) {
  ExtractionAudit a;
  a.char_length = char_count(text);
  // Counts end marks, not sentences: "Wait..." gives 3. A text without any counts as one sentence.
  a.sentence_count = static_cast<std::uint64_t>(std::count_if(
      text.begin(), text.end(), [](char ch) { return ch == '.' || ch == '!' || ch == '?'; }));
  if (a.sentence_count == 0) a.sentence_count = 1;
  a.entity_count = names.size();
  const std::vector<std::string_view> words = text::space_pieces(text);
  for (std::string_view raw : words) {
    const std::string w = text::to_lower(raw);
    if (in_table(kNegationCues, w)) ++a.negation_cue_count;
    if (in_table(kTemporalCues, w)) ++a.temporal_cue_count;
    if (in_table(kHedgeCues, w)) ++a.modality_cue_count;
  }
  // The markers are lower-case, so the text has to be as well.
  const std::string lower = text::to_lower(text);
  a.has_compound_markers =
      std::any_of(kCompoundMarkers.begin(), kCompoundMarkers.end(), [&](std::string_view m) { return contains(lower, m); });
  const std::string_view trimmed = text::trim_space_end(text);
  // Needs the cue counts from the loop above. Trailing white space is cut first so that "Is it
  // done? " is still seen as a question; a question mark earlier in the text does not matter.
  a.likely_assertion = !trimmed.ends_with('?') && words.size() >= 2 && a.modality_cue_count == 0;
  return a;
}

// Applies the extraction's word and shape rules to a name from any source. "Monday" and "2024" are
// noise, but "May 2024" is not: it has letters, and "2024" is neither a stop word nor a calendar
// word.
bool is_noise_entity_name(std::string_view name) {
  const std::vector<std::string_view> words = text::space_pieces(name);
  if (words.empty()) return true;
  if (!text::has_alpha(name)) return true;
  if (std::all_of(words.begin(), words.end(), [](std::string_view w) { return is_stop_or_calendar_word(w); }))
    return true;
  return exceeds_name_shape(words);
}

}  // namespace velmoradb::knowledge
