// Ops as a peer would send them, for the replication tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "distributed/hlc_receive.hpp"
#include "engine/store/hlc.hpp"
#include "engine/write_rows/oplog.hpp"

namespace velmoradb::testing_support {

inline std::vector<std::uint8_t> hlc_bytes(std::uint64_t wall, std::uint32_t counter, std::uint32_t node = 7) {
  const HlcBytes b = hlc_encode(Hlc{wall, counter, node});
  return {b.begin(), b.end()};
}

// A peer's op as it would arrive: a fresh id and a clock value close to now.
inline OpLogEntry peer_op(std::string op_type, nlohmann::json payload, std::string origin = "peer-a",
                          std::optional<std::vector<std::uint8_t>> hlc = std::nullopt) {
  static std::uint32_t counter = 0;
  OpLogEntry op;
  op.op_id = new_uuid_v7();
  op.op_type = std::move(op_type);
  op.timestamp = now_secs();
  op.payload = std::move(payload);
  op.actor_id = origin;
  op.origin_actor = std::move(origin);
  op.hlc = hlc ? *hlc : hlc_bytes(hlc_wall_now_ms(), ++counter);
  return op;
}

}  // namespace velmoradb::testing_support
