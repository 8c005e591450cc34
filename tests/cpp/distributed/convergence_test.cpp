// Stores written concurrently and synced in random orders and batch sizes end equal: the same
// rows in every replicated table, and the same recall results for a few fixed queries. The mix:
// the local writers of every replicated kind, the maintenance passes, records of an older
// release, pulls in batches of 1 to 8 over a pair, a mesh or a chain, some told where they came
// from (and some applied ahead of their turn, which must be refused), duplicate and late
// deliveries, and stores closed and opened again between pulls, at times without an embedder.
#include <array>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "cognition/consolidation.hpp"
#include "cognition/patterns.hpp"
#include "cognition/trigger_log.hpp"
#include "distributed/replication.hpp"
#include "engine/background/drain.hpp"
#include "engine/background/maintenance_importance.hpp"
#include "engine/background/maintenance_refresh.hpp"
#include "engine/background/maintenance_repair.hpp"
#include "engine/background/maintenance_split.hpp"
#include "engine/conflicts/conflict.hpp"
#include "engine/conflicts/conflict_resolve.hpp"
#include "engine/graph/graph_ops.hpp"
#include "engine/index/search_state.hpp"
#include "engine/lifecycle/correction.hpp"
#include "engine/lifecycle/forget.hpp"
#include "engine/lifecycle/links.hpp"
#include "engine/open/open.hpp"
#include "engine/recall/recall.hpp"
#include "engine/write/record.hpp"
#include "support/engine_support.hpp"
#include "support/fake_embedder.hpp"
#include "support/lifecycle_store.hpp"
#include "support/peer_ops.hpp"

namespace velmoradb {
namespace {

using nlohmann::json;
using testing_support::kLifecycleKey;
using namespace cognition;  // triggers, patterns, consolidation

// Seeds per host kind: a few for every ctest run, VELMORADB_CONVERGENCE_SEEDS=240 (or more) for
// the full check.
int seed_count() {
  const char* env = std::getenv("VELMORADB_CONVERGENCE_SEEDS");
  if (env != nullptr && *env != '\0') return std::max(1, std::atoi(env));
  return 24;
}
constexpr std::size_t kDim = 8;

// Every store embeds with the same test model, so a memory's vector is the same function of its
// text on the store that wrote it and on every store that received it.
testing::FakeEmbedderSpec embedder_spec() { return testing::FakeEmbedderSpec{.dim = kDim}; }
std::vector<float> embed(std::string_view text) { return *testing::FakeEmbedder(embedder_spec()).embed(text); }

// A store in a file, so that it can be closed and opened again between pulls.
struct Store {
  std::string path;
  bool encrypted = false;
  EngineRef e;

