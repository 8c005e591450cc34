// The full-text lane's collection and the claims lane's reads, each with the admission of what
// it found, run on lane workers beside the vector search and the vector and fallback lanes.
// These tests hold them to the order of one lane after another: the same results, the same
// explain trace and the same errors, over each kind of connection a worker may read through.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <bit>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/machine_load.hpp"
#include "engine/lifecycle/correction.hpp"
#include "engine/background/drain.hpp"
#include "engine/engine.hpp"
#include "engine/index/indices.hpp"
#include "engine/open/open.hpp"
#include "engine/recall/recall.hpp"
#include "engine/recall/recall_explain.hpp"
#include "engine/write/record.hpp"
#include "engine/index/search_state.hpp"
#include "support/recall_store.hpp"
#include "support/engine_support.hpp"
#include "support/test_support.hpp"
#include "vector/delta_index.hpp"

namespace velmoradb {
namespace {

using testing_support::EnvVar;
using testing_support::FixedClock;
using testing_support::open_engine_for_test;
using testing_support::open_memory_engine;
using testing_support::TempDir;

constexpr std::size_t kDim = 8;

// Lanes beside one another (the default) or one after another for its lifetime; the default
// comes back however the test ends. Beside holds whatever the machine's load: the figure reads
// as none, as on a platform that gives no load average.
class ConcurrentLanes {
 public:
  explicit ConcurrentLanes(bool concurrent) : quiet_(concurrent) {
    set_concurrent_lanes_for_test(concurrent);
    if (quiet_) set_load_average_for_test(std::nullopt);
  }
  ~ConcurrentLanes() {
    set_concurrent_lanes_for_test(true);
    if (quiet_) clear_load_average_for_test();
  }
  ConcurrentLanes(const ConcurrentLanes&) = delete;
  ConcurrentLanes& operator=(const ConcurrentLanes&) = delete;

