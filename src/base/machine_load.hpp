// How busy the machine is, as far as the platform tells: the one-minute load average (runnable
// and running threads, all processes) beside the hardware threads. Work that could go to a
// second thread reads it to decide whether a second thread would find a core of its own.
#pragma once

#include <optional>

namespace velmoradb {

// The one-minute load average, or nullopt where the platform gives none (then callers keep
// their quiet-machine behaviour). Re-read at most about once a second and shared by every
// thread: the kernel itself refreshes the figure only every few seconds. While a test figure is
// installed it is returned instead. Thread-safe; never fails.
[[nodiscard]] std::optional<double> load_average();

// std::thread::hardware_concurrency, at least 1, re-read at most about once a second (a read
// costs system calls). Thread-safe.
[[nodiscard]] unsigned hardware_threads();

// Test hook: load_average() answers `figure` (nullopt: no figure) until cleared.
void set_load_average_for_test(std::optional<double> figure);
void clear_load_average_for_test();

}  // namespace velmoradb
