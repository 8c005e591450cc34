/*
 * Checks the path from free text to stored date metadata, then the cutting of text into sentence
 * chunks. The first three tests pin the pieces: month names, signed digits and the calendar check
 * that also yields a timestamp. The next ones show which written forms count as a date, and how
 * the dates found become three metadata keys or leave the metadata as it was. The sentence tests
 * share no data with the date tests.
 */
#include "base/datetext.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace velmoradb {
namespace {

using nlohmann::json;

// Keeps the order find_event_dates returns, so the table that uses it checks sorting and repeats
// too.
std::vector<std::string> date_texts(std::string_view text) {
  std::vector<std::string> out;
  for (const EventDate& d : find_event_dates(text)) out.push_back(d.text);
  return out;
}

// A token names a month when, with trailing dots and letter case ignored, it is a prefix of at
// least three letters of the English name. Two letters cannot tell June from July, and "Mayo"
// fails because it runs past the name.
TEST(MonthNumber, PrefixesAndRejections) {
  struct Case {
    std::string_view token;
    std::optional<std::uint32_t> want;
  };
  const Case cases[] = {
      {"Mar", 3},       {"mar.", 3},        {"Sept", 9},     {"SEPT.", 9},        {"Janu", 1},
      {"may", 5},       {"December", 12},   {"feb...", 2},   {"Ma", std::nullopt}, {"Mayo", std::nullopt},
      {"Octobers", std::nullopt},           {"", std::nullopt}, {"...", std::nullopt},
      {"Ju", std::nullopt},                 {"jun", 6},      {"jul", 7},          {"März", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.token));
    EXPECT_EQ(month_number(c.token), c.want);
  }
}

// One optional sign, then ASCII digits to the end of the token; nothing is trimmed or skipped. The
// range is not symmetric: 9223372036854775808 fits only with a minus.
TEST(ParseI64Digits, SignsDigitsAndRange) {
  struct Case {
    std::string_view token;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"5", 5},
      {"+7", 7},
      {"-12", -12},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"+9223372036854775808", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"5th", std::nullopt},
      {" 5", std::nullopt},
      {"1,000", std::nullopt},
      {"\xd9\xa5", std::nullopt},  // ARABIC-INDIC DIGIT FIVE is a number but not an ASCII digit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.token));
    EXPECT_EQ(parse_i64_digits(c.token), c.want);
  }
}

