#include "base/decimal.hpp"

namespace velmoradb {

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max, PlusSign plus) {
  if (plus == PlusSign::Allow && !text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    // Checked before each step, so no run of digits can wrap around into range.
    if (digit > max || value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace velmoradb
