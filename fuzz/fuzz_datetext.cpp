// Event-date extraction and sentence splitting on arbitrary text. Invariants: dates come out
// distinct and ascending, each is a real calendar day whose text and timestamp agree; the
// metadata keys appear exactly when dates were found; sentence chunks respect the count limit
// and are never blank.
#include <nlohmann/json.hpp>

#include "base/datetext.hpp"
#include "fuzz_support.hpp"

using namespace velmoradb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::size_t max_chars = in.u16() % 2048;
  const std::size_t max_count = in.byte() % 40;
  const std::string_view text = in.rest();

  const std::vector<EventDate> dates = find_event_dates(text);
  for (std::size_t date_idx = 0; date_idx < dates.size(); ++date_idx) {
    const EventDate& d = dates[date_idx];
    FUZZ_CHECK(d.text.size() == 10 && d.text[4] == '-' && d.text[7] == '-');
    const auto year = parse_i64_digits(std::string_view(d.text).substr(0, 4));
    const auto month = parse_i64_digits(std::string_view(d.text).substr(5, 2));
    const auto day = parse_i64_digits(std::string_view(d.text).substr(8, 2));
    FUZZ_CHECK(year && month && day);
    const auto again = make_event_date(*year, static_cast<std::uint32_t>(*month), *day);
    FUZZ_CHECK(again.has_value() && *again == d);
    if (date_idx > 0) {
      FUZZ_CHECK(dates[date_idx - 1].timestamp < d.timestamp);
      FUZZ_CHECK(dates[date_idx - 1].text < d.text);
    }
  }

  const nlohmann::json meta = extract_event_dates(nlohmann::json::object(), text);
  FUZZ_CHECK(meta.is_object());
  FUZZ_CHECK(meta.contains("event_dates") == !dates.empty());
  if (!dates.empty()) {
    FUZZ_CHECK(meta.at("event_dates").size() == dates.size());
    FUZZ_CHECK(meta.at("event_time_min").get<double>() == dates.front().timestamp);
    FUZZ_CHECK(meta.at("event_time_max").get<double>() == dates.back().timestamp);
  }
  // Caller-given dates are never overwritten.
  const nlohmann::json given = {{"event_dates", "mine"}};
  FUZZ_CHECK(extract_event_dates(given, text) == given);

  const std::vector<std::string> chunks = split_sentences(text, max_chars, max_count);
  FUZZ_CHECK(chunks.size() <= max_count);
  for (const std::string& chunk : chunks) {
    FUZZ_CHECK(!chunk.empty());
    FUZZ_CHECK(chunk.size() <= text.size());
  }

  // The token helpers on the raw text.
  if (const auto month_no = month_number(text)) FUZZ_CHECK(*month_no >= 1 && *month_no <= 12);
  if (parse_i64_digits(text)) {
    const std::size_t first_digit = (text.front() == '+' || text.front() == '-') ? 1 : 0;
    FUZZ_CHECK(text.size() > first_digit && text.find_first_not_of("0123456789", first_digit) == std::string_view::npos);
  }
  return 0;
}
