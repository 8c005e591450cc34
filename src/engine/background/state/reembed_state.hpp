// The pieces of a reembed (moving a store from one embedder space to another) that the rest
// of the engine relies on: the admission gate for writes (reembed_gate.hpp beside it, held by the
// engine value), the durable state record in meta `reembed_state`, the question the
// queued-record drain asks, and the guarded row update through which re-encoded vectors are
// stored.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "engine/background/state/reembed_gate.hpp"

namespace velmoradb {

class Connection;
class WriterGuard;

enum class ReembedPhase : std::uint8_t {
  Probing = 0,
  Encoding = 1,
  Rebuilding = 2,
  Swapping = 3,
  Verifying = 4,
  Completed = 5,
  Aborted = 6,
  Unknown = 255,
};

// Exact, case-sensitive; any other text is Unknown.
[[nodiscard]] ReembedPhase parse_reembed_phase(std::string_view name);
[[nodiscard]] std::string_view reembed_phase_name(ReembedPhase phase);

// The JSON record in meta `reembed_state`.
struct ReembedState {
  std::uint64_t generation = 0;
  ReembedPhase phase = ReembedPhase::Probing;
  std::string old_embedder;
  std::string new_embedder_name;
  std::optional<std::uint64_t> old_dim;
  // Seconds since the epoch; negative or missing reads as 0, values past the u64 range
  // saturate.
  std::uint64_t started_at_unix = 0;
  bool write_policy_pause = false;  // "write_policy" == "Pause"
  bool operator==(const ReembedState&) const = default;
};

// Parses a stored value; absent when it is not JSON, not an object, lacks a non-negative
// integer "generation" or a known "phase". Never fails.
[[nodiscard]] std::optional<ReembedState> parse_reembed_state(std::string_view value);

// Reads meta `reembed_state` on a read connection. Any problem reads as no reembed; a failed
// read also emits the WARN event "reading meta reembed_state failed; taken as no reembed in
// flight" (field error). On a connection the caller holds (the engine's callers pass a read
// connection, so they must hold no engine lock: on a store without a read pool it is the
// writer).
[[nodiscard]] std::optional<ReembedState> reembed_in_flight(Connection& conn);

struct RefreshedEmbedding {
  std::string rid;
  std::string text_as_read;                // the exact stored text that was encoded
  std::vector<std::uint8_t> embedding_blob;
};

// Stores re-encoded vectors without overwriting a text that changed meanwhile: a row whose
// text differs (or that is gone) is a counted skip, not an error. Runs inside the caller's
// savepoint on the writer the caller holds; on a database error it stops and returns it, and
// the caller rolls the savepoint back.
[[nodiscard]] Status store_refreshed_embedding(WriterGuard& w, std::span<const RefreshedEmbedding> items,
                                               std::string_view embedder_name, std::uint64_t generation,
                                               double updated_at, std::uint64_t& refreshed,
                                               std::uint64_t& skipped);

}  // namespace velmoradb
