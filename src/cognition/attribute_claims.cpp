/*
 * Turns free text into subject and value pairs by plain string scanning. Text is cut into clauses,
 * each clause is lower-cased and split at its first copula, and both halves go through the same
 * word cleaner, which pulls raw words from the iterator and drops or trims them. A clause that
 * fails a check yields nothing and does not affect the others.
 */
#include "cognition/attribute_claims.hpp"

#include <array>

#include "base/unicode.hpp"

namespace velmoradb::cognition {
namespace {

constexpr std::array<std::string_view, 4> kCopulas = {" is ", " are ", " was ", " were "};
constexpr std::array<std::string_view, 8> kFillerWords = {"now", "currently", "presently", "still",
                                                          "also", "the",       "a",         "an"};
constexpr std::size_t kMaxPhraseWords = 6;

bool is_clause_separator(char ch) { return ch == '.' || ch == '!' || ch == '?' || ch == ';' || ch == '\n'; }

bool keeps(const text::CodePoint& cp) { return cp.valid && (cp.c == U'-' || text::is_alnum(cp.c)); }

}  // namespace

std::optional<std::string_view> WordIterator::next() {
  while (pos_ < text_.size()) {
    const text::CodePoint cp = text::decode_at(text_, pos_);
    if (cp.valid && text::is_space(cp.c)) {
      pos_ = cp.end;
      continue;
    }
    // The character here is not white space, so the inner loop takes at least one and no returned
    // word is empty, which next_clean_word relies on when it calls front().
    const std::size_t begin = pos_;
    while (pos_ < text_.size()) {
      const text::CodePoint in = text::decode_at(text_, pos_);
      if (in.valid && text::is_space(in.c)) break;
      pos_ = in.end;
    }
    return text_.substr(begin, pos_ - begin);
  }
  return std::nullopt;
}

std::optional<std::string_view> next_clean_word(WordIterator& words) {
  while (const std::optional<std::string_view> word = words.next()) {
    if (word->front() == '#') continue;
    // Only the ends are trimmed: for "(well-known)," first is 1 and last_end is 11, giving
    // "well-known", and a mark between kept characters, as in "don't", survives.
    std::size_t first = std::string_view::npos;
    std::size_t last_end = 0;
    for (std::size_t pos = 0; pos < word->size();) {
      const text::CodePoint cp = text::decode_at(*word, pos);
      if (keeps(cp)) {
        if (first == std::string_view::npos) first = cp.begin;
        last_end = cp.end;
      }
      pos = cp.end;
    }
    if (first == std::string_view::npos) continue;
    return word->substr(first, last_end - first);
  }
  return std::nullopt;
}

std::string clean_phrase(std::string_view text, std::span<const std::string_view> strip_words) {
  std::vector<std::string_view> words;
  WordIterator it(text);
  while (const std::optional<std::string_view> w = next_clean_word(it)) words.push_back(*w);
  std::size_t first = 0;
  auto strippable = [&](std::string_view w) {
    for (std::string_view s : strip_words)
      if (s == w) return true;
    return false;
  };
  while (first < words.size() && strippable(words[first])) ++first;
  // When every word was stripped, first equals the word count and the result is empty, which makes
  // parse_attribute_clause reject the clause.
  std::string out;
  for (std::size_t idx = first; idx < words.size(); ++idx) {
    if (idx > first) out += ' ';
    out += words[idx];
  }
  return out;
}

namespace {

std::size_t word_count(std::string_view phrase) { return text::space_pieces(phrase).size(); }

}  // namespace

std::optional<AttributeClaim> parse_attribute_clause(std::string_view clause) {
  const std::string_view trimmed = text::trim_space(clause);
  if (trimmed.empty()) return std::nullopt;
  // The blanks around the clause let a copula match at its very start or end.
  const std::string padded = " " + text::to_lower(trimmed) + " ";
  std::size_t at = std::string::npos;
  std::size_t copula_len = 0;
  for (std::string_view copula : kCopulas) {
    // A missing copula gives npos, the largest value, so it never wins. For "Alice is the lead",
    // padded, at is 6 and copula_len is 4: the subject is read from " alice" and the value from
    // "the lead ", which becomes "lead".
    const std::size_t found = padded.find(copula);
    if (found < at) {
      at = found;
      copula_len = copula.size();
    }
  }
  if (at == std::string::npos) return std::nullopt;
  const std::string_view view(padded);
  std::string subject = clean_phrase(view.substr(0, at), {});
  std::string value = clean_phrase(view.substr(at + copula_len), kFillerWords);
  if (subject.empty() || value.empty()) return std::nullopt;
  if (word_count(subject) > kMaxPhraseWords || word_count(value) > kMaxPhraseWords) return std::nullopt;
  if (!text::has_alpha(subject)) return std::nullopt;
  return AttributeClaim{std::move(subject), "is", std::move(value)};
}

std::vector<AttributeClaim> extract_attribute_claims(std::string_view text) {
  std::vector<AttributeClaim> out;
  std::size_t start = 0;
  // The end of the text counts as a separator, so the last clause needs no closing mark.
  for (std::size_t pos = 0; pos <= text.size(); ++pos) {
    if (pos < text.size() && !is_clause_separator(text[pos])) continue;
    if (auto claim = parse_attribute_clause(text.substr(start, pos - start))) out.push_back(std::move(*claim));
    start = pos + 1;
  }
  return out;
}

}  // namespace velmoradb::cognition
