// Concurrent ops of one memory or one supersedes chain end alike in every order of delivery: a
// forget (or a split, or a conflict's settlement) racing a consolidation, supersedes links that cross into a cycle, and the
// structural conflict of concurrent successors while candidates come and go. Each case applies
// the same ops one by one to fresh stores in every order a peer could deliver them (an op after
// the ops its origin held before it), and the stores must end with the same rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cognition/consolidation.hpp"
#include "distributed/replication.hpp"
#include "engine/conflicts/conflict_resolve.hpp"
#include "engine/lifecycle/forget.hpp"
#include "engine/lifecycle/links.hpp"
#include "support/lifecycle_store.hpp"
#include "support/peer_ops.hpp"

namespace velmoradb {
namespace {

using nlohmann::json;
using testing_support::LifecycleStore;
using testing_support::peer_op;

// The rows the rules decide: every memory's state, the supersedes rows and the conflicts. (A
// consolidation's own row, which these ops create without its record op, is made at the local
// time of the apply.)
std::vector<std::string> settled_rows(const LifecycleStore& s) {
  std::vector<std::string> out;
  for (const char* q : {
           "SELECT 'mem ' || rid || ' ' || consolidation_status || ' ' || COALESCE(consolidated_into, '-') || ' ' || "
           "printf('%.6f', importance) || ' ' || CASE WHEN rid IN (SELECT consolidation_rid FROM "
           "consolidation_members) THEN '-' ELSE updated_at END FROM memories",
           // A broken link takes no part in the selection: its state is what it last had.
           "SELECT 'link ' || link_id || ' ' || CASE status WHEN 'active' THEN selection_state ELSE 'broken' END "
           "FROM record_links",
           "SELECT 'conflict ' || conflict_id || ' ' || status FROM conflicts",
           "SELECT 'member ' || consolidation_rid || ' ' || source_rid FROM consolidation_members",
       }) {
    auto rows = s.rows(q);
    out.insert(out.end(), rows.begin(), rows.end());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The rows of a fresh store that took `setup` and then `ops` one at a time in `order`.
std::vector<std::string> rows_after(const std::vector<OpLogEntry>& setup, const std::vector<OpLogEntry>& ops,
                                    const std::vector<std::size_t>& order) {
  LifecycleStore s;
  auto r = apply_ops(*s.e, setup);
  EXPECT_TRUE(r) << r.error().message;
  for (std::size_t idx : order) {
    auto one = apply_ops(*s.e, {ops[idx]});
    EXPECT_TRUE(one) << one.error().message;
  }
  return settled_rows(s);
}

// Every order of `ops` in which each op comes after the ones it names in `after` (its origin
// held them when it wrote it).
std::vector<std::vector<std::size_t>> delivery_orders(std::size_t n,
                                                      const std::vector<std::pair<std::size_t, std::size_t>>& after) {
  std::vector<std::size_t> order(n);
  for (std::size_t idx = 0; idx < n; ++idx) order[idx] = idx;
  std::vector<std::vector<std::size_t>> out;
  do {
    const auto pos = [&](std::size_t op) { return std::find(order.begin(), order.end(), op) - order.begin(); };
    if (std::all_of(after.begin(), after.end(), [&](const auto& dep) { return pos(dep.first) > pos(dep.second); }))
      out.push_back(order);
  } while (std::next_permutation(order.begin(), order.end()));
  return out;
}

struct RaceCase {
  const char* name;
  std::vector<OpLogEntry> setup;
  std::vector<OpLogEntry> ops;                              // in clock order
  std::vector<std::pair<std::size_t, std::size_t>> after;  // (op, op it follows)
  std::vector<std::string> want;                            // rows that every order must hold
};

void expect_one_end(const RaceCase& c) {
  SCOPED_TRACE(c.name);
  const auto orders = delivery_orders(c.ops.size(), c.after);
  ASSERT_GE(orders.size(), 2u);
  const auto first = rows_after(c.setup, c.ops, orders.front());
  for (const std::string& row : c.want)
    EXPECT_NE(std::find(first.begin(), first.end(), row), first.end()) << "missing: " << row << "\n in:\n  "
                                                                       << fmt::format("{}", fmt::join(first, "\n  "));
  for (std::size_t idx = 1; idx < orders.size(); ++idx) {
    SCOPED_TRACE(fmt::format("order {}", fmt::join(orders[idx], ",")));
    EXPECT_EQ(rows_after(c.setup, c.ops, orders[idx]), first)
        << "first order " << fmt::format("{}", fmt::join(orders.front(), ","));
  }
}

// Everything `from` holds that `to` has not seen.
void pull(LifecycleStore& to, LifecycleStore& from) {
  Result<std::vector<OpLogEntry>> ops = std::vector<OpLogEntry>{};
  {
    auto w = from.e->lock_writer();
    ops = extract_ops_since(w, from.e->cipher_ptr(), {std::nullopt, std::nullopt, to.e->actor_id, 1u << 20});
  }
  ASSERT_TRUE(ops) << ops.error().message;
  auto r = apply_ops(*to.e, *ops);
  ASSERT_TRUE(r) << r.error().message;
}

OpLogEntry record_op(const char* rid) {
  return peer_op("record", {{"rid", rid}, {"text", fmt::format("note {}", rid)}, {"created_at", 10.0}});
}
OpLogEntry supersedes_op(const char* source, const char* target, const char* origin = "peer-a") {
  return peer_op("link", {{"source_rid", source}, {"target_rid", target}, {"link_type", "supersedes"}}, origin);
}

// --- a retirement racing a consolidation ---

TEST(ConcurrentRules, ARetirementAndAConsolidationOfOneMemoryEndAlikeInEveryOrder) {
  const auto consolidate = [](const char* rid, std::vector<std::string> sources, double at, const char* origin) {
    return peer_op("consolidate",
                   {{"consolidated_rid", rid},
                    {"source_rids", sources},
                    {"text", fmt::format("summary {}", rid)},
                    {"metadata", {{"consolidation_time", at}}}},
                   origin);
  };
  const std::vector<OpLogEntry> two = {record_op("m1"), record_op("m2")};
  std::vector<OpLogEntry> in_conflict = two;
  in_conflict.push_back(peer_op("conflict_detect", {{"conflict_id", "k"}, {"memory_a", "m2"}, {"memory_b", "m1"}}));
  const auto settle = [](const char* origin) {
    return peer_op("conflict_resolve",
                   {{"conflict_id", "k"}, {"strategy", "keep_a"}, {"winner_rid", "m2"}, {"loser_rid", "m1"},
                    {"resolved_at", 35.0}, {"resolved_by", "test"}},
                   origin);
  };
  const std::vector<RaceCase> kCases = {
      // Forgotten on one store while consolidated on another: the tombstone keeps its forget's
      // time and takes the membership and the importance cut.
      {"forget and consolidate",
       two,
       {peer_op("forget", {{"rid", "m1"}, {"updated_at", 50.0}}, "peer-a"), consolidate("c", {"m1", "m2"}, 40.0, "peer-b")},
       {},
       {"mem m1 tombstoned c 0.150000 50.0", "mem m2 consolidated c 0.150000 40.0", "member c m1"}},
      // Split into its pieces on one store while consolidated on another.
      {"episode split and consolidate",
       two,
       {peer_op("episode_split", {{"rid", "m1"}, {"updated_at", 30.0}}, "peer-a"),
        consolidate("c", {"m1", "m2"}, 40.0, "peer-b")},
       {},
       {"mem m1 consolidated c 0.150000 40.0"}},
      // Two consolidations of one memory and its forget: the newer consolidation claims it, the
      // cut is taken once, the forget's time stands.
      {"two consolidations and a forget",
       two,
       {consolidate("c1", {"m1"}, 40.0, "peer-a"), consolidate("c2", {"m1", "m2"}, 45.0, "peer-b"),
        peer_op("forget", {{"rid", "m1"}, {"updated_at", 50.0}}, "peer-c")},
       {},
       {"mem m1 tombstoned c2 0.150000 50.0"}},
      // A conflict settled on one store retires its loser while another store consolidates or
      // forgets it: retired as by a forget, at the earlier time.
      {"settlement and consolidate",
       in_conflict,
       {settle("peer-a"), consolidate("c", {"m1", "m2"}, 40.0, "peer-b")},
       {},
       {"mem m1 tombstoned c 0.150000 35.0"}},
      {"settlement and a later forget",
       in_conflict,
       {settle("peer-a"), peer_op("forget", {{"rid", "m1"}, {"updated_at", 50.0}}, "peer-b")},
       {},
       {"mem m1 tombstoned - 0.500000 35.0"}},
  };
  for (const RaceCase& c : kCases) expect_one_end(c);
}

// The same race through the local calls of two stores, which then exchange their logs.
TEST(ConcurrentRules, AMemoryForgottenOnOneStoreAndConsolidatedOnAnotherEndsAlikeOnBoth) {
  LifecycleStore a, b;
  const std::string m1 = a.add("first note"), m2 = a.add("second note");
  pull(b, a);
  ASSERT_TRUE(forget(*a.e, m1));
  auto made = consolidate_cluster(*b.e, std::vector<std::string>{m1, m2}, "both notes",
                                             std::vector<float>{1, 2, 3, 4});
  ASSERT_TRUE(made) << made.error().message;
  pull(b, a);
  pull(a, b);
  const std::string q = "SELECT consolidation_status || ' ' || (consolidated_into IS NOT NULL) || ' ' || "
                        "printf('%.6f', importance) FROM memories WHERE rid = '" + m1 + "'";
  EXPECT_EQ(a.one(q), "tombstoned 1 0.150000");
  EXPECT_EQ(settled_rows(a), settled_rows(b));
}

// --- supersedes links that cross ---

TEST(ConcurrentRules, SupersedesLinksThatCloseACycleKeepTheNewerOneInEveryOrder) {
  const std::vector<OpLogEntry> xyz = {record_op("x"), record_op("y"), record_op("z")};
  // Made on two stores at once, each refusing the other's locally: x over y (older), y over x.
  const auto x_over_y = supersedes_op("x", "y", "peer-a");
  const auto y_over_x = supersedes_op("y", "x", "peer-b");
  const auto z_over_x = supersedes_op("z", "x", "peer-c");
  const std::vector<RaceCase> kCases = {
      {"two links, one cycle",
       xyz,
       {x_over_y, y_over_x},
       {},
       {fmt::format("link {} rejected_conflict", x_over_y.op_id),
        fmt::format("link {} selected", y_over_x.op_id)}},
      // A newer successor of x takes x from y over x, which no longer stands above y: x over y
      // is selected again, in every order.
      {"a newer successor lifts the cycle",
       xyz,
       {x_over_y, y_over_x, z_over_x},
       {},
       {fmt::format("link {} selected", x_over_y.op_id),
        fmt::format("link {} rejected_conflict", y_over_x.op_id),
        fmt::format("link {} selected", z_over_x.op_id)}},
  };
  for (const RaceCase& c : kCases) expect_one_end(c);
}

// One link (same memories, same type) made on two stores at once, and an unlink racing a link:
// one row in every order, named by the smaller link id, retracted when the unlink is the newer.
TEST(ConcurrentRules, OneLinkMadeTwiceOrUnlinkedMeanwhileEndsAsOneRowInEveryOrder) {
  const std::vector<OpLogEntry> xy = {record_op("x"), record_op("y")};
  const auto on_a = supersedes_op("x", "y", "peer-a");
  const auto on_b = supersedes_op("x", "y", "peer-b");
  const auto unlink_on_a =
      peer_op("unlink", {{"source_rid", "x"}, {"target_rid", "y"}, {"link_type", "supersedes"}}, "peer-a");
  const auto later_on_b = supersedes_op("x", "y", "peer-b");
  const auto advances_a = peer_op("link", {{"source_rid", "x"}, {"target_rid", "y"}, {"link_type", "advances"}}, "peer-a");
  const auto advances_b = peer_op("link", {{"source_rid", "x"}, {"target_rid", "y"}, {"link_type", "advances"}}, "peer-b");
  const std::string smaller = std::min(on_a.op_id, on_b.op_id);
  const std::vector<RaceCase> kCases = {
      {"made on two stores", xy, {on_a, on_b}, {}, {fmt::format("link {} selected", smaller)}},
      {"an advances link made on two stores",
       xy,
       {advances_a, advances_b},
       {},
       {fmt::format("link {} selected", std::min(advances_a.op_id, advances_b.op_id))}},
      // b links while a unlinks its own: the unlink is the newer, so the row stays retracted.
      {"unlinked while made elsewhere", xy, {on_a, on_b, unlink_on_a}, {{2, 0}},
       {fmt::format("link {} retracted", smaller)}},
      // b links after a's unlink (without having seen it): the link is the newer and stands.
      {"made elsewhere after the unlink", xy, {on_a, unlink_on_a, later_on_b}, {{1, 0}},
       {fmt::format("link {} selected", std::min(on_a.op_id, later_on_b.op_id))}},
  };
  for (const RaceCase& c : kCases) expect_one_end(c);
}

// The local calls of two stores: each link is allowed where it is made, and once the logs are
// exchanged both stores serve the same successor.
TEST(ConcurrentRules, CrossingSupersedesMadeOnTwoStoresSelectTheSameLinkOnBoth) {
  LifecycleStore a, b;
  const std::string x = a.add("the plan is A"), y = a.add("the plan is B");
  pull(b, a);
  ASSERT_TRUE(link(*a.e, x, {y, LinkType::named(LinkKind::Supersedes)}));
  ASSERT_TRUE(link(*b.e, y, {x, LinkType::named(LinkKind::Supersedes)}));
  pull(b, a);
  pull(a, b);
  const std::string q =
      "SELECT source_rid || '>' || target_rid FROM record_links WHERE selection_state = 'selected' AND status = 'active'";
  const std::string newer = a.one("SELECT source_rid || '>' || target_rid FROM record_links ORDER BY hlc DESC LIMIT 1");
  EXPECT_EQ(a.rows(q), std::vector<std::string>{newer});
  EXPECT_EQ(b.rows(q), a.rows(q));
}

// --- the structural conflict of concurrent successors ---

TEST(ConcurrentRules, TheSupersedeMergeConflictFollowsTheCandidatesInEveryOrder) {
  const std::vector<OpLogEntry> three = {record_op("t"), record_op("s1"), record_op("s2"), record_op("s3")};
  const auto s1 = supersedes_op("s1", "t", "peer-a");
  const auto s2 = supersedes_op("s2", "t", "peer-b");
  const auto s3 = supersedes_op("s3", "t", "peer-c");
  const auto unlink_s1 =
      peer_op("unlink", {{"source_rid", "s1"}, {"target_rid", "t"}, {"link_type", "supersedes"}}, "peer-a");
  const auto forget_s1 = peer_op("forget", {{"rid", "s1"}, {"updated_at", 60.0}}, "peer-a");
  const auto merge_of = [](std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return fmt::format("conflict supersede_merge:t:{} open", fmt::join(ids, "+"));
  };
  const std::vector<RaceCase> kCases = {
      // A store that met both candidates before s1 was retracted, and one that met s2 after.
      {"a candidate retracted", three, {s1, s2, unlink_s1}, {{2, 0}}, {fmt::format("link {} selected", s2.op_id)}},
      // A store that met both before s1 was forgotten, and one that met s2 after (born alone).
      {"a candidate forgotten", three, {s1, s2, forget_s1}, {{2, 0}}, {fmt::format("link {} selected", s2.op_id)}},
      // Three concurrent successors: one conflict of the three, whatever two came first.
      {"three candidates", three, {s1, s2, s3}, {}, {merge_of({s1.op_id, s2.op_id, s3.op_id})}},
      // Two candidates stay after a third is retracted: their conflict, not the three's.
      {"three candidates, one retracted",
       three,
       {s1, s2, s3, unlink_s1},
       {{3, 0}},
       {merge_of({s2.op_id, s3.op_id})}},
  };
  for (const RaceCase& c : kCases) {
    expect_one_end(c);
    // Where one candidate is left there is no conflict at all.
    if (c.ops.size() == 3 && c.ops[2].op_type != "link") {
      const auto rows = rows_after(c.setup, c.ops, {0, 1, 2});
      EXPECT_TRUE(std::none_of(rows.begin(), rows.end(), [](const std::string& r) { return r.starts_with("conflict"); }))
          << c.name;
    }
  }
}

// A dismissal of the standing conflict stays while its candidates do; a new candidate replaces it
// with the new set's conflict, open.
TEST(ConcurrentRules, ADismissedSupersedeMergeConflictStaysUntilItsCandidatesChange) {
  LifecycleStore s;
  ASSERT_TRUE(apply_ops(*s.e, {record_op("t"), record_op("s1"), record_op("s2"), record_op("s3"), record_op("u")}));
  const auto s1 = supersedes_op("s1", "t"), s2 = supersedes_op("s2", "t");
  ASSERT_TRUE(apply_ops(*s.e, {s1, s2}));
  const std::string id = s.one("SELECT conflict_id FROM conflicts");
  ASSERT_TRUE(dismiss_conflict(*s.e, id, std::nullopt));
  // A link elsewhere in the chain resettles it: the same candidates, the dismissal kept.
  ASSERT_TRUE(apply_ops(*s.e, {supersedes_op("u", "s1")}));
  EXPECT_EQ(s.rows("SELECT conflict_id || ' ' || status FROM conflicts"), std::vector<std::string>{id + " dismissed"});
  const auto s3 = supersedes_op("s3", "t");
  ASSERT_TRUE(apply_ops(*s.e, {s3}));
  std::vector<std::string> ids{s1.op_id, s2.op_id, s3.op_id};
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(s.rows("SELECT conflict_id || ' ' || status FROM conflicts"),
            std::vector<std::string>{fmt::format("supersede_merge:t:{} open", fmt::join(ids, "+"))});
}

}  // namespace
}  // namespace velmoradb
