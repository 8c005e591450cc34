/*
 * Turns text into token ids as a tokenizer.json file describes. Tokenizer::from_json builds an
 * immutable Impl from the JSON: normaliser, pre-tokeniser, model, added tokens and a template of
 * special tokens. Encoding repairs the UTF-8, cuts out the added tokens, normalises the text
 * between them, splits it into pieces and has the model append ids for each. encode then
 * truncates, wraps the ids in the template and pads, while encode_ids stops at the raw ids.
 * Parsers report a fault as an error value or by throwing, and from_json turns both into its
 * result.
 */
#include "embedder/tokenizer.hpp"

#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <limits>
#include <sstream>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/scratch.hpp"

// Per-thread state: the buffers one encode passes its text through, on whichever thread encodes
// (a caller of the model, or one of the model's pool workers, which run for the process):
// normalizer_output's string and for_each_piece's piece list, each of which trades places with
// the text or list it rewrites, and encode_raw's EncodeScratch (the repaired and normalized
// text, the segment lists, the pieces). They are kept from one text to the next so that a warm
// encode allocates little, one set per thread since encodes run in parallel and none runs inside
// another. trim_scratch gives each back at its next use once one large text grew it past
// kScratchKeep elements, so until then the thread holds what that text needed; freed at exit.
namespace velmoradb {
namespace {

using json = nlohmann::json;

// ---------------------------------------------------------------------------------------
// UTF-8 and character classes. Invalid bytes decode as U+FFFD one byte at a time, so every
// input, however broken, has a defined tokenisation.

constexpr char32_t kReplacementChar = 0xFFFD;

// Reads the character at pos and moves pos past it; pos must be below s.size(). A stray, cut-off
// or overlong sequence, a surrogate or a value above U+10FFFF gives U+FFFD and moves pos by one
// byte, so a scan makes progress and tries again at the next byte. A genuine U+FFFD moves pos by
// three, which is how sanitize_utf8 tells the two apart.
char32_t decode_utf8(std::string_view s, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  // The lead byte gives the length and the top bits; each continuation byte then adds six. For E2
  // 96 81: len 3 and cp 0x2, then (0x2 << 6) | 0x16 = 0x96, then (0x96 << 6) | 0x01 = 0x2581.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    ++pos;
    return kReplacementChar;
  }
  if (pos + len > s.size()) {
    ++pos;
    return kReplacementChar;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[pos + k]);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return kReplacementChar;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // kMin is indexed by length and holds the smallest code point that needs that many bytes. C0 80
  // gives 0 with len 2, below 0x80, so this overlong form becomes U+FFFD instead of a second
  // spelling of NUL.
  static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return kReplacementChar;
  }
  pos += len;
  return cp;
}

// The inverse of decode_utf8. The value is not checked, so callers must pass real code points;
// here they come from decode_utf8, from ICU or from the byte alphabet.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Re-encodes invalid input as valid UTF-8 (U+FFFD per bad byte), so later stages and ICU
// only ever see well-formed text. Well-formed input is returned as it is; otherwise the
// re-encoded text is built in `repaired` and the view points into it.
std::string_view sanitize_utf8(std::string_view s, std::string& repaired) {
  bool ok = true;
  for (std::size_t pos = 0; pos < s.size();) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t before = pos;
    const char32_t cp = decode_utf8(s, pos);
    // A U+FFFD really present in the text took three bytes (EF BF BD), while a decoding fault took
    // one. Without the second test, well-formed text that holds this character would be copied for
    // nothing.
    if (cp == kReplacementChar && !(pos - before == 3 && s.substr(before, 3) == "\xEF\xBF\xBD")) {
      ok = false;
      break;
    }
  }
  if (ok) return s;
  // The buffer still holds the text of an earlier call. A bad byte grows from one byte to three,
  // so the result may outgrow the reserve: "a", FF, "b" goes from 3 bytes to 5.
  repaired.clear();
  repaired.reserve(s.size() + 8);
  for (std::size_t pos = 0; pos < s.size();) append_utf8(repaired, decode_utf8(s, pos));
  return repaired;
}

// ASCII is answered without ICU: the blank and U+0009 to U+000D. Past that the Unicode White_Space
// property decides, so U+00A0 and the ideographic space U+3000 count too.
bool is_whitespace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

// Tab, newline and carriage return are let off so that BertNormalizer can turn them into blanks.
// Format characters such as U+200D count as control, and so do unassigned code points, which makes
// the answer for recent characters depend on the Unicode version of the ICU library in use.
bool is_control(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\r') return false;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
      return true;
    default:
      return false;
  }
}

// In ASCII every printable character that is neither a letter, a digit nor the blank counts,
// including $, +, < and ^, which Unicode files under symbols. Past ASCII only the Unicode
// punctuation categories count, so a symbol such as the euro sign does not.
bool is_punctuation(char32_t c) {
  if (c < 0x80) {
    return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
  }
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

// Covers ideograph blocks alone. Kana and Hangul lie outside these ranges, so BertNormalizer puts
// no blanks around them.
bool is_cjk(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// Setting bit 0x20 folds ASCII capitals onto small letters, so one range test serves both. The
// neighbours stay out: '@' becomes 0x60, just below 'a', and '[' becomes '{', just above 'z'.
bool is_letter(char32_t c) {
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0;
}

// Takes the whole number category, so fractions and Roman numeral characters count. is_word_char
// is narrower here, as it accepts decimal digits and whatever is alphabetic.
bool is_number(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0;
}

// Word characters of the `\w` class: alphabetic, marks, decimal digits, connector
// punctuation and the joiners.
bool is_word_char(char32_t c) {
  if (c < 0x80) return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= '9') || c == '_';
  const auto uc = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(uc, UCHAR_ALPHABETIC)) return true;
  const auto mask = U_GET_GC_MASK(uc);
  if (mask & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) return true;
  return u_hasBinaryProperty(uc, UCHAR_JOIN_CONTROL);
}

// Full lower-case mapping of one character on its own (no context, so a capital sigma
// always becomes the medial form).
void append_lower(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c));
    return;
  }
  const auto uc = static_cast<UChar32>(c);
  // Most characters have no lower-case change, and this property test spares them the trip through
  // UTF-16.
  if (!u_hasBinaryProperty(uc, UCHAR_CHANGES_WHEN_LOWERCASED)) {
    append_utf8(out, c);
    return;
  }
  // Two units hold any code point, since one past U+FFFF takes a surrogate pair. The mapping may
  // be longer than one character, so the result is walked code point by code point below.
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, uc);
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = u_strToLower(dst, 8, src, src_len, "", &status);
  // If the full mapping fails, the one-to-one mapping is used, so the character is not lost.
  if (U_FAILURE(status)) {
    append_utf8(out, static_cast<char32_t>(u_tolower(uc)));
    return;
  }
  for (int32_t k = 0; k < n;) {
    UChar32 cp;
    U16_NEXT(dst, k, n, cp);
    append_utf8(out, static_cast<char32_t>(cp));
  }
}

// ICU owns the instance, which is looked up once and shared by the threads. A failed lookup leaves
// null, and append_without_accents then passes characters through undecomposed.
const icu::Normalizer2* nfd_instance() {
  UErrorCode status = U_ZERO_ERROR;
  static const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  return nfd;
}

// Appends the canonical decomposition of c without its non-spacing marks.
void append_without_accents(std::string& out, char32_t c, bool lower) {
  // The mark test comes before the lower-casing and runs on each decomposed character, so a
  // combining mark that stands alone in the input is dropped as well.
  auto emit = [&](char32_t x) {
    if (u_charType(static_cast<UChar32>(x)) == U_NON_SPACING_MARK) return;
    if (lower) append_lower(out, x);
    else append_utf8(out, x);
  };
  // No character below U+00C0 has a canonical decomposition, so Latin text without accents skips
  // ICU.
  if (c < 0xC0) {
    emit(c);
    return;
  }
  // U+00E9 decomposes to 'e' and U+0301; the first is emitted and the second, a non-spacing mark,
  // is dropped. The parts are not put together again, so a Hangul syllable such as U+AC00 comes
  // out as its separate jamo.
  icu::UnicodeString decomposed;
  const icu::Normalizer2* nfd = nfd_instance();
  if (nfd == nullptr || !nfd->getDecomposition(static_cast<UChar32>(c), decomposed)) {
    emit(c);
    return;
  }
  for (int32_t k = 0; k < decomposed.length();) {
    const UChar32 cp = decomposed.char32At(k);
    emit(static_cast<char32_t>(cp));
    k += U16_LENGTH(cp);
  }
}

std::string icu_to_utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

// ---------------------------------------------------------------------------------------
// Patterns shared by Split and Replace: a literal string or an ICU regular expression.

struct Pattern {
  // literal is used only while regex is null. An empty literal finds nothing, since a search for
  // it would match at every position without moving on.
  std::string literal;
  std::unique_ptr<icu::RegexPattern> regex;

  // Byte spans of every non-overlapping match, left to right. Empty matches are skipped.
  void find(const std::string& text, std::vector<std::pair<std::size_t, std::size_t>>& out) const {
    out.clear();
    if (!regex) {
      if (literal.empty()) return;
      // The search resumes after the match, not one byte on, so spans cannot overlap: "aa" in
      // "aaa" gives the single span (0, 2).
      for (std::size_t at = text.find(literal); at != std::string::npos; at = text.find(literal, at + literal.size())) {
        out.emplace_back(at, at + literal.size());
      }
      return;
    }
    UErrorCode status = U_ZERO_ERROR;
    // Matching runs directly on the UTF-8 bytes, so start64 and end64 are byte offsets into text.
    // Matching on a UTF-16 copy would give offsets that do not fit the byte spans the callers cut
    // by.
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    // An ICU failure is not reported: find leaves the spans collected so far, here none, and the
    // callers treat the text as having no further matches.
    if (U_FAILURE(status)) return;
    std::unique_ptr<icu::RegexMatcher> m(regex->matcher(status));
    if (U_FAILURE(status) || !m) {
      utext_close(ut);
      return;
    }
    m->reset(ut);
    while (m->find(status) && U_SUCCESS(status)) {
      const int64_t s = m->start64(status);
      const int64_t e = m->end64(status);
      if (U_FAILURE(status)) break;
      if (e > s) out.emplace_back(static_cast<std::size_t>(s), static_cast<std::size_t>(e));
    }
    utext_close(ut);
  }
};

// Compiles a regular expression once at load, so a bad pattern fails the load instead of each
// encode. A literal wins if the object names both kinds.
TokResult<Pattern> parse_pattern(const json& j) {
  Pattern p;
  if (j.contains("String")) {
    p.literal = j.at("String").get<std::string>();
    return p;
  }
  if (j.contains("Regex")) {
    const auto src = j.at("Regex").get<std::string>();
    UErrorCode status = U_ZERO_ERROR;
    UParseError perr;
    p.regex.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(src), 0, perr, status));
    if (U_FAILURE(status)) return std::unexpected(fmt::format("bad regex pattern {}: {}", src, u_errorName(status)));
    return p;
  }
  return std::unexpected(std::string("pattern must be String or Regex"));
}

