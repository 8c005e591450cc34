// Recall results over a fixed store and a fixed table of queries and options, written so that two
// builds can be compared byte for byte: the safety net of a change that must not move recall.
//
//   bench_recall_dump <new store path> <out file>
//
// Builds the store itself (it must not exist yet): seeded records under fixed rids, vectors and
// creation times, with people, places and employers the entity and claim extraction picks up, a
// few long records, supersedes links, corrected and forgotten records; drains the materializer,
// then closes and reopens the store so that the vector index is built from the stored rows. The
// clock stays fixed throughout and every recall skips its writes, so each answer depends on the
// store and the request alone. Each request runs as a plain recall and as an explained one, with
// the lanes one after another on the caller's thread and again with the lanes placed beside the
// search; every request's line holds every field of every result (numbers as bit patterns) and,
// for the explained run, the whole trace.
//
// The process-wide recall tuning (novelty rerank, lane quotas, MMR lambda, keyword boost) is read
// from the environment once per process: bench/recall_dumps.sh runs this program under each
// tuning of interest, one output file each.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/machine_load.hpp"
#include "base/scoring.hpp"
#include "base/time.hpp"
#include "bench_support.hpp"
#include "engine/background/drain.hpp"
#include "engine/conflicts/conflict.hpp"
#include "engine/engine.hpp"
#include "engine/graph/extraction.hpp"
#include "engine/lifecycle/correction.hpp"
#include "engine/lifecycle/forget.hpp"
#include "engine/lifecycle/links.hpp"
#include "engine/open/open.hpp"
#include "engine/recall/recall.hpp"
#include "engine/recall/recall_explain.hpp"
#include "engine/write/record.hpp"
#include "recall_result_fields.hpp"

using namespace velmoradb;

namespace {

constexpr const char* kProgram = "bench_recall_dump";
[[noreturn]] void die(const std::string& what) { bench::die(kProgram, what); }

constexpr std::size_t kDim = 16;
constexpr std::size_t kRecords = 720;
constexpr std::size_t kTopics = 12;
constexpr double kNow = 1'800'000'000.0;

const char* const kPeople[] = {"Alice", "Bob", "Carol", "Dmitri", "Erin", "Farah", "Gustav", "Hana"};
const char* const kPlaces[] = {"Paris", "Berlin", "Lisbon", "Osaka", "Toronto", "Nairobi"};
const char* const kEmployers[] = {"Acme", "Globex", "Initech", "Umbrella"};
const char* const kTopicWords[kTopics] = {"coffee", "hiking",  "piano",   "budget",  "garden", "chess",
                                          "travel", "cooking", "reading", "cycling", "sleep",  "football"};
const char* const kFeelings[] = {"loved", "hated", "enjoyed", "regretted", "noticed"};
const char* const kTypes[] = {"episodic", "semantic", "procedural"};
const char* const kNamespaces[] = {"default", "default", "work"};
const char* const kDomains[] = {"general", "health", "finance"};
const char* const kSources[] = {"user", "agent", "tool"};

std::string rid_of(std::size_t n) { return fmt::format("0190aaaa-0000-7000-8000-{:012x}", n); }

struct Corpus {
  std::vector<std::vector<float>> centroids;
  std::mt19937 rng{0x5EEDu};

  Corpus() {
    for (std::size_t t = 0; t < kTopics; ++t) centroids.push_back(bench::pseudo_random_vector(static_cast<int>(t), kDim));
  }
  std::vector<float> near(std::size_t topic, float noise) {
    std::normal_distribution<float> n(0.0f, noise);
    std::vector<float> v = centroids[topic];
    for (float& x : v) x += n(rng);
    return v;
  }
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }
  double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); }
};

std::string record_text(Corpus& c, std::size_t n, std::size_t topic) {
  const std::string person = kPeople[c.pick(std::size(kPeople))];
  const std::string place = kPlaces[c.pick(std::size(kPlaces))];
  const std::string employer = kEmployers[c.pick(std::size(kEmployers))];
  const std::string word = kTopicWords[topic];
  std::string text;
  switch (n % 5) {
    case 0: text = fmt::format("{} works at {} and talks about {} every day.", person, employer, word); break;
    case 1: text = fmt::format("{} {} the {} in {} last week.", person, kFeelings[c.pick(std::size(kFeelings))], word, place); break;
    case 2: text = fmt::format("{} lives in {}. {} is a hobby there.", person, place, word); break;
    case 3: text = fmt::format("Note {}: remember the {} plan with {}.", n, word, person); break;
    default: text = fmt::format("The team met {} at {} to discuss {}.", person, employer, word); break;
  }
  if (n % 97 == 0) {
    // A long record: several paragraphs, so that best spans have more than one window to choose.
    for (int para = 0; para < 40; ++para)
      text += fmt::format(" Paragraph {} of the {} diary mentions {} in {}.", para, word, person, place);
  }
  return text;
}