TEST(MakeEventDate, CalendarBoundsAndTimestamps) {
  struct Case {
    const char* name;
    // Year and day are signed 64-bit, so -1 or the int64 maximum reaches the bounds check without
    // being narrowed into a plausible date.
    std::int64_t y;
    std::uint32_t m;
    std::int64_t d;
    std::optional<EventDate> want;
  };
  // Timestamps count seconds from 1970 to midnight UTC of the day. For 2024-03-05 that is 19723
  // days to the start of 2024 plus 31 + 29 + 4, and 19787 * 86400 = 1709596800. Years 1900 to 2200
  // are accepted, both ends included.
  const Case cases[] = {
      {"plain", 2024, 3, 5, EventDate{"2024-03-05", 1709596800.0}},
      {"leap_day", 2024, 2, 29, EventDate{"2024-02-29", 1709164800.0}},
      {"no_feb_30", 2024, 2, 30, std::nullopt},
      {"century_not_leap", 2100, 2, 29, std::nullopt},
      {"four_hundred_leap", 2000, 2, 29, EventDate{"2000-02-29", 951782400.0}},
      {"first_year", 1900, 1, 1, EventDate{"1900-01-01", -2208988800.0}},
      {"last_day", 2200, 12, 31, EventDate{"2200-12-31", 7289568000.0}},
      {"before_range", 1899, 12, 31, std::nullopt},
      {"after_range", 2201, 1, 1, std::nullopt},
      {"month_zero", 2024, 0, 1, std::nullopt},
      {"month_13", 2024, 13, 1, std::nullopt},
      {"day_zero", 2024, 1, 0, std::nullopt},
      {"april_31", 2024, 4, 31, std::nullopt},
      {"negative_day", 2024, 1, -1, std::nullopt},
      {"huge_year", std::numeric_limits<std::int64_t>::max(), 1, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(make_event_date(c.y, c.m, c.d), c.want);
  }
}

// An ISO date needs full padding and no digit on either side. A month name works in neighbouring
// tokens, as month day year or day month year, or in one hyphenated token of exactly three parts.
// Results are ascending, and a day written in two forms appears once.
TEST(FindEventDates, FormsInRunningText) {
  struct Case {
    const char* name;
    std::string_view text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"iso_and_month_name", "Trip on 2024-03-05 and again March 7, 2024.", {"2024-03-05", "2024-03-07"}},
      {"iso_in_punctuation", "on 2024-03-05.", {"2024-03-05"}},
      {"iso_digit_before", "12024-03-05", {}},
      {"iso_digit_after", "2024-03-051", {}},
      {"iso_unpadded", "2024-3-5", {}},
      {"iso_no_feb_30", "due 2024-02-30", {}},
      {"iso_leap", "due 2024-02-29", {"2024-02-29"}},
      {"iso_century", "due 2100-02-29", {}},
      {"iso_out_of_range", "1899-12-31 and 2201-01-01", {}},
      {"iso_at_ends", "2024-01-02", {"2024-01-02"}},
      {"month_day_year_abbrev", "see Mar. 5 2024 notes", {"2024-03-05"}},
      {"day_month_year", "on 5 March 2024 we left", {"2024-03-05"}},
      {"day_month_year_parens", "(5 Mar 2024)", {"2024-03-05"}},
      {"brackets_split_tokens", "[Sept 30 2023]", {"2023-09-30"}},
      {"ordinal_suffix", "5th March 2024", {}},
      {"too_short_month", "Ma 5 2024", {}},
      {"hyphen_month", "Mar-05-2024", {"2024-03-05"}},
      {"hyphen_month_bracketed", "[March-5-2024]", {"2024-03-05"}},
      {"hyphen_pipe_split", "a|Jan-2-2025|b", {"2025-01-02"}},
      {"hyphen_four_parts", "Mar-05-2024-x", {}},
      {"duplicate_forms", "2024-03-05 and later March 5 2024", {"2024-03-05"}},
      {"sorted_ascending", "Dec 1 2024, then 2023-01-15, then 3 Feb 2024", {"2023-01-15", "2024-02-03", "2024-12-01"}},
      {"unicode_space_separates", "March\u30005,\u00a02024", {"2024-03-05"}},
      {"invalid_utf8_is_inert", "\xff March \xfe 5 2024 \xc3", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(date_texts(c.text), c.want);
  }
}

// The minimum and maximum are the earliest and latest timestamps, here two days apart: 1709769600
// - 1709596800 = 172800 seconds.
TEST(ExtractEventDates, WritesThreeKeysAsFloats) {
  const json meta = json{{"topic", "travel"}};
  const json out = extract_event_dates(meta, "Trip on 2024-03-05 and again March 7, 2024.");
  EXPECT_EQ(out["event_dates"], json::array({"2024-03-05", "2024-03-07"}));
  // Checked apart from the value because get<double>() also converts a stored integer.
  ASSERT_TRUE(out["event_time_min"].is_number_float());
  ASSERT_TRUE(out["event_time_max"].is_number_float());
  EXPECT_EQ(out["event_time_min"].get<double>(), 1709596800.0);
  EXPECT_EQ(out["event_time_max"].get<double>(), 1709769600.0);
  EXPECT_EQ(out["topic"], "travel");
  // Stored JSON is compact with sorted keys, and the timestamps keep their fractional part.
  EXPECT_EQ(out.dump(),
            R"({"event_dates":["2024-03-05","2024-03-07"],"event_time_max":1709769600.0,)"
            R"("event_time_min":1709596800.0,"topic":"travel"})");
}

// The input comes back unchanged when the text has no date, or when the caller already set one of
// the three keys. One is enough, whatever its value, even an empty array.
TEST(ExtractEventDates, WhenMetadataIsLeftAlone) {
  struct Case {
    const char* name;
    json meta;
    std::string_view text;
  };
  const Case cases[] = {
      {"no_date_object", json{{"a", 1}}, "nothing here"},
      {"no_date_null", json(nullptr), "nothing here"},
      {"no_date_array", json::array({1, 2}), "no date"},
      {"caller_set_max", json{{"event_time_max", 5.0}}, "on 2024-03-05"},
      {"caller_set_min", json{{"event_time_min", "x"}}, "on 2024-03-05"},
      {"caller_set_dates", json{{"event_dates", json::array()}}, "on 2024-03-05"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_event_dates(c.meta, c.text), c.meta);
  }
}

// Once a date is found, metadata that cannot hold keys is replaced by a new object and its old
// value is gone. A single date is both minimum and maximum.
TEST(ExtractEventDates, NonObjectMetadataBecomesThreeKeyObject) {
  for (const json& meta : {json(nullptr), json::array({1}), json("text"), json(3)}) {
    SCOPED_TRACE(meta.dump());
    const json out = extract_event_dates(meta, "on 2024-03-05");
    EXPECT_EQ(out.dump(),
              R"({"event_dates":["2024-03-05"],"event_time_max":1709596800.0,"event_time_min":1709596800.0})");
  }
}

// A sentence ends at a newline, or after a run of stops followed by white space. Neighbours are
// joined by a space while they fit max_chars; chunks under 24 characters are dropped.
TEST(SplitSentences, EndsPackingAndShortChunks) {
  struct Case {
    const char* name;
    std::string_view text;
    std::size_t max_chars;
    std::size_t max_count;
    std::vector<std::string> want;
  };
  // In short_first_dropped the first sentence has 23 characters, and joining the second (19) would
  // give 43, over the limit of 30, so it stays alone and is dropped. The other two make 19 + 1 + 6
  // = 26 and are kept.
  const Case cases[] = {
      {"one_chunk", "First sentence is here. Second one follows! Third?", 280, 40,
       {"First sentence is here. Second one follows! Third?"}},
      {"short_first_dropped", "First sentence is here. Second one follows! Third?", 30, 40,
       {"Second one follows! Third?"}},
      {"decimal_does_not_end", "The value of pi is about 3.14 in most places.\nAnd the next line is longer.", 30, 40,
       {"The value of pi is about 3.14 in most places.", "And the next line is longer."}},
      {"repeated_bang_ends_after_last", "Hello!!! World is a long sentence here. Yes", 280, 40,
       {"Hello!!! World is a long sentence here. Yes"}},
      {"newline_ends_sentence", "line one without a stop here\nline two without a stop either", 20, 40,
       {"line one without a stop here", "line two without a stop either"}},
      {"over_long_sentence_kept_whole", "This single sentence is much longer than the limit.", 10, 40,
       {"This single sentence is much longer than the limit."}},
      {"whitespace_only", " \n\t \n", 280, 40, {}},
      {"max_count_zero", "A sentence that is clearly long enough to keep.", 280, 0, {}},
      // 24 characters but more bytes: the short-chunk rule counts characters, not bytes.
      {"counts_characters", "ééééééééééééééééééééééé.", 280, 40, {"ééééééééééééééééééééééé."}},
      {"just_under_24", "éééééééééééééééééééééé.", 280, 40, {}},
      {"ideographic_space_after_stop", "First long sentence goes here.\u3000Second long sentence goes here.", 30, 40,
       {"First long sentence goes here.", "Second long sentence goes here."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_sentences(c.text, c.max_chars, c.max_count), c.want);
  }
}

TEST(SplitSentences, CountCapFoldsTheTailIntoTheLastChunk) {
  std::string text;
  std::vector<std::string> sentences;
  for (int sentence_idx = 1; sentence_idx <= 50; ++sentence_idx) {
    // Each sentence has 26 or 27 characters, enough to escape the short-chunk rule, while two
    // joined take at least 53.
    sentences.push_back("This is sentence number " + std::to_string(sentence_idx) + ".");
    text += sentences.back() + " ";
  }
  // max_chars small enough that no two sentences share a chunk.
  const std::vector<std::string> got = split_sentences(text, 30, 40);
  ASSERT_EQ(got.size(), 40u);
  for (std::size_t chunk_idx = 0; chunk_idx < 39; ++chunk_idx) EXPECT_EQ(got[chunk_idx], sentences[chunk_idx]);
  // Index 39 is sentence 40. The last chunk gathers sentences 40 to 50, 11 * 27 characters plus 10
  // spaces = 307, so the count cap wins over max_chars and no text is lost.
  std::string tail = sentences[39];
  for (std::size_t sentence_idx = 40; sentence_idx < 50; ++sentence_idx) tail += " " + sentences[sentence_idx];
  EXPECT_EQ(got[39], tail);
}

}  // namespace
}  // namespace velmoradb
