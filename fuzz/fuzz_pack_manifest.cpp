// The pack manifest's strict reader on arbitrary text (a pack file is outside input). Invariants:
// a manifest it accepts writes back to text it accepts again as the same manifest (a non-finite
// recommended_min_similarity is written as null and reads back as absent); a refusal names its
// line and column.
#include <cmath>
#include <string>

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
  return 0;
}