// ---------------------------------------------------------------------------------------
// Normalisers rewrite the whole text of one segment.

struct Normalizer {
  // apply rewrites s in place and is const because one instance serves encodes on several threads.
  // What changes during a call lives in s, in locals or in per-thread buffers.
  virtual ~Normalizer() = default;
  virtual void apply(std::string& s) const = 0;
};

// The buffer a rewriting normaliser builds its output in, emptied, before it swaps it with the
// text: the two buffers trade places, and both keep their room for the next text on this
// thread. Normalisers run one after another, never inside each other, so one buffer serves
// them all.
std::string& normalizer_output(std::size_t reserve) {
  thread_local std::string out;
  trim_scratch(out);
  out.clear();
  out.reserve(reserve);
  return out;
}
using NormalizerPtr = std::unique_ptr<Normalizer>;

// Works in one pass per character: clean, set ideographs apart, then strip accents and lower-case.
// Each of the four steps can be switched off on its own.
struct BertNormalizer final : Normalizer {
  bool clean_text = true;
  bool chinese = true;
  bool strip_accents = true;
  bool lowercase = true;

  void apply(std::string& s) const override {
    std::string& out = normalizer_output(s.size() + 8);
    for (std::size_t pos = 0; pos < s.size();) {
      const char32_t c = decode_utf8(s, pos);
      char32_t x = c;
      if (clean_text) {
        // The control test comes before the whitespace test, so characters that are both, such as
        // vertical tab and form feed, vanish instead of turning into a blank. Words on either side
        // of one are thereby joined.
        if (c == 0 || c == kReplacementChar || is_control(c)) continue;
        if (is_whitespace(c)) x = ' ';
      }
      // Blanks on both sides make each ideograph a word of its own for the pre-tokeniser: "ab",
      // U+4E2D, "c" becomes "ab", blank, U+4E2D, blank, "c". Two ideographs in a row get two
      // blanks between them.
      const bool cjk = chinese && is_cjk(x);
      if (cjk) out.push_back(' ');
      if (strip_accents) append_without_accents(out, x, lowercase);
      else if (lowercase) append_lower(out, x);
      else append_utf8(out, x);
      if (cjk) out.push_back(' ');
    }
    s.swap(out);
  }
};

// norm belongs to ICU and is not freed here. apply rewrites the text only when ICU succeeds; on
// failure the text stays as it was.
struct UnicodeNormalizer final : Normalizer {
  const icu::Normalizer2* norm = nullptr;
  void apply(std::string& s) const override {
    if (norm == nullptr) return;
    // Pure ASCII is unchanged by NFC, NFD, NFKC and NFKD alike, so the round trip through UTF-16
    // is skipped.
    bool ascii = std::all_of(s.begin(), s.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
    if (ascii) return;
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString out = norm->normalize(icu::UnicodeString::fromUTF8(s), status);
    if (U_SUCCESS(status)) s = icu_to_utf8(out);
  }
};

// Lower-cases character by character through append_lower, so the letters around a character have
// no influence on its mapping.
struct LowercaseNormalizer final : Normalizer {
  void apply(std::string& s) const override {
    std::string& out = normalizer_output(s.size());
    for (std::size_t pos = 0; pos < s.size();) append_lower(out, decode_utf8(s, pos));
    s.swap(out);
  }
};

// Unlike the BERT normaliser's accent stripping (non-spacing marks only), this drops every
// combining mark, enclosing ones such as the keycap included.
struct StripAccentsNormalizer final : Normalizer {
  void apply(std::string& s) const override {
    std::string& out = normalizer_output(s.size());
    for (std::size_t pos = 0; pos < s.size();) {
      // Nothing is decomposed here. A precomposed U+00E9 is a letter and stays, while 'e' followed
      // by U+0301 loses its mark, so accents go only if an earlier step such as NFD has split them
      // off.
      const char32_t c = decode_utf8(s, pos);
      if ((U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) == 0) append_utf8(out, c);
    }
    s.swap(out);
  }
};

// Trims whitespace from either end. Text of blanks alone becomes empty, after which
// PrependNormalizer adds nothing to it.
struct StripNormalizer final : Normalizer {
  bool left = true;
  bool right = true;
  void apply(std::string& s) const override {
    std::size_t begin = 0;
    std::size_t end = s.size();
    if (left) {
      while (begin < end) {
        std::size_t p = begin;
        if (!is_whitespace(decode_utf8(s, p))) break;
        begin = p;
      }
    }
    if (right) {
      while (end > begin) {
        // Steps back to the lead byte of the last character before decoding it. Starting on a
        // continuation byte would give U+FFFD, which is no whitespace, and a trailing U+3000 would
        // survive.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t p = start;
        if (!is_whitespace(decode_utf8(s, p))) break;
        end = start;
      }
    }
    s = s.substr(begin, end - begin);
  }
};

// The replacement is inserted as plain text, so a group reference in content has no special
// meaning even with a regular expression.
struct ReplaceNormalizer final : Normalizer {
  Pattern pattern;
  std::string content;
  void apply(std::string& s) const override {
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    pattern.find(s, spans);
    if (spans.empty()) return;
    std::string out;
    out.reserve(s.size());
    // at marks the end of the last match. Each round copies the gap before a match and then
    // content, and the final append copies the tail. For "a b" with the blank as pattern the span
    // is (1, 2), giving "a", content, "b".
    std::size_t at = 0;
    for (auto [b, e] : spans) {
      out.append(s, at, b - at);
      out += content;
      at = e;
    }
    out.append(s, at, std::string::npos);
    s.swap(out);
  }
};

// Empty text stays empty, so a segment that normalised away does not come back as a bare prefix.
struct PrependNormalizer final : Normalizer {
  std::string prefix;
  void apply(std::string& s) const override {
    if (!s.empty()) s.insert(0, prefix);
  }
};

// Runs the items in file order, each on the result of the one before. The order matters, for
// example NFD before StripAccents.
struct SequenceNormalizer final : Normalizer {
  std::vector<NormalizerPtr> items;
  void apply(std::string& s) const override {
    for (const auto& n : items) n->apply(s);
  }
};

// Gives a null pointer for JSON null, which encode_raw reads as leaving the text alone. An unknown
// type is an error, since ignoring it would give other ids. Missing or mistyped fields make the
// JSON library throw, and from_json catches that.
TokResult<NormalizerPtr> parse_normalizer(const json& j) {
  if (j.is_null()) return NormalizerPtr{};
  const auto type = j.at("type").get<std::string>();
  if (type == "BertNormalizer") {
    auto n = std::make_unique<BertNormalizer>();
    n->clean_text = j.value("clean_text", true);
    n->chinese = j.value("handle_chinese_chars", true);
    n->lowercase = j.value("lowercase", true);
    // Without a setting of its own, or with null, accent stripping follows lowercase, which is why
    // lowercase is read first.
    const auto sa = j.find("strip_accents");
    n->strip_accents = (sa == j.end() || sa->is_null()) ? n->lowercase : sa->get<bool>();
    return NormalizerPtr(std::move(n));
  }
  if (type == "NFC" || type == "NFD" || type == "NFKC" || type == "NFKD") {
    auto n = std::make_unique<UnicodeNormalizer>();
    UErrorCode status = U_ZERO_ERROR;
    if (type == "NFC") n->norm = icu::Normalizer2::getNFCInstance(status);
    else if (type == "NFD") n->norm = icu::Normalizer2::getNFDInstance(status);
    else if (type == "NFKC") n->norm = icu::Normalizer2::getNFKCInstance(status);
    else n->norm = icu::Normalizer2::getNFKDInstance(status);
    if (U_FAILURE(status)) return std::unexpected(fmt::format("ICU {} unavailable: {}", type, u_errorName(status)));
    return NormalizerPtr(std::move(n));
  }
  if (type == "Lowercase") return NormalizerPtr(std::make_unique<LowercaseNormalizer>());
  if (type == "StripAccents") return NormalizerPtr(std::make_unique<StripAccentsNormalizer>());
  if (type == "Strip") {
    auto n = std::make_unique<StripNormalizer>();
    n->left = j.value("strip_left", true);
    n->right = j.value("strip_right", true);
    return NormalizerPtr(std::move(n));
  }
  if (type == "Replace") {
    auto n = std::make_unique<ReplaceNormalizer>();
    auto p = parse_pattern(j.at("pattern"));
    if (!p) return std::unexpected(p.error());
    n->pattern = std::move(*p);
    n->content = j.at("content").get<std::string>();
    return NormalizerPtr(std::move(n));
  }
  if (type == "Prepend") {
    auto n = std::make_unique<PrependNormalizer>();
    n->prefix = j.at("prepend").get<std::string>();
    return NormalizerPtr(std::move(n));
  }
  if (type == "Sequence") {
    auto n = std::make_unique<SequenceNormalizer>();
    for (const auto& item : j.at("normalizers")) {
      auto sub = parse_normalizer(item);
      if (!sub) return std::unexpected(sub.error());
      // A null entry parses to a null pointer. Leaving it out lets SequenceNormalizer call its
      // items without a check.
      if (*sub) n->items.push_back(std::move(*sub));
    }
    return NormalizerPtr(std::move(n));
  }
  return std::unexpected(fmt::format("unsupported normalizer type {}", type));
}

// ---------------------------------------------------------------------------------------
// Pre-tokenisers split a segment into pieces; the model then sees each piece alone.

struct Piece {
  // A piece owns its text, so it stays valid when the list it was cut from is replaced.
  std::string text;
  bool at_start = false;  // begins at the very start of the input (Metaspace "first")
};
using Pieces = std::vector<Piece>;

// For "the-final--countdown" split on single hyphens: Removed gives the, final, countdown;
// Isolated gives the, -, final, -, -, countdown; MergedWithPrevious gives the-, final-, -,
// countdown; MergedWithNext gives the, -final, -, -countdown; Contiguous gives the, -, final, --,
// countdown.
enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// The names are compared exactly, case included, and an unknown one fails the load.
TokResult<SplitBehavior> parse_behavior(const std::string& s) {
  if (s == "Removed") return SplitBehavior::Removed;
  if (s == "Isolated") return SplitBehavior::Isolated;
  if (s == "MergedWithPrevious") return SplitBehavior::MergedWithPrevious;
  if (s == "MergedWithNext") return SplitBehavior::MergedWithNext;
  if (s == "Contiguous") return SplitBehavior::Contiguous;
  return std::unexpected(fmt::format("unsupported split behavior {}", s));
}

// Splits one piece by matched spans (sorted, disjoint) according to the behaviour. The
// spans and the gaps between them together cover the text.
void split_by_spans(const Piece& piece, const std::vector<std::pair<std::size_t, std::size_t>>& spans,
                    SplitBehavior behavior, bool invert, Pieces& out) {
  struct Part {
    std::size_t b, e;
    bool match;
  };
  std::vector<Part> parts;
  parts.reserve(spans.size() * 2 + 1);
  // Turns the spans into an unbroken run of parts over the text, each marked as match or gap.
  // invert swaps the marks, so the behaviours below treat the gaps as the separators without
  // needing code of their own.
  std::size_t at = 0;
  for (auto [b, e] : spans) {
    if (b > at) parts.push_back({at, b, invert});
    parts.push_back({b, e, !invert});
    at = e;
  }
  if (at < piece.text.size()) parts.push_back({at, piece.text.size(), invert});

  std::vector<std::pair<std::size_t, std::size_t>> kept;
  kept.reserve(parts.size());
  switch (behavior) {
    case SplitBehavior::Removed:
      for (const auto& p : parts)
        if (!p.match) kept.emplace_back(p.b, p.e);
      break;
    case SplitBehavior::Isolated:
      for (const auto& p : parts) kept.emplace_back(p.b, p.e);
      break;
    case SplitBehavior::MergedWithPrevious: {
      bool prev_match = false;
      for (const auto& p : parts) {
        // A match joins the part before it unless that part was a match too. In "final--" the
        // first hyphen joins "final" and the second stands alone. At the start of the text there
        // is nothing to join, so the match stands alone there too.
        if (p.match && !prev_match && !kept.empty()) kept.back().second = p.e;
        else kept.emplace_back(p.b, p.e);
        prev_match = p.match;
      }
      break;
    }
    case SplitBehavior::MergedWithNext: {
      bool prev_match = false;
      // The mirror image of MergedWithPrevious: walking backwards, a match extends the start of
      // the part after it. The list therefore comes out last part first and has to be reversed.
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (it->match && !prev_match && !kept.empty()) kept.back().first = it->b;
        else kept.emplace_back(it->b, it->e);
        prev_match = it->match;
      }
      std::reverse(kept.begin(), kept.end());
      break;
    }
    case SplitBehavior::Contiguous: {
      bool prev_match = false;
      for (const auto& p : parts) {
        // Adjacent matches grow into one part, so "--" matched as two hyphens gives a single
        // piece.
        if (p.match && prev_match && !kept.empty()) kept.back().second = p.e;
        else kept.emplace_back(p.b, p.e);
        prev_match = p.match;
      }
      break;
    }
  }
  for (auto [b, e] : kept) {
    if (e <= b) continue;
    // Only a part that begins at byte 0 of a piece at the start of the input keeps the flag. After
    // a leading blank is removed from " a", the piece "a" begins at byte 1 and no longer counts as
    // the start.
    out.push_back(Piece{piece.text.substr(b, e - b), piece.at_start && b == 0});
  }
}