void build_store(const std::string& path) {
  auto opened = open_engine(path, kDim);
  if (!opened) die(opened.error().message);
  EngineRef e = std::move(*opened);
  Corpus c;
  for (std::size_t n = 0; n < kRecords; ++n) {
    const std::size_t topic = c.pick(kTopics);
    RecordWithRidInput in;
    in.rid = rid_of(n);
    in.text = record_text(c, n, topic);
    in.memory_type = kTypes[n % std::size(kTypes)];
    in.importance = c.uniform(0.05, 0.95);
    in.valence = n % 4 == 1 ? c.uniform(-0.9, 0.9) : 0.0;
    in.metadata = {{"n", n}, {"topic", kTopicWords[topic]}};
    in.embedding = c.near(topic, n % 7 == 0 ? 0.35f : 0.12f);
    in.namespace_ = kNamespaces[n % std::size(kNamespaces)];
    in.certainty = c.uniform(0.3, 1.0);
    in.domain = kDomains[(n / 3) % std::size(kDomains)];
    in.source = kSources[(n / 5) % std::size(kSources)];
    if (n % 11 == 0) in.emotional_state = n % 22 == 0 ? "calm" : "anxious";
    in.created_at_unix_micros = unix_micros_of(kNow - c.uniform(60.0, 200.0 * 86400.0));
    if (Status st = record_with_rid(*e, in); !st) die("record: " + st.error().message);
    // The entities and claims a recorded text gets, through the write routes' own extraction
    // step (a write under a given rid stores only the names it is handed).
    const RecordExtraction x = extract_for_record(*e, in.text);
    {
      auto w = e->lock_writer();
      if (Status st = store_record_entities(w, in.rid, x, kNow); !st) die("entities: " + st.error().message);
    }
    finish_record_extraction(*e, RecordOrigin{in.rid, in.namespace_, in.domain, in.source}, x, "bench_recall_dump",
                             "extraction", false);
  }
  for (;;) {
    auto drained = drain_pending_ops(*e, 256);
    if (!drained) die("drain: " + drained.error().message);
    if (*drained == 0) break;
  }
  // Supersedes chains among records of one namespace (every third record is in "work").
  for (std::size_t n = 3; n + 3 < kRecords; n += 61) {
    LinkSpec spec{rid_of(n), LinkType::named(LinkKind::Supersedes)};
    if (auto linked = link_core(*e, rid_of(n + 3), spec); !linked) die("link: " + linked.error().message);
  }
  for (std::size_t n = 10; n + 1 < kRecords; n += 83) {
    LinkSpec spec{rid_of(n + 1), LinkType::named(LinkKind::Contradicts)};
    if (auto linked = link_core(*e, rid_of(n), spec); !linked) die("link: " + linked.error().message);
  }
  for (std::size_t n = 12; n + 2 < kRecords; n += 67) {
    auto opened_conflict = insert_conflict(*e, n % 2 ? ConflictType::Preference : ConflictType::IdentityFact,
                                           rid_of(n), rid_of(n + 2), std::nullopt, std::nullopt, "seeded");
    if (!opened_conflict) die("conflict: " + opened_conflict.error().message);
  }
  for (std::size_t n = 5; n < kRecords; n += 71) {
    Correction fix;
    fix.rid = rid_of(n);
    fix.reason = "seeded correction";
    fix.new_importance = 0.9;
    fix.new_valence = -0.4;
    if (auto fixed = correct(*e, fix); !fixed) die("correct: " + fixed.error().message);
  }
  for (std::size_t n = 7; n < kRecords; n += 89) {
    if (auto gone = forget(*e, rid_of(n)); !gone) die("forget: " + gone.error().message);
  }
  if (Status st = close_engine(e); !st) die("close: " + st.error().message);
}

struct Request {
  std::string name;
  RecallQuery q;
};

