// Opening sealed blobs, texts and op-log payloads from arbitrary bytes under a fixed key.
// Invariants: opening forged bytes fails with an Encryption error (a forged tag authenticating
// is as good as impossible, so any success is a finding), and sealing the input then opening it
// gives the input back. A lookup seal is the same value each time for one text and opens to
// it.
#include <array>
#include <string>

#include "engine/store/sealing.hpp"
#include "fuzz_support.hpp"

using namespace velmoradb;

namespace {

const FieldCipher& test_cipher() {
  static const std::array<std::uint8_t, kKeyBytes> kKey = {
      0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
      0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
  static const FieldCipher cipher = new_field_cipher(KeyView(kKey));
  return cipher;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const FieldCipher& cipher = test_cipher();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ByteView bytes(data, size);

  auto opened = decrypt_bytes(cipher, bytes);
  FUZZ_CHECK(!opened.has_value() && opened.error().kind == ErrorKind::Encryption);
  auto opened_text = decrypt_text(cipher, text);
  FUZZ_CHECK(!opened_text.has_value() && opened_text.error().kind == ErrorKind::Encryption);

  auto payload = open_oplog_payload(&cipher, text);
  FUZZ_CHECK(payload.has_value() != is_sealed_oplog_payload(text));
  if (payload) FUZZ_CHECK(*payload == text);
  auto no_key = open_oplog_payload(nullptr, text);
  FUZZ_CHECK(no_key.has_value() != is_sealed_oplog_payload(text));

  auto wrapped = unwrap_dek(cipher.key(), bytes);
  FUZZ_CHECK(!wrapped.has_value() && wrapped.error().kind == ErrorKind::Encryption);

  auto sealed = encrypt_bytes(cipher, bytes);
  FUZZ_CHECK(sealed.has_value() && sealed->size() == size + kSealOverhead);
  auto back = decrypt_bytes(cipher, *sealed);
  FUZZ_CHECK(back.has_value() && *back == Bytes(bytes.begin(), bytes.end()));

  auto sealed_text = encrypt_text(cipher, text);
  FUZZ_CHECK(sealed_text.has_value());
  auto text_back = decrypt_text(cipher, *sealed_text);
  // decrypt_text refuses invalid UTF-8 even when authentic.
  if (!utf8_error(text)) FUZZ_CHECK(text_back.has_value() && *text_back == text);
  else FUZZ_CHECK(!text_back.has_value());

  auto lookup = seal_lookup_field(&cipher, text);
  FUZZ_CHECK(lookup.has_value() && is_sealed_oplog_payload(*lookup));
  auto lookup_again = seal_lookup_field(&cipher, text);
  FUZZ_CHECK(lookup_again.has_value() && *lookup_again == *lookup);
  auto lookup_back = open_note_field(&cipher, *lookup);
  if (!utf8_error(text)) FUZZ_CHECK(lookup_back.has_value() && *lookup_back == text);
  else FUZZ_CHECK(!lookup_back.has_value());
  return 0;
}
