// Byte codecs: standard Base64 with padding, lower-case hexadecimal, and a UTF-8 check.
// Pure functions with no shared state; safe on any thread.
//
// Decoders return the decoded bytes or a short description of the first fault: its kind,
// the offending byte value and its offset, never a stretch of the input (decoded values
// are often sealed payloads or key material).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmoradb {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The bytes of a text, viewed without copying.
[[nodiscard]] inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
// The bytes viewed as a text, without copying or checking.
[[nodiscard]] inline std::string_view as_text(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// RFC 4648 standard alphabet ("A-Z a-z 0-9 + /"), "=" padding, no line breaks.
[[nodiscard]] std::string base64_encode(ByteView bytes);
[[nodiscard]] inline std::string base64_encode(std::string_view bytes) { return base64_encode(as_bytes(bytes)); }

// Strict decoding: accepts exactly the texts base64_encode can produce. Refused: a length that
// is not a multiple of 4, any byte outside the alphabet (whitespace included), padding other
// than one or two "=" at the very end, and non-zero bits in the unused low bits of the last
// symbol. The empty text decodes to no bytes.
[[nodiscard]] std::expected<Bytes, std::string> base64_decode(std::string_view text);

// Two lower-case digits per byte.
[[nodiscard]] std::string hex_encode(ByteView bytes);
// Accepts upper- and lower-case digits; refuses an odd length or any other byte.
[[nodiscard]] std::expected<Bytes, std::string> hex_decode(std::string_view text);

// Checks well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
// Returns std::nullopt when valid, else a description of the first invalid sequence.
[[nodiscard]] std::optional<std::string> utf8_error(std::string_view text);

}  // namespace velmoradb