// The table of requests: each query vector (near a topic) with and without its text, and the
// options that change which lanes run and how the pool is cut and ordered.
std::vector<Request> requests() {
  Corpus c;
  const std::vector<std::pair<std::size_t, std::string>> queries = {
      {0, "where does Alice work"},       {1, "hiking in Lisbon"},
      {2, "piano lessons with Bob"},      {3, "budget plan at Acme"},
      {4, "Carol garden Berlin"},         {5, "chess"},
      {6, "travel regretted Osaka"},      {7, "who loved cooking"},
      {8, "reading diary paragraph"},     {9, "the team met Erin at Globex"},
      {10, "I feel terrible about sleep"}, {11, "wonderful happy football match"},
      {0, "coffee"},                      {6, "Hana lives in Nairobi"},
      {10, "awful terrible horrible sad miserable day"}, {11, "wonderful amazing great joyful happy day"},
      {3, "Dmitri works at Umbrella"},    {4, "Gustav lives in Toronto"},
  };
  std::vector<Request> out;
  for (std::size_t qi = 0; qi < queries.size(); ++qi) {
    const auto& [topic, text] = queries[qi];
    // The last queries' vectors are far from every topic, so that the pool is weak (the rescue).
    const std::vector<float> vec = c.near(topic, qi + 2 >= queries.size() ? 3.0f : 0.2f);
    auto add = [&](std::string name, auto&& tweak) {
      RecallQuery q = RecallQuery::make(vec, 10);
      q.query_text = text;
      q.skip_reinforce = true;
      tweak(q);
      out.push_back({fmt::format("q{}:{}", qi, name), std::move(q)});
    };
    add("text", [](RecallQuery&) {});
    add("vec", [](RecallQuery& q) { q.query_text.reset(); });
    add("top1", [](RecallQuery& q) { q.top_k = 1; });
    add("top40", [](RecallQuery& q) { q.top_k = 40; });
    add("top0", [](RecallQuery& q) { q.top_k = 0; });
    add("graph", [](RecallQuery& q) { q.expand_entities = true; });
    add("graph_vec", [](RecallQuery& q) {
      q.expand_entities = true;
      q.query_text.reset();
    });
    add("superseded", [](RecallQuery& q) { q.include_superseded = true; });
    add("consolidated", [](RecallQuery& q) { q.include_consolidated = true; });
    add("certainty", [](RecallQuery& q) { q.order = "certainty"; });
    add("recency", [](RecallQuery& q) { q.order = "recency"; });
    add("relevance", [](RecallQuery& q) { q.order = "relevance"; });
    add("ns_work", [](RecallQuery& q) { q.namespace_ = "work"; });
    add("type_semantic", [](RecallQuery& q) { q.memory_type = "semantic"; });
    add("domain_health", [](RecallQuery& q) { q.domain = "health"; });
    add("source_tool", [](RecallQuery& q) { q.source = "tool"; });
    add("certainty_min", [](RecallQuery& q) { q.certainty_min = 0.7; });
    add("window", [](RecallQuery& q) { q.time_window = std::make_pair(kNow - 30.0 * 86400.0, kNow - 86400.0); });
  }
  return out;
}

nlohmann::json trace_json(const RecallExplain& x) {
  nlohmann::json lanes = nlohmann::json::object();
  for (const auto& [name, lane] : x.lanes)
    lanes[name] = {lane.status, lane.candidates, lane.reason ? nlohmann::json(*lane.reason) : nullptr};
  nlohmann::json pool = nlohmann::json::array();
  for (const PoolEntryTrace& p : x.pool)
    pool.push_back({p.rid, f64_bits_hex(p.score_q), f64_bits_hex(p.similarity),
                    p.lex ? nlohmann::json(f64_bits_hex(*p.lex)) : nullptr, p.lanes_admitted, p.rank_pre_fusion,
                    p.rank_post_fusion, p.selected});
  return {x.comparator,
          x.score_algebra,
          f64_bits_hex(x.query_sentiment),
          x.bm25_near_best_fraction ? nlohmann::json(f64_bits_hex(*x.bm25_near_best_fraction)) : nullptr,
          lanes,
          pool};
}

nlohmann::json results_json(const std::vector<RecallResult>& results) {
  nlohmann::json line = nlohmann::json::array();
  for (const RecallResult& r : results) line.push_back(bench::result_line(r));
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_recall_dump <new store path> <out file>\n");
    return 2;
  }
  const std::string store = argv[1];
  if (std::filesystem::exists(store)) die(store + " exists: the store is built anew on every run");
  set_clock_for_test([] { return kNow; });
  // The whole corpus waits in the delta index until the reopen builds the graph from the rows
  // (no compactor runs here to make room).
  setenv("VELMORADB_DELTA_MAX", "4096", 1);
  build_store(store);

  auto opened = open_engine(store, kDim);
  if (!opened) die(opened.error().message);
  EngineRef e = std::move(*opened);
  std::FILE* out = std::fopen(argv[2], "w");
  if (out == nullptr) die(std::string("cannot write ") + argv[2]);
  std::fprintf(out, "%s\n", nlohmann::json{{"tuning", tuning_fingerprint()}}.dump().c_str());
  const std::vector<Request> table = requests();
  for (const char* lanes : {"inline", "beside"}) {
    // Beside: a load figure of none lets the engine hand lanes to its workers on any machine.
    set_concurrent_lanes_for_test(std::string(lanes) == "beside");
    set_load_average_for_test(std::nullopt);
    for (const Request& r : table) {
      nlohmann::json line = {{"request", r.name}, {"lanes", lanes}};
      if (auto found = recall(*e, r.q)) {
        line["results"] = results_json(*found);
      } else {
        line["error"] = found.error().message;
      }
      if (auto found = recall_explained(*e, r.q)) {
        line["explained"] = results_json(found->results);
        line["trace"] = trace_json(found->explain);
      } else {
        line["explained_error"] = found.error().message;
      }
      std::fprintf(out, "%s\n", line.dump().c_str());
    }
  }
  std::fclose(out);
  if (Status st = close_engine(e); !st) die(st.error().message);
  return 0;
}
