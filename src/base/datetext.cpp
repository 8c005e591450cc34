/*
 * Finds calendar dates in free text, records them in JSON metadata, and cuts longer text into
 * sentence chunks. For dates, three scanners each look for one family of spellings and pass their
 * candidates through make_event_date, which rejects impossible dates and computes the timestamp.
 * find_event_dates then sorts and deduplicates the results, and extract_event_dates relies on that
 * order to take the minimum and maximum. Chunking is a separate path: cut_sentences yields trimmed
 * sentences, and split_sentences packs, filters and folds them. Both paths decode characters
 * through char_at, so ill-formed UTF-8 does not stop them.
 */
#include "base/datetext.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace velmoradb {
namespace {

// One decoded character and the bytes it occupies. An ill-formed byte sequence decodes to a
// negative code point covering the bytes ICU consumed: it is never white space nor
// alphanumeric, and its raw bytes are copied through unchanged.
struct Char {
  UChar32 cp;
  std::size_t begin;
  std::size_t end;
};

// The index i must be below s.size(). U8_NEXT advances i in place past at least one byte, so loops
// that continue from the returned end always finish.
Char char_at(std::string_view s, std::size_t i) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
  const std::size_t len = s.size();
  const std::size_t begin = i;
  UChar32 c = 0;
  U8_NEXT(bytes, i, len, c);
  return {c, begin, i};
}

bool is_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

// Letters and numbers in the Unicode sense: the Alphabetic property or a Number category.
bool is_alnum(UChar32 c) {
  if (c < 0) return false;
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // Beyond ASCII, the number categories also admit characters such as "½", which parse_i64_digits
  // later refuses.
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Drops characters from both ends until one satisfies keep; characters inside the result are not
// tested away. The result is a view into s, so it lives only as long as the bytes of s.
template <class Keep>
std::string_view trim_chars(std::string_view s, Keep keep) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Char ch = char_at(s, begin);
    if (keep(ch.cp)) break;
    begin = ch.end;
  }
  // Trailing trim walks forward too: UTF-8 cannot be decoded backwards safely when it may be
  // ill-formed, and the pieces trimmed here are short tokens.
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < s.size();) {
    const Char ch = char_at(s, pos);
    // The last kept character decides the end: "5," trimmed with is_alnum ends at 1. If nothing is
    // kept, end equals begin and the result is empty.
    if (keep(ch.cp)) end = ch.end;
    pos = ch.end;
  }
  return s.substr(begin, end - begin);
}

std::string_view trim_space(std::string_view s) {
  return trim_chars(s, [](UChar32 c) { return !is_space(c); });
}

// Splits at Unicode white space and at the ASCII characters of `seps`, dropping empty pieces.
std::vector<std::string_view> split_tokens(std::string_view text, std::string_view seps) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Char ch = char_at(text, pos);
    // The range test comes before the cast to char, so a larger code point cannot be narrowed into
    // a false match with a separator.
    const bool sep = is_space(ch.cp) || (ch.cp >= 0 && ch.cp < 0x80 && seps.find(static_cast<char>(ch.cp)) !=
                                                                              std::string_view::npos);
    if (sep) {
      if (pos > start) out.push_back(text.substr(start, pos - start));
      start = ch.end;
    }
    pos = ch.end;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

constexpr std::array<std::string_view, 12> kMonthNames = {
    "january", "february", "march",     "april",   "may",      "june",
    "july",    "august",   "september", "october", "november", "december"};

bool is_leap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Needs month in 1..12, since it indexes the table unchecked; make_event_date tests the month
// first.
std::int64_t days_in_month(std::int64_t year, std::uint32_t month) {
  static constexpr std::array<std::int64_t, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap(year)) return 29;
  return kDays[month - 1];
}

// Days from 1970-01-01 to the given proleptic Gregorian date (negative before it).
std::int64_t days_from_civil(std::int64_t y, std::uint32_t m, std::int64_t d) {
  // Counts years from March, so January and February belong to the previous year and a leap day
  // falls at the very end.
  y -= m <= 2 ? 1 : 0;
  // Subtracting 399 makes the division round down for negative years, which keeps yoe within
  // 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (static_cast<std::int64_t>(m) + 9) % 12;
  // Days since March 1. The fraction reproduces the month lengths: April (mp 1) gives 155 / 5 =
  // 31, May (mp 2) gives 308 / 5 = 61.
  const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 moves day zero from 0000-03-01 to 1970-01-01. For
  // 2024-03-05, era is 5 and doe is 8770, so the result is 730485 + 8770 - 719468 = 19787.
  return era * 146097 + doe - 719468;
}

