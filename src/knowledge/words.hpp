// Word tokens of a text for entity mention tests: maximal runs of alphanumeric characters
// (Unicode letters and numbers), lower-cased, in text order.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmoradb {

[[nodiscard]] std::vector<std::string> tokenize_words(std::string_view text);
// The same tokens into `out`, replacing what it held; the strings already in `out` are reused,
// so a caller that keeps `out` from one text to the next allocates only for longer tokens.
void tokenize_words(std::string_view text, std::vector<std::string>& out);

// The first token of `text` as tokenize_words gives it, into `out`; false when there is none.
// Reuses `out`'s storage, for loops over many short names.
[[nodiscard]] bool first_word_token(std::string_view text, std::string& out);

// True when the phrase's tokens occur contiguously and in order in `tokens`; false for a phrase
// without tokens. Tokens compare whole, so "art" is not found inside "artist".
[[nodiscard]] bool contains_token_phrase(std::string_view phrase, std::span<const std::string> tokens);

// True for a common English word that opens ordinary sentences and is no name: imperatives
// ("Please", "Check"), sentence adverbs ("Given", "Today"), pronouns, contractions, participles
// ("Called", "Used") and the nouns notes and documentation begin with ("Number", "Summary",
// "Class"). Compared ASCII-case-insensitively. Words that are also
// given names, surnames, companies or languages ("Will", "Grace", "Apple", "Go") are left out.
[[nodiscard]] bool is_common_english_word(std::string_view word);

}  // namespace velmoradb
