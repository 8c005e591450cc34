// The engine's one wall clock. Every stored timestamp (created_at, last_access, applied_at, ...)
// and every clock-driven decision reads it, so a test that installs an override controls time
// for the whole engine at once.
#pragma once

#include <cstdint>
#include <functional>

namespace velmoradb {

// Seconds since 1970-01-01T00:00:00 UTC: whole seconds plus nanoseconds / 1e9. A system clock
// set before the epoch reads as 0.0, so no stored time is ever negative. While a test override
// is installed its value is returned instead. Thread-safe; never fails.
[[nodiscard]] double now_secs();

// Microseconds since the epoch from the same clock (0 before the epoch). Under a test override
// it is the override's seconds x 1e6, truncated and saturated to the u64 range. Thread-safe.
[[nodiscard]] std::uint64_t now_unix_micros();

// A stored time in seconds as whole microseconds, truncated toward zero as the schema's own
// backfill of created_at_unix_micros does; NaN reads as 0 and values past the i64 range
// saturate. Pure.
[[nodiscard]] std::int64_t unix_micros_of(double secs);

// Test hooks: route now_secs()/now_unix_micros() through `clock` until cleared. Installing or
// clearing is thread-safe, but a test must clear it before the clock it captures goes away.
void set_clock_for_test(std::function<double()> clock);
void clear_clock_for_test();

}  // namespace velmoradb
