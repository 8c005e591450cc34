// Unicode text helpers shared by the word rules of recall and the knowledge graph: code points
// of UTF-8 text, the alphanumeric and white-space classes, and full default lower-casing.
//
// Bytes that are not valid UTF-8 are never letters, digits or white space: they separate words
// and are kept as they are by lower-casing.
#pragma once

#include <cstddef>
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
// The Uppercase property.
[[nodiscard]] bool is_upper(char32_t c);

// One character of UTF-8 text at a byte position: `valid` is false for a byte that does not
// start a valid sequence (then `c` is 0 and the character is that one byte). [begin, end) are
// its bytes; `end` is the position of the next character.
struct CodePoint {
  char32_t c;
  bool valid;
  std::size_t begin;
  std::size_t end;
};
// Decodes the character starting at `pos` (< s.size()).
[[nodiscard]] CodePoint decode_at(std::string_view s, std::size_t pos);

// Full default lower-casing (context-free, so "İ" becomes "i̇" and "ẞ" becomes "ß").
[[nodiscard]] std::string to_lower(std::string_view s);
// The same into `out`, replacing what it held and keeping its storage.
void to_lower_into(std::string_view s, std::string& out);
// Whether every byte of `s` is below 0x80.
[[nodiscard]] bool is_ascii(std::string_view s);

// ASCII case folding: 'A' to 'Z' become 'a' to 'z' and every other byte stays, so a byte of a
// multi-byte character never changes. For fixed ASCII words (column names, keywords, option
// values); text a person wrote takes to_lower.
[[nodiscard]] constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Equal bytes once both sides are folded with ascii_lower.
[[nodiscard]] constexpr bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t pos = 0; pos < a.size(); ++pos)
    if (ascii_lower(a[pos]) != ascii_lower(b[pos])) return false;
  return true;
}

// `s` without the white space at both ends (or at its end only), as a view into `s`.
[[nodiscard]] std::string_view trim_space(std::string_view s);
[[nodiscard]] std::string_view trim_space_end(std::string_view s);

// The maximal runs of alphanumeric characters, in text order, as views into `s`.
[[nodiscard]] std::vector<std::string_view> alnum_pieces(std::string_view s);
// The pieces between runs of white space, in text order, as views into `s`.
[[nodiscard]] std::vector<std::string_view> space_pieces(std::string_view s);

// The number of characters of `s` (a byte that starts no valid sequence counts as one).
[[nodiscard]] std::size_t char_count(std::string_view s);
// The first `n` characters of `s` (all of it when shorter), as a view into `s`: a cut never falls
// inside a character.
[[nodiscard]] std::string_view first_chars(std::string_view s, std::size_t n);

}  // namespace velmoradb::text