// The caller must ensure that pos + n lies within s. Signs and spaces are refused, unlike in
// parse_i64_digits, which accepts a sign.
std::optional<std::int64_t> digits_at(std::string_view s, std::size_t pos, std::size_t n) {
  std::int64_t v = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const char c = s[pos + k];
    if (!is_ascii_digit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

void scan_iso(std::string_view text, std::vector<EventDate>& out) {
  if (text.size() < 10) return;
  for (std::size_t i = 0; i + 10 <= text.size(); ++i) {
    if (text[i + 4] != '-' || text[i + 7] != '-') continue;
    // A digit touching either side means a longer number, so "12024-03-05" and "2024-03-051" yield
    // nothing. Other neighbours are fine, as in "2024-03-05T10:00".
    if (i > 0 && is_ascii_digit(text[i - 1])) continue;
    if (i + 10 < text.size() && is_ascii_digit(text[i + 10])) continue;
    const auto year = digits_at(text, i, 4);
    const auto month = digits_at(text, i + 5, 2);
    const auto day = digits_at(text, i + 8, 2);
    if (!year || !month || !day) continue;
    if (auto d = make_event_date(*year, static_cast<std::uint32_t>(*month), *day)) out.push_back(std::move(*d));
  }
}

std::optional<EventDate> date_from(std::optional<std::uint32_t> month, std::optional<std::int64_t> day,
                                   std::optional<std::int64_t> year) {
  if (!month || !day || !year) return std::nullopt;
  return make_event_date(*year, *month, *day);
}

// Slides a window of three tokens over the text and tries month-day-year, then day-month-year.
// Trimming removes the comma in "March 5, 2024" before the day is parsed.
void scan_month_names(std::string_view text, std::vector<EventDate>& out) {
  const std::vector<std::string_view> tokens = split_tokens(text, "()[]");
  const auto alnum_or_hyphen = [](UChar32 c) { return is_alnum(c) || c == '-'; };
  // Written as an addition because size() - 3 would wrap around for fewer than three tokens.
  for (std::size_t tok_idx = 0; tok_idx + 3 <= tokens.size(); ++tok_idx) {
    // The hyphen survives here so that "-5 Mar 2024" parses as day -5 and is refused, rather than
    // read as the 5th.
    const std::string_view t0 = trim_chars(tokens[tok_idx], alnum_or_hyphen);
    const std::string_view t1 = trim_chars(tokens[tok_idx + 1], is_alnum);
    const std::string_view t2 = trim_chars(tokens[tok_idx + 2], is_alnum);
    auto date = date_from(month_number(t0), parse_i64_digits(t1), parse_i64_digits(t2));
    if (!date) date = date_from(month_number(t1), parse_i64_digits(t0), parse_i64_digits(t2));
    if (date) out.push_back(std::move(*date));
  }
}

void scan_hyphenated(std::string_view text, std::vector<EventDate>& out) {
  for (const std::string_view piece : split_tokens(text, "[]|")) {
    const std::string_view core = trim_chars(piece, is_alnum);
    std::array<std::string_view, 3> parts;
    std::size_t part_count = 0;
    std::size_t start = 0;
    bool too_many = false;
    // Runs one step past the last character so that the final part is closed without a trailing
    // hyphen.
    for (std::size_t pos = 0; pos <= core.size(); ++pos) {
      if (pos < core.size() && core[pos] != '-') continue;
      // A fourth part disqualifies the whole piece, so "Mar-05-2024-07" is not read as a date.
      if (part_count == parts.size()) {
        too_many = true;
        break;
      }
      parts[part_count++] = core.substr(start, pos - start);
      start = pos + 1;
    }
    if (too_many || part_count != 3) continue;
    if (auto d = date_from(month_number(parts[0]), parse_i64_digits(parts[1]), parse_i64_digits(parts[2]))) {
      out.push_back(std::move(*d));
    }
  }
}

// Counts code points, not bytes; an ill-formed sequence counts as one for each step char_at takes.
std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); pos = char_at(s, pos).end) ++n;
  return n;
}

// A newline always ends a sentence; ".", "!" or "?" does so only before white space or at the end
// of the text. "3.5" therefore stays whole, and "Wait... what" is cut after the third dot.
std::vector<std::string> cut_sentences(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  // Copies the trimmed text out before clearing the buffer it views; blank sentences are dropped.
  const auto finish = [&] {
    const std::string_view kept = trim_space(current);
    if (!kept.empty()) out.emplace_back(kept);
    current.clear();
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Char ch = char_at(text, pos);
    current.append(text.substr(ch.begin, ch.end - ch.begin));
    pos = ch.end;
    if (ch.cp == '\n') {
      finish();
    } else if (ch.cp == '.' || ch.cp == '!' || ch.cp == '?') {
      if (pos == text.size()) {
        finish();
      } else if (const Char next = char_at(text, pos); is_space(next.cp)) {
        pos = next.end;  // the separating white space belongs to neither sentence
        finish();
      }
    }
  }
  // Keeps a last sentence that has no closing punctuation.
  finish();
  return out;
}

}  // namespace

