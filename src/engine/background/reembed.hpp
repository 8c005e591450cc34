// The pieces of a reembed (moving a store from one embedder space to another) that the rest
// of the engine relies on: the admission gate for writes, the durable state record in meta
// `reembed_state`, the question the queued-record drain asks, and the guarded row update
// through which re-encoded vectors are stored.
//
// Gate states: open (cutover_in_progress false: every enter is admitted and counted) and
// closed (a cutover holds it: enter refuses, admitted writes finish and count down). Nothing
// in this system closes the gate except a cutover driver, and today only the test hook
// hold_cutover_for_test does; the callers' refusals and queued routes stay in place for it.
//
// Lock order: the gate before the writer lock. The gate's mutex is held only inside enter and
// exit, never across the admitted operation.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace velmoradb {

class Connection;
class WriterGuard;
struct VelmoraDB;
class ReembedGate;

// One admitted write. Dropping it releases the admission (reembed_gate_exit). Movable, not
// copyable; a moved-from admission releases nothing.
class ReembedAdmission {
 public:
  ReembedAdmission(ReembedAdmission&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
  ReembedAdmission& operator=(ReembedAdmission&& o) noexcept;
  ReembedAdmission(const ReembedAdmission&) = delete;
  ReembedAdmission& operator=(const ReembedAdmission&) = delete;
  ~ReembedAdmission();

 private:
  friend class ReembedGate;
  explicit ReembedAdmission(ReembedGate* gate) : gate_(gate) {}
  ReembedGate* gate_;
};

// Holds a cutover for a test: the gate is closed while it lives and reopened when it is
// dropped. Test-only; never reachable through a user setting.
class CutoverHoldForTest {
 public:
  CutoverHoldForTest(CutoverHoldForTest&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
  CutoverHoldForTest& operator=(CutoverHoldForTest&&) = delete;
  CutoverHoldForTest(const CutoverHoldForTest&) = delete;
  CutoverHoldForTest& operator=(const CutoverHoldForTest&) = delete;
  ~CutoverHoldForTest();

 private:
  friend class ReembedGate;
  explicit CutoverHoldForTest(ReembedGate* gate) : gate_(gate) {}
  ReembedGate* gate_;
};

class ReembedGate {
 public:
  ReembedGate() = default;
  ReembedGate(const ReembedGate&) = delete;
  ReembedGate& operator=(const ReembedGate&) = delete;

  // Admitted unless a cutover holds the gate closed. The gate must outlive the admission
  // (the engine keeps it in a shared handle for its whole life).
  [[nodiscard]] std::optional<ReembedAdmission> enter();

  // Closes the gate, then waits until every admitted write has finished, so that when it
  // returns no admitted write is running and no new one starts. `wait_at_most` bounds the
  // wait (the gate stays closed even when the wait timed out; the flag tells).
  CutoverHoldForTest hold_cutover_for_test(std::chrono::milliseconds wait_at_most = std::chrono::seconds(10),
                                           bool* drained_out = nullptr);

  // Snapshots for tests and diagnostics.
  [[nodiscard]] std::uint64_t in_flight() const;
  [[nodiscard]] bool cutover_in_progress() const;

  // Blocks until in_flight is 0 or the time runs out; true when drained.
  bool wait_drained_for(std::chrono::milliseconds wait_at_most);

 private:
  friend class ReembedAdmission;
  friend class CutoverHoldForTest;
  void exit();
  void end_cutover();

  mutable std::mutex mu_;                // guards in_flight_ and cutover_in_progress_
  std::uint64_t in_flight_ = 0;          // writes admitted and not yet finished
  bool cutover_in_progress_ = false;     // a cutover holds the gate closed
  std::condition_variable drained_;      // woken when in_flight_ falls to 0
};

// Free-function names used by the write routes.
[[nodiscard]] inline std::optional<ReembedAdmission> reembed_gate_enter(ReembedGate& gate) { return gate.enter(); }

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
// flight" (field error). Caller
// holds no engine lock (a read connection may be the writer when the pool is empty).
[[nodiscard]] std::optional<ReembedState> reembed_in_flight(VelmoraDB& engine);
// The same on a connection the caller already holds.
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