 private:
  bool quiet_;  // installed the figure of none (in turn leaves the figure to whoever set it)
};

// Lanes one after another for its lifetime.
class SequentialLanes : public ConcurrentLanes {
 public:
  SequentialLanes() : ConcurrentLanes(false) {}
};

// Entities of the graph that add_claims writes, and that queries may name.
constexpr const char* kEntities[] = {"Ada", "Brightwater", "Corvin", "Delphine"};

struct Seeded {
  testing_support::GaussianVectors gauss{20261216};
  bool name_entities = false;  // some queries name an entity of add_claims
  std::string words(int lo, int hi) { return testing_support::lane_words(gauss.rng, lo, hi); }
  std::vector<float> vec() { return gauss.next(kDim); }
  double importance() {
    const double kImportance[] = {0.2, 0.5, 0.5, 0.6, 0.75, 0.9};
    return kImportance[std::uniform_int_distribution<std::size_t>(0, std::size(kImportance) - 1)(gauss.rng)];
  }
  RecordInput record(int idx) {
    RecordInput in;
    in.text = words(1, 7);
    in.embedding = vec();
    in.importance = importance();
    in.memory_type = idx % 5 == 0 ? "semantic" : "episodic";
    in.namespace_ = idx % 3 == 0 ? "work" : "default";
    return in;
  }
  RecallQuery query(int idx) {
    RecallQuery q = RecallQuery::make(vec(), idx % 4 == 0 ? 30 : idx % 4 == 1 ? 1 : 10);
    q.query_text = (idx % 5 == 0 ? "what about the " : "") + words(1, 4);
    if (name_entities && idx % 3 != 2) *q.query_text += fmt::format(" and {}", kEntities[idx % std::size(kEntities)]);
    if (idx % 6 == 1) q.memory_type = "semantic";
    if (idx % 7 == 2) q.namespace_ = "work";
    q.skip_reinforce = true;
    return q;
  }
};

// Drains the op-log and folds the delta into the graph, as the background workers would.
void settle(VelmoraDB& e) {
  ASSERT_TRUE(drain_pending_ops(e, 100000));
  ASSERT_TRUE(e.current_search_state()->index->compact());
}

void seed(VelmoraDB& e, Seeded& s, int count) {
  for (int idx = 0; idx < count; ++idx) {
    auto rid = record_with_idempotency(e, s.record(idx));
    ASSERT_TRUE(rid) << rid.error().message;
    if (idx % 100 == 99) settle(e);  // the ingest queue holds 256
  }
  settle(e);
}

// Claims between the entities of kEntities whose source memories are one in three of the
// store's memories, in their namespaces (the newest 24 per entity are the lane's), as
// extraction would leave them; then the graph is built anew.
void add_claims(VelmoraDB& e) {
  {
    auto w = e.lock_writer();
    for (const char* name : kEntities) {
      ASSERT_TRUE(w->exec(fmt::format("INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) "
                                      "VALUES ('{}', '{}', 1, 1, {})",
                                      name, name[0] == 'B' ? "organization" : "person", std::strlen(name))));
    }
    ASSERT_TRUE(w->exec(
        "INSERT INTO claims (claim_id, src, dst, rel_type, created_at, polarity, extractor, source_memory_rid, "
        "namespace) SELECT 'c' || rowid, CASE rowid % 4 WHEN 0 THEN 'Ada' WHEN 1 THEN 'Brightwater' WHEN 2 THEN "
        "'Corvin' ELSE 'Delphine' END, CASE rowid % 3 WHEN 0 THEN 'Corvin' WHEN 1 THEN 'Ada' ELSE 'Delphine' END, "
        "CASE rowid % 2 WHEN 0 THEN 'knows' ELSE 'works_at' END, rowid, CASE WHEN rowid % 5 = 0 THEN -1 ELSE 1 END, "
        "'x' || rowid, rid, namespace FROM memories WHERE rowid % 3 = 0"));
  }
  auto nodes = rebuild_graph_index(e);
  ASSERT_TRUE(nodes) << nodes.error().message;
}

// Everything a caller can see of the results, scores by their bits.
std::string describe(const std::vector<RecallResult>& results) {
  std::string out;
  for (const RecallResult& r : results) {
    out += fmt::format("{} {:016x} {:016x} [", r.rid, std::bit_cast<std::uint64_t>(r.score),
                       std::bit_cast<std::uint64_t>(r.scores.similarity));
    for (const std::string& w : r.why_retrieved) out += w + "|";
    out += "] " + r.text;
    if (r.best_span) out += fmt::format(" {}-{}", r.best_span->start, r.best_span->end);
    out += "\n";
  }
  return out;
}

std::string describe(const RecallExplain& x) {
  std::string out = fmt::format("{} {} {:016x}\n", x.comparator, x.score_algebra,
                                std::bit_cast<std::uint64_t>(x.query_sentiment));
  if (x.bm25_near_best_fraction) out += fmt::format("bm25 {:016x}\n", std::bit_cast<std::uint64_t>(*x.bm25_near_best_fraction));
  for (const auto& [lane, t] : x.lanes) out += fmt::format("{} {} {} {}\n", lane, t.status, t.candidates, t.reason.value_or("-"));
  for (const PoolEntryTrace& p : x.pool) {
    out += fmt::format("{} {:016x} {} {} {} {} [", p.rid, std::bit_cast<std::uint64_t>(p.score_q), p.rank_pre_fusion,
                       p.rank_post_fusion, p.selected, p.lex ? fmt::format("{:016x}", std::bit_cast<std::uint64_t>(*p.lex)) : "-");
    for (const std::string& l : p.lanes_admitted) out += l + "|";
    out += "]\n";
  }
  return out;
}

struct Answers {
  std::vector<std::string> plain;
  std::vector<std::string> explained;
};

Answers answer_all(VelmoraDB& e, int queries, bool name_entities = false) {
  Seeded s;
  s.name_entities = name_entities;
  Answers out;
  for (int idx = 0; idx < queries; ++idx) {
    RecallQuery q = s.query(idx);
    auto got = recall(e, q);
    EXPECT_TRUE(got) << got.error().message;
    out.plain.push_back(got ? describe(*got) : got.error().message);
    if (idx % 3 == 0) {
      auto x = recall_explained(e, q);
      EXPECT_TRUE(x) << x.error().message;
      out.explained.push_back(x ? describe(x->results) + describe(x->explain) : x.error().message);
    }
  }
  return out;
}

struct StoreCase {
  const char* name;
  bool file;
  const char* read_pool;  // the file store's pool; "0" makes read connections the writer
  bool mirror;            // the full-text lane reads the in-memory mirror, else FTS5
};
const StoreCase kStores[] = {
    {"memory store, mirror", false, nullptr, true},  {"memory store, FTS5", false, nullptr, false},
    {"file, pool of 4, mirror", true, "4", true},     {"file, pool of 4, FTS5", true, "4", false},
    {"file, no pool, mirror", true, "0", true},       {"file, no pool, FTS5", true, "0", false},
};

EngineRef open_case(const StoreCase& c, const TempDir& dir) {
  EnvVar pool("VELMORADB_READ_POOL", c.read_pool);
  return c.file ? open_engine_for_test(dir.file("lanes.db"), kDim) : open_memory_engine(kDim);
}

// Over a seeded store whose importances vary (so the per-keyword reads and the fallback lane
// take part), whose rowids the cache has not all met (the collection's own reads of rids) and
// whose graph holds claims of the entities most queries name, recalls and explained recalls
// come out the same with the full-text and claims lanes beside the others and with every lane
// in turn.
TEST(LanesSideBySide, SameResultsSideBySideAndInTurn) {
  const ConcurrentLanes beside(true);
  FixedClock clock(1'800'000'000.0);
  for (const StoreCase& c : kStores) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    EngineRef e = open_case(c, dir);
    Seeded s;
    seed(*e, s, 400);
    if (c.mirror) build_text_index(*e);
    // Records the cache has not met through the full-text index yet.
    Seeded late;
    late.gauss.rng.seed(7);
    for (int idx = 0; idx < 40; ++idx) ASSERT_TRUE(record_with_idempotency(*e, late.record(idx)));
    settle(*e);
    add_claims(*e);

    const Answers side_by_side = answer_all(*e, 60, true);
    if (LaneWorkers::default_worker_cap() > 0) {
      EXPECT_GE(e->lane_workers.threads(), 1U);
    }
    Answers in_turn;
    {
      SequentialLanes sequential;
      in_turn = answer_all(*e, 60, true);
    }
    ASSERT_EQ(side_by_side.plain.size(), in_turn.plain.size());
    std::size_t with_keywords = 0;
    std::size_t with_claims = 0;
    std::size_t claims_only = 0;  // candidates only the claims lane brought in
    for (std::size_t idx = 0; idx < in_turn.plain.size(); ++idx) {
      SCOPED_TRACE(idx);
      EXPECT_EQ(side_by_side.plain[idx], in_turn.plain[idx]);
      with_keywords += in_turn.plain[idx].find("keyword_match") != std::string::npos ? 1 : 0;
      with_claims += in_turn.plain[idx].find("claims_match") != std::string::npos ? 1 : 0;
    }
    for (const std::string& x : in_turn.explained) claims_only += x.find(" [claims|]") != std::string::npos ? 1 : 0;
    EXPECT_GT(with_keywords, 30U);  // the full-text lane shaped most of the results compared
    EXPECT_GT(with_claims, 20U);    // and the claims lane many
    EXPECT_GT(claims_only, 5U);
    EXPECT_EQ(side_by_side.explained, in_turn.explained);
    EXPECT_EQ(e->text_index.state(), c.mirror ? TextIndex::State::Ready : TextIndex::State::Unbuilt);
  }
}

// Sets whether candidate vectors may come from the vector index, and restores the default.
class IndexVectors {
 public:
  explicit IndexVectors(bool use_index) { set_index_vectors_for_test(use_index); }
  ~IndexVectors() { set_index_vectors_for_test(true); }
  IndexVectors(const IndexVectors&) = delete;
  IndexVectors& operator=(const IndexVectors&) = delete;
};

// What a caller sees of one recall: its results, or its error's kind and message.
template <typename T>
std::string outcome(const Result<T>& got, const std::function<std::string(const T&)>& describe_ok) {
  if (!got) return fmt::format("error {} {}", error_kind_name(got.error().kind), got.error().message);
  return describe_ok(*got);
}

// A store of a dozen memories, all of them vector hits of the queries below, and memories the
// full-text and claims lanes find beyond them: two far from the query whose vectors never
// reached the index (so no lane pools them first and their vectors are read from the
// database), two near it. A broken stored vector of a memory only the lane finds fails the
// recall; one of a memory the vector lane pooled does not (the lane never needs it), also when
// the work beside the search read it.
struct BrokenVectorStore {
  FixedClock clock{1'800'000'000.0};
  testing_support::RecallStore store;
  std::string text_fresh, text_pooled, claim_fresh, claim_pooled;

  explicit BrokenVectorStore(bool mirror) {
    using testing_support::unit_mix;
    constexpr std::size_t kStoreDim = testing_support::RecallStore::kDim;
    testing_support::RecallStore::Opts low;
    low.importance = 0.2;  // below the fallback lane's floor: only the lanes under test read these
    for (int idx = 0; idx < 8; ++idx)
      store.add(fmt::format("filler note {}", idx), unit_mix(kStoreDim, 0.2 + 0.05 * idx, 2 + idx % 5), low);
    store.add("zephyr harbour log", unit_mix(kStoreDim, 0.6), low);
    store.add("zephyr crossing", unit_mix(kStoreDim, 0.5, 3), low);
    text_pooled = store.add("zephyr harbour summary", unit_mix(kStoreDim, 0.97), low);
    claim_pooled = store.add("a note on the rota", unit_mix(kStoreDim, 0.95, 4), low);
    {
      const std::shared_ptr<DeltaIndex> index = store.e->current_search_state()->index;
      index->set_publish_fault_for_test([](std::string_view) { return true; });
      text_fresh = store.add("zephyr harbour report", unit_mix(kStoreDim, -0.3), low);
      claim_fresh = store.add("a note on the weather", unit_mix(kStoreDim, 0.1, 5), low);
      index->set_publish_fault_for_test({});
    }
    settle(*store.e);
    store.exec("INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) "
               "VALUES ('Ada', 'person', 1, 1, 3), ('Brightwater', 'organization', 1, 1, 2)");
    store.exec(fmt::format(
        "INSERT INTO claims (claim_id, src, dst, rel_type, created_at, source_memory_rid) VALUES "
        "('c1', 'Ada', 'Brightwater', 'works_at', 2, '{}'), ('c2', 'Ada', 'Brightwater', 'visited', 1, '{}')",
        claim_fresh, claim_pooled));
    auto nodes = rebuild_graph_index(*store.e);
    EXPECT_TRUE(nodes) << nodes.error().message;
    if (mirror) build_text_index(*store.e);
  }

  // Breaks the stored vector of `rid` by `sql` ("{}" stands for the rid).
  void break_vector(const std::string& sql, const std::string& rid) { store.exec(fmt::format(fmt::runtime(sql), rid)); }

  // top_k 1 asks the index for 20: every indexed memory is a hit.
  static RecallQuery query(const char* text) {
    RecallQuery q = RecallQuery::make(testing_support::unit_mix(testing_support::RecallStore::kDim, 1.0), 1);
    q.query_text = text;
    q.skip_reinforce = true;
    return q;
  }
  std::string answers(const RecallQuery& q) {
    std::function<std::string(const std::vector<RecallResult>&)> plain = [](const auto& r) { return describe(r); };
    std::function<std::string(const ExplainedRecall&)> explained = [](const auto& x) {
      return describe(x.results) + describe(x.explain);
    };
    return outcome(recall(*store.e, q), plain) + "\n" + outcome(recall_explained(*store.e, q), explained);
  }
};

// A lane that fails on a worker fails the recall with the error it gives in turn, and a failure
// the lane in turn would not meet (the vector of a memory pooled before it) fails nothing: in
// every placement of the lanes, reading candidate vectors from the index or the database, with
// the full-text lane on the mirror or on FTS5.
TEST(LanesSideBySide, ALaneFailingBesideFailsTheRecallAsInTurn) {
  const ConcurrentLanes beside(true);
  struct Broken {
    const char* name;
    const char* sql;
  };
  const Broken kBroken[] = {
      {"unknown tier", "UPDATE memories SET storage_tier = 'lukewarm' WHERE rid = '{}'"},
      {"not a blob", "UPDATE memories SET embedding = 'text' WHERE rid = '{}'"},
      {"broken cold frame", "UPDATE memories SET storage_tier = 'cold', embedding = x'00010203' WHERE rid = '{}'"},
  };
  struct Target {
    const char* name;
    std::string BrokenVectorStore::*rid;
    const char* query;
    bool fails;
  };
  const Target kTargets[] = {
      {"full-text match no lane pooled", &BrokenVectorStore::text_fresh, "zephyr harbour", true},
      {"full-text match the vector lane pooled", &BrokenVectorStore::text_pooled, "zephyr harbour", false},
      {"claim's memory no lane pooled", &BrokenVectorStore::claim_fresh, "what about Ada", true},
      {"claim's memory the vector lane pooled", &BrokenVectorStore::claim_pooled, "what about Ada", false},
  };
  for (const bool mirror : {true, false}) {
    for (const Target& t : kTargets) {
      for (const Broken& b : kBroken) {
        SCOPED_TRACE(fmt::format("{}, {}, {}", mirror ? "mirror" : "FTS5", t.name, b.name));
        BrokenVectorStore s(mirror);
        const RecallQuery q = BrokenVectorStore::query(t.query);
        const std::string sound = s.answers(q);
        ASSERT_EQ(sound.find("error"), std::string::npos) << sound;
        ASSERT_NE(sound.find(s.*t.rid), std::string::npos) << sound;  // the explained pool holds it
        s.break_vector(b.sql, s.*t.rid);
        for (const bool index_vectors : {true, false}) {
          SCOPED_TRACE(index_vectors ? "vectors from the index" : "vectors from the database");
          IndexVectors vectors(index_vectors);
          std::string in_turn;
          {
            SequentialLanes sequential;
            in_turn = s.answers(q);
          }
          EXPECT_EQ(in_turn.starts_with("error Database") || in_turn.starts_with("error Serialization"), t.fails)
              << in_turn;
          EXPECT_EQ(s.answers(q), in_turn) << "beside";
        }
      }
    }
  }
}

// Past the fallback lane's cap, with the vector lane pooling many of the records its walk
// meets, and the full-text and claims lanes beside it: the same candidates as every lane in
// turn. The explain trace lists the whole fused pool, so it shows every candidate.
TEST(LanesSideBySide, FallbackPastItsCapWithPooledRecords) {
  const ConcurrentLanes beside(true);
  FixedClock clock(1'800'000'000.0);
  static_assert(testing_support::RecallStore::kDim == kDim);
  testing_support::RecallStore store;  // sets the cached importances exactly
  EngineRef& e = store.e;
  Seeded s;
  const double kImportance[] = {0.72, 0.8, 0.8, 0.9, 0.95};
  std::vector<std::string> rids;
  for (int idx = 0; idx < 2600; ++idx) {
    rids.push_back(store.add(s.words(1, 7), s.vec()));
    if (idx % 100 == 99) settle(*e);
  }
  settle(*e);  // before the importances: applying the op-log caches the recorded ones again
  for (std::size_t idx = 0; idx < rids.size(); ++idx) store.set_importance(rids[idx], kImportance[idx % std::size(kImportance)]);
  auto answers = [&] {
    Seeded queries;
    queries.gauss.rng.seed(31);
    std::vector<std::string> out;
    for (int idx = 0; idx < 12; ++idx) {
      RecallQuery q = queries.query(idx);
      q.top_k = idx % 2 == 0 ? 25 : 3;  // fetch_k 500 and 60
      if (idx % 3 == 0) q.query_text.reset();
      auto x = recall_explained(*e, q);
      EXPECT_TRUE(x) << x.error().message;
      if (!x) continue;
      std::size_t fallback_only = 0;
      for (const PoolEntryTrace& p : x->explain.pool)
        fallback_only += p.lanes_admitted == std::vector<std::string>{"importance_fallback"} ? 1 : 0;
      if (!q.namespace_ && !q.memory_type) {
        EXPECT_GT(fallback_only, q.top_k == 3 ? 100U : 20U) << q.top_k;
      }
      out.push_back(describe(x->results) + describe(x->explain));
    }
    return out;
  };
  const std::vector<std::string> side_by_side = answers();
  std::vector<std::string> in_turn;
  {
    SequentialLanes sequential;
    in_turn = answers();
  }
  EXPECT_EQ(side_by_side, in_turn);
}

// Stage times stay the caller's own: the full-text collection's time is reported whether it
// ran on a worker or inline, and a vector-only recall has none; the claims lane's reads have a
// time only when they ran beside the search.
// A busy machine (its load figure leaving no hardware thread spare) runs the lanes in turn
// although placement beside is allowed.
TEST(LanesSideBySide, CollectionTimeIsReportedEitherWay) {
  EngineRef e = open_memory_engine(kDim);
  Seeded s;
  seed(*e, s, 200);
  struct Placement {
    const char* name;
    bool concurrent;
    std::optional<double> load;  // nullopt: no figure
    bool beside;
  };
  const double hw = hardware_threads();
  const Placement kPlacements[] = {
      {"beside, no load figure", true, std::nullopt, true},
      {"beside, idle machine", true, 0.0, true},
      {"beside allowed, busy machine", true, hw, false},
      {"in turn", false, std::nullopt, false},
  };
  for (const Placement& p : kPlacements) {
    SCOPED_TRACE(p.name);
    const ConcurrentLanes placement(p.concurrent);
    if (p.concurrent) set_load_average_for_test(p.load);
    RecallQuery q = s.query(3);
    ASSERT_TRUE(recall(*e, q));
    EXPECT_GT(last_recall_stage_times_for_test().full_text_collect_us, 0.0);
    // The claims lane's reads have a time of their own only beside the search, on a second
    // idle worker.
    EXPECT_EQ(last_recall_stage_times_for_test().claims_collect_us > 0.0,
              p.beside && LaneWorkers::default_worker_cap() >= 2);
    q.query_text.reset();
    ASSERT_TRUE(recall(*e, q));
    EXPECT_EQ(last_recall_stage_times_for_test().full_text_collect_us, 0.0);
    EXPECT_EQ(last_recall_stage_times_for_test().claims_collect_us, 0.0);
  }
}

// A thread holding the writer lock hands nothing to a worker (the worker's reads would wait for
// the writer it holds); its recall fails as it always did, with no thread left waiting.
TEST(LanesSideBySide, AWriterHoldingThreadRunsTheCollectionItself) {
  EngineRef e = open_memory_engine(kDim);
  Seeded s;
  seed(*e, s, 100);
  RecallQuery q = s.query(2);
  auto w = e->lock_writer();
  EXPECT_THROW((void)recall(*e, q), WriterReentry);
}

// Closing and dropping a store after its recalls used the workers ends their threads.
TEST(LanesSideBySide, CloseAndDropAfterRecallsEndTheWorkers) {
  for (const bool close : {true, false}) {
    SCOPED_TRACE(close ? "close" : "drop");
    TempDir dir;
    EngineRef e = open_engine_for_test(dir.file("close.db"), kDim);
    Seeded s;
    seed(*e, s, 100);
    for (int idx = 0; idx < 5; ++idx) ASSERT_TRUE(recall(*e, s.query(idx)));
    if (close) {
      ASSERT_TRUE(close_engine(e));
      EXPECT_FALSE(e);
    } else {
      e.reset();
    }
  }
}

// Many recalling threads against a writer that records, corrects importances (each correction
// makes the recalls in flight stale, so attempts are thrown away while the work beside them may
// still run) and folds the index; most queries name entities that claims are about. Every recall succeeds or is contended; afterwards the two
// orders agree again.
TEST(LanesSideBySideStress, ManyRecallersAgainstAWriter) {
  const ConcurrentLanes beside(true);
  FixedClock clock(1'800'000'000.0);
  for (const char* pool : {"4", "0"}) {
    SCOPED_TRACE(fmt::format("read pool {}", pool));
    TempDir dir;
    EnvVar pool_size("VELMORADB_READ_POOL", pool);
    EngineRef e = open_engine_for_test(dir.file("stress.db"), kDim);
    Seeded s;
    seed(*e, s, 300);
    build_text_index(*e);
    add_claims(*e);
    std::vector<std::string> rids;
    {
      auto w = e->lock_writer();
      auto st = w->prepare("SELECT rid FROM memories ORDER BY rowid LIMIT 50");
      ASSERT_TRUE(st);
      while (true) {
        auto row = st->step();
        ASSERT_TRUE(row);
        if (!*row) break;
        rids.push_back(st->text(0));
      }
    }
    std::atomic<bool> stop{false};
    std::atomic<int> done{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 6; ++t) {
      readers.emplace_back([&, t] {
        Seeded mine;
        mine.gauss.rng.seed(100 + t);
        mine.name_entities = true;
        for (int idx = 0; !stop.load() || idx < 20; ++idx) {
          RecallQuery q = mine.query(idx);
          q.skip_reinforce = idx % 4 != 0;  // some full recalls write too
          std::optional<EngineError> error;
          if (idx % 5 == 0) {
            if (auto x = recall_explained(*e, q); !x) error = x.error();
          } else if (auto got = recall(*e, q); !got) {
            error = got.error();
          }
          if (error && error->kind != ErrorKind::RecallContended) {
            ADD_FAILURE() << error->message;
            failed.fetch_add(1);
          }
          done.fetch_add(1);
          if (idx > 400) break;
        }
      });
    }
    std::thread writer([&] {
      Seeded w;
      w.gauss.rng.seed(99);
      for (int idx = 0; idx < 120; ++idx) {
        auto rid = record_with_idempotency(*e, w.record(idx));
        EXPECT_TRUE(rid) << rid.error().message;
        if (idx % 3 == 0) {
          Correction c;
          c.rid = rids[static_cast<std::size_t>(idx) % rids.size()];
          c.reason = "stress";
          c.new_importance = w.importance();
          auto corrected = correct(*e, c);
          EXPECT_TRUE(corrected) << corrected.error().message;
        }
        if (idx % 20 == 19) {
          EXPECT_TRUE(drain_pending_ops(*e, 100000));
          EXPECT_TRUE(e->current_search_state()->index->compact());
        }
      }
      stop = true;
    });
    writer.join();
    for (std::thread& r : readers) r.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_GE(done.load(), 120);
    settle(*e);
    const Answers side_by_side = answer_all(*e, 20, true);
    Answers in_turn;
    {
      SequentialLanes sequential;
      in_turn = answer_all(*e, 20, true);
    }
    EXPECT_EQ(side_by_side.plain, in_turn.plain);
    EXPECT_EQ(side_by_side.explained, in_turn.explained);
  }
}

}  // namespace
}  // namespace velmoradb
