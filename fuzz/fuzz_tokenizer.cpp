// Tokenizer files: arbitrary bytes as tokenizer.json, then a few encodings with whatever
// loaded. Invariants: the four arrays of an encoding have one entry per token, every id that
// is not padding is a vocabulary id, lengths stay within kMaxEncodingLength, encode_ids keeps
// its limit, a batch padded by batch comes out of one length, and a token's text maps back to
// an id.
#include <array>
#include <string>

#include "embedder/tokenizer.hpp"
#include "fuzz_support.hpp"

using namespace velmoradb;

namespace {

const std::array<std::string, 5> kTexts = {
    std::string("Hello, world! The year 2024 was 12.5% better."),
    std::string("  caf\xc3\xa9 na\xc3\xafve \xe2\x80\x94 \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xf0\x9f\x98\x80 \tend  "),
    std::string(""),
    std::string("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
                "  <s> [CLS] [SEP] <unk> <pad> </s> [UNK] [MASK]"),
    std::string("don't stop-believing; x=y+1 \xef\xbc\xa1\xef\xbc\xa2 \xe2\x85\xa0 \xc3\x85ngstr\xc3\xb6m")};

void check_encoding(const Tokenizer& tok, const Encoding& enc) {
  FUZZ_CHECK(enc.ids.size() == enc.type_ids.size());
  FUZZ_CHECK(enc.ids.size() == enc.attention_mask.size());
  FUZZ_CHECK(enc.ids.size() == enc.special_tokens_mask.size());
  FUZZ_CHECK(enc.ids.size() <= kMaxEncodingLength + 8);
  for (std::size_t pos = 0; pos < enc.ids.size(); ++pos) {
    FUZZ_CHECK(enc.attention_mask[pos] <= 1);
    if (enc.attention_mask[pos] == 1) FUZZ_CHECK(enc.ids[pos] < tok.vocab_size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  auto loaded = Tokenizer::from_json(json);
  if (!loaded) {
    FUZZ_CHECK(!loaded.error().empty());
    return 0;
  }
  const Tokenizer& tok = *loaded;
  if (const auto unk = tok.unk_id()) FUZZ_CHECK(*unk < tok.vocab_size());
  if (const auto& trunc = tok.truncation()) FUZZ_CHECK(trunc->max_length <= kMaxEncodingLength);

  for (const std::string& text : kTexts) {
    for (const bool special : {true, false}) {
      auto enc = tok.encode(text, special);
      if (enc) check_encoding(tok, *enc);
    }
    std::vector<std::uint32_t> ids;
    if (tok.encode_ids(text, 8, ids)) FUZZ_CHECK(ids.size() <= 8);
    for (const std::uint32_t id : ids) FUZZ_CHECK(id < tok.vocab_size());
  }

  auto batch = tok.encode_batch(std::span<const std::string>(kTexts.data(), 3));
  if (batch) {
    FUZZ_CHECK(batch->size() == 3);
    for (const Encoding& enc : *batch) check_encoding(tok, enc);
    if (tok.padding() && !tok.padding()->fixed) {
      for (const Encoding& enc : *batch) FUZZ_CHECK(enc.ids.size() == batch->front().ids.size());
    }
  }

  const std::size_t probe = std::min<std::size_t>(tok.vocab_size(), 64);
  for (std::uint32_t id = 0; id < probe; ++id) {
    if (const auto text = tok.id_to_token(id)) FUZZ_CHECK(tok.token_to_id(*text).has_value());
  }
  return 0;
}
