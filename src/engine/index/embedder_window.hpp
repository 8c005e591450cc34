// The input window of the attached embedder, in characters (bytes of UTF-8: the probe text
// is ASCII). An embedder reads only the beginning of a long text, so the tail of a longer
// record cannot be found by its own vector; the window is measured by probing, kept in the
// engine value and in meta under the embedder's digest, warned about on standard error, and
// used to cut long texts into chunk vectors.
//
// The engine's window word (VelmoraDB::embedder_window_chars): 0 = unknown, SIZE_MAX =
// unbounded, anything else = the window. Written by detection and by attach without a lock;
// a reader sees the old or the new value, never a mixture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velmoradb {

struct VelmoraDB;

inline constexpr std::size_t kWindowUnknown = 0;
inline constexpr std::size_t kWindowUnbounded = std::numeric_limits<std::size_t>::max();
inline constexpr std::size_t kWindowProbeMax = 65'536;
inline constexpr std::size_t kWindowProbeMin = 128;

// The probe text: "the quick brown fox jumps over the lazy dog " repeated and cut to n bytes.
[[nodiscard]] std::string window_probe_text(std::size_t n);

// The detection search over a probe that says whether the embedder still distinguishes two
// texts agreeing in their first n characters: absent = unbounded, else the window. The
// first probe error ends the search with that error.
[[nodiscard]] Result<std::optional<std::size_t>> search_embedder_window(
    const std::function<Result<bool>(std::size_t)>& probe);

// The stored meta text for a window ("none" for unbounded), and its reverse: "none" is
// unbounded; an optional "+" and decimal digits without overflow give a non-zero window;
// anything else (0 included) is absent.
[[nodiscard]] std::string window_meta_text(std::size_t window);
[[nodiscard]] std::optional<std::size_t> parse_window_meta(std::string_view text);

// Whether the count-th over-window text is reported: the 1st, the 10th and every 100th.
[[nodiscard]] constexpr bool over_window_reported(std::uint64_t count) {
  return count == 1 || count == 10 || (count != 0 && count % 100 == 0);
}
[[nodiscard]] std::string over_window_message(std::size_t len, std::size_t window, std::uint64_t count);

// True when the two probe inputs for n still give different vectors. Errors of embed().
[[nodiscard]] Result<bool> probe_embedder_window(VelmoraDB& engine, std::size_t n);
// Measures the window, sets it in the engine and stores it. Absent = unbounded. On a probe
// error the engine's window and meta keep their previous values. Caller holds no engine lock.
[[nodiscard]] Result<std::optional<std::size_t>> detect_embedder_window(VelmoraDB& engine);
// Resets the window to unknown, then restores it from meta when the stored digest is the
// attached embedder's. Run by set_embedder under embedder_swap_lock; takes the writer lock
// for the reads. Never fails.
void load_embedder_window(VelmoraDB& engine);
// Stores the window under the attached embedder's digest (nothing without a digest). Takes
// the writer lock; errors are ignored.
void store_embedder_window(VelmoraDB& engine, std::size_t window);
// Counts and reports (on standard error) a text of `len` bytes over a known, bounded window.
void warn_over_window(VelmoraDB& engine, std::size_t len);

// Test hook: where the over-window warning goes (standard error when empty).
void set_over_window_sink_for_test(std::function<void(const std::string&)> sink);

}  // namespace velmoradb
