// Write-time importance calibration and the per-namespace importance average it reads, plus
// the writes-since-think counter. These are the least the write routes need of the
// maintenance subsystem; the maintenance/sessions work extends this (recalibration of unused
// importance and the maintenance passes live there).
//
// Namespace rule for both statistics functions: "default" when the namespace is empty after
// trimming Unicode white space, else the namespace as given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace velmoradb {

class WriterGuard;

// "default" when the namespace is empty after trimming Unicode white space; otherwise the
// namespace exactly as given (not trimmed). The write entries resolve namespaces with it too.
[[nodiscard]] std::string default_namespace(std::string_view namespace_);

// Smoothing factor of the namespace importance average.
inline constexpr double kImportanceEwmaAlpha = 0.15;

// The importance to store for a raw importance in this namespace. When the namespace's
// average is saturated (count >= 8 and ewma > 0.8) the part above 0.7 shrinks, to as little as
// a sixth; otherwise the raw value is returned. Emits the DEBUG event "deflated saturated
// importance" when it changed the value. Database on a failed read. Runs under the caller's
// writer guard.
[[nodiscard]] Result<double> calibrate_importance(WriterGuard& w, std::string_view namespace_, double raw);

// Folds one (raw, uncalibrated) importance into the namespace's average, inside the caller's
// transaction under its writer guard. Database on failure.
[[nodiscard]] Status update_namespace_importance(WriterGuard& w, std::string_view namespace_, double importance);

// Adds n to meta `writes_since_think`, inside the caller's transaction or savepoint under its
// writer guard. Database on failure.
[[nodiscard]] Status bump_writes_since_think(WriterGuard& w, std::int64_t n);

// Stamps a completed think pass or maintenance cycle: meta `last_think_at` becomes `now`
// (shortest round-trip decimal, never an exponent), then `writes_since_think` becomes "0".
// The two statements are not one transaction: when the second fails, the new stamp stays and
// the error is returned (Database). Runs under the caller's writer guard.
[[nodiscard]] Status record_think_completed(WriterGuard& w, double now);

}  // namespace velmoradb
