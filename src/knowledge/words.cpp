#include "knowledge/words.hpp"

#include <algorithm>

#include "base/unicode.hpp"

namespace velmoradb {
namespace {

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Writes token `count` of `out`, reusing the string already in that place (and its storage).
std::string& token_slot(std::vector<std::string>& out, std::size_t count) {
  if (count == out.size()) out.emplace_back();
  return out[count];
}

}  // namespace

std::vector<std::string> tokenize_words(std::string_view text) {
  std::vector<std::string> out;
  tokenize_words(text, out);
  return out;
}

void tokenize_words(std::string_view text, std::vector<std::string>& out) {
  std::size_t count = 0;
  if (text::is_ascii(text)) {
    // For ASCII text the Unicode rules come down to runs of [0-9A-Za-z], lower-cased byte by
    // byte: the same tokens without the list of pieces and a string per piece.
    std::size_t pos = 0;
    while (pos < text.size()) {
      if (!is_ascii_alnum(text[pos])) {
        ++pos;
        continue;
      }
      std::string& token = token_slot(out, count++);
      token.clear();
      for (; pos < text.size() && is_ascii_alnum(text[pos]); ++pos) token.push_back(text::ascii_lower(text[pos]));
    }
  } else {
    for (std::string_view piece : text::alnum_pieces(text)) {
      if (piece.empty()) continue;
      token_slot(out, count++) = text::to_lower(piece);
    }
  }
  out.resize(count);
}

bool first_word_token(std::string_view text, std::string& out) {
  out.clear();
  std::size_t pos = 0;
  // ASCII runs are lower-cased here; a token with any other byte goes through the Unicode rules.
  while (pos < text.size()) {
    const char c = text[pos];
    if (static_cast<unsigned char>(c) >= 0x80) break;
    if (is_ascii_alnum(c)) {
      out.push_back(text::ascii_lower(c));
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
  // Mention lookups test many entity names per query: the phrase's tokens go into this
  // thread's list, which keeps its storage from one call to the next.
  thread_local std::vector<std::string> want;
  tokenize_words(phrase, want);
  if (want.empty() || want.size() > tokens.size()) return false;
  return std::search(tokens.begin(), tokens.end(), want.begin(), want.end()) != tokens.end();
}

}  // namespace velmoradb