// Spans of maximal runs of characters for which pred holds.
template <class Pred>
void char_spans(const std::string& s, Pred pred, bool each_char,
                std::vector<std::pair<std::size_t, std::size_t>>& spans) {
  spans.clear();
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t start = pos;
    const char32_t c = decode_utf8(s, pos);
    if (!pred(c)) continue;
    // Two matching characters belong to one run when the last span ends exactly where this one
    // starts. With each_char set they stay separate spans: "12" gives (0, 1) and (1, 2) instead of
    // (0, 2).
    if (!each_char && !spans.empty() && spans.back().second == start) spans.back().second = pos;
    else spans.emplace_back(start, pos);
  }
}

// split replaces the list with a finer one. It is const, as one instance serves encodes on several
// threads; SequencePreTokenizer chains several over the same list.
struct PreTokenizer {
  virtual ~PreTokenizer() = default;
  virtual void split(Pieces& pieces) const = 0;
};
using PreTokenizerPtr = std::unique_ptr<PreTokenizer>;

// Runs `fn(piece, out)` over every piece, replacing the list. The new list is built in a
// per-thread buffer that then trades places with the old one (as normalizer_output does):
// pre-tokenisers run one after another, never inside each other.
template <class Fn>
void for_each_piece(Pieces& pieces, Fn fn) {
  thread_local Pieces out;
  trim_scratch(out);
  out.clear();
  out.reserve(pieces.size() * 2);
  for (const auto& p : pieces) fn(p, out);
  pieces.swap(out);
}

struct BertPreTokenizer final : PreTokenizer {
  void split(Pieces& pieces) const override {
    for_each_piece(pieces, [](const Piece& p, Pieces& out) {
      const std::string& s = p.text;
      // npos means no word is open. Whitespace or punctuation closes the open word; whitespace is
      // then dropped and punctuation becomes a piece of its own. "Hi, you!" gives "Hi", ",",
      // "you", "!", and "..." gives three pieces.
      std::size_t word_start = std::string::npos;
      for (std::size_t pos = 0; pos < s.size();) {
        const std::size_t start = pos;
        const char32_t c = decode_utf8(s, pos);
        const bool ws = is_whitespace(c);
        const bool punct = !ws && is_punctuation(c);
        if (ws || punct) {
          if (word_start != std::string::npos) {
            out.push_back(Piece{s.substr(word_start, start - word_start), p.at_start && word_start == 0});
            word_start = std::string::npos;
          }
          if (punct) out.push_back(Piece{s.substr(start, pos - start), p.at_start && start == 0});
        } else if (word_start == std::string::npos) {
          word_start = start;
        }
      }
      // A word that runs to the end meets no separator, so it is closed here.
      if (word_start != std::string::npos) out.push_back(Piece{s.substr(word_start), p.at_start && word_start == 0});
    });
  }
};

// `\w+|[^\w\s]+`: runs of word characters and runs of other non-space characters.
struct WhitespacePreTokenizer final : PreTokenizer {
  void split(Pieces& pieces) const override {
    for_each_piece(pieces, [](const Piece& p, Pieces& out) {
      const std::string& s = p.text;
      int run_kind = 0;  // 0 none, 1 word, 2 other
      std::size_t run_start = 0;
      for (std::size_t pos = 0; pos < s.size();) {
        const std::size_t start = pos;
        const char32_t c = decode_utf8(s, pos);
        const int kind = is_word_char(c) ? 1 : (is_whitespace(c) ? 0 : 2);
        // A piece is cut whenever the kind of character changes. "can't go" gives "can", "'", "t",
        // "go"; the blank has kind 0 and yields no piece.
        if (kind != run_kind) {
          if (run_kind != 0) out.push_back(Piece{s.substr(run_start, start - run_start), p.at_start && run_start == 0});
          run_kind = kind;
          run_start = start;
        }
      }
      if (run_kind != 0) out.push_back(Piece{s.substr(run_start), p.at_start && run_start == 0});
    });
  }
};

// Runs of whitespace are removed and the text between them kept, so punctuation stays attached to
// its word. Text of blanks alone leaves no piece.
struct WhitespaceSplitPreTokenizer final : PreTokenizer {
  void split(Pieces& pieces) const override {
    for_each_piece(pieces, [](const Piece& p, Pieces& out) {
      std::vector<std::pair<std::size_t, std::size_t>> spans;
      char_spans(p.text, is_whitespace, false, spans);
      split_by_spans(p, spans, SplitBehavior::Removed, false, out);
    });
  }
};

// Each punctuation character is a span of its own, so behavior decides whether neighbours in "?!"
// stay apart; Contiguous would join them again.
struct PunctuationPreTokenizer final : PreTokenizer {
  SplitBehavior behavior = SplitBehavior::Isolated;
  void split(Pieces& pieces) const override {
    for_each_piece(pieces, [this](const Piece& p, Pieces& out) {
      std::vector<std::pair<std::size_t, std::size_t>> spans;
      char_spans(p.text, is_punctuation, true, spans);
      split_by_spans(p, spans, behavior, false, out);
    });
  }
};

// "a123" gives "a", "123", or with individual set "a", "1", "2", "3". The digits are kept as
// pieces in both cases.
struct DigitsPreTokenizer final : PreTokenizer {
  bool individual = false;
  void split(Pieces& pieces) const override {
    for_each_piece(pieces, [this](const Piece& p, Pieces& out) {
      std::vector<std::pair<std::size_t, std::size_t>> spans;
      char_spans(p.text, is_number, individual, spans);
      split_by_spans(p, spans, individual ? SplitBehavior::Isolated : SplitBehavior::Contiguous, false, out);
    });
  }
};

// With the default Isolated both the matches and the text between them are kept. invert makes the
// pattern describe the pieces instead of the separators, so Removed together with invert keeps the
// matches.
struct SplitPreTokenizer final : PreTokenizer {
  Pattern pattern;
  SplitBehavior behavior = SplitBehavior::Isolated;
  bool invert = false;
  void split(Pieces& pieces) const override {
    for_each_piece(pieces, [this](const Piece& p, Pieces& out) {
      std::vector<std::pair<std::size_t, std::size_t>> spans;
      pattern.find(p.text, spans);
      split_by_spans(p, spans, behavior, invert, out);
    });
  }
};

// First adds the marker only to the piece at the very start of the input, so text that follows an
// added token gets none.
enum class PrependScheme { Always, First, Never };

// Makes word boundaries visible: blanks become the marker U+2581 and each word carries the marker
// in front. "hello world" gives two pieces, marker plus "hello" and marker plus "world".
struct MetaspacePreTokenizer final : PreTokenizer {
  std::string replacement = "\xE2\x96\x81";
  PrependScheme scheme = PrependScheme::Always;
  bool split_on_replacement = true;
  void split(Pieces& pieces) const override {
    for_each_piece(pieces, [this](const Piece& p, Pieces& out) {
      Piece q{std::string(), p.at_start};
      q.text.reserve(p.text.size() + 8);
      // Going byte by byte is enough here, because in UTF-8 the byte 0x20 occurs only as the blank
      // itself. Other whitespace, such as a newline, is left as it is.
      for (char ch : p.text) {
        if (ch == ' ') q.text += replacement;
        else q.text.push_back(ch);
      }
      const bool prepend = scheme == PrependScheme::Always || (scheme == PrependScheme::First && p.at_start);
      // A text that already began with a blank has its marker by now, so "hello" and " hello" give
      // the same piece. An empty piece under Always becomes the marker alone.
      if (prepend && q.text.compare(0, replacement.size(), replacement) != 0) q.text.insert(0, replacement);
      if (!split_on_replacement) {
        if (!q.text.empty()) out.push_back(std::move(q));
        return;
      }
      std::vector<std::pair<std::size_t, std::size_t>> spans;
      for (std::size_t at = q.text.find(replacement); at != std::string::npos;
           at = q.text.find(replacement, at + replacement.size())) {
        spans.emplace_back(at, at + replacement.size());
      }
      // MergedWithNext puts each marker in front of its word. With the three-byte marker, "hello
      // world" is 16 bytes with markers at (0, 3) and (8, 11), and the cuts are (0, 8) and (8,
      // 16). Of several markers in a row the last joins the word and the others stand alone.
      split_by_spans(q, spans, SplitBehavior::MergedWithNext, false, out);
    });
  }
};

