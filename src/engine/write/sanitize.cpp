#include "engine/write/sanitize.hpp"

#include <array>

#include "base/diag.hpp"

namespace velmoradb {

namespace {

constexpr std::string_view kClosingTag = "</text>";
constexpr std::array<std::string_view, 5> kContinuations = {"<parameter", "<invoke", "</invoke>",
                                                            "</function_calls>", "<function_calls>"};
// Order matters: each opener is judged against the candidate the earlier ones left.
constexpr std::array<std::string_view, 3> kOpeners = {"<parameter name=", "<invoke name=", "<function_calls>"};

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes one code point at the start of `s`; length 0 when `s` does not begin with a
// well-formed sequence. Well-formed is strict: an overlong form (C0 A0 for a space), a
// surrogate or a value past U+10FFFF is invalid UTF-8, and invalid UTF-8 is never trimmed.
std::pair<char32_t, std::size_t> decode_front(std::string_view s) {
  if (s.empty()) return {0, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len = 0;
  char32_t cp = 0;
  if (b0 < 0x80) return {b0, 1};
  if ((b0 & 0xE0) == 0xC0) len = 2, cp = b0 & 0x1F;
  else if ((b0 & 0xF0) == 0xE0) len = 3, cp = b0 & 0x0F;
  else if ((b0 & 0xF8) == 0xF0) len = 4, cp = b0 & 0x07;
  else return {0, 0};
  if (s.size() < len) return {0, 0};
  for (std::size_t idx = 1; idx < len; ++idx) {
    const auto b = static_cast<unsigned char>(s[idx]);
    if (!is_continuation(b)) return {0, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  constexpr char32_t kShortestOfLength[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kShortestOfLength[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

}  // namespace

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_unicode_whitespace_start(std::string_view s) {
  while (!s.empty()) {
    const auto [cp, len] = decode_front(s);
    if (len == 0 || !is_unicode_whitespace(cp)) break;
    s.remove_prefix(len);
  }
  return s;
}

std::string_view trim_unicode_whitespace_end(std::string_view s) {
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    // Back over at most three continuation bytes to the lead byte of the last character.
    while (start > 0 && s.size() - start < 4 && is_continuation(static_cast<unsigned char>(s[start]))) --start;
    const auto [cp, len] = decode_front(s.substr(start));
    if (len != s.size() - start || !is_unicode_whitespace(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

std::string_view trim_unicode_whitespace(std::string_view s) {
  return trim_unicode_whitespace_end(trim_unicode_whitespace_start(s));
}

std::optional<std::size_t> strip_tool_call_artifacts(std::string_view text) {
  std::optional<std::size_t> cut;
  for (std::size_t from = 0;;) {
    const std::size_t at = text.find(kClosingTag, from);
    if (at == std::string_view::npos) break;
    const std::string_view after = trim_unicode_whitespace_start(text.substr(at + kClosingTag.size()));
    bool continues = false;
    for (std::string_view c : kContinuations) continues = continues || after.starts_with(c);
    if (continues) {
      cut = at;
      break;
    }
    from = at + kClosingTag.size();
  }
  for (std::string_view opener : kOpeners) {
    // Only the first occurrence counts: a later one would only lie further right.
    const std::size_t at = text.find(opener);
    if (at == std::string_view::npos) continue;
    if (cut && at >= *cut) continue;
    const std::string_view tail = text.substr(at);
    if (tail.size() <= kArtifactTailMax && tail.find("\n\n") == std::string_view::npos) cut = at;
  }
  return cut;
}

std::optional<std::string> sanitize_write_text(std::string_view text) {
  const std::optional<std::size_t> cut = strip_tool_call_artifacts(text);
  if (!cut) return std::nullopt;
  std::string cleaned(trim_unicode_whitespace_end(text.substr(0, *cut)));
  diag::emit(diag::Level::Warn, "velmoradb::audit::ingest",
             "stripped leaked tool-call serialization artifact from write",
             {diag::f("original_len", text.size()), diag::f("cleaned_len", cleaned.size()),
              diag::f("stripped_bytes", text.size() - cleaned.size())});
  return cleaned;
}

}  // namespace velmoradb
