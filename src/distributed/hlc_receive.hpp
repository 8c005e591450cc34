// The clock's receive rule: merging the clock value of an op received from a peer into this
// store's clock, so that every value issued afterwards orders after everything seen.
//
// What must stay true: the merged value is never below the last local value nor below the
// remote (wall, counter); the counter never wraps (at its maximum the wall steps on by 1 ms
// and the counter restarts); the node id is always this store's own. Receiving never fails.
#pragma once

#include <cstdint>

#include "engine/store/hlc.hpp"

namespace velmoradb {

// The rule itself, over the clock's last value and node id, the remote value and the wall
// clock reading `now_ms`. Pure.
[[nodiscard]] Hlc hlc_receive_rule(const Hlc& last, std::uint32_t node, const Hlc& remote, std::uint64_t now_ms);

// Merges `remote` into the clock (under the clock's own mutex, so the caller holds no clock
// lock; the writer lock may be held or not) and returns the new last value.
Hlc hlc_receive(HlcClock& clock, const Hlc& remote);
// As hlc_receive with an explicit wall clock reading.
Hlc hlc_receive_at(HlcClock& clock, const Hlc& remote, std::uint64_t now_ms);

}  // namespace velmoradb
