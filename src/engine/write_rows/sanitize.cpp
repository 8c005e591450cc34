#include "engine/write_rows/sanitize.hpp"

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

namespace {

// Consumes `word` at the front of `s`.
bool take(std::string_view& s, std::string_view word) {
  if (!s.starts_with(word)) return false;
  s.remove_prefix(word.size());
  return true;
}

enum class TagEnd { Bad, Open, SelfClosed };

// Consumes a double-quoted attribute value and the ">" (or "/>") that ends its tag.
TagEnd take_quoted_then_end(std::string_view& s) {
  if (!take(s, "\"")) return TagEnd::Bad;
  const std::size_t end = s.find('"');
  if (end == std::string_view::npos || s.substr(0, end).find_first_of("<>\n") != std::string_view::npos)
    return TagEnd::Bad;
  s.remove_prefix(end + 1);
  if (take(s, "/>")) return TagEnd::SelfClosed;
  return take(s, ">") ? TagEnd::Open : TagEnd::Bad;
}

// Whether `tail` is serialised tool-call markup through to its end: an optional closing text
// tag, then only the call markup's own elements (function-call blocks, invokes with a quoted
// name, parameters with a quoted name and any value up to their closing tag; either may be
// self-closing) with white space between them, ending in the close of a call ("</invoke>",
// "</function_calls>" or a self-closing invoke). A tag
// quoted in prose, a lone parameter element or an opener left open is none of this, and is the
// user's text.
bool is_tool_call_tail(std::string_view tail) {
  std::string_view s = trim_unicode_whitespace_start(tail);
  take(s, kClosingTag);
  bool closes_call = false;
  for (s = trim_unicode_whitespace_start(s); !s.empty(); s = trim_unicode_whitespace_start(s)) {
    closes_call = take(s, "</invoke>") || take(s, "</function_calls>");
    if (closes_call || take(s, "<function_calls>")) continue;
    if (take(s, "<invoke name=")) {
      const TagEnd tag = take_quoted_then_end(s);
      if (tag == TagEnd::Bad) return false;
      closes_call = tag == TagEnd::SelfClosed;
    } else if (take(s, "<parameter name=")) {
      const TagEnd tag = take_quoted_then_end(s);
      if (tag == TagEnd::Bad) return false;
      if (tag == TagEnd::Open) {
        const std::size_t end = s.find("</parameter>");
        if (end == std::string_view::npos) return false;
        s.remove_prefix(end + std::string_view("</parameter>").size());
      }
    } else {
      return false;
    }
  }
  return closes_call;
}

// At most this many closing tags with a continuation are tried as the artifact's start, so a
// text full of them costs a bounded number of tail checks.
constexpr int kMaxClosingTagStarts = 16;

}  // namespace

std::optional<std::size_t> strip_tool_call_artifacts(std::string_view text) {
  std::optional<std::size_t> cut;
  int tried = 0;
  for (std::size_t from = 0; tried < kMaxClosingTagStarts;) {
    const std::size_t at = text.find(kClosingTag, from);
    if (at == std::string_view::npos) break;
    const std::string_view after = trim_unicode_whitespace_start(text.substr(at + kClosingTag.size()));
    bool continues = false;
    for (std::string_view c : kContinuations) continues = continues || after.starts_with(c);
    if (continues) {
      ++tried;
      if (is_tool_call_tail(text.substr(at))) {
        cut = at;
        break;
      }
    }
    from = at + kClosingTag.size();
  }
  // The openers count only in a short tail without a blank line, so only the occurrences in the
  // last kArtifactTailMax bytes are looked at, each of them: the first one may be prose that
  // quotes a tag, with the leaked call after it.
  const std::size_t window = text.size() > kArtifactTailMax ? text.size() - kArtifactTailMax : 0;
  for (std::string_view opener : kOpeners) {
    for (std::size_t at = text.find(opener, window); at != std::string_view::npos; at = text.find(opener, at + 1)) {
      if (cut && at >= *cut) break;
      const std::string_view tail = text.substr(at);
      if (tail.find("\n\n") != std::string_view::npos) continue;
      if (is_tool_call_tail(tail)) {
        cut = at;
        break;
      }
    }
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
