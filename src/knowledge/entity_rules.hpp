// Rule-based reading of text for the knowledge graph: entity names and their guessed types,
// relation claims between names a text mentions, the entity types a relation implies for its
// ends, the extraction audit counters and the noise test for entity names.
//
// Every function here is pure: no state, no database, no lock; any thread may call it, and
// none fails (every input, the empty text included, gives a result). Character classes are
// Unicode properties (letter = Alphabetic, numeric = Nd/Nl/No, uppercase = Uppercase,
// whitespace = White_Space); lower-casing is the full default mapping. Names are kept and
// compared exactly as extracted, without case folding.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmoradb::knowledge {

// One relation found between two names of a text.
struct ExtractedClaim {
  std::string src;
  std::string rel_type;
  std::string dst;
  std::string modality;         // "reported" under a hedge cue between the names, else "asserted"
  std::string confidence_band;  // always "medium" for rule-extracted claims
  std::int32_t polarity = 1;    // -1 under a negation cue between the names
  bool operator==(const ExtractedClaim&) const = default;
};

// How assertive and how compound a text is.
struct ExtractionAudit {
  std::uint64_t char_length = 0;     // characters, not bytes
  std::uint64_t sentence_count = 0;  // '.', '!' and '?', at least 1
  std::uint64_t entity_count = 0;    // names given
  std::uint64_t negation_cue_count = 0;
  std::uint64_t temporal_cue_count = 0;
  std::uint64_t modality_cue_count = 0;
  bool has_compound_markers = false;
  bool likely_assertion = false;
};

// The entity names of a text: runs of capitalised words outside code spans, trimmed of stop and
// calendar words, each name once, in order of first appearance. A common English word that is
// capitalised only because it opens a sentence is no name on its own, nor the tail of the name
// before it ("Alice. Please call" gives Alice); see is_common_english_word.
[[nodiscard]] std::vector<std::string> extract_entity_names(std::string_view text);
// "tech", "person" or "unknown", from the name alone.
[[nodiscard]] std::string classify_entity_type(std::string_view name);
// (src type, dst type) that the relation name (any case) implies for its two ends.
[[nodiscard]] std::pair<std::string, std::string> infer_endpoint_types(std::string_view src, std::string_view dst,
                                                                       std::string_view rel_type);
// The relation claims between the names (as given) that occur in the text, in the order found,
// each (src, rel_type, dst) once.
[[nodiscard]] std::vector<ExtractedClaim> extract_relation_claims(std::string_view text,
                                                                  std::span<const std::string> names);
[[nodiscard]] ExtractionAudit audit_extraction(std::string_view text, std::span<const std::string> names);

// True when `name` is no usable entity name: it has no whitespace-separated word or no letter,
// every word is a stop or calendar word, or its words are shaped like a sentence, not a name.
[[nodiscard]] bool is_noise_entity_name(std::string_view name);

// Ends a run of capitalised words: trims it, and appends the joined name to `names` when it is
// shaped like a name. The run is empty afterwards.
void flush_name_run(std::vector<std::string_view>& run, std::vector<std::string>& names);
// More than 6 words, or more than 2 words that have letters and only uppercase ones.
[[nodiscard]] bool exceeds_name_shape(std::span<const std::string_view> words);
// A stop word or a month or weekday name, ASCII-case-insensitively.
[[nodiscard]] bool is_stop_or_calendar_word(std::string_view word);
// Some word, lower-cased, is a well-known technology name.
[[nodiscard]] bool has_known_tech_word(std::span<const std::string_view> words);
// False for a negation cue ("not", "never", "didn't", ...), true for every other word.
[[nodiscard]] bool not_negation_cue(std::string_view word);

}  // namespace velmoradb::knowledge