  // Opened with the test model attached, or without any embedder (records then arrive without
  // vectors, and the store's own text writes are refused, until attach_embedder).
  void open(bool with_embedder) {
    e = encrypted ? testing_support::open_engine_for_test(path, kDim, testing_support::MasterKey(kLifecycleKey))
                  : testing_support::open_engine_for_test(path, kDim);
    if (with_embedder) attach_embedder();
  }
  void attach_embedder() const {
    if (!has_embedder(*e)) {
      ASSERT_TRUE(set_embedder(*e, std::make_unique<testing::FakeEmbedder>(embedder_spec())));
    }
  }
  // Closes the engine (once the background threads let go of it) and opens the file again.
  void reopen(bool with_embedder) {
    for (int attempt = 0; attempt < 500 && e; ++attempt) {
      if (close_engine(e)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(e) << "the engine was never left to close";
    open(with_embedder);
  }

  std::string add(const std::string& text, double importance = 0.5, std::optional<double> created_at = std::nullopt) {
    RecordInput in;
    in.text = text;
    in.importance = importance;
    in.created_at = created_at;
    auto r = record_text(*e, in);
    return r ? *r : std::string();  // refused without an embedder: part of the game
  }
  std::vector<std::string> rows(const std::string& sql) const {
    auto w = e->lock_writer();
    return testing_support::sql_rows(*w, sql);
  }
  std::string one(const std::string& sql) const {
    auto r = rows(sql);
    EXPECT_EQ(r.size(), 1u) << sql;
    return r.empty() ? std::string() : r.front();
  }
};

// The stores' folder, on a memory file system where the machine has one: every open and close
// checkpoints, and fsync on a disk would make the run wait for the disk rather than the code.
testing_support::TempDir store_dir() {
  std::error_code ec;
  const bool shm = std::filesystem::is_directory("/dev/shm", ec);
  const testing_support::EnvVar tmp("TMPDIR", shm ? "/dev/shm" : std::getenv("TMPDIR"));
  return testing_support::TempDir();
}

enum class Topology { Pair, Mesh, Chain };

// How the host applies what it pulls: in order and keeping the watermark itself, or telling
// apply_ops where each batch came from (peer and since), which keeps it and refuses a batch
// applied ahead of its turn (a pipelining host pulls the next batch before the last is applied).
enum class Host { InOrder, Pipelining };

struct World {
  std::mt19937 rng;
  testing_support::TempDir dir = store_dir();
  std::vector<std::unique_ptr<Store>> stores;
  std::vector<std::pair<int, int>> channels;  // (to, from) pulls the topology allows
  // The last batch each store applied, delivered to it again now and then: a duplicate, late.
  std::map<const Store*, std::vector<OpLogEntry>> last_batch;
  // The maintenance passes of this run that changed rows without an op (see kLocalPassColumns).
  std::set<std::string> local_changes;

  Host host = Host::InOrder;
  // Races that both stores carried out (each local call succeeded), by kind.
  int forget_consolidate_races = 0;
  int crossing_supersedes_races = 0;

  World(unsigned seed, Host h) : rng(seed), host(h) {}
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
  bool coin(int percent) { return pick(100) < percent; }

  std::vector<std::string> rids(Store& s, const char* status) {
    return s.rows(fmt::format("SELECT rid FROM memories WHERE consolidation_status = '{}' ORDER BY rid", status));
  }
  template <class T>
  const T* any(const std::vector<T>& v) {
    return v.empty() ? nullptr : &v[static_cast<std::size_t>(pick(static_cast<int>(v.size())))];
  }
};

// Columns that a maintenance pass changes on the store that runs it and writes no op for: a run
// in which the pass changed a row leaves them out of the comparison, and its recall results too
// (they rank by those columns). Everything else those passes touch must still be equal. An entry
// goes once its pass writes an op that peers replay.
struct LocalPassColumn {
  const char* pass;
  const char* column;  // of `memories`
};
constexpr LocalPassColumn kLocalPassColumns[] = {
    {"artifact repair", "text"},               // the cleaned text (and its vector, not compared)
    {"artifact repair", "updated_at"},         // the time of the rewrite
    {"importance recalibration", "importance"},  // the lowered importance
    {"same-space refresh", "updated_at"},      // the time of the new vector
};

// Divergences this suite finds whose cause lies outside replication, each with the rows the
// comparison leaves out until its cause is mended. Which seeds meet one depends on the order of
// a store's own steps, and the rids' random bits steer the random choices, so no fixed list of
// seeds would stay true: the rows are left out in every run.
struct KnownDivergence {
  const char* what;
  const char* table;
  const char* rows_left_out;  // an SQL condition on the table's rows
};
// None is known now: a memory forgotten before its post-record extraction ran used to keep the
// mentions that extraction wrote, and the extraction now leaves a forgotten memory alone.
constexpr std::array<KnownDivergence, 0> kKnownDivergences{};

std::string rows_kept(std::string_view table) {
  std::string where;
  for (const KnownDivergence& d : kKnownDivergences)
    if (d.table == table) where += fmt::format("{} NOT ({})", where.empty() ? " WHERE" : " AND", d.rows_left_out);
  return where;
}

// One maintenance pass on one store, as a host's cycle would run it. The episode split writes
// ops; the others change rows on this store alone, noted for the comparison.
void run_maintenance_pass(World& w, Store& s) {
  switch (w.pick(4)) {
    case 0:
      (void)split_oversized_episodes(*s.e, false, 200);
      return;
    case 1: {
      auto r = repair_tool_call_artifacts(*s.e, false);
      if (r && r->repaired > 0) w.local_changes.insert("artifact repair");
      return;
    }
    case 2: {
      // Vectors missing here (received while no embedder was attached) are made now.
      s.attach_embedder();
      auto r = refresh_embeddings(*s.e, std::nullopt, false);
      if (r && r->refreshed > 0) w.local_changes.insert("same-space refresh");
      return;
    }
    default: {
      auto r = recalibrate_unused_importance(*s.e, false);
      if (r && r->adjusted > 0) w.local_changes.insert("importance recalibration");
      return;
    }
  }
}

// One local write of a random kind; refusals of the local operations (a second successor, an
// endpoint forgotten, ...) are part of the game and ignored.
void write_one(World& w, Store& s, int serial) {
  const auto active = w.rids(s, "active");
  const std::string* a = w.any(active);
  const std::string* b = w.any(active);
  switch (w.pick(15)) {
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
        auto open = s.rows("SELECT conflict_id FROM conflicts WHERE status = 'open'");
        if (const std::string* id = w.any(open)) {
          // A relation conflict is only dismissed here: resolving one races a concurrent relate
          // of the losing triple, which the claims' rows cannot order yet (see docs/internals.md).
          const bool of_memories =
              s.one("SELECT COUNT(*) FROM conflicts WHERE conflict_id = '" + *id +
                    "' AND conflict_type != 'supersede_merge' AND memory_a IN (SELECT rid FROM memories)") == "1";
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
        // The summary's vector is the model's vector of its text, as the receivers embed it.
        const std::string text = fmt::format("{} {}", w.coin(50) ? "summary" : "overview", serial);
        if (text[0] == 's') (void)consolidate_cluster(*s.e, members, text, embed(text));
        else (void)summarize_cluster(*s.e, members, text, embed(text));
      }
      return;
    case 12: {
      // An episode long enough for the split pass: two sentences that fit no piece together.
      std::string episode;
      for (int sentence = 0; sentence < 2; ++sentence) {
        std::string one = fmt::format("In episode {} part {} the team", serial, sentence);
        while (one.size() < 150) one += " talked";
        episode += one + ". ";
      }
      s.add(episode);
      return;
    }
    case 13:
      // Important and long unused: the importance recalibration lowers it.
      s.add(fmt::format("old important memory {}", serial), 0.9, now_secs() - 60 * 86400.0);
      return;
    case 14:
      run_maintenance_pass(w, s);
      return;
  }
}

std::optional<PeerWatermark> watermark(Store& to, Store& from) {
  auto g = to.e->lock_writer();
  auto wm = get_peer_watermark(g, from.e->actor_id);
  EXPECT_TRUE(wm);
  return wm ? *wm : std::nullopt;
}

std::vector<OpLogEntry> extract(World& w, Store& to, Store& from, const std::optional<PeerWatermark>& since) {
  ExtractRequest req;
  req.limit = static_cast<std::uint64_t>(1 + w.pick(8));
  if (w.coin(50)) req.exclude_actor = to.e->actor_id;
  if (since) {
    req.since_hlc = since->hlc;
    req.since_op_id = since->op_id;
  }
  auto g = from.e->lock_writer();
  auto got = extract_ops_since(g, from.e->cipher_ptr(), req);
  EXPECT_TRUE(got) << got.error().message;
  return got ? std::move(*got) : std::vector<OpLogEntry>{};
}

// One pull over a channel, through the receiver's watermark for the sender, in a random batch
// size. A pipelining host tells apply_ops where the batch came from, which then keeps the
// watermark, and now and then applies a pulled batch ahead of the one before it, which must be
// refused with nothing applied unless it brings nothing new; an in-order host keeps the
// watermark itself.
std::uint64_t pull_once(World& w, Store& to, Store& from) {
  const std::optional<PeerWatermark> since = watermark(to, from);
  const std::vector<OpLogEntry> ops = extract(w, to, from, since);
  if (ops.empty()) return 0;
  const bool checked = w.host == Host::Pipelining;
  const PulledFrom pulled{from.e->actor_id, since};
  if (checked && w.coin(20)) {
    const PeerWatermark after{ops.back().hlc, ops.back().op_id};
    const std::vector<OpLogEntry> next = extract(w, to, from, after);
    if (!next.empty()) {
      const PulledFrom ahead{from.e->actor_id, after};
      const std::string held = to.one("SELECT COUNT(*) FROM oplog");
      auto early = apply_ops(*to.e, next, {}, &ahead);
      if (early) EXPECT_EQ(early->ops_applied, 0u);
      else EXPECT_EQ(early.error().kind, ErrorKind::Sync) << early.error().message;
      EXPECT_EQ(to.one("SELECT COUNT(*) FROM oplog"), held);
      EXPECT_EQ(watermark(to, from), since);
    }
  }
  auto r = checked ? apply_ops(*to.e, ops, {}, &pulled) : apply_ops(*to.e, ops);
  EXPECT_TRUE(r) << r.error().message;
  if (!r) return 0;
  // Now and then a batch arrives twice, or an older one again: nothing of it may move.
  if (w.coin(20)) {
    auto again = checked ? apply_ops(*to.e, ops, {}, &pulled) : apply_ops(*to.e, ops);
    EXPECT_TRUE(again && again->ops_applied == 0);
  }
  if (auto old = w.last_batch.find(&to); old != w.last_batch.end() && w.coin(10)) {
    auto again = apply_ops(*to.e, old->second);
    EXPECT_TRUE(again && again->ops_applied == 0);
  }
  w.last_batch[&to] = ops;
  if (checked) {
    EXPECT_EQ(watermark(to, from), (PeerWatermark{ops.back().hlc, ops.back().op_id}));
  } else {
    auto g = to.e->lock_writer();
    EXPECT_TRUE(set_peer_watermark(g, from.e->actor_id, ops.back().hlc, ops.back().op_id));
  }
  // A batch that held only known ops still moves the watermark, so "quiet" means nothing new.
  return r->ops_applied + (r->ops_skipped > 0 ? 1 : 0);
}

// Two stores change one memory or one pair at once, before either pulls the other's change: a
// forget racing a consolidation of the same memory, or supersedes links that cross (each store
// allows its own, as it holds no link between the two).
void race_one(World& w, int serial) {
  // Two neighbours, who first take what the other has (so that they share memories to race on).
  auto [one, other] = *w.any(w.channels);
  Store& a = *w.stores[one];
  Store& b = *w.stores[other];
  for (int round = 0; round < 100 && pull_once(w, a, b) + pull_once(w, b, a) > 0; ++round) {
  }
  const auto active_a = w.rids(a, "active");
  const auto active_b = w.rids(b, "active");
  std::vector<std::string> both;
  std::set_intersection(active_a.begin(), active_a.end(), active_b.begin(), active_b.end(), std::back_inserter(both));
  const std::string* x = w.any(both);
  const std::string* y = w.any(both);
  if (!x || !y || *x == *y) return;
  if (w.coin(50)) {
    auto forgot = forget(*a.e, *x);
    const std::vector<std::string> members{*x, *y};
    const std::string text = fmt::format("summary {}", serial);
    auto made = consolidate_cluster(*b.e, members, text, embed(text));
    if (forgot && *forgot && made) ++w.forget_consolidate_races;
  } else {
    auto one = link(*a.e, *x, {*y, LinkType::named(LinkKind::Supersedes)});
    auto other = link(*b.e, *y, {*x, LinkType::named(LinkKind::Supersedes)});
    if (one && other) ++w.crossing_supersedes_races;
  }
}

// Now and then a store is closed and opened again between pulls, at times without its embedder
// for a while (what it receives then has no vector until a refresh makes one).
void maybe_reopen(World& w, Store& s) {
  if (s.path == ":memory:" || !w.coin(4)) return;
  s.reopen(/*with_embedder=*/w.coin(75));
}

void sync_until_quiet(World& w) {
  for (int round = 0; round < 1000; ++round) {
    std::vector<std::pair<int, int>> order = w.channels;
    std::shuffle(order.begin(), order.end(), w.rng);
    std::uint64_t moved = 0;
    for (auto [to, from] : order) {
      maybe_reopen(w, *w.stores[to]);
      moved += pull_once(w, *w.stores[to], *w.stores[from]);
    }
    // Work a received op queued here (entity extraction) can write ops of its own.
    for (auto& s : w.stores)
      if (auto drained = drain_pending_ops(*s->e, 100000); drained && *drained > 0) moved += *drained;
    if (moved == 0) return;
  }
  ADD_FAILURE() << "sync never went quiet";
}

// The memories as every store must hold them: text and scalars only while active (a correction
// and a concurrent consolidation or forget do not commute, and the retired copies keep what each
// store last had). Sealed texts differ byte for byte between stores (each seal has its own
// nonce), so encrypted seeds leave text and metadata out. The columns a local pass changed in
// this run (kLocalPassColumns) are left out too.
std::string memories_query(const World& w, bool encrypted) {
  std::vector<std::string> active = {"text", "importance", "valence", "metadata", "updated_at"};
  std::vector<std::string> consolidated = {"COALESCE(consolidated_into, '-')", "updated_at"};
  // A tombstone keeps the consolidation it was taken into, its forget's time and the importance
  // it had then, whichever came first (a correction does not commute with a forget: the
  // importance of a corrected tombstone is each store's last).
  std::vector<std::string> tombstoned = {
      "COALESCE(consolidated_into, '-')", "updated_at",
      "CASE WHEN EXISTS (SELECT 1 FROM oplog o WHERE o.op_type = 'correct' AND o.target_rid = memories.rid) THEN "
      "'corrected' ELSE printf('%.9f', importance) END"};
  const auto drop = [](std::vector<std::string>& cols, std::string_view col) {
    std::erase_if(cols, [&](const std::string& c) { return c == col; });
  };
  if (encrypted)
    for (auto* cols : {&active, &consolidated, &tombstoned}) drop(*cols, "text"), drop(*cols, "metadata");
  for (const LocalPassColumn& c : kLocalPassColumns)
    if (w.local_changes.contains(c.pass)) {
      for (auto* cols : {&active, &consolidated}) drop(*cols, c.column);
      if (c.column == std::string_view("importance")) tombstoned.pop_back();
      else drop(tombstoned, c.column);
    }
  const auto joined = [](const std::vector<std::string>& cols) {
    return fmt::format("{}", fmt::join(cols, " || ' ' || "));
  };
  return fmt::format(
      "SELECT 'mem ' || rid || ' ' || type || ' ' || namespace || ' ' || created_at || ' ' || consolidation_status || "
      "' ' || CASE consolidation_status WHEN 'active' THEN {} WHEN 'consolidated' THEN {} ELSE {} END FROM memories",
      joined(active), joined(consolidated), joined(tombstoned));
}

// What every store must agree on once quiet.
std::vector<std::string> projection(const World& w, const Store& s) {
  std::vector<std::string> out = s.rows(memories_query(w, s.encrypted));
  for (const std::string& mention :
       s.rows("SELECT 'mention ' || memory_rid || ' ' || entity_name FROM memory_entities" + rows_kept("memory_entities")))
    out.push_back(mention);
  const char* kQueries[] = {
      "SELECT 'op ' || op_id FROM oplog WHERE op_type NOT LIKE 'materialize%'",
      "SELECT 'link ' || link_id || ' ' || source_rid || ' ' || target_rid || ' ' || link_type || ' ' || CASE status "
      "WHEN 'active' THEN 'active ' || selection_state ELSE 'broken' END FROM record_links",
      "SELECT 'claim ' || claim_id || ' ' || src || ' ' || dst || ' ' || rel_type || ' ' || weight || ' ' || "
      "created_at || ' ' || tombstoned FROM claims",
      "SELECT 'entity ' || name || ' ' || entity_type FROM entities",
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
    auto rows = s.rows(q);
    out.insert(out.end(), rows.begin(), rows.end());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Records a store of an older release wrote with a tool call left at the end of the text (the
// write path cuts such tails now; a received record keeps its text as sent), for the artifact
// repair to find. Delivered to one store, which passes them on.
void deliver_legacy_records(World& w, Store& s) {
  std::vector<OpLogEntry> ops;
  for (int idx = 0; idx < 2; ++idx) {
    const std::string text = fmt::format(
        "legacy note {} about topic {}</text>\n<invoke name=\"remember\">\n<parameter name=\"x\">1</parameter>\n"
        "</invoke>",
        idx, w.pick(5));
    ops.push_back(testing_support::peer_op(
        "record", json{{"rid", fmt::format("legacy-{}", idx)}, {"text", text}, {"created_at", now_secs()}},
        "legacy-peer"));
  }
  auto r = apply_ops(*s.e, ops);
  EXPECT_TRUE(r) << r.error().message;
}

// The fixed queries and what each store's recall gives for them, as text: each result's rid and
// score, in order. The recall form is chosen so that its result depends on replicated state
// alone: no reinforcement (a recall that reinforces changes the access counts and last access it
// then ranks by, which stay local), the clock held at one instant for every store (decay and
// recency), and every vector the same model's vector of the text on every store (each store
// derives its vectors itself). Learned weights and storage tiers are local too, and no call of
// the mix moves them: every store ranks with the default weights, every memory hot.
std::vector<std::string> recall_results(const Store& s) {
  struct Query {
    const char* text;
    bool expand_entities;
  };
  const Query kQueries[] = {{"memory about topic 1", false},
                            {"summary overview", false},
                            {"ann lives in oslo", true},
                            {"the team talked in the episode", true},
                            {"old important memory", false}};
  std::vector<std::string> out;
  for (const Query& q : kQueries) {
    RecallQuery rq = RecallQuery::make(embed(q.text), 6);
    rq.query_text = q.text;
    rq.expand_entities = q.expand_entities;
    rq.skip_reinforce = true;
    auto got = recall(*s.e, rq);
    EXPECT_TRUE(got) << got.error().message;
    if (!got) continue;
    for (const RecallResult& r : *got) out.push_back(fmt::format("{}: {} {:.9f}", q.text, r.rid, r.score));
  }
  return out;
}

// Fails with the lines only one side holds, which say what diverged far better than both sides.
void expect_same(std::vector<std::string> got, std::vector<std::string> want, int store_idx) {
  if (got == want) return;
  std::vector<std::string> only_got, only_want;
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(only_got));
  std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(only_want));
  ADD_FAILURE() << "store " << store_idx << " differs from store 0 (same lines in another order when both are "
                << "empty)\n only on store " << store_idx << ":\n  " << fmt::format("{}", fmt::join(only_got, "\n  "))
                << "\n only on store 0:\n  " << fmt::format("{}", fmt::join(only_want, "\n  "));
}

// Runs one seed; true when its recall results were compared.
struct SeedOutcome {
  bool recall_compared = false;
  int forget_consolidate_races = 0;
  int crossing_supersedes_races = 0;
};

SeedOutcome run_seed(unsigned seed, Host host) {
  World w(seed, host);
  const auto topology = static_cast<Topology>(seed % 3);
  const int n = topology == Topology::Pair ? 2 : 3;
  // Every fourth seed runs on encrypted stores (one key), whose op-logs hold sealed payloads.
  const bool encrypted = seed % 4 == 3;
  // Half the seeds run on files, whose stores are closed and opened again now and then between
  // pulls; the others on in-memory stores, which open in half the time.
  const bool on_files = seed % 4 < 2;
  for (int idx = 0; idx < n; ++idx) {
    w.stores.push_back(
        std::make_unique<Store>(Store{on_files ? w.dir.file(fmt::format("s{}.db", idx).c_str()) : ":memory:", encrypted, {}}));
    w.stores.back()->open(/*with_embedder=*/true);
  }
  for (int to = 0; to < n; ++to)
    for (int from = 0; from < n; ++from)
      if (to != from && (topology != Topology::Chain || std::abs(to - from) == 1)) w.channels.emplace_back(to, from);
  if (w.coin(20)) deliver_legacy_records(w, *w.stores[0]);
  const int writes = 10 + w.pick(15);
  for (int serial = 0; serial < writes; ++serial) {
    if (w.coin(20)) race_one(w, serial);
    else write_one(w, *w.stores[w.pick(n)], serial);
    if (w.coin(25)) {
      auto [to, from] = *w.any(w.channels);
      maybe_reopen(w, *w.stores[to]);
      pull_once(w, *w.stores[to], *w.stores[from]);
    }
  }
  sync_until_quiet(w);
  // A store still without its embedder gets it back, and the vectors it lacks (a local pass).
  for (auto& s : w.stores) {
    s->attach_embedder();
    auto r = refresh_embeddings(*s->e, std::nullopt, false);
    EXPECT_TRUE(r) << r.error().message;
    if (r && r->refreshed > 0) w.local_changes.insert("same-space refresh");
  }
  const auto want = projection(w, *w.stores[0]);
  for (int idx = 1; idx < n; ++idx) expect_same(projection(w, *w.stores[idx]), want, idx);
  // The recall results rank by the columns a local pass changed: compared only when none did.
  const bool recall_compared = w.local_changes.empty();
  if (recall_compared) {
    const testing_support::FixedClock clock(now_secs());
    const auto recalled = recall_results(*w.stores[0]);
    EXPECT_TRUE(w.rids(*w.stores[0], "active").empty() || !recalled.empty());
    for (int idx = 1; idx < n; ++idx) expect_same(recall_results(*w.stores[idx]), recalled, idx);
  }
  // A full re-sync from the start of every log changes nothing.
  for (auto [to, from] : w.channels) {
    std::vector<OpLogEntry> all;
    {
      auto g = w.stores[from]->e->lock_writer();
      auto got = extract_ops_since(g, w.stores[from]->e->cipher_ptr(), {std::nullopt, std::nullopt, std::nullopt, 1u << 20});
      EXPECT_TRUE(got) << got.error().message;
      if (got) all = std::move(*got);
    }
    auto r = apply_ops(*w.stores[to]->e, all);
    EXPECT_TRUE(r && r->ops_applied == 0u) << (r ? "ops applied again" : r.error().message);
  }
  return {recall_compared, w.forget_consolidate_races, w.crossing_supersedes_races};
}

void run_seeds(Host host) {
  const int seeds = seed_count();
  int recall_compared = 0, forget_consolidate = 0, crossing = 0;
  for (unsigned seed = 1; seed <= static_cast<unsigned>(seeds); ++seed) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    const SeedOutcome got = run_seed(seed, host);
    recall_compared += got.recall_compared ? 1 : 0;
    forget_consolidate += got.forget_consolidate_races;
    crossing += got.crossing_supersedes_races;
    if (::testing::Test::HasFailure()) return;
  }
  // A local pass that changed a row takes a seed's recall out of the comparison; most seeds
  // must still compare it, or the check would fade out unnoticed. The races must happen too.
  EXPECT_GE(recall_compared, seeds * 3 / 4);
  EXPECT_GE(forget_consolidate, seeds / 8) << "forgets racing consolidations";
  EXPECT_GE(crossing, seeds / 8) << "crossing supersedes links";
  std::printf("%d seeds: %d forgets raced consolidations, %d supersedes links crossed\n", seeds, forget_consolidate,
              crossing);
}

TEST(Convergence, RandomWritesAndPullsEndEqualForAnInOrderHost) { run_seeds(Host::InOrder); }

TEST(Convergence, RandomWritesAndPullsEndEqualForAPipeliningHost) { run_seeds(Host::Pipelining); }

}  // namespace
}  // namespace velmoradb
