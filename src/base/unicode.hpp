// Unicode text helpers shared by the word rules of recall and the knowledge graph: code points
// of UTF-8 text, the alphanumeric and white-space classes, and full default lower-casing.
//
// Bytes that are not valid UTF-8 are never letters, digits or white space: they separate words
// and are kept as they are by lower-casing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmoradb::text {

// Letters and numbers: the Alphabetic property or a Number general category (Nd, Nl, No).
[[nodiscard]] bool is_alnum(char32_t c);
// The Alphabetic property.
[[nodiscard]] bool is_alpha(char32_t c);
// True when some character of `s` is alphabetic.
[[nodiscard]] bool has_alpha(std::string_view s);
// The White_Space property.
[[nodiscard]] bool is_space(char32_t c);

// Full default lower-casing (context-free, so "İ" becomes "i̇" and "ẞ" becomes "ß").
[[nodiscard]] std::string to_lower(std::string_view s);

// The maximal runs of alphanumeric characters, in text order, as views into `s`.
[[nodiscard]] std::vector<std::string_view> alnum_pieces(std::string_view s);
// The pieces between runs of white space, in text order, as views into `s`.
[[nodiscard]] std::vector<std::string_view> space_pieces(std::string_view s);

}  // namespace velmoradb::text