// The byte-to-character alphabet of byte-level BPE: printable bytes stand for themselves,
// the others take the code points from U+0100 on, in byte order.
const std::array<std::string, 256>& byte_alphabet() {
  // Built at the first call; the language makes the first use of a static local safe between
  // threads, and later calls only read.
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> t;
    int extra = 0;
    for (int b = 0; b < 256; ++b) {
      // 68 bytes are not taken as printable and get U+0100 to U+0143 in byte order. The blank 0x20
      // follows 32 of them, so it maps to 256 + 32 = U+0120. No two bytes share a character, so
      // the mapping can be undone.
      const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      std::string s;
      append_utf8(s, printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + extra++));
      t[static_cast<std::size_t>(b)] = std::move(s);
    }
    return t;
  }();
  return table;
}

// The GPT-2 split: 's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
void gpt2_spans(const std::string& s, std::vector<std::pair<std::size_t, std::size_t>>& spans) {
  spans.clear();
  const std::size_t n = s.size();
  auto char_at = [&](std::size_t pos, std::size_t& next) -> char32_t {
    next = pos;
    return decode_utf8(s, next);
  };
  std::size_t pos = 0;
  while (pos < n) {
    const std::size_t start = pos;
    // The contraction endings are tried first, as in the pattern, wherever a scan begins with an
    // apostrophe. "don't" gives "don", as the letter run stops at the apostrophe, then "'t". Case
    // matters: "'T" is not taken here and splits into "'" and "T".
    if (s[pos] == '\'' && pos + 1 < n) {
      const char a = s[pos + 1];
      if (a == 's' || a == 't' || a == 'm' || a == 'd') {
        spans.emplace_back(start, pos + 2);
        pos += 2;
        continue;
      }
      if (pos + 2 < n) {
        const char b = s[pos + 2];
        if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) {
          spans.emplace_back(start, pos + 3);
          pos += 3;
          continue;
        }
      }
    }
    // One blank in front may belong to the run that follows, which gives pieces such as " world".
    // Only U+0020 does this; a newline before a word becomes a whitespace piece.
    std::size_t body = pos;
    if (s[pos] == ' ' && pos + 1 < n) body = pos + 1;
    std::size_t next;
    const char32_t c = char_at(body, next);
    const bool space_prefix = body != pos;
    // A blank followed by more whitespace starts no word and goes to the whitespace branch.
    // Otherwise the class of the character at body decides how far the run extends, while the span
    // itself starts at pos and so includes the blank.
    if (!space_prefix || !is_whitespace(c)) {
      int cls = 0;
      if (is_letter(c)) cls = 1;
      else if (is_number(c)) cls = 2;
      else if (!is_whitespace(c)) cls = 3;
      if (cls != 0) {
        std::size_t end = next;
        while (end < n) {
          std::size_t after;
          const char32_t d = char_at(end, after);
          const bool same = cls == 1 ? is_letter(d)
                          : cls == 2 ? is_number(d)
                                     : (!is_whitespace(d) && !is_letter(d) && !is_number(d));
          if (!same) break;
          end = after;
        }
        spans.emplace_back(start, end);
        pos = end;
        continue;
      }
    }
    // Whitespace run starting at pos.
    std::size_t end = pos;
    // last_start remembers where the last blank of the run begins, so it can be handed to the next
    // word. For "a  b" the run covers bytes 1 to 3, is cut back to (1, 2), and the next round
    // yields " b" as (2, 4). At the end of the text the run stays whole.
    std::size_t last_start = pos;
    int count = 0;
    while (end < n) {
      std::size_t after;
      const char32_t d = char_at(end, after);
      if (!is_whitespace(d)) break;
      last_start = end;
      end = after;
      ++count;
    }
    if (count == 0) {  // unreachable for valid input; keep moving
      char_at(pos, end);
      spans.emplace_back(start, end);
      pos = end;
      continue;
    }
    if (end < n && count > 1) end = last_start;  // leave the last blank for the next word
    spans.emplace_back(start, end);
    pos = end;
  }
}

// Rewrites pieces in the byte alphabet, so any byte can be looked up as a visible character. The
// model's vocabulary has to be written in the same alphabet.
struct ByteLevelPreTokenizer final : PreTokenizer {
  bool add_prefix_space = true;
  bool use_regex = true;
  void split(Pieces& pieces) const override {
    const auto& alphabet = byte_alphabet();
    for_each_piece(pieces, [&](const Piece& p, Pieces& out) {
      std::string text = p.text;
      // The added blank makes a word at the start look like one inside a sentence: "Hello" becomes
      // " Hello" and then U+0120 plus "Hello". It goes on each piece, not just the first of the
      // input, when an earlier pre-tokeniser has split the text.
      if (add_prefix_space && (text.empty() || text[0] != ' ')) text.insert(0, 1, ' ');
      std::vector<std::pair<std::size_t, std::size_t>> spans;
      if (use_regex) gpt2_spans(text, spans);
      else if (!text.empty()) spans.emplace_back(0, text.size());
      for (auto [b, e] : spans) {
        Piece q{std::string(), p.at_start && b == 0};
        // Two bytes per input byte are enough, as the alphabet ends at U+0143 and UTF-8 needs
        // three bytes only from U+0800 on.
        q.text.reserve((e - b) * 2);
        for (std::size_t k = b; k < e; ++k) q.text += alphabet[static_cast<unsigned char>(text[k])];
        out.push_back(std::move(q));
      }
    });
  }
};

// Runs the items in file order, each splitting the pieces the one before left, so a later item can
// only see text within one piece.
struct SequencePreTokenizer final : PreTokenizer {
  std::vector<PreTokenizerPtr> items;
  void split(Pieces& pieces) const override {
    for (const auto& p : items) p->split(pieces);
  }
};

// Follows the rules of parse_normalizer: null means no splitting, so the model gets a segment
// whole, an unknown type is an error, and missing required fields throw into from_json.
TokResult<PreTokenizerPtr> parse_pre_tokenizer(const json& j) {
  if (j.is_null()) return PreTokenizerPtr{};
  const auto type = j.at("type").get<std::string>();
  if (type == "BertPreTokenizer") return PreTokenizerPtr(std::make_unique<BertPreTokenizer>());
  if (type == "Whitespace") return PreTokenizerPtr(std::make_unique<WhitespacePreTokenizer>());
  if (type == "WhitespaceSplit") return PreTokenizerPtr(std::make_unique<WhitespaceSplitPreTokenizer>());
  if (type == "Punctuation") {
    auto p = std::make_unique<PunctuationPreTokenizer>();
    if (j.contains("behavior")) {
      auto b = parse_behavior(j.at("behavior").get<std::string>());
      if (!b) return std::unexpected(b.error());
      p->behavior = *b;
    }
    return PreTokenizerPtr(std::move(p));
  }
  if (type == "Digits") {
    auto p = std::make_unique<DigitsPreTokenizer>();
    p->individual = j.value("individual_digits", false);
    return PreTokenizerPtr(std::move(p));
  }
  if (type == "Split") {
    auto p = std::make_unique<SplitPreTokenizer>();
    auto pat = parse_pattern(j.at("pattern"));
    if (!pat) return std::unexpected(pat.error());
    p->pattern = std::move(*pat);
    auto b = parse_behavior(j.at("behavior").get<std::string>());
    if (!b) return std::unexpected(b.error());
    p->behavior = *b;
    p->invert = j.value("invert", false);
    return PreTokenizerPtr(std::move(p));
  }
  if (type == "Metaspace") {
    auto p = std::make_unique<MetaspacePreTokenizer>();
    if (j.contains("replacement")) p->replacement = j.at("replacement").get<std::string>();
    // prepend_scheme decides when it is there, and add_prefix_space is read only in its absence.
    // With neither, the scheme stays at Always.
    if (j.contains("prepend_scheme")) {
      const auto s = j.at("prepend_scheme").get<std::string>();
      if (s == "always") p->scheme = PrependScheme::Always;
      else if (s == "first") p->scheme = PrependScheme::First;
      else if (s == "never") p->scheme = PrependScheme::Never;
      else return std::unexpected(fmt::format("unsupported prepend_scheme {}", s));
    } else if (j.contains("add_prefix_space")) {
      p->scheme = j.at("add_prefix_space").get<bool>() ? PrependScheme::Always : PrependScheme::Never;
    }
    p->split_on_replacement = j.value("split", true);
    return PreTokenizerPtr(std::move(p));
  }
  if (type == "ByteLevel") {
    auto p = std::make_unique<ByteLevelPreTokenizer>();
    p->add_prefix_space = j.value("add_prefix_space", true);
    p->use_regex = j.value("use_regex", true);
    return PreTokenizerPtr(std::move(p));
  }
  if (type == "Sequence") {
    auto p = std::make_unique<SequencePreTokenizer>();
    for (const auto& item : j.at("pretokenizers")) {
      auto sub = parse_pre_tokenizer(item);
      if (!sub) return std::unexpected(sub.error());
      // As in parse_normalizer, null entries are left out so that SequencePreTokenizer holds no
      // null pointers.
      if (*sub) p->items.push_back(std::move(*sub));
    }
    return PreTokenizerPtr(std::move(p));
  }
  return std::unexpected(fmt::format("unsupported pre_tokenizer type {}", type));
}

// ---------------------------------------------------------------------------------------
// Vocabulary lookup by string_view without building a key string.

struct SvHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using VocabMap = std::unordered_map<std::string, std::uint32_t, SvHash, std::equal_to<>>;

// Gives no value for an absent key, so that id 0 stays a valid answer.
std::optional<std::uint32_t> lookup(const VocabMap& m, std::string_view key) {
  const auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

// A token id as the file writes it: a JSON integer in the u32 range. Anything else (a negative
// number, which a plain u32 read would wrap to about 4e9, a fraction, a string) is refused.
TokResult<std::uint32_t> read_token_id(const json& v, std::string_view what) {
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  return std::unexpected(fmt::format("bad {} id {}", what, v.dump()));
}

// A length or count read from the file, bounded by `limit`: the encoder allocates from these.
TokResult<std::size_t> read_bounded_size(const json& v, std::string_view what, std::size_t limit) {
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > limit)
    return std::unexpected(fmt::format("{} {} is not a whole number from 0 to {}", what, v.dump(), limit));
  return static_cast<std::size_t>(v.get<std::uint64_t>());
}

// One bad id refuses the whole vocabulary. The ids need not be dense or in order here; from_json
// checks their range once the added tokens are known.
TokResult<VocabMap> parse_vocab_object(const json& v) {
  VocabMap m;
  m.reserve(v.size());
  for (auto it = v.begin(); it != v.end(); ++it) {
    auto id = read_token_id(it.value(), "vocab");
    if (!id) return std::unexpected(id.error());
    m.emplace(it.key(), *id);
  }
  return m;
}

// tokenize gets one piece of valid UTF-8 and appends to out without touching what is there, since
// encode_raw collects all pieces in one list. unk gives no value when the file names no unknown
// token or one outside the vocabulary.
struct Model {
  virtual ~Model() = default;
  // Appends the ids of one piece.
  virtual void tokenize(std::string_view piece, std::vector<std::uint32_t>& out) const = 0;
  virtual void add_to_vocab(std::vector<std::pair<std::string, std::uint32_t>>& all) const = 0;
  virtual std::optional<std::uint32_t> unk() const = 0;
};
using ModelPtr = std::unique_ptr<Model>;

