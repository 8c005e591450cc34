#include "base/shared_cell.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace velmoradb {
namespace {

TEST(SharedCell, ExchangeHandsBackTheReplacedValue) {
  SharedCell<const int> cell(std::make_shared<const int>(1));
  auto second = std::make_shared<const int>(2);
  auto previous = cell.exchange(second);
  ASSERT_TRUE(previous);
  EXPECT_EQ(*previous, 1);
  EXPECT_EQ(cell.load(), second);
  cell.store(nullptr);
  EXPECT_EQ(cell.load(), nullptr);
  EXPECT_EQ(second.use_count(), 1);  // the cell let go of it
}

TEST(SharedCell, CompareExchangeMatchesTheObjectNotTheValue) {
  auto first = std::make_shared<const int>(7);
  SharedCell<const int> cell(first);
  auto equal_value = std::make_shared<const int>(7);  // same value, another object

  std::shared_ptr<const int> expected = equal_value;
  EXPECT_FALSE(cell.compare_exchange(expected, std::make_shared<const int>(8)));
  EXPECT_EQ(expected, first);  // loaded with the winner
  EXPECT_EQ(cell.load(), first);

  EXPECT_TRUE(cell.compare_exchange(expected, std::make_shared<const int>(9)));
  EXPECT_EQ(*cell.load(), 9);
  EXPECT_EQ(expected, first);  // left as it was on success
}

// Racing read-modify-write rounds through compare_exchange never lose an update, and a reader
// running alongside only ever sees the count grow.
TEST(SharedCell, RacingUpdatersLoseNoUpdate) {
  constexpr int kThreads = 6, kRounds = 500;
  SharedCell<const int> cell(std::make_shared<const int>(0));
  std::atomic<bool> done{false};
  std::atomic<int> went_back{0};
  std::thread reader([&] {
    int last = 0;
    while (!done.load()) {
      const int now = *cell.load();
      if (now < last) went_back.fetch_add(1);
      last = now;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        auto current = cell.load();
        while (!cell.compare_exchange(current, std::make_shared<const int>(*current + 1))) {
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  done.store(true);
  reader.join();
  EXPECT_EQ(*cell.load(), kThreads * kRounds);
  EXPECT_EQ(went_back.load(), 0);
}

}  // namespace
}  // namespace velmoradb
