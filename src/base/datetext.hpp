// Calendar dates found in memory text, and sentence-sized pieces of longer texts.
// Both are pure functions of their inputs: no clock, no locale, no state, never fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velmoradb {

// One calendar date: "YYYY-MM-DD" and the Unix seconds of 00:00:00 UTC that day.
struct EventDate {
  std::string text;
  double timestamp = 0.0;
  bool operator==(const EventDate&) const = default;
};

// Month number 1..12 of an English month name or a prefix of one of at least three letters,
// ASCII case-insensitive, trailing dots ignored ("Mar", "SEPT.", "Janu"); nullopt otherwise.
[[nodiscard]] std::optional<std::uint32_t> month_number(std::string_view token);

// An optional "+"/"-" and one or more ASCII digits, nothing else, within the i64 range.
[[nodiscard]] std::optional<std::int64_t> parse_i64_digits(std::string_view token);

// The date when 1900 <= year <= 2200 and month/day exist in the proleptic Gregorian calendar.
[[nodiscard]] std::optional<EventDate> make_event_date(std::int64_t year, std::uint32_t month, std::int64_t day);

// Every explicit date of `text` (ISO "2024-03-05", "March 5, 2024", "5 Mar 2024", "Mar-05-2024"),
// distinct and ascending. Used only by extract_event_dates; exposed so tests can see the scan.
[[nodiscard]] std::vector<EventDate> find_event_dates(std::string_view text);

// Adds "event_dates", "event_time_min" and "event_time_max" to `metadata` for the dates of
// `text`. Returns the metadata unchanged when the text holds no date, or when the caller
// already set any of the three keys (caller-given dates are never merged or overwritten).
// Metadata that is not a JSON object is replaced by an object holding only the three keys.
[[nodiscard]] nlohmann::json extract_event_dates(const nlohmann::json& metadata, std::string_view text);

// Cuts `text` into sentences, packs them greedily into chunks of at most `max_chars` bytes
// (a longer sentence stays whole), drops chunks under 24 characters, and folds everything
// past `max_count` chunks into the last kept one. max_count 0 yields nothing.
[[nodiscard]] std::vector<std::string> split_sentences(std::string_view text, std::size_t max_chars,
                                                       std::size_t max_count);

}  // namespace velmoradb
