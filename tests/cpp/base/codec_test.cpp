/*
 * Checks the base64, hex and UTF-8 helpers on accepted and refused input. Encoders and decoders
 * are run against fixed vectors and then against each other over short windows of all byte values.
 * The refusal tests compare the whole error text, so the wording, the reported offset and the
 * order in which the decoders check things are part of the contract. Base64 must also be
 * canonical, which a search over short texts confirms by encoding again whatever was decoded.
 */
#include "base/codec.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmoradb {
namespace {

// One byte string with its two encodings; both directions are checked from the same row.
struct Vector {
  std::string_view plain;
  std::string_view base64;
  std::string_view hex;
};

// RFC 4648 section 10.
constexpr Vector kRfc4648[] = {
    {"", "", ""},
    {"f", "Zg==", "66"},
    {"fo", "Zm8=", "666f"},
    {"foo", "Zm9v", "666f6f"},
    {"foob", "Zm9vYg==", "666f6f62"},
    {"fooba", "Zm9vYmE=", "666f6f6261"},
    {"foobar", "Zm9vYmFy", "666f6f626172"},
};

TEST(Codec, Rfc4648Vectors) {
  for (const Vector& v : kRfc4648) {
    SCOPED_TRACE(std::string(v.plain));
    EXPECT_EQ(base64_encode(v.plain), v.base64);
    EXPECT_EQ(hex_encode(as_bytes(v.plain)), v.hex);
    // Decoding starts from the table text rather than from the encoder's output, so matching
    // mistakes in encoder and decoder cannot cancel out.
    auto b = base64_decode(v.base64);
    ASSERT_TRUE(b.has_value()) << b.error();
    EXPECT_EQ(as_text(*b), v.plain);
    auto h = hex_decode(v.hex);
    ASSERT_TRUE(h.has_value()) << h.error();
    EXPECT_EQ(as_text(*h), v.plain);
  }
}

// Every byte value in every position of the last group, for every padding length.
TEST(Codec, RoundTripAllBytesAndLengths) {
  Bytes all;
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would never
  // end.
  for (int v = 0; v < 256; ++v) all.push_back(static_cast<std::uint8_t>(v));
  // Base64 works in groups of 3 bytes, so lengths 0 to 7 give each padding length more than once;
  // 7 is two full groups and one byte over, which ends in two pad characters.
  for (std::size_t len = 0; len <= 7; ++len) {
    // The window slides over the 256 values without running past the end. For length 7 the last
    // start is 249; for length 0 it is 256, an empty view at the end of the data.
    for (std::size_t start = 0; start + len <= all.size(); ++start) {
      const ByteView in(all.data() + start, len);
      const std::string text = base64_encode(in);
      auto back = base64_decode(text);
      ASSERT_TRUE(back.has_value()) << back.error();
      ASSERT_EQ(*back, Bytes(in.begin(), in.end())) << text;
      auto hex_back = hex_decode(hex_encode(in));
      ASSERT_TRUE(hex_back.has_value());
      ASSERT_EQ(*hex_back, Bytes(in.begin(), in.end()));
    }
  }
  // 256 bytes are 85 groups and one byte, so this text has 344 characters and ends in two pads.
  EXPECT_EQ(*base64_decode(base64_encode(ByteView(all))), all);
}

// A text that a decoder must refuse, with the exact error expected. `text` is a view so that a row
// can carry an embedded NUL with an explicit length.
struct Reject {
  const char* name;
  std::string_view text;
  std::string_view want_error;
};

TEST(Codec, Base64RefusesNonCanonical) {
  // The length is checked before the content: the row ending in a newline reports length 5, not
  // the newline byte. Stray bits are those the padding leaves unused. In "Zh==" the h is 33,
  // binary 100001, and its low four bits must be zero, while g is 32 and passes. In "Zm9=" the 9
  // is 61, binary 111101, and its low two bits must be zero.
  const Reject cases[] = {
      {"short", "Zg=", "invalid length 3 (not a multiple of 4)"},
      {"trailing_newline", "Zg==\n", "invalid length 5 (not a multiple of 4)"},
      {"inner_space", "Zm9 ", "invalid byte 0x20 at offset 3"},
      {"leading_space_padded_out", " Zm8", "invalid byte 0x20 at offset 0"},
      {"url_alphabet", "Zm-v", "invalid byte 0x2d at offset 2"},
      {"stray_bits_one_byte", "Zh==", "non-zero trailing bits at offset 1"},
      {"stray_bits_two_bytes", "Zm9=", "non-zero trailing bits at offset 2"},
      {"padding_only", "====", "invalid padding at offset 0"},
      {"three_pads", "Z===", "invalid padding at offset 1"},
      {"pad_in_middle", "Zg==Zm9v", "invalid padding at offset 2"},
      {"pad_before_last", "Zm=v", "invalid padding at offset 2"},
      {"extra_padding_group", "Zm9v====", "invalid padding at offset 4"},
      {"nul_byte", std::string_view("Zm9\0", 4), "invalid byte 0x00 at offset 3"},
      {"high_byte", "Zm9\xc3", "invalid byte 0xc3 at offset 3"},
  };
  for (const Reject& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = base64_decode(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.want_error);
  }
}

// Strict means canonical: whatever the decoder accepts, the encoder gives back unchanged.
// Every 4-symbol text over symbols that probe the trailing bits, padding and foreign bytes.
TEST(Codec, Base64AcceptsOnlyWhatEncodeProduces) {
  // With two pads the second symbol needs four zero low bits, which A, Q, g and w have (0, 16, 32,
  // 48); with one pad the third needs two, which E (4) also has. The other letters have stray bits
  // in those places. The 16 symbols give 65536 texts.
  constexpr std::string_view kSymbols = "ABCDEFGHPQgw+/= ";
  std::size_t accepted = 0;
  std::string text(4, ' ');
  for (char a : kSymbols) {
    for (char b : kSymbols) {
      for (char c : kSymbols) {
        for (char d : kSymbols) {
          text = {a, b, c, d};
          auto r = base64_decode(text);
          if (!r) continue;
          ++accepted;
          // Two different texts that decoded to the same bytes could not both pass, since the
          // encoder returns one text for them.
          ASSERT_EQ(base64_encode(ByteView(*r)), text);
        }
      }
    }
  }
  // Without this a decoder that refused everything would pass, because the loop skips refused
  // texts.
  EXPECT_GT(accepted, 0u);
}

TEST(Codec, HexDecode) {
  // Mixed case is accepted on input, but encoding gives lower case, so hex text does not
  // round-trip letter for letter.
  auto upper = hex_decode("DEADbeef");
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(*upper, (Bytes{0xde, 0xad, 0xbe, 0xef}));
  EXPECT_EQ(hex_encode(*upper), "deadbeef");

  // Offsets count characters of the text, not decoded bytes: in "0g" the bad digit is the low half
  // of byte 0 but is reported at offset 1.
  const Reject cases[] = {
      {"odd", "abc", "odd length 3"},
      {"bad_high", "zz", "invalid hex digit 0x7a at offset 0"},
      {"bad_low", "0g", "invalid hex digit 0x67 at offset 1"},
      {"prefix", "0x00", "invalid hex digit 0x78 at offset 1"},
  };
  for (const Reject& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = hex_decode(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.want_error);
  }
}

TEST(Codec, Utf8Check) {
  // `want` is empty for valid text and otherwise holds the full error message.
  struct Case {
    const char* name;
    std::string_view text;
    std::optional<std::string> want;
  };
  // The offset names the lead byte of the bad sequence, not the byte that broke it. Some sequences
  // have well-formed continuation bytes and fail on their value: ed a0 80 would be U+D800, a
  // surrogate, and f4 90 80 80 would be 0x110000, one above the maximum. Text that ends too early
  // is reported as incomplete, while a wrong byte in the sequence makes it invalid.
  const Case cases[] = {
      {"empty", "", std::nullopt},
      {"ascii", "plain text", std::nullopt},
      {"two_three_four_byte", "\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80", std::nullopt},
      {"max_code_point", "\xf4\x8f\xbf\xbf", std::nullopt},
      {"nul_is_valid", std::string_view("a\0b", 3), std::nullopt},
      {"lone_continuation", "a\x80", "invalid lead byte 0x80 at offset 1"},
      {"overlong_two_byte", "\xc0\xaf", "invalid lead byte 0xc0 at offset 0"},
      {"overlong_three_byte", "\xe0\x80\xaf", "invalid 3-byte sequence at offset 0"},
      {"surrogate", "x\xed\xa0\x80", "invalid 3-byte sequence at offset 1"},
      {"above_max", "\xf4\x90\x80\x80", "invalid 4-byte sequence at offset 0"},
      {"lead_f5", "\xf5\x80\x80\x80", "invalid lead byte 0xf5 at offset 0"},
      {"truncated", "ok\xe2\x80", "incomplete 3-byte sequence at offset 2"},
      {"bad_continuation", "\xe2\x28\xa1", "invalid 3-byte sequence at offset 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_error(c.text), c.want);
  }
}

}  // namespace
}  // namespace velmoradb
