/*
 * Counts admitted writes under one mutex and lets a cutover close the gate and wait for the count
 * to reach zero. enter hands out a token whose destructor or move assignment calls exit, and an
 * exit that leaves the count at zero wakes wait_drained_for. The hold's destructor reopens the
 * gate.
 */
#include "engine/background/state/reembed_gate.hpp"

namespace velmoradb {

ReembedAdmission& ReembedAdmission::operator=(ReembedAdmission&& o) noexcept {
  if (this != &o) {
    // The admission held so far is released first, or its count would never come down.
    if (gate_ != nullptr) gate_->exit();
    gate_ = std::exchange(o.gate_, nullptr);
  }
  return *this;
}

ReembedAdmission::~ReembedAdmission() {
  if (gate_ != nullptr) gate_->exit();
}

CutoverHoldForTest::~CutoverHoldForTest() {
  if (gate_ != nullptr) gate_->end_cutover();
}

std::optional<ReembedAdmission> ReembedGate::enter() {
  std::lock_guard lock(mu_);
  if (cutover_in_progress_) return std::nullopt;
  ++in_flight_;
  return ReembedAdmission(this);
}

void ReembedGate::exit() {
  bool woke = false;
  {
    std::lock_guard lock(mu_);
    // An exit without a matching admission would wrap the counter and make every later
    // cutover wait forever.
    if (in_flight_ > 0) --in_flight_;
    woke = in_flight_ == 0;
  }
  if (woke) drained_.notify_all();
}

CutoverHoldForTest ReembedGate::hold_cutover_for_test(std::chrono::milliseconds wait_at_most, bool* drained_out) {
  {
    std::lock_guard lock(mu_);
    cutover_in_progress_ = true;
  }
  // mu_ is free again here, since wait_drained_for locks it itself; with the flag set, the count
  // can only fall.
  const bool drained = wait_drained_for(wait_at_most);
  if (drained_out != nullptr) *drained_out = drained;
  return CutoverHoldForTest(this);
}

void ReembedGate::end_cutover() {
  std::lock_guard lock(mu_);
  cutover_in_progress_ = false;
}

bool ReembedGate::wait_drained_for(std::chrono::milliseconds wait_at_most) {
  std::unique_lock lock(mu_);
  return drained_.wait_for(lock, wait_at_most, [this] { return in_flight_ == 0; });
}

std::uint64_t ReembedGate::in_flight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

bool ReembedGate::cutover_in_progress() const {
  std::lock_guard lock(mu_);
  return cutover_in_progress_;
}

}  // namespace velmoradb
