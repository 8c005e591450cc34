// Stores written concurrently and synced in random orders and batch sizes end equal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "cognition/consolidation.hpp"
#include "cognition/patterns.hpp"
#include "cognition/trigger_log.hpp"
#include "distributed/replication.hpp"
#include "engine/conflicts/conflict.hpp"
#include "engine/conflicts/conflict_resolve.hpp"
#include "engine/graph/graph_ops.hpp"
#include "engine/lifecycle/correction.hpp"
#include "engine/lifecycle/forget.hpp"
#include "engine/lifecycle/links.hpp"
#include "support/lifecycle_store.hpp"

namespace velmoradb {
namespace {

using nlohmann::json;
using testing_support::LifecycleStore;
using namespace cognition;  // triggers, patterns, consolidation

constexpr int kSeeds = 240;

enum class Topology { Pair, Mesh, Chain };

struct World {
  std::mt19937 rng;
  std::vector<std::unique_ptr<LifecycleStore>> stores;
  std::vector<std::pair<int, int>> channels;  // (to, from) pulls the topology allows
  // The last batch each store applied, delivered to it again now and then: a duplicate, late.
  std::map<const LifecycleStore*, std::vector<OpLogEntry>> last_batch;

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
  bool coin(int percent) { return pick(100) < percent; }

