// The reembed admission gate: every write route enters it before the writer lock, and a cutover
// (moving the store to another embedder space) closes it and waits for the admitted writes to
// finish. The engine value holds one for its whole life (VelmoraDB::reembed_gate).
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
#include <mutex>
#include <optional>
#include <utility>

namespace velmoradb {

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

}  // namespace velmoradb
