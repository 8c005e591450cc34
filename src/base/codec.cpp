/*
 * Turns bytes into Base64 or hex text and back, and looks for the first ill-formed UTF-8 sequence
 * in a text. Both Base64 directions rest on one alphabet: the encoder indexes it by 6-bit value,
 * and the decoder uses the inverse table built from it at compile time. The decoders stop at the
 * first fault and return its offset instead of the bytes gathered so far. The calls share only
 * constants, so they may run in any order.
 */
#include "base/codec.hpp"

#include <array>

#include <fmt/format.h>

namespace velmoradb {

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexDigits[] = "0123456789abcdef";
// Cannot be mistaken for a symbol, whose values run from 0 to 63.
constexpr std::uint8_t kInvalid = 0xFF;

// Marks every byte invalid first, then overwrites the 64 alphabet entries. "=" therefore stays
// invalid, which base64_decode relies on to catch misplaced padding.
constexpr std::array<std::uint8_t, 256> make_base64_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::uint8_t sym = 0; sym < 64; ++sym) t[static_cast<std::uint8_t>(kBase64Alphabet[sym])] = sym;
  return t;
}
constexpr auto kBase64Table = make_base64_table();

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string base64_encode(ByteView bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t byte_idx = 0;
  for (; byte_idx + 3 <= bytes.size(); byte_idx += 3) {
    // Three bytes become one 24-bit number, read back as four 6-bit indexes: "Man" is 0x4D616E,
    // giving 19, 22, 5, 46, or "TWFu".
    const std::uint32_t group = (std::uint32_t{bytes[byte_idx]} << 16) | (std::uint32_t{bytes[byte_idx + 1]} << 8) |
                                bytes[byte_idx + 2];
    out.push_back(kBase64Alphabet[(group >> 18) & 63]);
    out.push_back(kBase64Alphabet[(group >> 12) & 63]);
    out.push_back(kBase64Alphabet[(group >> 6) & 63]);
    out.push_back(kBase64Alphabet[group & 63]);
  }
  const std::size_t rest = bytes.size() - byte_idx;
  // One byte fills two symbols with 4 zero bits left over: "M" (0x4D) gives 19 and 16, or "TQ==".
  if (rest == 1) {
    const std::uint32_t group = std::uint32_t{bytes[byte_idx]} << 16;
    out.push_back(kBase64Alphabet[(group >> 18) & 63]);
    out.push_back(kBase64Alphabet[(group >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t group = (std::uint32_t{bytes[byte_idx]} << 16) | (std::uint32_t{bytes[byte_idx + 1]} << 8);
    out.push_back(kBase64Alphabet[(group >> 18) & 63]);
    out.push_back(kBase64Alphabet[(group >> 12) & 63]);
    out.push_back(kBase64Alphabet[(group >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::expected<Bytes, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::unexpected(fmt::format("invalid length {} (not a multiple of 4)", text.size()));
  }
  // Padding may only occupy the last one or two positions; anything else is a foreign byte.
  std::size_t pad = 0;
  // The length is a non-zero multiple of 4 here, so size() - 2 is in range. At most two "=" are
  // taken off; in "====" the loop below then meets one at offset 0 and refuses it.
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t body_len = text.size() - pad;

  Bytes out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t group = 0;
  int filled = 0;
  for (std::size_t pos = 0; pos < body_len; ++pos) {
    const std::uint8_t sym = kBase64Table[static_cast<std::uint8_t>(text[pos])];
    if (sym == kInvalid) {
      if (text[pos] == '=') return std::unexpected(fmt::format("invalid padding at offset {}", pos));
      return std::unexpected(
          fmt::format("invalid byte 0x{:02x} at offset {}", static_cast<std::uint8_t>(text[pos]), pos));
    }
    group = (group << 6) | sym;
    if (++filled == 4) {
      out.push_back(static_cast<std::uint8_t>(group >> 16));
      out.push_back(static_cast<std::uint8_t>(group >> 8));
      out.push_back(static_cast<std::uint8_t>(group));
      // Clearing the group leaves only the symbols of an unfinished group for the checks after the
      // loop.
      group = 0;
      filled = 0;
    }
  }
  // A padded group leaves 2 or 3 symbols; the bits below the last whole byte must be zero,
  // or two different texts would decode to the same bytes.
  if (filled == 2) {
    // Two symbols carry 12 bits, 8 of them data: "TQ==" gives 0x4D0 and decodes to 0x4D, while
    // "TR==" gives 0x4D1 and is refused.
    if ((group & 0x0F) != 0) return std::unexpected(fmt::format("non-zero trailing bits at offset {}", body_len - 1));
    out.push_back(static_cast<std::uint8_t>(group >> 4));
  } else if (filled == 3) {
    // Three symbols carry 18 bits: two bytes and 2 unused bits.
    if ((group & 0x03) != 0) return std::unexpected(fmt::format("non-zero trailing bits at offset {}", body_len - 1));
    out.push_back(static_cast<std::uint8_t>(group >> 10));
    out.push_back(static_cast<std::uint8_t>(group >> 2));
  }
  return out;
}

std::string hex_encode(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0F]);
  }
  return out;
}

std::expected<Bytes, std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(fmt::format("odd length {}", text.size()));
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t pos = 0; pos < text.size(); pos += 2) {
    const int hi = hex_value(text[pos]);
    const int lo = hex_value(text[pos + 1]);
    if (hi < 0 || lo < 0) {
      // When both digits are bad, the first one is reported.
      const std::size_t bad = hi < 0 ? pos : pos + 1;
      return std::unexpected(
          fmt::format("invalid hex digit 0x{:02x} at offset {}", static_cast<std::uint8_t>(text[bad]), bad));
    }
    out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  return out;
}

std::optional<std::string> utf8_error(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  std::size_t pos = 0;
  while (pos < n) {
    const std::uint8_t lead = s[pos];
    if (lead < 0x80) {
      ++pos;
      continue;
    }
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII; they end
    // in the invalid lead byte branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
      len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      len = 3;
      if (lead == 0xE0) lo = 0xA0;       // overlong
      else if (lead == 0xED) hi = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      len = 4;
      if (lead == 0xF0) lo = 0x90;       // overlong
      else if (lead == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return fmt::format("invalid lead byte 0x{:02x} at offset {}", lead, pos);
    }
    // Must come before the loop, which reads up to s[pos + len - 1].
    if (pos + len > n) return fmt::format("incomplete {}-byte sequence at offset {}", len, pos);
    for (std::size_t k = 1; k < len; ++k) {
      const std::uint8_t c = s[pos + k];
      // Only the first continuation byte has a narrowed range: ED A0 80 would be the surrogate
      // U+D800, and A0 exceeds the 0x9F limit.
      const std::uint8_t min = k == 1 ? lo : 0x80;
      const std::uint8_t max = k == 1 ? hi : 0xBF;
      if (c < min || c > max) return fmt::format("invalid {}-byte sequence at offset {}", len, pos);
    }
    pos += len;
  }
  return std::nullopt;
}

}  // namespace velmoradb
