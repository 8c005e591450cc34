#include "knowledge/words.hpp"

#include <algorithm>

#include "base/unicode.hpp"

namespace velmoradb {

std::vector<std::string> tokenize_words(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view piece : text::alnum_pieces(text)) {
    if (piece.empty()) continue;
    out.push_back(text::to_lower(piece));
  }
  return out;
}

bool first_word_token(std::string_view text, std::string& out) {
  out.clear();
  std::size_t pos = 0;
  // ASCII runs are lower-cased here; a token with any other byte goes through the Unicode rules.
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c >= 0x80) break;
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alnum) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
    } else if (!out.empty()) {
      return true;
    }
    ++pos;
  }
  if (pos == text.size()) return !out.empty();
  // A non-ASCII byte inside or before the first token: the slow path decides.
  const std::vector<std::string_view> pieces = text::alnum_pieces(text);
  if (pieces.empty()) return false;
  out = text::to_lower(pieces.front());
  return true;
}

bool contains_token_phrase(std::string_view phrase, std::span<const std::string> tokens) {
  const std::vector<std::string> want = tokenize_words(phrase);
  if (want.empty() || want.size() > tokens.size()) return false;
  return std::search(tokens.begin(), tokens.end(), want.begin(), want.end()) != tokens.end();
}

}  // namespace velmoradb
