/*
 * Packs clock values into 16 bytes and back, and moves the clock on for local ticks and for values
 * seen elsewhere. Both paths meet in last_ under mu_, so a tick that follows observe builds on the
 * observed wall and counter.
 */
#include "engine/store/hlc.hpp"

#include <cmath>
#include <limits>

#include "base/time.hpp"

namespace velmoradb {

HlcBytes hlc_encode(const Hlc& h) {
  HlcBytes out{};
  for (int byte_idx = 0; byte_idx < 8; ++byte_idx)
    out[static_cast<std::size_t>(byte_idx)] = static_cast<std::uint8_t>(h.wall >> (56 - 8 * byte_idx));
  // Most significant byte first: counter 258 fills bytes 8 to 11 with 0, 0, 1, 2. Node comes last,
  // so it only breaks ties.
  for (int byte_idx = 0; byte_idx < 4; ++byte_idx) {
    out[static_cast<std::size_t>(8 + byte_idx)] = static_cast<std::uint8_t>(h.counter >> (24 - 8 * byte_idx));
    out[static_cast<std::size_t>(12 + byte_idx)] = static_cast<std::uint8_t>(h.node >> (24 - 8 * byte_idx));
  }
  return out;
}

std::optional<Hlc> hlc_decode(std::span<const std::uint8_t> b) {
  if (b.size() != 16) return std::nullopt;
  Hlc h;
  for (int byte_idx = 0; byte_idx < 8; ++byte_idx) h.wall = (h.wall << 8) | b[static_cast<std::size_t>(byte_idx)];
  for (int byte_idx = 0; byte_idx < 4; ++byte_idx) {
    h.counter = (h.counter << 8) | b[static_cast<std::size_t>(8 + byte_idx)];
    h.node = (h.node << 8) | b[static_cast<std::size_t>(12 + byte_idx)];
  }
  return h;
}

std::uint64_t hlc_wall_now_ms() {
  double ms = now_secs() * 1000.0;
  if (!(ms > 0.0)) return 0;  // negative or NaN
  // The bound is 2^64, which a double holds exactly; the cast below would be undefined from there
  // on.
  if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

Hlc HlcClock::tick() { return tick_at(hlc_wall_now_ms()); }

Hlc HlcClock::tick_at(std::uint64_t now) {
  std::lock_guard lock(mu_);
  Hlc next;
  if (now > last_.wall) {
    next.wall = now;
    next.counter = 0;
  } else if (last_.counter == std::numeric_limits<std::uint32_t>::max()) {
    // Four billion ticks inside one millisecond: step the wall rather than wrap the counter.
    next.wall = last_.wall + 1;
    next.counter = 0;
  } else {
    // The reading stood still or went back: after (100, 4), a reading of 90 gives (100, 5).
    next.wall = last_.wall;
    next.counter = last_.counter + 1;
  }
  next.node = node_;
  last_ = next;
  return next;
}

void HlcClock::observe(const Hlc& seen) {
  std::lock_guard lock(mu_);
  // Node is neither compared nor taken over; tick_at stamps node_ itself.
  if (seen.wall > last_.wall || (seen.wall == last_.wall && seen.counter > last_.counter)) {
    last_.wall = seen.wall;
    last_.counter = seen.counter;
  }
}

Hlc HlcClock::last() const {
  std::lock_guard lock(mu_);
  return last_;
}

}  // namespace velmoradb
