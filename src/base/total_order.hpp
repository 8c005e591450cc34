// An order on f64 that every value takes part in, NaN included, so that a sort over scores
// read from a file or computed from one is a strict weak order whatever the values are.
#pragma once

#include <bit>
#include <cstdint>

namespace velmoradb {

// A key whose signed order is the IEEE total order of f64 (-NaN < -inf < ... < -0 < +0 < ... <
// +inf < +NaN).
[[nodiscard]] inline std::int64_t total_order_key(double v) {
  const auto bits = std::bit_cast<std::int64_t>(v);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

}  // namespace velmoradb
