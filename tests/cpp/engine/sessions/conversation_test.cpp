/*
 * Checks stored conversation turns: record_turn appends one and prunes its namespace to max_turns,
 * recent_turns reads the newest back with the oldest of them first, and clear_turns empties a
 * namespace and returns how many went. Each test case starts from its own LifecycleStore, filled
 * mostly through append and read through contents. Raw SQL steps in where a refused delete or an
 * unsealed row is needed.
 */
#include "engine/sessions/conversation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/lifecycle_store.hpp"

namespace velmoradb {
namespace {

using testing_support::LifecycleStore;

// A failed read is reported here and yields an empty vector, so a caller that expects no turns
// still fails on the error.
std::vector<std::string> contents(VelmoraDB& e, const std::string& ns, std::uint64_t limit) {
  auto turns = recent_turns(e, ns, limit);
  EXPECT_TRUE(turns) << turns.error().message;
  std::vector<std::string> out;
  if (turns)
    for (const ConversationTurn& t : *turns) out.push_back(t.content);
  return out;
}

// Both ends are included, and odd numbers get the user role. A failed ASSERT_TRUE leaves only this
// helper; the calling test goes on.
void append(VelmoraDB& e, const std::string& ns, int from, int to, std::uint64_t max_turns) {
  for (int idx = from; idx <= to; ++idx) {
    auto id = record_turn(e, ns, idx % 2 ? "user" : "assistant", "t" + std::to_string(idx), max_turns);
    ASSERT_TRUE(id) << id.error().message;
  }
}

TEST(ConversationTurns, PrunesToTheNewestMaxTurns) {
  struct Case {
    const char* name;
    std::uint64_t max_turns;
    std::uint64_t limit;
    std::vector<std::string> want;
  };
  // A max_turns of 0 prunes nothing, while a limit of 0 returns nothing. With max_turns 3,
  // appending t4 drops t1 and appending t5 drops t2.
  const Case kCases[] = {
      {"keep_three", 3, 10, {"t3", "t4", "t5"}},
      {"keep_all", 0, 10, {"t1", "t2", "t3", "t4", "t5"}},
      {"keep_one", 1, 10, {"t5"}},
      {"limit_two", 0, 2, {"t4", "t5"}},
      {"limit_zero", 0, 0, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LifecycleStore s;
    append(*s.e, "ns", 1, 5, c.max_turns);
    EXPECT_EQ(contents(*s.e, "ns", c.limit), c.want);
  }
}

TEST(ConversationTurns, NamespacesAreSeparateAndBlankMeansDefault) {
  LifecycleStore s;
  append(*s.e, "other", 1, 2, 0);
  append(*s.e, "", 3, 3, 1);
  append(*s.e, " \t", 4, 4, 1);  // the same namespace: the prune keeps only this one
  EXPECT_EQ(contents(*s.e, "default", 10), std::vector<std::string>{"t4"});
  EXPECT_EQ(contents(*s.e, "   ", 10), std::vector<std::string>{"t4"});
  EXPECT_EQ(contents(*s.e, "other", 10), (std::vector<std::string>{"t1", "t2"}));
  append(*s.e, " default", 5, 5, 0);  // blanks around a name are kept
  EXPECT_EQ(contents(*s.e, " default", 10), std::vector<std::string>{"t5"});

  auto turn = recent_turns(*s.e, "default", 1);
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->front().role, "assistant");
  EXPECT_GT(turn->front().created_at, 0.0);
}

TEST(ConversationTurns, IdsKeepRisingAcrossPrunesAndClears) {
  LifecycleStore s;
  std::int64_t last = 0;
  for (int idx = 0; idx < 4; ++idx) {
    auto id = record_turn(*s.e, "ns", "user", "x", 2);
    ASSERT_TRUE(id);
    EXPECT_GT(*id, last);
    last = *id;
  }
  auto cleared = clear_turns(*s.e, "ns");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, 2u);
  EXPECT_EQ(*clear_turns(*s.e, "ns"), 0u);
  auto next = record_turn(*s.e, "ns", "user", "y", 2);
  ASSERT_TRUE(next);
  // The namespace is empty by now, so an id worked out from its remaining rows would start low
  // again and fail here.
  EXPECT_GT(*next, last);
}

// The append and its prune used to commit one by one: a failed prune left the namespace over
// its bound with the new turn in it.
TEST(ConversationTurns, AFailedPruneLeavesNoNewTurn) {
  LifecycleStore s;
  append(*s.e, "ns", 1, 2, 0);
  s.exec("CREATE TRIGGER no_prune BEFORE DELETE ON conversation_turns BEGIN SELECT RAISE(ABORT, 'prune refused'); END");
  // Two turns exist and the bound is 1, so this call has to delete. The trigger aborts that
  // delete, and the insert must be undone with it.
  auto id = record_turn(*s.e, "ns", "user", "t3", 1);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().kind, ErrorKind::Database);
  EXPECT_EQ(contents(*s.e, "ns", 10), (std::vector<std::string>{"t1", "t2"}));
  ASSERT_TRUE(record_turn(*s.e, "ns", "user", "t3", 0));  // no prune, no trigger
  EXPECT_EQ(contents(*s.e, "ns", 10).size(), 3u);
}

TEST(ConversationTurns, ContentIsSealedOnAnEncryptedStore) {
  LifecycleStore s(true);
  ASSERT_TRUE(record_turn(*s.e, "ns", "user", "my secret plan", 0));
  EXPECT_EQ(s.one("SELECT instr(content, 'secret') FROM conversation_turns"), "0");
  EXPECT_EQ(contents(*s.e, "ns", 10), std::vector<std::string>{"my secret plan"});

  // This row bypasses the sealing in record_turn. One such turn fails the whole read instead of
  // being left out.
  s.exec("INSERT INTO conversation_turns (namespace, role, content, created_at) VALUES ('ns', 'user', 'plain', 1)");
  auto read = recent_turns(*s.e, "ns", 10);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, ErrorKind::Encryption);
}

}  // namespace
}  // namespace velmoradb
