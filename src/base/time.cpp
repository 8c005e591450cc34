#include "base/time.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

namespace velmoradb {
namespace {

// The override is read on every clock call, so the fast path is one relaxed-acquire load of
// the flag; the function itself sits behind the mutex because std::function is not atomic.
std::atomic<bool> g_override_set{false};  // written by the _for_test hooks, read by every call
std::mutex g_override_mu;                 // guards g_override
std::function<double()> g_override;

// Copies the override out so it is called without the mutex held: an override that itself
// reads another clock helper must not deadlock.
std::function<double()> current_override() {
  if (!g_override_set.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(g_override_mu);
  return g_override;
}

std::uint64_t secs_to_micros(double secs) {
  // NaN and negatives read as the epoch; values past the u64 range saturate.
  if (!(secs > 0.0)) return 0;
  const double micros = secs * 1e6;
  if (micros >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(micros);
}

}  // namespace

double now_secs() {
  if (auto clock = current_override()) return clock();
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (ns <= 0) return 0.0;
  const auto whole = ns / 1'000'000'000;
  const auto frac = ns % 1'000'000'000;
  return static_cast<double>(whole) + static_cast<double>(frac) / 1e9;
}

std::uint64_t now_unix_micros() {
  if (auto clock = current_override()) return secs_to_micros(clock());
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  return us <= 0 ? 0 : static_cast<std::uint64_t>(us);
}

std::int64_t unix_micros_of(double secs) {
  if (std::isnan(secs)) return 0;
  const double micros = secs * 1e6;
  // 2^63: the first value a double holds that is past the i64 range.
  if (micros >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (micros <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(micros);
}

void set_clock_for_test(std::function<double()> clock) {
  std::lock_guard lock(g_override_mu);
  g_override = std::move(clock);
  g_override_set.store(static_cast<bool>(g_override), std::memory_order_release);
}

void clear_clock_for_test() {
  std::lock_guard lock(g_override_mu);
  g_override = nullptr;
  g_override_set.store(false, std::memory_order_release);
}

}  // namespace velmoradb
