// Write-time importance calibration and the per-namespace importance average it reads, plus
// the writes-since-think counter the write routes bump. The recalibration of unused importance
// and the rest of the debt ledger live in engine/background (maintenance_*).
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

// Write-time calibration: a raw importance above kCalibrationRawThreshold, in a namespace with at
// least kCalibrationMinWrites earlier writes whose average exceeds kCalibrationEwmaThreshold, is
// deflated by up to kCalibrationMaxDeflation of the span above the threshold.
inline constexpr double kCalibrationRawThreshold = 0.7;
inline constexpr std::int64_t kCalibrationMinWrites = 8;
inline constexpr double kCalibrationEwmaThreshold = 0.8;
inline constexpr double kCalibrationMaxDeflation = 0.25;

// The importance to store for a raw importance in this namespace. When the namespace's
// average is saturated the span (0.7, 1.0] is mapped onto (0.7, top], top = 1.0 - 0.25 x s with
// s = (ewma - 0.8) / 0.2 clamped to [0, 1]; otherwise the raw value is returned. Because it reads
// the statistics before the write's own update, the first 8 writes of a namespace keep theirs. Emits the DEBUG event "deflated saturated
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
