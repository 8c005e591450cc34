#include "base/machine_load.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <thread>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

namespace velmoradb {
namespace {

// The figure agrees with the platform's own (read side by side; the kernel refreshes it only
// every few seconds, so the two differ by at most one refresh), and a test figure, "none"
// included, stands in for it until cleared.
TEST(MachineLoad, PlatformFigureAndTestFigure) {
  const std::optional<double> first = load_average();
#if defined(__linux__) || defined(__APPLE__)
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(std::isfinite(*first));
  EXPECT_GE(*first, 0.0);
  double direct[1];
  ASSERT_EQ(getloadavg(direct, 1), 1);
  EXPECT_NEAR(*load_average(), direct[0], std::max(2.0, direct[0]));
#endif
  set_load_average_for_test(12.5);
  EXPECT_EQ(load_average(), std::optional<double>(12.5));
  set_load_average_for_test(std::nullopt);
  EXPECT_EQ(load_average(), std::nullopt);
  clear_load_average_for_test();
#if defined(__linux__) || defined(__APPLE__)
  EXPECT_TRUE(load_average().has_value());
#endif
  EXPECT_GE(hardware_threads(), 1U);
}

// The count of this moment sees threads that started a moment ago (the one-minute average
// would take most of a minute to), the load the lanes go by is the busier of the two, and a test
// load figure stands alone.
TEST(MachineLoad, RunnableThreadsSeeWorkJustStarted) {
#if defined(__linux__)
  const std::optional<double> before = runnable_threads();
  ASSERT_TRUE(before.has_value());
  EXPECT_GE(*before, 1.0);  // this thread runs
  constexpr int kSpinners = 4;
  std::atomic<bool> stop{false};
  std::vector<std::thread> spinners;
  for (int idx = 0; idx < kSpinners; ++idx)
    spinners.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
      }
    });
  // Runnable whether or not a core is free for them; the count is re-read every few ms.
  double seen = 0.0;
  for (int round = 0; round < 500 && seen < kSpinners + 1; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    seen = std::max(seen, runnable_threads().value_or(0.0));
  }
  stop = true;
  for (std::thread& t : spinners) t.join();
  EXPECT_GE(seen, kSpinners + 1.0);
#endif
  set_load_average_for_test(3.0);
  EXPECT_EQ(runnable_threads(), std::nullopt);
  EXPECT_EQ(current_load(), std::optional<double>(3.0));
  set_load_average_for_test(std::nullopt);
  EXPECT_EQ(current_load(), std::nullopt);
  clear_load_average_for_test();
}

// The kept figure is the platform's, from the first call on and from every thread.
TEST(MachineLoad, HardwareThreadsAgreeWithThePlatform) {
  const unsigned platform = std::max(1U, std::thread::hardware_concurrency());
  for (int round = 0; round < 3; ++round) EXPECT_EQ(hardware_threads(), platform) << round;
  unsigned seen = 0;
  std::thread other([&] { seen = hardware_threads(); });
  other.join();
  EXPECT_EQ(seen, platform);
}

}  // namespace
}  // namespace velmoradb
