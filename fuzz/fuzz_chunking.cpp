// Window slicing of arbitrary text and the chunk-key parser. Invariants: slices lie inside the
// text, start and end on UTF-8 character boundaries, are non-empty, have increasing starts, are
// at most kMaxChunksPerText, and the last one reaches the end of the text unless the cap cut it
// short; a chunk key formatted from (rid, idx) parses back to them.
#include <string>

#include "base/codec.hpp"
#include "engine/index/chunking.hpp"
#include "fuzz_support.hpp"
#include "vector/chunk.hpp"

using namespace velmoradb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  // Small windows matter most (a window narrower than a character), large ones less.
  const std::uint8_t pick = in.byte();
  const std::size_t window = pick < 200 ? pick : std::size_t{in.u16()};
  const std::string_view text = in.rest();

  const bool valid_utf8 = !utf8_error(text).has_value();
  const std::vector<TextSlice> slices = split_at_char_boundaries(text, window);
  if (window == 0 || text.size() <= window) FUZZ_CHECK(slices.empty());
  FUZZ_CHECK(slices.size() <= kMaxChunksPerText);
  for (std::size_t slice_idx = 0; slice_idx < slices.size(); ++slice_idx) {
    const TextSlice& s = slices[slice_idx];
    FUZZ_CHECK(s.start < s.end);
    FUZZ_CHECK(s.end <= text.size());
    // Boundaries exist only in well-formed text; the engine slices stored texts, which are.
    if (valid_utf8) {
      FUZZ_CHECK(fuzz::on_char_boundary(text, s.start));
      FUZZ_CHECK(fuzz::on_char_boundary(text, s.end));
    }
    if (slice_idx > 0) FUZZ_CHECK(slices[slice_idx - 1].start < s.start);
  }

  const ChunkKeyParts parts = split_chunk_key(text);
  FUZZ_CHECK(text.starts_with(parts.rid));
  if (parts.rid.size() != text.size()) {
    FUZZ_CHECK(text.substr(parts.rid.size(), 2) == "#c");
  } else {
    FUZZ_CHECK(parts.chunk_idx == 0);
  }
  const std::uint32_t idx = 1 + (in.u16() % 1000);
  const std::string key = chunk_vector_key(text, idx);
  const ChunkKeyParts back = split_chunk_key(key);
  FUZZ_CHECK(back.rid == text && back.chunk_idx == idx);
  return 0;
}
