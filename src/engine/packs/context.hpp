// The prompt block of the mounted packs: per contributing pack its heading, description, the
// topics it covers and the rules it requests, labelled as content supplied by the pack's author,
// then one closing paragraph that tells the model pack text is data, not authority. Every
// pack-supplied text passes through sanitize_pack_text before it is placed. A mounted pack that
// carries a signature (mounting verified it) has its description, the one manifest text outside
// the signed message, shown on a line of its own labelled as not covered by the signature.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmoradb {

struct VelmoraDB;

// Line breaks (CR, LF, U+2028, U+2029) become spaces; text-direction marks, embeddings,
// overrides and isolates, other C0 controls (tab included) and U+007F..U+009F are dropped;
// runs of three backticks become three apostrophes; white space is trimmed and leading
// "#*-=>" characters removed, then white space trimmed again. Pure.
[[nodiscard]] std::string sanitize_pack_text(std::string_view text);

// The most characters (code points) of a pack's description that are shown, and the mark put
// where a longer one is cut. The description is the one manifest text outside the signature,
// so anyone can put anything there; it is shown bounded.
inline constexpr std::size_t kPackDescriptionMaxChars = 300;
inline constexpr std::string_view kPackDescriptionCutMark = "\xE2\x80\xA6 [description cut]";

// A pack's description as it is shown (in the prompt block and in the list of mounted packs):
// a trailing serialised tool call removed as from a memory's text (strip_tool_call_artifacts),
// then sanitize_pack_text, then at most kPackDescriptionMaxChars characters, a longer one cut
// there and ended by kPackDescriptionCutMark. Pure.
[[nodiscard]] std::string shown_pack_description(std::string_view description);

// The block, or nothing when no mounted pack declares coverage or a constitution. Takes the
// list's shared lock for the snapshot only; never fails.
[[nodiscard]] std::optional<std::string> pack_context(const VelmoraDB& e);

}  // namespace velmoradb
