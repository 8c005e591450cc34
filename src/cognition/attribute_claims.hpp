// Attribute claims: what a subject is, read from plain copula sentences ("Alice is the project
// lead", "The build was green"). Pure functions with no state and no database; any thread may
// call them and none fails.
//
// A text is split into clauses at ".", "!", "?", ";" and line feeds; in each clause the earliest
// of " is ", " are ", " was ", " were " splits it into a subject and a value (lower-cased, words
// trimmed of punctuation, words starting with "#" skipped, the value's leading filler words such
// as "the" and "currently" removed). Both must be 1 to 6 words and the subject must have a
// letter. Whatever copula was found, the predicate is "is".
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmoradb::cognition {

struct AttributeClaim {
  std::string subject;
  std::string predicate;  // always "is"
  std::string value;
  bool operator==(const AttributeClaim&) const = default;
};

// The whitespace-separated words of a text, one at a time.
class WordIterator {
 public:
  explicit WordIterator(std::string_view text) : text_(text) {}
  // The next word, or none at the end.
  [[nodiscard]] std::optional<std::string_view> next();

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// At most one claim per clause, in clause order.
[[nodiscard]] std::vector<AttributeClaim> extract_attribute_claims(std::string_view text);
[[nodiscard]] std::optional<AttributeClaim> parse_attribute_clause(std::string_view clause);
// The clean words of `text` joined with single blanks, leading words equal to an entry of
// `strip_words` removed.
[[nodiscard]] std::string clean_phrase(std::string_view text, std::span<const std::string_view> strip_words);
// The next word that is not skipped ("#..."), trimmed of every character at both ends that is
// neither alphanumeric nor "-", and not empty after that; none at the end.
[[nodiscard]] std::optional<std::string_view> next_clean_word(WordIterator& words);

}  // namespace velmoradb::cognition