// Greedy longest match: the longest vocabulary entry at the start of the word, then the longest
// continuation entry, and so on. With un, ##aff and ##able, "unaffable" gives those three ids.
struct WordPieceModel final : Model {
  VocabMap vocab;
  VocabMap continuation;  // pieces that carry the prefix, keyed without it
  std::string prefix = "##";
  std::size_t max_chars = 100;
  std::optional<std::uint32_t> unk_id;

  void tokenize(std::string_view word, std::vector<std::uint32_t>& out) const override {
    std::size_t chars = 0;
    // Counts characters, not bytes, by skipping UTF-8 continuation bytes. An overlong word becomes
    // one unknown token, which also bounds the quadratic search below.
    for (char ch : word) chars += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
    if (chars > max_chars) {
      if (unk_id) out.push_back(*unk_id);
      return;
    }
    // Remembers where this word's ids begin. If any part of the word finds no entry, the ids
    // already appended are taken back and a single unknown token stands for the whole word.
    const std::size_t mark = out.size();
    std::size_t start = 0;
    while (start < word.size()) {
      // Only the first part is looked up in the full vocabulary. The keys of continuation have
      // lost their prefix, so the bare substring can be looked up without building "##" plus text.
      const VocabMap& map = start == 0 ? vocab : continuation;
      std::size_t end = word.size();
      std::optional<std::uint32_t> found;
      while (end > start) {
        found = lookup(map, word.substr(start, end - start));
        if (found) break;
        // Shortens the candidate by a whole character: after the step back, end moves on over
        // continuation bytes to the start of a character, so no lookup sees half of one.
        --end;
        while (end > start && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80) --end;
      }
      if (!found) {
        out.resize(mark);
        if (unk_id) out.push_back(*unk_id);
        return;
      }
      out.push_back(*found);
      start = end;
    }
  }
  void add_to_vocab(std::vector<std::pair<std::string, std::uint32_t>>& all) const override {
    for (const auto& [k, v] : vocab) all.emplace_back(k, v);
  }
  std::optional<std::uint32_t> unk() const override { return unk_id; }
};

// One piece, one lookup. Without an unknown token an unlisted piece gives no id at all.
struct WordLevelModel final : Model {
  VocabMap vocab;
  std::optional<std::uint32_t> unk_id;
  void tokenize(std::string_view word, std::vector<std::uint32_t>& out) const override {
    if (auto id = lookup(vocab, word)) out.push_back(*id);
    else if (unk_id) out.push_back(*unk_id);
  }
  void add_to_vocab(std::vector<std::pair<std::string, std::uint32_t>>& all) const override {
    for (const auto& [k, v] : vocab) all.emplace_back(k, v);
  }
  std::optional<std::uint32_t> unk() const override { return unk_id; }
};

// Byte-pair encoding: the piece starts as one symbol per character, and neighbouring symbols are
// joined by the learned merges until none applies.
struct BpeModel final : Model {
  VocabMap vocab;
  struct Merge {
    std::uint32_t rank;
    std::uint32_t id;
  };
  // Maps a pair of neighbouring ids, packed by key with the left id in the upper half, to its rank
  // and the id of the joined token. The order of the pair matters: (1, 2) and (2, 1) have
  // different keys.
  std::unordered_map<std::uint64_t, Merge> merges;
  std::optional<std::uint32_t> unk_id;
  std::string prefix;
  std::string suffix;
  bool fuse_unk = false;
  bool byte_fallback = false;
  bool ignore_merges = false;
  std::array<std::optional<std::uint32_t>, 256> byte_ids{};

  static std::uint64_t key(std::uint32_t a, std::uint32_t b) { return (std::uint64_t{a} << 32) | b; }

  void tokenize(std::string_view word, std::vector<std::uint32_t>& out) const override {
    if (word.empty()) return;
    // Despite its name, ignore_merges only adds a shortcut: a piece that is a vocabulary entry as
    // a whole is taken at once. Others still go through the merges.
    if (ignore_merges) {
      if (auto id = lookup(vocab, word)) {
        out.push_back(*id);
        return;
      }
    }
    std::vector<std::uint32_t> syms;
    syms.reserve(word.size());
    std::string scratch;
    bool last_was_unk = false;
    for (std::size_t pos = 0; pos < word.size();) {
      const std::size_t start = pos;
      decode_utf8(word, pos);
      std::string_view ch = word.substr(start, pos - start);
      std::string_view key_view = ch;
      // Characters after the first carry the prefix and the last one the suffix. With prefix "##"
      // and suffix "</w>", "ab" is looked up as "a" and "##b</w>". The joined text is built only
      // when one of them applies, so the common case looks up the word's own bytes.
      if ((start > 0 && !prefix.empty()) || (pos == word.size() && !suffix.empty())) {
        scratch.clear();
        if (start > 0) scratch += prefix;
        scratch += ch;
        if (pos == word.size()) scratch += suffix;
        key_view = scratch;
      }
      if (auto id = lookup(vocab, key_view)) {
        syms.push_back(*id);
        last_was_unk = false;
        continue;
      }
      // The character is written as its bytes' tokens only if each byte has one: U+00E9 becomes
      // the ids of <0xC3> and <0xA9>. If one is absent the whole character counts as unknown, so
      // no half character is put out.
      if (byte_fallback) {
        bool all = true;
        for (char b : ch) all = all && byte_ids[static_cast<unsigned char>(b)].has_value();
        if (all) {
          for (char b : ch) syms.push_back(*byte_ids[static_cast<unsigned char>(b)]);
          last_was_unk = false;
          continue;
        }
      }
      if (unk_id) {
        // With fuse_unk a run of unknown characters gives one unknown id, and a known character or
        // a byte fallback ends the run. Without an unknown token the character is dropped, and its
        // neighbours may then merge with each other.
        if (!(fuse_unk && last_was_unk)) syms.push_back(*unk_id);
        last_was_unk = true;
      }
    }
    // Lowest-rank pair first, leftmost on ties. Every merge that involves a merged token
    // ranks after the merge that made it, so this greedy order equals the learned order.
    while (syms.size() > 1) {
      // The largest u32 stands for no merge found. Say the symbols are a, b, c with (a, b) at rank
      // 5 and (b, c) at rank 2: b and c join first, and the result is a, bc even though (a, b)
      // comes earlier. The strict comparison keeps the leftmost pair on equal ranks.
      std::uint32_t best_rank = std::numeric_limits<std::uint32_t>::max();
      std::size_t best_at = 0;
      std::uint32_t best_id = 0;
      for (std::size_t k = 0; k + 1 < syms.size(); ++k) {
        const auto it = merges.find(key(syms[k], syms[k + 1]));
        if (it != merges.end() && it->second.rank < best_rank) {
          best_rank = it->second.rank;
          best_at = k;
          best_id = it->second.id;
        }
      }
      if (best_rank == std::numeric_limits<std::uint32_t>::max()) break;
      // The joined token takes the left symbol's place and the right one is removed, so the list
      // shrinks by one each round and the loop ends.
      syms[best_at] = best_id;
      syms.erase(syms.begin() + static_cast<std::ptrdiff_t>(best_at) + 1);
    }
    out.insert(out.end(), syms.begin(), syms.end());
  }
  void add_to_vocab(std::vector<std::pair<std::string, std::uint32_t>>& all) const override {
    for (const auto& [k, v] : vocab) all.emplace_back(k, v);
  }
  std::optional<std::uint32_t> unk() const override { return unk_id; }
};

// Chooses the split of the text whose pieces have the highest total score. A piece's id is its
// index in pieces and scores, which must stay parallel.
struct UnigramModel final : Model {
  std::vector<std::string> pieces;
  std::vector<double> scores;
  VocabMap vocab;
  std::optional<std::uint32_t> unk_id;
  // The score of covering one character with the unknown token. parse_model puts it below every
  // piece's score, so an unknown character counts as worse than any single piece.
  double unk_score = 0;
  bool byte_fallback = false;
  std::array<std::optional<std::uint32_t>, 256> byte_ids{};
  // Byte trie over the pieces: node -> sorted (byte, child); terminal id per node.
  struct Node {
    std::vector<std::pair<unsigned char, std::uint32_t>> next;
    std::int64_t id = -1;
  };
  std::vector<Node> trie;

  void build_trie() {
    // Node 0 is the root. Children are searched one by one here, as the lists are unsorted until
    // the final sort, which child relies on for its binary search.
    trie.assign(1, Node{});
    for (std::uint32_t id = 0; id < pieces.size(); ++id) {
      if (unk_id && id == *unk_id) continue;  // the unknown piece is never matched as text
      std::uint32_t node = 0;
      for (char ch : pieces[id]) {
        const auto b = static_cast<unsigned char>(ch);
        auto& nx = trie[node].next;
        auto it = std::find_if(nx.begin(), nx.end(), [b](const auto& e) { return e.first == b; });
        if (it == nx.end()) {
          // push_back may move the nodes and leave nx and it dangling, so the parent is reached
          // again through trie[node] afterwards.
          trie.push_back(Node{});
          const auto child = static_cast<std::uint32_t>(trie.size() - 1);
          trie[node].next.emplace_back(b, child);
          node = child;
        } else {
          node = it->second;
        }
      }
      // If two pieces have the same text, the first id stays. An empty piece ends at the root and
      // is left out, since a match of no length would not advance.
      if (node != 0 && trie[node].id < 0) trie[node].id = id;
    }
    for (auto& n : trie) std::sort(n.next.begin(), n.next.end());
  }

  // Gives the child reached by b, or -1 if no piece continues that way. Needs the sorting done at
  // the end of build_trie.
  std::int64_t child(std::uint32_t node, unsigned char b) const {
    const auto& nx = trie[node].next;
    auto it = std::lower_bound(nx.begin(), nx.end(), std::make_pair(b, std::uint32_t{0}),
                               [](const auto& x, const auto& y) { return x.first < y.first; });
    if (it == nx.end() || it->first != b) return -1;
    return it->second;
  }

