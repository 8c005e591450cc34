// The pack manifest's strict reader on arbitrary text (a pack file is outside input). Invariants:
// a manifest it accepts writes back to text it accepts again as the same manifest (a non-finite
// recommended_min_similarity is written as null and reads back as absent); a refusal names its
// line and column. The description as shown is valid UTF-8 on one line, holds no control
// character and no fence, and is at most its bound (plus the cut mark) long.
#include <cmath>
#include <string>

#include "base/codec.hpp"
#include "engine/packs/context.hpp"
#include "engine/packs/manifest.hpp"
#include "fuzz_support.hpp"

using namespace velmoradb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = pack_manifest_from_json(text);
  if (!m) {
    FUZZ_CHECK(m.error().find("line ") != std::string::npos);
    return 0;
  }
  auto back = pack_manifest_from_json(pack_manifest_to_json(*m));
  FUZZ_CHECK(back.has_value());
  if (m->recommended_min_similarity && !std::isfinite(*m->recommended_min_similarity)) {
    FUZZ_CHECK(!back->recommended_min_similarity);
    back->recommended_min_similarity = m->recommended_min_similarity;
  }
  FUZZ_CHECK(*back == *m);
  if (m->description) {
    const std::string shown = shown_pack_description(*m->description);
    FUZZ_CHECK(!utf8_error(shown).has_value());
    FUZZ_CHECK(shown.find_first_of("\r\n\t") == std::string::npos);
    FUZZ_CHECK(shown.find("```") == std::string::npos);
    FUZZ_CHECK(shown.size() <= 4 * kPackDescriptionMaxChars + kPackDescriptionCutMark.size());
  }
  return 0;
}
