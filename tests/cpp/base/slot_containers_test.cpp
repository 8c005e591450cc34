#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/list_pool.hpp"
#include "base/text_slots.hpp"

namespace velmoradb {
namespace {

// Random interning against a plain map: every text keeps the slot of its first intern, slots are
// dense in first-intern order, and texts that share prefixes, are empty or were never added are
// told apart, through the table's growth.
TEST(TextSlots, MatchesAMapThroughGrowth) {
  std::mt19937 rng(3);
  TextSlots slots;
  std::unordered_map<std::string, std::uint32_t> want;
  std::vector<std::string> by_slot;
  EXPECT_EQ(slots.find("anything"), TextSlots::kNone);
  for (int step = 0; step < 20000; ++step) {
    std::string text = "r" + std::to_string(rng() % 6000);
    if (rng() % 7 == 0) text.resize(rng() % (text.size() + 1));  // prefixes, the empty text
    auto [it, added] = want.try_emplace(text, static_cast<std::uint32_t>(by_slot.size()));
    if (added) by_slot.push_back(text);
    ASSERT_EQ(slots.intern(text), it->second);
  }
  ASSERT_EQ(slots.size(), by_slot.size());
  for (std::uint32_t slot = 0; slot < by_slot.size(); ++slot) {
    EXPECT_EQ(slots.text(slot), by_slot[slot]);
    EXPECT_EQ(slots.find(by_slot[slot]), slot);
  }
  EXPECT_EQ(slots.find("never"), TextSlots::kNone);
  EXPECT_EQ(slots.find("r6000"), TextSlots::kNone);
}

// Random pushes, erasures, clears and assignments against a vector of vectors, from lists laid
// out whole (as a build makes them) and with room (as its transpose does), through moves and
// compactions: every list must read back exactly, in order.
TEST(ListPool, MatchesVectorsThroughMovesAndCompaction) {
  for (const unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    ListPool pool;
    std::vector<std::vector<std::uint32_t>> want;
    for (int list = 0; list < 50; ++list) {
      std::vector<std::uint32_t> values(rng() % 6);
      for (std::uint32_t& v : values) v = rng() % 20;
      pool.append_list(values);
      want.push_back(values);
    }
    const std::vector<std::uint32_t> rooms = {0, 3, 1, 8};
    pool.append_lists_with_room(rooms);
    want.resize(want.size() + rooms.size());
    for (int step = 0; step < 40000; ++step) {
      if (step % 500 == 0) {
        pool.add_list();
        want.emplace_back();
      }
      const std::size_t list = rng() % want.size();
      const std::uint32_t value = rng() % 20;
      switch (rng() % 10) {
        case 0:
          pool.erase(list, value);
          std::erase(want[list], value);
          break;
        case 1:
          if (rng() % 8 == 0) {
            pool.clear_list(list);
            want[list].clear();
          }
          break;
        case 2: {
          std::vector<std::uint32_t> values(rng() % 12, value);
          pool.assign(list, values);
          want[list] = values;
          break;
        }
        default:
          pool.push_back(list, value);
          want[list].push_back(value);
      }
    }
    ASSERT_EQ(pool.size(), want.size());
    std::size_t total = 0;
    for (std::size_t list = 0; list < want.size(); ++list) {
      const std::span<const std::uint32_t> got = pool.list(list);
      EXPECT_EQ(std::vector<std::uint32_t>(got.begin(), got.end()), want[list]) << "list " << list;
      total += want[list].size();
    }
    EXPECT_EQ(pool.value_count(), total);
  }
}

}  // namespace
}  // namespace velmoradb