  // Works forward over the text, keeping for each position the best way to get there, then walks
  // back from the end. With a at -1, b at -2 and ab at -2.5, position 2 is first reached by ab
  // with -2.5; a then b gives -3 and loses, so ab is the result.
  void tokenize(std::string_view text, std::vector<std::uint32_t>& out) const override {
    const std::size_t n = text.size();
    if (n == 0) return;
    struct Best {
      double score = 0;
      std::size_t from = 0;
      std::int64_t id = -2;  // -2: unreached, -1: unknown piece
    };
    std::vector<Best> best(n + 1);
    best[0].id = -1;
    best[0].score = 0;
    std::vector<bool> reached(n + 1, false);
    reached[0] = true;
    for (std::size_t start = 0; start < n;) {
      std::size_t char_end = start;
      decode_utf8(text, char_end);
      // Only character boundaries are used as starts. Each of them is reached from the one before,
      // by a piece or by the unknown step below, so position n has an entry in the end.
      if (reached[start]) {
        bool single = false;
        std::uint32_t node = 0;
        // Follows the trie byte by byte and so meets every piece that starts here in one walk,
        // shorter ones first. On an equal score the entry already there stays, which means the
        // earlier start and so the longer last piece.
        for (std::size_t k = start; k < n; ++k) {
          const std::int64_t c = child(node, static_cast<unsigned char>(text[k]));
          if (c < 0) break;
          node = static_cast<std::uint32_t>(c);
          const std::int64_t id = trie[node].id;
          if (id < 0) continue;
          const std::size_t end = k + 1;
          if (end == char_end) single = true;
          const double cand = best[start].score + scores[static_cast<std::size_t>(id)];
          if (!reached[end] || cand > best[end].score) {
            best[end] = Best{cand, start, id};
            reached[end] = true;
          }
        }
        // The unknown step is offered only if no piece covers exactly this character. Longer
        // pieces do not count, since they may leave the next boundary unreached.
        if (!single) {
          const double cand = best[start].score + unk_score;
          if (!reached[char_end] || cand > best[char_end].score) {
            best[char_end] = Best{cand, start, -1};
            reached[char_end] = true;
          }
        }
      }
      start = char_end;
    }
    // Walks from the end to the start through from, so the steps are collected last first and then
    // reversed. Each from lies before its position, which ends the loop.
    std::vector<std::pair<std::size_t, std::int64_t>> path;  // (start, id)
    for (std::size_t at = n; at > 0;) {
      path.emplace_back(best[at].from, best[at].id);
      at = best[at].from;
    }
    std::reverse(path.begin(), path.end());
    bool last_unk = false;
    for (std::size_t k = 0; k < path.size(); ++k) {
      const auto [from, id] = path[k];
      if (id >= 0) {
        out.push_back(static_cast<std::uint32_t>(id));
        last_unk = false;
        continue;
      }
      // A step holds only its start, so its end is the start of the next step or the end of the
      // text. An unknown step covers one character.
      const std::size_t to = k + 1 < path.size() ? path[k + 1].first : n;
      if (byte_fallback) {
        bool all = true;
        for (std::size_t b = from; b < to; ++b) all = all && byte_ids[static_cast<unsigned char>(text[b])].has_value();
        if (all) {
          for (std::size_t b = from; b < to; ++b) out.push_back(*byte_ids[static_cast<unsigned char>(text[b])]);
          last_unk = false;
          continue;
        }
      }
      // Neighbouring unknown characters give one unknown id in total. A known piece or a character
      // written as bytes ends the run, and the next unknown character gives a new id.
      if (unk_id && !last_unk) out.push_back(*unk_id);
      last_unk = true;
    }
  }
  void add_to_vocab(std::vector<std::pair<std::string, std::uint32_t>>& all) const override {
    for (std::uint32_t id = 0; id < pieces.size(); ++id) all.emplace_back(pieces[id], id);
  }
  std::optional<std::uint32_t> unk() const override { return unk_id; }
};

// Looks up the byte tokens by their written form, two upper-case hex digits as in <0x0A>. Bytes
// the vocabulary has no token for stay without a value, and the models check for that.
void fill_byte_ids(const VocabMap& vocab, std::array<std::optional<std::uint32_t>, 256>& ids) {
  for (int b = 0; b < 256; ++b) ids[static_cast<std::size_t>(b)] = lookup(vocab, fmt::format("<0x{:02X}>", b));
}

// Reads the vocabulary first in each branch, because the unknown token, the byte tokens and the
// merges are resolved to ids through it.
TokResult<ModelPtr> parse_model(const json& j) {
  const auto type = j.value("type", std::string());
  // An unk_token the vocabulary does not hold is treated like none at all: unknown text then gives
  // no id.
  auto unk_of = [&](const VocabMap& vocab) -> std::optional<std::uint32_t> {
    const auto it = j.find("unk_token");
    if (it == j.end() || it->is_null()) return std::nullopt;
    return lookup(vocab, it->get<std::string>());
  };
  // A model without a type is taken for WordPiece if it names a continuation prefix and has no
  // merges. Any other model without a type ends in the error at the bottom.
  if (type == "WordPiece" || (type.empty() && j.contains("continuing_subword_prefix") && !j.contains("merges"))) {
    auto m = std::make_unique<WordPieceModel>();
    auto v = parse_vocab_object(j.at("vocab"));
    if (!v) return std::unexpected(v.error());
    m->vocab = std::move(*v);
    m->prefix = j.value("continuing_subword_prefix", std::string("##"));
    m->max_chars = j.value("max_input_chars_per_word", std::size_t{100});
    m->unk_id = unk_of(m->vocab);
    // The copy is keyed without the prefix, as tokenize looks it up: "##ing" is stored as "ing".
    // The bare prefix itself is left out, as its key would be empty. With an empty prefix any
    // token may continue a word.
    for (const auto& [tok, id] : m->vocab) {
      if (m->prefix.empty()) m->continuation.emplace(tok, id);
      else if (tok.size() > m->prefix.size() && tok.compare(0, m->prefix.size(), m->prefix) == 0)
        m->continuation.emplace(tok.substr(m->prefix.size()), id);
    }
    return ModelPtr(std::move(m));
  }
  if (type == "WordLevel") {
    auto m = std::make_unique<WordLevelModel>();
    auto v = parse_vocab_object(j.at("vocab"));
    if (!v) return std::unexpected(v.error());
    m->vocab = std::move(*v);
    m->unk_id = unk_of(m->vocab);
    return ModelPtr(std::move(m));
  }
  if (type == "BPE") {
    auto m = std::make_unique<BpeModel>();
    auto v = parse_vocab_object(j.at("vocab"));
    if (!v) return std::unexpected(v.error());
    m->vocab = std::move(*v);
    // Dropout skips merges at random, so the same text could give different ids. Zero or null
    // means it is off and is accepted.
    if (j.contains("dropout") && !j.at("dropout").is_null() && j.at("dropout").get<double>() > 0.0)
      return std::unexpected(std::string("BPE dropout is not supported"));
    m->unk_id = unk_of(m->vocab);
    auto str_or_empty = [&](const char* k) {
      const auto it = j.find(k);
      return (it == j.end() || it->is_null()) ? std::string() : it->get<std::string>();
    };
    m->prefix = str_or_empty("continuing_subword_prefix");
    m->suffix = str_or_empty("end_of_word_suffix");
    m->fuse_unk = j.value("fuse_unk", false);
    m->byte_fallback = j.value("byte_fallback", false);
    m->ignore_merges = j.value("ignore_merges", false);
    fill_byte_ids(m->vocab, m->byte_ids);
    // The position in the list is the rank, so the order of the merges in the file decides the
    // result.
    std::uint32_t rank = 0;
    m->merges.reserve(j.at("merges").size());
    for (const auto& mj : j.at("merges")) {
      std::string a, b;
      // A merge is either one string cut at its first blank or an array of two strings. Only the
      // array form can name a token that itself contains a blank.
      if (mj.is_string()) {
        const auto s = mj.get<std::string>();
        const auto sp = s.find(' ');
        if (sp == std::string::npos) return std::unexpected(fmt::format("bad merge {}", s));
        a = s.substr(0, sp);
        b = s.substr(sp + 1);
      } else {
        a = mj.at(0).get<std::string>();
        b = mj.at(1).get<std::string>();
      }
      const auto ia = lookup(m->vocab, a);
      const auto ib = lookup(m->vocab, b);
      std::string merged = a;
      // The right half loses its prefix when joined: with prefix "##", "un" and "##able" give
      // "unable". If the left half has a prefix, the joined token keeps it.
      if (!m->prefix.empty() && b.compare(0, m->prefix.size(), m->prefix) == 0) merged += b.substr(m->prefix.size());
      else merged += b;
      const auto im = lookup(m->vocab, merged);
      if (!ia || !ib || !im) return std::unexpected(fmt::format("merge {} {} refers to a token outside the vocabulary", a, b));
      // emplace keeps the first entry of a repeated pair, the one with the lower rank; the rank
      // moves on all the same.
      m->merges.emplace(BpeModel::key(*ia, *ib), BpeModel::Merge{rank, *im});
      ++rank;
    }
    return ModelPtr(std::move(m));
  }
  if (type == "Unigram") {
    auto m = std::make_unique<UnigramModel>();
    double min_score = std::numeric_limits<double>::infinity();
    for (const auto& e : j.at("vocab")) {
      m->pieces.push_back(e.at(0).get<std::string>());
      const double sc = e.at(1).get<double>();
      m->scores.push_back(sc);
      min_score = std::min(min_score, sc);
    }
    // Serves the byte tokens' lookup just below; the ids are positions in the list. Of two equal
    // pieces the first is kept, as in build_trie.
    for (std::uint32_t id = 0; id < m->pieces.size(); ++id) m->vocab.emplace(m->pieces[id], id);
    if (j.contains("unk_id") && !j.at("unk_id").is_null()) {
      auto unk = read_token_id(j.at("unk_id"), "unk");
      if (!unk) return std::unexpected(unk.error());
      m->unk_id = *unk;
    }
    if (m->unk_id && *m->unk_id >= m->pieces.size()) return std::unexpected(std::string("unk_id outside the vocabulary"));
    // Ten below the worst score: with a lowest score of -15.5 an unknown character costs -25.5. An
    // empty vocabulary has no lowest score, so 0 is used and infinity is kept out of the sums.
    m->unk_score = (m->pieces.empty() ? 0.0 : min_score) - 10.0;
    m->byte_fallback = j.value("byte_fallback", false);
    fill_byte_ids(m->vocab, m->byte_ids);
    // Needs pieces and unk_id in place, as the trie leaves the unknown piece out.
    m->build_trie();
    return ModelPtr(std::move(m));
  }
  return std::unexpected(fmt::format("unsupported model type {}", type));
}

// ---------------------------------------------------------------------------------------
// Added tokens and post-processing.

struct AddedToken {
  std::string content;  // as matched: normalised already when `normalized`
  std::uint32_t id = 0;
  bool special = false;
  bool normalized = false;
  bool lstrip = false;
  bool rstrip = false;
  bool single_word = false;
};

// A half-open byte range in the text that was split. A segment without an id is ordinary text,
// still to be tokenised.
struct Segment {
  std::size_t b, e;
  std::optional<std::uint32_t> id;  // set for an added-token match
};

// One step of the template: either fixed special ids or, when special is false, the place where
// the text's own ids go, with ids left empty.
struct PostItem {
  bool special;
  std::vector<std::uint32_t> ids;  // special token ids
  std::uint32_t type_id;
};

}  // namespace

// All that is read from the file and stays fixed after from_json, held through a pointer to const.
// Truncation and padding are kept in the Tokenizer instead, because its setters can change them.
struct Tokenizer::Impl {
  NormalizerPtr normalizer;
  PreTokenizerPtr pre_tokenizer;
  ModelPtr model;
  std::vector<AddedToken> raw_added;   // matched on the input text
  std::vector<AddedToken> norm_added;  // matched on each normalised segment
  std::unordered_map<std::uint32_t, std::string> added_by_id;
  VocabMap added_by_content;
  std::vector<PostItem> single_template;
  std::size_t template_special_count = 0;
  std::size_t vocab_size = 0;
  std::vector<std::string> id_to_token;
  std::vector<bool> id_present;  // false for ids no entry names (gaps in a sparse vocabulary)
  VocabMap token_to_id;

