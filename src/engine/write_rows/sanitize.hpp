// The write-text sanitizer: cuts a trailing serialised tool call (a closing text tag followed by
// invoke/parameter markup, or a short block of function-call markup at the end) off a memory
// text before it is digested, embedded or stored. It only ever removes a tail, and only one that
// is call markup through to its end and closes a call: prose that quotes a tag, a lone parameter
// element or an opener left open is the user's text and is kept. What comes before the artifact
// is kept byte for byte, except for the white space that trails it.
//
// Also home to the Unicode white-space trimming the write entries use for namespaces, keys and
// provenance words (the Unicode White_Space property, not just ASCII blanks).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmoradb {

// True for the code points with the Unicode White_Space property.
[[nodiscard]] bool is_unicode_whitespace(char32_t c);
// The text without leading / trailing / both Unicode white space. Invalid UTF-8 is never
// trimmed (it counts as a non-space character). No copy.
[[nodiscard]] std::string_view trim_unicode_whitespace_start(std::string_view s);
[[nodiscard]] std::string_view trim_unicode_whitespace_end(std::string_view s);
[[nodiscard]] std::string_view trim_unicode_whitespace(std::string_view s);

// The metadata key (value true) a write whose text was cut carries: the record itself says that
// what is stored is not all that was handed in. A flag, not a count, so that two writes of one
// text that differ only in the markup cut stay one payload for idempotency.
inline constexpr const char* kSanitizedMetadataKey = "tool_call_artifact_stripped";

// Longest tail the stand-alone opener rule accepts, in bytes.
inline constexpr std::size_t kArtifactTailMax = 256;

// The byte index where a trailing tool-call artifact begins, or nothing. A start is a closing
// text tag followed (after white space) by call markup, or an opener ("<parameter name=",
// "<invoke name=", "<function_calls>") whose tail is at most kArtifactTailMax bytes without a
// blank line; it counts only when the text from there to its end is call markup alone that ends
// in "</invoke>" or "</function_calls>". The earliest such start wins. Markup is matched byte for
// byte and case-sensitively. Pure; never fails.
[[nodiscard]] std::optional<std::size_t> strip_tool_call_artifacts(std::string_view text);

// Nothing when the text has no artifact (no copy made); otherwise the text cut before the
// artifact with trailing white space removed, after emitting the WARN audit event (lengths
// only, never the text). A text that is all artifact cleans to the empty text. Thread-safe.
// The write entries also mark the record's metadata (kSanitizedMetadataKey).
[[nodiscard]] std::optional<std::string> sanitize_write_text(std::string_view text);

}  // namespace velmoradb
