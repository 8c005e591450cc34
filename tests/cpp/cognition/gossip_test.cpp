/*
 * Pins down when a substitution category is offered for expansion and how long a stored offer
 * silences it. GossipStore writes categories and members straight into the tables, runs the check
 * on the engine and picks out one category's triggers by name. The tests vary member sources and
 * statuses, look at the trigger's text and context, and follow it through fire_trigger into a
 * stored row. The next check reads that row to decide on the pause, so the tests redate it instead
 * of waiting.
 */
#include "cognition/gossip.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "support/cognition_store.hpp"

namespace velmoradb {
namespace {

using cognition::Trigger;
using testing_support::CognitionStore;
using testing_support::kNow;
using testing_support::sql_num;

struct GossipStore : CognitionStore {
  // A category of its own with the given (display, source, status) members.
  std::string category(const std::string& name, const std::string& status,
                       const std::vector<std::vector<std::string>>& members) {
    const std::string id = new_uuid_v7();
    exec("INSERT INTO substitution_categories (id, name, conflict_mode, status, created_at, updated_at, hlc, "
         "origin_actor) VALUES ('" + id + "', '" + name + "', 'exclusive', '" + status + "', 1.0, 1.0, X'00', 'a')");
    // Values are pasted into the SQL text, so names and statuses must hold no single quote. SQLite
    // lowers the display text to get the normalized token, as in Rust giving rust.
    for (const auto& m : members)
      exec("INSERT INTO substitution_members (id, category_id, token_normalized, token_display, confidence, source, "
           "status, created_at, updated_at, hlc, origin_actor) VALUES ('" + new_uuid_v7() + "', '" + id + "', lower('" +
           m[0] + "'), '" + m[0] + "', 0.9, '" + m[1] + "', '" + m[2] + "', 1.0, 1.0, X'00', 'a')");
    return id;
  }
  std::vector<Trigger> run() {
    // A failed check is recorded as a test failure and then yields an empty list, so a test that
    // expects no triggers cannot pass on an error.
    auto r = cognition::check_gossip_triggers(*e);
    EXPECT_TRUE(r) << r.error().message;
    return r ? std::move(*r) : std::vector<Trigger>{};
  }
  std::vector<Trigger> of(const std::string& name) {
    std::vector<Trigger> out;
    // Each call runs the check again, so the result reflects the trigger rows as they stand at
    // that moment.
    for (Trigger& t : run())
      if (t.context["category_name"] == name) out.push_back(std::move(t));
    return out;
  }
};

TEST(Gossip, SeededCategoriesAloneAreNotReady) {
  GossipStore s;
  EXPECT_TRUE(s.run().empty());
}

TEST(Gossip, Qualification) {
  struct Case {
    const char* name;
    const char* status;
    std::vector<std::vector<std::string>> members;
    bool ready;
  };
  // The two ready cases hold two active seeds and one active user confirmation, which makes three.
  // Three active seeds beside an llm_suggested member stay unready, so seeds alone do not suffice,
  // and a pending confirmation adds nothing.
  const Case kCases[] = {
      {"two_seed_one_confirmed", "active",
       {{"Rust", "seed", "active"}, {"Go", "seed", "active"}, {"Zig", "user_confirmed", "active"}}, true},
      {"provisional", "provisional",
       {{"Rust", "seed", "active"}, {"Go", "seed", "active"}, {"Zig", "user_confirmed", "active"}}, true},
      {"llm_member_does_not_count", "active",
       {{"A", "seed", "active"}, {"B", "seed", "active"}, {"C", "seed", "active"}, {"D", "llm_suggested", "active"}},
       false},
      {"inactive_confirmation", "active",
       {{"A", "seed", "active"}, {"B", "seed", "active"}, {"C", "user_confirmed", "pending"}}, false},
      {"retired_category", "retired",
       {{"Rust", "seed", "active"}, {"Go", "seed", "active"}, {"Zig", "user_confirmed", "active"}}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    GossipStore s;
    const std::string id = s.category("langs", c.status, c.members);
    auto got = s.of("langs");
    // This has to stop the test on a mismatch, because the lines below index got[0].
    ASSERT_EQ(got.size(), c.ready ? 1u : 0u);
    if (!c.ready) continue;
    EXPECT_EQ(got[0].reason, "Category 'langs' has 3 confirmed members and is ready for vocabulary expansion");
    EXPECT_EQ(got[0].suggested_action, "Ask LLM to suggest additional members for the 'langs' category");
    EXPECT_EQ(got[0].urgency, 0.3);
    EXPECT_TRUE(got[0].source_rids.empty());
    EXPECT_EQ(got[0].context["category_id"], id);
    auto members = got[0].context["confirmed_members"].get<std::vector<std::string>>();
    std::sort(members.begin(), members.end());
    EXPECT_EQ(members, (std::vector<std::string>{"Go", "Rust", "Zig"}));
  }
}

TEST(Gossip, DisplayNameWithCommaSplits) {
  GossipStore s;
  s.category("teams", "active",
             {{"Red, Inc", "seed", "active"}, {"Blue", "seed", "active"}, {"Green", "user_confirmed", "active"}});
  auto got = s.of("teams");
  ASSERT_EQ(got.size(), 1u);
  // Three rows come out as four names, because the comma cuts "Red, Inc" in two. The count in the
  // reason follows the split list, not the rows.
  EXPECT_EQ(got[0].context["confirmed_members"].size(), 4u);
  EXPECT_NE(got[0].reason.find("has 4 confirmed members"), std::string::npos);
}

TEST(Gossip, EachCategoryPausesOnItsOwnKey) {
  GossipStore s;
  const std::vector<std::vector<std::string>> ready = {
      {"A", "seed", "active"}, {"B", "seed", "active"}, {"C", "user_confirmed", "active"}};
  s.category("langs", "active", ready);
  s.category("editors", "active", ready);
  // The think pass stores the langs candidate: its row is the pause of langs alone.
  auto langs = s.of("langs");
  ASSERT_EQ(langs.size(), 1u);
  auto id = cognition::fire_trigger(*s.e, langs[0], testing_support::kNow);
  ASSERT_TRUE(id && *id);
  // fire_trigger was given kNow, while the check takes no time argument. Dating the row 60 seconds
  // before the real clock puts it well inside the pause.
  s.set_trigger(**id, "created_at = " + sql_num(now_secs() - 60));
  EXPECT_TRUE(s.of("langs").empty());
  EXPECT_EQ(s.of("editors").size(), 1u);
  // Another category's candidate is stored although the langs one is still pending.
  auto editors = s.of("editors");
  auto stored = cognition::fire_trigger(*s.e, editors[0], testing_support::kNow);
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_TRUE(stored->has_value());
  // The pause ends after seven days, whatever the row's status.
  s.set_trigger(**id, "status = 'dismissed', created_at = " + sql_num(now_secs() - 604801));
  // 604801 is seven days of 86400 seconds plus one, just past the end of the pause.
  EXPECT_EQ(s.of("langs").size(), 1u);
}

}  // namespace
}  // namespace velmoradb