std::optional<std::uint32_t> month_number(std::string_view token) {
  while (!token.empty() && token.back() == '.') token.remove_suffix(1);
  // Three letters are enough to tell the months apart; "ma" would fit both March and May.
  if (token.size() < 3) return std::nullopt;
  std::string lower(token);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::size_t month_idx = 0; month_idx < kMonthNames.size(); ++month_idx) {
    // The token must be a prefix of the full name: "sept" gives 9, but "marchx" gives nothing.
    if (kMonthNames[month_idx].starts_with(lower)) return static_cast<std::uint32_t>(month_idx + 1);
  }
  return std::nullopt;
}

std::optional<std::int64_t> parse_i64_digits(std::string_view token) {
  std::string_view digits = token;
  // Strips only one sign, so "+-5" still fails the digit test below.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_ascii_digit)) return std::nullopt;
  // from_chars takes a leading "-" but not "+", and the range check covers i64::MIN exactly.
  const std::string_view parsed = token.front() == '+' ? token.substr(1) : token;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), value);
  // A run of digits too large for the type sets ec, so overflow gives nullopt instead of a wrapped
  // value.
  if (ec != std::errc() || end != parsed.data() + parsed.size()) return std::nullopt;
  return value;
}

std::optional<EventDate> make_event_date(std::int64_t year, std::uint32_t month, std::int64_t day) {
  if (year < 1900 || year > 2200 || month < 1 || month > 12) return std::nullopt;
  if (day < 1 || day > days_in_month(year, month)) return std::nullopt;
  const std::int64_t days = days_from_civil(year, month, day);
  // The year limits keep the text at four year digits. Day 19787 (2024-03-05) becomes 1709596800
  // seconds.
  return EventDate{fmt::format("{:04}-{:02}-{:02}", year, month, day), static_cast<double>(days) * 86400.0};
}

std::vector<EventDate> find_event_dates(std::string_view text) {
  std::vector<EventDate> dates;
  scan_iso(text, dates);
  scan_month_names(text, dates);
  scan_hyphenated(text, dates);
  std::sort(dates.begin(), dates.end(), [](const EventDate& a, const EventDate& b) {
    if (a.timestamp != b.timestamp) return a.timestamp < b.timestamp;
    return a.text < b.text;
  });
  // Removes only neighbouring duplicates, so it depends on the sort. A day written both as
  // "2024-03-05" and "March 5, 2024" ends up listed once.
  dates.erase(std::unique(dates.begin(), dates.end(),
                          [](const EventDate& a, const EventDate& b) { return a.text == b.text; }),
              dates.end());
  return dates;
}

nlohmann::json extract_event_dates(const nlohmann::json& metadata, std::string_view text) {
  const std::vector<EventDate> dates = find_event_dates(text);
  if (dates.empty()) return metadata;
  // One existing key is enough to block all three, so the caller's values are never mixed with
  // scanned ones.
  if (metadata.is_object() &&
      (metadata.contains("event_dates") || metadata.contains("event_time_min") || metadata.contains("event_time_max"))) {
    return metadata;
  }
  nlohmann::json out = metadata.is_object() ? metadata : nlohmann::json::object();
  nlohmann::json texts = nlohmann::json::array();
  for (const EventDate& d : dates) texts.push_back(d.text);
  out["event_dates"] = std::move(texts);
  // Stored as floats on purpose: readers expect "1709596800.0", never an integer literal.
  out["event_time_min"] = dates.front().timestamp;
  out["event_time_max"] = dates.back().timestamp;
  return out;
}

std::vector<std::string> split_sentences(std::string_view text, std::size_t max_chars, std::size_t max_count) {
  // Also protects the index max_count - 1 further down from wrapping.
  if (max_count == 0) return {};
  std::vector<std::string> chunks;
  std::string current;
  for (std::string& sentence : cut_sentences(text)) {
    if (current.empty()) {
      // No length test here: a sentence longer than max_chars starts its own chunk and is kept
      // whole.
      current = std::move(sentence);
    } else if (current.size() + 1 + sentence.size() > max_chars) {
      chunks.push_back(std::move(current));
      current = std::move(sentence);
    } else {
      current += ' ';
      current += sentence;
    }
  }
  if (!current.empty()) chunks.push_back(std::move(current));

  // Runs before the count limit, so short chunks do not use up places. The minimum is in
  // characters while max_chars is in bytes.
  std::erase_if(chunks, [](const std::string& c) { return count_chars(trim_space(c)) < 24; });

  if (chunks.size() > max_count) {
    // With 5 chunks and max_count 3, the third absorbs the fourth and fifth, so it may grow past
    // max_chars. The merge must precede the resize, which discards the absorbed chunks.
    std::string& last = chunks[max_count - 1];
    for (std::size_t chunk_idx = max_count; chunk_idx < chunks.size(); ++chunk_idx) {
      last += ' ';
      last += chunks[chunk_idx];
    }
    chunks.resize(max_count);
  }
  return chunks;
}

}  // namespace velmoradb
