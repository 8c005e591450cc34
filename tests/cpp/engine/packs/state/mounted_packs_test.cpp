// The mounted-pack list's owner: an edit holds the lock for its whole section (readers and a
// second edit wait for it), readers share the lock, and what an edit leaves is what the next
// snapshot sees, in mount order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "engine/packs/state/mounted_packs.hpp"

namespace velmoradb {
namespace {

using namespace std::chrono_literals;

// A handle the list can hold and copy, never dereferenced: the list does not look inside a pack,
// so a stand-in owner (told apart by its address) is enough to follow what it keeps.
std::shared_ptr<MountedPack> stand_in() {
  auto owner = std::make_shared<int>(0);
  return std::shared_ptr<MountedPack>(owner, static_cast<MountedPack*>(static_cast<void*>(owner.get())));
}

// Runs `take` on another thread from inside an edit of `list`: it must not get through until
// the edit returns.
template <class Take>
void expect_waits_for_edit(MountedPackList& list, Take take) {
  std::atomic<bool> through{false};
  std::thread other;
  list.edit([&](MountedPackList::Handles&) {
    other = std::thread([&] {
      take();
      through = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(through.load()) << "the other thread got the list while an edit held it";
  });
  other.join();
  EXPECT_TRUE(through.load());
}

TEST(MountedPackList, AnEditHoldsTheLockForItsWholeSection) {
  MountedPackList list;
  expect_waits_for_edit(list, [&] { (void)list.snapshot(); });
  expect_waits_for_edit(list, [&] { (void)list.empty(); });
  expect_waits_for_edit(list, [&] { list.read([](const MountedPackList::Handles&) {}); });
  expect_waits_for_edit(list, [&] { list.edit([](MountedPackList::Handles& l) { l.push_back(stand_in()); }); });
  EXPECT_EQ(list.snapshot().size(), 1u);
  // Readers share the lock: a snapshot gets through while a read section lives.
  list.read([&](const MountedPackList::Handles& held) {
    std::thread second([&] { EXPECT_EQ(list.snapshot().size(), held.size()); });
    second.join();
  });
}

TEST(MountedPackList, SnapshotsKeepMountOrderAndOutliveRemoval) {
  MountedPackList list;
  EXPECT_TRUE(list.empty());
  for (int i = 0; i < 3; ++i) list.edit([](MountedPackList::Handles& l) { l.push_back(stand_in()); });
  const MountedPackList::Handles before = list.snapshot();
  const std::weak_ptr<MountedPack> middle = before[1];
  MountedPackList::Handles removed;
  const bool found = list.edit([&](MountedPackList::Handles& l) {
    removed.push_back(std::move(l[1]));
    l.erase(l.begin() + 1);
    return true;
  });
  EXPECT_TRUE(found);
  ASSERT_EQ(before.size(), 3u);
  const MountedPackList::Handles after = list.snapshot();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].get(), before[0].get());
  EXPECT_EQ(after[1].get(), before[2].get());
  EXPECT_EQ(removed.at(0).get(), before[1].get());
  removed.clear();
  EXPECT_FALSE(middle.expired());  // the earlier snapshot still holds the removed pack

}

}  // namespace
}  // namespace velmoradb