  std::vector<std::string> rids(LifecycleStore& s, const char* status) {
    return s.rows(fmt::format("SELECT rid FROM memories WHERE consolidation_status = '{}' ORDER BY rid", status));
  }
  template <class T>
  const T* any(const std::vector<T>& v) {
    return v.empty() ? nullptr : &v[static_cast<std::size_t>(pick(static_cast<int>(v.size())))];
  }
};

// One local write of a random kind; refusals of the local operations (a second successor, an
// endpoint forgotten, ...) are part of the game and ignored.
void write_one(World& w, LifecycleStore& s, int serial) {
  const auto active = w.rids(s, "active");
  const std::string* a = w.any(active);
  const std::string* b = w.any(active);
  switch (w.pick(12)) {
    case 0:
    case 1: s.add(fmt::format("memory {} about topic {}", serial, w.pick(5))); return;
    case 2:
      if (a) {
        Correction c;
        c.rid = *a;
        c.reason = "test";
        // Every correction sets the same fields: a correction replays whole or not at all
        // (the newest wins), so a field only an older concurrent correction set is kept by the
        // stores that applied it first and not by the others.
        c.new_importance = 0.1 * (1 + w.pick(9));
        c.metadata_merge = json{{"k", w.pick(4)}};
        (void)correct(*s.e, c);
      }
      return;
    case 3:
      if (a) (void)forget(*s.e, *a);
      return;
    case 4:
      if (a && b && *a != *b) (void)link(*s.e, *a, {*b, LinkType::named(w.coin(50) ? LinkKind::Supersedes : LinkKind::Advances)});
      return;
    case 5: {
      auto links = s.rows("SELECT source_rid || '|' || target_rid || '|' || link_type FROM record_links");
      if (const std::string* l = w.any(links)) {
        const auto p1 = l->find('|'), p2 = l->find('|', p1 + 1);
        (void)unlink(*s.e, l->substr(0, p1), l->substr(p1 + 1, p2 - p1 - 1), parse_link_type(l->substr(p2 + 1)));
      }
      return;
    }
    case 6: {
      static const char* kCities[] = {"oslo", "rome", "lima"};
      (void)relate(*s.e, "ann", kCities[w.pick(3)], w.coin(50) ? "lives_in" : "visited", 0.1 * (1 + w.pick(9)));
      return;
    }
    case 7:
      if (a && b && *a != *b) {
        auto c = insert_conflict(*s.e, ConflictType::Minor, *a, *b, std::nullopt, std::nullopt, "test");
        (void)c;
      } else {
        auto open = s.rows("SELECT conflict_id FROM conflicts WHERE status = 'open' AND conflict_type != 'supersede_merge'");
        if (const std::string* id = w.any(open)) {
          // A relation conflict is only dismissed here: resolving one races a concurrent relate
          // of the losing triple, which the claims' rows cannot order yet (see docs/internals.md).
          const bool of_memories =
              s.one("SELECT COUNT(*) FROM conflicts WHERE conflict_id = '" + *id +
                    "' AND memory_a IN (SELECT rid FROM memories)") == "1";
          if (!of_memories || w.coin(50)) (void)dismiss_conflict(*s.e, *id, std::nullopt);
          else (void)resolve_conflict(*s.e, *id, w.coin(50) ? "keep_a" : "keep_b", std::nullopt, std::nullopt, std::nullopt);
        }
      }
      return;
    case 8: {
      Trigger t;
      t.trigger_type = "decay_review";
      t.urgency = 0.5;
      t.reason = fmt::format("reason {}", serial);
      if (a) t.source_rids = {*a};
      (void)fire_trigger(*s.e, t, now_secs());
      return;
    }
    case 9: {
      auto triggers = s.rows("SELECT trigger_id FROM trigger_log");
      if (const std::string* id = w.any(triggers)) {
        switch (w.pick(4)) {
          case 0: (void)deliver_trigger(*s.e, *id); break;
          case 1: (void)acknowledge_trigger(*s.e, *id); break;
          case 2: (void)act_on_trigger(*s.e, *id); break;
          default: (void)dismiss_trigger(*s.e, *id); break;
        }
      }
      return;
    }
    case 10: {
      PatternFinding f;
      f.pattern_type = "topic_cluster";
      f.description = "topic";
      f.dedup_key = fmt::format("k{}", w.pick(3));
      f.evidence_rids = {fmt::format("e{}", w.pick(4))};
      f.confidence = 0.1 * (1 + w.pick(9));
      (void)upsert_finding(*s.e, f, now_secs());
      return;
    }
    case 11:
      if (a && b && *a != *b) {
        const std::vector<std::string> members{*a, *b};
        const std::vector<float> v{1.0f, 0.5f, 0.25f, static_cast<float>(serial)};
        if (w.coin(50)) (void)consolidate_cluster(*s.e, members, fmt::format("summary {}", serial), v);
        else (void)summarize_cluster(*s.e, members, fmt::format("overview {}", serial), v);
      }
      return;
  }
}

// One pull over a channel, through the receiver's watermark for the sender, in a random batch size.
std::uint64_t pull_once(World& w, LifecycleStore& to, LifecycleStore& from) {
  ExtractRequest req;
  req.limit = static_cast<std::uint64_t>(1 + w.pick(8));
  if (w.coin(50)) req.exclude_actor = to.e->actor_id;
  {
    auto g = to.e->lock_writer();
    auto wm = get_peer_watermark(g, from.e->actor_id);
    EXPECT_TRUE(wm);
    if (wm && *wm) {
      req.since_hlc = (*wm)->hlc;
      req.since_op_id = (*wm)->op_id;
    }
  }
  std::vector<OpLogEntry> ops;
  {
    auto g = from.e->lock_writer();
    auto got = extract_ops_since(g, from.e->cipher_ptr(), req);
    EXPECT_TRUE(got) << got.error().message;
    if (!got || got->empty()) return 0;
    ops = std::move(*got);
  }
  auto r = apply_ops(*to.e, ops);
  EXPECT_TRUE(r) << r.error().message;
  if (!r) return 0;
  // Now and then a batch arrives twice, or an older one again: nothing of it may move.
  if (w.coin(20)) {
    auto again = apply_ops(*to.e, ops);
    EXPECT_TRUE(again && again->ops_applied == 0);
  }
  if (auto old = w.last_batch.find(&to); old != w.last_batch.end() && w.coin(10)) {
    auto again = apply_ops(*to.e, old->second);
    EXPECT_TRUE(again && again->ops_applied == 0);
  }
  w.last_batch[&to] = ops;
  auto g = to.e->lock_writer();
  EXPECT_TRUE(set_peer_watermark(g, from.e->actor_id, ops.back().hlc, ops.back().op_id));
  // A batch that held only known ops still moves the watermark, so "quiet" means nothing new.
  return r->ops_applied + (r->ops_skipped > 0 ? 1 : 0);
}

void sync_until_quiet(World& w) {
  for (int round = 0; round < 1000; ++round) {
    std::vector<std::pair<int, int>> order = w.channels;
    std::shuffle(order.begin(), order.end(), w.rng);
    std::uint64_t moved = 0;
    for (auto [to, from] : order) moved += pull_once(w, *w.stores[to], *w.stores[from]);
    if (moved == 0) return;
  }
  ADD_FAILURE() << "sync never went quiet";
}

// What every store must agree on once quiet.
std::vector<std::string> projection(const LifecycleStore& s) {
  std::vector<std::string> out;
  const char* kQueries[] = {
      "SELECT 'op ' || op_id FROM oplog WHERE op_type NOT LIKE 'materialize%'",
      // Text and scalars only while active: a correction and a concurrent consolidation or
      // forget do not commute, and the retired copies keep what each store last had.
      "SELECT 'mem ' || rid || ' ' || type || ' ' || namespace || ' ' || created_at || ' ' || consolidation_status || "
      "' ' || CASE consolidation_status WHEN 'active' THEN text || ' ' || importance || ' ' || valence || ' ' || "
      "metadata WHEN 'consolidated' THEN COALESCE(consolidated_into, '-') || ' ' || updated_at ELSE '' END FROM "
      "memories",
      "SELECT 'link ' || link_id || ' ' || source_rid || ' ' || target_rid || ' ' || link_type || ' ' || CASE status "
      "WHEN 'active' THEN 'active ' || selection_state ELSE 'broken' END FROM record_links",
      "SELECT 'claim ' || claim_id || ' ' || src || ' ' || dst || ' ' || rel_type || ' ' || weight || ' ' || "
      "created_at || ' ' || tombstoned FROM claims",
      "SELECT 'entity ' || name || ' ' || entity_type FROM entities",
      "SELECT 'mention ' || memory_rid || ' ' || entity_name FROM memory_entities",
      "SELECT 'conflict ' || conflict_id || ' ' || conflict_type || ' ' || status || ' ' || memory_a || ' ' || "
      "memory_b || ' ' || detected_at || ' ' || detected_by || ' ' || hex(hlc) || ' ' || COALESCE(resolved_at, '-') "
      "|| ' ' || COALESCE(resolved_by, '-') || ' ' || COALESCE(strategy, '-') FROM conflicts WHERE conflict_type != "
      "'supersede_merge'",
      "SELECT 'merge ' || conflict_id || ' ' || status FROM conflicts WHERE conflict_type = 'supersede_merge'",
      "SELECT 'trigger ' || trigger_id || ' ' || status || ' ' || created_at || ' ' || hex(hlc) || ' ' || "
      "COALESCE(delivered_at, '-') || ' ' || COALESCE(acknowledged_at, '-') || ' ' || COALESCE(acted_at, '-') FROM "
      "trigger_log",
      "SELECT 'pattern ' || pattern_id || ' ' || confidence || ' ' || last_confirmed || ' ' || occurrence_count || "
      "' ' || status || ' ' || first_seen || ' ' || hex(hlc) FROM patterns",
      "SELECT 'member ' || consolidation_rid || ' ' || source_rid FROM consolidation_members",
  };
  for (const char* q : kQueries) {
    // Sealed texts differ byte for byte between stores (each seal has its own nonce): encrypted
    // seeds leave text and metadata out; the clear seeds compare them.
    std::string sql = q;
    if (s.e->cipher_ptr() != nullptr)
      for (const char* col : {"text || ' ' ||", "|| metadata"})
        if (auto at = sql.find(col); at != std::string::npos) sql.replace(at, std::strlen(col), "");
    auto rows = s.rows(sql);
    out.insert(out.end(), rows.begin(), rows.end());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void run_seed(unsigned seed) {
  World w{std::mt19937(seed), {}, {}};
  const auto topology = static_cast<Topology>(seed % 3);
  const int n = topology == Topology::Pair ? 2 : 3;
  // Every fourth seed runs on encrypted stores (one key), whose op-logs hold sealed payloads.
  const bool encrypted = seed % 4 == 3;
  for (int idx = 0; idx < n; ++idx) w.stores.push_back(std::make_unique<LifecycleStore>(encrypted));
  for (int to = 0; to < n; ++to)
    for (int from = 0; from < n; ++from)
      if (to != from && (topology != Topology::Chain || std::abs(to - from) == 1)) w.channels.emplace_back(to, from);
  const int writes = 10 + w.pick(15);
  for (int serial = 0; serial < writes; ++serial) {
    write_one(w, *w.stores[w.pick(n)], serial);
    if (w.coin(25)) {
      auto [to, from] = *w.any(w.channels);
      pull_once(w, *w.stores[to], *w.stores[from]);
    }
  }
  sync_until_quiet(w);
  const auto want = projection(*w.stores[0]);
  for (int idx = 1; idx < n; ++idx) EXPECT_EQ(projection(*w.stores[idx]), want) << "store " << idx;
  // A full re-sync from the start of every log changes nothing.
  for (auto [to, from] : w.channels) {
    std::vector<OpLogEntry> all;
    {
      auto g = w.stores[from]->e->lock_writer();
      auto got = extract_ops_since(g, w.stores[from]->e->cipher_ptr(), {std::nullopt, std::nullopt, std::nullopt, 1u << 20});
      ASSERT_TRUE(got);
      all = std::move(*got);
    }
    auto r = apply_ops(*w.stores[to]->e, all);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->ops_applied, 0u);
  }
}

TEST(Convergence, RandomWritesAndPullsEndEqual) {
  for (unsigned seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    run_seed(seed);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace velmoradb
