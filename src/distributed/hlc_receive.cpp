#include "distributed/hlc_receive.hpp"

#include <algorithm>
#include <limits>

namespace velmoradb {

Hlc hlc_receive_rule(const Hlc& last, std::uint32_t node, const Hlc& remote, std::uint64_t now_ms) {
  constexpr std::uint32_t kCounterMax = std::numeric_limits<std::uint32_t>::max();
  const std::uint64_t m = std::max(now_ms, last.wall);
  const std::uint64_t wall = std::max(m, remote.wall);
  // The counter before the +1, or nothing when now is strictly ahead of both walls.
  bool fresh = false;
  std::uint32_t base = 0;
  if (remote.wall >= m && wall == last.wall) base = std::max(last.counter, remote.counter);
  else if (wall == last.wall) base = last.counter;
  else if (remote.wall < m) fresh = true;
  else base = remote.counter;

  Hlc out;
  out.node = node;
  if (fresh) {
    out.wall = wall;
    out.counter = 0;
  } else if (base < kCounterMax) {
    out.wall = wall;
    out.counter = base + 1;
  } else if (wall < std::numeric_limits<std::uint64_t>::max()) {
    // A counter at its maximum would wrap below values already issued or seen: step the wall.
    out.wall = wall + 1;
    out.counter = 0;
  } else {
    // The very end of the clock's range (refused long before by the receive skew bound):
    // hold at the largest value rather than wrap.
    out.wall = wall;
    out.counter = kCounterMax;
  }
  return out;
}

Hlc hlc_receive(HlcClock& clock, const Hlc& remote) { return hlc_receive_at(clock, remote, hlc_wall_now_ms()); }

Hlc hlc_receive_at(HlcClock& clock, const Hlc& remote, std::uint64_t now_ms) {
  return clock.update([&](const Hlc& last, std::uint32_t node) { return hlc_receive_rule(last, node, remote, now_ms); });
}

}  // namespace velmoradb
