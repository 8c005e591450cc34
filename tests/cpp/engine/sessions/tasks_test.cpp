/*
 * Checks adding, reading, listing, updating and deleting tasks against the engine of a
 * LifecycleStore. Each test builds its own store, and where times matter a FixedClock in scope
 * supplies the values behind created_at, updated_at and the newest-first order. Rows go in through
 * add_task, and lists are compared through titles, which keeps the order task_list returned. An id
 * that names no task gives an empty optional or false, not an error.
 */
#include "engine/sessions/tasks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/lifecycle_store.hpp"

namespace velmoradb {
namespace {

using testing_support::FixedClock;
using testing_support::LifecycleStore;

// A failed add is reported without ending the test, and the caller then carries on with an empty
// id.
std::string add_task(VelmoraDB& e, const std::string& ns, const std::string& title, const std::string& priority = "medium",
                     const std::optional<std::string>& parent = std::nullopt) {
  auto id = task_add(e, ns, title, priority, parent);
  EXPECT_TRUE(id) << id.error().message;
  return id ? *id : std::string();
}

std::vector<std::string> titles(VelmoraDB& e, const std::string& ns, const std::optional<std::string>& status = {}) {
  auto tasks = task_list(e, ns, status);
  EXPECT_TRUE(tasks) << tasks.error().message;
  std::vector<std::string> out;
  if (tasks)
    for (const Task& t : *tasks) out.push_back(t.title);
  return out;
}

TEST(Tasks, ANewTaskIsOpen) {
  FixedClock clock(500.0);
  LifecycleStore s;
  const std::string id = add_task(*s.e, "", "water the plants");
  EXPECT_EQ(id.size(), 36u);
  auto t = task_get(*s.e, id);
  ASSERT_TRUE(t) << t.error().message;
  ASSERT_TRUE(*t);
  EXPECT_EQ((*t)->namespace_, "default");
  EXPECT_EQ((*t)->title, "water the plants");
  EXPECT_EQ((*t)->status, "open");
  EXPECT_EQ((*t)->priority, "medium");
  EXPECT_EQ((*t)->parent_id, std::nullopt);
  EXPECT_EQ((*t)->created_at, 500.0);
  EXPECT_EQ((*t)->updated_at, 500.0);
  EXPECT_EQ(*task_get(*s.e, "no-such-task"), std::nullopt);
  // Listing treats a blank namespace as default, just as the add above did with an empty one.
  // Other names are not trimmed, so " default" is a separate namespace with no tasks.
  EXPECT_EQ(titles(*s.e, "  "), std::vector<std::string>{"water the plants"});
  EXPECT_TRUE(titles(*s.e, " default").empty());
}

TEST(Tasks, ListInPriorityRankThenNewestFirst) {
  LifecycleStore s;
  // The number in each title is its place in the order of adding, at clock times 101 to 106.
  // Within one priority the newer task wins, so medium-6 (106) precedes medium-3 (103), and urgent
  // is expected between medium and low.
  const char* kOrderAdded[][2] = {{"low", "low-1"},  {"urgent", "urgent-2"}, {"medium", "medium-3"},
                                  {"high", "high-4"}, {"critical", "critical-5"}, {"medium", "medium-6"}};
  double t = 100.0;
  for (const auto& [priority, title] : kOrderAdded) {
    FixedClock clock(t += 1.0);
    add_task(*s.e, "ns", title, priority);
  }
  // As a critical task this would sort among the first if the listing let other namespaces in.
  add_task(*s.e, "elsewhere", "other-ns", "critical");
  EXPECT_EQ(titles(*s.e, "ns"),
            (std::vector<std::string>{"critical-5", "high-4", "medium-6", "medium-3", "urgent-2", "low-1"}));
}

TEST(Tasks, UpdateAndStatusFilter) {
  LifecycleStore s;
  std::string id;
  {
    FixedClock clock(100.0);
    id = add_task(*s.e, "ns", "a");
    add_task(*s.e, "ns", "b");
  }
  FixedClock clock(200.0);
  // An update with no fields and one for an unknown id both report false, and the first must leave
  // updated_at at 100.
  EXPECT_FALSE(*task_update(*s.e, id, std::nullopt, std::nullopt));
  EXPECT_FALSE(*task_update(*s.e, "no-such-task", std::string("done"), std::nullopt));
  EXPECT_EQ(task_get(*s.e, id)->value().updated_at, 100.0);

  EXPECT_TRUE(*task_update(*s.e, id, std::string("done"), std::string("high")));
  auto t = task_get(*s.e, id)->value();
  EXPECT_EQ(t.status, "done");
  EXPECT_EQ(t.priority, "high");
  EXPECT_EQ(t.updated_at, 200.0);
  EXPECT_EQ(titles(*s.e, "ns", std::string("done")), std::vector<std::string>{"a"});
  EXPECT_EQ(titles(*s.e, "ns", std::string("open")), std::vector<std::string>{"b"});
  EXPECT_EQ(titles(*s.e, "ns").size(), 2u);

  FixedClock later(300.0);
  EXPECT_TRUE(*task_update(*s.e, id, std::string("done"), std::nullopt));  // the same value still counts
  EXPECT_EQ(task_get(*s.e, id)->value().updated_at, 300.0);
}

// The two changes used to commit one by one: a failed priority change left the status changed.
TEST(Tasks, AFailedUpdateChangesNeitherField) {
  LifecycleStore s;
  const std::string id = add_task(*s.e, "ns", "a");
  // The trigger refuses only statements that set priority, so a status change written on its own
  // would get through. SQLite's ABORT undoes just the failing statement, which means an earlier
  // status write goes away only if the whole update is rolled back.
  s.exec("CREATE TRIGGER no_priority BEFORE UPDATE OF priority ON tasks BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = task_update(*s.e, id, std::string("done"), std::string("high"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Database);
  auto t = task_get(*s.e, id)->value();
  EXPECT_EQ(t.status, "open");
  EXPECT_EQ(t.priority, "medium");
}

TEST(Tasks, DeleteLeavesSubtasksAlone) {
  LifecycleStore s;
  const std::string parent = add_task(*s.e, "ns", "parent");
  const std::string child = add_task(*s.e, "ns", "child", "low", parent);
  EXPECT_TRUE(*task_delete(*s.e, parent));
  EXPECT_FALSE(*task_delete(*s.e, parent));
  // The child keeps the id of a parent that no longer exists, so code following parent_id must
  // expect to find no task.
  EXPECT_EQ(task_get(*s.e, child)->value().parent_id, parent);
}

TEST(Tasks, TitlesAreSealedOnAnEncryptedStore) {
  LifecycleStore s(true);
  const std::string id = add_task(*s.e, "ns", "call the bank");
  // Reads the raw column, past the engine's decryption: instr gives 0 when the word does not occur
  // in the stored title.
  EXPECT_EQ(s.one("SELECT instr(title, 'bank') FROM tasks"), "0");
  EXPECT_EQ(task_get(*s.e, id)->value().title, "call the bank");
  EXPECT_EQ(titles(*s.e, "ns"), std::vector<std::string>{"call the bank"});
}

}  // namespace
}  // namespace velmoradb
