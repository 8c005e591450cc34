// Cold-tier blob decompression of arbitrary bytes under a small output bound. Invariants: a
// success never exceeds the bound, and compressing the decoded floats decodes back to the same
// bit patterns (NaNs included). Input with a 4 MiB claim must not make it allocate more.
#include <cstring>

#include "base/compression.hpp"
#include "fuzz_support.hpp"

using namespace velmoradb;

namespace {

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  // The first byte picks the bound: small ones reach the limit check, 0 the default bound.
  const std::uint8_t pick = in.byte();
  const std::size_t max_bytes = pick == 0 ? kMaxDecompressedEmbeddingBytes : std::size_t{pick} * 64;
  const std::string_view rest = in.rest();
  const std::span<const std::uint8_t> compressed(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());

  auto values = decompress_embedding(compressed, max_bytes);
  if (values) {
    FUZZ_CHECK(values->size() * sizeof(float) <= max_bytes);
    auto again = compress_embedding(*values);
    FUZZ_CHECK(again.has_value());
    auto round = decompress_embedding(*again, max_bytes);
    FUZZ_CHECK(round.has_value() && same_bits(*round, *values));
  } else {
    FUZZ_CHECK(values.error().kind == ErrorKind::Serialization);
  }

  // The plain blob form: any bytes are some floats.
  const std::vector<float> floats = embedding_from_blob(compressed);
  FUZZ_CHECK(floats.size() == compressed.size() / 4);
  const std::vector<std::uint8_t> blob = embedding_to_blob(floats);
  FUZZ_CHECK(blob.size() == floats.size() * 4);
  FUZZ_CHECK(blob.empty() || std::memcmp(blob.data(), compressed.data(), blob.size()) == 0);
  return 0;
}
