// Debug capture of recall stages: with VELMORADB_CAPTURE set, every capture point appends one
// compact JSON line {"data":...,"inst":N,"stage":"..."} to "capture_{pid}.jsonl" in the
// directory the variable names (the working directory when it is empty).
//
// What must stay true:
// - The environment is read once per process, on the first capture_target()/capture_stage()
//   call; later changes to it have no effect.
// - Capture never changes what its caller does: every failure is swallowed, nothing is thrown.
// - The file is created owner-only (0600) and is never reached through a symbolic link; an
//   existing path that is a link, not a regular file, or not owned by this user is left alone
//   and nothing is written. Capture lines carry rids and scores, which must not leak to other
//   users of a shared directory.
// - Each call opens, appends one line with a single write and closes; nothing is buffered, so
//   lines of several threads and engines interleave whole.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace velmoradb {

// A number unique to one engine value within the process (1, 2, 3, ...). The engine takes one
// when it is opened and passes it to every capture_stage call as the line's "inst". Thread-safe.
[[nodiscard]] std::uint64_t new_capture_instance();

// Whether capture is on for this process. Callers ask before building a stage's JSON value,
// so with capture off a stage costs this one check. Thread-safe.
[[nodiscard]] bool capture_target();

// Appends the line for `stage` of engine instance `inst` when capture is on; otherwise returns
// at once. Takes no engine lock; may be called from any thread. Never fails.
void capture_stage(std::uint64_t inst, std::string_view stage, const nlohmann::json& data) noexcept;

// Test hook: forgets the setting read from the environment, so the next call reads it again.
// Not safe while another thread captures.
void reset_capture_setting_for_test();

}  // namespace velmoradb