  // Cuts text into added-token matches and the stretches between them, in order and without gaps.
  // Scans left to right and takes the longest token at each position; of equally long ones the
  // first in the list stays.
  static void split_added(std::string_view text, const std::vector<AddedToken>& tokens, std::vector<Segment>& out) {
    out.clear();
    if (tokens.empty() || text.empty()) {
      if (!text.empty()) out.push_back({0, text.size(), std::nullopt});
      return;
    }
    std::size_t seg_start = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
      const AddedToken* best = nullptr;
      for (const auto& t : tokens) {
        if (t.content.empty() || t.content.size() > text.size() - pos) continue;
        if (text.compare(pos, t.content.size(), t.content) != 0) continue;
        if (best != nullptr && best->content.size() >= t.content.size()) continue;
        // A single_word token counts only if the characters just before and after it are no word
        // characters, so "cat" is not found in "concat". If it fails here, a shorter token may
        // still match at this position.
        if (t.single_word) {
          bool ok = true;
          if (pos > 0) {
            std::size_t back = pos - 1;
            while (back > 0 && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80) --back;
            std::size_t p2 = back;
            ok = !is_word_char(decode_utf8(text, p2));
          }
          const std::size_t end = pos + t.content.size();
          if (ok && end < text.size()) {
            std::size_t p2 = end;
            ok = !is_word_char(decode_utf8(text, p2));
          }
          if (!ok) continue;
        }
        best = &t;
      }
      if (best == nullptr) {
        // Moves on by a whole character, so the next comparison does not begin inside one.
        decode_utf8(text, pos);
        continue;
      }
      std::size_t mb = pos;
      std::size_t me = pos + best->content.size();
      if (best->lstrip) {
        while (mb > seg_start) {
          std::size_t back = mb - 1;
          while (back > seg_start && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80) --back;
          std::size_t p2 = back;
          if (!is_whitespace(decode_utf8(text, p2))) break;
          mb = back;
        }
      }
      if (best->rstrip) {
        while (me < text.size()) {
          std::size_t p2 = me;
          if (!is_whitespace(decode_utf8(text, p2))) break;
          me = p2;
        }
      }
      if (mb > seg_start) out.push_back({seg_start, mb, std::nullopt});
      out.push_back({mb, me, best->id});
      // The scan resumes after the whitespace taken in on the right. A token's content is not
      // empty, so pos has moved forward and the loop ends.
      seg_start = me;
      pos = me;
    }
    if (seg_start < text.size()) out.push_back({seg_start, text.size(), std::nullopt});
  }

  // The buffers of one encode_raw, kept per thread (see kScratchKeep). encode_raw never runs
  // inside itself, so each thread needs one set.
  struct EncodeScratch {
    std::string repaired;
    std::string normalized;
    std::vector<Segment> raw_segments;
    std::vector<Segment> norm_segments;
    Pieces pieces;
  };

  // Model ids of the whole text, stopping once `limit` ids are out.
  void encode_raw(std::string_view input, std::size_t limit, std::vector<std::uint32_t>& out) const {
    thread_local EncodeScratch scratch;
    // The trimming has to come before the views and references below are made, since those point
    // into these buffers.
    trim_scratch(scratch.repaired);
    trim_scratch(scratch.normalized);
    trim_scratch(scratch.raw_segments);
    trim_scratch(scratch.norm_segments);
    trim_scratch(scratch.pieces);
    const std::size_t base = out.size();
    // text may point into scratch.repaired, and the segments are offsets into text, so that buffer
    // must stay untouched until the loop is done.
    const std::string_view text = sanitize_utf8(input, scratch.repaired);
    std::vector<Segment>& raw_segments = scratch.raw_segments;
    // Two rounds of matching: raw_added on the text as given, so the normaliser cannot alter those
    // tokens, then norm_added on each normalised stretch. A raw token therefore wins where both
    // would match.
    split_added(text, raw_added, raw_segments);
    std::vector<Segment>& norm_segments = scratch.norm_segments;
    std::string& normalized = scratch.normalized;
    Pieces& pieces = scratch.pieces;
    for (const auto& seg : raw_segments) {
      if (out.size() - base >= limit) break;
      if (seg.id) {
        out.push_back(*seg.id);
        continue;
      }
      normalized.assign(text.substr(seg.b, seg.e - seg.b));
      if (normalizer) normalizer->apply(normalized);
      split_added(normalized, norm_added, norm_segments);
      for (const auto& ns : norm_segments) {
        if (out.size() - base >= limit) break;
        if (ns.id) {
          out.push_back(*ns.id);
          continue;
        }
        pieces.clear();
        // at_start holds only for the piece at the start of both the input and its normalised
        // segment. If the input begins with an added token, no piece has it.
        pieces.push_back(Piece{normalized.substr(ns.b, ns.e - ns.b), seg.b == 0 && ns.b == 0});
        if (pre_tokenizer) pre_tokenizer->split(pieces);
        for (const auto& p : pieces) {
          if (out.size() - base >= limit) break;
          // The limit is checked between pieces, not inside one, so the last piece may add too
          // many ids. With limit 4 and 3 ids out, a piece of 3 ids gives 6, and the resize at the
          // end cuts them back to 4.
          model->tokenize(p.text, out);
        }
      }
    }
    if (out.size() - base > limit) out.resize(base + limit);
  }
};

namespace {

// Builds the template that encode_unchecked fills in and counts its special ids, which truncation
// must leave room for. Only the template for a single text is read. JSON null gives the text's ids
// alone.
TokResult<std::vector<PostItem>> parse_post_processor(const json& j, const Tokenizer::Impl& impl, std::size_t& specials) {
  std::vector<PostItem> items;
  specials = 0;
  if (j.is_null()) {
    items.push_back({false, {}, 0});
    return items;
  }
  const auto type = j.at("type").get<std::string>();
  auto token_id = [&](const json& pair) -> TokResult<std::uint32_t> { return read_token_id(pair.at(1), "special token"); };
  if (type == "TemplateProcessing") {
    const auto& specials_map = j.at("special_tokens");
    for (const auto& piece : j.at("single")) {
      if (piece.contains("SpecialToken")) {
        const auto& st = piece.at("SpecialToken");
        const auto name = st.at("id").get<std::string>();
        if (!specials_map.contains(name)) return std::unexpected(fmt::format("template token {} is not declared", name));
        PostItem item{true, {}, st.value("type_id", 0u)};
        // One named special token may stand for several ids. They stay in one item, and each is
        // counted in specials.
        for (const json& id : specials_map.at(name).at("ids")) {
          auto parsed = read_token_id(id, "special token");
          if (!parsed) return std::unexpected(parsed.error());
          item.ids.push_back(*parsed);
        }
        specials += item.ids.size();
        items.push_back(std::move(item));
      } else {
        items.push_back({false, {}, piece.at("Sequence").value("type_id", 0u)});
      }
    }
    return items;
  }
  // Both kinds give cls, the text, sep. Each is written as a pair of token text and id, and only
  // the id is used.
  if (type == "BertProcessing" || type == "RobertaProcessing") {
    auto cls = token_id(j.at("cls"));
    auto sep = token_id(j.at("sep"));
    if (!cls || !sep) return std::unexpected(std::string("bad cls/sep"));
    items.push_back({true, {*cls}, 0});
    items.push_back({false, {}, 0});
    items.push_back({true, {*sep}, 0});
    specials = 2;
    return items;
  }
  if (type == "ByteLevel") {
    items.push_back({false, {}, 0});
    return items;
  }
  if (type == "Sequence") {
    // Only one member may add tokens; byte-level members change offsets alone.
    for (const auto& p : j.at("processors")) {
      if (p.at("type").get<std::string>() == "ByteLevel") continue;
      return parse_post_processor(p, impl, specials);
    }
    items.push_back({false, {}, 0});
    return items;
  }
  return std::unexpected(fmt::format("unsupported post_processor type {}", type));
}

}  // namespace

