// The one reader of unsigned decimal text: settings from the environment, numbers stored as
// meta text, the chunk index of a vector key.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace velmoradb {

// Whether a leading "+" is taken: settings and hand-edited values may carry one; keys and
// values this system writes itself never do.
enum class PlusSign : bool { Refuse, Allow };

// One or more ASCII digits (leading zeros allowed) whose value is at most `max`; with
// PlusSign::Allow, optionally preceded by one "+". Anything else is nullopt: empty text, a
// "-" or a second sign, spaces anywhere, any other character, a value above `max`. Never
// reads past the text and never overflows.
[[nodiscard]] std::optional<std::uint64_t> parse_unsigned(std::string_view text,
                                                          std::uint64_t max = std::numeric_limits<std::uint64_t>::max(),
                                                          PlusSign plus = PlusSign::Refuse);

}  // namespace velmoradb
