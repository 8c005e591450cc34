// The keywords of a query text and their full-text terms: the stop words, the stem and the
// irregular verb forms a keyword also matches, and the FTS5 expression of one keyword. Pure
// functions of the text; the tables are built once, on first use, and shared by every thread.
#include "engine/recall/keywords.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unicode.hpp"

namespace velmoradb {
namespace {

// `past` is empty when it is spelled like the base, as for "read"; such a verb gets no row for its
// past form, whose key would repeat the base.
struct Irregular {
  std::string_view base, past, participle, ing;  // participle empty when it equals base or past
};

constexpr Irregular kIrregular[] = {
    {"grow", "grew", "grown", "growing"},      {"give", "gave", "given", "giving"},
    {"go", "went", "gone", "going"},           {"know", "knew", "known", "knowing"},
    {"come", "came", "", "coming"},            {"see", "saw", "seen", "seeing"},
    {"run", "ran", "", "running"},             {"begin", "began", "begun", "beginning"},
    {"eat", "ate", "eaten", "eating"},         {"break", "broke", "broken", "breaking"},
    {"drink", "drank", "drunk", "drinking"},   {"drive", "drove", "driven", "driving"},
    {"write", "wrote", "written", "writing"},  {"sing", "sang", "sung", "singing"},
    {"read", "", "", "reading"},               {"swim", "swam", "swum", "swimming"},
    {"speak", "spoke", "spoken", "speaking"},  {"choose", "chose", "chosen", "choosing"},
    {"think", "thought", "", "thinking"},      {"lose", "lost", "", "losing"},
    {"buy", "bought", "", "buying"},           {"win", "won", "", "winning"},
    {"teach", "taught", "", "teaching"},       {"sleep", "slept", "", "sleeping"},
    {"feel", "felt", "", "feeling"},           {"build", "built", "", "building"},
    {"keep", "kept", "", "keeping"},           {"send", "sent", "", "sending"},
    {"leave", "left", "", "leaving"},          {"spend", "spent", "", "spending"},
    {"meet", "met", "", "meeting"},            {"fall", "fell", "fallen", "falling"},
    {"take", "took", "taken", "taking"},
};

// 65 rows: every base form and every past form ("read" has none) lists the verb's other forms.
const std::vector<std::pair<std::string_view, std::vector<std::string_view>>>& irregular_rows() {
  // Built once by the first caller, then only read, so threads share it without a lock.
  // irregular_verb_base hands out pointers into these rows, so the table must not change
  // afterwards.
  static const auto rows = [] {
    std::vector<std::pair<std::string_view, std::vector<std::string_view>>> out;
    for (const Irregular& v : kIrregular) {
      // `other` is the past form for a base row and the base for a past row: "grow" lists grew,
      // grown, growing, and "grew" lists grow, grown, growing. Participles and -ing forms get no
      // row of their own.
      auto forms = [&](std::string_view other) {
        std::vector<std::string_view> f;
        if (!other.empty()) f.push_back(other);
        if (!v.participle.empty()) f.push_back(v.participle);
        f.push_back(v.ing);
        return f;
      };
      out.emplace_back(v.base, forms(v.past));
      if (!v.past.empty()) out.emplace_back(v.past, forms(v.base));
    }
    return out;
  }();
  return rows;
}

// Tried in this order by stem_query_term, so a longer ending must precede a shorter one it ends
// with: with "s" ahead of "es", "changes" would give "change", whose prefix misses "changing".
constexpr std::string_view kQuerySuffixes[] = {"ations", "ation", "tions", "ments", "tion", "sion", "ment",
                                              "ence",   "ance",  "ness",  "ible",  "able", "ful",  "ous",
                                              "ive",    "ary",   "ery",   "ory",   "ing",  "ble",  "ity",
                                              "ish",    "ed",    "er",    "ly",    "al",   "es",   "s"};

// An FTS5 string: double quotes around, embedded double quotes doubled.
std::string fts_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

// `open`, the parts separated by `sep`, then `close`, in a string sized once.
std::string join_fts_terms(const std::vector<std::string>& parts, std::string_view sep, std::string_view open,
                           std::string_view close) {
  std::size_t size = open.size() + close.size();
  for (std::size_t idx = 0; idx < parts.size(); ++idx) size += parts[idx].size() + (idx > 0 ? sep.size() : 0);
  std::string out;
  out.reserve(size);
  out += open;
  for (std::size_t idx = 0; idx < parts.size(); ++idx) {
    if (idx > 0) out += sep;
    out += parts[idx];
  }
  out += close;
  return out;
}

// Entries are lower-case because they are compared with the lower-cased piece. One-letter words
// such as "a" need no entry, since pieces under 2 bytes are dropped first.
const std::vector<std::string_view>& keyword_stop_words() {
  static const std::vector<std::string_view> k = {
      "an",      "the",   "is",      "are",     "am",   "was",    "were",    "be",      "been",    "what",   "who",
      "how",     "when",  "where",   "which",   "why",  "do",     "did",     "does",    "have",    "has",    "had",
      "me",      "my",    "mine",    "we",      "our",  "you",    "your",    "to",      "of",      "in",     "on",
      "at",      "by",    "for",     "with",    "from", "about",  "tell",    "and",     "or",      "but",    "not",
      "no",      "it",    "its",     "that",    "this", "there",  "she",     "her",     "he",      "his",    "they",
      "them",    "most",  "each",    "any",     "all",  "every",  "being",   "up",      "out",     "so",     "if",
      "than",    "very",  "just",    "also",    "during", "while", "after",  "before",  "between", "into",   "over",
      "under",   "through", "against", "within", "without", "us", "as",     "then",    "some",    "more",   "other",
      "these",   "those", "will",    "would",   "could", "should", "can",    "may",     "might",   "must",   "shall",
      "get",     "got",   "make",    "made",    "let"};
  return k;
}

std::vector<std::string> extract_keywords(std::string_view text) { return extract_keywords_except(text, keyword_stop_words()); }

// Survivors keep their original case, their text order and their repeats. The lower-cased copy
// serves only the stop-word test, so `stops` must hold lower-case words.
std::vector<std::string> extract_keywords_except(std::string_view text, std::span<const std::string_view> stops) {
  std::vector<std::string> out;
  for (std::string_view piece : text::alnum_pieces(text)) {
    // Counts kept keywords, not pieces read, so stop words and one-byte pieces do not use up the
    // limit.
    if (out.size() == kMaxQueryKeywords) break;
    if (piece.size() < 2) continue;
    const std::string lower = text::to_lower(piece);
    if (std::find(stops.begin(), stops.end(), lower) != stops.end()) continue;
    out.emplace_back(piece);
  }
  return out;
}

// Expects a lower-case word; lengths are in bytes. The first suffix that leaves at least 3 bytes
// wins: "nations" would keep 1 byte without "ations" and 2 without "tions", so it falls through to
// "s" and gives "nation".
std::optional<std::string> stem_query_term(std::string_view w) {
  if (w.size() < 5) return std::nullopt;
  for (std::string_view suf : kQuerySuffixes) {
    if (w.ends_with(suf) && w.size() - suf.size() >= 3) return std::string(w.substr(0, w.size() - suf.size()));
  }
  return std::nullopt;
}

// The lookup is exact, so callers lower-case first. `forms` must stay bound by reference to the
// static table: the address of a copied row would dangle after the return.
const std::vector<std::string_view>* irregular_verb_base(std::string_view word) {
  for (const auto& [key, forms] : irregular_rows())
    if (key == word) return &forms;
  return nullptr;
}

// The result is never empty: the keyword as given comes first, then the stem and irregular forms,
// both derived from the lower-cased word. "Grew" is too short for a stem and gives "Grew", "grow",
// "grown", "growing".
std::vector<std::string> keyword_terms(std::string_view keyword) {
  const std::string lower = text::to_lower(keyword);
  std::vector<std::string> terms{fts_quoted(keyword)};
  // The star stays outside the quotes, where FTS5 reads it as the prefix operator; inside them it
  // would be part of the text. "running" gives "runn"*.
  if (auto stem = stem_query_term(lower)) terms.push_back(fts_quoted(*stem) + "*");
  if (const auto* forms = irregular_verb_base(lower))
    for (std::string_view f : *forms) terms.push_back(fts_quoted(f));
  return terms;
}

std::string term_group(std::string_view keyword) {
  std::vector<std::string> terms = keyword_terms(keyword);
  if (terms.size() == 1) return std::move(terms.front());
  // FTS5 binds AND tighter than OR, and collect_full_text joins groups with " AND ". Without the
  // parentheses only the last alternative of one group would be tied to the first of the next.
  return join_fts_terms(terms, " OR ", "(", ")");
}

}  // namespace velmoradb