Tokenizer::Tokenizer(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

// Builds Impl step by step and hands it over only when complete, so a failed load leaves nothing
// half built. Normaliser and model come before the added tokens, whose text is normalised here and
// whose ids are checked together with the vocabulary's.
TokResult<Tokenizer> Tokenizer::from_json(std::string_view json_text) {
  try {
    const json j = json::parse(json_text);
    auto impl = std::make_shared<Impl>();
    auto norm = parse_normalizer(j.value("normalizer", json()));
    if (!norm) return std::unexpected(norm.error());
    impl->normalizer = std::move(*norm);
    auto pre = parse_pre_tokenizer(j.value("pre_tokenizer", json()));
    if (!pre) return std::unexpected(pre.error());
    impl->pre_tokenizer = std::move(*pre);
    auto model = parse_model(j.at("model"));
    if (!model) return std::unexpected(model.error());
    impl->model = std::move(*model);

    std::vector<std::pair<std::string, std::uint32_t>> all;
    impl->model->add_to_vocab(all);
    // Added tokens are appended after the model's entries, so they win in the tables below when
    // they share an id or a text with one.
    for (const auto& a : j.value("added_tokens", json::array())) {
      AddedToken t;
      t.content = a.at("content").get<std::string>();
      auto id = read_token_id(a.at("id"), "added token");
      if (!id) return std::unexpected(id.error());
      t.id = *id;
      t.special = a.value("special", false);
      // Special tokens are matched on the raw text unless the file says otherwise, others on
      // normalised text.
      t.normalized = a.value("normalized", !t.special);
      t.lstrip = a.value("lstrip", false);
      t.rstrip = a.value("rstrip", false);
      t.single_word = a.value("single_word", false);
      all.emplace_back(t.content, t.id);
      impl->added_by_id[t.id] = t.content;
      impl->added_by_content.emplace(t.content, t.id);
      if (t.normalized) {
        // The token must look like the text it will be compared with: under a lower-casing
        // normaliser "[ENT]" is matched as "[ent]". The tables above were filled before this step
        // and keep the text as written.
        if (impl->normalizer) impl->normalizer->apply(t.content);
        impl->norm_added.push_back(std::move(t));
      } else {
        impl->raw_added.push_back(std::move(t));
      }
    }
    // The id table is as long as the largest id: an id past the number of entries (vocabulary
    // plus added tokens) would make a file of a few bytes allocate gigabytes.
    std::uint32_t max_id = 0;
    for (const auto& [tok, id] : all) {
      if (id >= all.size())
        return std::unexpected(fmt::format("token id {} is past the end of the vocabulary ({} entries)", id, all.size()));
      max_id = std::max(max_id, id);
    }
    // The largest id plus one, not the number of entries, so that any id can index the tables. It
    // is computed in size_t, where adding one to the largest u32 does not wrap.
    impl->vocab_size = all.empty() ? 0 : std::size_t{max_id} + 1;
    impl->id_to_token.assign(impl->vocab_size, std::string());
    impl->id_present.assign(impl->vocab_size, false);
    for (const auto& [tok, id] : all) {
      // Later entries overwrite earlier ones. id_present marks the ids really named, as an empty
      // string in id_to_token could also be a token's own text.
      impl->id_to_token[id] = tok;
      impl->id_present[id] = true;
      impl->token_to_id[tok] = id;
    }

    std::size_t specials = 0;
    auto post = parse_post_processor(j.value("post_processor", json()), *impl, specials);
    if (!post) return std::unexpected(post.error());
    impl->single_template = std::move(*post);
    impl->template_special_count = specials;

    Tokenizer tok(std::move(impl));
    if (const auto it = j.find("truncation"); it != j.end() && !it->is_null()) {
      TruncationParams t;
      // Without a max_length, or with null, the default of TruncationParams stays in force.
      if (const auto ml = it->find("max_length"); ml != it->end() && !ml->is_null()) {
        auto v = read_bounded_size(*ml, "truncation max_length", kMaxEncodingLength);
        if (!v) return std::unexpected(v.error());
        t.max_length = *v;
      }
      // The stride is not applied (overflowing pieces are not produced), but a file that
      // states one must still state a sane one.
      if (const auto st = it->find("stride"); st != it->end() && !st->is_null()) {
        if (auto v = read_bounded_size(*st, "truncation stride", kMaxEncodingLength); !v)
          return std::unexpected(v.error());
      }
      t.left = it->value("direction", std::string("Right")) == "Left";
      tok.truncation_ = t;
    }
    if (const auto it = j.find("padding"); it != j.end() && !it->is_null()) {
      PaddingParams p;
      const auto& strategy = it->at("strategy");
      // Any strategy other than an object with Fixed leaves p.fixed unset, which makes
      // encode_batch pad to the longest text of the batch.
      if (strategy.is_object() && strategy.contains("Fixed")) {
        auto v = read_bounded_size(strategy.at("Fixed"), "padding Fixed", kMaxEncodingLength);
        if (!v) return std::unexpected(v.error());
        p.fixed = *v;
      }
      p.left = it->value("direction", std::string("Right")) == "Left";
      if (it->contains("pad_to_multiple_of") && !it->at("pad_to_multiple_of").is_null()) {
        auto v = read_bounded_size(it->at("pad_to_multiple_of"), "padding pad_to_multiple_of", kMaxEncodingLength);
        if (!v) return std::unexpected(v.error());
        p.multiple_of = *v;
      }
      // Read as plain u32 values, -1 would wrap to about 4e9 and pad with an id of nothing.
      if (const auto id = it->find("pad_id"); id != it->end()) {
        auto v = read_token_id(*id, "padding pad_id");
        if (!v) return std::unexpected(v.error());
        p.pad_id = *v;
      }
      if (const auto type = it->find("pad_type_id"); type != it->end()) {
        auto v = read_bounded_size(*type, "padding pad_type_id", std::numeric_limits<std::uint32_t>::max());
        if (!v) return std::unexpected(v.error());
        p.pad_type_id = static_cast<std::uint32_t>(*v);
      }
      tok.padding_ = p;
    }
    return tok;
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("tokenizer.json: {}", e.what()));
  }
}

// Reads the whole file in binary mode, so the JSON parser sees the bytes unchanged, and passes
// them to from_json. Errors from opening or reading name the path.
TokResult<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot open {}", path.string()));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (!in.good() && !in.eof()) return std::unexpected(fmt::format("cannot read {}", path.string()));
  return from_json(buf.str());
}

namespace {

// Brings the four parallel lists to target entries, on the side p.left names. An encoding that is
// already as long is left alone and not shortened. Padding gets attention 0, so a reader can tell
// it from real tokens.
void pad_encoding(Encoding& enc, std::size_t target, const PaddingParams& p) {
  if (enc.ids.size() >= target) return;
  const std::size_t extra = target - enc.ids.size();
  auto pad = [&](auto& v, auto value) {
    if (p.left) v.insert(v.begin(), extra, value);
    else v.insert(v.end(), extra, value);
  };
  pad(enc.ids, p.pad_id);
  pad(enc.type_ids, p.pad_type_id);
  pad(enc.attention_mask, std::uint8_t{0});
  pad(enc.special_tokens_mask, std::uint8_t{1});  // padding counts as special
}

// The padded length. Padding may add at most kMaxEncodingLength tokens: set_padding takes any
// value, and the rounding up could also wrap around.
TokResult<std::size_t> padded_target(std::size_t len, const PaddingParams& p) {
  std::size_t target = p.fixed.value_or(len);
  // Rounds up to the next multiple: 10 tokens with a multiple of 8 leave 2 over, so 6 are added to
  // reach 16. A multiple of 0 is ignored, as the remainder would divide by zero.
  if (p.multiple_of && *p.multiple_of > 0 && target % *p.multiple_of != 0) {
    const std::size_t add = *p.multiple_of - target % *p.multiple_of;
    if (add > std::numeric_limits<std::size_t>::max() - target)
      return std::unexpected(fmt::format("padding to a multiple of {} overflows", *p.multiple_of));
    target += add;
  }
  // The subtraction is reached only when target is larger, as it would otherwise wrap. A fixed
  // length below len passes through and pad_encoding then adds nothing.
  if (target > len && target - len > kMaxEncodingLength)
    return std::unexpected(
        fmt::format("padding {} tokens to {} adds more than the limit of {}", len, target, kMaxEncodingLength));
  return target;
}

}  // namespace

TokResult<Encoding> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  // Nothing may throw out of the library; an allocation failure is this encoding's error.
  try {
    return encode_unchecked(text, add_special_tokens);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("encode: {}", e.what()));
  }
}

// The steps build on one another: truncate the text's ids, put them into the template, then pad.
// Cutting after the template could remove special tokens. May throw when memory runs out; encode
// and encode_batch catch that.
TokResult<Encoding> Tokenizer::encode_unchecked(std::string_view text, bool add_special_tokens) const {
  std::vector<std::uint32_t> ids;
  // Asks for all ids even when truncation is on, because cutting on the left needs the last ones.
  impl_->encode_raw(text, std::numeric_limits<std::size_t>::max(), ids);
  if (truncation_) {
    // The special tokens count towards max_length: with max_length 8 and two of them, 6 ids of the
    // text remain. If they take up all the room, keep is 0 and the subtraction cannot wrap.
    const std::size_t reserved = add_special_tokens ? impl_->template_special_count : 0;
    const std::size_t keep = truncation_->max_length > reserved ? truncation_->max_length - reserved : 0;
    if (ids.size() > keep) {
      if (truncation_->left) ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(keep));
      else ids.resize(keep);
    }
  }
  Encoding enc;
  if (add_special_tokens) {
    // Appends to the three lists in step, so index k means the same token in each. The text's ids
    // are copied rather than moved, because a template may name the sequence more than once.
    for (const auto& item : impl_->single_template) {
      if (item.special) {
        enc.ids.insert(enc.ids.end(), item.ids.begin(), item.ids.end());
        enc.type_ids.insert(enc.type_ids.end(), item.ids.size(), item.type_id);
        enc.special_tokens_mask.insert(enc.special_tokens_mask.end(), item.ids.size(), 1);
      } else {
        enc.ids.insert(enc.ids.end(), ids.begin(), ids.end());
        enc.type_ids.insert(enc.type_ids.end(), ids.size(), item.type_id);
        enc.special_tokens_mask.insert(enc.special_tokens_mask.end(), ids.size(), 0);
      }
    }
  } else {
    enc.ids = std::move(ids);
    enc.type_ids.assign(enc.ids.size(), 0);
    enc.special_tokens_mask.assign(enc.ids.size(), 0);
  }
  // Set before padding, so exactly the tokens present now get 1 and the padding gets 0.
  enc.attention_mask.assign(enc.ids.size(), 1);
  if (padding_) {
    auto target = padded_target(enc.ids.size(), *padding_);
    if (!target) return std::unexpected(target.error());
    pad_encoding(enc, *target, *padding_);
  }
  return enc;
}

// Gives one encoding per text in input order, or the first error and no encodings. The texts run
// one after another on the calling thread.
TokResult<std::vector<Encoding>> Tokenizer::encode_batch(std::span<const std::string> texts,
                                                         bool add_special_tokens) const {
  try {
    std::vector<Encoding> out;
    out.reserve(texts.size());
    std::size_t longest = 0;
    for (const auto& t : texts) {
      auto enc = encode_unchecked(t, add_special_tokens);
      if (!enc) return std::unexpected(enc.error());
      out.push_back(std::move(*enc));
      longest = std::max(longest, out.back().ids.size());
    }
    // encode_unchecked has already applied a fixed length, or rounded each text up on its own.
    // Without a fixed length the texts can still differ, so a second round brings them to the
    // longest. With a multiple of 8, lengths 3 and 10 first become 8 and 16, then both 16.
    if (padding_ && !padding_->fixed) {
      auto target = padded_target(longest, *padding_);
      if (!target) return std::unexpected(target.error());
      for (auto& e : out) pad_encoding(e, *target, *padding_);
    }
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("encode: {}", e.what()));
  }
}

// Appends at most max_tokens raw ids to out, which is not cleared. Truncation, template and
// padding play no part here. After an error, out may already hold some of this text's ids.
TokResult<void> Tokenizer::encode_ids(std::string_view text, std::size_t max_tokens,
                                      std::vector<std::uint32_t>& out) const {
  if (max_tokens == 0) return {};
  // As in encode: nothing may throw out of the library.
  try {
    impl_->encode_raw(text, max_tokens, out);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("encode: {}", e.what()));
  }
  return {};
}

// Added tokens are asked first, by their text as the file writes it. If the file lists the same
// text twice, the first of its added ids is the answer.
std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  if (auto id = lookup(impl_->added_by_content, token)) return id;
  return lookup(impl_->token_to_id, token);
}

// Gives no value both for an id past the table and for a gap inside it, so an empty string as
// answer means a token whose text is empty.
std::optional<std::string> Tokenizer::id_to_token(std::uint32_t id) const {
  if (id >= impl_->id_to_token.size() || !impl_->id_present[id]) return std::nullopt;
  return impl_->id_to_token[id];
}

std::size_t Tokenizer::vocab_size() const { return impl_->vocab_size; }

std::optional<std::uint32_t> Tokenizer::unk_id() const { return impl_->model->unk(); }

// Takes effect from the next encode and leaves the shared Impl alone. The setters write members
// that encode reads without a lock, so they must not run while another thread encodes with this
// same object.
void Tokenizer::set_truncation(std::optional<TruncationParams> t) { truncation_ = t; }
// The values are not checked here, unlike those from the file; padded_target checks them at each
// encode and reports a padding that is too large as an error.
void Tokenizer::set_padding(std::optional<PaddingParams> p) { padding_ = p; }

}  // namespace velmoradb
