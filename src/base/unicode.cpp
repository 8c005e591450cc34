/*
 * Classifies, lowercases, trims and splits UTF-8 text that may contain invalid bytes, using ICU
 * for what lies beyond ASCII. The scanning functions walk forwards through one decoder, which
 * flags an ill-formed sequence instead of failing, and each caller decides what that means for it.
 * Trimming and splitting return views into the caller's bytes, so those must outlive the results.
 */
#include "base/unicode.hpp"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace velmoradb::text {
namespace {

struct Decoded {
  UChar32 c;  // negative for a byte that does not start a valid sequence
  std::size_t begin;
  std::size_t end;
};

// U8_NEXT moves past at least one byte even on bad input, which is what lets the loops over it
// end. It reads before checking the length, so pos must be below s.size().
Decoded next_char(std::string_view s, std::size_t pos) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto len = static_cast<std::int32_t>(s.size());
  auto i = static_cast<std::int32_t>(pos);
  UChar32 c = 0;
  U8_NEXT(bytes, i, len, c);
  return {c, pos, static_cast<std::size_t>(i)};
}

// Collects the maximal runs of characters that keep accepts; separators are dropped and no empty
// piece is produced. With alphanumerics kept, "ab, c" gives "ab" and "c".
template <class Keep>
std::vector<std::string_view> pieces(std::string_view s, Keep keep, bool invalid_is_in) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < s.size()) {
    const Decoded d = next_char(s, pos);
    const bool in = d.c < 0 ? invalid_is_in : keep(static_cast<char32_t>(d.c));
    if (in && start == std::string_view::npos) start = d.begin;
    if (!in && start != std::string_view::npos) {
      out.push_back(s.substr(start, d.begin - start));
      start = std::string_view::npos;
    }
    pos = d.end;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

}  // namespace

bool is_alnum(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  const auto cp = static_cast<UChar32>(c);
  // The number categories cover more than decimal digits: a superscript two counts too.
  return u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(cp) & U_GC_N_MASK) != 0;
}

bool is_alpha(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
}

bool has_alpha(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const Decoded d = next_char(s, pos);
    if (d.c >= 0 && is_alpha(static_cast<char32_t>(d.c))) return true;
    pos = d.end;
  }
  return false;
}

bool is_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

bool is_upper(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE) != 0;
}

CodePoint decode_at(std::string_view s, std::size_t pos) {
  const Decoded d = next_char(s, pos);
  // The code point 0 is also a real character, so only the flag tells an invalid byte from U+0000.
  if (d.c < 0) return {0, false, d.begin, d.end};
  return {static_cast<char32_t>(d.c), true, d.begin, d.end};
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
}

std::string to_lower(std::string_view s) {
  std::string out;
  to_lower_into(s, out);
  return out;
}

// Replaces the contents of out. The general path clears out before reading s, so s must not view
// out's own buffer.
void to_lower_into(std::string_view s, std::string& out) {
  if (is_ascii(s)) {
    out.assign(s);
    for (char& ch : out)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return;
  }
  out.clear();
  // Valid runs go through ICU; a byte that is not valid UTF-8 is kept as it is.
  std::size_t pos = 0;
  std::size_t run = 0;
  // Lowers the valid bytes from run up to end in one call, since some mappings depend on
  // neighbouring letters, such as the Greek final sigma. toUTF8String appends, and the result may
  // differ in length from its source.
  auto flush = [&](std::size_t end) {
    if (end > run) {
      icu::UnicodeString u = icu::UnicodeString::fromUTF8(
          icu::StringPiece(s.data() + run, static_cast<std::int32_t>(end - run)));
      u.toLower(icu::Locale::getRoot());
      u.toUTF8String(out);
    }
  };
  while (pos < s.size()) {
    const Decoded d = next_char(s, pos);
    if (d.c < 0) {
      flush(d.begin);
      out.append(s.substr(d.begin, d.end - d.begin));
      run = d.end;
    }
    pos = d.end;
  }
  flush(s.size());
}

std::string_view trim_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Decoded d = next_char(s, begin);
    // An invalid byte is not white space, so it stops the trim and is kept.
    if (d.c < 0 || !is_space(static_cast<char32_t>(d.c))) break;
    begin = d.end;
  }
  return trim_space_end(s.substr(begin));
}

std::string_view trim_space_end(std::string_view s) {
  // The end of the last character that is not white space, scanning forwards (UTF-8 cannot be
  // decoded backwards safely when it may be invalid).
  std::size_t keep = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const Decoded d = next_char(s, pos);
    // For "a b" followed by two spaces, keep becomes 1, then 3, and stays there, so the inner
    // space survives.
    if (d.c < 0 || !is_space(static_cast<char32_t>(d.c))) keep = d.end;
    pos = d.end;
  }
  return s.substr(0, keep);
}

// An invalid byte separates pieces here, while space_pieces keeps it inside the piece around it.
std::vector<std::string_view> alnum_pieces(std::string_view s) { return pieces(s, is_alnum, false); }

std::vector<std::string_view> space_pieces(std::string_view s) {
  return pieces(s, [](char32_t c) { return !is_space(c); }, true);
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); pos = decode_at(s, pos).end) ++n;
  return n;
}

// The cut falls between decoded characters, never inside one: two characters of "aéb" are three
// bytes. A shorter text is returned whole.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t taken = 0; taken < n && pos < s.size(); ++taken) pos = decode_at(s, pos).end;
  return s.substr(0, pos);
}

}  // namespace velmoradb::text
