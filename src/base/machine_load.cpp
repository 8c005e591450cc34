#include "base/machine_load.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace velmoradb {
namespace {

// The cached figure as its bits; NaN stands for "none". Re-read when older than kRefresh.
constexpr std::int64_t kRefreshNanos = 1'000'000'000;
constexpr std::int64_t kNeverRead = INT64_MIN;
std::atomic<std::int64_t> g_read_at{kNeverRead};
std::atomic<std::uint64_t> g_figure{std::bit_cast<std::uint64_t>(std::nan(""))};

// The hardware threads, 0 until first read; re-read when older than kRefresh, like the load
// figure: on Linux each read opens and parses a sysfs file, and a recall asks once per attempt.
std::atomic<std::int64_t> g_threads_read_at{kNeverRead};
std::atomic<unsigned> g_threads{0};

// The runnable count as its bits (NaN: none), re-read when older than kRunnableRefreshNanos.
constexpr std::int64_t kRunnableRefreshNanos = 10'000'000;
std::atomic<std::int64_t> g_runnable_read_at{kNeverRead};
std::atomic<std::uint64_t> g_runnable{std::bit_cast<std::uint64_t>(std::nan(""))};

std::int64_t steady_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::atomic<bool> g_overridden{false};
std::atomic<std::uint64_t> g_override{std::bit_cast<std::uint64_t>(std::nan(""))};

std::optional<double> from_bits(std::uint64_t bits) {
  const double v = std::bit_cast<double>(bits);
  if (std::isnan(v)) return std::nullopt;
  return v;
}

double read_platform() {
#if defined(__unix__) || defined(__APPLE__)
  double avg[1];
  // A negative or non-finite figure is as good as none.
  if (getloadavg(avg, 1) == 1 && std::isfinite(avg[0]) && avg[0] >= 0) return avg[0];
#endif
  return std::nan("");
}

// The fourth field of /proc/loadavg, "runnable/total" ("0.52 0.58 0.59 3/512 4211"): the
// scheduling entities runnable or running now.
double read_runnable() {
#if defined(__linux__)
  std::FILE* f = std::fopen("/proc/loadavg", "re");
  if (f == nullptr) return std::nan("");
  double ignored[3];
  unsigned runnable = 0;
  unsigned total = 0;
  const int got = std::fscanf(f, "%lf %lf %lf %u/%u", &ignored[0], &ignored[1], &ignored[2], &runnable, &total);
  std::fclose(f);
  if (got == 5) return static_cast<double>(runnable);
#endif
  return std::nan("");
}

// The figure `bits` holds, re-read by `read` when older than `refresh`. One thread re-reads;
// the others answer the figure they find (at most `refresh` old, or "none" while the very first
// read is under way, which is the quiet-machine answer).
std::optional<double> cached_figure(std::atomic<std::int64_t>& read_at, std::atomic<std::uint64_t>& bits,
                                    std::int64_t refresh, double (*read)()) {
  const std::int64_t now = steady_nanos();
  std::int64_t at = read_at.load(std::memory_order_acquire);
  if ((at == kNeverRead || now - at >= refresh) && read_at.compare_exchange_strong(at, now, std::memory_order_acq_rel))
    bits.store(std::bit_cast<std::uint64_t>(read()), std::memory_order_release);
  return from_bits(bits.load(std::memory_order_acquire));
}

}  // namespace

std::optional<double> runnable_threads() {
  if (g_overridden.load(std::memory_order_acquire)) return std::nullopt;
  return cached_figure(g_runnable_read_at, g_runnable, kRunnableRefreshNanos, read_runnable);
}

std::optional<double> current_load() {
  const std::optional<double> average = load_average();
  const std::optional<double> now = runnable_threads();
  if (!average) return now;
  if (!now) return average;
  return std::max(*average, *now);
}

std::optional<double> load_average() {
  if (g_overridden.load(std::memory_order_acquire)) return from_bits(g_override.load(std::memory_order_relaxed));
  return cached_figure(g_read_at, g_figure, kRefreshNanos, read_platform);
}

unsigned hardware_threads() {
  const std::int64_t now = steady_nanos();
  std::int64_t at = g_threads_read_at.load(std::memory_order_acquire);
  unsigned n = g_threads.load(std::memory_order_acquire);
  // One thread re-reads; the others answer the figure they find, or read it themselves while
  // there is none yet.
  if (n == 0 || ((at == kNeverRead || now - at >= kRefreshNanos) &&
                 g_threads_read_at.compare_exchange_strong(at, now, std::memory_order_acq_rel))) {
    const unsigned read = std::thread::hardware_concurrency();  // 0 when it cannot be read
    n = read == 0 ? 1 : read;
    g_threads.store(n, std::memory_order_release);
  }
  return n;
}

void set_load_average_for_test(std::optional<double> figure) {
  g_override.store(std::bit_cast<std::uint64_t>(figure ? *figure : std::nan("")), std::memory_order_relaxed);
  g_overridden.store(true, std::memory_order_release);
}

void clear_load_average_for_test() { g_overridden.store(false, std::memory_order_release); }

}  // namespace velmoradb
