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

bool contains_token_phrase(std::string_view phrase, std::span<const std::string> tokens) {
  const std::vector<std::string> want = tokenize_words(phrase);
  if (want.empty() || want.size() > tokens.size()) return false;
  return std::search(tokens.begin(), tokens.end(), want.begin(), want.end()) != tokens.end();
}

}  // namespace velmoradb
