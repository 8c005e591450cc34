// The write-text sanitizer and the Unicode trims on arbitrary text. Invariants: the cut lies
// inside the text and the cleaned text is a prefix of it; trims return a sub-view of their
// input that no further trim shortens, and they only remove well-formed white space.
#include <string>

#include "base/codec.hpp"
#include "engine/write_rows/sanitize.hpp"
#include "fuzz_support.hpp"

using namespace velmoradb;

namespace {

bool is_sub_view(std::string_view outer, std::string_view inner) {
  return inner.empty() ||
         (inner.data() >= outer.data() && inner.data() + inner.size() <= outer.data() + outer.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string_view start = trim_unicode_whitespace_start(text);
  const std::string_view end = trim_unicode_whitespace_end(text);
  const std::string_view both = trim_unicode_whitespace(text);
  FUZZ_CHECK(is_sub_view(text, start) && (start.empty() || start.data() + start.size() == text.data() + text.size()));
  FUZZ_CHECK(is_sub_view(text, end) && (end.empty() || end.data() == text.data()));
  FUZZ_CHECK(is_sub_view(text, both));
  FUZZ_CHECK(trim_unicode_whitespace(both) == both);
  FUZZ_CHECK(trim_unicode_whitespace_start(start) == start);
  FUZZ_CHECK(trim_unicode_whitespace_end(end) == end);
  // Only well-formed characters are removed: what a trim cut off is valid UTF-8 on its own.
  FUZZ_CHECK(!utf8_error(text.substr(0, size - start.size())).has_value());
  FUZZ_CHECK(!utf8_error(text.substr(end.size())).has_value());

  const std::optional<std::size_t> cut = strip_tool_call_artifacts(text);
  if (cut) FUZZ_CHECK(*cut < size);
  const std::optional<std::string> cleaned = sanitize_write_text(text);
  FUZZ_CHECK(cleaned.has_value() == cut.has_value());
  if (cleaned) {
    FUZZ_CHECK(cleaned->size() <= *cut);
    FUZZ_CHECK(text.starts_with(*cleaned));
    FUZZ_CHECK(trim_unicode_whitespace_end(*cleaned) == *cleaned);
  }
  return 0;
}
