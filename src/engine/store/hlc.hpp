// Hybrid logical clock. One instance issues strictly increasing (wall, counter) values even
// when the system clock goes back; the 16-byte big-endian encoding makes byte order equal
// time order, which the op-log and replication watermarks rely on (ORDER BY hlc, op_id).
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

namespace velmoradb {

struct Hlc {
  std::uint64_t wall = 0;     // milliseconds since the Unix epoch
  std::uint32_t counter = 0;  // logical counter within one wall millisecond
  std::uint32_t node = 0;     // node id of the instance that produced it
  auto operator<=>(const Hlc&) const = default;
};

using HlcBytes = std::array<std::uint8_t, 16>;

[[nodiscard]] HlcBytes hlc_encode(const Hlc& h);
// Exactly 16 bytes decode; any other length is not an Hlc value.
[[nodiscard]] std::optional<Hlc> hlc_decode(std::span<const std::uint8_t> bytes);

// The wall clock in milliseconds as the clock uses it: now_secs() * 1000 truncated, saturating.
[[nodiscard]] std::uint64_t hlc_wall_now_ms();

class HlcClock {
 public:
  explicit HlcClock(std::uint32_t node_id = 0) : node_(node_id) {}
  // The next local value. Thread-safe; holds its mutex only for the arithmetic. When the
  // counter would overflow within one wall value, the wall moves on by one millisecond so
  // values stay strictly increasing.
  [[nodiscard]] Hlc tick();
  [[nodiscard]] Hlc tick_at(std::uint64_t now_ms);  // tick with an explicit clock reading (tests)
  // Raises the stored value to at least `seen` (replication's receive rule builds on it).
  void observe(const Hlc& seen);
  // Replaces the last value by next(last, node) under the mutex and returns it: for a rule
  // (replication's receive) that must read and write the value as one step. `next` must not
  // take any engine lock.
  template <class Next>
  Hlc update(Next&& next) {
    std::lock_guard lock(mu_);
    last_ = next(static_cast<const Hlc&>(last_), node_);
    return last_;
  }
  [[nodiscard]] Hlc last() const;
  [[nodiscard]] std::uint32_t node() const { return node_; }
  // Sets the node id before the clock is shared (the open does this once).
  void reset_node(std::uint32_t node_id) { node_ = node_id; }

 private:
  mutable std::mutex mu_;  // guards last_
  Hlc last_{};
  std::uint32_t node_;
};

}  // namespace velmoradb
