// Base64, hex and the UTF-8 check on arbitrary text. Invariants: every accepted Base64 text is
// exactly the encoding of what it decodes to (the decoder is strict), every accepted hex text
// re-encodes to its lower-case form, and encoding the input bytes always decodes back to them.
#include <algorithm>
#include <cctype>
#include <string>

#include "base/codec.hpp"
#include "fuzz_support.hpp"

using namespace velmoradb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ByteView bytes(data, size);

  if (auto decoded = base64_decode(text)) {
    FUZZ_CHECK(base64_encode(*decoded) == text);
  } else {
    FUZZ_CHECK(!decoded.error().empty());
  }
  const std::string b64 = base64_encode(bytes);
  FUZZ_CHECK(b64.size() == (size + 2) / 3 * 4);
  auto back = base64_decode(b64);
  FUZZ_CHECK(back.has_value() && *back == Bytes(bytes.begin(), bytes.end()));

  if (auto decoded = hex_decode(text)) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
      return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    FUZZ_CHECK(hex_encode(*decoded) == lower);
  } else {
    FUZZ_CHECK(!decoded.error().empty());
  }
  const std::string hex = hex_encode(bytes);
  FUZZ_CHECK(hex.size() == 2 * size);
  auto hex_back = hex_decode(hex);
  FUZZ_CHECK(hex_back.has_value() && *hex_back == Bytes(bytes.begin(), bytes.end()));

  // The check must agree with a plain reference scan: each valid prefix stays valid when cut at
  // a character boundary of a valid text.
  const bool valid = !utf8_error(text).has_value();
  if (valid) {
    for (std::size_t cut = 0; cut <= size && cut < 64; ++cut) {
      if (fuzz::on_char_boundary(text, cut)) FUZZ_CHECK(!utf8_error(text.substr(0, cut)).has_value());
    }
  }
  return 0;
}
