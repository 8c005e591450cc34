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

// The threads runnable or running at this moment over all processes (the caller among them), as
// the kernel counts them for its load figure; nullopt where the platform gives no such count,
// and while a test load figure is installed (that figure alone then stands). Re-read at most
// about every 10 ms and shared by every thread. Thread-safe; never fails.
[[nodiscard]] std::optional<double> runnable_threads();

// The busier of load_average() and runnable_threads(), nullopt when neither is given. The
// one-minute average trails work that started in the last minute (seven busy processes started
// now raise it by about one in five seconds) and the count of this moment jumps from one
// instant to the next: a second thread finds a core of its own only when both leave one.
[[nodiscard]] std::optional<double> current_load();

// std::thread::hardware_concurrency, at least 1, re-read at most about once a second (a read
// costs system calls). Thread-safe.
[[nodiscard]] unsigned hardware_threads();

// Test hook: load_average() answers `figure` (nullopt: no figure) until cleared.
void set_load_average_for_test(std::optional<double> figure);
void clear_load_average_for_test();

}  // namespace velmoradb
