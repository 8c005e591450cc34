// The decoders of received op payloads (a peer's op-log is outside input) on arbitrary JSON.
// The first input byte picks the op type, the rest is the payload text. Invariants: an accepted
// record has a non-empty rid and finite scalars, and the payload its value writes back decodes
// again to the same fields; an accepted correction has a non-empty rid and a finite time. The
// fourth choice runs the whole check of a received op (payload_problem) for any type the op
// table names: it never fails but with a text, and a payload it accepts holds no non-finite
// number.
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "distributed/replicated_ops.hpp"
#include "engine/ops/correct_ops.hpp"
#include "engine/ops/record_ops.hpp"
#include "fuzz_support.hpp"

using namespace velmoradb;

namespace {

void check_record(std::string_view op_type, const nlohmann::json& payload) {
  auto op = decode_record(op_type, payload);
  if (!op) {
    FUZZ_CHECK(!op.error().empty());
    return;
  }
  FUZZ_CHECK(!op->rid.empty());
  for (double v : {op->importance, op->valence, op->half_life, op->certainty, op->created_at, op->updated_at})
    FUZZ_CHECK(std::isfinite(v));
  auto again = decode_record(op_type, record_payload(*op));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->rid == op->rid && again->text == op->text && again->namespace_ == op->namespace_);
  FUZZ_CHECK(again->importance == op->importance);
  // A record carries its time in seconds, a record under a rid in whole microseconds.
  if (op->form == RecordForm::Record) FUZZ_CHECK(again->created_at == op->created_at);
  else FUZZ_CHECK(again->created_at_unix_micros == op->created_at_unix_micros);
  FUZZ_CHECK(again->metadata == op->metadata);
}

bool all_finite(const nlohmann::json& v, int depth = 0) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (depth > 64) return true;  // the parser's depth is the input's; stop well before the stack
  if (v.is_object() || v.is_array())
    for (const nlohmann::json& el : v)
      if (!all_finite(el, depth + 1)) return false;
  return true;
}

void check_received(std::uint8_t pick, const nlohmann::json& payload) {
  static const std::vector<std::string_view> types = known_op_types();
  OpLogEntry op;
  op.op_type = std::string(types[(pick / 4) % types.size()]);
  op.timestamp = 1.0;
  op.payload = payload;
  const std::optional<std::string> problem = payload_problem(op);
  if (problem) {
    FUZZ_CHECK(!problem->empty());
    return;
  }
  FUZZ_CHECK(payload.is_object());
  FUZZ_CHECK(all_finite(payload));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const nlohmann::json payload = nlohmann::json::parse(text, nullptr, false);
  if (payload.is_discarded()) return 0;
  switch (data[0] % 4) {
    case 0: check_record("record", payload); break;
    case 1: check_record("record_with_rid", payload); break;
    case 3: check_received(data[0], payload); break;
    default: {
      auto op = decode_correct(payload, 1.0);
      if (op) {
        FUZZ_CHECK(!op->rid.empty());
        FUZZ_CHECK(std::isfinite(op->applied_at));
      }
    }
  }
  return 0;
}
